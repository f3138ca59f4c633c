// Signal frames on the user stack and their checked return: what a
// handler receives in each frame form, which returned contexts are
// refused, and the machine-context and register-set calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "kernel_names.h"
#include "machine/reg.h"
#include "machine/sigframe.h"
#include "machine/trap.h"
#include "machine/ucontext.h"
#include "machine/frame.h"
#include "machine/pcb.h"
#include "machine/vm86.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "user_space.h"

extern "C" {
// SetUp clears only the count, so a test that checks the last signal must clear it first.
extern int trapsignal_last_sig;
extern u_long trapsignal_last_code;
extern int trapsignal_count;
int fill_regs(struct thread *td, struct reg *regs);
int set_regs(struct thread *td, const struct reg *regs);
int set_dbregs(struct thread *td, const struct dbreg *dbregs);
int fill_dbregs(struct thread *td, struct dbreg *dbregs);
void exec_setregs(struct thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings);
}

namespace {

constexpr uint32_t kStackTop = 0xbfbfe000, kHandler = 0x08049000;

// The fixture joins a user-mode trap frame and a set of signal actions to the thread and process
// of a bare address space. Delivery rewrites tf and writes a signal frame to the user stack; tests
// then inspect both, or pass the saved context back to the return calls. No user code runs, so the
// handler address is only stored and compared.
class Signal : public ::testing::Test {
 protected:
  user_space us;
  struct sigacts acts = {};
  struct trapframe tf = {};
  void SetUp() override {
    capture::clear();
    trapsignal_count = 0;
    // The two stack pages cover 0xbfbfc000 to 0xbfbfdfff. Anything lower is unmapped, which the
    // death test relies on.
    us.map(kStackTop - PAGE_SIZE);
    us.map(kStackTop - 2 * PAGE_SIZE);
    mtx_init(&acts.ps_mtx, "sigacts", nullptr, MTX_DEF);
    us.proc.p_sigacts = &acts;
    _ucodesel = UCSEL, _udatasel = UDSEL;
    tf.tf_cs = UCSEL;
    tf.tf_ds = tf.tf_es = tf.tf_fs = tf.tf_ss = UDSEL;
    tf.tf_eip = 0x08048123;
    // This is 0xbfbfdefc, deliberately not a multiple of 16, so that rounding of the new stack
    // pointer is visible.
    tf.tf_esp = static_cast<int32_t>(kStackTop - 0x104);
    // The trace flag starts set so that tests can see it cleared on entry to a handler or a new
    // image.
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I | PSL_T);
    // Distinct values expose registers saved in the wrong slot.
    tf.tf_eax = 1, tf.tf_ebx = 2, tf.tf_ecx = 3, tf.tf_edx = 4, tf.tf_esi = 5, tf.tf_edi = 6, tf.tf_ebp = 7;
    // The error value is expected back as the fault address in the signal frames.
    tf.tf_trapno = T_PAGEFLT, tf.tf_err = 0x1234;
    us.td.td_frame = &tf;
  }
  void TearDown() override { mtx_destroy(&acts.ps_mtx); }
  // Delivers sig as the signal code would: with both locks held.
  void deliver(int sig, u_long code) {
    struct __sigset mask = {{0x11, 0, 0, 0}};
    // The process lock is taken before the signal-action mutex and released after it.
    PROC_LOCK(&us.proc);
    mtx_lock(&acts.ps_mtx);
    sendsig(kHandler, sig, &mask, code);
    // sendsig must return with this mutex held, or the unlock below would release a mutex the
    // thread does not own.
    EXPECT_TRUE(mtx_owned(&acts.ps_mtx));
    mtx_unlock(&acts.ps_mtx);
    PROC_UNLOCK(&us.proc);
  }
  // Copies a whole object out of user memory with copyin, since a user address is not a pointer
  // the test can follow.
  template <typename T>
  T read_user(uint32_t va) {
    T v;
    EXPECT_EQ(copyin(user_space::ua(va), &v, sizeof v), 0);
    return v;
  }
};

TEST_F(Signal, HandlerArgumentsWithAndWithoutInformation) {
  for (bool info : {false, true}) {
    SCOPED_TRACE(info ? "information" : "plain");
    acts.ps_siginfo = {};
    if (info) SIGADDSET(acts.ps_siginfo, SIGSEGV);
    // The previous delivery rewrote the stack pointer, instruction pointer and flags, so each pass
    // restores them.
    tf.tf_esp = static_cast<int32_t>(kStackTop - 0x104);
    tf.tf_eip = 0x08048123;
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I | PSL_T);
    us.proc.p_sigframes = 0;
    deliver(SIGSEGV, 12);
    // 0xbfbfdefc less the 800-byte frame is 0xbfbfdbdc, rounded down to 0xbfbfdbd0.
    uint32_t sp = (kStackTop - 0x104 - 800) & ~15u;
    EXPECT_EQ(static_cast<uint32_t>(tf.tf_esp), sp);
    // Execution resumes in the trampoline, which ends at 0xbfbeeff0. The handler's own address
    // travels in sf_ahu.
    EXPECT_EQ(static_cast<uint32_t>(tf.tf_eip), 0xbfbeeff0u - szsigcode);
    EXPECT_EQ(tf.tf_eflags & PSL_T, 0);
    EXPECT_EQ(us.proc.p_sigframes, 1);
    auto sf = read_user<struct sigframe>(sp);
    EXPECT_EQ(sf.sf_signum, SIGSEGV);
    EXPECT_EQ(sf.sf_ucontext, sp + 32);
    EXPECT_EQ(sf.sf_ahu, kHandler);
    // The third and fourth handler arguments depend on the form. With information, the slot points
    // at the siginfo inside the frame and sf_addr is zero; without it, the slots hold the bare
    // code 12 and the fault address.
    if (info) {
      EXPECT_EQ(static_cast<uint32_t>(sf.sf_siginfo), sp + 736);
      EXPECT_EQ(sf.sf_si.si_signo, SIGSEGV);
      EXPECT_EQ(sf.sf_si.si_code, 12);
      EXPECT_EQ(sf.sf_si.si_addr, 0x1234u);
      EXPECT_EQ(sf.sf_addr, 0u);
    } else {
      EXPECT_EQ(sf.sf_siginfo, 12);
      EXPECT_EQ(sf.sf_addr, 0x1234u);
    }
    // The saved context must describe the interrupted code, so it holds the values from before
    // delivery.
    const struct mcontext &mc = sf.sf_uc.uc_mcontext;
    EXPECT_EQ(mc.mc_len, 640);
    EXPECT_EQ(mc.mc_eip, 0x08048123);
    EXPECT_EQ(mc.mc_eax, 1);
    EXPECT_EQ(mc.mc_esp, static_cast<int32_t>(kStackTop - 0x104));
    EXPECT_EQ(mc.mc_fpformat, _MC_FPFMT_NODEV);
    EXPECT_EQ(sf.sf_uc.uc_sigmask.__bits[0], 0x11u);
    EXPECT_EQ(sf.sf_uc.uc_stack.ss_flags, SS_DISABLE);
  }
}

TEST_F(Signal, AlternateStackIsUsedWhenAskedFor) {
  us.td.td_pflags |= TDP_ALTSTACK;
  // The alternate stack is the lower mapped page and ends at 0xbfbfd000. The frame therefore
  // starts at 0xbfbfcce0, far from the interrupted stack pointer.
  us.td.td_sigstk = {kStackTop - 2 * PAGE_SIZE, PAGE_SIZE, 0};
  SIGADDSET(acts.ps_sigonstack, SIGUSR1);
  deliver(SIGUSR1, 0);
  EXPECT_EQ(static_cast<uint32_t>(tf.tf_esp), (kStackTop - PAGE_SIZE - 800) & ~15u);
  EXPECT_EQ(us.td.td_sigstk.ss_flags & SS_ONSTACK, SS_ONSTACK);
  auto sf = read_user<struct sigframe>(static_cast<uint32_t>(tf.tf_esp));
  EXPECT_EQ(sf.sf_uc.uc_stack.ss_flags, 0);  // not on it when the signal came
}

TEST_F(Signal, OlderFrameFormsAndTheirTrampolines) {
  struct row {
    const char *what;
    int sig;
    uint32_t size;
    int szcode;
    int frames;
  };
  // Membership in these sets selects the frame form for a signal, independent of the siginfo
  // choice.
  SIGADDSET(acts.ps_halvern4, SIGUSR1);
  SIGADDSET(acts.ps_osigset, SIGUSR2);
  // The old form must stay last, because the osigreturn check after the loop uses the frame it
  // leaves. Of the two, only the old form raises the process's count of signal frames.
  const row rows[] = {{"4.x", SIGUSR1, 408, szhalvern4_sigcode, 0}, {"old", SIGUSR2, 116, szosigcode, 1}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    us.proc.p_sigframes = 0;
    tf.tf_esp = static_cast<int32_t>(kStackTop - 0x104);
    tf.tf_eip = 0x08048123;
    deliver(r.sig, 7);
    // The results are 0xbfbfdd64 for the 408-byte frame and 0xbfbfde88 for the 116-byte one.
    uint32_t sp = kStackTop - 0x104 - r.size;  // not rounded
    EXPECT_EQ(static_cast<uint32_t>(tf.tf_esp), sp);
    EXPECT_EQ(static_cast<uint32_t>(tf.tf_eip), 0xbfbeeff0u - r.szcode);
    EXPECT_EQ(read_user<int32_t>(sp), r.sig);
    EXPECT_EQ(read_user<int32_t>(sp + 4), 7);
    EXPECT_EQ(read_user<uint32_t>(sp + 12), 0x1234u);
    EXPECT_EQ(read_user<uint32_t>(sp + 16), kHandler);
    // Five words come first: signal, code, context pointer, fault address and handler. The context
    // follows them at offset 20, which is also what osigreturn is given.
    EXPECT_EQ(read_user<uint32_t>(sp + 8), sp + 20);
    EXPECT_EQ(us.proc.p_sigframes, r.frames);
  }
  // The old frame returns through osigreturn.
  tf.tf_eip = 0;
  struct sigreturn_args a = {static_cast<uint32_t>(tf.tf_esp) + 20};
  EXPECT_EQ(osigreturn(&us.td, &a), EJUSTRETURN);
  EXPECT_EQ(tf.tf_eip, 0x08048123);
  EXPECT_EQ(us.proc.p_sigframes, 0);
}

TEST_F(Signal, SigreturnChecksFlagsAndCodeSelector) {
  deliver(SIGSEGV, 12);
  uint32_t uc = static_cast<uint32_t>(tf.tf_esp) + 32;
  // Every row starts from this genuine context and alters only what it tests, so a refusal has a
  // single cause.
  struct __ucontext saved = read_user<struct __ucontext>(uc);
  struct row {
    const char *what;
    uint32_t eflags_or;
    int32_t cs;
    int want;
    const char *console;
    int sig;
  };
  // A bad flag is refused without a signal, while a bad code selector also raises SIGBUS with the
  // protection-fault code. The first message shows 0x3202, which is 0x202 with both I/O privilege
  // bits added.
  const row rows[] = {
      {"I/O privilege", 0x3000, UCSEL, EINVAL, "sigreturn: eflags = 0x3202\n", 0},
      {"kernel code selector", 0, KCSEL, EINVAL, "sigreturn: cs = 0x20\n", SIGBUS},
      {"trace flag is the user's", PSL_T, UCSEL, EJUSTRETURN, "", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    capture::clear();
    trapsignal_count = 0, trapsignal_last_sig = 0;
    struct __ucontext c = saved;
    c.uc_mcontext.mc_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I | r.eflags_or);
    c.uc_mcontext.mc_cs = r.cs;
    c.uc_mcontext.mc_eax = 99;
    c.uc_sigmask = {{0xffffffff, 0, 0, 0}};
    ASSERT_EQ(copyout(&c, user_space::ua(uc), sizeof c), 0);
    // The live frame is put back to known values, so that a refused context can be seen to have
    // left eax alone.
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I);
    tf.tf_eax = 0;
    struct sigreturn_args a = {uc};
    EXPECT_EQ(kern_sigreturn(&us.td, &a), r.want);
    EXPECT_EQ(capture::console(), r.console);
    EXPECT_EQ(trapsignal_last_sig, r.sig);
    if (r.sig != 0) EXPECT_EQ(trapsignal_last_code, static_cast<u_long>(T_PROTFLT));
    if (r.want == EJUSTRETURN) {
      EXPECT_EQ(tf.tf_eax, 99);
      EXPECT_EQ(tf.tf_eflags & PSL_T, static_cast<int32_t>(PSL_T));
      // Signal n is bit n - 1, so 0x10100 covers signals 9 and 17.
      EXPECT_EQ(us.td.td_sigmask.__bits[0], 0xffffffffu & ~0x10100u);  // KILL and STOP stay open
    } else {
      EXPECT_EQ(tf.tf_eax, 0);
    }
  }
  struct sigreturn_args bad = {0x20000000};
  EXPECT_EQ(kern_sigreturn(&us.td, &bad), EFAULT);
}

// A process that set up virtual-8086 mode (the vm86 sysarch call) enters
// it through sigreturn: the mode's segment words go into the frame's
// virtual-8086 slots and the data selectors stay flat; a signal taken in
// the mode hands them back, with the virtual interrupt bits the kernel
// keeps for a processor without mode extensions.
TEST_F(Signal, SigreturnEntersVirtual8086ModeAndSignalsLeaveIt) {
  // Virtual-8086 mode needs four more segment words after the ordinary frame, so the thread points
  // at the first part of this longer one instead of the fixture's tf.
  struct trapframe_vm86 tfv = {};
  tfv.tf = tf;
  us.td.td_frame = &tfv.tf;
  struct pcb_ext ext = {};
  const uint32_t uc = kStackTop - 0x800;
  struct __ucontext c = {};
  c.uc_mcontext.mc_len = sizeof(struct mcontext);
  c.uc_mcontext.mc_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I | PSL_VM | PSL_VIF | 0x3000);
  c.uc_mcontext.mc_cs = 0x1234, c.uc_mcontext.mc_ss = 0x2000, c.uc_mcontext.mc_eip = 0x100;
  c.uc_mcontext.mc_ds = 0x40, c.uc_mcontext.mc_es = 0x41, c.uc_mcontext.mc_fs = 0x42, c.uc_mcontext.mc_gs = 0x43;
  ASSERT_EQ(copyout(&c, user_space::ua(uc), sizeof c), 0);
  struct sigreturn_args a = {uc};
  // Without the mode's state set up the context is refused.
  EXPECT_EQ(kern_sigreturn(&us.td, &a), EINVAL);
  us.pcb().pcb_ext = &ext;
  // Having the extension is not enough; its state must also be marked initialised, as done next.
  EXPECT_EQ(kern_sigreturn(&us.td, &a), EINVAL);
  ext.ext_vm86_state[VM86_STATE_INITED] = 1;
  tfv.tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I);
  EXPECT_EQ(kern_sigreturn(&us.td, &a), EJUSTRETURN);
  EXPECT_EQ(static_cast<uint32_t>(tfv.tf.tf_eflags), PSL_RESERVED | PSL_I | PSL_VM);  // I/O privilege not the user's
  // The flags as requested, with I/O privilege and the virtual interrupt bit, are kept in the
  // mode's state while the live frame gets the filtered set.
  EXPECT_EQ(ext.ext_vm86_state[VM86_STATE_FLAGS], static_cast<uint32_t>(c.uc_mcontext.mc_eflags));
  EXPECT_EQ(tfv.tf.tf_cs, 0x1234);
  EXPECT_EQ(tfv.tf.tf_eip, 0x100);
  EXPECT_EQ(tfv.tf_vm86_ds, 0x40);
  EXPECT_EQ(tfv.tf_vm86_es, 0x41);
  EXPECT_EQ(tfv.tf_vm86_fs, 0x42);
  EXPECT_EQ(tfv.tf_vm86_gs, 0x43);
  EXPECT_EQ(tfv.tf.tf_ds, UDSEL);
  EXPECT_EQ(tfv.tf.tf_es, UDSEL);
  EXPECT_EQ(tfv.tf.tf_fs, UDSEL);

  // The context above left its stack pointer at zero, so a mapped stack is needed before a signal
  // can be delivered.
  tfv.tf.tf_esp = static_cast<int32_t>(kStackTop - 0x104);
  deliver(SIGALRM, 0);
  // The handler runs in ordinary protected mode. The mode bits survive only in the saved context,
  // from which a later return can enter the mode again.
  EXPECT_EQ(tfv.tf.tf_eflags & static_cast<int32_t>(PSL_VM | PSL_VIF), 0);
  struct sigframe sf = read_user<struct sigframe>(static_cast<uint32_t>(tfv.tf.tf_esp));
  EXPECT_EQ(sf.sf_uc.uc_mcontext.mc_eflags & static_cast<int32_t>(PSL_VM | PSL_VIF), static_cast<int32_t>(PSL_VM | PSL_VIF));
  EXPECT_EQ(sf.sf_uc.uc_mcontext.mc_ds, 0x40);
  EXPECT_EQ(sf.sf_uc.uc_mcontext.mc_gs, 0x43);
  // ext and tfv are locals, so the fixture must stop pointing at them before they go out of scope.
  us.pcb().pcb_ext = nullptr;
  us.td.td_frame = &tf;
}

using SignalDeathTest = Signal;

}  // namespace

// The process ends here instead of in exit, which needs a scheduler this
// fixture does not run: it reports the signal the kernel ended it with.
extern "C" void __wrap_sigexit(struct thread *td, int sig) {
  struct proc *p = td->td_proc;
  fprintf(stderr, "sigexit: pid %d (%s) ends on signal %d\n", p->p_pid, p->p_comm, sig);
  // The call must not return to the code that was delivering the signal. The death test looks for
  // status 3.
  _exit(3);
}

namespace {

TEST_F(SignalDeathTest, FrameOnAnUnmappedStackEndsTheProcessWithSigill) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stack pointer is 0xbfbfc100, so an 800-byte frame would start at 0xbfbfbde0, below the
  // lowest mapped page at 0xbfbfc000. The process then ends on signal 4 instead of the SIGSEGV
  // being delivered.
  tf.tf_esp = static_cast<int32_t>(kStackTop - 2 * PAGE_SIZE + 0x100);  // the frame reaches below the mapped pages
  EXPECT_EXIT(deliver(SIGSEGV, 0), ::testing::ExitedWithCode(3), "sigexit: pid 42 \\(prog\\) ends on signal 4");
}

TEST_F(Signal, MachineContextCalls) {
  struct mcontext mc;
  us.pcb().pcb_gs = 0x1b;
  // Carry is set first so that the clearing asked for by GET_MC_CLEAR_RET can be seen, along with
  // eax and edx, which held 1 and 4.
  tf.tf_eflags |= PSL_C;
  EXPECT_EQ(get_mcontext(&us.td, &mc, GET_MC_CLEAR_RET), 0);
  EXPECT_EQ(mc.mc_eax, 0);
  EXPECT_EQ(mc.mc_edx, 0);
  EXPECT_EQ(mc.mc_eflags & PSL_C, 0);
  EXPECT_EQ(mc.mc_gs, 0x1b);
  EXPECT_EQ(mc.mc_len, 640);
  // The resume flag ends up clear whether or not the live frame had it, although the new context
  // asks for it. Carry, an ordinary user flag, passes through.
  for (uint32_t current_rf : {0u, PSL_RF}) {
    mc.mc_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_RF | PSL_C);
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I | current_rf);
    mc.mc_eip = 0x1000;
    EXPECT_EQ(set_mcontext(&us.td, &mc), 0);
    EXPECT_EQ(tf.tf_eflags & PSL_RF, 0);
    EXPECT_EQ(tf.tf_eflags & PSL_C, static_cast<int32_t>(PSL_C));
    EXPECT_EQ(tf.tf_eip, 0x1000);
  }
  // The length acts as a format check: anything but the full structure size of 640 is refused.
  mc.mc_len = 100;
  EXPECT_EQ(set_mcontext(&us.td, &mc), EINVAL);
}

TEST_F(Signal, RegisterSetsForTracing) {
  struct reg r;
  EXPECT_EQ(fill_regs(&us.td, &r), 0);
  EXPECT_EQ(r.r_eip, 0x08048123);
  r.r_eflags |= 0x3000;
  EXPECT_EQ(set_regs(&us.td, &r), EINVAL);
  // Each bad value is undone before the next is tried, so every refusal has one cause.
  r.r_eflags &= ~0x3000;
  r.r_cs = KCSEL;
  EXPECT_EQ(set_regs(&us.td, &r), EINVAL);
  r.r_cs = UCSEL;
  r.r_eax = 77;
  EXPECT_EQ(set_regs(&us.td, &r), 0);
  EXPECT_EQ(tf.tf_eax, 77);

  struct row {
    uint32_t dr0, dr7;
    int want;
  };
  // Bit 0 of DR7 enables breakpoint 0, and bits 16-17 give its kind, where binary 10 means I/O.
  // The address is checked only for an enabled breakpoint, which is why the third row passes with
  // a kernel address.
  const row rows[] = {
      {0xbfc00000, 0x1, EINVAL},      // enabled on a kernel address
      {0xbfbff000, 0x1, 0},           // the last user page
      {0xbfc00000, 0x0, 0},           // disabled: any address
      {0x1000, 0x20001, EINVAL},      // an I/O breakpoint
  };
  for (const row &x : rows) {
    struct dbreg d = {};
    d.dr[0] = x.dr0, d.dr[7] = x.dr7;
    us.pcb().pcb_flags = 0;
    EXPECT_EQ(set_dbregs(&us.td, &d), x.want) << std::hex << x.dr0 << " " << x.dr7;
    // The flag marking debug registers in use may be set only when the whole set was accepted, so
    // it is cleared before each row.
    EXPECT_EQ((us.pcb().pcb_flags & PCB_DBREGS) != 0, x.want == 0);
  }
}

TEST_F(Signal, NewImageStartsWithCleanRegisters) {
  // Debug state from the old image is planted here; if it survived, the new program would trap on
  // breakpoints it never set.
  us.pcb().pcb_flags = PCB_DBREGS;
  us.pcb().pcb_dr0 = 5;
  exec_setregs(&us.td, 0x08048000, 0xbfbfe000, 0xbfbeeff0);
  EXPECT_EQ(tf.tf_eip, 0x08048000);
  EXPECT_EQ(tf.tf_esp, static_cast<int32_t>(0xbfbfe000));
  EXPECT_EQ(tf.tf_ebx, static_cast<int32_t>(0xbfbeeff0));
  // Only the reserved bit and interrupt enable remain, so the trace flag from SetUp is gone.
  EXPECT_EQ(tf.tf_eflags, 0x202);
  EXPECT_EQ(tf.tf_cs, UCSEL);
  EXPECT_EQ(tf.tf_ss, UDSEL);
  EXPECT_EQ(tf.tf_eax, 0);
  EXPECT_EQ(us.pcb().pcb_flags & PCB_DBREGS, 0u);
  EXPECT_EQ(us.pcb().pcb_dr0, 0u);
}

}  // namespace
