#pragma once
// Hand-made kernel threads for the fixtures that do not run on
// support/kernel_threads.h yet (the lock tests do): each runs a body on its
// own kernel stack, with its own sleep queue, turnstile and scheduler record
// right after the thread record, in a process and thread group of its own.
// The test runs in the fixture's main thread; threads run only when the
// main thread blocks, sleeps or yields, so every interleaving is exact.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"

struct kthread {
  struct thread td;
  struct kse ke;  // right after the thread record
  struct proc p;
  struct ksegrp kg;
  struct kg_sched kgs;
  struct plimit lim;  // every limit infinite; never freed
  void *stack = nullptr;
  std::function<void()> body;
  bool done = false;
};

// Kernel output since the last take().
std::string &kout();
std::string take_kout();

class KThreads : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A thread at a priority, runnable (on the run queue) unless `start` is false.
  kthread *spawn(int pri, std::function<void()> body, bool start = true);
  // Lets every runnable thread run until none is left.
  void run_all();
  // Makes a stopped thread runnable.
  void start(kthread *k);

  kthread main_;  // the test's own context (its stack is the host's)
  std::vector<std::unique_ptr<kthread>> threads_;
  struct vmspace vm_ = {};
  struct pcb *main_pcb_ = nullptr;
};
