// The machine halves of signal delivery and of the context calls: the
// frames written on the user stack for a handler, their checked return,
// the machine context, register sets for tracing and the debug registers.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/npx.h"
#include "machine/pcb.h"
#include "machine/reg.h"
#include "machine/segments.h"
#include "machine/sigframe.h"
#include "machine/sysarch.h"
#include "machine/cpuregs.h"
#include "machine/trap.h"
#include "machine/ucontext.h"
#include "machine/vm86.h"
#include "machine/vmparam.h"
#if defined(HALVERN_HOSTED)
#include "machine/user_mode.h"
#endif

// The real-time layer's frame lookup; none unless its module fills it.
struct trapframe *(*rtl_find_trapframe)(struct proc *p);

namespace {
constexpr uint32_t kUserTop = VM_MAXUSER_ADDRESS;

// Goes through uintptr_t so that a 32-bit user address is zero-extended where pointers are wider.
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// The trap-frame words of a context, both directions.
template <typename Ctx>
void frame_to_ctx(const struct trapframe *tf, Ctx *c) {
  // 72 bytes are 18 words of 4. The copy begins at mc_fs and runs on through the words after it,
  // so a context type has to keep those words in trap-frame order. %gs is not among them and is
  // handled apart.
  static_assert(sizeof(struct trapframe) == 72);
  memcpy(&c->mc_fs, tf, sizeof(*tf));
}
template <typename Ctx>
void ctx_to_frame(const Ctx *c, struct trapframe *tf) {
  // Overwrites the whole frame and checks nothing itself: callers either vet the flags and code
  // selector first or pass a scratch frame.
  memcpy(tf, &c->mc_fs, sizeof(*tf));
}

// Where a frame of `size` bytes goes: on the alternate stack when it is
// configured, not in use and asked for by the signal, else below the
// interrupted stack pointer.
uint32_t frame_place(struct thread *td, const struct trapframe *regs, int sig, bool oonstack, uint32_t size) {
  struct sigacts *psp = td->td_proc->p_sigacts;
  if ((td->td_pflags & TDP_ALTSTACK) && !oonstack && SIGISMEMBER(psp->ps_sigonstack, sig)) {
    // Marks the alternate stack busy as a side effect. Stacks grow down, so the frame ends at the
    // top: base 0x10000, size 0x8000 and a frame of 0x300 bytes give 0x17d00.
    td->td_sigstk.ss_flags |= SS_ONSTACK;
    return td->td_sigstk.ss_sp + td->td_sigstk.ss_size - size;
  }
  // Also the case when the thread already runs on the alternate stack: a nested handler goes below
  // the current stack pointer instead of overwriting the frame at the top.
  return static_cast<uint32_t>(regs->tf_esp) - size;
}

int translate_signal(struct proc *p, int sig) {
  const struct sysentvec *sv = p->p_sysent;
  // Entry 0 belongs to signal 1. A number past the table's size, or a process without a table,
  // keeps the native number.
  if (sv != nullptr && sv->sv_sigtbl != nullptr && sig <= sv->sv_sigsize) return sv->sv_sigtbl[sig - 1];
  return sig;
}

// The segment words of a frame from virtual-8086 mode, the virtual
// interrupt bits the mode keeps in software without mode extensions, and
// the flags the frame leaves with.
void vm86_leave(struct thread *td, struct trapframe *regs, int32_t *eflags, int32_t *gs, int32_t *fs, int32_t *es,
                int32_t *ds) {
  // The virtual-8086 frame extends the ordinary one with the mode's segment words; these replace
  // the values the caller has already put in its context.
  auto *v = reinterpret_cast<struct trapframe_vm86 *>(regs);
  *gs = v->tf_vm86_gs, *fs = v->tf_vm86_fs, *es = v->tf_vm86_es, *ds = v->tf_vm86_ds;
  const struct pcb_ext *ext = td->td_pcb != nullptr ? td->td_pcb->pcb_ext : nullptr;
  // When this test fails, *eflags keeps the flags the caller stored from the frame.
  if (ext != nullptr && ext->ext_vm86_state[VM86_STATE_VME] == 0)
    *eflags = static_cast<int32_t>((static_cast<uint32_t>(regs->tf_eflags) & ~(PSL_VIF | PSL_VIP)) |
                                   (ext->ext_vm86_state[VM86_STATE_FLAGS] & (PSL_VIF | PSL_VIP)));
  // Has to follow the lines above, which still read the old flags. With PSL_VM gone the handler
  // runs in ordinary protected mode.
  regs->tf_eflags &= ~static_cast<int32_t>(PSL_VM | PSL_NT | PSL_VIF | PSL_VIP);
}

// A returned context that goes back into virtual-8086 mode (the process set
// the mode up with the vm86 sysarch call): the flags a user may change
// there, the mode's own segment words, and flat data selectors meanwhile.
int vm86_return(struct thread *td, struct trapframe *regs, int32_t eflags, const struct trapframe &saved, int32_t gs) {
  struct pcb_ext *ext = td->td_pcb != nullptr ? td->td_pcb->pcb_ext : nullptr;
  // Refuses before anything is changed, so a context with PSL_VM set cannot bring a thread into
  // the mode without the earlier setup.
  if (ext == nullptr || ext->ext_vm86_state[VM86_STATE_INITED] == 0) return EINVAL;
  uint32_t ef = static_cast<uint32_t>(eflags);
  // Both virtual interrupt bits: the user's monitor has an interrupt to take.
  if ((ef & PSL_VIP) && (ef & PSL_VIF)) trapsignal(td, SIGBUS, 0);
  const uint32_t cur = static_cast<uint32_t>(regs->tf_eflags);
  if (ext->ext_vm86_state[VM86_STATE_VME]) {
    // Bits a user may change come from the context, the rest from the current frame, and PSL_VM is
    // forced on so that the return enters the mode.
    ef = (cur & ~PSL_USERCHANGE_VME) | (ef & PSL_USERCHANGE_VME) | PSL_VM;
  } else {
    // The whole requested word is kept in software; vm86_leave later takes VIF and VIP from it.
    ext->ext_vm86_state[VM86_STATE_FLAGS] = ef;
    ef = (cur & ~PSL_USERCHANGE) | (ef & PSL_USERCHANGE) | PSL_VM;
  }
  *regs = saved;
  // The structure copy brought in the context's raw flags, so the merged word has to be stored
  // after it.
  regs->tf_eflags = static_cast<int32_t>(ef);
  auto *v = reinterpret_cast<struct trapframe_vm86 *>(regs);
  // Reads the segment words just restored, so it must come before the next line replaces them with
  // flat selectors.
  v->tf_vm86_ds = regs->tf_ds, v->tf_vm86_es = regs->tf_es, v->tf_vm86_fs = regs->tf_fs, v->tf_vm86_gs = gs;
  regs->tf_ds = regs->tf_es = regs->tf_fs = _udatasel;
  return 0;
}

// Points the thread at the signal trampoline, not at the handler, whose address travels in the
// frame at sp. The entry is counted back from SIGCODE_END, so szcode selects the trampoline. PSL_T
// is cleared so that a single-stepped thread does not trap on each handler instruction; the saved
// context still holds the old flag.
void enter_trampoline(struct trapframe *regs, uint32_t sp, int szcode) {
  regs->tf_esp = static_cast<int32_t>(sp);
  regs->tf_eip = static_cast<int32_t>(SIGCODE_END - static_cast<uint32_t>(szcode));
  regs->tf_eflags &= ~static_cast<int32_t>(PSL_T);
  regs->tf_cs = _ucodesel;
  regs->tf_ds = regs->tf_es = regs->tf_fs = regs->tf_ss = _udatasel;
}

// Lets the handler's frame out with the locks dropped; a frame that cannot
// be written ends the process.
void copy_frame_out(struct thread *td, const void *frame, uint32_t sp, size_t size) {
  struct proc *p = td->td_proc;
  if (copyout(frame, uptr(sp), size) != 0) {
    // sigexit is entered with the process lock held and does not come back, so callers carry on
    // only after a complete copy.
    PROC_LOCK(p);
    sigexit(td, SIGILL);
  }
}

// The checks of a returned context's flags and code selector, for the
// forms with a message (`who` non-NULL) and without.
int check_return(struct thread *td, const struct trapframe *regs, int32_t eflags, int32_t cs, const char *who) {
  // XOR leaves the bits that differ: 0x202 against 0x203 leaves 0x1, which passes only if that bit
  // lies in PSL_USERCHANGE.
  if (((static_cast<uint32_t>(eflags) ^ static_cast<uint32_t>(regs->tf_eflags)) & ~PSL_USERCHANGE) != 0) {
    if (who != nullptr) printf("%s: eflags = 0x%x\n", who, static_cast<u_int>(eflags));
    return EINVAL;
  }
  // The low two bits of a selector are its privilege level. A level other than the user's 3 is
  // refused, so 0x08, level 0, fails. Unlike bad flags, this also raises SIGBUS.
  if (ISPL(cs) != SEL_UPL) {
    if (who != nullptr) printf("%s: cs = 0x%x\n", who, static_cast<u_int>(cs));
    trapsignal(td, SIGBUS, T_PROTFLT);
    return EINVAL;
  }
  return 0;
}

// Last step of the three sigreturn calls, reached only once the registers have been accepted, so a
// refused context leaves the mask and the stack flag alone.
void restore_mask_and_stack(struct thread *td, const struct __sigset &mask, int32_t onstack) {
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  if (onstack & 1)
    td->td_sigstk.ss_flags |= SS_ONSTACK;
  else
    td->td_sigstk.ss_flags &= ~SS_ONSTACK;
  td->td_sigmask = mask;
  // These two signals stay deliverable whatever mask the user frame carries. Signal n is bit n -
  // 1, so SIGKILL, 9, is bit 8.
  td->td_sigmask.__bits[0] &= ~((1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
  // Comes after the new mask is in place, so that pending signals it unblocks are noticed, and
  // before the process lock is dropped.
  signotify(td);
  PROC_UNLOCK(p);
}

struct sigframe_args {
  int32_t siginfo_arg;
  uint32_t addr;
};

// Handler arguments: with the information flag the information's address,
// else the code and the fault address.
bool wants_info(struct proc *p, int sig) { return SIGISMEMBER(p->p_sigacts->ps_siginfo, sig); }
}  // namespace

// Finds the frame with the thread's user registers. The hook is asked only for processes with bit
// 0 of p_rtflags set. Callers must allow for null: the three signal senders then deliver nothing,
// and fill_regs reports failure.
extern "C" struct trapframe *find_trapframe(struct thread *td) {
  struct proc *p = td->td_proc;
  if (rtl_find_trapframe != nullptr && (p->p_rtflags & 1)) return rtl_find_trapframe(p);
  return td->td_frame;
}

// Discards FPU state without saving it, so a caller that wants it must call get_fpcontext first.
// With interrupts off, ownership of the unit cannot move between the test and npxdrop. Writing the
// saved flags back restores the caller's interrupt state instead of enabling interrupts
// unconditionally.
extern "C" void fpstate_drop(struct thread *td) {
  uint32_t ef = read_eflags();
  disable_intr();
  if (PCPU_GET(fpcurthread) == td) npxdrop();
  struct pcb *pcb = PCPU_GET(curpcb);
  if (pcb != nullptr) pcb->pcb_flags &= ~PCB_NPXINITDONE;
  write_eflags(ef);
}

namespace {
// The FPU area of a context, 16-byte aligned for the save instructions of
// the owning thread: when the context itself is not aligned the area moves
// up into the spare words.
union savefpu *fpu_area(struct thread *td, struct mcontext *mcp, bool *moved) {
  auto a = reinterpret_cast<uintptr_t>(mcp->mc_fpstate);
  *moved = td == PCPU_GET(fpcurthread) && (a & 15) != 0;
  // Rounds up to the next multiple of 16: an area whose address ends in 0x4 moves up by 12 bytes,
  // which the spare words after it must absorb.
  if (*moved) a = (a + 15) & ~uintptr_t(15);
  return reinterpret_cast<union savefpu *>(a);
}
}  // namespace

extern "C" void get_fpcontext(struct thread *td, struct mcontext *mcp) {
  bool moved;
  union savefpu *area = fpu_area(td, mcp, &moved);
  mcp->mc_ownedfp = npxgetregs(td, area);
  if (moved) {
    // Old and new place overlap, hence memmove. Moving the state back gives every saved context
    // the same layout, and the part that spilled into the spare words is zeroed.
    memmove(mcp->mc_fpstate, area, sizeof(mcp->mc_fpstate));
    bzero(mcp->mc_spare2, sizeof(mcp->mc_spare2));
  }
  mcp->mc_fpformat = npxformat();
}

extern "C" int set_fpcontext(struct thread *td, const struct mcontext *mcp) {
  // A context made without an FPU counts as success and leaves the present state as it is.
  if (mcp->mc_fpformat == _MC_FPFMT_NODEV) return 0;
  if (mcp->mc_fpformat != _MC_FPFMT_387 && mcp->mc_fpformat != _MC_FPFMT_XMM) return EINVAL;
  // The context records that no FPU state was in use, so what the thread has gathered since is
  // dropped, not kept.
  if (mcp->mc_ownedfp == _MC_FPOWNED_NONE) {
    fpstate_drop(td);
    return 0;
  }
  if (mcp->mc_ownedfp != _MC_FPOWNED_FPU && mcp->mc_ownedfp != _MC_FPOWNED_PCB) return EINVAL;
  auto *m = const_cast<struct mcontext *>(mcp);
  bool moved;
  union savefpu *area = fpu_area(td, m, &moved);
  // Shifts the state inside the caller's structure in spite of the const parameter, so mc_fpstate
  // no longer holds its original layout afterwards.
  if (moved) memmove(area, m->mc_fpstate, sizeof(m->mc_fpstate));
  npxsetregs(td, area);
  return 0;
}

namespace {
// The handler's arguments in a current or 4.x frame at user address sp:
// with signal information requested, a pointer to the frame's siginfo
// record; otherwise the code and the fault address.
template <class Frame>
void set_handler_args(Frame &sf, uint32_t sp, uint32_t catcher, bool info, int sig, u_long code,
                      const struct trapframe *regs) {
  sf.sf_ahu = catcher;
  if (info) {
    // A user address, worked out from where the frame will lie and not from the kernel's copy, so
    // sp must be final before this call.
    sf.sf_siginfo = static_cast<int32_t>(sp + __builtin_offsetof(Frame, sf_si));
    sf.sf_si.si_signo = sig;
    sf.sf_si.si_code = static_cast<int32_t>(code);
    sf.sf_si.si_addr = static_cast<uint32_t>(regs->tf_err);
  } else {
    sf.sf_siginfo = static_cast<int32_t>(code);
    sf.sf_addr = static_cast<uint32_t>(regs->tf_err);
  }
}
}  // namespace


namespace {
void halvern4_sendsig(uint32_t catcher, int sig, const struct __sigset *mask, u_long code);
void osendsig(uint32_t catcher, int sig, const struct __sigset *mask, u_long code);
}  // namespace

// Entered and left with the process lock and ps_mtx held. The frame is built in kernel memory,
// copied to the user stack, and the trap frame is then redirected, so the handler starts when the
// thread returns to user mode. The two set tests use the untranslated signal number, and the first
// set wins when a signal is in both.
extern "C" void sendsig(uint32_t catcher, int sig, const struct __sigset *mask, u_long code) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  struct sigacts *psp = p->p_sigacts;
  if (SIGISMEMBER(psp->ps_halvern4, sig)) return halvern4_sendsig(catcher, sig, mask, code);
  if (SIGISMEMBER(psp->ps_osigset, sig)) return osendsig(catcher, sig, mask, code);

  struct trapframe *regs = find_trapframe(td);
  if (regs == nullptr) return;
  bool oonstack = sigonstack(static_cast<uint32_t>(regs->tf_esp));

  struct sigframe sf;
  // The structure is copied out whole, so without zeroing, unset fields and padding would carry
  // old kernel-stack bytes to the user.
  bzero(&sf, sizeof(sf));
  sf.sf_uc.uc_sigmask = *mask;
  sf.sf_uc.uc_stack = td->td_sigstk;
  // Describes the stack at the moment of interruption, which is why it is worked out before
  // frame_place may set SS_ONSTACK.
  sf.sf_uc.uc_stack.ss_flags = (td->td_pflags & TDP_ALTSTACK) ? (oonstack ? SS_ONSTACK : 0) : SS_DISABLE;
  sf.sf_uc.uc_mcontext.mc_onstack = oonstack ? 1 : 0;
  sf.sf_uc.uc_mcontext.mc_gs = rgs();
  frame_to_ctx(regs, &sf.sf_uc.uc_mcontext);
  sf.sf_uc.uc_mcontext.mc_len = sizeof(struct mcontext);
  get_fpcontext(td, &sf.sf_uc.uc_mcontext);
  // Must follow get_fpcontext, which has just saved this state. The handler then does not start on
  // the interrupted code's FPU contents.
  fpstate_drop(td);

  // Rounding down only lowers the address, so the frame still ends at or below the limit
  // frame_place chose: 0x17d04 becomes 0x17d00.
  uint32_t sp = frame_place(td, regs, sig, oonstack, sizeof(struct sigframe)) & ~15u;
  sig = translate_signal(p, sig);
  sf.sf_signum = sig;
  sf.sf_ucontext = sp + __builtin_offsetof(struct sigframe, sf_uc);
  set_handler_args(sf, sp, catcher, wants_info(p, sig), sig, code, regs);
  // copyout may fault and sleep, so both mutexes go first. Everything needed from psp has been
  // read by now; the locks are retaken in the opposite order at the end.
  mtx_unlock(&psp->ps_mtx);
  PROC_UNLOCK(p);

  if (regs->tf_eflags & PSL_VM) {
    struct mcontext &mc = sf.sf_uc.uc_mcontext;
    // Edits the context inside sf, so it has to run before the copy out, and before
    // enter_trampoline replaces the frame's registers.
    vm86_leave(td, regs, &mc.mc_eflags, &mc.mc_gs, &mc.mc_fs, &mc.mc_es, &mc.mc_ds);
  }
  // Counts a delivered frame; sigreturn and osigreturn take it off again.
  p->p_sigframes++;
  copy_frame_out(td, &sf, sp, sizeof(sf));
  enter_trampoline(regs, sp, szsigcode);
  PROC_LOCK(p);
  mtx_lock(&psp->ps_mtx);
}

namespace {
// Follows the course and locking of sendsig with the 4.x frame. No FPU state is saved or dropped
// here, so the handler works on the interrupted code's FPU state, and the stack address is used
// without rounding.
void halvern4_sendsig(uint32_t catcher, int sig, const struct __sigset *mask, u_long code) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  struct sigacts *psp = p->p_sigacts;
  struct trapframe *regs = find_trapframe(td);
  if (regs == nullptr) return;
  bool oonstack = sigonstack(static_cast<uint32_t>(regs->tf_esp));

  struct sigframe4 sf;
  bzero(&sf, sizeof(sf));
  sf.sf_uc.uc_sigmask = *mask;
  sf.sf_uc.uc_stack = td->td_sigstk;
  sf.sf_uc.uc_stack.ss_flags = (td->td_pflags & TDP_ALTSTACK) ? (oonstack ? SS_ONSTACK : 0) : SS_DISABLE;
  sf.sf_uc.uc_mcontext.mc_onstack = oonstack ? 1 : 0;
  sf.sf_uc.uc_mcontext.mc_gs = rgs();
  frame_to_ctx(regs, &sf.sf_uc.uc_mcontext);

  uint32_t sp = frame_place(td, regs, sig, oonstack, sizeof(sf));
  sig = translate_signal(p, sig);
  sf.sf_signum = sig;
  sf.sf_ucontext = sp + __builtin_offsetof(struct sigframe4, sf_uc);
  set_handler_args(sf, sp, catcher, wants_info(p, sig), sig, code, regs);
  mtx_unlock(&psp->ps_mtx);
  PROC_UNLOCK(p);
  if (regs->tf_eflags & PSL_VM) {
    struct mcontext4 &mc = sf.sf_uc.uc_mcontext;
    vm86_leave(td, regs, &mc.mc_eflags, &mc.mc_gs, &mc.mc_fs, &mc.mc_es, &mc.mc_ds);
  }
  copy_frame_out(td, &sf, sp, sizeof(sf));
  enter_trampoline(regs, sp, szhalvern4_sigcode);
  PROC_LOCK(p);
  mtx_lock(&psp->ps_mtx);
}

// Same locking as sendsig, but osigcontext has its own layout, so registers are copied one by one
// instead of as a block. No FPU state is saved or dropped.
void osendsig(uint32_t catcher, int sig, const struct __sigset *mask, u_long code) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  struct sigacts *psp = p->p_sigacts;
  struct trapframe *regs = find_trapframe(td);
  if (regs == nullptr) return;
  bool oonstack = sigonstack(static_cast<uint32_t>(regs->tf_esp));

  struct osigframe sf;
  bzero(&sf, sizeof(sf));
  uint32_t sp = frame_place(td, regs, sig, oonstack, sizeof(sf));
  sig = translate_signal(p, sig);
  struct osigcontext &sc = sf.sf_siginfo_sc;
  sc.sc_onstack = oonstack ? 1 : 0;
  // Only the first mask word is carried, signals 1 to 32.
  sc.sc_mask = static_cast<int32_t>(mask->__bits[0]);
  sc.sc_esp = regs->tf_esp, sc.sc_ebp = regs->tf_ebp, sc.sc_isp = regs->tf_isp;
  sc.sc_eip = regs->tf_eip, sc.sc_ps = regs->tf_eflags;
  sc.sc_es = regs->tf_es, sc.sc_ds = regs->tf_ds, sc.sc_cs = regs->tf_cs, sc.sc_ss = regs->tf_ss;
  sc.sc_edi = regs->tf_edi, sc.sc_esi = regs->tf_esi, sc.sc_ebx = regs->tf_ebx;
  sc.sc_edx = regs->tf_edx, sc.sc_ecx = regs->tf_ecx, sc.sc_eax = regs->tf_eax;
  sc.sc_gs = rgs(), sc.sc_fs = regs->tf_fs;
  sc.sc_trapno = regs->tf_trapno, sc.sc_err = regs->tf_err;
  sf.sf_signum = sig;
  sf.sf_scp = sp + __builtin_offsetof(struct osigframe, sf_siginfo_sc);
  sf.sf_handler = catcher;
  if (wants_info(p, sig)) {
    // With information requested, the second argument is the same address as the context pointer;
    // otherwise it is the plain code.
    sf.sf_arg2 = static_cast<int32_t>(sf.sf_scp);
    sf.sf_si_signo = sig;
    sf.sf_si_code = static_cast<int32_t>(code);
  } else {
    sf.sf_arg2 = static_cast<int32_t>(code);
    sf.sf_addr = static_cast<uint32_t>(regs->tf_err);
  }
  mtx_unlock(&psp->ps_mtx);
  PROC_UNLOCK(p);
  // The pointers let vm86_leave overwrite the flags and segment words stored above with those of
  // the interrupted mode.
  if (regs->tf_eflags & PSL_VM) vm86_leave(td, regs, &sc.sc_ps, &sc.sc_gs, &sc.sc_fs, &sc.sc_es, &sc.sc_ds);
  p->p_sigframes++;
  copy_frame_out(td, &sf, sp, sizeof(sf));
  enter_trampoline(regs, sp, szosigcode);
  PROC_LOCK(p);
  mtx_lock(&psp->ps_mtx);
}
}  // namespace

// Returning from a handler: the context the frame saved, checked before a
// single register is restored.
extern "C" int sigreturn(struct thread *td, struct sigreturn_args *uap) {
  struct __ucontext uc;
  int error = copyin(uptr(uap->sigcntxp), &uc, sizeof(uc));
  if (error != 0) return error;
  // Takes off the count made at delivery, even when the context is refused further down.
  td->td_proc->p_sigframes--;
  struct trapframe *regs = td->td_frame;
  int32_t eflags = uc.uc_mcontext.mc_eflags;
  if (eflags & PSL_VM) {
    // A scratch frame, because vm86_return still needs the current flags in regs and may refuse
    // the context.
    struct trapframe saved;
    ctx_to_frame(&uc.uc_mcontext, &saved);
    if ((error = vm86_return(td, regs, eflags, saved, uc.uc_mcontext.mc_gs)) != 0) return error;
  } else {
    if ((error = check_return(td, regs, eflags, uc.uc_mcontext.mc_cs, "sigreturn")) != 0) return error;
    // Done ahead of the register copy, so a refused FPU format leaves the trap frame as it was.
    if ((error = set_fpcontext(td, &uc.uc_mcontext)) != 0) return error;
    ctx_to_frame(&uc.uc_mcontext, regs);
  }
  restore_mask_and_stack(td, uc.uc_sigmask, uc.uc_mcontext.mc_onstack);
  // EJUSTRETURN stops the system-call return path from storing a result over the registers just
  // restored.
  return EJUSTRETURN;
}

// Counterpart of halvern4_sendsig: it restores no FPU state and leaves p_sigframes alone, as that
// sender neither saves the one nor raises the other.
extern "C" int halvern4_sigreturn(struct thread *td, struct sigreturn_args *uap) {
  struct ucontext4 uc;
  int error = copyin(uptr(uap->sigcntxp), &uc, sizeof(uc));
  if (error != 0) return error;
  struct trapframe *regs = td->td_frame;
  int32_t eflags = uc.uc_mcontext.mc_eflags;
  if (eflags & PSL_VM) {
    struct trapframe saved;
    ctx_to_frame(&uc.uc_mcontext, &saved);
    if ((error = vm86_return(td, regs, eflags, saved, uc.uc_mcontext.mc_gs)) != 0) return error;
  } else {
    if ((error = check_return(td, regs, eflags, uc.uc_mcontext.mc_cs, "halvern4_sigreturn")) != 0) return error;
    ctx_to_frame(&uc.uc_mcontext, regs);
  }
  restore_mask_and_stack(td, uc.uc_sigmask, uc.uc_mcontext.mc_onstack);
  return EJUSTRETURN;
}

extern "C" int osigreturn(struct thread *td, struct sigreturn_args *uap) {
  struct osigcontext sc;
  int error = copyin(uptr(uap->sigcntxp), &sc, sizeof(sc));
  if (error != 0) return error;
  td->td_proc->p_sigframes--;
  struct trapframe *regs = td->td_frame;
  // The new frame is assembled aside, so the live one still supplies the current flags for the
  // checks and stays whole if they fail.
  struct trapframe saved = *regs;
  saved.tf_ebp = sc.sc_ebp, saved.tf_esp = sc.sc_esp, saved.tf_isp = sc.sc_isp;
  saved.tf_eip = sc.sc_eip, saved.tf_eflags = sc.sc_ps;
  saved.tf_es = sc.sc_es, saved.tf_ds = sc.sc_ds, saved.tf_cs = sc.sc_cs, saved.tf_ss = sc.sc_ss;
  saved.tf_edi = sc.sc_edi, saved.tf_esi = sc.sc_esi, saved.tf_ebx = sc.sc_ebx;
  saved.tf_edx = sc.sc_edx, saved.tf_ecx = sc.sc_ecx, saved.tf_eax = sc.sc_eax;
  saved.tf_fs = sc.sc_fs, saved.tf_trapno = sc.sc_trapno, saved.tf_err = sc.sc_err;
  if (sc.sc_ps & PSL_VM) {
    if ((error = vm86_return(td, regs, sc.sc_ps, saved, sc.sc_gs)) != 0) return error;
  } else {
    if ((error = check_return(td, regs, sc.sc_ps, sc.sc_cs, nullptr)) != 0) return error;
    *regs = saved;
  }
  // Words past the first start at zero, so signals above 32 come back unblocked.
  struct __sigset mask = {};
  mask.__bits[0] = static_cast<uint32_t>(sc.sc_mask);
  restore_mask_and_stack(td, mask, sc.sc_onstack);
  return EJUSTRETURN;
}

extern "C" int get_mcontext(struct thread *td, struct mcontext *mcp, int flags) {
  struct trapframe *tp = td->td_frame;
  PROC_LOCK(td->td_proc);
  mcp->mc_onstack = sigonstack(static_cast<uint32_t>(tp->tf_esp));
  PROC_UNLOCK(td->td_proc);
  // Taken from the pcb, where set_mcontext also stores it, because the trap frame has no slot for
  // %gs.
  mcp->mc_gs = static_cast<int32_t>(td->td_pcb->pcb_gs);
  frame_to_ctx(tp, mcp);
  // Makes the saved context resume as if its system call had returned 0: the result registers are
  // zero, and carry, which marks an error, is clear.
  if (flags & GET_MC_CLEAR_RET) {
    mcp->mc_eax = mcp->mc_edx = 0;
    mcp->mc_eflags &= ~static_cast<int32_t>(PSL_C);
  }
  mcp->mc_len = sizeof(*mcp);
  get_fpcontext(td, mcp);
#if defined(HALVERN_HOSTED)
  user_context_keep(td);
#endif
  return 0;
}

extern "C" int set_mcontext(struct thread *td, const struct mcontext *mcp) {
  // The length stands for the layout: a context of another size is refused before any field is
  // used.
  if (mcp->mc_len != sizeof(*mcp)) return EINVAL;
  // FPU state goes first because it can still be refused; after it nothing fails, so an error
  // leaves the trap frame untouched.
  int error = set_fpcontext(td, mcp);
  if (error != 0) return error;
  struct trapframe *tp = td->td_frame;
  // Context bits outside the first mask are silently dropped, where check_return would refuse the
  // call. Frame bits outside PSL_USERCHANGE are kept.
  int32_t eflags = static_cast<int32_t>((static_cast<uint32_t>(mcp->mc_eflags) & 0x244dd5u) |
                                        (static_cast<uint32_t>(tp->tf_eflags) & ~PSL_USERCHANGE));
  tp->tf_fs = mcp->mc_fs, tp->tf_es = mcp->mc_es, tp->tf_ds = mcp->mc_ds;
  tp->tf_edi = mcp->mc_edi, tp->tf_esi = mcp->mc_esi, tp->tf_ebp = mcp->mc_ebp;
  tp->tf_ebx = mcp->mc_ebx, tp->tf_edx = mcp->mc_edx, tp->tf_ecx = mcp->mc_ecx, tp->tf_eax = mcp->mc_eax;
  tp->tf_eip = mcp->mc_eip, tp->tf_cs = mcp->mc_cs, tp->tf_esp = mcp->mc_esp, tp->tf_ss = mcp->mc_ss;
  tp->tf_eflags = eflags;
  td->td_pcb->pcb_gs = static_cast<uint32_t>(mcp->mc_gs);
#if defined(HALVERN_HOSTED)
  user_context_load(td, static_cast<uint32_t>(mcp->mc_eip), static_cast<uint32_t>(mcp->mc_esp));
#endif
  return 0;
}

extern "C" int fill_regs(struct thread *td, struct reg *regs) {
  // Uses the lookup with the real-time hook, whereas set_regs writes straight to td_frame.
  struct trapframe *tp = find_trapframe(td);
  if (tp == nullptr) return 1;
  regs->r_fs = tp->tf_fs, regs->r_es = tp->tf_es, regs->r_ds = tp->tf_ds;
  regs->r_edi = tp->tf_edi, regs->r_esi = tp->tf_esi, regs->r_ebp = tp->tf_ebp;
  regs->r_ebx = tp->tf_ebx, regs->r_edx = tp->tf_edx, regs->r_ecx = tp->tf_ecx, regs->r_eax = tp->tf_eax;
  regs->r_eip = tp->tf_eip, regs->r_cs = tp->tf_cs, regs->r_eflags = tp->tf_eflags;
  regs->r_esp = tp->tf_esp, regs->r_ss = tp->tf_ss;
  regs->r_gs = static_cast<int32_t>(td->td_pcb->pcb_gs);
  return 0;
}

extern "C" int set_regs(struct thread *td, const struct reg *regs) {
  struct trapframe *tp = td->td_frame;
  // The same two rules as check_return, but a bad code selector only yields EINVAL and raises no
  // signal. Nothing is written before both hold.
  if (((static_cast<uint32_t>(regs->r_eflags) ^ static_cast<uint32_t>(tp->tf_eflags)) & ~PSL_USERCHANGE) != 0 ||
      ISPL(regs->r_cs) != SEL_UPL)
    return EINVAL;
  tp->tf_fs = regs->r_fs, tp->tf_es = regs->r_es, tp->tf_ds = regs->r_ds;
  tp->tf_edi = regs->r_edi, tp->tf_esi = regs->r_esi, tp->tf_ebp = regs->r_ebp;
  tp->tf_ebx = regs->r_ebx, tp->tf_edx = regs->r_edx, tp->tf_ecx = regs->r_ecx, tp->tf_eax = regs->r_eax;
  tp->tf_eip = regs->r_eip, tp->tf_cs = regs->r_cs, tp->tf_eflags = regs->r_eflags;
  tp->tf_esp = regs->r_esp, tp->tf_ss = regs->r_ss;
  td->td_pcb->pcb_gs = static_cast<uint32_t>(regs->r_gs);
  return 0;
}

extern "C" int fill_fpregs(struct thread *td, struct fpreg *fpregs) {
  // Works on the pcb's save area, not on the unit, so it shows the state as last saved there.
  bcopy(&td->td_pcb->pcb_save, fpregs, sizeof(*fpregs));
  return 0;
}

extern "C" int set_fpregs(struct thread *td, const struct fpreg *fpregs) {
  bcopy(fpregs, &td->td_pcb->pcb_save, sizeof(*fpregs));
  return 0;
}

extern "C" int fill_dbregs(struct thread *td, struct dbreg *dbregs) {
  // A null thread means the processor's own registers, here and in set_dbregs.
  if (td == nullptr) {
    dbregs->dr[0] = rdr0(), dbregs->dr[1] = rdr1(), dbregs->dr[2] = rdr2(), dbregs->dr[3] = rdr3();
    dbregs->dr[4] = rdr4(), dbregs->dr[5] = rdr5();
    dbregs->dr[6] = rdr6(), dbregs->dr[7] = rdr7();
    return 0;
  }
  const struct pcb *pcb = td->td_pcb;
  // Slots 4 and 5 read as zero for a thread, since the pcb has no fields for them.
  dbregs->dr[0] = pcb->pcb_dr0, dbregs->dr[1] = pcb->pcb_dr1, dbregs->dr[2] = pcb->pcb_dr2;
  dbregs->dr[3] = pcb->pcb_dr3, dbregs->dr[4] = 0, dbregs->dr[5] = 0;
  dbregs->dr[6] = pcb->pcb_dr6, dbregs->dr[7] = pcb->pcb_dr7;
  return 0;
}

extern "C" int set_dbregs(struct thread *td, const struct dbreg *dbregs) {
  if (td == nullptr) {
    load_dr0(dbregs->dr[0]), load_dr1(dbregs->dr[1]), load_dr2(dbregs->dr[2]), load_dr3(dbregs->dr[3]);
    load_dr4(dbregs->dr[4]), load_dr5(dbregs->dr[5]);
    load_dr6(dbregs->dr[6]), load_dr7(dbregs->dr[7]);
    return 0;
  }
  uint32_t dr7 = dbregs->dr[7];
  for (int i = 0; i < 4; i++) {
    // Each breakpoint has a 4-bit group from bit 16 up, with the access type in its low two bits;
    // for i = 1 that is bits 20 and 21. This test applies even to breakpoints that are not
    // enabled.
    if (((dr7 >> (16 + 4 * i)) & 3) == 2) return EINVAL;  // I/O breakpoints
    // Each breakpoint has two enable bits, so i = 1 uses mask 0xc. The address is checked only if
    // one of them is set. Both tests finish for all four before the pcb changes.
    if ((dr7 & (3u << (2 * i))) && dbregs->dr[i] > 0xbfbfffffu) return EINVAL;
  }
  struct pcb *pcb = td->td_pcb;
  pcb->pcb_dr0 = dbregs->dr[0], pcb->pcb_dr1 = dbregs->dr[1], pcb->pcb_dr2 = dbregs->dr[2];
  pcb->pcb_dr3 = dbregs->dr[3], pcb->pcb_dr6 = dbregs->dr[6], pcb->pcb_dr7 = dr7;
  // Marks the pcb as holding debug registers; exec_setregs clears them only when it finds this
  // flag.
  pcb->pcb_flags |= PCB_DBREGS;
  return 0;
}

// 1 when a breakpoint on a user address fired.
extern "C" int user_dbreg_trap(void) {
  uint32_t dr7 = rdr7(), dr6 = rdr6();
  // The low byte of DR7 holds the eight enable bits, and the low four bits of DR6 tell which
  // breakpoints hit. DR6 of 0x4 means breakpoint 2, so addr[2] decides.
  if ((dr7 & 0xff) == 0 || (dr6 & 0xf) == 0) return 0;
  const uint32_t addr[4] = {rdr0(), rdr1(), rdr2(), rdr3()};
  for (int i = 0; i < 4; i++)
    if ((dr6 & (1u << i)) && addr[i] <= 0xbfbfffffu) return 1;
  return 0;
}

// Gives the thread a fresh user register set for a new image, so nothing of the old one remains in
// the trap frame. The program starts at entry on the given stack and finds ps_strings in %ebx.
extern "C" void exec_setregs(struct thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings) {
  struct trapframe *regs = td->td_frame;
  struct pcb *pcb = td->td_pcb;
  pcb->pcb_gs = static_cast<uint32_t>(_udatasel);
  // Register and pcb copy change together, and before the LDT goes, so %gs no longer refers to an
  // entry of it.
  load_gs(static_cast<u_short>(_udatasel));
  // The private LDT goes with the old image: released, and the default one
  // loaded when this is the running thread.
  if (td->td_proc->p_md.md_ldt != nullptr) user_ldt_free(td);
  bzero(regs, sizeof(*regs));
  regs->tf_eip = static_cast<int32_t>(entry);
  regs->tf_esp = static_cast<int32_t>(stack);
  regs->tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I);
  regs->tf_ss = regs->tf_ds = regs->tf_es = regs->tf_fs = _udatasel;
  regs->tf_cs = _ucodesel;
  regs->tf_ebx = static_cast<int32_t>(ps_strings);
  if (pcb->pcb_flags & PCB_DBREGS) {
    pcb->pcb_dr0 = pcb->pcb_dr1 = pcb->pcb_dr2 = pcb->pcb_dr3 = pcb->pcb_dr6 = pcb->pcb_dr7 = 0;
    // The processor's registers are reset only if this pcb is the one in use; otherwise they
    // belong to another thread.
    if (pcb == PCPU_GET(curpcb)) reset_dbregs();
    pcb->pcb_flags &= ~PCB_DBREGS;
  }
  pcb->pcb_flags &= ~1u;
  // The new image must not inherit the old one's FPU contents.
  fpstate_drop(td);
  // The second return value ends up in %edx, so the new image starts with zero there.
  td->td_retval[1] = 0;
}

extern "C" int ptrace_set_pc(struct thread *td, uint32_t addr) {
  td->td_frame->tf_eip = static_cast<int32_t>(addr);
  return 0;
}
extern "C" int ptrace_single_step(struct thread *td) {
  // With the trap flag set the processor raises a debug trap after each user instruction. It takes
  // effect when the thread next returns through this frame.
  td->td_frame->tf_eflags |= PSL_T;
  return 0;
}
extern "C" int ptrace_clear_single_step(struct thread *td) {
  td->td_frame->tf_eflags &= ~static_cast<int32_t>(PSL_T);
  return 0;
}
// There are no machine-specific trace requests, so each one is refused.
extern "C" int cpu_ptrace(struct thread *, int, void *, int) { return EINVAL; }

extern "C" void cpu_thread_siginfo(int sig, u_long code, struct __siginfo *si) {
  bzero(si, sizeof(*si));
  si->si_signo = sig;
  si->si_code = static_cast<int32_t>(code);
  // Reads the fault address from tf_err, the same word set_handler_args uses.
  si->si_addr = static_cast<uint32_t>(curthread->td_frame->tf_err);
}

// Turns a trap frame into a pcb the debugger can treat like that of a switched-out thread. A pcb
// has no place filled here for %eax, %ecx and %edx, which is why gdb_cpu_getreg takes those from
// the frame.
extern "C" void makectx(struct trapframe *tf, struct pcb *pcb) {
  pcb->pcb_edi = static_cast<uint32_t>(tf->tf_edi);
  pcb->pcb_esi = static_cast<uint32_t>(tf->tf_esi);
  pcb->pcb_ebp = static_cast<uint32_t>(tf->tf_ebp);
  pcb->pcb_ebx = static_cast<uint32_t>(tf->tf_ebx);
  pcb->pcb_eip = static_cast<uint32_t>(tf->tf_eip);
  // A kernel-mode trap pushes no stack pointer: the trapped stack began
  // where the frame's esp word lies.
  pcb->pcb_esp = ISPL(tf->tf_cs) != 0 ? static_cast<uint32_t>(tf->tf_esp)
                                      : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&tf->tf_esp));
}

// Returns a pointer to the register's storage, or null when it is not available. Numbers 0 to 2
// exist only for the current thread with a trap frame; 3 to 8 come from the saved context of
// whichever thread is selected.
extern "C" void *gdb_cpu_getreg(int regnum, size_t *regsz) {
  *regsz = 4;
  if (kdb_thread == curthread && kdb_frame != nullptr) {
    switch (regnum) {
      case 0:
        return &kdb_frame->tf_eax;
      case 1:
        return &kdb_frame->tf_ecx;
      case 2:
        return &kdb_frame->tf_edx;
      default:
        break;
    }
  }
  if (kdb_thrctx == nullptr) return nullptr;
  switch (regnum) {
    case 3:
      return &kdb_thrctx->pcb_ebx;
    case 4:
      return &kdb_thrctx->pcb_esp;
    case 5:
      return &kdb_thrctx->pcb_ebp;
    case 6:
      return &kdb_thrctx->pcb_esi;
    case 7:
      return &kdb_thrctx->pcb_edi;
    case 8:
      return &kdb_thrctx->pcb_eip;
    default:
      return nullptr;
  }
}

extern "C" void gdb_cpu_setreg(int regnum, void *val) {
  // Only number 8, the instruction pointer, can be written; other requests are ignored.
  if (regnum != 8 || kdb_thrctx == nullptr) return;
  uint32_t eip = *static_cast<const uint32_t *>(val);
  kdb_thrctx->pcb_eip = eip;
  // For the current thread the trap frame is what execution resumes from, so the context alone
  // would not be enough.
  if (kdb_thread == curthread && kdb_frame != nullptr) kdb_frame->tf_eip = static_cast<int32_t>(eip);
}

extern "C" int gdb_cpu_signal(int type, int) {
  // Drops bit 0x100 so that a trap number maps alike with or without it: 0x103 becomes 3 and gives
  // SIGTRAP.
  switch (type & ~0x100) {
    case 0:
    case 7:
      return SIGFPE;
    case 1:
    case 3:
    case 10:
      return SIGTRAP;
    case 4:
    case 5:
      return SIGURG;
    case 6:
      return SIGILL;
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
      return SIGSEGV;
    default:
      return SIGEMT;
  }
}
