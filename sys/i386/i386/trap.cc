// What every processor exception means (`trap`), and the system-call
// dispatcher (`syscall`). Both are entered from the entry stubs with the
// frame in place and return into doreti.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/reboot.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/syslog.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"

#include "vm/vm_map.h"

#include "machine/cpufunc.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/icu.h"
#include "machine/md_var.h"
#include "machine/mem_ecc.h"
#include "machine/npx.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/pte.h"
#include "machine/segments.h"
#include "machine/cpuregs.h"
#include "machine/trap.h"
#include "machine/vmparam.h"

// Sorts each exception by the mode it came from. In trap, a user fault ends in a signal or a quiet
// resume through userret, while a kernel fault is repaired at a known recovery point or goes to
// trap_fatal. Page faults of both kinds pass through trap_pfault, which asks vm_fault to map the
// page and falls back to pcb_onfault or a signal number. In syscall the number and arguments are
// fetched from the user stack, the handler runs, and its result is written into the frame. The
// trapframe is the shared state: changing its eip, eflags or registers changes how the interrupted
// code resumes.
__BEGIN_DECLS
int vm_fault(vm_map_t map, vm_offset_t va, int type, int flags);
int useracc(void *addr, int len, int rw);
#if defined(HALVERN_HOSTED)
int board_host_fault_frame(const struct trapframe *frame);
#endif
void get_mapping_info(vm_offset_t va, pd_entry_t **ptepde, pt_entry_t **ptepte);
__END_DECLS

#define KERN_SUCCESS 0
#define KERN_PROTECTION_FAILURE 2
#define VM_PROT_READ 1
#define VM_PROT_WRITE 2
#define VM_FAULT_DIRTY 8

// NMI policy.
extern "C" {
// Applies to an NMI that neither the watchdog nor the hardware check claims.
int kdb_on_nmi = 1;
// Applies to an NMI that the hardware check claims. When 0, a user process is killed instead, and
// kernel code simply carries on.
int panic_on_nmi = 1;
}
SYSCTL_INT(_machdep, OID_AUTO, kdb_on_nmi, CTLFLAG_RW, &kdb_on_nmi, 0, "Go to KDB on NMI");
SYSCTL_INT(_machdep, OID_AUTO, panic_on_nmi, CTLFLAG_RW, &panic_on_nmi, 0, "Panic on NMI");

// The board's check whether its watchdog raised the NMI (the platform's).
extern "C" int panic_on_watchdog_timeout(void);
// The virtual-8086 monitor, vm86_emulate and vm86_trap, is vm86.cc's
// (declared in machine/md_var.h).

// The hardware watchdog's control routine (the platform's) and the second
// this path last petted it.
extern "C" void (*dogreset)(int);
extern "C" {
time_t lastwdogtime;
}

namespace {
// The trace, nested-task and resume bits of eflags, bits 8, 14 and 16.
constexpr uint32_t kTraceFlag = 0x100;

bool watchdog_nmi(void) { return panic_on_watchdog_timeout() != 0; }
bool hardware_nmi(int err) { return isa_nmi(err) != 0; }
bool eccmbe_pending(void) { return qrv_re_eccmbe_nmi != 0; }
void eccmbe_clear(void) { qrv_re_eccmbe_nmi = 0; }

void nmi_to_debugger(struct trapframe *frame) {
  if (kdb_on_nmi) {
    printf("NMI ... going to debugger\n");
    (void)kdb_trap(T_NMI, 0, frame);
  }
}

// A memory-error NMI with a record from the chipset panics with its text.
[[noreturn]] void eccmbe_panic(void) {
  // The text goes to the console before panic starts. Clearing the flag makes eccmbe_pending false
  // for any trap taken while panic runs; the buffer is kept, since panic still prints from it.
  printf("%s", qrv_re_eccmbe_buf);
  qrv_re_eccmbe_nmi = 0;
  panic("%s", qrv_re_eccmbe_buf);
}
constexpr uint32_t kNestedTask = 0x4000;
constexpr uint32_t kResume = 0x10000;

// Indexed by trap number. Check the number against T_MAXTRAP before use, as trap_fatal does.
const char *const trap_msg[T_MAXTRAP + 1] = {
    "",                                 // 0 unused
    "privileged instruction fault",     // 1
    "",                                 // 2
    "breakpoint instruction fault",     // 3
    "",                                 // 4
    "",                                 // 5
    "arithmetic trap",                  // 6
    "",                                 // 7
    "",                                 // 8
    "general protection fault",         // 9
    "trace trap",                       // 10
    "",                                 // 11
    "page fault",                       // 12
    "",                                 // 13
    "alignment fault",                  // 14
    "",                                 // 15
    "",                                 // 16
    "",                                 // 17
    "integer divide fault",             // 18
    "non-maskable interrupt trap",      // 19
    "overflow trap",                    // 20
    "FPU bounds check fault",           // 21
    "FPU device not available",         // 22
    "double fault",                     // 23
    "FPU operand fetch fault",          // 24
    "invalid TSS fault",                // 25
    "segment not present fault",        // 26
    "stack fault",                      // 27
    "machine check trap",               // 28
    "SIMD floating-point exception",    // 29
    "reserved (unknown) fault",         // 30
};

// Where a fault in the common return's restore continues.
const char *doreti_recovery(uint32_t eip) {
  // Restoring a user's segment registers or running iret can fault on a bad selector. A fault
  // leaves eip at the instruction itself, so an exact match with one of these four addresses
  // identifies it. Any other address gives null, and the caller goes on to other recoveries.
  struct {
    const char *at, *fix;
  } const sites[] = {
      {doreti_iret, doreti_iret_fault},
      {doreti_popl_ds, doreti_popl_ds_fault},
      {doreti_popl_es, doreti_popl_es_fault},
      {doreti_popl_fs, doreti_popl_fs_fault},
  };
  for (const auto &s : sites)
    if (eip == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s.at))) return s.fix;
  return nullptr;
}

// There may be no current thread; that counts as not being in a critical section.
bool in_critical(void) { return curthread != nullptr && curthread->td_critnest != 0; }

// Tells update_exec_reason what the number beside it is: a system-call code or a trap type.
enum : uint8_t { kExecSyscall = 1, kExecTrap = 2 };

// A user NMI without a hardware error also restarts or clears this CPU's
// CPU-hog stamp.
void hog_after_nmi(void) {
  if (cpu_hog_checking_enable) {
    check_kernel_exec_time();
  } else if (PCPU_GET(exec_start).sec != 0 || PCPU_GET(exec_start).usec != 0) {
    PCPU_PTR(exec_start)->sec = 0;
    PCPU_PTR(exec_start)->usec = 0;
  }
}

// Pets the hardware watchdog for a marked process, at most once a second.
void pet_watchdog(struct proc *p) {
  // Three conditions have to hold: the process is marked, its suppression count is zero, and the
  // platform has supplied a reset routine.
  if ((p->p_qrvflag & QRVF_WDOG) == 0 || p->p_wdog_suppress != 0 || dogreset == nullptr) return;
  struct timeval now;
  getmicrouptime(&now);
  // lastwdogtime is shared by all marked processes, so the limit of one reset a second applies to
  // them together.
  if (now.tv_sec != lastwdogtime) {
    dogreset(-1);
    lastwdogtime = now.tv_sec;
  }
}

// A thread already inside the tracing code is left out, or writing a trace record could itself
// produce records.
bool tracing(struct thread *td, int facility) {
  return (td->td_proc->p_traceflag & facility) && (td->td_pflags & TDP_INKTRACE) == 0;
}
}  // namespace

// Entry for processor exceptions. Returning resumes the interrupted code from the frame, so for a
// fault the same instruction runs again unless eip was changed.
extern "C" void trap(struct trapframe *frame) {
  struct thread *td = curthread;
  int type = frame->tf_trapno;
  uint32_t eflags = static_cast<uint32_t>(frame->tf_eflags);
  PCPU_GET(cnt).v_trap++;

  // A trap raised while the debugger is active belongs to the debugger and gets none of the normal
  // handling.
  if (kdb_active) {
    kdb_reenter();
    return;
  }

  struct pcb *pcb = PCPU_GET(curpcb);
  // Code at user privilege counts as user, and so does virtual-8086 code, except when the kernel
  // itself started it with PCB_VM86CALL. Faults in such a call are the kernel's to handle, not a
  // reason to signal the process.
  bool user = ISPL(frame->tf_cs) == SEL_UPL ||
              ((eflags & PSL_VM) && !(pcb != nullptr && (pcb->pcb_flags & PCB_VM86CALL)));
  // Traps normally arrive with interrupts enabled. Breakpoints, trace traps and the %gs load in
  // cpu_switch can properly happen with them off, so in the kernel those are not reported. NMIs
  // ignore the interrupt flag and are left out altogether.
  if ((eflags & PSL_I) == 0 && type != T_NMI) {
    if (user) {
      struct proc *p = td->td_proc;
      printf("pid %ld (%s): trap %d with interrupts disabled\n", static_cast<long>(p->p_pid), p->p_comm, type);
    } else if (type != T_BPTFLT && type != T_TRCTRAP &&
               static_cast<uint32_t>(frame->tf_eip) != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cpu_switch_load_gs))) {
      printf("kernel trap %d with interrupts disabled\n", type);
      // A page fault has to wait until its address has been read, and a critical section must stay
      // uninterrupted.
      if (type != T_PAGEFLT && !in_critical()) enable_intr();
    }
  }

  vm_offset_t eva = 0;
  // The fault address is read before interrupts are enabled, because a page fault taken by an
  // interrupt or another thread would overwrite %cr2. Resolving a fault may sleep, which a
  // critical section forbids, so there the fault is fatal.
  if (type == T_PAGEFLT) {
    eva = rcr2();
    if (!in_critical())
      enable_intr();
    else
      trap_fatal(frame, eva);
  }

  if (user) {
    update_exec_reason(td, kExecTrap, static_cast<uint32_t>(type));
    if (cpu_hog_checking_enable) update_exec_start_time();
    // userret gets this earlier tick count, so that it can tell how much system time the trap
    // took.
    u_int sticks = td->td_sticks;
    td->td_frame = frame;
    // The thread runs on its own reference to the credentials; it is refreshed here if the
    // process's have changed since the last entry.
    if (td->td_ucred != td->td_proc->p_ucred) cred_update_thread(td);
    int sig = 0;
    u_long code = 0;
    switch (type) {
      case T_PRIVINFLT:
        sig = SIGILL, code = 1;
        break;
      case T_BPTFLT:
      case T_TRCTRAP:
        // The trace flag is cleared so that the signal handler doesn't start out single-stepping.
        enable_intr();
        frame->tf_eflags &= ~static_cast<int32_t>(kTraceFlag);
        sig = SIGTRAP;
        break;
      case T_ARITHTRAP: {
        // A result of -1 means there is nothing to signal, and the trap ends without passing
        // through userret. Other values become the signal code.
        int c = npxtrap();
        if (c == -1) return;
        sig = SIGFPE, code = static_cast<u_long>(c);
        break;
      }
      case T_PROTFLT:
      case T_STKFLT:
        // Virtual-8086 code faults on privileged instructions by design. vm86_emulate returns 0
        // when it has carried the instruction out, and otherwise the number of the signal to send.
        if (eflags & PSL_VM) {
          int r = vm86_emulate(reinterpret_cast<struct trapframe_vm86 *>(frame));
          if (r == 0) goto out;
          sig = r;
          break;
        }
        sig = SIGBUS, code = static_cast<u_long>(frame->tf_err + 30);
        break;
      case T_PAGEFLT: {
        if (td->td_pflags & TDP_SA) thread_user_enter(td);
        // Zero means the page is now mapped and the instruction can run again; a positive result
        // is the signal number.
        int r = trap_pfault(frame, 1, eva);
        if (r == -1) return;
        if (r == 0) goto out;
        sig = r, code = T_PAGEFLT;
        break;
      }
      case T_DIVIDE:
        sig = SIGFPE, code = 2;
        break;
      case T_NMI: {
        // The sources are tried in order: the watchdog, then the hardware, then whatever remains,
        // which goes to the debugger.
        if (watchdog_nmi()) goto out;
        if (!hardware_nmi(frame->tf_err)) {
          nmi_to_debugger(frame);
          hog_after_nmi();
          return;
        }
        if (panic_on_nmi) {
          if (eccmbe_pending()) eccmbe_panic();
          panic("NMI indicates hardware failure");
        }
        // With no panic, the record is dropped here so that a later NMI doesn't report it as its
        // own.
        eccmbe_clear();
        struct proc *p = td->td_proc;
        kern_log(LOG_CRIT, "NMI indicates hardware failure - delivering SIGKILL to pid %lu (%s)\n",
            static_cast<u_long>(p->p_pid), p->p_comm);
        sig = SIGKILL, code = T_NMI;
        break;
      }
      case T_OFLOW:
        sig = SIGFPE, code = 1;
        break;
      case T_BOUND:
        sig = SIGFPE, code = 8;
        break;
      case T_DNA:
        // A nonzero result means the FPU is ready for this thread, and the faulting instruction
        // runs again on return.
        if (npxdna() != 0) return;
        sig = SIGFPE, code = 6;
        break;
      case T_FPOPFLT:
        sig = SIGILL, code = 24;
        break;
      case T_XMMFLT:
        sig = SIGFPE;
        break;
      default:
        sig = SIGBUS, code = static_cast<u_long>(frame->tf_err + 30);
        break;
    }
    // Lets the process's system-call ABI replace the signal with its own number. It runs after the
    // switch, so it sees the signal chosen there, even 0; a result of 0 sends nothing.
    if (td->td_proc->p_sysent != nullptr && td->td_proc->p_sysent->sv_transtrap != nullptr)
      sig = td->td_proc->p_sysent->sv_transtrap(sig, type);
    if (sig != 0) trapsignal(td, sig, code);
  out:
    userret(td, frame, sticks);
    return;
  }

  // From here on the trap came from the kernel or from a virtual-8086 call the kernel made. A case
  // that recovers returns; one that breaks ends in trap_fatal.
  switch (type) {
    case T_PAGEFLT:
      (void)trap_pfault(frame, 0, eva);
      return;
    case T_STKFLT:
      if (eflags & PSL_VM) {
        // What the monitor can't emulate goes to vm86_trap, which ends the call instead of
        // signalling a process.
        if (vm86_emulate(reinterpret_cast<struct trapframe_vm86 *>(frame)) != 0) vm86_trap(reinterpret_cast<struct trapframe_vm86 *>(frame));
        return;
      }
      break;
    case T_PROTFLT:
      if (eflags & PSL_VM) {
        if (vm86_emulate(reinterpret_cast<struct trapframe_vm86 *>(frame)) != 0) vm86_trap(reinterpret_cast<struct trapframe_vm86 *>(frame));
        return;
      }
      [[fallthrough]];
    case T_SEGNPFLT:
      // None of the recoveries below fit a virtual-8086 call, whose eip is an offset in a
      // real-mode segment and could match a kernel address by chance.
      if (pcb != nullptr && (pcb->pcb_flags & PCB_VM86CALL)) break;
      // The thread being resumed has a %gs selector that is no longer valid, for instance because
      // its LDT entry was freed. switch_in sets curpcb before loading %gs, so this pcb is already
      // that of the incoming thread, and zeroing its selector discards the bad value.
      if (static_cast<uint32_t>(frame->tf_eip) == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cpu_switch_load_gs))) {
        pcb->pcb_gs = 0;
        return;
      }
      // In an interrupt handler, pcb_onfault belongs to the code that was interrupted. Jumping
      // there would abandon the handler halfway.
      if (td != nullptr && td->td_intr_nesting_level != 0) break;
      if (const char *fix = doreti_recovery(static_cast<uint32_t>(frame->tf_eip)); fix != nullptr) {
        frame->tf_eip = static_cast<int32_t>(reinterpret_cast<uintptr_t>(fix));
        return;
      }
      // Kernel code that touches user memory leaves a recovery address in pcb_onfault, where
      // execution goes on as a failed access.
      if (pcb != nullptr && pcb->pcb_onfault != 0) {
        frame->tf_eip = static_cast<int32_t>(pcb->pcb_onfault);
        return;
      }
      break;
    case T_BPTFLT:
      if (kdb_trap(type, 0, frame) != 0) return;
      break;
    case T_TRCTRAP: {
      uint32_t eip = static_cast<uint32_t>(frame->tf_eip);
      // A call gate, unlike an interrupt gate, doesn't clear the trace flag. A user program
      // stepping through its system call therefore traps in the kernel, on the gate's first
      // instructions.
      uint32_t gate = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&IDTVEC(lcall_syscall)));
      if (eip == gate) return;  // single-stepping on into the call gate
      if (eip == gate + 1) {    // the flags are saved: stop stepping
        frame->tf_eflags &= ~static_cast<int32_t>(kTraceFlag);
        return;
      }
      // A user's hardware breakpoint can fire when the kernel touches the watched address on the
      // user's behalf. The four hit bits in DR6 are cleared, so that they aren't taken for a later
      // event, and the kernel goes on.
      if (user_dbreg_trap() != 0 && !(pcb != nullptr && (pcb->pcb_flags & PCB_VM86CALL))) {
        load_dr6(rdr6() & ~0xfu);
        return;
      }
      if (kdb_trap(type, 0, frame) != 0) return;
      break;
    }
    case T_DNA:
      if (npxdna() != 0) return;
      break;
    case T_TSSFLT:
      // With the nested-task flag set, iret tries to return to another task and faults. Clearing
      // the flag lets the same iret run again as an ordinary return.
      if (eflags & kNestedTask) {
        frame->tf_eflags &= ~static_cast<int32_t>(kNestedTask);
        return;
      }
      break;
    case T_NMI:
      if (watchdog_nmi()) return;
      if (!hardware_nmi(frame->tf_err)) {
        nmi_to_debugger(frame);
        return;
      }
      // Breaking out leads to trap_fatal, which panics with the memory-error record if there is
      // one.
      if (panic_on_nmi) break;
      eccmbe_clear();
      return;
    default:
      break;
  }
  // Comes back only when the debugger has dealt with the trap. The memory-error record is then
  // dropped, as the machine keeps running.
  trap_fatal(frame, eva);
  eccmbe_clear();
}

// Resolves a page fault. Returns 0 when execution can resume, including through pcb_onfault; a
// signal number for a user fault; and -1 when a fatal kernel fault was continued from the
// debugger.
extern "C" int trap_pfault(struct trapframe *frame, int usermode, vm_offset_t eva) {
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  vm_offset_t va = trunc_page(eva);
  // Stays at failure when vm_fault isn't called: for a user access to a kernel address, or when
  // there is no process address space.
  int rv = 1;  // failure
  bool write = frame->tf_err & PGEX_W;
#if defined(HALVERN_HOSTED)
  // A host fault is an access to the kernel window; the software page walk
  // of user memory reports user-layout addresses.
  bool kernel_space = board_host_fault_frame(frame) != 0 || va >= VM_USER_KERNBASE;
#else
  bool kernel_space = va >= VM_USER_KERNBASE;
#endif
  if (kernel_space) {
    // Kernel space: a user access never reaches vm_fault.
    if (!usermode) rv = vm_fault(kernel_map, va, write ? VM_PROT_WRITE : VM_PROT_READ, 0);
  } else if (p != nullptr && p->p_vmspace != nullptr) {
    // vm_fault may sleep, so the process mutex can't be held across it. The raised p_lock count
    // holds the process in the meantime, and it has to be lowered on success and failure alike.
    PROC_LOCK(p);
    p->p_lock++;
    PROC_UNLOCK(p);
    rv = vm_fault(&p->p_vmspace->vm_map, va, write ? VM_PROT_WRITE : VM_PROT_READ, write ? VM_FAULT_DIRTY : 0);
    PROC_LOCK(p);
    p->p_lock--;
    PROC_UNLOCK(p);
  }
  if (rv == KERN_SUCCESS) return 0;
  if (!usermode) {
    struct pcb *pcb = PCPU_GET(curpcb);
    // The same rule as in trap: the recovery address is used only outside interrupt handlers.
    if (td != nullptr && td->td_intr_nesting_level == 0 && pcb != nullptr && pcb->pcb_onfault != 0) {
      frame->tf_eip = static_cast<int32_t>(pcb->pcb_onfault);
      return 0;
    }
    trap_fatal(frame, eva);
    return -1;
  }
  // The log reads the fault flags from tf_err, so it has to come before tf_err is overwritten with
  // the fault address.
  log_bad_page_fault(frame, eva);
  frame->tf_err = static_cast<int32_t>(eva);
  // SIGBUS when a mapping exists but forbids the access; SIGSEGV for other failures, such as an
  // unmapped address.
  return rv == KERN_PROTECTION_FAILURE ? SIGBUS : SIGSEGV;
}

// Prints the state of the trap and then panics. It returns only if the debugger reports the trap
// handled, so callers need a way to go on.
extern "C" void trap_fatal(struct trapframe *frame, vm_offset_t eva) {
  int type = frame->tf_trapno;
  uint32_t eflags = static_cast<uint32_t>(frame->tf_eflags);
  bool user_frame = ISPL(frame->tf_cs) == SEL_UPL || (eflags & PSL_VM);
  printf("\n\nFatal trap %d: %s while in %s mode\n", type, type <= T_MAXTRAP ? trap_msg[type] : "UNKNOWN",
         (eflags & PSL_VM) ? "vm86" : ISPL(frame->tf_cs) == SEL_UPL ? "user" : "kernel");
  if (type == T_PAGEFLT) {
    printf("fault virtual address\t= 0x%x\n", static_cast<u_int>(eva));
    printf("fault code\t\t= %s %s, %s\n", (frame->tf_err & PGEX_U) ? "user" : "supervisor",
           (frame->tf_err & PGEX_W) ? "write" : "read",
           (frame->tf_err & PGEX_P) ? "protection violation" : "page not present");
  }
  printf("instruction pointer\t= 0x%x:0x%x\n", static_cast<u_int>(frame->tf_cs & 0xffff),
         static_cast<u_int>(frame->tf_eip));
  u_int ss, esp;
  // The processor pushes ss and esp only when the trap changes privilege level. For a kernel trap
  // those slots aren't part of the frame, and the address where tf_esp would be is the stack
  // pointer before the trap.
  if (user_frame) {
    ss = frame->tf_ss & 0xffff;
    esp = static_cast<u_int>(frame->tf_esp);
  } else {
    ss = KDSEL;
    esp = static_cast<u_int>(reinterpret_cast<uintptr_t>(&frame->tf_esp));
  }
  printf("stack pointer\t        = 0x%x:0x%x\n", ss, esp);
  printf("frame pointer\t        = 0x%x:0x%x\n", ss, static_cast<u_int>(frame->tf_ebp));
  struct soft_segment_descriptor softseg;
  sdtossd(&gdt[IDXSEL(frame->tf_cs & 0xffff)].sd, &softseg);
  printf("code segment\t\t= base 0x%x, limit 0x%x, type 0x%x\n", softseg.ssd_base, softseg.ssd_limit,
         static_cast<u_int>(softseg.ssd_type));
  printf("\t\t\t= DPL %d, pres %d, def32 %d, gran %d\n", softseg.ssd_dpl, softseg.ssd_p, softseg.ssd_def32,
         softseg.ssd_gran);
  printf("processor eflags\t= ");
  if (eflags & kTraceFlag) printf("trace trap, ");
  if (eflags & PSL_I) printf("interrupt enabled, ");
  if (eflags & kNestedTask) printf("nested task, ");
  if (eflags & kResume) printf("resume, ");
  if (eflags & PSL_VM) printf("vm86, ");
  // The I/O privilege level is in bits 12 and 13: eflags 0x3202 gives 3.
  printf("IOPL = %d\n", static_cast<int>((eflags >> 12) & 3));
  printf("current process\t\t= ");
  struct thread *td = curthread;
  if (td != nullptr && td->td_proc != nullptr)
    printf("%lu (%s)\n", static_cast<u_long>(td->td_proc->p_pid), td->td_proc->p_comm);
  else
    printf("Idle\n");
  if (debugger_on_panic || kdb_active) {
    // Interrupts stay off while the debugger has control. The saved flags then put them back as
    // they were, on or off.
    uint32_t ef = read_eflags();
    disable_intr();
    int handled = kdb_trap(type, 0, frame);
    write_eflags(ef);
    if (handled != 0) return;
  }
  printf("trap number\t\t= %d\n", type);
  // Must come before trap_msg is indexed below.
  if (type > T_MAXTRAP) panic("unknown/reserved trap");
  if (type == T_NMI && eccmbe_pending()) eccmbe_panic();
  panic("%s", trap_msg[type]);
}

// The esp and ss values mean something only for a frame from user mode; log_bad_page_fault, which
// calls this, is used for such frames.
extern "C" void trap_frame_dump(struct trapframe *frame) {
  kern_log(LOG_ERR, "Trapframe Register Dump:\n");
  kern_log(LOG_ERR, "\teax: %08x\tecx: %08x\tedx: %08x\tebx: %08x\n", frame->tf_eax, frame->tf_ecx, frame->tf_edx,
           frame->tf_ebx);
  kern_log(LOG_ERR, "\tesp: %08x\tebp: %08x\tesi: %08x\tedi: %08x\n", frame->tf_esp, frame->tf_ebp, frame->tf_esi,
           frame->tf_edi);
  kern_log(LOG_ERR, "\teip: %08x\teflags: %08x\n", frame->tf_eip, frame->tf_eflags);
  kern_log(LOG_ERR, "\tcs: %04x\tss: %04x\tds: %04x\tes: %04x\n", frame->tf_cs, frame->tf_ss, frame->tf_ds,
           frame->tf_es);
  kern_log(LOG_ERR, "\tfs: %04x\ttrapno: %08x\terr: %08x\n", frame->tf_fs, frame->tf_trapno, frame->tf_err);
}

// The page-directory and page-table entries of a user address in the
// current address space (the table entry is NULL when the directory entry
// is empty or maps a 4 MiB page).
extern "C" void get_mapping_info(vm_offset_t va, pd_entry_t **ptepde, pt_entry_t **ptepte) {
#if defined(HALVERN_HOSTED)
  // User directories exist only in physical memory here.
  uint32_t cr3 = rcr3() & PG_FRAME;
  // The top bits of the address pick a 4-byte directory entry, and the next ten pick the table
  // entry. Address 0x00401000 uses directory entry 1 and table entry 1, each at byte offset 4.
  auto *pde = static_cast<pd_entry_t *>(board_phys(cr3 + 4u * (va >> PDRSHIFT), 4));
  *ptepde = pde;
  *ptepte = nullptr;
  if (*pde != 0 && !(*pde & PG_PS))
    *ptepte = static_cast<pt_entry_t *>(board_phys((*pde & PG_FRAME) + 4u * ((va >> PAGE_SHIFT) & (NPTEPG - 1)), 4));
#else
  // The current address space's tables through the recursive slot.
  pd_entry_t *pde = &PTD[va >> PDRSHIFT];
  *ptepde = pde;
  *ptepte = nullptr;
  if (*pde != 0 && !(*pde & PG_PS)) *ptepte = vtopte(va);
#endif
}

// Reports a user page fault that could not be resolved. It needs a current thread, and tf_err must
// still hold the original fault flags.
extern "C" void log_bad_page_fault(struct trapframe *frame, vm_offset_t eva) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  uint32_t eip = static_cast<uint32_t>(frame->tf_eip);
  kern_log(LOG_ERR,
           "BAD_PAGE_FAULT: pid %d (%s), uid %d: pc 0x%x got a %s fault at 0x%x, x86 fault flags = 0x%x\n",
           static_cast<int>(p->p_pid), p->p_comm, p->p_ucred != nullptr ? static_cast<int>(p->p_ucred->cr_uid) : -1,
           eip, (frame->tf_err & PGEX_W) ? "write" : "read", static_cast<u_int>(eva), static_cast<u_int>(frame->tf_err));
  trap_frame_dump(frame);
  pd_entry_t *pde;
  pt_entry_t *pte;
  // Looks up the mapping of the program counter, not of the fault address. pte may come back null,
  // so the messages print 0 for it.
  get_mapping_info(eip, &pde, &pte);
  if (useracc(reinterpret_cast<void *>(static_cast<uintptr_t>(eip)), 16, VM_PROT_READ)) {
    kern_log(LOG_ERR, "Page table info for PC address 0x%x: PDE = 0x%x, PTE = %x\n", eip, *pde,
             pte != nullptr ? *pte : 0);
    uint8_t bytes[16];
    // Fetches one byte at a time, so code that ends at an unmapped page still yields the bytes
    // before it.
    int n = 0;
    while (n < 16 && copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(eip + n)), &bytes[n], 1) == 0) n++;
    if (n > 0) {
      char line[16 * 3 + 1];
      // Each byte takes two digits and a space, and the next call overwrites the terminator. With
      // 16 bytes the last call fills positions 45 to 48, the end of the 49-byte buffer.
      for (int i = 0; i < n; i++) snprintf(line + 3 * i, 4, "%02x ", bytes[i]);
      kern_log(LOG_ERR, "Dumping %d bytes starting at PC address 0x%x:\n    ", n, eip);
      kern_log(LOG_ERR, "%s\n", line);
    } else {
      kern_log(LOG_ERR, "Could not access any data at PC\n");
    }
  } else {
    kern_log(LOG_ERR, "PC address 0x%x is inaccessible, PDE = 0x%x, PTE = 0x%x\n", eip, *pde,
             pte != nullptr ? *pte : 0);
  }
}

// Entry for system calls. Every path reaches the end, where userret runs and exit events are
// reported; errors are passed back in the frame.
extern "C" void syscall(struct trapframe *frame) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  PCPU_GET(cnt).v_syscall++;
  u_int sticks = td->td_sticks;
  td->td_frame = frame;
  if (td->td_ucred != p->p_ucred) cred_update_thread(td);
  if (p->p_flag & P_SA) thread_user_enter(td);

  // Skips the return address that the user's library stub left on the stack, so params points at
  // the first argument.
  uint32_t params = static_cast<uint32_t>(frame->tf_esp) + 4;
  u_int code = static_cast<u_int>(frame->tf_eax);
  uint32_t orig_eflags = static_cast<uint32_t>(frame->tf_eflags);
  int32_t args[8];
  const struct sysentvec *sv = p->p_sysent;

  // An ABI's own hook may find the arguments elsewhere. It can fill args itself and set params to
  // 0, which makes the copyin below do nothing.
  if (sv->sv_prepsyscall != nullptr) {
    sv->sv_prepsyscall(frame, args, &code, &params);
  } else if (code == SYS_syscall) {
    code = static_cast<u_int>(fuword(reinterpret_cast<const void *>(static_cast<uintptr_t>(params))));
    params += 4;
  } else if (code == SYS___syscall) {
    code = static_cast<u_int>(fuword(reinterpret_cast<const void *>(static_cast<uintptr_t>(params))));
    params += 8;
  }
  update_exec_reason(td, kExecSyscall, code);
  if (cpu_hog_checking_enable) update_exec_start_time();
  if (sv->sv_mask != 0) code &= sv->sv_mask;
  // A number outside the table goes to entry 0 and so still has a handler to run.
  const struct sysent *callp = code >= static_cast<u_int>(sv->sv_size) ? &sv->sv_table[0] : &sv->sv_table[code];
  // sy_narg combines the argument count with flag bits. The count must not exceed the eight words
  // of args.
  u_int narg = callp->sy_narg & SYF_ARGMASK;
  pet_watchdog(p);

  int error = 0;
  if (params != 0 && narg != 0)
    error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(params)), args, narg * sizeof(int32_t));
  // Done even when the copyin failed, so the attempt still shows up in the trace.
  if (tracing(td, KTRFAC_SYSCALL)) ktrsyscall(static_cast<int>(code), static_cast<int>(narg), args);
  // Handlers not marked as safe for several processors run under Giant, which is held until the
  // result is in the frame.
  bool giant = (callp->sy_narg & SYF_MPSAFE) == 0;
  if (giant) mtx_lock(&Giant);
  if (error == 0) {
    td->td_retval[0] = 0;
    // Starts from the caller's edx, so a handler that sets only the first result leaves that
    // register unchanged.
    td->td_retval[1] = frame->tf_edx;
    if (p->p_stops & S_SCE) {
      PROC_LOCK(p);
      stopevent(p, S_SCE, narg);
      PROC_UNLOCK(p);
    }
    if ((p->p_flag & P_TRACED) && (p->p_stops & S_PT_SCE)) {
      PROC_LOCK(p);
      ptracestop(td, SIGTRAP);
      PROC_UNLOCK(p);
    }
    error = sysent_handler(callp)(td, args);
  }
  switch (error) {
    case 0:
      frame->tf_eax = td->td_retval[0];
      frame->tf_edx = td->td_retval[1];
      frame->tf_eflags &= ~static_cast<int32_t>(PSL_C);
      break;
    case ERESTART:
      // Moves eip back over the instruction that entered the kernel, so that the call is made
      // again. For this the entry stub has to leave the length of that instruction in tf_err.
      frame->tf_eip -= frame->tf_err;
      break;
    // The handler has set up the frame itself, as a signal return does, so the registers must not
    // be touched.
    case EJUSTRETURN:
      break;
    default:
      // Translates the error for a foreign ABI; a value outside its table becomes -1. The carry
      // flag tells the user's stub that eax holds an error and not a result.
      if (sv->sv_errsize != 0) error = error >= 0 && error < sv->sv_errsize ? sv->sv_errtbl[error] : -1;
      frame->tf_eax = error;
      frame->tf_eflags |= PSL_C;
      break;
  }
  if (giant) mtx_unlock(&Giant);
  // Tests the flags saved at entry, since the handler may have replaced the frame's. A program
  // that was stepping gets its SIGTRAP here, after the whole call, as one step.
  if ((orig_eflags & kTraceFlag) && !(orig_eflags & PSL_VM)) {
    frame->tf_eflags &= ~static_cast<int32_t>(kTraceFlag);
    trapsignal(td, SIGTRAP, 0);
  }
  userret(td, frame, sticks);
  if (tracing(td, KTRFAC_SYSRET)) ktrsysret(static_cast<int>(code), error, td->td_retval[0]);
  // The exit stops come after userret, so a debugger sees the call with its results in place. The
  // process mutex is held around each stop.
  if (p->p_stops & S_SCX) {
    PROC_LOCK(p);
    stopevent(p, S_SCX, code);
    PROC_UNLOCK(p);
  }
  if ((p->p_flag & P_TRACED) && (p->p_stops & S_PT_SCX)) {
    PROC_LOCK(p);
    ptracestop(td, SIGTRAP);
    PROC_UNLOCK(p);
  }
}
