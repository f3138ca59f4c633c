// Context switch: saving one thread's processor context and resuming
// another's. Every step but the exchange of the registers themselves works
// on the pcb and the per-CPU record; the exchange comes last, so the thread
// resumed sees its own switch return with all its state already in place.

#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/md_var.h"
#include "machine/npx.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/segments.h"
#include "machine/cpuregs.h"
#include "machine/sysarch.h"

#if defined(HALVERN_HOSTED)
__BEGIN_DECLS
void board_context_switch(struct hosted_regs *save, const struct hosted_regs *load);
void board_context_throw(const struct hosted_regs *load) __dead2;
void board_savectx(struct hosted_regs *save);
__END_DECLS
#endif

cpumask_t private_tss;

__BEGIN_DECLS
// Loads %gs; its first instruction is cpu_switch_load_gs, where a bad
// selector faults.
void cpu_load_gs(uint32_t sel);
__END_DECLS

namespace {
constexpr uint32_t kDr7Reserved = 0x0000fc00;  // DR7 bits 10-15
constexpr u_short kTssSel = GSEL(GPROC0_SEL, SEL_KPL);

struct pmap *thread_pmap(struct thread *td) { return &td->td_proc->p_vmspace->vm_pmap; }

void save_dbregs(struct pcb *pcb) {
  pcb->pcb_dr7 = rdr7();
  load_dr7(pcb->pcb_dr7 & kDr7Reserved);  // every breakpoint off
  pcb->pcb_dr6 = rdr6();
  pcb->pcb_dr3 = rdr3();
  pcb->pcb_dr2 = rdr2();
  pcb->pcb_dr1 = rdr1();
  pcb->pcb_dr0 = rdr0();
}

void load_dbregs(const struct pcb *pcb) {
  load_dr6(pcb->pcb_dr6);
  load_dr3(pcb->pcb_dr3);
  load_dr2(pcb->pcb_dr2);
  load_dr1(pcb->pcb_dr1);
  load_dr0(pcb->pcb_dr0);
  load_dr7((rdr7() & kDr7Reserved) | (pcb->pcb_dr7 & ~kDr7Reserved));
}

void install_tss(const struct segment_descriptor *sd) {
  *PCPU_GET(tss_gdt) = *sd;
  ltr(kTssSel);
}

// Makes `td`'s pmap the current one, marked active on this CPU.
void activate_pmap(struct thread *td) {
  struct pmap *pm = thread_pmap(td);
  pm->pm_active |= PCPU_GET(cpumask);
  PCPU_SET(curpmap, pm);
}

// From the task-state step on, the steps shared with cpu_throw.
void switch_in(struct thread *newtd) {
  struct pcb *pcb = newtd->td_pcb;
  if (pcb->pcb_ext != nullptr) {
    private_tss |= PCPU_GET(cpumask);
    install_tss(&pcb->pcb_ext->ext_tssd);
  } else {
    PCPU_GET(common_tss).tss_esp0 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pcb) - 16);
    if (private_tss & PCPU_GET(cpumask)) {
      private_tss &= ~PCPU_GET(cpumask);
      install_tss(PCPU_PTR(common_tssd));
    }
  }
  struct segment_descriptor *fsgs = PCPU_GET(fsgs_gdt);
  fsgs[0] = pcb->pcb_fsd;
  fsgs[1] = pcb->pcb_gsd;

  write_eflags(pcb->pcb_psl);
  PCPU_SET(curpcb, pcb);
  PCPU_SET(curthread, newtd);

  struct proc *p = newtd->td_proc;
  if (p->p_md.md_ldt != nullptr) {
    set_user_ldt(&p->p_md);
  } else if (PCPU_GET(currentldt) != _default_ldt) {
    lldt(static_cast<u_short>(_default_ldt));
    PCPU_SET(currentldt, _default_ldt);
  }
  cpu_load_gs(pcb->pcb_gs);
  if (pcb->pcb_flags & PCB_DBREGS) load_dbregs(pcb);
}
}  // namespace

extern "C" void cpu_switch(struct thread *old, struct thread *newtd) {
  struct pcb *opcb = old->td_pcb;
  // The return point and the callee-saved registers are saved by the
  // register exchange at the end.
  opcb->pcb_gs = rgs();
  opcb->pcb_psl = read_eflags();
  if (opcb->pcb_switchout != nullptr) opcb->pcb_switchout();
  if (opcb->pcb_flags & PCB_DBREGS) save_dbregs(opcb);
  if (PCPU_GET(fpcurthread) == old) npxsave(&opcb->pcb_save);

  struct pcb *npcb = newtd->td_pcb;
  uint32_t cr3 = npcb->pcb_cr3;
  if (cr3 != static_cast<uint32_t>(IdlePTD) && cr3 != rcr3()) {
    load_cr3(cr3);
    struct pmap *cur = PCPU_GET(curpmap);
    if (cur != nullptr) cur->pm_active &= ~PCPU_GET(cpumask);
    activate_pmap(newtd);
  }
  switch_in(newtd);

#if defined(HALVERN_HOSTED)
  board_context_switch(&opcb->pcb_regs, &npcb->pcb_regs);
#else
  // i386: the register exchange of the assembly switch.
  __asm__ __volatile__(
      "movl $1f, 24(%0)\n\t"
      "movl %%ebx, 20(%0)\n\t"
      "movl %%esp, 16(%0)\n\t"
      "movl %%ebp, 12(%0)\n\t"
      "movl %%esi, 8(%0)\n\t"
      "movl %%edi, 4(%0)\n\t"
      "movl 20(%1), %%ebx\n\t"
      "movl 16(%1), %%esp\n\t"
      "movl 12(%1), %%ebp\n\t"
      "movl 8(%1), %%esi\n\t"
      "movl 4(%1), %%edi\n\t"
      "jmp *24(%1)\n"
      "1:"
      :
      : "a"(opcb), "d"(npcb)
      : "ebx", "ecx", "esi", "edi", "memory", "cc");
#endif
}

extern "C" void cpu_throw(struct thread *old, struct thread *newtd) {
  if (old != nullptr) {
    struct pmap *cur = PCPU_GET(curpmap);
    if (cur != nullptr) cur->pm_active &= ~PCPU_GET(cpumask);
  }
  load_cr3(newtd->td_pcb->pcb_cr3);
  activate_pmap(newtd);
  switch_in(newtd);
#if defined(HALVERN_HOSTED)
  board_context_throw(&newtd->td_pcb->pcb_regs);
#else
  struct pcb *npcb = newtd->td_pcb;
  __asm__ __volatile__(
      "movl 20(%0), %%ebx\n\t"
      "movl 16(%0), %%esp\n\t"
      "movl 12(%0), %%ebp\n\t"
      "movl 8(%0), %%esi\n\t"
      "movl 4(%0), %%edi\n\t"
      "jmp *24(%0)"
      :
      : "a"(npcb)
      : "memory");
  __builtin_unreachable();
#endif
}

extern "C" void savectx(struct pcb *pcb) {
#if defined(HALVERN_HOSTED)
  board_savectx(&pcb->pcb_regs);
#else
  __asm__ __volatile__(
      "movl $1f, 24(%0)\n\t"
      "movl %%ebx, 20(%0)\n\t"
      "movl %%esp, 16(%0)\n\t"
      "movl %%ebp, 12(%0)\n\t"
      "movl %%esi, 8(%0)\n\t"
      "movl %%edi, 4(%0)\n"
      "1:" ::"a"(pcb)
      : "memory");
#endif
  pcb->pcb_cr3 = rcr3();
  pcb->pcb_gs = rgs();
  pcb->pcb_psl = read_eflags();

  uint32_t ef = read_eflags();
  disable_intr();
  struct thread *owner = PCPU_GET(fpcurthread);
  if (owner != nullptr) {
    npxsave(&owner->td_pcb->pcb_save);
    bcopy(&owner->td_pcb->pcb_save, &pcb->pcb_save, sizeof(pcb->pcb_save));
  }
  write_eflags(ef);
}
