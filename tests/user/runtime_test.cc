// Programs run in hosted user mode: system calls entered as int 0x80 and
// lcall enter them, results, restarts, the program's own page faults,
// port I/O rights, signal trampolines and a fork child resuming on its own
// copy of the stack.
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "kernel_names.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/sigframe.h"
#include "machine/trap.h"
#include "machine/user_mode.h"
#include "sys/signal.h"
#include "user.h"
#include "user_space.h"
#include "board.h"

#include "sys/errno.h"

extern "C" {
extern int trapsignal_count, trapsignal_last_sig;
extern u_long trapsignal_last_code;
void board_context_switch(struct hosted_regs *save, const struct hosted_regs *load);
void board_context_throw(const struct hosted_regs *load) __attribute__((noreturn));
void board_context_started(void);
void sendsig(uint32_t catcher, int sig, const struct __sigset *mask, u_long code);
void setidt(int idx, inthand_t *func, int typ, int dpl, int selec);
void cpu_thread_setup(struct thread *td);
void cpu_fork(struct thread *td1, struct proc *p2, struct thread *td2, int flags);
extern int (*rtl_exception_intercept)(int vector, struct trapframe *frame);
}

// The fault handler of the address space: pages in the lazy range are
// brought in on first touch, writable ones on a write.
namespace {
user_space *space;
constexpr uint32_t kLazy = 0x20000000, kResults = 0x08100000, kStackTop = 0xbfbfe000;
int vm_fault_calls;
}  // namespace
extern "C" int vm_fault(vm_map_t, vm_offset_t va, int type, int) {
  vm_fault_calls++;
  uint32_t v = static_cast<uint32_t>(va);
  if (v >= kLazy && v < kLazy + 16 * PAGE_SIZE) {
    if ((space->pde(v) & PG_V) == 0 || (space->pte(v) & PG_V) == 0) {
      space->map(v);
      *space->at(v) = 0x5a;
    }
    return 0;
  }
  uint32_t err;
  return board_mmu_translate(v, (type & 2) != 0, 1, &err) != nullptr ? 0 : (err & PGEX_P) ? 2 : 1;
}

namespace {
constexpr int kRestartOnce = 210, kDeliver = 211, kForkCode = 212;
int restarts;
struct sysent table[SYS_MAXSYSCALL];

// Fails with the restart code the first time it runs, then returns 7.
int restart_once(struct thread *td, void *) {
  if (restarts++ == 0) return ERESTART;
  td->td_retval[0] = 7;
  return 0;
}

constexpr int kSig = SIGUSR1;
uint32_t handler_address;

// Delivers kSig to the caller on its way out, as the signal code would.
struct sigacts acts;
int deliver(struct thread *td, void *) {
  td->td_retval[0] = 99;
  td->td_retval[1] = 98;
  struct __sigset mask = {};
  PROC_LOCK(td->td_proc);
  mtx_lock(&acts.ps_mtx);
  // The frame holds the results the interrupted call gets back.
  td->td_frame->tf_eax = 99, td->td_frame->tf_edx = 98;
  td->td_frame->tf_eflags &= ~static_cast<int32_t>(PSL_C);
  sendsig(handler_address, kSig, &mask, 0);
  mtx_unlock(&acts.ps_mtx);
  PROC_UNLOCK(td->td_proc);
  return EJUSTRETURN;
}

// The child thread of the fork row, with a kernel stack of its own.
alignas(4096) unsigned char child_kstack[16 * PAGE_SIZE];
struct thread child_td;
struct proc child_proc;
int fork_row(struct thread *td, void *) {
  child_td = {};
  child_proc = *td->td_proc;
  child_td.td_proc = &child_proc;
  child_td.td_ucred = td->td_ucred;
  child_td.td_kstack = reinterpret_cast<vm_offset_t>(child_kstack);
  child_td.td_kstack_pages = 16;
  cpu_thread_setup(&child_td);
  cpu_fork(td, &child_proc, &child_td, RFPROC);
  td->td_retval[0] = 1234;  // the child's pid, for the parent
  td->td_retval[1] = 0;
  return 0;
}

alignas(4096) unsigned char kstack[16 * PAGE_SIZE];
struct hosted_regs harness;
int end_how;

void program_ended(int how) {
  end_how = how;
  board_context_throw(&harness);
}

// The return to user mode of an exec, on the thread's kernel stack.
void exec_return() {
  board_context_started();
  user_return(curthread->td_frame);
}

// Results go to user memory: a program keeps nothing in host globals.
void put(int slot, int32_t v) { user_store32(kResults + 4u * static_cast<uint32_t>(slot), static_cast<uint32_t>(v)); }

class User : public ::testing::Test {
 protected:
  user_space us;
  void SetUp() override {
    space = &us;
    capture::clear();
    trapsignal_count = 0, trapsignal_last_sig = 0, vm_fault_calls = 0, restarts = 0, end_how = 0;
    gdt_segs[GLDT_SEL].ssd_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ldt));
    for (int i = 0; i < NGDT; i++) ssdtosd(&gdt_segs[i], &gdt[i].sd);
    board_lgdt(GDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gdt)));
    for (int i = 0; i < 6; i++) ssdtosd(&ldt_segs[i], &ldt[i].sd);
    struct gate_descriptor *gd = &ldt[0].gd;
    uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&IDTVEC(lcall_syscall)));
    *gd = {};
    gd->gd_looffset = off & 0xffff, gd->gd_hioffset = off >> 16;
    gd->gd_selector = KCSEL, gd->gd_stkcpy = 1, gd->gd_type = SDT_SYS386CGT, gd->gd_dpl = SEL_UPL, gd->gd_p = 1;
    lldt(GSEL(GLDT_SEL, SEL_KPL));
    for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
    setidt(13, IDTVEC(prot), SDT_SYS386TGT, SEL_KPL, KCSEL);
    setidt(14, IDTVEC(page), SDT_SYS386IGT, SEL_KPL, KCSEL);
    setidt(0x80, IDTVEC(int0x80_syscall), SDT_SYS386TGT, SEL_UPL, KCSEL);
    board_lidt(IDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(idt)));
    _ucodesel = UCSEL, _udatasel = UDSEL;

    memcpy(table, sysent, sizeof table);
    table[kRestartOnce] = {SYF_MPSAFE, restart_once, 0};
    table[kDeliver] = {SYF_MPSAFE, deliver, 0};
    table[kForkCode] = {SYF_MPSAFE, fork_row, 0};
    us.sysvec.sv_table = table;
    mtx_init(&acts.ps_mtx, "sigacts", nullptr, MTX_DEF);
    us.proc.p_sigacts = &acts;

    us.td.td_kstack = reinterpret_cast<vm_offset_t>(kstack);
    us.td.td_kstack_pages = 16;
    cpu_thread_setup(&us.td);
    memset(us.td.td_pcb, 0, sizeof *us.td.td_pcb);
    PCPU_SET(curpcb, us.td.td_pcb);
    us.map(kResults);
    for (uint32_t va = kStackTop - 4 * PAGE_SIZE; va < kStackTop; va += PAGE_SIZE) us.map(va);
    user_program_end = program_ended;
  }
  void TearDown() override {
    user_program_end = nullptr;
    rtl_exception_intercept = nullptr;
    user_thread_exit(&us.td);
    mtx_destroy(&acts.ps_mtx);
  }
  // Starts entry as a new image and comes back when the program ends.
  void run(user_entry_t *entry, uint32_t eflags = PSL_RESERVED | PSL_I) {
    user_exec_register(entry);
    struct trapframe *tf = us.td.td_frame;
    *tf = {};
    tf->tf_cs = UCSEL;
    tf->tf_ds = tf->tf_es = tf->tf_fs = tf->tf_ss = UDSEL;
    tf->tf_eflags = static_cast<int32_t>(eflags);
    tf->tf_esp = static_cast<int32_t>(kStackTop - 16);
    tf->tf_eip = static_cast<int32_t>(user_code_address(reinterpret_cast<const void *>(entry)));
    resume(&us.td);
  }
  // Runs td from its kernel context (an exec return or a new thread's first
  // switch) until a program ends.
  void resume(struct thread *td, const struct hosted_regs *ctx = nullptr) {
    PCPU_SET(curthread, td);
    PCPU_SET(curpcb, td->td_pcb);
    struct hosted_regs k = {};
    if (ctx != nullptr) {
      k = *ctx;
    } else {
      k.hr_rip = reinterpret_cast<uintptr_t>(&exec_return);
      k.hr_rsp = ((reinterpret_cast<uintptr_t>(td->td_frame) & ~uintptr_t(15)) - 16) - 8;
      k.hr_stack_bottom = reinterpret_cast<const void *>(td->td_kstack);
      k.hr_stack_size = ptoa(static_cast<size_t>(td->td_kstack_pages));
      __asm__ __volatile__("stmxcsr %0; fnstcw %1" : "=m"(k.hr_mxcsr), "=m"(k.hr_fpucw));
    }
    harness = {};
    board_context_switch(&harness, &k);
    PCPU_SET(curthread, &us.td);
    PCPU_SET(curpcb, us.td.td_pcb);
  }
  int32_t result(int slot) {
    int32_t v;
    memcpy(&v, us.at(kResults + 4u * static_cast<uint32_t>(slot)), 4);
    return v;
  }
};

void syscall_program() {
  static const struct {
    bool lcall;
    int32_t code;
    int nargs;
    int32_t args[2];
  } calls[] = {
      {false, 20, 0, {}},            // getpid
      {true, 20, 0, {}},             // getpid through the call gate
      {false, 0, 1, {20}},           // indirect: the real number first
      {false, 456, 0, {}},           // beyond the table
      {false, kRestartOnce, 0, {}},  // restarted, then 7
  };
  int slot = 0;
  for (const auto &c : calls) {
    if (c.code == kRestartOnce) user_store32(kResults + 60, 0);
    user_result r = c.lcall ? user_lcall(c.code, c.nargs, c.args) : user_syscall(c.code, c.nargs, c.args);
    put(slot++, r.eax);
    put(slot++, r.carry);
  }
  // The same restart through the call gate: back 7 bytes.
  user_result r = user_lcall(kRestartOnce, 0, nullptr);
  put(slot++, r.eax);
  put(slot++, static_cast<int32_t>(user_esp()));
}

TEST_F(User, SystemCallsReturnResultsErrorsAndRestart) {
  run(syscall_program);
  EXPECT_EQ(end_how, USER_END_RETURNED);
  struct {
    const char *what;
    int32_t eax, carry;
  } const want[] = {{"int 0x80 getpid", 42, 0}, {"lcall getpid", 42, 0}, {"indirect getpid", 42, 0},
                    {"456 is nosys", ENOSYS, 1}, {"restart reissues", 7, 0}};
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(want[i].what);
    EXPECT_EQ(result(2 * i), want[i].eax);
    EXPECT_EQ(result(2 * i + 1), want[i].carry);
  }
  EXPECT_EQ(result(10), 7);
  EXPECT_EQ(static_cast<uint32_t>(result(11)), kStackTop - 16) << "the stack is the program's again";
  EXPECT_EQ(restarts, 3) << "each restart reissued the call once";
}

void fault_program() {
  put(0, static_cast<int32_t>(user_load32(kLazy + PAGE_SIZE)));   // brought in by the fault
  user_store32(kLazy + 2 * PAGE_SIZE + 8, 0x1234);                // write fault, then the store
  put(1, static_cast<int32_t>(user_load32(kLazy + 2 * PAGE_SIZE + 8)));
}

TEST_F(User, OwnPageFaultsAreResolvedAndTheAccessRetried) {
  run(fault_program);
  EXPECT_EQ(end_how, USER_END_RETURNED);
  EXPECT_EQ(result(0), 0x5a);
  EXPECT_EQ(result(1), 0x1234);
  EXPECT_EQ(vm_fault_calls, 2);
  EXPECT_EQ(trapsignal_count, 0);
}

int grant_iopl(int, struct trapframe *frame) {
  // What a signal handler changing its context would do: the retried
  // instruction may now touch the port.
  frame->tf_eflags |= 0x3000;
  return 0;
}

void io_program() {
  user_outb(0x70, 0x0a);
  put(0, user_inb(0x71) == 0xff ? 0 : 1);
}

TEST_F(User, PortAccessNeedsIoplOrTheBitmap) {
  struct {
    const char *what;
    uint32_t eflags;
    int faults;
  } const rows[] = {{"IOPL 3", PSL_RESERVED | PSL_I | 0x3000, 0}, {"IOPL 0", PSL_RESERVED | PSL_I, 1}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    trapsignal_count = 0;
    rtl_exception_intercept = r.faults ? nullptr : nullptr;
    // The intercept sees the general protection fault first and lets it
    // through to trap; trap posts the signal.
    rtl_exception_intercept = [](int v, struct trapframe *f) { return v == 13 ? grant_iopl(v, f) : 0; };
    run(io_program, r.eflags);
    EXPECT_EQ(end_how, USER_END_RETURNED);
    EXPECT_EQ(trapsignal_count, r.faults);
    if (r.faults) {
      EXPECT_EQ(trapsignal_last_sig, SIGBUS);
      EXPECT_EQ(trapsignal_last_code, 30u) << "trap 9 with error 0";
    }
  }
}

void on_signal(int32_t sig, int32_t info, uint32_t uc) {
  put(10, sig);
  put(11, info);
  put(12, static_cast<int32_t>(uc - user_esp()));  // the context lies above the handler's frame
  user_result r = user_syscall(20, 0, nullptr);    // a call from inside the handler
  put(13, r.eax);
}

void signal_program() {
  user_result r = user_syscall(kDeliver, 0, nullptr);
  put(0, r.eax);
  put(1, r.edx);
  put(2, static_cast<int32_t>(user_esp()));
}

TEST_F(User, SignalTrampolineRunsTheHandlerAndReturnsToTheCall) {
  handler_address = user_code_address(reinterpret_cast<const void *>(&on_signal));
  run(signal_program);
  EXPECT_EQ(end_how, USER_END_RETURNED);
  EXPECT_EQ(result(10), kSig);
  EXPECT_EQ(result(11), 0) << "code, without the information flag";
  EXPECT_EQ(result(12), static_cast<int32_t>(4 + __builtin_offsetof(struct sigframe, sf_uc)));
  EXPECT_EQ(result(13), 42);
  EXPECT_EQ(result(0), 99) << "sigreturn restored the interrupted call's results";
  EXPECT_EQ(result(1), 98);
  EXPECT_EQ(static_cast<uint32_t>(result(2)), kStackTop - 16);
}

void fork_program() {
  // A value on the native stack the parent changes after the fork: the
  // child must see its own copy.
  volatile int32_t mine = 5;
  user_result r = user_syscall(kForkCode, 0, nullptr);
  if (r.edx == 1) {
    put(20, r.eax);
    put(21, r.carry);
    put(22, mine);
    return;
  }
  mine = 6;
  put(0, r.eax);
  put(1, mine);
  user_syscall(20, 0, nullptr);  // the parent goes on using the stack
}

TEST_F(User, ForkChildResumesOnItsOwnCopyOfTheStack) {
  run(fork_program);
  EXPECT_EQ(end_how, USER_END_RETURNED);
  EXPECT_EQ(result(0), 1234);
  EXPECT_EQ(result(1), 6);
  // The child's first switch: fork_trampoline, then its return to user mode.
  end_how = 0;
  resume(&child_td, &child_td.td_pcb->pcb_regs);
  EXPECT_EQ(end_how, USER_END_RETURNED);
  EXPECT_EQ(result(20), 0) << "child eax";
  EXPECT_EQ(result(21), 0) << "child carry";
  EXPECT_EQ(result(22), 5) << "the child's stack is the parent's at the fork";
  user_thread_exit(&child_td);
}

// An interrupt pending when the kernel returns to the program is taken
// there, with the program's frame.
int pending_vector = -1;
int ack_once() {
  int v = pending_vector;
  pending_vector = -1;
  return v;
}
struct trapframe seen_frame;
int seen_count;
void record_interrupt(struct trapframe *frame) {
  seen_frame = *frame;
  seen_count++;
}

int arm_interrupt(struct thread *td, void *) {
  pending_vector = 0x30;
  td->td_retval[0] = 5;
  return 0;
}

void interrupted_program() {
  user_result r = user_syscall(kRestartOnce + 3, 0, nullptr);
  put(0, r.eax);
}

TEST_F(User, ReturnToTheProgramIsAnInterruptWindow) {
  table[kRestartOnce + 3] = {SYF_MPSAFE, arm_interrupt, 0};
  setidt(0x30, record_interrupt, SDT_SYS386IGT, SEL_KPL, KCSEL);
  board_intr_ack = ack_once;
  seen_count = 0;
  run(interrupted_program);
  board_intr_ack = nullptr;
  EXPECT_EQ(end_how, USER_END_RETURNED);
  EXPECT_EQ(result(0), 5);
  ASSERT_EQ(seen_count, 1);
  EXPECT_EQ(seen_frame.tf_cs, UCSEL) << "taken in user mode";
  EXPECT_EQ(static_cast<uint32_t>(seen_frame.tf_eax), 5u) << "after the call's results were in place";
}

}  // namespace
