// The remote debugging stub at its debug port: packets written by the test
// (or by gdb itself over TCP) and everything the stub sent back, decoded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_uart.h"
#include "console.h"
#include "gdb/gdb.h"
#include "gdb_test_port.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/reg.h"
#include "machine/segments.h"
#include "sys/kdb.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

extern "C" void board_lidt(uint16_t limit, uint32_t base);
void board_install_fault_handler();

namespace {

std::string checksum(const std::string &data) {
  unsigned sum = 0;
  for (char c : data) sum += static_cast<unsigned char>(c);
  char b[3];
  snprintf(b, sizeof b, "%02x", sum & 0xff);
  return b;
}

// A request as the far debugger sends it.
std::string pkt(const std::string &data) { return "$" + data + "#" + checksum(data); }
// A request, then the far end's acknowledgement of the stub's reply.
std::string req(const std::string &data) { return pkt(data) + "+"; }
const std::string kKill = pkt("k");

// What the stub sent, item by item: "+", "-", or a packet's decoded data
// (run lengths expanded), "!" before it when its checksum is wrong.
std::vector<std::string> decode(const std::string &raw) {
  std::vector<std::string> items;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '+' || raw[i] == '-') {
      items.push_back(std::string(1, raw[i++]));
      continue;
    }
    if (raw.compare(i, 5, "||||$") != 0) {
      items.push_back("?" + raw.substr(i));
      break;
    }
    size_t end = raw.find('#', i + 5);
    if (end == std::string::npos || end + 3 > raw.size()) {
      items.push_back("?" + raw.substr(i));
      break;
    }
    std::string body = raw.substr(i + 5, end - i - 5), data;
    for (size_t k = 0; k < body.size(); k++) {
      if (body[k] == '*' && k + 1 < body.size() && !data.empty()) {
        data.append(static_cast<size_t>(static_cast<unsigned char>(body[k + 1]) - 29), data.back());
        k++;
      } else {
        data += body[k];
      }
    }
    bool good = raw.compare(end + 1, 2, checksum(body)) == 0;
    items.push_back((good ? "" : "!") + data);
    i = end + 3;
  }
  return items;
}

std::string hex_le(uint32_t v) {
  char b[9];
  snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
  return b;
}

std::string hex_addr(const void *p) {
  char b[24];
  snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return b;
}

unsigned char memory[256];

class gdb_stub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_install_fault_handler();
    static struct gate_descriptor table[NIDT];
    idt = table;
    for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
    board_lidt(IDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table)));
    static struct thread self;
    self.td_tid = 100001;
    PCPU_SET(curthread, &self);
  }

  void SetUp() override {
    saved_dbbe_ = kdb_dbbe;
    ASSERT_EQ(gdb_test_socketpair(fds), 0);
    gdb_test_port_fd = fds[0];
    {
      console_capture con;
      gdb_test_port_alone();
      kdb_init();
    }
    tf = {};
    ctx = {};
    tf.tf_eax = 0x01020304, tf.tf_ecx = 0x05060708, tf.tf_edx = 0x090a0b0c;
    tf.tf_cs = static_cast<int32_t>(KCSEL);
    ctx.pcb_ebx = 0x11121314, ctx.pcb_esp = 0x15161718, ctx.pcb_ebp = 0x191a1b1c;
    ctx.pcb_esi = 0x21222324, ctx.pcb_edi = 0x25262728, ctx.pcb_eip = 0x12345678;
    tf.tf_eip = 0x12345678;
  }

  void TearDown() override {
    kdb_dbbe = saved_dbbe_;  // the back end this case found current
    kdb_frame = nullptr;
    kdb_thrctx = nullptr;
    kdb_thread = nullptr;
    gdb_test_port_fd = -1;
    close(fds[0]);
    close(fds[1]);
  }

  // One entry of the stub with the far end's characters queued: its result,
  // everything it sent and what the console showed.
  int entry(const std::string &typed, std::string *sent, std::string *console = nullptr, int type = 3) {
    EXPECT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    kdb_frame = &tf;
    kdb_thrctx = &ctx;
    kdb_thread = curthread;
    kdb_active = 1;
    int r;
    {
      console_capture con;
      r = gdb_trap(type, 0);
      gdb_test_port_flush();
      if (console != nullptr) *console = con.text();
    }
    kdb_active = 0;
    sent->clear();
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[1], buf, sizeof buf)) > 0) sent->append(buf, static_cast<size_t>(n));
    fcntl(fds[1], F_SETFL, 0);
    return r;
  }

  int fds[2] = {-1, -1};
  struct kdb_dbbe *saved_dbbe_ = nullptr;
  struct trapframe tf;
  struct pcb ctx;
};

const std::string kStop = "T058:78563412;thread:186a1;";

TEST_F(gdb_stub, ReportsPortsAndPriority) {
  struct {
    bool port;
    int howto;
    int pri;
    const char *text;
  } cases[] = {
      {true, 0, 0, "GDB: debug ports: test\nGDB: current port: test\n"},
      {true, RB_GDB, 2, "GDB: debug ports: test\nGDB: current port: test\n"},
      {false, RB_GDB, -1, "GDB: no debug ports present\n"},
  };
  int saved = boothowto;
  for (const auto &c : cases) {
    gdb_test_port_fd = c.port ? fds[0] : -1;
    boothowto = c.howto;
    console_capture con;
    gdb_test_port_alone();
    EXPECT_EQ(gdb_init(), c.pri);
    EXPECT_EQ(con.text(), c.text);
  }
  boothowto = saved;
}

// Requests and their replies, one entry each, ended by "k".
TEST_F(gdb_stub, PacketTable) {
  memset(memory, 0x11, 4);
  memory[4] = 0x5a;
  std::string mem = hex_addr(memory);
  std::string all_regs = hex_le(0x01020304) + hex_le(0x05060708) + hex_le(0x090a0b0c) + hex_le(0x11121314) +
                         hex_le(0x15161718) + hex_le(0x191a1b1c) + hex_le(0x21222324) + hex_le(0x25262728) +
                         hex_le(0x12345678) + std::string(5 * 8, 'x');
  struct {
    const char *what;
    std::string typed;
    std::vector<std::string> replies;  // the stub's data for each request
  } cases[] = {
      {"status", req("?"), {"S05"}},
      {"registers", req("g"), {all_regs}},
      {"register block", req("G00"), {"E00"}},
      {"read", req("m" + mem + ",5"), {"111111115a"}},
      {"read faults", req("m1000,4"), {"E05"}},
      {"read malformed", req("mzz,4") + req("m" + mem), {"E16", "E16"}},
      {"write length", req("M" + mem + ",2:01020304"), {"E05"}},
      {"write faults", req("M1000,1:00"), {"E05"}},
      // The program's text stays read-only: no breakpoint goes into it.
      {"write text", req("M" + hex_addr(reinterpret_cast<const void *>(&gdb_init)) + ",1:cc"), {"E05"}},
      {"thread walk", req("qsThreadInfo") + req("qOffsets"), {"E06", ""}},
      {"thread 0", req("Hg0") + req("Hc-1"), {"OK", "OK"}},
      {"thread malformed", req("Hgzz") + req("Tzz"), {"E16", "E16"}},
      {"no thread", req("Hg7fffffff") + req("T7fffffff"), {"E02", "E02"}},
      {"register malformed", req("P8=1234") + req("P8"), {"E16", "E16"}},
      {"unknown", req("Z0,1,1") + req(""), {"", ""}},
  };
  for (const auto &c : cases) {
    std::string sent;
    EXPECT_EQ(entry("+" + c.typed + kKill, &sent), 1) << c.what;
    // Each request is acknowledged, then answered; "k" only acknowledged.
    std::vector<std::string> want = {kStop};
    for (const std::string &r : c.replies) want.insert(want.end(), {"+", r});
    want.push_back("+");
    EXPECT_EQ(decode(sent), want) << c.what << ": " << sent;
  }
  EXPECT_EQ(memory[0], 0x11);  // the refused writes wrote nothing
  EXPECT_EQ(memory[1], 0x11);
}

// Eight equal characters: the character, two more copies, "*" and the
// count for five (a count of seven would read "$").
TEST_F(gdb_stub, RunLengthEncoding) {
  memset(memory, 0x11, 4);
  std::string sent;
  ASSERT_EQ(entry("+" + req("m" + hex_addr(memory) + ",4") + kKill, &sent), 1);
  std::string body = "111*\"";
  EXPECT_NE(sent.find("+||||$" + body + "#" + checksum(body) + "+"), std::string::npos) << sent;
  // Long runs: 120 zero bytes are 240 "0"s.
  memset(memory, 0, 120);
  ASSERT_EQ(entry("+" + req("m" + hex_addr(memory) + ",78") + kKill, &sent), 1);
  std::vector<std::string> items = decode(sent);
  ASSERT_EQ(items.size(), 4u) << sent;
  EXPECT_EQ(items[2], std::string(240, '0'));
  // No count character reads as a packet's framing or an acknowledgement.
  size_t at = sent.rfind("||||$") + 5;
  std::string encoded = sent.substr(at, sent.find('#', at) - at);
  EXPECT_EQ(encoded.find_first_of("$#+-"), std::string::npos) << encoded;
  EXPECT_LT(encoded.size(), 12u) << encoded;
}

TEST_F(gdb_stub, WritesAndResumes) {
  std::string sent;
  memset(memory, 0, 8);
  ASSERT_EQ(entry("+" + req("M" + hex_addr(memory) + ",2:aBcD") + req("P8=efbeadde") + kKill, &sent), 1);
  EXPECT_EQ(memory[0], 0xab);
  EXPECT_EQ(memory[1], 0xcd);
  EXPECT_EQ(ctx.pcb_eip, 0xdeadbeefu);
  EXPECT_EQ(static_cast<uint32_t>(tf.tf_eip), 0xdeadbeefu);

  struct {
    const char *packet;
    uint32_t eip;
    bool step;
  } resumes[] = {
      {"c", 0x12345678, false}, {"c1000", 0x1000, false}, {"C05;2000", 0x2000, false},
      {"s", 0x12345678, true},  {"s3000", 0x3000, true},  {"S05;4000", 0x4000, true},
  };
  for (const auto &r : resumes) {
    ctx.pcb_eip = 0x12345678;
    tf.tf_eip = 0x12345678;
    tf.tf_eflags = static_cast<int32_t>(PSL_T);  // cleared at entry
    ASSERT_EQ(entry("+" + pkt(r.packet), &sent), 1) << r.packet;
    EXPECT_EQ(ctx.pcb_eip, r.eip) << r.packet;
    EXPECT_EQ((tf.tf_eflags & PSL_T) != 0, r.step) << r.packet;
  }
}

TEST_F(gdb_stub, DetachReturnsToThePrompt) {
  ASSERT_EQ(kdb_dbbe_select("gdb"), 0);
  std::string sent;
  ASSERT_EQ(entry("+" + req("D"), &sent), 1);
  EXPECT_EQ(decode(sent), (std::vector<std::string>{kStop, "+", "OK"}));
  ASSERT_NE(kdb_dbbe, nullptr);
  EXPECT_STREQ(kdb_dbbe->dbbe_name, "ddb");
}

TEST_F(gdb_stub, RefusedPacketsAndOverflow) {
  std::string sent, console;
  // A bad checksum is refused and reported; the packet is awaited again.
  ASSERT_EQ(entry("+$?#3e" + kKill, &sent, &console), 1);
  EXPECT_EQ(decode(sent), (std::vector<std::string>{kStop, "-", "+"}));
  EXPECT_EQ(console, "GDB: packet has invalid checksum\n");
  // 399 characters without "#": refused, and the entry ends; 398 and the
  // checksum are a packet (one this stub does not know).
  ASSERT_EQ(entry("+$" + std::string(399, 'a'), &sent), 0);
  EXPECT_EQ(decode(sent), (std::vector<std::string>{kStop, "-"}));
  ASSERT_EQ(entry("+" + req(std::string(398, 'a')) + kKill, &sent), 1);
  EXPECT_EQ(decode(sent), (std::vector<std::string>{kStop, "+", "", "+"}));
  // A reply past the buffer loses the excess, with the console told.
  memset(memory, 0x12, 201);
  ASSERT_EQ(entry("+" + req("m" + hex_addr(memory) + ",c9") + kKill, &sent, &console), 1);
  std::vector<std::string> items = decode(sent);
  ASSERT_EQ(items.size(), 4u) << sent;
  EXPECT_EQ(items[2].size(), 400u);
  EXPECT_NE(console.find("gdb_txbuf[0]:0x"), std::string::npos) << console;
  EXPECT_NE(console.find("gdb_tx_char: gdb_txbuf over flow!!!\n"), std::string::npos) << console;
}

// "gdb" at the prompt switches back ends; the next entry is the stub's.
TEST_F(gdb_stub, PromptCommandSelectsTheStub) {
  ASSERT_EQ(kdb_dbbe_select("ddb"), 0);
  std::string out;
  {
    console_capture con;
    board_uart_clear_input();
    board_uart_queue_input("gdb\nc\n");
    EXPECT_EQ(kdb_trap(3, 0, &tf), 1);
    out = con.text();
  }
  EXPECT_NE(out.find("db> gdb\nStep to enter the remote GDB backend.\n"), std::string::npos) << out;
  ASSERT_NE(kdb_dbbe, nullptr);
  EXPECT_STREQ(kdb_dbbe->dbbe_name, "gdb");
  // The stub's entry: stop reply, then "D" hands the prompt back.
  EXPECT_EQ(write(fds[1], "+$D#44+", 7), 7);
  {
    console_capture con;
    EXPECT_EQ(kdb_trap(3, 0, &tf), 1);
  }
  gdb_test_port_flush();
  EXPECT_STREQ(kdb_dbbe->dbbe_name, "ddb");
}

uint32_t watched = 0x11223344;

bool have_gdb() { return std::system("gdb --version >/dev/null 2>&1") == 0; }

// gdb itself at the far end, over loopback TCP: registers, a kernel
// variable read and changed, a single step, and the detach.
TEST_F(gdb_stub, GdbAsThePeer) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  int port = 0;
  int listener = gdb_test_listen(&port);
  ASSERT_GE(listener, 0);
  char addr[32];
  snprintf(addr, sizeof addr, "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&watched)));
  std::string cmd = "gdb -batch -nx -ex 'set architecture i386' -ex 'set remotetimeout 20' -ex 'target remote 127.0.0.1:" +
                    std::to_string(port) + "' -ex 'info registers eip' -ex 'x/4xw " + addr +
                    "' -ex 'set var *(unsigned int *)" + addr + " = 42' -ex 'stepi' -ex 'info registers eip' "
                    "-ex 'detach' 2>&1";
  FILE *peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  int conn = gdb_test_accept(listener, 20000);
  close(listener);
  ASSERT_GE(conn, 0) << "gdb did not connect";
  gdb_test_port_fd = conn;
  kdb_frame = &tf;
  kdb_thrctx = &ctx;
  kdb_thread = curthread;
  int type = 3, steps = 0;
  bool detached = false;
  for (;;) {
    kdb_active = 1;
    int r;
    {
      console_capture con;
      r = gdb_trap(type, 0);
      gdb_test_port_flush();
    }
    kdb_active = 0;
    if (r == 0) break;
    if (gdb_rxbuf[0] == 'D') {
      detached = true;
      break;
    }
    if ((tf.tf_eflags & PSL_T) == 0 || ++steps > 4) break;
    // The step: one two-byte instruction later, the trace trap.
    ctx.pcb_eip += 2;
    tf.tf_eip = static_cast<int32_t>(ctx.pcb_eip);
    type = 1;
  }
  close(conn);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, peer)) > 0) out.append(buf, n);
  pclose(peer);
  EXPECT_TRUE(detached) << out;
  EXPECT_EQ(steps, 1) << out;
  EXPECT_NE(out.find("eip            0x12345678"), std::string::npos) << out;
  EXPECT_NE(out.find(":\t0x11223344"), std::string::npos) << out;
  EXPECT_EQ(watched, 42u) << out;
  EXPECT_NE(out.find("eip            0x1234567a"), std::string::npos) << out;
  ASSERT_NE(kdb_dbbe, nullptr);
  EXPECT_STREQ(kdb_dbbe->dbbe_name, "ddb");
}

}  // namespace
