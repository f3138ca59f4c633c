// What `trap` makes of a fault: signals for user mode with their codes,
// the log of a failed user page fault, and the report of a fatal kernel
// trap.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "machine/trap.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "user_space.h"

extern "C" {
// These four are defined and filled by the recorder that replaces trapsignal. They are globals
// that outlive a fixture, so tests reset the count before a trap and check it afterwards.
extern struct thread *trapsignal_last_td;
extern int trapsignal_last_sig;
extern u_long trapsignal_last_code;
extern int trapsignal_count;
extern int kdb_on_nmi;
}

// The virtual-memory fault handler as the tests see it: counts its calls
// and resolves nothing, as the interim one does.
namespace {
// Tells a fault that trap handed to the fault handler from one it rejected by address alone.
int vm_fault_calls;
}
// Walks the loaded page tables as a user access, with bit 2 of type meaning write. Returns 0 if
// the access would now succeed, 2 if the page is present but forbids it, and 1 if nothing is
// mapped. The page-fault test sees 2 become SIGBUS and 1 become SIGSEGV.
extern "C" int __wrap_vm_fault(vm_map_t, vm_offset_t va, int type, int) {
  vm_fault_calls++;
  uint32_t err;
  if (board_mmu_translate(static_cast<uint32_t>(va), (type & 2) != 0, 1, &err) != nullptr) return 0;
  return (err & PGEX_P) ? 2 : 1;
}

namespace {

// Both addresses fall in the same 4 MiB region (directory entry 32), so the second map call reuses
// the page table that the first one allocated.
constexpr uint32_t kText = 0x08048000, kData = 0x08100000;

class Trap : public ::testing::Test {
 protected:
  // Built before SetUp runs: its constructor resets the board, loads CR3 and makes its thread
  // current. Its destructor puts the previous thread and pcb back.
  user_space us;
  void SetUp() override {
    capture::clear();
    trapsignal_count = 0, trapsignal_last_sig = 0, trapsignal_last_code = 0;
    vm_fault_calls = 0;
    us.map(kText, PG_V | PG_U);
    // The length is explicit because the literal contains zero bytes. put stores through physical
    // memory, so the page needs no write permission.
    us.put(kText, "\x8b\x05\x00\x00\x10\x08\x90\x90\x90\x90\x90\x90\x90\x90\x90\x90", 16);
    us.map(kData, PG_V | PG_U);  // read-only data
  }
  // A frame as the processor leaves it for a user-mode trap.
  struct trapframe user_frame(int trapno, int err) {
    // Registers not set below stay zero, and the register dump test expects that of ecx and edx.
    struct trapframe tf = {};
    tf.tf_trapno = trapno;
    tf.tf_err = err;
    tf.tf_eip = static_cast<int32_t>(kText);
    // The user selector is what makes this a user trap; tests turn the frame into a kernel one by
    // storing KCSEL here.
    tf.tf_cs = UCSEL;
    tf.tf_ss = tf.tf_ds = tf.tf_es = tf.tf_fs = UDSEL;
    tf.tf_esp = static_cast<int32_t>(0xbfbfe000);
    // Interrupts are enabled, as trap prints a console message for a user frame without PSL_I.
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I);
    // Distinct values, so the register dump shows whether each is printed under its own name.
    tf.tf_eax = 0x11, tf.tf_ebx = 0x22;
    return tf;
  }
};

TEST_F(Trap, UserPageFaultsBecomeSignalsWithTheAddress) {
  struct row {
    const char *what;
    uint32_t addr;
    int err;
    int sig;
    // Zero for the kernel address: trap raises the signal without consulting the fault handler.
    int vm_calls;
  };
  const row rows[] = {
      {"unmapped read", 0x20000004, PGEX_U, SIGSEGV, 1},
      {"write to read-only data", kData + 8, PGEX_U | PGEX_W | PGEX_P, SIGBUS, 1},
      {"kernel space", 0xc0000000, PGEX_U, SIGSEGV, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    capture::clear();
    trapsignal_count = 0, vm_fault_calls = 0;
    struct trapframe tf = user_frame(T_PAGEFLT, r.err);
    // The fault address reaches trap through CR2, not through the frame, so it has to be loaded
    // before the call.
    load_cr2(r.addr);
    trap(&tf);
    EXPECT_EQ(trapsignal_count, 1);
    EXPECT_EQ(trapsignal_last_td, &us.td);
    EXPECT_EQ(trapsignal_last_sig, r.sig);
    EXPECT_EQ(trapsignal_last_code, static_cast<u_long>(T_PAGEFLT));
    // trap overwrites the error code with the address, so the expected log text below is built
    // from r.err and not from the frame.
    EXPECT_EQ(static_cast<uint32_t>(tf.tf_err), r.addr);  // what the signal frame reports
    EXPECT_EQ(vm_fault_calls, r.vm_calls);
    EXPECT_EQ(us.td.td_frame, &tf);
    ASSERT_FALSE(capture::log().empty());
    EXPECT_EQ(capture::log()[0].first, 3);
    char want[160];
    // The second row, for example, gives "got a write fault at 0x8100008, x86 fault flags = 0x7".
    snprintf(want, sizeof want,
             "BAD_PAGE_FAULT: pid 42 (prog), uid 1001: pc 0x8048000 got a %s fault at 0x%x, x86 fault flags = 0x%x\n",
             (r.err & PGEX_W) ? "write" : "read", r.addr, r.err);
    EXPECT_EQ(capture::log()[0].second, want);
    EXPECT_EQ(capture::log()[1].second, "Trapframe Register Dump:\n");
    EXPECT_EQ(capture::log()[2].second, "\teax: 00000011\tecx: 00000000\tedx: 00000000\tebx: 00000022\n");
    // The bytes at the faulting instruction follow the mapping of its page.
    std::string all;
    // Joined into one string so that the searches do not depend on how the output is split into
    // log entries.
    for (auto &l : capture::log()) all += l.second;
    EXPECT_NE(all.find("Page table info for PC address 0x8048000: PDE = 0x"), std::string::npos);
    EXPECT_NE(all.find("Dumping 16 bytes starting at PC address 0x8048000:\n    "), std::string::npos);
    EXPECT_NE(all.find("8b 05 00 00 10 08 90 90 90 90 90 90 90 90 90 90 \n"), std::string::npos);
  }
}

TEST_F(Trap, UnreadableInstructionIsReportedAsInaccessible) {
  struct trapframe tf = user_frame(T_PAGEFLT, PGEX_U);
  // Nothing is mapped in this 4 MiB region, so the directory entry is zero, there is no page table
  // to read and both entries print as 0x0.
  tf.tf_eip = 0x30000000;
  load_cr2(0x30000000);
  trap(&tf);
  EXPECT_EQ(trapsignal_last_sig, SIGSEGV);
  EXPECT_EQ(capture::log().back().second, "PC address 0x30000000 is inaccessible, PDE = 0x0, PTE = 0x0\n");
}

TEST_F(Trap, UserTrapsMapToSignalsAndCodes) {
  struct row {
    int trapno;
    int err;
    int sig;
    u_long code;
  };
  // For the protection, reserved and segment-not-present traps the code is the error code plus 30:
  // 0x1b gives 57 and 8 gives 38.
  const row rows[] = {
      {T_PRIVINFLT, 0, SIGILL, 1},   {T_BPTFLT, 0, SIGTRAP, 0},   {T_TRCTRAP, 0, SIGTRAP, 0},
      {T_DIVIDE, 0, SIGFPE, 2},      {T_OFLOW, 0, SIGFPE, 1},     {T_BOUND, 0, SIGFPE, 8},
      {T_FPOPFLT, 0, SIGILL, 24},    {T_PROTFLT, 0, SIGBUS, 30},  {T_PROTFLT, 0x1b, SIGBUS, 0x1b + 30},
      {T_RESERVED, 0, SIGBUS, 30},   {T_SEGNPFLT, 8, SIGBUS, 38}, {T_XMMFLT, 0, SIGFPE, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.trapno);
    trapsignal_count = 0;
    struct trapframe tf = user_frame(r.trapno, r.err);
    // The trace flag is set for all rows, so the check below also proves that the other traps
    // leave it alone.
    tf.tf_eflags |= 0x100;
    trap(&tf);
    EXPECT_EQ(trapsignal_count, 1);
    EXPECT_EQ(trapsignal_last_sig, r.sig);
    EXPECT_EQ(trapsignal_last_code, r.code);
    bool trace_cleared = r.trapno == T_BPTFLT || r.trapno == T_TRCTRAP;
    EXPECT_EQ((tf.tf_eflags & 0x100) == 0, trace_cleared);
  }
}

// Virtual-8086 frames go to the monitor first; the FPU's error trap takes
// its code from the unit.
namespace {
// The result is what the fake monitor returns: 0 means the fault was handled and no signal
// follows, anything else is the signal to send.
int vm86_result, vm86_calls;
}  // namespace
// Stands in for the emulator (linked with --wrap=vm86_emulate).
extern "C" int __wrap_vm86_emulate(struct trapframe_vm86 *) {
  vm86_calls++;
  return vm86_result;
}

TEST_F(Trap, VirtualEightySixFaultsAskTheMonitor) {
  struct row {
    int trapno;
    int result;  // the monitor's
    int signals, sig;
  } const rows[] = {
      {T_PROTFLT, 0, 0, 0}, {T_PROTFLT, SIGBUS, 1, SIGBUS}, {T_STKFLT, SIGILL, 1, SIGILL}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.trapno);
    trapsignal_count = 0, vm86_calls = 0, vm86_result = r.result;
    struct trapframe_vm86 f = {};
    // trap receives a pointer to the frame embedded in the larger virtual-8086 one, so the whole
    // structure has to exist behind it.
    f.tf = user_frame(r.trapno, 0);
    f.tf.tf_cs = 0xf000;  // a real-mode segment: the mode bit makes it a user trap
    // The low two bits of 0xf000 are zero, so judged by its selector alone this frame would look
    // like kernel mode.
    f.tf.tf_eflags |= static_cast<int32_t>(PSL_VM);
    trap(&f.tf);
    EXPECT_EQ(vm86_calls, 1);
    EXPECT_EQ(trapsignal_count, r.signals);
    if (r.signals) {
      EXPECT_EQ(trapsignal_last_sig, r.sig);
      EXPECT_EQ(trapsignal_last_code, 0u);
    }
  }
  // Outside virtual-8086 mode the monitor is not asked.
  vm86_calls = 0;
  struct trapframe tf = user_frame(T_STKFLT, 4);
  trap(&tf);
  EXPECT_EQ(vm86_calls, 0);
  // The ordinary path again: error code 4 plus 30.
  EXPECT_EQ(trapsignal_last_code, 34u);
}

TEST_F(Trap, AbiMayTranslateTheSignal) {
  // The hook receives the signal already chosen, SIGFPE for a divide fault, and what it returns is
  // sent instead.
  us.sysvec.sv_transtrap = [](int sig, int trapno) { return trapno == T_DIVIDE ? SIGUSR1 : sig; };
  struct trapframe tf = user_frame(T_DIVIDE, 0);
  trap(&tf);
  EXPECT_EQ(trapsignal_last_sig, SIGUSR1);
  us.sysvec.sv_transtrap = nullptr;
}

TEST_F(Trap, InterruptsOffInAUserTrapAreReported) {
  struct trapframe tf = user_frame(T_DIVIDE, 0);
  tf.tf_eflags = PSL_RESERVED;
  trap(&tf);
  EXPECT_EQ(capture::console(), "pid 42 (prog): trap 18 with interrupts disabled\n");
}

TEST_F(Trap, KernelFaultAtTheGsLoadClearsTheSavedSelector) {
  struct trapframe tf = {};
  tf.tf_trapno = T_PROTFLT;
  tf.tf_cs = KCSEL;
  tf.tf_eflags = PSL_RESERVED | PSL_I;
  // The fault is recognised by its instruction address, so the frame must hold the address of the
  // label itself.
  tf.tf_eip = static_cast<int32_t>(reinterpret_cast<uintptr_t>(cpu_switch_load_gs));
  us.pcb().pcb_gs = 0x1b;
  trap(&tf);
  EXPECT_EQ(us.pcb().pcb_gs, 0u);
  // A protection fault inside a user-memory routine resumes at its recovery
  // address.
  tf.tf_eip = 0x1234;
  us.pcb().pcb_onfault = 0x5678;
  trap(&tf);
  EXPECT_EQ(tf.tf_eip, 0x5678);
  us.pcb().pcb_onfault = 0;
}

using TrapDeathTest = Trap;

TEST_F(TrapDeathTest, FatalKernelPageFaultPrintsTheReportInOrder) {
  // The child re-executes the test binary and runs this test from its start, so it builds its own
  // fixture before faulting.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fault = [this] {
    gdt[GCODE_SEL].sd = {};
    // The two parts join into the limit 0xfffff in the report; the cleared fields give base 0 and
    // DPL 0.
    gdt[GCODE_SEL].sd.sd_lolimit = 0xffff, gdt[GCODE_SEL].sd.sd_hilimit = 0xf;
    gdt[GCODE_SEL].sd.sd_type = SDT_MEMERA, gdt[GCODE_SEL].sd.sd_p = 1, gdt[GCODE_SEL].sd.sd_def32 = 1;
    gdt[GCODE_SEL].sd.sd_gran = 1;
    struct trapframe tf = {};
    tf.tf_trapno = T_PAGEFLT;
    // Without PGEX_U the access is reported as a supervisor one.
    tf.tf_err = PGEX_W | PGEX_P;
    tf.tf_cs = KCSEL;
    tf.tf_eip = 0x40001234;
    tf.tf_ebp = 0x7000;
    // 0x100 prints as "trace trap" and 0x3000, both privilege-level bits, as "IOPL = 3".
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I | 0x100 | 0x3000);
    load_cr2(0x40404040);
    trap(&tf);
  };
  // The pattern is a regular expression, hence the escaped parentheses. The stack pointer is
  // matched as any hex number because it depends on where the child's stack lies.
  EXPECT_EXIT(fault(), ::testing::ExitedWithCode(3),
              "\n\nFatal trap 12: page fault while in kernel mode\n"
              "fault virtual address\t= 0x40404040\n"
              "fault code\t\t= supervisor write, protection violation\n"
              "instruction pointer\t= 0x20:0x40001234\n"
              "stack pointer\t        = 0x28:0x[0-9a-f]+\n"
              "frame pointer\t        = 0x28:0x7000\n"
              "code segment\t\t= base 0x0, limit 0xfffff, type 0x1b\n"
              "\t\t\t= DPL 0, pres 1, def32 1, gran 1\n"
              "processor eflags\t= trace trap, interrupt enabled, IOPL = 3\n"
              "current process\t\t= 42 \\(prog\\)\n"
              "trap number\t\t= 12\n"
              "panic: page fault\n");
}

TEST_F(TrapDeathTest, UnknownKernelTrapPanicsAsReserved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fault = [] {
    struct trapframe tf = {};
    tf.tf_trapno = 31;
    tf.tf_cs = KCSEL;
    tf.tf_eflags = PSL_RESERVED | PSL_I;
    // With no current thread the report names the process "Idle". The change happens in the child,
    // so the parent's fixture keeps its thread.
    PCPU_SET(curthread, nullptr);
    trap(&tf);
  };
  // The wildcard group skips the middle of the report, which the previous test spells out.
  EXPECT_EXIT(fault(), ::testing::ExitedWithCode(3),
              "Fatal trap 31: UNKNOWN while in kernel mode\n(.|\n)*current process\t\t= Idle\n"
              "trap number\t\t= 31\npanic: unknown/reserved trap\n");
}

}  // namespace

namespace {
// With no hardware error behind it, an NMI sends nothing to the process; it
// only enters the debugger when asked to.
TEST_F(Trap, NmiWithoutHardwareErrorOnlyEntersTheDebuggerWhenAsked) {
  struct row {
    bool user;
    int kdb;
    const char *printed;
  } rows[] = {
      {true, 0, ""},
      {true, 1, "NMI ... going to debugger\n"},
      {false, 0, ""},
      {false, 1, "NMI ... going to debugger\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.user ? "user" : "kernel") + (r.kdb ? ", debugger" : ""));
    capture::clear();
    trapsignal_count = 0;
    kdb_on_nmi = r.kdb;
    struct trapframe tf = user_frame(T_NMI, 0);
    // Changing the code selector is enough to make the same frame a kernel trap.
    if (!r.user) tf.tf_cs = KCSEL;
    trap(&tf);
    EXPECT_EQ(trapsignal_count, 0);
    EXPECT_EQ(capture::console(), r.printed);
  }
  // The flag is a global shared with other tests, so it must not keep the value of the last row by
  // accident.
  kdb_on_nmi = 1;
}
}  // namespace
