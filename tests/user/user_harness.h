#pragma once
// Runs hosted user programs over a user_space (tests/trap/user_space.h):
// the descriptor tables and gates through which a program enters the
// kernel, a kernel stack for the space's thread, and the switch into a
// program and back here when it ends. Used by the user-mode tests and the
// system-call benchmark.

#include <cstring>

#include "board.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "machine/user_mode.h"
#include "user.h"
#include "user_space.h"

extern "C" {
void board_context_switch(struct hosted_regs *save, const struct hosted_regs *load);
void board_context_throw(const struct hosted_regs *load) __attribute__((noreturn));
void board_context_started(void);
void setidt(int idx, inthand_t *func, int typ, int dpl, int selec);
void cpu_thread_setup(struct thread *td);
}

namespace user_harness {

constexpr int kStackPages = 16;
alignas(4096) inline unsigned char kstack[kStackPages * PAGE_SIZE];
inline struct hosted_regs caller;  // where a program's end comes back to
inline int end_how;                // USER_END_* of the last program

inline void program_ended(int how) {
  end_how = how;
  board_context_throw(&caller);
}

// The return to user mode of an exec, on the thread's kernel stack.
inline void exec_return() {
  board_context_started();
  user_return(curthread->td_frame);
}

// The GDT, an LDT holding the lcall gate, and an IDT with the gates of
// protection and page faults and of int 0x80, loaded; the space's thread
// gets its kernel stack and a clean pcb.
inline void set_up(user_space &us) {
  end_how = 0;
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

  us.td.td_kstack = reinterpret_cast<vm_offset_t>(kstack);
  us.td.td_kstack_pages = kStackPages;
  cpu_thread_setup(&us.td);
  memset(us.td.td_pcb, 0, sizeof *us.td.td_pcb);
  PCPU_SET(curpcb, us.td.td_pcb);
  user_program_end = program_ended;
}

inline void tear_down(user_space &us) {
  user_program_end = nullptr;
  user_thread_exit(&us.td);
}

// Runs td from its kernel context (an exec return, or a new thread's first
// switch when ctx is given) until a program ends; home is the thread made
// current again afterwards.
inline void resume(struct thread *td, struct thread *home, const struct hosted_regs *ctx = nullptr) {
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
  caller = {};
  board_context_switch(&caller, &k);
  PCPU_SET(curthread, home);
  PCPU_SET(curpcb, home->td_pcb);
}

// Starts entry as a new image of td with its stack pointer at esp and comes
// back when the program ends.
inline void run(struct thread *td, user_entry_t *entry, uint32_t esp, uint32_t eflags = PSL_RESERVED | PSL_I) {
  user_exec_register(entry);
  struct trapframe *tf = td->td_frame;
  *tf = {};
  tf->tf_cs = UCSEL;
  tf->tf_ds = tf->tf_es = tf->tf_fs = tf->tf_ss = UDSEL;
  tf->tf_eflags = static_cast<int32_t>(eflags);
  tf->tf_esp = static_cast<int32_t>(esp);
  tf->tf_eip = static_cast<int32_t>(user_code_address(reinterpret_cast<const void *>(entry)));
  resume(td, td);
}

}  // namespace user_harness
