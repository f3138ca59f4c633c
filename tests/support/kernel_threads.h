#pragma once
// Kernel threads for unit tests of a kernel that boots no board. The start
// brings up what a booted kernel has when its first kernel process is made:
// thread 0 as machine start-up links it to process 0 and makes it current,
// then the start-up records from process 0 to the idle thread (process 0,
// the process and thread zones, the run queue, the idle process), run in
// their own order. From then on kthread_create forks process 0 and every
// thread runs on a context of its own; the test body runs as thread 0.
//
// One processor and no clock: a thread runs only when the running one
// blocks, sleeps or yields, so every interleaving is exact. The idle thread
// stands in for the clock: when no thread can run it moves time on, tick by
// tick, to the next time-out that is due (first running the test's idle
// work, if any, as a device would act meanwhile); with no time-out left, or
// ten minutes gone by with no thread woken, it panics and names what each
// thread waits for, since nothing could ever wake the sleepers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"

// Brings the kernel threads up, once per process.
void kernel_threads_start();
// True while that start runs (zone stand-ins leave the zones it makes to
// the kernel).
bool kernel_threads_starting();
// Work that runs in the idle thread when nothing can run, before time moves
// on; it runs again at every later idle time until cleared (nullptr).
void kernel_threads_on_idle(std::function<void()> work);
// Lets every runnable thread run until each waits or has ended; the caller
// (thread 0) runs again only when no other thread can. In the idle thread
// (the test's idle work) it returns at once: they run when that returns.
void kernel_threads_run();

// Runs `checks` in a death test's child whose kernel threads are started,
// for a case of a program whose other cases keep a kernel that never started
// them (in a whole-program run too); the case fails when a check in the
// child fails.
template <typename F>
void in_started_kernel(F checks) {
  EXPECT_EXIT(
      {
        kernel_threads_start();
        checks();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Kernel output since the last take().
std::string &kout();
std::string take_kout();

// A kernel thread of a test: its process and thread come from kthread_create;
// the other names are its records' parts.
struct kthread {
  kthread(struct proc &p, struct thread &t)
      : p(p), td(t), kg(*t.td_ksegrp), ke(*t.td_kse), kgs(*t.td_ksegrp->kg_sched), lim(*p.p_limit) {}
  struct proc &p;
  struct thread &td;
  struct ksegrp &kg;
  struct kse &ke;
  struct kg_sched &kgs;
  struct plimit &lim;  // the record it had when made
  std::function<void()> body;
  bool done = false;
  // The records the process holds of others, as the fork left them: a
  // finished thread exits when the case ends only if it still holds these
  // and they are the kernel's own, not ones a case put in place.
  struct held {
    const void *vmspace, *fd, *ucred, *td_ucred, *sigacts, *limit, *stats, *pgrp;
    bool operator==(const held &) const = default;
  } made{};
};

// Starts the kernel threads before the fixture's members name thread 0.
struct kernel_threads_started {
  kernel_threads_started() { kernel_threads_start(); }
};

// A case's kernel threads. At its end each finished thread exits as a
// kernel thread does and is reaped, so that a program running every case
// never runs out of processes; a thread still waiting, or holding records
// the case gave it, is left as it is.
class KernelThreads : public ::testing::Test, private kernel_threads_started {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A kernel thread at a priority, runnable unless `start` is false, in a
  // process with a limit record of its own.
  kthread *spawn(int pri, std::function<void()> body, bool start = true);
  // Lets every runnable thread run until none is left.
  void run_all() { kernel_threads_run(); }
  // Makes a stopped thread runnable.
  void start(kthread *k);
  // Takes the records a fixture gave a thread it made (a descriptor table
  // of its own) as the thread's own: it exits at the case's end with them.
  void keep_records(kthread *k);

  kthread main_{proc0, thread0};  // the test's own thread
  struct vmspace &vm_ = vmspace0;  // every kernel process's
  std::vector<std::unique_ptr<kthread>> threads_;
};
