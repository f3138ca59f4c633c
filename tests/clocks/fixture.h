#pragma once
// A fresh clock world for one test: kernel threads, a callout wheel of a
// chosen size, the standard software interrupts on threads of their own,
// the test running as thread 0 of process 0, and a timecounter whose count
// the test sets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "sys/callout.h"
#include "sys/interrupt.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "support/kernel_threads.h"

#include "machine/cpufunc.h"
#include "sys/timetc.h"

// A counter that reads what the test stores.
struct test_counter {
  static uint32_t get(struct timecounter *tc) { return *static_cast<uint32_t *>(tc->tc_priv); }
  uint32_t count = 0;
  struct timecounter tc = {};
  test_counter(const char *name, uint64_t freq, int quality, uint32_t mask = ~0u) {
    tc.tc_get_timecount = get;
    tc.tc_counter_mask = mask;
    tc.tc_frequency = freq;
    tc.tc_name = name;
    tc.tc_quality = quality;
    tc.tc_priv = &count;
  }
  bool registered = false;
};

// A counter handed to the kernel, which keeps every counter it is given for
// good: it lives as long as the process, in static memory (the shared page
// carries its address in 32 bits).
inline test_counter &kept_counter(const char *name, uint64_t freq, int quality, uint32_t mask = ~0u) {
  constexpr size_t kKept = 256;
  alignas(test_counter) static unsigned char pool[kKept][sizeof(test_counter)];
  static size_t used;
  if (used == kKept) abort();
  return *new (pool[used++]) test_counter(name, freq, quality, mask);
}

class ClockTest : public ::testing::Test {
 protected:
  struct ucred user_cred = {1001};
  struct proc &p = proc0;
  struct thread &td = thread0;
  struct ucred *own_cred = nullptr;
  struct timecounter *own_counter = nullptr;
  std::vector<char> wheel_block;

  void SetUp() override {
    kernel_threads_start();
    enable_intr();  // the clock interrupt can come
    hz = 1000;
    tick = 1000;
    stathz = 0;
    profhz = 0;
    wheel(64);
    if (softclock_ih == nullptr) start_softintr(nullptr);
    own_cred = td.td_ucred;  // process 0's: root's, counted like any other
    own_counter = timecounter;
  }
  void TearDown() override {
    kernel_threads_on_idle(nullptr);
    td.td_ucred = own_cred;
    // Process 0 outlives the test's wheel: nothing of it may stay armed there.
    callout_stop(&p.p_itcallout);
    p.p_realtimer = {};
    // The counters a case registered stay listed; the one current before
    // it is current again, in the hands too.
    if (timecounter != own_counter) {
      timecounter = own_counter;
      int every = tc_tick;
      tc_tick = 1;
      tc_ticktock();
      tc_tick = every;
    }
  }

  // Makes `c` the current counter: registered the first time, chosen by
  // name through the hardware node after that.
  void use_counter(test_counter &c) {
    if (!c.registered) {
      c.registered = true;
      tc_init(&c.tc);
    } else if (timecounter != &c.tc) {
      ASSERT_EQ(kernel_sysctlbyname(&td, "kern.timecounter.hardware", nullptr, nullptr, c.tc.tc_name,
                                    strlen(c.tc.tc_name) + 1, nullptr, 0),
                0);
    }
    ASSERT_EQ(timecounter, &c.tc);
  }

  // A new, empty wheel and pool for n callouts.
  void wheel(int n) {
    ncallout = n;
    size_t size = kern_timeout_callwheel_alloc(0);
    wheel_block.assign(size + 64, 0);
    kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(wheel_block.data()));
    kern_timeout_callwheel_init();
  }


 public:
  // Clock interrupts taken in kernel (or user) mode; the interrupt threads
  // they make runnable run as each returns.
  static void ticks_pass(int n, bool user = false) {
    struct clockframe f = {0x1000, user ? 0x1fu : 0x8u, 0x2};
    while (n-- > 0) {
      hardclock(&f);
      kernel_threads_run();
    }
  }
};
