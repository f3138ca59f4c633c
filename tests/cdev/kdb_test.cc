// The debugger interface: back-end selection and its nodes, traps, the
// console break sequence and stack-trace records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "board_uart.h"
#include "console.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "sys/kdb.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/reboot.h"

#include "../gdb/gdb_test_port.h"

// The kernel's back ends "ddb" and "gdb", the latter over the tests' debug
// port (tests/gdb/gdb_test_port.cc), usable once it has a socket. "ddb"
// answers at the console: a session is the lines typed into the board's
// line.
extern "C" void board_lidt(uint16_t limit, uint32_t base);
void board_install_fault_handler();  // the board's host traps become exceptions

namespace {

std::string get_string(const char *name, int *error) {
  char buf[64] = {};
  size_t len = sizeof buf;
  *error = kernel_sysctlbyname(nullptr, name, buf, &len, nullptr, 0, nullptr, 0);
  return buf;
}

int set_string(const char *name, const char *v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, v, strlen(v) + 1, nullptr, 0);
}

// Each case leaves the back end it found current: a panic of a later case
// enters no debugger that an earlier one chose.
class Kdb : public ::testing::Test {
 protected:
  void SetUp() override { saved_dbbe_ = kdb_dbbe; }
  void TearDown() override { kdb_dbbe = saved_dbbe_; }
  struct kdb_dbbe *saved_dbbe_ = nullptr;
};

// The back end of the highest priority is current: "ddb" (1) unless the
// boot flags ask for the remote debugger (2).
TEST_F(Kdb, TheHighestPriorityBackendIsCurrent) {
  int fds[2];
  ASSERT_EQ(gdb_test_socketpair(fds), 0);
  gdb_test_port_fd = fds[0];
  int saved = boothowto;
  struct {
    int howto;
    const char *current;
  } boots[] = {{0, "ddb"}, {RB_GDB, "gdb"}};
  for (const auto &b : boots) {
    boothowto = b.howto;
    std::string out;
    {
      console_capture con;
      gdb_test_port_alone();
      kdb_init();
      out = con.text();
    }
    EXPECT_EQ(out, std::string("GDB: debug ports: test\nGDB: current port: test\n"
                               "KDB: debugger backends: ddb gdb\nKDB: current backend: ") +
                       b.current + "\n");
    int error;
    EXPECT_EQ(get_string("debug.kdb.available", &error), "ddb gdb ");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(get_string("debug.kdb.current", &error), b.current);
  }
  boothowto = saved;

  struct {
    const char *name;
    int error;
    const char *current;
  } cases[] = {{"null", EINVAL, "gdb"}, {"xyz", EINVAL, "gdb"}, {"ddb", 0, "ddb"}, {"gdb", 0, "gdb"}};
  for (const auto &c : cases) {
    int error;
    EXPECT_EQ(set_string("debug.kdb.current", c.name), c.error) << c.name;
    EXPECT_EQ(get_string("debug.kdb.current", &error), c.current) << c.name;
  }

  // Without a port the stub cannot be chosen.
  gdb_test_port_fd = -1;
  std::string out;
  {
    console_capture con;
    gdb_test_port_alone();
    kdb_init();
    out = con.text();
  }
  EXPECT_EQ(out, "GDB: no debug ports present\nKDB: debugger backends: ddb\nKDB: current backend: ddb\n");
  EXPECT_EQ(set_string("debug.kdb.current", "gdb"), EINVAL);
  close(fds[0]);
  close(fds[1]);
}

// The debugger reads memory with faults turned into traps: the board's
// host faults go through an IDT.
void install_traps() {
  board_install_fault_handler();
  static struct gate_descriptor table[NIDT];
  idt = table;
  for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
  setidt(3, IDTVEC(bpt), SDT_SYS386IGT, SEL_UPL, KCSEL);
  board_lidt(IDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table)));
}

// Counts the debugger's prompts in a console text.
int prompts(const std::string &text) {
  int n = 0;
  for (size_t at = text.find("db> "); at != std::string::npos; at = text.find("db> ", at + 1)) n++;
  return n;
}

TEST_F(Kdb, TrapsReachTheCurrentBackendOnce) {
  {
    console_capture con;
    gdb_test_port_alone();
    kdb_init();
  }
  ASSERT_EQ(kdb_dbbe_select("ddb"), 0);
  install_traps();
  static int callbacks[2];
  callbacks[0] = callbacks[1] = 0;
  plev_kdb_callback = [](int entering) { callbacks[entering]++; };
  just_left_kernel_debugger = 0;
  std::string out;
  {
    console_capture con;
    board_uart_queue_input("c\n");
    EXPECT_EQ(kdb_trap(1, 0, nullptr), 1);
    out = con.text();
  }
  EXPECT_EQ(prompts(out), 1) << out;
  EXPECT_NE(out.find("Stopped at"), std::string::npos) << out;
  EXPECT_EQ(kdb_active, 0);
  EXPECT_EQ(callbacks[1], 1);
  EXPECT_EQ(callbacks[0], 1);
  EXPECT_EQ(just_left_kernel_debugger, 1);

  // Nested entries are refused.
  kdb_active = 1;
  {
    console_capture con;
    EXPECT_EQ(kdb_trap(3, 0, nullptr), 0);
    out = con.text();
  }
  EXPECT_EQ(prompts(out), 0) << out;
  int v = 1;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.kdb.enter", nullptr, nullptr, &v, sizeof v, nullptr, 0), EBUSY);
  EXPECT_EQ(set_string("debug.kdb.current", "gdb"), EBUSY);
  kdb_active = 0;

  plev_kdb_callback = nullptr;
}

extern "C" void (*dogreset)(int);

// An entry raises a breakpoint trap: the IDT's breakpoint gate and the
// trap code bring it to the back-end with the frame of the trap.
TEST_F(Kdb, EnterTrapsThroughTheBreakpointGate) {
  {
    console_capture con;
    gdb_test_port_alone();
    kdb_init();
  }
  ASSERT_EQ(kdb_dbbe_select("ddb"), 0);
  install_traps();
  int v = 1;
  std::string out;
  // A board watchdog routine is installed, as machine start-up leaves it;
  // the debugger stops it on entry and pats it on return.
  void (*saved_dog)(int) = dogreset;
  dogreset = [](int) {};
  {
    console_capture con;
    // The context built from the frame: dot starts at the frame's program
    // counter (each printed value becomes dot afterwards).
    board_uart_queue_input("p/x $eip - .\np/x $cs\np/x $eip\nc\n");
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.kdb.enter", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
    kdb_backtrace();
    out = con.text();
  }
  dogreset = saved_dog;
  EXPECT_EQ(out.rfind("KDB: enter: sysctl debug.kdb.enter\n", 0), 0u) << out;
  EXPECT_EQ(prompts(out), 4) << out;
  char cs[32];
  snprintf(cs, sizeof cs, "db> p/x $cs\n%8x\n", static_cast<unsigned>(KCSEL));
  EXPECT_NE(out.find(cs), std::string::npos) << out;
  EXPECT_NE(out.find("db> p/x $eip - .\n       0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("db> p/x $eip\n       0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KDB: stack backtrace:\n"), std::string::npos) << out;
  EXPECT_EQ(kdb_active, 0);
}

TEST_F(Kdb, ContextOfATrapFrame) {
  struct trapframe tf = {};
  tf.tf_edi = 1, tf.tf_esi = 2, tf.tf_ebp = 3, tf.tf_ebx = 4, tf.tf_eip = 5, tf.tf_esp = 6;
  struct {
    int32_t cs;
    uint32_t esp;
  } cases[] = {
      {static_cast<int32_t>(GSEL(GUCODE_SEL, SEL_UPL)), 6},
      {static_cast<int32_t>(KCSEL), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&tf.tf_esp))},
  };
  for (const auto &c : cases) {
    tf.tf_cs = c.cs;
    struct pcb pcb = {};
    makectx(&tf, &pcb);
    EXPECT_EQ(pcb.pcb_edi, 1u);
    EXPECT_EQ(pcb.pcb_esi, 2u);
    EXPECT_EQ(pcb.pcb_ebp, 3u);
    EXPECT_EQ(pcb.pcb_ebx, 4u);
    EXPECT_EQ(pcb.pcb_eip, 5u);
    EXPECT_EQ(pcb.pcb_esp, c.esp) << c.cs;
  }
}

// The remote debugger's registers: eax, ecx and edx only of the trapped
// thread's frame, the others from the selected thread's context.
TEST_F(Kdb, RemoteDebuggerRegisters) {
  struct thread self = {}, other = {};
  struct thread *saved = __pcpu.pc_curthread;
  __pcpu.pc_curthread = &self;
  struct trapframe tf = {};
  tf.tf_eax = 10, tf.tf_ecx = 11, tf.tf_edx = 12, tf.tf_eip = 0x1234;
  struct pcb ctx = {};
  ctx.pcb_ebx = 13, ctx.pcb_esp = 14, ctx.pcb_ebp = 15, ctx.pcb_esi = 16, ctx.pcb_edi = 17, ctx.pcb_eip = 18;
  struct pcb other_ctx = ctx;
  other.td_pcb = &other_ctx;
  kdb_frame = &tf;
  kdb_pcb = &ctx;
  ASSERT_EQ(kdb_thr_select(&self), 0);
  EXPECT_EQ(kdb_thrctx, &ctx);

  const int32_t want[] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  for (int n = 0; n <= 9; n++) {
    size_t size = 0;
    void *reg = gdb_cpu_getreg(n, &size);
    EXPECT_EQ(size, 4u) << n;
    if (n == 9) {
      EXPECT_EQ(reg, nullptr);
      continue;
    }
    ASSERT_NE(reg, nullptr) << n;
    EXPECT_EQ(*static_cast<int32_t *>(reg), want[n]) << n;
  }
  uint32_t eip = 0x5678;
  gdb_cpu_setreg(8, &eip);
  EXPECT_EQ(ctx.pcb_eip, 0x5678u);
  EXPECT_EQ(tf.tf_eip, 0x5678);
  uint32_t ebx = 99;
  gdb_cpu_setreg(3, &ebx);
  EXPECT_EQ(ctx.pcb_ebx, 13u);

  // Another thread: its own saved context, and no frame registers.
  ASSERT_EQ(kdb_thr_select(&other), 0);
  EXPECT_EQ(kdb_thrctx, &other_ctx);
  size_t size;
  EXPECT_EQ(gdb_cpu_getreg(0, &size), nullptr);
  EXPECT_EQ(gdb_cpu_getreg(8, &size), &other_ctx.pcb_eip);
  gdb_cpu_setreg(8, &eip);
  EXPECT_EQ(other_ctx.pcb_eip, 0x5678u);
  EXPECT_EQ(tf.tf_eip, 0x5678);

  kdb_frame = nullptr;
  kdb_pcb = nullptr;
  kdb_thread = nullptr;
  kdb_thrctx = nullptr;
  __pcpu.pc_curthread = saved;
}

// The walk visits every thread of the resident processes in list order and
// passes over swapped-out processes and processes without threads.
TEST_F(Kdb, ThreadWalkCoversEveryResidentThread) {
  struct list_head<proc> saved = allproc;
  proclist::of(allproc).init();
  struct proc p[4] = {};
  struct thread t[5] = {};
  // p[0]: two threads; p[1]: swapped out; p[2]: none; p[3]: one thread.
  p[0].p_threads = &t[0], t[0].td_pnext = &t[1];
  p[1].p_threads = &t[2];
  p[3].p_threads = &t[3];
  for (int i = 0; i < 4; i++) {
    p[i].p_pid = 100 + i;
    if (i != 1) p[i].p_sflag = PS_INMEM;
  }
  for (int i = 0; i < 3; i++) t[i].td_proc = &p[i < 2 ? 0 : 1];
  t[3].td_proc = &p[3];
  for (int i = 3; i >= 0; i--) proclist::of(allproc).insert_head(&p[i]);

  std::vector<struct thread *> seen;
  for (struct thread *td = kdb_thr_first(); td != nullptr && seen.size() < 10; td = kdb_thr_next(td))
    seen.push_back(td);
  EXPECT_EQ(seen, (std::vector<struct thread *>{&t[0], &t[1], &t[3]}));
  EXPECT_EQ(kdb_thr_from_pid(103), &t[3]);
  EXPECT_EQ(kdb_thr_from_pid(101), nullptr);

  proclist::of(allproc).init();
  EXPECT_EQ(kdb_thr_first(), nullptr);
  allproc = saved;
}

TEST_F(Kdb, BreakSequence) {
  struct {
    std::vector<int> keys;
    int completes_at;  // index of the key that completes, -1 for none
  } cases[] = {
      {{13, 126, 2}, 2},
      {{13, 126, 126, 2}, -1},
      {{'a', 13, 126, 2}, 3},
      {{13, 'x', 126, 2}, -1},
      {{13, 126, 2, 2}, 2},
  };
  for (const auto &c : cases) {
    int state = 0, at = -1;
    for (size_t i = 0; i < c.keys.size(); i++)
      if (kdb_alt_break(c.keys[i], &state) && at == -1) at = static_cast<int>(i);
    EXPECT_EQ(at, c.completes_at);
  }
}

TEST_F(Kdb, StackRecordsHoldEighteenAddresses) {
  struct stack *st = stack_create();
  for (int i = 0; i < 18; i++) EXPECT_EQ(stack_put(st, 0x1000 + i), 0);
  EXPECT_EQ(stack_put(st, 0x2000), -1);
  EXPECT_EQ(st->depth, 18);
  EXPECT_EQ(st->pcs[17], 0x1011u);

  struct stack *copy = stack_create();
  stack_copy(st, copy);
  EXPECT_EQ(copy->depth, 18);
  stack_zero(copy);
  EXPECT_EQ(copy->depth, 0);
  stack_put(copy, 0x1234);
  stack_put(copy, 0x5678);

  std::string out;
  {
    console_capture con;
    stack_print(copy);
    out = con.text();
  }
  EXPECT_EQ(out, "#0 0x1234 at Unknown func+0\n#1 0x5678 at Unknown func+0\n");
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 128, SB_AUTOEXTEND);
  stack_sbuf_print(sb, copy);
  sbuf_finish(sb);
  EXPECT_STREQ(sbuf_data(sb), "#0 0x1234 at Unknown func+0\n#1 0x5678 at Unknown func+0\n");
  sbuf_delete(sb);
  stack_destroy(copy);
  stack_destroy(st);
}

TEST_F(Kdb, ThreadSelection) { EXPECT_EQ(kdb_thr_select(nullptr), EINVAL); }

}  // namespace
