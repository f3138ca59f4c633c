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
#include "user_harness.h"
#include "user_space.h"
#include "board.h"

#include "sys/errno.h"

extern "C" {
extern int trapsignal_count, trapsignal_last_sig;
extern u_long trapsignal_last_code;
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
extern "C" int __wrap_vm_fault(vm_map_t, vm_offset_t va, int type, int) {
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
  child_td.td_critnest = 1;  // as the thread zone hands threads out
  cpu_thread_setup(&child_td);
  cpu_fork(td, &child_proc, &child_td, RFPROC);
  td->td_retval[0] = 1234;  // the child's pid, for the parent
  td->td_retval[1] = 0;
  return 0;
}

using user_harness::end_how;

// Results go to user memory: a program keeps nothing in host globals.
void put(int slot, int32_t v) { user_store32(kResults + 4u * static_cast<uint32_t>(slot), static_cast<uint32_t>(v)); }

class User : public ::testing::Test {
 protected:
  user_space us;
  void SetUp() override {
    space = &us;
    capture::clear();
    trapsignal_count = 0, trapsignal_last_sig = 0, vm_fault_calls = 0, restarts = 0;
    user_harness::set_up(us);
    memcpy(table, sysent, sizeof table);
    table[kRestartOnce] = {SYF_MPSAFE, restart_once, 0};
    table[kDeliver] = {SYF_MPSAFE, deliver, 0};
    table[kForkCode] = {SYF_MPSAFE, fork_row, 0};
    us.sysvec.sv_table = table;
    mtx_init(&acts.ps_mtx, "sigacts", nullptr, MTX_DEF);
    us.proc.p_sigacts = &acts;

    us.map(kResults);
    for (uint32_t va = kStackTop - 4 * PAGE_SIZE; va < kStackTop; va += PAGE_SIZE) us.map(va);
  }
  void TearDown() override {
    rtl_exception_intercept = nullptr;
    user_harness::tear_down(us);
    mtx_destroy(&acts.ps_mtx);
  }
  // Starts entry as a new image and comes back when the program ends.
  void run(user_entry_t *entry, uint32_t eflags = PSL_RESERVED | PSL_I) {
    user_harness::run(&us.td, entry, kStackTop - 16, eflags);
  }
  // Runs td from a new thread's first switch until a program ends.
  void resume(struct thread *td, const struct hosted_regs *ctx) { user_harness::resume(td, &us.td, ctx); }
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

// A handler that leaves a data selector in its context that no segment
// load accepts: sigreturn takes it, and the return to the program faults.
constexpr int32_t kBadSelector = (0x7f << 3) | SEL_UPL;  // beyond the GDT's limit
void on_signal_spoil_ds(int32_t, int32_t, uint32_t uc) {
  user_store32(uc + static_cast<uint32_t>(__builtin_offsetof(struct __ucontext, uc_mcontext.mc_ds)),
               static_cast<uint32_t>(kBadSelector));
}

TEST_F(User, ABadDataSelectorFromSigreturnEndsInTheProtectionFaultSignal) {
  handler_address = user_code_address(reinterpret_cast<const void *>(&on_signal_spoil_ds));
  // The fault of the return reaches trap as a user-mode trap 9; what the
  // signal's handler would do is mended here so that the program goes on.
  static int user_faults;
  user_faults = 0;
  rtl_exception_intercept = [](int v, struct trapframe *f) {
    if (v == 13 && ISPL(f->tf_cs) == SEL_UPL && f->tf_ds == kBadSelector) {
      user_faults++;
      f->tf_ds = UDSEL;
    }
    return 0;
  };
  run(signal_program);
  EXPECT_EQ(end_how, USER_END_RETURNED);
  EXPECT_EQ(user_faults, 1);
  EXPECT_EQ(trapsignal_count, 1);
  EXPECT_EQ(trapsignal_last_sig, SIGBUS);
  EXPECT_EQ(trapsignal_last_code, 30u) << "trap 9 with error 0";
  EXPECT_EQ(result(0), 99) << "the program resumed at the interrupted call";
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
