// Machine side of thread and process life: where a thread's pcb and frame
// sit on its kernel stack, the context a forked or upcall thread first
// runs in, what exit releases, TLS bases and machine reset.

#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"

#include "machine/bus_dma.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/npx.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "machine/cpuregs.h"
#include "machine/sysarch.h"
#include "machine/user_mode.h"
#include "sys/mutex.h"
#include "vm/vm_kern.h"
#include "vm/vm_kushmem.h"
#include "vm/vm_page.h"
#include "vm/pmap.h"
#include "sys/msgbuf.h"

namespace {
constexpr uint32_t kNewThreadFlags = PSL_RESERVED;  // interrupts off
constexpr uint32_t kSpinSavedFlags = PSL_RESERVED | PSL_I;
constexpr uint32_t kTraceFlag = 0x100;
constexpr vm_offset_t kKushmemUser = 0xbfbff000;  // the kernel-user shared page

vm_offset_t kstack_top(const struct thread *td) { return td->td_kstack + ptoa(static_cast<vm_offset_t>(td->td_kstack_pages)); }

// A forked or upcall thread's first function, as fork_exit calls every
// thread's: the argument is the thread.
void fork_return_entry(void *td, struct trapframe *frame) { fork_return(static_cast<struct thread *>(td), frame); }

// The context a new thread resumes in: fork_trampoline, which runs
// func(arg, frame) and then returns to user mode through the frame.
void set_trampoline(struct thread *td, void (*func)(void *, struct trapframe *), void *arg) {
  struct pcb *pcb = td->td_pcb;
  uintptr_t frame = reinterpret_cast<uintptr_t>(td->td_frame);
#if defined(HALVERN_HOSTED)
  struct hosted_regs *r = &pcb->pcb_regs;
  r->hr_r12 = reinterpret_cast<uintptr_t>(func);  // the i386 esi
  r->hr_rbx = reinterpret_cast<uintptr_t>(arg);   // the i386 ebx
  r->hr_r13 = frame;
  r->hr_rbp = 0;
  r->hr_rsp = (frame & ~uintptr_t(15)) - 16;
  r->hr_rip = reinterpret_cast<uintptr_t>(&fork_trampoline);
  r->hr_fake_stack = nullptr;
  r->hr_stack_bottom = reinterpret_cast<const void *>(td->td_kstack);
  r->hr_stack_size = ptoa(static_cast<size_t>(td->td_kstack_pages));
  // A new thread starts with the FPU controls of the kernel's first one.
  __asm__ __volatile__("stmxcsr %0; fnstcw %1" : "=m"(r->hr_mxcsr), "=m"(r->hr_fpucw));
#else
  pcb->pcb_edi = 0;
  pcb->pcb_esi = reinterpret_cast<uint32_t>(func);
  pcb->pcb_ebp = 0;
  pcb->pcb_esp = frame - 4;
  pcb->pcb_ebx = reinterpret_cast<uint32_t>(arg);
  pcb->pcb_eip = reinterpret_cast<uint32_t>(&fork_trampoline);
#endif
}

void place_pcb(struct thread *td) {
  vm_offset_t top = kstack_top(td);
  td->td_pcb = reinterpret_cast<struct pcb *>(top - PCB_SIZE);
  td->td_frame = reinterpret_cast<struct trapframe *>(top - PCB_SIZE - KSTACK_FRAME_GAP - sizeof(struct trapframe));
}

uint32_t page_directory_pa(struct proc *p) { return static_cast<uint32_t>(p->p_vmspace->vm_pmap.pm_pdirpa); }
}  // namespace

extern "C" void cpu_thread_setup(struct thread *td) {
  place_pcb(td);
  td->td_pcb->pcb_ext = nullptr;
}

extern "C" void cpu_fork(struct thread *td1, struct proc *p2, struct thread *td2, int flags) {
  struct proc *p1 = td1->td_proc;
  if ((flags & RFPROC) == 0) {
    // No new process: an LDT shared with others becomes the caller's own,
    // unless memory stays shared.
    struct mdproc *mdp1 = &p1->p_md;
    if ((flags & RFMEM) == 0 && mdp1->md_ldt != nullptr && mdp1->md_ldt->ldt_refcnt > 1) {
      struct proc_ldt *shared = mdp1->md_ldt;
      struct proc_ldt *own = user_ldt_alloc(mdp1, shared->ldt_len);
      if (own == nullptr) panic("could not copy LDT");
      mdp1->md_ldt = own;
      set_user_ldt(mdp1);
      mtx_unlock_spin(&sched_lock);
      struct thread tmp = {};
      struct proc tmpp = {};
      tmpp.p_md.md_ldt = shared;
      tmp.td_proc = &tmpp;
      user_ldt_free(&tmp);  // drops this process's reference on the shared one
    }
    return;
  }

  struct pcb *pcb1 = td1->td_pcb;
  if (td1 == curthread) pcb1->pcb_gs = rgs();
  uint32_t ef = read_eflags();
  disable_intr();
  if (PCPU_GET(fpcurthread) == td1) npxsave(&pcb1->pcb_save);
  write_eflags(ef);

  place_pcb(td2);
  struct pcb *pcb2 = td2->td_pcb;
  bcopy(pcb1, pcb2, sizeof(*pcb2));
  p2->p_md.md_ldt = p1->p_md.md_ldt;

  bcopy(td1->td_frame, td2->td_frame, sizeof(struct trapframe));
  td2->td_frame->tf_eax = 0;
  td2->td_frame->tf_eflags &= ~static_cast<int32_t>(PSL_C);
  td2->td_frame->tf_edx = 1;
  if ((p1->p_pfsflags & PF_FORK) == 0) td2->td_frame->tf_eflags &= ~static_cast<int32_t>(kTraceFlag);

  pcb2->pcb_cr3 = page_directory_pa(p2);
  set_trampoline(td2, fork_return_entry, td2);
  pcb2->pcb_psl = kNewThreadFlags;
  pcb2->pcb_gs = rgs();
  pcb2->pcb_ext = nullptr;

  mtx_lock_spin(&sched_lock);
  struct mdproc *mdp2 = &p2->p_md;
  if (mdp2->md_ldt != nullptr) {
    if (flags & RFMEM) {
      mdp2->md_ldt->ldt_refcnt++;
    } else {
      struct proc_ldt *copy = user_ldt_alloc(mdp2, mdp2->md_ldt->ldt_len);
      if (copy == nullptr) panic("could not copy LDT");
      mdp2->md_ldt = copy;
    }
  }
  mtx_unlock_spin(&sched_lock);

  td2->td_md.md_spinlock_count = 1;
  td2->td_md.md_saved_flags = kSpinSavedFlags;

  kushmem_fork(p1, p2, kKushmemUser);
  kuackmem_fork_init(p2);
#if defined(HALVERN_HOSTED)
  user_fork(td1, td2);
#endif
}

extern "C" void cpu_exit(struct thread *td) {
  if (td->td_proc->p_md.md_ldt != nullptr) {
    td->td_pcb->pcb_gs = static_cast<uint32_t>(_udatasel);
    load_gs(static_cast<u_short>(_udatasel));
    user_ldt_free(td);
  }
}

extern "C" void cpu_thread_clean(struct thread *td) {
  struct pcb *pcb = td->td_pcb;
  if (pcb->pcb_ext != nullptr) {
    kmem_free(kernel_map, reinterpret_cast<vm_offset_t>(pcb->pcb_ext), PCB_EXT_SIZE);
    pcb->pcb_ext = nullptr;
  }
}

extern "C" void cpu_set_fork_handler(struct thread *td, void (*func)(void *, struct trapframe *), void *arg) {
  set_trampoline(td, func, arg);
}

extern "C" void cpu_thread_exit(struct thread *td) {
  struct pcb *pcb = td->td_pcb;
  if (td == PCPU_GET(fpcurthread)) npxdrop();
  if (pcb->pcb_flags & PCB_DBREGS) {
    reset_dbregs();
    pcb->pcb_flags &= ~PCB_DBREGS;
  }
#if defined(HALVERN_HOSTED)
  user_thread_exit(td);
#endif
}

extern "C" void cpu_thread_swapin(struct thread *) {}
extern "C" void cpu_thread_swapout(struct thread *) {}

extern "C" void cpu_set_upcall(struct thread *td, struct thread *td0) {
  struct pcb *pcb2 = td->td_pcb;
  bcopy(td0->td_pcb, pcb2, sizeof(*pcb2));
  pcb2->pcb_flags &= ~(PCB_NPXTRAP | PCB_NPXINITDONE);
  bcopy(td0->td_frame, td->td_frame, sizeof(struct trapframe));
  pcb2->pcb_cr3 = page_directory_pa(td->td_proc);
  set_trampoline(td, fork_return_entry, td);
  pcb2->pcb_psl &= ~PSL_I;
  pcb2->pcb_gs = 0;
  pcb2->pcb_ext = nullptr;
#if defined(HALVERN_HOSTED)
  // The new thread has no native stack image or kernel entries of its own;
  // the copy named the creator's.
  pcb2->pcb_user = {};
#endif
  td->td_md.md_spinlock_count = 1;
  td->td_md.md_saved_flags = kSpinSavedFlags;
}

// Makes td start in user mode at entry with arg as its one argument, on
// the stack [ss_sp, ss_sp + ss_size): the argument sits just above the
// return address slot at the 16-byte aligned top.
extern "C" void cpu_set_upcall_kse(struct thread *td, uint32_t entry, uint32_t arg,
                                   const struct __sigaltstack *stack) {
  cpu_thread_clean(td);
  struct trapframe *tf = td->td_frame;
  uint32_t sp = ((stack->ss_sp + stack->ss_size - 4) & ~0xfu) - 4;
  tf->tf_ebp = 0;
  tf->tf_esp = static_cast<int32_t>(sp);
  tf->tf_eip = static_cast<int32_t>(entry);
  (void)suword(reinterpret_cast<void *>(static_cast<uintptr_t>(sp + 4)), static_cast<int32_t>(arg));
}

extern "C" int cpu_set_user_tls(struct thread *td, uint32_t base) {
  struct segment_descriptor sd = {};
  sd.sd_lobase = base & 0xffffff;
  sd.sd_hibase = (base >> 24) & 0xff;
  sd.sd_lolimit = 0xffff;
  sd.sd_hilimit = 0xf;
  sd.sd_type = SDT_MEMRWA;
  sd.sd_dpl = SEL_UPL;
  sd.sd_p = 1;
  sd.sd_def32 = 1;
  sd.sd_gran = 1;
  critical_enter();  // no switch between the pcb and the GDT slot
  td->td_pcb->pcb_gsd = sd;
  if (td == curthread) {
    PCPU_GET(fsgs_gdt)[1] = sd;
    load_gs(GSEL(GUGS_SEL, SEL_UPL));
  }
  critical_exit();
  return 0;
}

// The VM software interrupt: bus-DMA loads waiting for bounce pages.
extern "C" void swi_vm(void *) {
  if (busdma_swi_pending != 0) busdma_swi();
}

extern "C" bool is_physical_memory(vm_paddr_t addr) { return !(addr >= 0xa0000 && addr <= 0xfffff); }

// The physical address behind a kernel virtual address; nothing mapped
// there is a broken caller.
extern "C" vm_paddr_t kvtop(vm_offset_t va) {
  vm_paddr_t pa = pmap_kextract(va);
  if (pa == 0) panic("kvtop: zero page frame");
  return pa;
}

// Clears the physical memory in use before a reboot that asked for it:
// every page of the page array below Maxmem, then the message buffer's
// data and its sequence (its header keeps size and magic, so that the
// reset's own lines still have a buffer to go to).
extern "C" void fips_clear_memory(void) {
  for (long pn = first_page; pn < static_cast<long>(Maxmem); pn++) {
    long i = pn - first_page;
    if (i >= vm_page_array_size) break;
    vm_page_t m = &vm_page_array[i];
    if (m->phys_addr != 0) pmap_zero_page(m);
  }
  if (msgbufp != nullptr) msgbuf_clear(msgbufp);
}
