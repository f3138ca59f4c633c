#pragma once
// A fresh clock world for one test: Giant and the scheduler lock, a callout
// wheel of a chosen size, the standard software interrupts, a running
// thread of a process, and a timecounter whose count the test sets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "sys/callout.h"
#include "sys/interrupt.h"
#include "sys/kclock.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"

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
};

class ClockTest : public ::testing::Test {
 protected:
  struct ucred root_cred = {0};
  struct ucred user_cred = {1001};
  struct proc p = {};
  struct thread td = {};
  std::vector<char> wheel_block;

  void SetUp() override {
    kernel_locks_start();
    enable_intr();  // the clock interrupt can come
    hz = 1000;
    tick = 1000;
    stathz = 0;
    profhz = 0;
    wheel(64);
    if (softclock_ih == nullptr) start_softintr(nullptr);
    mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    p.p_pid = 42;
    td.td_proc = &p;
    td.td_ucred = &root_cred;
    callout_init(&p.p_itcallout, 1);
    __pcpu.pc_curthread = &td;
  }
  void TearDown() override { __pcpu.pc_curthread = nullptr; }

  // A new, empty wheel and pool for n callouts.
  void wheel(int n) {
    ncallout = n;
    size_t size = kern_timeout_callwheel_alloc(0);
    wheel_block.assign(size + 64, 0);
    kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(wheel_block.data()));
    kern_timeout_callwheel_init();
  }


 public:
  // Clock interrupts taken in kernel (or user) mode.
  static void ticks_pass(int n, bool user = false) {
    struct clockframe f = {0x1000, user ? 0x1fu : 0x8u, 0x2};
    while (n-- > 0) hardclock(&f);
  }
};
