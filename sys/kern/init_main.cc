// The start-up driver: sorts the start-up records of the kernel by
// (subsystem, order) and runs each once, re-sorting whenever a record adds
// records (a preloaded module brings its own). Also the records of the boot
// banner and the verbose flag, and the search for the init program.

#include "kern/init_main.h"

#include "sys/errno.h"
#include "sys/health_monitor.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/ucred.h"

struct sysinit **sysinit, **sysinit_end;
struct sysinit **newsysinit, **newsysinit_end;

uint32_t boothowto;
uint32_t bootdev;
int bootverbose;
int cold = 1;
char init_path[1024] = "/sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:/sbin/init.bak:/stand/sysinstall";

char copyright[255] =
    "Copyright (c) 2026 The Halvern developers.\n"
    "All rights reserved.\n";

// A record that sorts first and never runs, so the set is never empty.
static struct sysinit placeholder_sys_init = {SI_SUB_DUMMY, SI_ORDER_ANY, nullptr, nullptr};
DATA_SET(sysinit_set, placeholder_sys_init);

// Exchange sort. Equal keys are never swapped with each other directly, but
// the result is not the stable order of the input: the kernel's start-up
// order is what this sort leaves from the link order, so no other sort may
// take its place.
extern "C" void sysinit_sort(struct sysinit **first, struct sysinit **last) {
  for (struct sysinit **i = first; i < last; i++) {
    for (struct sysinit **j = i + 1; j < last; j++) {
      if ((*i)->subsystem < (*j)->subsystem) continue;
      if ((*i)->subsystem == (*j)->subsystem && (*i)->order <= (*j)->order) continue;
      struct sysinit *t = *i;
      *i = *j;
      *j = t;
    }
  }
}

static bool sysinit_is_static(struct sysinit **list) { return list == SET_BEGIN(sysinit_set); }

extern "C" void sysinit_run(void) {
restart:
  sysinit_sort(sysinit, sysinit_end);
  for (struct sysinit **sipp = sysinit; sipp < sysinit_end; sipp++) {
    struct sysinit *sip = *sipp;
    if (sip->subsystem == SI_SUB_DUMMY || sip->subsystem == SI_SUB_DONE) continue;
    (*sip->func)(const_cast<void *>(sip->udata));
    sip->subsystem = SI_SUB_DONE;
    if (newsysinit != nullptr) {
      if (!sysinit_is_static(sysinit)) free(sysinit, M_TEMP);
      sysinit = newsysinit;
      sysinit_end = newsysinit_end;
      newsysinit = nullptr;
      newsysinit_end = nullptr;
      goto restart;
    }
  }
  panic("Shouldn't get here!");
}

extern "C" void mi_startup(void) {
  if (sysinit == nullptr) {
    sysinit = SET_BEGIN(sysinit_set);
    sysinit_end = SET_LIMIT(sysinit_set);
  }
  sysinit_run();
}

extern "C" void sysinit_add(struct sysinit **set, struct sysinit **set_end) {
  struct sysinit **from = newsysinit != nullptr ? newsysinit : sysinit;
  struct sysinit **from_end = newsysinit != nullptr ? newsysinit_end : sysinit_end;
  size_t have = static_cast<size_t>(from_end - from);
  size_t count = static_cast<size_t>(set_end - set) + have;
  auto **list = static_cast<struct sysinit **>(malloc(count * sizeof(struct sysinit *), M_TEMP, M_NOWAIT));
  if (list == nullptr) panic("cannot malloc for sysinit");
  for (size_t i = 0; i < have; i++) list[i] = from[i];
  for (size_t i = 0; set + i < set_end; i++) list[have + i] = set[i];
  if (newsysinit != nullptr) free(newsysinit, M_TEMP);
  newsysinit = list;
  newsysinit_end = list + count;
}

// The boot banner: the copyright lines, then the version text.
extern "C" void print_caddr_t(void *text) { printf("%s", static_cast<const char *>(text)); }
SYSINIT(announce, SI_SUB_COPYRIGHT, SI_ORDER_FIRST, print_caddr_t, copyright);
SYSINIT(version, SI_SUB_COPYRIGHT, SI_ORDER_SECOND, print_caddr_t, version);

// Each verbose request from the loader raises the level by one.
extern "C" void set_boot_verbose(void *) {
  if (boothowto & RB_VERBOSE) bootverbose++;
}
SYSINIT(boot_verbose, SI_SUB_TUNABLES, SI_ORDER_ANY, set_boot_verbose, nullptr);

// Process 0's finish: start times and run times count from here.
extern "C" void proc0_post(void *) {
  sx_slock(&allproc_lock);
  for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p)) {
    if (p->p_stats != nullptr) microuptime(&p->p_stats->p_start);
    p->p_runtime.sec = 0;
    p->p_runtime.frac = 0;
  }
  sx_sunlock(&allproc_lock);
  binuptime(PCPU_PTR(switchtime));
  if (cpu_hog_checking_enable) update_exec_start_time();
  PCPU_SET(switchticks, ticks);
  struct timespec ts;
  nanotime(&ts);
  srandom(static_cast<u_long>(ts.tv_sec ^ ts.tv_nsec));
}
SYSINIT(p0post, SI_SUB_INTRINSIC_POST, SI_ORDER_FIRST, proc0_post, nullptr);


// The init process: forked from process 0, left stopped until every
// start-up record before kick_init has run.
extern "C" void create_init(void *) {
  int error = fork1(&thread0, FORK_PROC | FORK_COPY_FDS | FORK_STOPPED, 0, &initproc);
  if (error != 0) panic("cannot fork init: %d\n", error);
  struct ucred *newcred = crget();
  PROC_LOCK(initproc);
  initproc->p_flag |= P_SYSTEM;
  struct ucred *oldcred = initproc->p_ucred;
  crcopy(newcred, oldcred);
  initproc->p_ucred = newcred;
  PROC_UNLOCK(initproc);
  crfree(oldcred);
  cred_update_thread(FIRST_THREAD_IN_PROC(initproc));
  mtx_lock_spin(&sched_lock);
  initproc->p_sflag |= PS_INMEM;
  mtx_unlock_spin(&sched_lock);
  cpu_set_fork_handler(FIRST_THREAD_IN_PROC(initproc), start_init, nullptr);
}
SYSINIT(init, SI_SUB_CREATE_INIT, SI_ORDER_FIRST, create_init, nullptr);

extern "C" void kick_init(void *) {
  struct thread *td = FIRST_THREAD_IN_PROC(initproc);
  mtx_lock_spin(&sched_lock);
  td->td_state = TDS_CAN_RUN;
  setrunqueue(td, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
  suppress_cpu_hog_detection(0);
}
SYSINIT(kickinit, SI_SUB_KTHREAD_INIT, SI_ORDER_FIRST, kick_init, nullptr);

// The search for the init program.

extern "C" uvaddr_t start_init_args(const struct start_init_ops *ops, uvaddr_t top, const char *path,
                                    size_t len, uvaddr_t *pathp) {
  // The option text, from its terminating NUL down: "-s", "-x", "-xs" or "--".
  uvaddr_t ucp = top;
  bool letter = false;
  (void)ops->subyte(--ucp, 0);
  if (boothowto & RB_SINGLE) {
    (void)ops->subyte(--ucp, 's');
    letter = true;
  }
  if (boothowto & RB_INITOPT) {
    (void)ops->subyte(--ucp, 'x');
    letter = true;
  }
  if (!letter) (void)ops->subyte(--ucp, '-');
  (void)ops->subyte(--ucp, '-');
  uvaddr_t options = ucp;

  // The path text right below it.
  (void)ops->subyte(--ucp, 0);
  for (size_t i = len; i > 0; i--) (void)ops->subyte(--ucp, static_cast<u_char>(path[i - 1]));
  *pathp = ucp;

  // The argument vector below the path text, on a word boundary.
  uvaddr_t uap = ucp & ~static_cast<uvaddr_t>(3);
  uap -= 4;
  (void)ops->suword(uap, 0);
  uap -= 4;
  (void)ops->suword(uap, options);
  uap -= 4;
  (void)ops->suword(uap, ucp);
  return uap;
}

// The kernel environment's "init_path", when set, replaces the built-in list.
static void init_path_from_env(const struct start_init_ops *ops) {
  char *value = ops->getenv("init_path");
  if (value == nullptr) return;
  strlcpy(init_path, value, sizeof init_path);
  ops->freeenv(value);
}

extern "C" void start_init_search(const struct start_init_ops *ops, uvaddr_t top) {
  init_path_from_env(ops);
  if (bootverbose) printf("Trying... %s\n", init_path);

  const char *next = init_path;
  for (;;) {
    while (*next == ':') next++;
    if (*next == '\0') break;
    const char *path = next;
    while (*next != '\0' && *next != ':') next++;
    int len = static_cast<int>(next - path);
    if (bootverbose) printf("start_init: trying %.*s\n", len, path);

    uvaddr_t upath;
    uvaddr_t argv = start_init_args(ops, top, path, static_cast<size_t>(len), &upath);
    int error = ops->execve(upath, argv, 0);
    if (error == 0) return;
    if (error != ENOENT) printf("exec %.*s: error %d\n", len, path, error);
  }
  printf("init: not found in path %s\n", init_path);
  panic("no init");
}
