// The life of processes on one booted hosted kernel: the init process,
// forked from process 0, forks children that run kernel functions and exit,
// waits for them, and starts and stops kernel processes. Each scenario
// reports its findings as a line; the test cases read them and the console.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "board.h"
#include "kernel_names.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/wait.h"
#include "sys/bootparam.h"

extern "C" int sys_rfork(struct thread *td, void *args);

namespace {
constexpr int kAllDone = 42;

// ---- inside the booted kernel ----

std::string failures;

void fail(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (!failures.empty()) failures += "; ";
  failures += buf;
}
#define CHECK_EQ_INT(a, b)                                                                  \
  do {                                                                                      \
    long a_ = static_cast<long>(a), b_ = static_cast<long>(b);                              \
    if (a_ != b_) fail("%s:%d: %s is %ld, want %ld", __FILE__, __LINE__, #a, a_, b_);      \
  } while (0)

void done(const char *scenario) {
  fprintf(stderr, "RESULT %s %s\n", scenario, failures.empty() ? "ok" : failures.c_str());
  failures.clear();
}

struct thread *td_self() { return curthread; }

void pause_ticks(int n) {
  int chan;
  tsleep(&chan, PUSER, "pause", n);
}

// A child of the caller that runs fn(arg) in the kernel; fn must end in
// exit1. With `in_group`, it leads a process group of its own.
struct proc *spawn(int flags, void (*fn)(void *, struct trapframe *), void *arg, bool in_group = false) {
  struct proc *p2;
  int error = fork1(td_self(), flags | FORK_STOPPED, 0, &p2);
  if (error != 0) {
    fail("fork1 %#x: %d", flags, error);
    return nullptr;
  }
  if (in_group) {
    auto *pg = static_cast<struct pgrp *>(kern_malloc(sizeof(struct pgrp), M_PGRP, M_WAITOK | M_ZERO));
    sx_xlock(&proctree_lock);
    (void)enterpgrp(p2, p2->p_pid, pg, nullptr);
    sx_xunlock(&proctree_lock);
  }
  struct thread *td2 = FIRST_THREAD_IN_PROC(p2);
  cpu_set_fork_handler(td2, fn, arg);
  mtx_lock_spin(&sched_lock);
  td2->td_state = TDS_CAN_RUN;
  setrunqueue(td2, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
  return p2;
}

void exit_with(void *code, struct trapframe *) {
  exit1(td_self(), static_cast<int>(reinterpret_cast<intptr_t>(code)) << 8);
}

// Waits on `gate` until it is non-zero, then exits 0.
int gate;
void exit_at_gate(void *, struct trapframe *) {
  while (gate == 0) tsleep(&gate, PUSER, "gate", 0);
  exit1(td_self(), 0);
}

// Stops itself as a stop signal would (status 17), then exits 5.
void stop_then_exit(void *, struct trapframe *) {
  struct proc *p = td_self()->td_proc;
  PROC_LOCK(p);
  p->p_flag |= P_STOPPED_SIG;
  p->p_flag &= ~P_WAITED;
  p->p_xstat = 17;
  thread_suspend_check(0);
  PROC_UNLOCK(p);
  exit1(td_self(), 5 << 8);
}

void open_gate() {
  gate = 1;
  wakeup(&gate);
}

int wait_for(pid_t pid, int options, int *status) {
  *status = -1;
  return kern_wait(td_self(), pid, status, options, nullptr);
}

void scenario_threads() {
  sx_slock(&allproc_lock);
  for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p))
    for (struct thread *td = p->p_threads; td != nullptr; td = td->td_pnext)
      if (td->td_tid < 100000) fail("%s has thread id %d", p->p_comm, td->td_tid);
  sx_sunlock(&allproc_lock);
  struct proc *p = td_self()->td_proc;
  PROC_LOCK(p);
  CHECK_EQ_INT(thread_single(SINGLE_MODE_WAIT), 0);
  p->p_flag |= P_HADTHREADS;
  p->p_singlethread = &thread0;  // another thread single-threads the process
  CHECK_EQ_INT(thread_single(SINGLE_MODE_WAIT), 1);
  p->p_singlethread = nullptr;
  p->p_flag &= ~P_HADTHREADS;
  PROC_UNLOCK(p);
  done("threads");
}

void scenario_exit_status() {
  int st;
  CHECK_EQ_INT(wait_for(WAIT_ANY, 0, &st), ECHILD);
  CHECK_EQ_INT(wait_for(WAIT_ANY, 0x8, &st), EINVAL);
  // SIGCHLD, ignored by default, is kept pending for the check and held
  // by the mask so that it interrupts no sleep.
  struct proc *self = td_self()->td_proc;
  PROC_LOCK(self);
  mtx_lock(&self->p_sigacts->ps_mtx);
  SIGDELSET(self->p_sigacts->ps_sigignore, SIGCHLD);
  mtx_unlock(&self->p_sigacts->ps_mtx);
  SIGADDSET(td_self()->td_sigmask, SIGCHLD);
  SIGDELSET(self->p_siglist, SIGCHLD);
  PROC_UNLOCK(self);
  struct proc *p = spawn(FORK_PROC | FORK_COPY_FDS, exit_with, reinterpret_cast<void *>(3));
  pid_t pid = p->p_pid;
  // The child holds lock-daemon data (it has not run yet): exit hands it
  // to the daemon's hook.
  static int lockd_data;
  static pid_t lockd_released = -1;
  p->p_nlminfo = &lockd_data;
  nlminfo_release_p = [](struct proc *q) {
    if (q->p_nlminfo == &lockd_data) lockd_released = q->p_pid;
    q->p_nlminfo = nullptr;
  };
  // A loaded real-time layer hears the status.
  static int rtl_status = -1;
  rtl_do_exit_handler = [](int status) { rtl_status = status; };
  CHECK_EQ_INT(wait_for(pid, 0, &st), 0);
  nlminfo_release_p = nullptr;
  rtl_do_exit_handler = nullptr;
  CHECK_EQ_INT(lockd_released, pid);
  CHECK_EQ_INT(rtl_status, 768);
  CHECK_EQ_INT(td_self()->td_retval[0], pid);
  CHECK_EQ_INT(st, 768);
  CHECK_EQ_INT(SIGISMEMBER(self->p_siglist, SIGCHLD), 1);
  PROC_LOCK(self);
  SIGDELSET(self->p_siglist, SIGCHLD);
  SIGDELSET(td_self()->td_sigmask, SIGCHLD);
  mtx_lock(&self->p_sigacts->ps_mtx);
  SIGADDSET(self->p_sigacts->ps_sigignore, SIGCHLD);
  mtx_unlock(&self->p_sigacts->ps_mtx);
  PROC_UNLOCK(self);
  CHECK_EQ_INT(wait_for(pid, WNOHANG, &st), ECHILD);
  done("exit_status");
}

void scenario_wait_options() {
  int st;
  struct thread *td = td_self();
  // WNOHANG with only a running child reports nothing at once.
  gate = 0;
  struct proc *a = spawn(FORK_PROC | FORK_COPY_FDS, exit_at_gate, nullptr);
  pid_t apid = a->p_pid;
  CHECK_EQ_INT(wait_for(WAIT_ANY, WNOHANG, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], 0);

  // By group: b leads a group of its own; 0 means the caller's group.
  struct proc *b = spawn(FORK_PROC | FORK_COPY_FDS, exit_with, reinterpret_cast<void *>(7), true);
  pid_t bpid = b->p_pid;
  open_gate();
  pause_ticks(5);
  CHECK_EQ_INT(wait_for(0, 0, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], apid);
  CHECK_EQ_INT(wait_for(0, WNOHANG, &st), ECHILD);
  CHECK_EQ_INT(wait_for(-bpid, 0, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], bpid);
  CHECK_EQ_INT(st, 7 << 8);

  // A child with parent signal 30 is seen only by 0x80000000, and back.
  struct proc *c = spawn(FORK_PROC | FORK_COPY_FDS | FORK_ALT_EXITSIG, exit_with, nullptr);
  pid_t cpid = c->p_pid;
  pause_ticks(5);
  CHECK_EQ_INT(wait_for(WAIT_ANY, WNOHANG, &st), ECHILD);
  CHECK_EQ_INT(wait_for(WAIT_ANY, WLINUXCLONE, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], cpid);

  // A stopped child is reported once; a continued one once with 19.
  struct proc *d = spawn(FORK_PROC | FORK_COPY_FDS, stop_then_exit, nullptr);
  pid_t dpid = d->p_pid;
  pause_ticks(5);
  CHECK_EQ_INT(wait_for(dpid, WNOHANG, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], 0);  // not traced and no 0x2: not reported
  CHECK_EQ_INT(wait_for(dpid, WUNTRACED | WNOHANG, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], dpid);
  CHECK_EQ_INT(st, 17 * 256 + 127);
  CHECK_EQ_INT(wait_for(dpid, WUNTRACED | WNOHANG, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], 0);
  PROC_LOCK(d);
  d->p_flag &= ~P_STOPPED_SIG;
  d->p_flag |= P_CONTINUED;
  mtx_lock_spin(&sched_lock);
  thread_unsuspend(d);
  mtx_unlock_spin(&sched_lock);
  PROC_UNLOCK(d);
  CHECK_EQ_INT(wait_for(dpid, WCONTINUED | WNOHANG, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], dpid);
  CHECK_EQ_INT(st, 19);
  CHECK_EQ_INT(wait_for(dpid, WCONTINUED | WNOHANG, &st), 0);
  CHECK_EQ_INT(td->td_retval[0], 0);
  CHECK_EQ_INT(wait_for(dpid, 0, &st), 0);
  CHECK_EQ_INT(st, 5 << 8);
  done("wait_options");
}

// A parent that ignores SIGCHLD (or wants no zombies) leaves its children
// to init: its own wait sees none.
int middle_wait_error, middle_nowait_parent;
void middle(void *flag, struct trapframe *) {
  struct proc *p = td_self()->td_proc;
  mtx_lock(&p->p_sigacts->ps_mtx);
  p->p_sigacts->ps_flag |= static_cast<int>(reinterpret_cast<intptr_t>(flag));
  mtx_unlock(&p->p_sigacts->ps_mtx);
  (void)spawn(FORK_PROC | FORK_COPY_FDS, exit_with, reinterpret_cast<void *>(1));
  int st;
  middle_wait_error = kern_wait(td_self(), WAIT_ANY, &st, 0, nullptr);
  struct proc *q = spawn(FORK_PROC | FORK_COPY_FDS | FORK_NOWAIT, exit_with, reinterpret_cast<void *>(2));
  middle_nowait_parent = q->p_pptr->p_pid;
  exit1(td_self(), 0);
}

void scenario_no_zombies() {
  for (int flag : {SAF_NO_ZOMBIES, SAF_CHILD_SIG_IGNORED}) {
    middle_wait_error = -1;
    struct proc *m = spawn(FORK_PROC | FORK_COPY_FDS, middle, reinterpret_cast<void *>(static_cast<intptr_t>(flag)));
    pid_t mpid = m->p_pid;
    int st;
    CHECK_EQ_INT(wait_for(mpid, 0, &st), 0);
    CHECK_EQ_INT(middle_wait_error, ECHILD);
    CHECK_EQ_INT(middle_nowait_parent, 1);
    // Both grandchildren are init's now.
    int reaped = 0;
    while (wait_for(WAIT_ANY, 0, &st) == 0) reaped++;
    CHECK_EQ_INT(reaped, 2);
  }
  done("no_zombies");
}

void scenario_rfork() {
  struct thread *td = td_self();
  int32_t flags = static_cast<int32_t>(0x80000000u);
  CHECK_EQ_INT(sys_rfork(td, &flags), EINVAL);
  flags = 0x1004;
  CHECK_EQ_INT(sys_rfork(td, &flags), EINVAL);
  flags = FORK_COPY_FDS;
  td->td_retval[0] = -1;
  CHECK_EQ_INT(sys_rfork(td, &flags), 0);
  CHECK_EQ_INT(td->td_retval[0], 0);
  done("rfork");
}

// A kernel process is process 0's child until its exit hands it to init.
void wait_until_ours(struct proc *p) {
  for (int i = 0; i < 100 && p->p_pptr != td_self()->td_proc; i++) pause_ticks(1);
}

int daemon_stop, daemon_chan;
void daemon_body(void *) {
  struct proc *p = td_self()->td_proc;
  while (!daemon_stop) {
    tsleep(&daemon_chan, PUSER, "dwork", 0);
    kthread_suspend_check(p);
  }
  kthread_exit(0);
}
void returning_body(void *) {}

void scenario_kprocs() {
  int st;
  CHECK_EQ_INT(kthread_suspend(td_self()->td_proc, 0), EINVAL);

  // A body that returns: the message, then an exit init reaps.
  struct proc *r;
  CHECK_EQ_INT(kthread_create(returning_body, nullptr, &r, 0, 0, "returner"), 0);
  pid_t rpid = r->p_pid;
  wait_until_ours(r);
  CHECK_EQ_INT(wait_for(rpid, 0, &st), 0);
  CHECK_EQ_INT(st, 0);

  // A time-out leaves the request set; the daemon parks at its next check.
  struct proc *d;
  CHECK_EQ_INT(kthread_create(daemon_body, nullptr, &d, 0, 0, "%s%d", "daemon", 7), 0);
  pid_t dpid = d->p_pid;
  pause_ticks(2);
  CHECK_EQ_INT(kthread_suspend(d, 10), EWOULDBLOCK);
  CHECK_EQ_INT(SIGISMEMBER(d->p_siglist, KPROC_SUSPEND_SIG), 1);
  wakeup(&daemon_chan);
  pause_ticks(2);
  if (strcmp(FIRST_THREAD_IN_PROC(d)->td_wmesg, "ktsusp") != 0)
    fail("daemon sleeps on %s", FIRST_THREAD_IN_PROC(d)->td_wmesg);
  CHECK_EQ_INT(kthread_resume(d), 0);
  daemon_stop = 1;
  wakeup(&daemon_chan);
  wait_until_ours(d);
  CHECK_EQ_INT(wait_for(dpid, 0, &st), 0);
  CHECK_EQ_INT(st, 0);
  done("kprocs");
}

void scenario_maxproc() {
  struct thread *td = td_self();
  int saved = maxproc;
  struct ucred *root = td->td_ucred;
  struct ucred *user = crdup(root);
  user->cr_ruid = user->cr_uid = 1000;

  sx_slock(&allproc_lock);
  maxproc = nprocs + 10;  // the slots left are the superuser's
  sx_sunlock(&allproc_lock);
  struct proc *p2;
  td->td_ucred = user;
  CHECK_EQ_INT(fork1(td, FORK_PROC | FORK_COPY_FDS, 0, &p2), EAGAIN);
  CHECK_EQ_INT(fork1(td, FORK_PROC | FORK_COPY_FDS, 0, &p2), EAGAIN);  // within the second: no message
  td->td_ucred = root;
  struct proc *ok = spawn(FORK_PROC | FORK_COPY_FDS, exit_with, nullptr);
  int st;
  if (ok != nullptr) CHECK_EQ_INT(wait_for(ok->p_pid, 0, &st), 0);
  sx_slock(&allproc_lock);
  maxproc = nprocs;
  sx_sunlock(&allproc_lock);
  CHECK_EQ_INT(fork1(td, FORK_PROC | FORK_COPY_FDS, 0, &p2), EAGAIN);  // none left even for root
  maxproc = saved;
  crfree(user);
  done("maxproc");
}

// A debugger's exit stop holds the exiting child with its status until it
// is released; the reaped child's usage carries the time it ran, and its
// limits went at exit.
volatile unsigned busy_sink;
void work_then_exit(void *, struct trapframe *) {
  for (unsigned i = 0; i < 200000; i++) busy_sink = busy_sink + i;
  exit1(td_self(), 9 << 8);
}

void scenario_exit_stop_usage() {
  struct proc *p;
  int error = fork1(td_self(), FORK_PROC | FORK_COPY_FDS | FORK_STOPPED, 0, &p);
  if (error != 0) {
    fail("fork1: %d", error);
    done("exit_stop_usage");
    return;
  }
  pid_t pid = p->p_pid;
  PROC_LOCK(p);
  p->p_stops |= 0x20;  // before the child first runs
  PROC_UNLOCK(p);
  struct thread *td2 = FIRST_THREAD_IN_PROC(p);
  cpu_set_fork_handler(td2, work_then_exit, nullptr);
  mtx_lock_spin(&sched_lock);
  td2->td_state = TDS_CAN_RUN;
  setrunqueue(td2, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; i++) {
    pause_ticks(1);
    PROC_LOCK(p);
    stopped = p->p_step != 0 && p->p_stype == 0x20;
    PROC_UNLOCK(p);
  }
  CHECK_EQ_INT(stopped, 1);
  PROC_LOCK(p);
  CHECK_EQ_INT(p->p_xstat, 9 << 8);
  CHECK_EQ_INT((p->p_flag & P_WEXIT) != 0, 0);  // held before exit begins
  p->p_stops = 0;
  p->p_step = 0;
  wakeup(&p->p_step);
  PROC_UNLOCK(p);
  for (int i = 0; i < 200; i++) {
    pause_ticks(1);
    PROC_LOCK(p);
    bool zombie = p->p_state == PRS_ZOMBIE;
    PROC_UNLOCK(p);
    if (zombie) break;
  }
  CHECK_EQ_INT(p->p_limit == nullptr, 1);
  int st = -1;
  struct rusage ru = {};
  CHECK_EQ_INT(kern_wait(td_self(), pid, &st, 0, &ru), 0);
  CHECK_EQ_INT(st, 9 << 8);
  int64_t usec = (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
                 ru.ru_stime.tv_usec;
  if (usec <= 0) fail("the reaped child ran for %lld usec", static_cast<long long>(usec));
  done("exit_stop_usage");
}

// ---- outside: one boot for the whole binary ----

board_config small_board() {
  board_config cfg;
  cfg.memsize = 48u << 20;
  cfg.settings.push_back({"clock", "virtual"});
  return cfg;
}

// Boots once and runs init's scenarios; the console and each scenario's
// findings come back through a pipe. (ctest runs every test case in a
// process of its own, so all the checks of the boot are one case.)
struct boot_run {
  int exit_code = -1;
  std::string console;
  std::map<std::string, std::string> results;
  std::string result(const char *name) const {
    auto it = results.find(name);
    return it != results.end() ? it->second : "missing";
  }
};

boot_run boot_once() {
  boot_run r;
  int out[2];
  if (pipe(out) != 0) return r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    board_load(small_board());
    board_enter();
    _exit(1);
  }
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != '\r') r.console += buf[i];
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  size_t at = 0;
  while ((at = r.console.find("RESULT ", at)) != std::string::npos) {
    size_t sp = r.console.find(' ', at + 7), nl = r.console.find('\n', at);
    r.results[r.console.substr(at + 7, sp - at - 7)] = r.console.substr(sp + 1, nl - sp - 1);
    at = nl;
  }
  return r;
}

TEST(ProcLife, ForkExitWaitAndKernelProcessesInOneBoot) {
  const boot_run r = boot_once();
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  // Thread ids and single-threading.
  EXPECT_EQ(r.result("threads"), "ok");
  // The exit status reaches the waiting parent, with SIGCHLD.
  EXPECT_EQ(r.result("exit_status"), "ok");
  // The wait options select children and report stops and continues once.
  EXPECT_EQ(r.result("wait_options"), "ok");
  // Parents that want no zombies leave their children to init.
  EXPECT_EQ(r.result("no_zombies"), "ok");
  // rfork refuses kernel-only and conflicting flags.
  EXPECT_EQ(r.result("rfork"), "ok");
  // Kernel processes exit, suspend and resume; a returning body is told.
  EXPECT_EQ(r.result("kprocs"), "ok");
  EXPECT_NE(r.console.find("Kernel thread \"returner\" (pid "), std::string::npos) << r.console;
  EXPECT_NE(r.console.find(") exited prematurely.\n"), std::string::npos) << r.console;
  // The process limit keeps the last slots for the superuser; the refusal
  // is printed at most once a second.
  EXPECT_EQ(r.result("maxproc"), "ok");
  const std::string msg = "maxproc limit exceeded by uid 1000, please see tuning(7) and login.conf(5).\n";
  size_t first = r.console.find(msg);
  ASSERT_NE(first, std::string::npos) << r.console;
  EXPECT_EQ(r.console.find(msg, first + 1), std::string::npos) << r.console;
  // Exit stops for the debugger, frees the limits, and the reaped usage
  // carries the child's run time.
  EXPECT_EQ(r.result("exit_stop_usage"), "ok");
}
}  // namespace

// Init's first code: the scenarios, in order, then the end of the run.
extern "C" void start_init(void *, struct trapframe *) {
  scenario_threads();
  scenario_exit_status();
  scenario_wait_options();
  scenario_no_zombies();
  scenario_rfork();
  scenario_kprocs();
  scenario_maxproc();
  scenario_exit_stop_usage();
  fflush(stderr);
  _exit(kAllDone);
}
