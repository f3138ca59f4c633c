// Whole boots of the hosted board in which the init process, forked from
// process 0, looks at the kernel processes start-up made: each has its own
// process and thread, has run (it sleeps in its loop), and the CPU has an
// idle thread. Init's first code is replaced here by the probe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"

namespace {
constexpr int kProbeDone = 42;

board_config small_board() {
  board_config cfg;
  cfg.memsize = 48u << 20;
  cfg.settings.push_back({"clock", "virtual"});
  return cfg;
}

struct proc *by_name(const char *name) {
  for (struct proc *p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p))
    if (strcmp(p->p_comm, name) == 0) return p;
  return nullptr;
}

// One line per process the probe looks for: pid, first thread's id, the
// kernel-process flags, its parent's pid, how often it switched away (a
// thread that never ran has not) and what it sleeps on.
void report(const char *name) {
  struct proc *p = by_name(name);
  if (p == nullptr) {
    fprintf(stderr, "%s: missing\n", name);
    return;
  }
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  fprintf(stderr, "%s: pid %d tid %d kproc %d parent %d switches %s wmesg %s\n", name, p->p_pid, td->td_tid,
          (p->p_flag & (P_KTHREAD | P_SYSTEM)) == (P_KTHREAD | P_SYSTEM), p->p_pptr != nullptr ? p->p_pptr->p_pid : -1,
          td->td_generation > 0 ? "some" : "none", td->td_wmesg != nullptr ? td->td_wmesg : "(none)");
}
}  // namespace

// Runs in the init process at its first switch.
extern "C" void start_init(void *, struct trapframe *) {
  int chan;
  tsleep(&chan, PUSER, "probe", hz / 2);
  sx_slock(&allproc_lock);
  fprintf(stderr, "init: pid %d tid %d parent %d\n", curthread->td_proc->p_pid, curthread->td_tid,
          curthread->td_proc->p_pptr->p_pid);
  for (const char *name : {"g_event", "g_up", "g_down", "bufdaemon", "vnlru", "syncer", "vmkmemdaemon", "kern_dump_proc", "schedcpu",
                           "idle"}) report(name);
  struct thread *idle = PCPU_GET(idlethread);
  fprintf(stderr, "idle thread: %s\n", idle != nullptr && idle->td_proc == by_name("idle") ? "yes" : "no");
  sx_sunlock(&allproc_lock);
  _exit(kProbeDone);
}

TEST(KprocBoot, InitAndTheDaemonsRunInProcessesOfTheirOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A daemon that has run sleeps in its loop, on its own wait message. Init
  // is pid 1, a child of the swapper; kernel processes are children of it
  // too, and every thread id is at least 100000.
  EXPECT_EXIT(
      {
        board_load(small_board());
        board_enter();
      },
      ::testing::ExitedWithCode(kProbeDone),
      "init: pid 1 tid 1[0-9]{5,} parent 0\n"
      "g_event: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg -\n"
      "g_up: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg -\n"
      "g_down: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg -\n"
      "bufdaemon: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg psleep\n"
      "vnlru: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg vlruwt\n"
      "syncer: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg syncer\n"
      "vmkmemdaemon: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg psleep\n"
      "kern_dump_proc: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg dump_req_wait\n"
      "schedcpu: pid [0-9]+ tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg -\n"
      "idle: pid 1[0-9] tid 1[0-9]{5,} kproc 1 parent 0 switches some wmesg \\(none\\)\n"
      "idle thread: yes\n");
}
