// Idle page zeroing: the "pagezero" process zeroes free pages ahead of
// need, keeping between two thirds and four fifths of them zeroed, with
// hysteresis so that it does not run on and off near a steady state.

#include "vm/vm_zeroidle.h"

#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/pmap.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"

extern "C" int hz;

// The boot-time setting. vm_pagezero copies it into idlezero_enable when the process starts; until
// then idlezero_enable is 0 and vm_page_zero_check answers 0.
int idlezero_enable_default = 1;
int idlezero_enable;
int idlezero_maxrun = 16;
// Set when zeroing reaches the high mark and cleared by the next vm_page_zero_idle; its address is
// also the channel the process sleeps on.
int zero_state;
int cnt_prezero;

namespace {

// The rover reaches every colour only if this step shares no factor with PQ_COLORS.
constexpr int kColourStep = 5;
constexpr int kSleepSeconds = 300;

int wakeup_needed;  // under the page-queues lock
int free_rover;     // under the free-queue lock

uint32_t low_mark() { return cnt.v_free_count * 2 / 3; }
uint32_t high_mark() { return cnt.v_free_count * 4 / 5; }
uint32_t zeroed() { return static_cast<uint32_t>(vm_page_zero_count); }

}  // namespace

extern "C" int vm_page_zero_check(void) {
  if (idlezero_enable == 0) return 0;
  // With 9000 free pages the marks are 6000 and 7200. At 7000 zeroed pages the answer is 1 while
  // the count is still climbing, but 0 once zero_state is set, until it drops below 6000.
  if (zero_state && zeroed() >= low_mark()) return 0;
  return zeroed() < high_mark() ? 1 : 0;
}

extern "C" int vm_page_zero_idle(void) {
  mtx_lock_spin(&vm_page_queue_free_mtx);
  zero_state = 0;
  vm_page_t m = vm_pageq_find(PQ_FREE, free_rover, 0);
  if (m != nullptr && (m->flags & PG_ZEROED) == 0) {
    // Taking the page off its queue keeps it from being allocated while the spin lock is dropped
    // for the slow zeroing.
    vm_pageq_remove_nowakeup(m);
    mtx_unlock_spin(&vm_page_queue_free_mtx);
    pmap_zero_page_idle(m);
    mtx_lock_spin(&vm_page_queue_free_mtx);
    vm_page_flag_set(m, PG_ZEROED);
    vm_pageq_enqueue(PQ_FREE + m->color, m);
    vm_page_zero_count++;
    cnt_prezero++;
    if (zeroed() >= high_mark()) zero_state = 1;
  }
  // The rover moves on even when nothing was zeroed, so an empty or already zeroed colour does not
  // hold up the others.
  free_rover = (free_rover + kColourStep) % PQ_COLORS;
  mtx_unlock_spin(&vm_page_queue_free_mtx);
  return 1;
}

extern "C" void vm_page_zero_idle_wakeup(void) {
  if (wakeup_needed && vm_page_zero_check()) {
    wakeup_needed = 0;
    wakeup(&zero_state);
  }
}

extern "C" int vm_pagezero_round(void) {
  if (vm_page_zero_check()) {
    vm_page_zero_idle();
    return 1;
  }
  mtx_lock(&vm_page_queue_mtx);
  // Set under the mutex that msleep gives up, so a waker holding that mutex cannot slip in
  // between. PDROP means the mutex is not held again on return.
  wakeup_needed = 1;
  (void)msleep(&zero_state, &vm_page_queue_mtx, PDROP | curthread->td_priority, "pgzero", kSleepSeconds * hz);
  return 0;
}

extern "C" void vm_pagezero(void) {
  idlezero_enable = idlezero_enable_default;
  for (;;) {
    if (vm_pagezero_round()) uio_yield();
  }
}

namespace {

constexpr int kIdleClass = 4;
constexpr u_char kIdlePriority = 255;

void pagezero_body(void *) { vm_pagezero(); }

// "pagezero" runs only when nothing else wants the processor.
void pagezero_start(void *) {
  struct proc *p;
  // Created stopped, so that its class and priority are in place before setrunqueue lets it run
  // for the first time.
  int error = kthread_create(pagezero_body, nullptr, &p, RFSTOPPED, 0, "pagezero");
  if (error != 0) panic("pagezero_start: error %d\n", error);
  PROC_LOCK(p);
  p->p_flag |= P_NOLOAD;
  PROC_UNLOCK(p);
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  mtx_lock_spin(&sched_lock);
  sched_class(td->td_ksegrp, kIdleClass);
  sched_prio(td, kIdlePriority);
  setrunqueue(td, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
}

}  // namespace
SYSINIT(pagezero, SI_SUB_KTHREAD_VM, SI_ORDER_ANY, pagezero_start, nullptr);

TUNABLE_INT("vm.idlezero_enable", &idlezero_enable_default);
TUNABLE_INT("vm.idlezero_maxrun", &idlezero_maxrun);
SYSCTL_INT(_vm, OID_AUTO, idlezero_enable, CTLFLAG_RW, &idlezero_enable, 0, "");
SYSCTL_INT(_vm, OID_AUTO, idlezero_maxrun, CTLFLAG_RW, &idlezero_maxrun, 0, "");
SYSCTL_DECL(_vm_stats_misc);
SYSCTL_INT(_vm_stats_misc, OID_AUTO, zero_page_count, CTLFLAG_RD, &vm_page_zero_count, 0, "");
SYSCTL_INT(_vm_stats_misc, OID_AUTO, cnt_prezero, CTLFLAG_RD, &cnt_prezero, 0, "");
