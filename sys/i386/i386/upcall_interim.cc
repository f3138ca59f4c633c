// Starting a new user thread at an entry with its own stack.
// interim: the machine layer's upcall setup belongs with its other
// thread-context code; this weak definition follows its rule until the
// machine layer's own replaces it.

#include "sys/cdefs.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/frame.h"

extern "C" __weak void cpu_set_upcall_kse(struct thread *td, uint32_t entry, uint32_t arg, uint32_t stack_base,
                                          uint32_t stack_size) {
  cpu_thread_clean(td);
  struct trapframe *tf = td->td_frame;
  uint32_t sp = ((stack_base + stack_size - 4) & ~0xfu) - 4;
  tf->tf_ebp = 0;
  tf->tf_esp = static_cast<int32_t>(sp);
  tf->tf_eip = static_cast<int32_t>(entry);
  (void)suword(reinterpret_cast<void *>(static_cast<uintptr_t>(sp + 4)), static_cast<int32_t>(arg));
}
