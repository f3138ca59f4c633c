// The entry side of traps and interrupts: what each stub puts in the frame
// and hands to the real-time hook, the board's interrupt windows taking the
// vector the controller acknowledges through the IDT gate, and the common
// return turning a bad user selector into a trap-9 signal.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <deque>
#include <string>
#include <vector>

#include "capture.h"
#include "machine/bootinfo.h"
#include "machine/clock.h"
#include "machine/cpuregs.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/segments.h"
#include "machine/trap.h"
#include "machine/tss.h"
#include "sys/pcpu.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "user_space.h"
#include "ddb/ddb.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

#include "sys/errno.h"

extern "C" {
extern int trapsignal_last_sig;
extern int trapsignal_count;
void spinlock_enter(void);
void spinlock_exit(void);
}

namespace {

uint32_t addr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct seen {
  int vector;
  struct trapframe tf;
};
std::vector<seen> intercepted;
int intercept_result;

int record_intercept(int vector, struct trapframe *frame) {
  intercepted.push_back({vector, *frame});
  return intercept_result;
}

class Entry : public ::testing::Test {
 protected:
  user_space us;
  void SetUp() override {
    capture::clear();
    intercepted.clear();
    intercept_result = 1;
    trapsignal_count = 0, trapsignal_last_sig = 0;
    for (int i = 0; i < NGDT; i++) ssdtosd(&gdt_segs[i], &gdt[i].sd);
    board_lgdt(GDT_LIMIT, addr32(gdt));
    lldt(0);
  }
  void TearDown() override { rtl_exception_intercept = nullptr; }
};

TEST_F(Entry, TrapStubsCompleteTheFrameAndTranslateForTheHook) {
  struct Case {
    inthand_t *stub;
    int trapno;
    bool hw_error;  // the processor pushes an error code for this vector
    int vector;     // what the real-time layer is told
  } cases[] = {
      {IDTVEC(div), T_DIVIDE, false, 0},      {IDTVEC(dbg), T_TRCTRAP, false, 1},
      {IDTVEC(nmi), T_NMI, false, 2},         {IDTVEC(bpt), T_BPTFLT, false, 3},
      {IDTVEC(ofl), T_OFLOW, false, 4},       {IDTVEC(bnd), T_BOUND, false, 5},
      {IDTVEC(ill), T_PRIVINFLT, false, 6},   {IDTVEC(dna), T_DNA, false, 7},
      {IDTVEC(fpusegm), T_FPOPFLT, false, 9}, {IDTVEC(tss), T_TSSFLT, true, 10},
      {IDTVEC(missing), T_SEGNPFLT, true, 11}, {IDTVEC(stk), T_STKFLT, true, 12},
      {IDTVEC(prot), T_PROTFLT, true, 13},    {IDTVEC(page), T_PAGEFLT, true, 14},
      {IDTVEC(fpu), T_ARITHTRAP, false, 16},  {IDTVEC(align), T_ALIGNFLT, true, 17},
      {IDTVEC(mchk), T_MCHK, false, 18},      {IDTVEC(xmm), T_XMMFLT, false, 31},
      {IDTVEC(rsvd), T_RESERVED, false, 31},
  };
  rtl_exception_intercept = record_intercept;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.trapno);
    intercepted.clear();
    struct {
      int32_t below;
      struct trapframe tf;
    } f = {};
    f.tf.tf_err = 0x5a;
    f.tf.tf_trapno = -1;
    f.tf.tf_cs = KCSEL;
    f.tf.tf_eflags = PSL_RESERVED | PSL_I;
    c.stub(&f.tf);
    // The hook took the trap: trap was not called, nothing was printed.
    ASSERT_EQ(intercepted.size(), 1u);
    EXPECT_EQ(intercepted[0].vector, c.vector);
    EXPECT_EQ(intercepted[0].tf.tf_trapno, c.trapno);
    EXPECT_EQ(intercepted[0].tf.tf_err, c.hw_error ? 0x5a : 0);
    EXPECT_EQ(capture::console(), "");
  }
}

TEST_F(Entry, TranslationOfTrapNumbersOutsideTheTable) {
  EXPECT_EQ(rtl_vector_of(29), 31u);
  EXPECT_EQ(rtl_vector_of(30), 31u);
  EXPECT_EQ(rtl_vector_of(200), 31u);
  EXPECT_EQ(rtl_vector_of(-1), 31u);
}

// The board's interrupt windows.
std::deque<int> pending;
int ack_pending() {
  if (pending.empty()) return -1;
  int v = pending.front();
  pending.pop_front();
  return v;
}
struct taken {
  int vector;
  uint32_t eflags_in_handler;
  struct trapframe tf;
};
std::vector<taken> taken_log;
template <int V>
void record_gate(struct trapframe *frame) {
  taken_log.push_back({V, read_eflags(), *frame});
}

class Windows : public Entry {
 protected:
  void SetUp() override {
    Entry::SetUp();
    pending.clear();
    taken_log.clear();
    for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
    setidt(0x30, record_gate<0x30>, SDT_SYS386IGT, SEL_KPL, KCSEL);
    setidt(0x31, record_gate<0x31>, SDT_SYS386TGT, SEL_KPL, KCSEL);
    board_lidt(IDT_LIMIT, addr32(idt));
    disable_intr();
    board_intr_ack = ack_pending;
  }
  void TearDown() override {
    board_intr_ack = nullptr;
    disable_intr();
    Entry::TearDown();
  }
};

TEST_F(Windows, GateDescriptorsHoldTheHandlerAndKind) {
  const struct gate_descriptor &g = idt0[0x30];
  EXPECT_EQ(g.gd_looffset | (g.gd_hioffset << 16), addr32(reinterpret_cast<const void *>(record_gate<0x30>)));
  EXPECT_EQ(g.gd_selector, KCSEL);
  EXPECT_EQ(g.gd_type, SDT_SYS386IGT);
  EXPECT_EQ(g.gd_p, 1u);
  EXPECT_EQ(g.gd_dpl, 0u);
}

TEST_F(Windows, EnablingTakesPendingVectorsInOrderThroughTheirGates) {
  pending = {0x30, 0x31};
  enable_intr();
  ASSERT_EQ(taken_log.size(), 2u);
  // An interrupt gate enters with IF clear, a trap gate leaves it set.
  EXPECT_EQ(taken_log[0].vector, 0x30);
  EXPECT_EQ(taken_log[0].eflags_in_handler & PSL_I, 0u);
  EXPECT_EQ(taken_log[1].vector, 0x31);
  EXPECT_NE(taken_log[1].eflags_in_handler & PSL_I, 0u);
  for (const taken &t : taken_log) {
    EXPECT_EQ(t.tf.tf_cs, KCSEL);
    EXPECT_NE(t.tf.tf_eflags & PSL_I, 0);
    EXPECT_NE(t.tf.tf_eip, 0);
  }
  EXPECT_NE(read_eflags() & PSL_I, 0u);  // the iret put IF back
}

TEST_F(Windows, OnlyTheOutermostSpinlockExitOpensTheWindow) {
  enable_intr();
  spinlock_enter();
  spinlock_enter();
  pending = {0x30};
  spinlock_exit();
  EXPECT_TRUE(taken_log.empty());
  EXPECT_EQ(read_eflags() & PSL_I, 0u);
  spinlock_exit();
  ASSERT_EQ(taken_log.size(), 1u);
  EXPECT_NE(read_eflags() & PSL_I, 0u);

  // Entered with interrupts off, the last exit leaves them off.
  disable_intr();
  spinlock_enter();
  pending = {0x30};
  spinlock_exit();
  EXPECT_EQ(taken_log.size(), 1u);
  EXPECT_EQ(read_eflags() & PSL_I, 0u);
}

TEST_F(Windows, IdleHaltEndsWithTheInterruptThatArrivesAfterTheCheck) {
  pending = {0x31};
  cpu_idle_default();
  ASSERT_EQ(taken_log.size(), 1u);
  EXPECT_EQ(taken_log[0].vector, 0x31);

  // Busy idle does not touch the flag.
  disable_intr();
  cpu_idle_hlt = 0;
  pending = {0x30};
  cpu_idle();
  cpu_idle_hlt = 1;
  EXPECT_EQ(taken_log.size(), 1u);
}

// Host faults in kernel code: the board enters the gate of the exception
// with the faulting context's frame and resumes it afterwards.
constexpr uint32_t kHole = 0x7f000000;  // a page of the kernel window nobody maps in these tests
uint32_t cr2_seen;
void map_hole_and_record(struct trapframe *frame) {
  cr2_seen = rcr2();
  taken_log.push_back({14, read_eflags(), *frame});
  void *p = mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(kHole)), PAGE_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) abort();
}

class HostFaults : public Windows {
 protected:
  void SetUp() override {
    Windows::SetUp();
    setidt(14, map_hole_and_record, SDT_SYS386IGT, SEL_KPL, KCSEL);
    setidt(3, record_gate<3>, SDT_SYS386IGT, SEL_UPL, KCSEL);
    enable_intr();
  }
  void TearDown() override {
    // Give the page back to the window's reservation.
    mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(kHole)), PAGE_SIZE, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    Windows::TearDown();
  }
};

TEST_F(HostFaults, MissingKernelPageIsAPageFaultAndTheAccessIsRetried) {
  struct Case {
    bool write;
    uint32_t off;
  } cases[] = {{false, 0x10}, {true, 0x7fc}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.write ? "write" : "read");
    taken_log.clear();
    mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(kHole)), PAGE_SIZE, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    auto *p = reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(kHole + c.off));
    uint64_t before = 0x1234567890abcdefull;
    volatile uint64_t keep = before;
    uint32_t v = 0;
    if (c.write)
      *p = 0xfeedf00d;
    else
      v = *p;
    ASSERT_EQ(taken_log.size(), 1u);
    const struct trapframe &tf = taken_log[0].tf;
    EXPECT_EQ(cr2_seen, kHole + c.off);
    EXPECT_EQ(tf.tf_err, c.write ? PGEX_W : 0);
    EXPECT_EQ(tf.tf_cs, KCSEL);
    EXPECT_NE(tf.tf_eip, 0);
    EXPECT_NE(tf.tf_eflags & PSL_I, 0);
    EXPECT_EQ(taken_log[0].eflags_in_handler & PSL_I, 0u);  // an interrupt gate
    EXPECT_EQ(keep, before);
    EXPECT_EQ(*p, c.write ? 0xfeedf00du : 0u);
    EXPECT_EQ(v, 0u);
    EXPECT_NE(read_eflags() & PSL_I, 0u);
  }
}

TEST_F(HostFaults, BreakpointEntersItsGateAndContinues) {
  __asm__ __volatile__("int3");
  ASSERT_EQ(taken_log.size(), 1u);
  EXPECT_EQ(taken_log[0].vector, 3);
  EXPECT_EQ(taken_log[0].tf.tf_cs, KCSEL);
}

TEST_F(HostFaults, StackPointerInAnUnmappedPageIsADoubleFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto overflow = [] {
    gdt_segs[GPROC0_SEL].ssd_base = addr32(&__pcpu.pc_common_tss);
    gdt_segs[GPANIC_SEL].ssd_base = addr32(&dblfault_tss);
    for (int i = 0; i < NGDT; i++) ssdtosd(&gdt_segs[i], &gdt[i].sd);
    board_lgdt(GDT_LIMIT, addr32(gdt));
    ltr(GSEL(GPROC0_SEL, SEL_KPL));
    dblfault_tss.tss_esp = addr32(&dblfault_stack[PAGE_SIZE]);
    dblfault_tss.tss_eip = addr32(reinterpret_cast<const void *>(&dblfault_handler));
    dblfault_tss.tss_eflags = PSL_RESERVED;
    __asm__ __volatile__("movq %0, %%rsp; pushq %%rax" ::"r"(static_cast<uint64_t>(kHole + PAGE_SIZE)));
  };
  EXPECT_DEATH(overflow(), "Fatal double fault:\neip = 0x[0-9a-f]+\nesp = 0x7f001000\nebp = 0x[0-9a-f]+\n"
                           "panic: double fault");
}

// The common return.
struct trapframe user_frame() {
  struct trapframe tf = {};
  tf.tf_eip = 0x08048000;
  tf.tf_cs = UCSEL;
  tf.tf_ss = tf.tf_ds = tf.tf_es = tf.tf_fs = UDSEL;
  tf.tf_esp = static_cast<int32_t>(0xbfbfe000);
  tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I);
  return tf;
}

// Stands for the signal delivery that rewrites the user frame: once trap 9
// has been raised against it, the frame gets sound selectors again, so the
// next restore goes through.
int repair_user_frame(int vector, struct trapframe *frame) {
  intercepted.push_back({vector, *frame});
  if (ISPL(frame->tf_cs) == SEL_UPL) {
    frame->tf_cs = UCSEL;
    frame->tf_ss = frame->tf_ds = frame->tf_es = frame->tf_fs = UDSEL;
  }
  return 0;
}

TEST_F(Entry, BadUserSelectorsOnReturnBecomeATrapNineSignal) {
  rtl_exception_intercept = repair_user_frame;
  struct Case {
    const char *what;
    int32_t trapframe::*slot;
    int32_t sel;
    bool faults;
  } cases[] = {
      {"good frame", &trapframe::tf_ds, UDSEL, false},
      {"null data selector loads", &trapframe::tf_fs, 0, false},
      {"user FS entry", &trapframe::tf_fs, GSEL(GUFS_SEL, SEL_UPL), false},
      {"kernel data in ds", &trapframe::tf_ds, KDSEL | SEL_UPL, true},
      {"beyond the GDT in es", &trapframe::tf_es, GSEL(40, SEL_UPL), true},
      {"empty entry in fs", &trapframe::tf_fs, GSEL(18, SEL_UPL), true},
      {"LDT selector with no LDT", &trapframe::tf_ds, LSEL(LUDATA_SEL, SEL_UPL), true},
      {"kernel code in cs", &trapframe::tf_cs, KCSEL | SEL_UPL, true},
      {"data segment as cs", &trapframe::tf_cs, UDSEL, true},
      {"code segment as ss", &trapframe::tf_ss, UCSEL, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    trapsignal_count = 0;
    struct trapframe tf = user_frame();
    tf.*c.slot = c.sel;
    tf.tf_err = 0x77;
    intercepted.clear();
    doreti(&tf);
    if (c.faults) {
      EXPECT_EQ(trapsignal_count, 1);
      EXPECT_EQ(trapsignal_last_sig, SIGBUS);
      EXPECT_EQ(tf.tf_trapno, T_PROTFLT);
      EXPECT_EQ(tf.tf_err, 0);
      // The kernel-mode fault at the restore came first.
      ASSERT_EQ(intercepted.size(), 2u);
      EXPECT_EQ(intercepted[0].tf.tf_cs, KCSEL);
      EXPECT_EQ(intercepted[1].tf.tf_trapno, T_PROTFLT);
    } else {
      EXPECT_EQ(trapsignal_count, 0);
      EXPECT_EQ(tf.tf_err, 0x77);
    }
  }
}

TEST_F(Entry, ReturnFaultGoesToTheHookAsVectorThirteen) {
  rtl_exception_intercept = repair_user_frame;
  struct trapframe tf = user_frame();
  tf.tf_ds = KDSEL;
  doreti(&tf);
  // First the kernel-mode fault at the restore, then the user frame's trap 9.
  ASSERT_EQ(intercepted.size(), 2u);
  EXPECT_EQ(intercepted[0].vector, 13);
  EXPECT_EQ(intercepted[0].tf.tf_cs, KCSEL);
  EXPECT_EQ(static_cast<uint32_t>(intercepted[0].tf.tf_eip), addr32(doreti_popl_ds));
  EXPECT_EQ(intercepted[1].vector, 13);
  EXPECT_EQ(intercepted[1].tf.tf_cs, UCSEL);
  EXPECT_EQ(trapsignal_count, 1);
}

TEST_F(Entry, KernelReturnSkipsTheChecks) {
  struct trapframe tf = user_frame();
  tf.tf_cs = KCSEL;
  tf.tf_ds = 0x1234;
  doreti(&tf);
  EXPECT_EQ(trapsignal_count, 0);
}

// Single-stepping into the system-call gate: at the gate the step goes on,
// once the flags are saved stepping stops; neither is fatal.
TEST_F(Entry, TraceTrapAtTheCallGateIsNotFatal) {
  uint32_t gate = addr32(reinterpret_cast<const void *>(&IDTVEC(lcall_syscall)));
  const struct {
    uint32_t eip;
    bool trace_after;
  } rows[] = {{gate, true}, {gate + 1, false}};
  for (const auto &r : rows) {
    struct trapframe tf = {};
    tf.tf_trapno = T_TRCTRAP;
    tf.tf_cs = KCSEL;
    tf.tf_eip = static_cast<int32_t>(r.eip);
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I | 0x100);
    trap(&tf);
    EXPECT_EQ((tf.tf_eflags & 0x100) != 0, r.trace_after);
  }
  EXPECT_EQ(capture::console(), "");
}

// The shared page's node: only 1 attaches; a process without the page
// reads 0, one whose tables map something there reads the fixed address.
TEST_F(Entry, KushmemNodeChecksTheWriteAndReportsTheMapping) {
  us.cred.cr_uid = 0;  // writes need privilege
  int old = -1, val = 2;
  size_t len = sizeof old;
  EXPECT_EQ(kernel_sysctlbyname(&us.td, "vm.kushmem", &old, &len, &val, sizeof val, nullptr, 0), EINVAL);
  len = sizeof old;
  ASSERT_EQ(kernel_sysctlbyname(&us.td, "vm.kushmem", &old, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(old, 0);

  us.map(0xbfbff000, PG_V | PG_U);
  len = sizeof old;
  ASSERT_EQ(kernel_sysctlbyname(&us.td, "vm.kushmem", &old, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(old), 0xbfbff000u);
}

TEST_F(Entry, IdleHaltSettingIsANode) {
  int v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(&us.td, "machdep.cpu_idle_hlt", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 1);
}

// The machine's other nodes: the clock settings take what is written, the
// memory size counts 512-byte blocks, the boot record comes whole.
TEST_F(Entry, MachineNodesShowTheClockSettingsMemoryAndBootRecord) {
  us.cred.cr_uid = 0;  // writes need privilege
  long saved_maxmem = Maxmem;
  Maxmem = 0x1000;
  disable_rtc_set = 1;  // the clock's writer has nothing to do
  const struct {
    const char *name;
    int write;  // 0: read only
    int *var;
    int want;
  } rows[] = {{"hw.512bmem", 0, nullptr, 0x8000},
              {"machdep.adjkerntz", -3600, &adjkerntz, -3600},
              {"machdep.wall_cmos_clock", 1, &wall_cmos_clock, 1},
              {"machdep.disable_rtc_set", 1, &disable_rtc_set, 1}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    int v = -1;
    size_t len = sizeof v;
    if (r.write != 0) {
      ASSERT_EQ(kernel_sysctlbyname(&us.td, r.name, nullptr, nullptr, &r.write, sizeof r.write, nullptr, 0), 0);
      EXPECT_EQ(*r.var, r.want);
    }
    ASSERT_EQ(kernel_sysctlbyname(&us.td, r.name, &v, &len, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(v, r.want);
  }
  int one = 1;
  EXPECT_EQ(kernel_sysctlbyname(&us.td, "hw.512bmem", nullptr, nullptr, &one, sizeof one, nullptr, 0), EPERM);

  bootinfo.bi_kernend = 0x12345;
  unsigned char rec[128];
  size_t len = sizeof rec, got = 0;
  ASSERT_EQ(kernel_sysctlbyname(&us.td, "machdep.bootinfo", rec, &len, nullptr, 0, &got, 0), 0);
  ASSERT_EQ(got, 84u);
  EXPECT_EQ(memcmp(rec, &bootinfo, 84), 0);
  adjkerntz = wall_cmos_clock = disable_rtc_set = 0;
  Maxmem = saved_maxmem;
}

}  // namespace

namespace {
TEST_F(Windows, ShowIdtListsVectorsWithTheirOwnHandlers) {
  setidt(3, IDTVEC(bpt), SDT_SYS386IGT, SEL_UPL, KCSEL);
  setidt(0x80, IDTVEC(int0x80_syscall), SDT_SYS386TGT, SEL_UPL, KCSEL);
  struct db_command *cmd = db_show_command_find("idt");
  ASSERT_NE(cmd, nullptr);
  capture::clear();
  testing::internal::CaptureStdout();
  cmd->fcn(0, false, -1, "");
  std::string out = testing::internal::GetCapturedStdout() + capture::console();
  // One line per vector with a handler other than the reserved one, in
  // vector order, "%3d\t" then the handler (its symbol once the kernel's
  // symbol table is loaded, else its address).
  std::vector<int> listed;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    ASSERT_GE(line.size(), 5u) << line;
    EXPECT_EQ(line[3], '\t') << line;
    listed.push_back(std::stoi(line.substr(0, 3)));
  }
  EXPECT_EQ(listed, (std::vector<int>{3, 0x30, 0x31, 0x80})) << out;
}
}  // namespace

// The fault handler as this test sees it: which map a fault went to.
namespace {
vm_map_t fault_map;
int fault_calls;
}  // namespace
extern "C" int __wrap_vm_fault(vm_map_t map, vm_offset_t va, int, int) {
  fault_map = map;
  fault_calls++;
  void *p = mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(trunc_page(va))), PAGE_SIZE,
                 PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return p == MAP_FAILED ? 1 : 0;
}

namespace {
TEST_F(HostFaults, HostFaultGoesToTheKernelMapWhateverItsUserLayoutAddress) {
  // kHole lies below the user top as a number; taken as a host fault it is
  // a kernel-window access all the same.
  setidt(14, IDTVEC(page), SDT_SYS386IGT, SEL_KPL, KCSEL);
  mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(kHole)), PAGE_SIZE, PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  fault_calls = 0, fault_map = nullptr;
  ASSERT_NE(us.proc.p_vmspace, nullptr);
  auto *p = reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(kHole + 8));
  *p = 0x600d;
  EXPECT_EQ(*p, 0x600du);
  EXPECT_EQ(fault_calls, 1);
  EXPECT_EQ(fault_map, kernel_map);
}
}  // namespace
