// The POSIX.1b option table read through p1003_1b, and the process
// scheduling calls this system does not provide: each is refused with
// ENOSYS and the attempt logged.

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vfs_syscalls.h"

// Keeps a table of POSIX.1b option values, numbered from 1, beside a second array that marks which
// ones have been set, and publishes them as read-only integer sysctls. Values enter through
// p31b_setcfg, first from the two boot hooks here, and leave through p31b_getcfg or the shared
// sysctl handler. The scheduling system calls at the end do not use the table: they all end in
// syscall_not_present.
MALLOC_DEFINE(M_P31B, "p1003.1b", "Posix 1003.1B");
SYSCTL_DECL(_p1003_1b);

extern "C" {
void p31b_setcfg(int num, int value);
int p31b_getcfg(int num);
int p31b_iscfg(int num);
int sched_attach(void);
int syscall_not_present(struct thread *td, const char *name);
}

namespace {
constexpr int kFacilities = 25;
constexpr int kAsyncIo = 1, kMappedFiles = 2, kSharedMemoryObjects = 12, kAioListioMax = 15, kAioMax = 16,
              kAioPrioDeltaMax = 17, kPagesize = 20;

int32_t facility[kFacilities];
int32_t facility_initialized[kFacilities];

// Option numbers start at 1 and array slots at 0, so option 20 lives in slot 19 and option 25 in
// the last one.
bool valid(int num) { return num >= 1 && num <= kFacilities; }

int sysctl_facility(SYSCTL_HANDLER_ARGS) {
  // Option 1 is read from async_io_version on each request, so a table value stored for it does
  // not show in the sysctl.
  int v = arg2 == kAsyncIo ? async_io_version : p31b_getcfg(arg2);
  return sysctl_handle_int(oidp, &v, 0, req);
}

void p31binit(void *) {
  (void)sched_attach();
  p31b_setcfg(kPagesize, PAGE_SIZE);
}

void p31b_set_standard(void *) {
  p31b_setcfg(kMappedFiles, 1);
  p31b_setcfg(kSharedMemoryObjects, 1);
  p31b_setcfg(kPagesize, PAGE_SIZE);
  constexpr int unset_limits[] = {kAioListioMax, kAioMax, kAioPrioDeltaMax};
  // These limits become -1 only if nothing has set them by now; a value configured earlier stays.
  for (int num : unset_limits)
    if (!p31b_iscfg(num)) p31b_setcfg(num, -1);
}
}  // namespace

// The option number serves both as the sysctl's own number and as arg2, which tells the shared
// handler what to look up.
#define P1003_1B_FACILITY(name, num)                                                                       \
  SYSCTL_PROC(_p1003_1b, num, name, CTLTYPE_INT | CTLFLAG_RD, nullptr, num, sysctl_facility, "I", "")
P1003_1B_FACILITY(asynchronous_io, 1);
P1003_1B_FACILITY(mapped_files, 2);
P1003_1B_FACILITY(memlock, 3);
P1003_1B_FACILITY(memlock_range, 4);
P1003_1B_FACILITY(memory_protection, 5);
P1003_1B_FACILITY(message_passing, 6);
P1003_1B_FACILITY(prioritized_io, 7);
P1003_1B_FACILITY(priority_scheduling, 8);
P1003_1B_FACILITY(realtime_signals, 9);
P1003_1B_FACILITY(semaphores, 10);
P1003_1B_FACILITY(fsync, 11);
P1003_1B_FACILITY(shared_memory_objects, 12);
P1003_1B_FACILITY(synchronized_io, 13);
P1003_1B_FACILITY(timers, 14);
P1003_1B_FACILITY(aio_listio_max, 15);
P1003_1B_FACILITY(aio_max, 16);
P1003_1B_FACILITY(aio_prio_delta_max, 17);
P1003_1B_FACILITY(delaytimer_max, 18);
P1003_1B_FACILITY(mq_open_max, 19);
P1003_1B_FACILITY(pagesize, 20);
P1003_1B_FACILITY(rtsig_max, 21);
P1003_1B_FACILITY(sem_nsems_max, 22);
P1003_1B_FACILITY(sem_value_max, 23);
P1003_1B_FACILITY(sigqueue_max, 24);
P1003_1B_FACILITY(timer_max, 25);

SYSINIT(p31b, SI_SUB_P1003_1B, SI_ORDER_FIRST, p31binit, nullptr);
// SI_ORDER_ANY places this after p31binit within the same subsystem, leaving room for other hooks
// to set limits before the -1 defaults.
SYSINIT(p31b_set_standard, SI_SUB_P1003_1B, SI_ORDER_ANY, p31b_set_standard, nullptr);

extern "C" {
void p31b_setcfg(int num, int value) {
  if (!valid(num)) return;
  facility[num - 1] = value;
  facility_initialized[num - 1] = 1;
}
// Zero comes back for an unset option as well as an out-of-range number; p31b_iscfg tells a stored
// zero from an unset one.
int p31b_getcfg(int num) { return valid(num) ? facility[num - 1] : 0; }
int p31b_iscfg(int num) { return valid(num) ? facility_initialized[num - 1] : 0; }

int sched_attach(void) { return 0; }

int syscall_not_present(struct thread *td, const char *name) {
  struct proc *p = td->td_proc;
  kern_log(LOG_ERR, "cmd %s pid %d tried to use non-present %s\n", p->p_comm, p->p_pid, name);
  return ENOSYS;
}

#define NOT_PRESENT(name) \
  int sys_##name(struct thread *td, void *) { return syscall_not_present(td, #name); }
NOT_PRESENT(sched_setparam)
NOT_PRESENT(sched_getparam)
NOT_PRESENT(sched_setscheduler)
NOT_PRESENT(sched_getscheduler)
NOT_PRESENT(sched_yield)
NOT_PRESENT(sched_get_priority_max)
NOT_PRESENT(sched_get_priority_min)
NOT_PRESENT(sched_rr_get_interval)
}
