#pragma once
// The descriptor fixture's process for the pipe and IPC tests: threads that
// share its descriptors, address space and credential, calls made with
// their argument words, and signals that break a sleep.

#include <functional>
#include <vector>

#include "descrip_fixture.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"

class IpcTest : public Descrip {
 protected:
  // A runnable thread of the fixture's process (make user memory first).
  kthread *user_thread(std::function<void()> body) {
    kthread *k = spawn(120, std::move(body), false);
    k->p.p_fd = fdp();
    k->p.p_vmspace = td()->td_proc->p_vmspace;
    k->td.td_ucred = td()->td_ucred;
    k->td.td_pcb->pcb_cr3 = td()->td_pcb->pcb_cr3;
    start(k);
    return k;
  }
  // A call on thread t with its argument words: the first return value
  // (left as the system-call layer leaves it, 0, when the call sets none),
  // or -errno.
  static int sys(struct thread *t, int (*fn)(struct thread *, void *), std::vector<uint32_t> args) {
    args.resize(8);
    t->td_retval[0] = 0;
    int error = fn(t, args.data());
    return error != 0 ? -error : t->td_retval[0];
  }
  // A signal breaks the thread's interruptible sleep with this error.
  static void interrupt(kthread *k, int error) {
    mtx_lock_spin(&sched_lock);
    sleepq_abort(&k->td, error);
    mtx_unlock_spin(&sched_lock);
  }
};
