#include "kernel_threads.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_locks.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "sys/bootparam.h"
#include "sys/filedesc.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "kern/init_main.h"
#include "sys/kthread.h"
#include "sys/priority.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/wait.h"

std::string &kout() {
  static std::string s;
  return s;
}
std::string take_kout() {
  std::string s;
  s.swap(kout());
  return s;
}

// Kernel output is kept and copied to standard error; a program may define
// its own (a fuzz target silences it).
extern "C" __attribute__((weak)) int __wrap_halvern_vprintf(const char *fmt, va_list ap) {
  char buf[2048];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  kout() += buf;
  fputs(buf, stderr);
  return n;
}

extern "C" __attribute__((weak)) int __wrap_halvern_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __wrap_halvern_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

namespace {
// The memory a kernel without a board sizes its limits by: the early
// kernel memory's 64 MiB.
constexpr long kEarlyMemoryPages = (64l << 20) / PAGE_SIZE;

constexpr int kMaxIdleSeconds = 600;

bool started, starting;
std::function<void()> idle_work;
struct trapframe frame0;

bool timeout_pending() {
  if (callwheel == nullptr) return false;
  mtx_lock_spin(&callout_lock);
  bool any = false;
  for (int i = 0; i < callwheelsize && !any; i++) any = callwheel[i].cb_first != nullptr;
  mtx_unlock_spin(&callout_lock);
  return any;
}

// What the waiting threads wait for, for the panic that says none can run.
std::string sleepers() {
  std::string out;
  for (struct proc *p : iterate(proclist::of(allproc)))
    for (struct thread *t = p->p_threads; t != nullptr; t = t->td_pnext) {
      const char *why = t->td_wchan != nullptr ? t->td_wmesg : t->td_lockname;
      if (why != nullptr) out += std::string(" ") + p->p_comm + " \"" + why + "\"";
    }
  return out;
}

// The clock's stand-in, called by the idle thread with interrupts disabled
// and nothing runnable.
void idle_clock() {
  enable_intr();
  if (idle_work) {
    std::function<void()> work = idle_work;
    work();
    if (sched_runnable()) return;
  }
  // Periodic time-outs (the scheduler's round robin) never let the wheel
  // run empty: ten minutes of ticks with no thread woken is a wait forever.
  for (int n = 0; n < kMaxIdleSeconds * hz && timeout_pending(); n++) {
    mtx_lock_spin(&callout_lock);
    ticks++;
    mtx_unlock_spin(&callout_lock);
    softclock(nullptr);
    if (sched_runnable()) return;
  }
  panic("idle: every thread waits and no time-out wakes one:%s", sleepers().c_str());
}

// What machine start-up does for thread 0 before the start-up records: its
// control block, its links to process 0, the processor's current thread
// and the locks made before anything else.
void machine_start() {
  kernel_locks_start();
  auto *pcb = static_cast<struct pcb *>(aligned_alloc(16, sizeof(struct pcb)));
  memset(pcb, 0, sizeof(*pcb));
  thread0.td_pcb = pcb;
  thread0.td_frame = &frame0;
  proc_linkup(&proc0, &ksegrp0, &thread0);
  PCPU_SET(curthread, &thread0);
  PCPU_SET(curpcb, pcb);
  PCPU_SET(cpumask, 1u);
  PCPU_SET(tss_gdt, &gdt[GPROC0_SEL].sd);
  PCPU_SET(fsgs_gdt, &gdt[GUFS_SEL].sd);
  PCPU_SET(fpcurthread, nullptr);
  _default_ldt = GSEL(GLDT_SEL, SEL_KPL);
  PCPU_SET(currentldt, _default_ldt);
  load_cr0(rcr0() & ~CR0_TS);
  init_param1();
  init_param2(kEarlyMemoryPages);
  cold = 0;
}

// The start-up records a kernel thread needs, in start-up order: the lock
// pools, the static locks, event handlers and user-mutex chains, then
// everything from process 0 to the idle process. The stages of memory and
// of the machine are stood in for by the early kernel memory and the host;
// the init process is made but never started (ended kernel processes are
// handed to it, as in a running kernel), and the trace writer is not made.
constexpr struct {
  uint32_t first, last;
} kStartupStages[] = {
    {SI_SUB_MTX_POOL_STATIC, SI_SUB_MTX_POOL_STATIC},
    {SI_SUB_MTX_POOL_DYNAMIC, SI_SUB_UMTX},
    {SI_SUB_INTRINSIC, SI_SUB_RUN_QUEUE},
    {SI_SUB_CREATE_INIT, SI_SUB_SCHED_IDLE},
};

void run_startup_records() {
  std::vector<struct sysinit *> list(SET_BEGIN(sysinit_set), SET_LIMIT(sysinit_set));
  sysinit_sort(list.data(), list.data() + list.size());
  for (struct sysinit *sip : list) {
    // Event handler lists a test started before would be dropped, with the
    // handlers registered on them, by a second start.
    if (sip->func == eventhandler_init && eventhandler_lists_initted) continue;
    for (auto &stage : kStartupStages)
      if (sip->subsystem >= stage.first && sip->subsystem <= stage.last) sip->func(const_cast<void *>(sip->udata));
  }
}

// A test thread's body, then its end: it stays parked, so its records stay
// for the test to read, until the case ends and resumes it to exit as a
// kernel thread does.
void entry(void *arg, struct trapframe *) {
  auto *k = static_cast<kthread *>(arg);
  k->body();
  k->done = true;
  mtx_lock_spin(&sched_lock);
  k->td.td_state = TDS_INHIBITED;
  k->td.td_inhibitors |= TDI_SUSPENDED;
  mi_switch(SW_VOL, nullptr);
  mtx_unlock_spin(&sched_lock);
  kthread_exit(0);
}

// What process 0 holds once started: a kernel thread forked from it then
// holds only the kernel's own records.
struct {
  const void *vmspace, *ucred, *pgrp, *curdir, *rootdir, *jaildir;
} kernel_held;

kthread::held held_by(const struct proc &p, const struct thread &td) {
  return {p.p_vmspace, p.p_fd, p.p_ucred, td.td_ucred, p.p_sigacts, p.p_limit, p.p_stats, p.p_pgrp};
}

// Whether a finished thread can exit without reaching anything of the
// case's, which may be gone by now: it holds what the fork gave it, from
// process 0's own records, and has no file or directory open.
bool may_exit(const kthread &k) {
  const struct filedesc *fd = k.p.p_fd;
  return initproc != nullptr && k.done && k.td.td_state == TDS_INHIBITED && held_by(k.p, k.td) == k.made &&
         k.made.vmspace == kernel_held.vmspace && k.made.ucred == kernel_held.ucred &&
         k.made.td_ucred == kernel_held.ucred && k.made.pgrp == kernel_held.pgrp && k.p.p_textvp == nullptr &&
         fd != nullptr && fd->fd_highest < 0 && fd->fd_curdir == kernel_held.curdir &&
         fd->fd_rootdir == kernel_held.rootdir && fd->fd_jaildir == kernel_held.jaildir;
}

// An ended kernel process goes to init, which is never started here: its
// wait is done for it, so that the process's slot is free again.
void reap_for_init(pid_t pid) { (void)kern_wait(FIRST_THREAD_IN_PROC(initproc), pid, nullptr, WNOHANG, nullptr); }

// The kernel processes that ended meanwhile (daemons their drivers stopped)
// and hold only the kernel's own records, which are reaped as well.
std::vector<pid_t> ended_kernel_processes() {
  std::vector<pid_t> pids;
  sx_slock(&proctree_lock);
  for (struct proc *q : iterate(list<proc, &proc::p_sibling>::of(initproc->p_children)))
    if (q->p_state == PRS_ZOMBIE && (q->p_flag & P_KTHREAD) && q->p_vmspace == kernel_held.vmspace &&
        q->p_ucred == kernel_held.ucred && q->p_pgrp == kernel_held.pgrp)
      pids.push_back(q->p_pid);
  sx_sunlock(&proctree_lock);
  return pids;
}
}  // namespace

void kernel_threads_start() {
  if (started) return;
  started = true;
  starting = true;
  machine_start();
  run_startup_records();
  kernel_held = {proc0.p_vmspace, proc0.p_ucred, proc0.p_pgrp, proc0.p_fd->fd_curdir, proc0.p_fd->fd_rootdir,
                 proc0.p_fd->fd_jaildir};
  starting = false;
  cpu_idle_hook = idle_clock;
  enable_intr();
}

bool kernel_threads_starting() { return starting; }

void kernel_threads_on_idle(std::function<void()> work) { idle_work = std::move(work); }

void kernel_threads_run() {
  struct thread *td = curthread;
  struct thread *idle = PCPU_GET(idlethread);
  if (td == idle) return;  // they run as soon as the idle thread returns
  // The caller stands in for the idle thread for one switch: it is chosen
  // again only when no other thread can run, whatever its priority (which
  // waiters may be lending it meanwhile).
  PCPU_SET(idlethread, td);
  mtx_lock_spin(&sched_lock);
  mi_switch(SW_VOL, nullptr);
  mtx_unlock_spin(&sched_lock);
  PCPU_SET(idlethread, idle);
}

void KernelThreads::SetUp() {
  kernel_threads_start();
  take_kout();
}

void KernelThreads::TearDown() {
  kernel_threads_on_idle(nullptr);
  // The case's finished threads exit; those still waiting, or holding
  // records of the case's, are left as they are.
  std::vector<pid_t> ended;
  mtx_lock_spin(&sched_lock);
  for (auto &k : threads_) {
    if (!may_exit(*k)) continue;
    k->td.td_inhibitors &= ~TDI_SUSPENDED;
    if (k->td.td_inhibitors == 0) k->td.td_state = TDS_CAN_RUN;
    setrunnable(&k->td);
    ended.push_back(k->p.p_pid);
  }
  mtx_unlock_spin(&sched_lock);
  threads_.clear();
  if (initproc == nullptr) return;
  if (!ended.empty()) kernel_threads_run();
  for (pid_t pid : ended) reap_for_init(pid);
  for (pid_t pid : ended_kernel_processes()) reap_for_init(pid);
}

void KernelThreads::keep_records(kthread *k) { k->made = held_by(k->p, k->td); }

namespace {
void spawn_placeholder(void *) {}
}  // namespace

kthread *KernelThreads::spawn(int pri, std::function<void()> body, bool run) {
  // The thread is made stopped: its body and priority are set before it runs.
  struct proc *p;
  int error = kthread_create(spawn_placeholder, nullptr, &p, FORK_STOPPED, 0, "kt");
  if (error != 0) panic("spawn: kthread_create error %d", error);
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  struct plimit *own = lim_alloc();
  PROC_LOCK(p);
  lim_copy(own, p->p_limit);
  struct plimit *shared = p->p_limit;
  p->p_limit = own;
  PROC_UNLOCK(p);
  lim_free(shared);
  threads_.push_back(std::make_unique<kthread>(*p, *td));
  kthread *k = threads_.back().get();
  snprintf(p->p_comm, sizeof p->p_comm, "kt%d", p->p_pid);
  k->body = std::move(body);
  k->made = held_by(*p, *td);
  cpu_set_fork_handler(td, entry, k);
  mtx_lock_spin(&sched_lock);
  td->td_base_pri = pri;
  sched_prio(td, pri);
  mtx_unlock_spin(&sched_lock);
  if (run) start(k);
  return k;
}

void KernelThreads::start(kthread *k) {
  mtx_lock_spin(&sched_lock);
  setrunqueue(&k->td, SRQ_BORING);
  mtx_unlock_spin(&sched_lock);
}
