// User contexts: a thread saves its signal mask and machine context into a
// user record and later resumes one, in place of the registers it entered
// the kernel with. Only the mask and the machine context (the record's
// first 656 bytes) are copied; the machine layer owns the machine
// context's format and checks.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

#include "machine/md_var.h"
#include "machine/ucontext.h"

namespace {

constexpr size_t kContextCopy = offsetof(struct __ucontext, uc_link);
static_assert(kContextCopy == 656);

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// The calling thread's context as a successful return would leave it.
void current_context(struct thread *td, struct __ucontext *uc) {
  (void)get_mcontext(td, &uc->uc_mcontext, GET_MC_CLEAR_RET);
  PROC_LOCK(td->td_proc);
  uc->uc_sigmask = td->td_sigmask;
  PROC_UNLOCK(td->td_proc);
}

// Copies a context in and installs it: machine context first, then the
// mask without SIGKILL and SIGSTOP. A signal the new mask unblocks is
// taken on the way out, not at some later event.
int install_context(struct thread *td, uint32_t from) {
  struct __ucontext uc;
  if (int error = copyin(uptr(from), &uc, kContextCopy)) return error;
  if (int error = set_mcontext(td, &uc.uc_mcontext)) return error;
  uc.uc_sigmask.__bits[0] &= ~SIG_CANTMASK_BITS;
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  td->td_sigmask = uc.uc_sigmask;
  signotify(td);
  PROC_UNLOCK(p);
  return EJUSTRETURN;
}

}  // namespace

extern "C" {
// The host C library has calls of these names.
int getcontext(struct thread *td, void *args) __kname(getcontext);
int setcontext(struct thread *td, void *args) __kname(setcontext);
int swapcontext(struct thread *td, void *args) __kname(swapcontext);

int getcontext(struct thread *td, void *args) {
  uint32_t ucp = static_cast<const uint32_t *>(args)[0];
  if (ucp == 0) return EINVAL;
  struct __ucontext uc = {};
  current_context(td, &uc);
  return copyout(&uc, uptr(ucp), kContextCopy);
}

int setcontext(struct thread *td, void *args) {
  uint32_t ucp = static_cast<const uint32_t *>(args)[0];
  if (ucp == 0) return EINVAL;
  return install_context(td, ucp);
}

int swapcontext(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  uint32_t oucp = a[0], ucp = a[1];
  if (oucp == 0 || ucp == 0) return EINVAL;
  struct __ucontext uc = {};
  current_context(td, &uc);
  if (int error = copyout(&uc, uptr(oucp), kContextCopy)) return error;
  return install_context(td, ucp);
}

}  // extern "C"
