// The block-bitmap allocator against a plain bitmap model, its corruption
// checks, and configuration hooks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "capture.h"
#include "kmem_hooks.h"
#include "sys/blist.h"
#include "sys/intr_config_hook.h"
#include "sys/kernel.h"

namespace {

// A leaf covers 32 blocks and each level above multiplies that by 16, so 100 blocks need a radix
// of 32 * 16 = 512 and 513 need 512 * 16 = 8192. At 100 the nodes are a root, four leaves and a
// terminator, 6 in all; at 512 all 16 leaves are there, which makes 18.
TEST(Blist, CreateShapesTheTreeAllAllocated) {
  struct {
    blist_blk_t blocks, radix, skip, rootblks;
  } cases[] = {{32, 32, 0, 1}, {100, 512, 16, 6}, {512, 512, 16, 18}, {513, 8192, 272, 36}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.blocks);
    blist_t bl = blist_create(c.blocks);
    EXPECT_EQ(bl->bl_radix, c.radix);
    EXPECT_EQ(bl->bl_skip, c.skip);
    EXPECT_EQ(bl->bl_rootblks, c.rootblks);
    EXPECT_EQ(bl->bl_free, 0);
    // A new list hands out nothing until blist_free() has put blocks into it.
    EXPECT_EQ(blist_alloc(bl, 1), SWAPBLK_NONE);
    blist_destroy(bl);
  }
  EXPECT_EQ(blist_alloc(nullptr, 1), SWAPBLK_NONE);
  EXPECT_EQ(blist_fill(nullptr, 0, 1), 0);
  blist_free(nullptr, 0, 1);
}

TEST(Blist, HundredBlocks) {
  blist_t bl = blist_create(100);
  EXPECT_EQ(bl->bl_root[5].bm_bighint, -1);  // terminator after four leaves
  blist_free(bl, 0, 100);
  EXPECT_EQ(bl->bl_free, 100);
  EXPECT_EQ(bl->bl_root[0].bm_bighint, 100);
  EXPECT_EQ(blist_alloc(bl, 10), 0);
  EXPECT_EQ(bl->bl_root[0].bm_bighint, 90);
  EXPECT_EQ(blist_alloc(bl, 10), 10);
  // Blocks 20 to 51 are free here, but a run does not cross from one leaf into the next. Leaf 0
  // has 12 blocks left, so the 32 come from leaf 1, and 12 + 32 + 4 = 48 stay free.
  EXPECT_EQ(blist_alloc(bl, 32), 32);
  EXPECT_EQ(bl->bl_free, 48);
  // Leaf 3 holds only 4 blocks: a run of 5 that cannot be made is refused.
  EXPECT_EQ(blist_alloc(bl, 12), 20);
  EXPECT_EQ(blist_alloc(bl, 32), 64);
  EXPECT_EQ(blist_alloc(bl, 5), SWAPBLK_NONE);
  EXPECT_EQ(blist_alloc(bl, 4), 96);
  EXPECT_EQ(bl->bl_free, 0);
  EXPECT_EQ(blist_alloc(bl, 1), SWAPBLK_NONE);
  blist_destroy(bl);
}

TEST(Blist, FillCountsTheFreeBlocks) {
  blist_t bl = blist_create(100);
  blist_free(bl, 40, 3);
  // The range is 38 to 45, of which 40 to 42 were free. Filling blocks that are already allocated
  // is allowed; the result is the amount by which the free count drops.
  EXPECT_EQ(blist_fill(bl, 38, 8), 3);
  EXPECT_EQ(bl->bl_free, 0);
  blist_free(bl, 0, 100);
  EXPECT_EQ(blist_fill(bl, 64, 32), 32);  // a whole leaf
  EXPECT_EQ(bl->bl_free, 68);
  blist_destroy(bl);
}

// Random allocations and frees against a bitmap model: every block handed
// out is free in the model, and the free counts agree.
TEST(Blist, AgreesWithABitmapModel) {
  // 32 is a lone leaf, 100 has one level above its leaves, and 1000 and 5000 have two. The last
  // three end in a partly used leaf.
  for (blist_blk_t size : {32, 100, 1000, 5000}) {
    SCOPED_TRACE(size);
    blist_t bl = blist_create(size);
    blist_free(bl, 0, size);
    std::vector<bool> used(size, false);
    std::vector<std::pair<blist_blk_t, blist_blk_t>> held;
    std::mt19937 rng(static_cast<uint32_t>(size));
    for (int step = 0; step < 4000; step++) {
      // Two steps in three allocate while anything is held, so the list tends to fill up and
      // refusals get exercised too.
      if (held.empty() || rng() % 3 != 0) {
        blist_blk_t count = 1 + rng() % 32;
        blist_blk_t blk = blist_alloc(bl, count);
        // A refusal is legitimate even with enough blocks free, since they may be too scattered
        // for a run of this length.
        if (blk == SWAPBLK_NONE) continue;
        ASSERT_LE(blk + count, size);
        for (blist_blk_t b = blk; b < blk + count; b++) {
          ASSERT_FALSE(used[b]) << b;
          used[b] = true;
        }
        held.push_back({blk, count});
      } else {
        size_t i = rng() % held.size();
        blist_free(bl, held[i].first, held[i].second);
        for (blist_blk_t b = held[i].first; b < held[i].first + held[i].second; b++) used[b] = false;
        held[i] = held.back();
        held.pop_back();
      }
      blist_blk_t model_free = 0;
      for (bool u : used) model_free += !u;
      ASSERT_EQ(bl->bl_free, model_free);
    }
    // A single free block is always found.
    for (blist_blk_t b = 0; b < size; b++)
      if (!used[b]) {
        EXPECT_NE(blist_alloc(bl, 1), SWAPBLK_NONE);
        break;
      }
    blist_destroy(bl);
  }
}

TEST(Blist, ResizeKeepsThePatternAndFreesTheTail) {
  blist_t bl = blist_create(100);
  blist_free(bl, 0, 100);
  ASSERT_EQ(blist_alloc(bl, 10), 0);
  ASSERT_EQ(blist_alloc(bl, 1), 10);
  blist_free(bl, 3, 2);
  // Eleven blocks were taken and two given back, so 9 are in use. The 900 added blocks arrive
  // free, which gives 1000 - 9. The list is passed by address because resizing may replace it.
  blist_resize(&bl, 1000, 1);
  EXPECT_EQ(bl->bl_blocks, 1000);
  EXPECT_EQ(bl->bl_free, 1000 - 9);
  EXPECT_EQ(blist_fill(bl, 0, 11), 2);  // only 3 and 4 were free below 11
  // The fill above took 3 and 4 again, so blocks 0 to 10 are all in use and stay so in the shorter
  // list.
  blist_resize(&bl, 50, 1);
  EXPECT_EQ(bl->bl_free, 50 - 11);
  blist_destroy(bl);
}

// EXPECT_DEATH runs each of these bodies in a child process that is meant to die, so none of them
// destroys its list. Here 33 is one block more than a leaf can hold.
void alloc_too_large() {
  blist_t bl = blist_create(100);
  blist_free(bl, 0, 100);
  (void)blist_alloc(bl, 33);
}
void double_free() {
  blist_t bl = blist_create(100);
  blist_free(bl, 0, 100);
  blist_free(bl, 7, 1);
}
void free_past_end() {
  blist_t bl = blist_create(100);
  blist_free(bl, 100, 20);
}
void fill_past_end() {
  blist_t bl = blist_create(1000);
  (void)blist_fill(bl, 990, 20);
}

TEST(BlistDeath, CorruptionIsFatal) {
  EXPECT_DEATH(alloc_too_large(), "blist_meta_alloc: allocation too large");
  EXPECT_DEATH(double_free(), "blst_radix_free: freeing free block");
  EXPECT_DEATH(free_past_end(), "blst_meta_free: freeing unexpected range");
  EXPECT_DEATH(fill_past_end(), "blst_meta_fill: filling unexpected range");
}

// ---- configuration hooks ---------------------------------------------------

struct intr_config_hook hook_a, hook_b;
int runs;
// The argument must be the hook's own address, as that is what gets taken off the list.
void removes_itself(void *arg) {
  runs++;
  config_intrhook_disestablish(static_cast<intr_config_hook *>(arg));
}

TEST(ConfigHooks, SelfRemovingHooksFinishWithoutSleeping) {
  // While cold is set, establishing a hook queues it for the later run instead of calling it.
  cold = 1;
  runs = 0;
  hook_a = {{}, removes_itself, &hook_a};
  hook_b = {{}, removes_itself, &hook_b};
  EXPECT_EQ(config_intrhook_establish(&hook_a), 0);
  EXPECT_EQ(config_intrhook_establish(&hook_b), 0);
  capture::take();
  EXPECT_EQ(config_intrhook_establish(&hook_a), 1);
  EXPECT_EQ(capture::take(), "config_intrhook_establish: establishing an already established hook.\n");
  capture::sleeps().clear();
  run_interrupt_driven_config_hooks(nullptr);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(capture::sleeps().empty());
}

struct intr_config_hook later;
// Stays established after it returns, so the stage has to wait for someone else to remove it.
void waits_for_interrupt(void *) { runs++; }

TEST(ConfigHooks, StageSleepsUntilTheLastHookLeaves) {
  cold = 1;
  runs = 0;
  later = {{}, waits_for_interrupt, nullptr};
  ASSERT_EQ(config_intrhook_establish(&later), 0);
  capture::sleeps().clear();
  // Stands in for the interrupt: the hook leaves during the sleep, so the stage finds the list
  // empty when it wakes and sleeps just once.
  capture::on_sleep([](void *) {
    config_intrhook_disestablish(&later);  // the interrupt-driven step ends
    return 0;
  });
  run_interrupt_driven_config_hooks(nullptr);
  capture::on_sleep(nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(capture::sleeps(), std::vector<std::string>{"conifhk"});
  // After start-up a new hook runs at once.
  cold = 0;
  hook_a = {{}, removes_itself, &hook_a};
  EXPECT_EQ(config_intrhook_establish(&hook_a), 0);
  EXPECT_EQ(runs, 2);
  cold = 1;
}

TEST(ConfigHooksDeath, RemovingAnUnknownHookPanics) {
  static struct intr_config_hook stray = {{}, waits_for_interrupt, nullptr};
  EXPECT_DEATH(config_intrhook_disestablish(&stray),
               "config_intrhook_disestablish: disestablishing an unestablished hook");
}

}  // namespace
