// The page-out daemon's arithmetic without memory: its paging targets for
// a memory size, the rate of the low-memory signal and its message on a
// test clock, and the idle zeroer's marks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "sys/bootparam.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/time.h"
#include "sys/vmmeter.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_zeroidle.h"
#include "../support/proc_table.h"

extern "C" int hz;

namespace {

std::vector<std::pair<struct proc *, int>> signals;

}  // namespace

extern "C" void __wrap_halvern_psignal(struct proc *p, int sig) { signals.emplace_back(p, sig); }

namespace {

TEST(PagingTargets, ComeFromThePageAndFreeCountsAtStart) {
  struct {
    uint32_t pages, free;
    int cluster;
    uint32_t free_min, pageout_free_min, reserved, severe, target, cache_min, cache_max, inactive;
  } cases[] = {
      {262144, 250000, 16, 1732, 34, 423, 1077, 7351, 7351, 14702, 11026},
      {1800, 1500, 8, 83, 34, 76, 79, 242, 0, 0, 375},
      // Small free counts: the inactive target is a quarter of them, at
      // most a third; at most 1024 pages the first minimum is 4.
      {1000, 900, 8, 79, 34, 75, 77, 233, 0, 0, 225},
      // Between 2048 and 6144 free pages: twice the minimum, cache targets on;
      // then the inactive target capped at a third of the free pages.
      {6000, 3000, 16, 117, 34, 89, 103, 323, 323, 646, 484},
      {262144, 2100, 16, 1732, 34, 423, 1077, 3887, 3887, 7774, 700},
  };
  hz = 100;
  lockable_mem_ratio = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pages);
    cnt.v_page_count = c.pages;
    cnt.v_free_count = c.free;
    vm_pageout_page_count = 16;
    vm_page_max_wired = 0;
    vm_pageout_stats_max = vm_pageout_stats_interval = vm_pageout_full_stats_interval = 0;
    vm_pageout_init_targets();
    EXPECT_EQ(vm_pageout_page_count, c.cluster);
    EXPECT_EQ(cnt.v_interrupt_free_min, 2u);
    EXPECT_EQ(cnt.v_free_min, c.free_min);
    EXPECT_EQ(cnt.v_pageout_free_min, c.pageout_free_min);
    EXPECT_EQ(cnt.v_free_reserved, c.reserved);
    EXPECT_EQ(cnt.v_free_severe, c.severe);
    EXPECT_EQ(cnt.v_free_target, c.target);
    EXPECT_EQ(cnt.v_cache_min, c.cache_min);
    EXPECT_EQ(cnt.v_cache_max, c.cache_max);
    EXPECT_EQ(cnt.v_inactive_target, c.inactive);
    EXPECT_EQ(vm_page_max_wired, static_cast<int>(c.free + vm_phys_contig_count));
    EXPECT_EQ(vm_pageout_stats_max, static_cast<int>(c.target));
    EXPECT_EQ(vm_pageout_stats_interval, 5);
    EXPECT_EQ(vm_pageout_full_stats_interval, 20);
    EXPECT_EQ(pageout_hogticks, 10);
  }
  // Values set before the daemon starts are kept.
  vm_page_max_wired = 77;
  vm_pageout_stats_interval = 3;
  vm_pageout_init_targets();
  EXPECT_EQ(vm_page_max_wired, 77);
  EXPECT_EQ(vm_pageout_full_stats_interval, 20);  // already set
}

class LowMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    init_.p_pid = 1;
    other_.p_pid = 2;
    mtx_init(&init_.p_mtx, "init", nullptr, MTX_DEF);
    mtx_init(&other_.p_mtx, "other", nullptr, MTX_DEF);
    proc_table_link(&init_);
    proc_table_link(&other_);
    signals.clear();
    kmem::log().clear();
  }
  void TearDown() override {
    proc_table_unlink(&other_);
    proc_table_unlink(&init_);
  }

  // Signals init at the wall-clock second `now`.
  void signal_at(time_t now) {
    time_second = now;
    signal_low_mem();
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto &[pri, text] : kmem::log()) {
      EXPECT_EQ(pri, 4);
      out.push_back(text);
    }
    return out;
  }
  struct proc init_ = {}, other_ = {};
};

std::string critical(int n) {
  return "KERNEL_MEMORY_CRITICAL: System low on free memory, notifying init (#" + std::to_string(n) + ").\n";
}

TEST_F(LowMemory, InitIsSignalledOncePerIntervalAndTheMessageEvery180Seconds) {
  low_mem_sig_interval = 0;  // read as one second
  signal_at(1000);
  signal_at(1000);  // the same second: nothing
  EXPECT_EQ(low_mem_sig_interval, 1);
  signal_at(1001);
  EXPECT_EQ(low_mem_sig_count, 2);
  ASSERT_EQ(signals.size(), 2u);
  for (const auto &[p, sig] : signals) {
    EXPECT_EQ(p, &init_);
    EXPECT_EQ(sig, 16);
  }
  EXPECT_EQ(messages(), std::vector<std::string>{critical(1)});
  EXPECT_FALSE(mtx_owned(&init_.p_mtx));

  low_mem_sig_interval = 60;
  signal_at(1050);  // too soon after 1001
  EXPECT_EQ(low_mem_sig_count, 2);
  signal_at(1100);  // signalled; 100 s after the message: none
  signal_at(1200);  // signalled, 200 s after the message: #4
  EXPECT_EQ(low_mem_sig_count, 4);
  EXPECT_EQ(messages(), (std::vector<std::string>{critical(1), critical(4)}));
}

TEST(IdleZeroing, ZeroesBetweenTwoThirdsAndFourFifthsOfTheFreePages) {
  struct {
    const char *what;
    int enable, state;
    uint32_t free;
    int zeroed;
    int want;
  } cases[] = {
      {"switched off", 0, 0, 300, 0, 0},
      {"below the high mark", 1, 0, 300, 239, 1},
      {"at the high mark", 1, 0, 300, 240, 0},
      {"high mark reached, above the low mark", 1, 1, 300, 210, 0},
      {"high mark reached, at the low mark", 1, 1, 300, 200, 0},
      {"high mark reached, below the low mark", 1, 1, 300, 199, 1},
      {"nothing free", 1, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    idlezero_enable = c.enable;
    zero_state = c.state;
    cnt.v_free_count = c.free;
    vm_page_zero_count = c.zeroed;
    EXPECT_EQ(vm_page_zero_check(), c.want) << c.what;
  }
}

}  // namespace
