// Two booted hosted kernels on one internal Ethernet segment: each board's
// NIC 0 is one end of a pair of Unix datagram sockets, and the two kernels
// run side by side on the host clock. Init configures the internal device
// em0, its unit, the TNP family and this engine's TNP address (routing
// engine 0 on one board, 1 on the other) through the interface layer's
// requests, then waits until the other engine's hellos have marked it in
// the presence bitmap (an engine's own bit is never set by hellos). Then
// the two init programs speak through family 38 sockets: engine 1 sends a
// datagram to engine 0's bound port and gets it back, connects to engine
// 0's listening sequenced-packet (RDP) socket and gets its record back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>

#include <unistd.h>

#include "boot_daemon.h"
#include "boot_in_process.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "nettnp/tnp.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRun = 218, kEnd = 219, kReport = 220, kLinger = 221, kWhich = 222;
constexpr int32_t kSocket = 97, kConnect = 98, kAccept = 30, kBind = 104, kListen = 106, kSendto = 133,
                  kRecvfrom = 29, kClose = 6;
constexpr int32_t kDgram = 2, kSeqpacket = 5, kProtoDgram = 4, kProtoRdp = 3;
constexpr uint16_t kDgramPort = 7000, kRdpPort = 7001;
constexpr int kAllDone = 44;
constexpr int kWaitTicksMax = 10;  // seconds, in units of hz
constexpr uint32_t kUnitIndex = 64;  // above the reserved local units

using boot_daemon::result;

int sleeper;

int run_node(struct thread *td, void *) {
  char which[8] = {};
  (void)getenv_string("tnptest.node", which, sizeof which);
  const int node = which[0] == '1' ? 1 : 0;
  const uint32_t self = node == 0 ? TNP_NODE_RE0 : TNP_NODE_RE1, peer = node == 0 ? TNP_NODE_RE1 : TNP_NODE_RE0;
  result("configure", tst::configure_tnp_unit("em0", kUnitIndex, self));
  // The other engine's bit: routing engine 0 of chassis 0 is bit 0, engine 1 bit 16.
  const uint32_t other = node == 0 ? 1u << 16 : 1u << 0;
  int waited = 0;
  for (; waited < kWaitTicksMax * hz && (tnp_re_presence_bitmap & other) == 0; waited++)
    (void)tsleep(&sleeper, PZERO, "tnpwait", 1);
  result("waited_ms", waited * 1000L / hz);
  result("peer_known", tnp_neighbor_lookup(peer, nullptr) != nullptr);
  uint32_t bitmap = 0;
  size_t len = sizeof bitmap;
  (void)kernel_sysctlbyname(td, "net.tnp.re_presence_bitmap", &bitmap, &len, nullptr, 0, nullptr, 0);
  result("presence", static_cast<long>(bitmap));
  td->td_retval[0] = 0;
  return 0;
}

int which_node(struct thread *td, void *) {
  char which[8] = {};
  (void)getenv_string("tnptest.node", which, sizeof which);
  td->td_retval[0] = which[0] == '1' ? 1 : 0;
  return 0;
}


// The other engine may still be waiting for our next hellos, or for the
// acknowledgement of what we sent last.
int linger(struct thread *td, void *) {
  (void)tsleep(&sleeper, PZERO, "tnplinger", 2 * hz);
  td->td_retval[0] = 0;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

// ---- the hosted program ----

uint32_t buf;  // user scratch below the stack: names at 0x3000, sockaddrs at 0x1800, data at 0x1000

void put(const char *name, int32_t v) {
  uint32_t sp = buf + 0x3000;
  uint32_t n = usys::push_string(&sp, name);
  usys::call(kReport, {static_cast<int32_t>(n), v});
}

// A family 38 socket address at buf + 0x1800 + at: port in network order,
// address in host order.
int32_t tnp_sockaddr(uint32_t at, uint32_t addr, uint16_t port) {
  uint8_t sa[8] = {8, AF_TNP, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0, 0, 0};
  memcpy(sa + 4, &addr, 4);
  user_store(buf + 0x1800 + at, sa, sizeof sa);
  return static_cast<int32_t>(buf + 0x1800 + at);
}

int32_t send_text(int fd, const char *text, int32_t to) {
  user_store(buf + 0x1000, text, strlen(text));
  return usys::call(kSendto, {fd, static_cast<int32_t>(buf + 0x1000), static_cast<int32_t>(strlen(text)), 0, to,
                              to != 0 ? 8 : 0});
}

// Receives into buf + 0x1000, the sender's address at buf + 0x1800 + 0x40;
// 1 when exactly `text` arrived, else the call's result as a negative or
// the length that arrived, plus 1000.
int32_t receive_text(int fd, const char *text, bool from) {
  user_store32(buf + 0x1860, 8);
  int32_t n = usys::call(kRecvfrom, {fd, static_cast<int32_t>(buf + 0x1000), 0x400, 0,
                                     from ? static_cast<int32_t>(buf + 0x1840) : 0,
                                     from ? static_cast<int32_t>(buf + 0x1860) : 0});
  if (n < 0) return n;
  char got[0x400];
  user_load(buf + 0x1000, got, static_cast<size_t>(n));
  return static_cast<size_t>(n) == strlen(text) && memcmp(got, text, strlen(text)) == 0 ? 1 : 1000 + n;
}

constexpr char kDatagram[] = "a datagram from routing engine 1";
constexpr char kRecord[] = "an RDP record from routing engine 1, sent whole and taken whole";

void tnp_node_main() {
  buf = (user_esp() - 0x8000) & ~0xfffu;
  const bool server = usys::call(kWhich, {}) == 0;
  int32_t dgram = usys::call(kSocket, {AF_TNP, kDgram, kProtoDgram});
  int32_t rdp = usys::call(kSocket, {AF_TNP, kSeqpacket, kProtoRdp});
  if (server) {
    // Bound before this engine says hello: the other one sends only once
    // it knows this one.
    put("bind_dgram", usys::call(kBind, {dgram, tnp_sockaddr(0, 0, kDgramPort), 8}));
    put("bind_rdp", usys::call(kBind, {rdp, tnp_sockaddr(0, 0, kRdpPort), 8}));
    put("listen", usys::call(kListen, {rdp, 4}));
  }
  usys::call(kRun, {});
  if (server) {
    put("dgram_in", receive_text(dgram, kDatagram, true));
    uint8_t from[8];
    user_load(buf + 0x1840, from, 8);
    uint32_t src;
    memcpy(&src, from + 4, 4);
    put("dgram_from", static_cast<int32_t>(src));
    put("dgram_echo", send_text(dgram, kDatagram, static_cast<int32_t>(buf + 0x1840)));
    int32_t conn = usys::call(kAccept, {rdp, 0, 0});
    put("accept", conn < 0 ? conn : 0);
    put("rdp_in", receive_text(conn, kRecord, false));
    put("rdp_echo", send_text(conn, kRecord, 0));
    usys::call(kLinger, {});
    (void)usys::call(kClose, {conn});
  } else {
    put("dgram_out", send_text(dgram, kDatagram, tnp_sockaddr(0, TNP_NODE_RE0, kDgramPort)));
    put("dgram_back", receive_text(dgram, kDatagram, false));
    put("connect", usys::call(kConnect, {rdp, tnp_sockaddr(0, TNP_NODE_RE0, kRdpPort), 8}));
    put("rdp_out", send_text(rdp, kRecord, 0));
    put("rdp_back", receive_text(rdp, kRecord, false));
    usys::call(kLinger, {});
  }
  (void)usys::call(kClose, {rdp});
  (void)usys::call(kClose, {dgram});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("tnpnode", tnp_node_main);
  sysent[kRun] = {0, run_node, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
  sysent[kReport] = {2 | SYF_MPSAFE, boot_daemon::report, 0};
  sysent[kLinger] = {0, linger, 0};
  sysent[kWhich] = {0 | SYF_MPSAFE, which_node, 0};
}
SYSINIT(tnp_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

TEST(tnp_boot, TwoKernelsOnOneSegmentBecomeNeighboursAndTheirProgramsTalk) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted tnpnode\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  // Runs of this test elsewhere on the machine must not share the segment.
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  const std::string a = dir + "/tnp_seg_a." + pid, b = dir + "/tnp_seg_b." + pid;
  testboot::started k0 = testboot::start(root, {"tnptest.node=0"}, "", {}, 32u << 20,
                                         testboot::pro1000_ports(1, {{"frameport.0", "dgram:" + a + "," + b}}), 0,
                                         true);
  testboot::started k1 = testboot::start(root, {"tnptest.node=1"}, "", {}, 32u << 20,
                                         testboot::pro1000_ports(1, {{"frameport.0", "dgram:" + b + "," + a},
                                                                     {"frameport.0.mac", "02:00:00:00:01:01"}}),
                                         0, true);
  const testboot::run r0 = testboot::collect(k0), r1 = testboot::collect(k1);
  testboot::remove_image(root);
  for (const testboot::run *r : {&r0, &r1}) {
    SCOPED_TRACE(r == &r0 ? "routing engine 0" : "routing engine 1");
    const int other = r == &r0 ? 1 << 16 : 1 << 0;
    ASSERT_EQ(r->exit_code, kAllDone) << r->console;
    EXPECT_EQ(r->result("configure"), 0) << r->console;
    EXPECT_EQ(r->result("peer_known"), 1) << r->console;
    EXPECT_EQ(r->result("presence"), other) << "each marks the other: " << r->console;
    EXPECT_NE(r->console.find(r == &r0 ? "TNPv3: adding neighbor 0x00000005 to interface em0."
                                       : "TNPv3: adding neighbor 0x00000004 to interface em0."),
              std::string::npos)
        << r->console;
  }
  // Hellos go once a second and the second one marks presence. The kernel
  // that came up last hears hellos already flowing; the first one also
  // waits for the other to boot, which on a loaded host takes seconds.
  EXPECT_LE(std::min(r0.result("waited_ms"), r1.result("waited_ms")), 3000) << r0.console << r1.console;
  // Engine 0 took the datagram from engine 1 and sent it back; engine 1
  // connected, and the record went whole both ways.
  const std::pair<const char *, int> server[] = {{"bind_dgram", 0}, {"bind_rdp", 0}, {"listen", 0},
                                                 {"dgram_in", 1},   {"dgram_from", TNP_NODE_RE1},
                                                 {"dgram_echo", static_cast<int>(sizeof kDatagram - 1)},
                                                 {"accept", 0},     {"rdp_in", 1},
                                                 {"rdp_echo", static_cast<int>(sizeof kRecord - 1)}};
  for (auto [name, want] : server) EXPECT_EQ(r0.result(name), want) << name << ": " << r0.console;
  const std::pair<const char *, int> client[] = {{"dgram_out", static_cast<int>(sizeof kDatagram - 1)},
                                                 {"dgram_back", 1},
                                                 {"connect", 0},
                                                 {"rdp_out", static_cast<int>(sizeof kRecord - 1)},
                                                 {"rdp_back", 1}};
  for (auto [name, want] : client) EXPECT_EQ(r1.result(name), want) << name << ": " << r1.console;
}

}  // namespace
