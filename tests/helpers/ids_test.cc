// Identifier allocators: bit vectors, unit numbers and index buckets.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "kmem_hooks.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/unr.h"

namespace {

// Drives the identifier allocators and then looks straight into their structures, so these tests
// depend on field layout as well as on results. Unit number tests share a fixture that supplies
// the mutex and compares allocation counts around each test. There, runs() turns a header's list
// into comparable pairs, while check() rebuilds the range from first, the list and last and
// compares it with a std::set model. Bit vector and index bucket tests walk through growth,
// exhaustion, range ends and error codes. What a test creates it must also release, or the
// per-type counters checked here come out wrong.
TEST(BitVector, GrowsOnDemandAndFindsFirstClear) {
  struct bit_vector *bv = bit_vector_init(0);
  EXPECT_EQ(bv->size, 0u);
  EXPECT_EQ(bit_vector_ffr(bv), 0u);
  EXPECT_EQ(bit_vector_isclear(bv), 1);
  EXPECT_EQ(bit_vector_isset(bv, 5000), 0);
  ASSERT_EQ(bit_vector_set(&bv, 100), 0);
  // size counts bytes: bit 100 lies in byte 12, and the map is expected to grow to 16 bytes,
  // enough for bits 0 to 127.
  EXPECT_EQ(bv->size, 16u);
  EXPECT_TRUE(bit_vector_isset(bv, 100));
  EXPECT_FALSE(bit_vector_isset(bv, 99));
  EXPECT_EQ(bit_vector_isclear(bv), 0);
  // Fills the first four bytes and two bits of the fifth, so the search has to pass full bytes
  // before it finds bit 34.
  for (uint32_t b = 0; b <= 33; b++) bit_vector_set(&bv, b);
  EXPECT_EQ(bit_vector_ffr(bv), 34u);
  EXPECT_EQ(bv->size, 16u);
  EXPECT_EQ(bit_vector_reset(&bv, 7), 0);
  EXPECT_EQ(bit_vector_ffr(bv), 7u);
  EXPECT_EQ(bit_vector_reset(&bv, 4000), 0);  // outside the map: nothing to do
  EXPECT_EQ(bv->size, 16u);
  bit_vector_set(&bv, 7);
  for (uint32_t b = 34; b < 128; b++) bit_vector_set(&bv, b);
  EXPECT_EQ(bit_vector_ffr(bv), 128u);  // every word full: 8 x size
  for (uint32_t b = 0; b < 128; b++) bit_vector_reset(&bv, b);
  EXPECT_EQ(bit_vector_isclear(bv), 1);
  bit_vector_free(bv);

  // A non-zero argument is a limit on the bit numbers: with 40, bit 39 is the last one accepted,
  // and setting or resetting bit 40 returns 1.
  bv = bit_vector_init(40);
  EXPECT_EQ(bit_vector_set(&bv, 39), 0);
  EXPECT_EQ(bit_vector_set(&bv, 40), 1);
  EXPECT_EQ(bit_vector_reset(&bv, 40), 1);
  EXPECT_EQ(bit_vector_isset(bv, 40), 0);
  bit_vector_free(bv);
}

class Units : public ::testing::Test {
 protected:
  struct mtx m;
  int64_t blocks;
  void SetUp() override {
    mtx_init(&m, "test units", nullptr, MTX_DEF);
    blocks = kmem::blocks(M_UNIT);
  }
  // Fails a test that leaves unit records behind, so each test frees its numbers and deletes its
  // header first.
  void TearDown() override { EXPECT_EQ(kmem::blocks(M_UNIT), blocks); }

  static std::vector<std::pair<uint32_t, int>> runs(struct unrhdr *uh) {
    // (length, kind): 0 free, 1 allocated, 2 bitmap
    std::vector<std::pair<uint32_t, int>> out;
    // Units below first and the free tail counted by last are not in this list, so an empty result
    // does not mean that nothing is allocated.
    for (struct unr *u = uh->head.tqh_first; u; u = u->list.tqe_next)
      out.push_back({u->len, u->ptr == nullptr ? 0 : u->ptr == uh ? 1 : 2});
    return out;
  }
};

TEST_F(Units, SequentialUseNeedsNoList) {
  struct unrhdr *uh = new_unrhdr(0, 9, &m);
  for (int i = 0; i < 3; i++) EXPECT_EQ(alloc_unr(uh), i);
  EXPECT_TRUE(runs(uh).empty());
  free_unr(uh, 2);
  EXPECT_TRUE(runs(uh).empty());
  // Allocating 0, 1 and 2 made first 3 and last 7; freeing 2, the highest one held, only moves the
  // border back to 2 and 8.
  EXPECT_EQ(uh->first, 2u);
  EXPECT_EQ(uh->last, 8u);
  free_unr(uh, 0);
  using R = std::vector<std::pair<uint32_t, int>>;
  // With 0 free and 1 still held, the allocated prefix is gone, and the list needs a free run of
  // one followed by an allocated run of one.
  EXPECT_EQ(runs(uh), (R{{1, 0}, {1, 1}}));
  // alloc counts the records in use, here the two runs, whereas busy counts allocated units.
  EXPECT_EQ(uh->alloc, 2u);
  EXPECT_EQ(alloc_unr(uh), 0);
  EXPECT_EQ(alloc_unr(uh), 2);
  EXPECT_TRUE(runs(uh).empty());
  for (int i = 3; i <= 9; i++) EXPECT_EQ(alloc_unr(uh), i);
  EXPECT_EQ(alloc_unr(uh), -1);
  EXPECT_EQ(uh->busy, 10u);
  for (int i = 0; i <= 9; i++) free_unr(uh, i);
  EXPECT_EQ(uh->busy, 0u);
  EXPECT_EQ(uh->alloc, 0u);
  delete_unrhdr(uh);
}

TEST_F(Units, OffsetRangeAndDefaultMutex) {
  // The shared mutex comes from its start-up record.
  struct sysinit **sipp;
  SET_FOREACH(sipp, sysinit_set) {
    if ((*sipp)->subsystem == SI_SUB_LOCK && (*sipp)->order == SI_ORDER_MIDDLE) (*sipp)->func(const_cast<void *>((*sipp)->udata));
  }
  // A null mutex selects the shared one, which is why its start-up record had to run first.
  // Numbers are handed out and freed as absolute values, not as offsets from 100.
  struct unrhdr *uh = new_unrhdr(100, 102, nullptr);
  EXPECT_EQ(alloc_unr(uh), 100);
  EXPECT_EQ(alloc_unr(uh), 101);
  EXPECT_EQ(alloc_unr(uh), 102);
  EXPECT_EQ(alloc_unr(uh), -1);
  free_unr(uh, 101);
  EXPECT_EQ(alloc_unr(uh), 101);
  for (u_int i = 100; i <= 102; i++) free_unr(uh, i);
  delete_unrhdr(uh);

  uh = new_unrhdr(0, 4, &m);
  // alloc_unrl is called with the header's mutex already held, unlike alloc_unr in the other
  // tests.
  mtx_lock(&m);
  EXPECT_EQ(alloc_unrl(uh), 0);
  mtx_unlock(&m);
  free_unr(uh, 0);
  delete_unrhdr(uh);
}

// Checks every invariant of the list and the counters against the model.
void check(struct unrhdr *uh, const std::set<uint32_t> &held, uint32_t size) {
  std::vector<bool> busy(size);
  uint32_t pos = 0, elements = 0;
  // The first units are allocated by definition and have no record in the list.
  for (uint32_t i = 0; i < uh->first; i++) busy[pos++] = true;
  struct unr *prev = nullptr;
  for (struct unr *u = uh->head.tqh_first; u; prev = u, u = u->list.tqe_next) {
    ASSERT_GT(u->len, 0u);
    elements++;
    bool bitmap = u->ptr != nullptr && u->ptr != uh;
    if (bitmap) {
      // A bitmap run costs two elements, the list record and the bitmap it points to, and alloc
      // has to count both.
      elements++;
      auto *ub = static_cast<struct unrb *>(u->ptr);
      ASSERT_LE(u->len, static_cast<uint32_t>(UNRB_BITS));
      uint32_t set = 0;
      for (uint32_t i = 0; i < u->len; i++) {
        // Bits are stored lowest first within each byte: offset 10 is bit 2 of byte 1.
        bool b = (ub->map[i / 8] >> (i % 8)) & 1;
        set += b;
        busy[pos++] = b;
      }
      ASSERT_EQ(set, ub->busy);
      // A bitmap must be mixed. One that is entirely free or entirely allocated should have become
      // a plain run.
      ASSERT_GT(set, 0u);
      ASSERT_LT(set, u->len);
    } else {
      for (uint32_t i = 0; i < u->len; i++) busy[pos++] = u->ptr == uh;
      // Two adjacent runs of the same kind should have been merged. Bitmaps may be neighbours, so
      // only plain runs are compared.
      if (prev != nullptr) ASSERT_NE(prev->ptr, u->ptr) << "neighbouring runs of one kind";
    }
  }
  if (uh->head.tqh_first != nullptr) {
    // An allocated run at the front belongs in first, and a free run at the end belongs in last;
    // this keeps the list as short as possible.
    ASSERT_NE(uh->head.tqh_first->ptr, static_cast<void *>(uh)) << "list starts with an allocated run";
    ASSERT_NE(prev->ptr, nullptr) << "list ends with a free run";
  }
  // Prefix, list and tail together must cover the range exactly once.
  ASSERT_EQ(pos + uh->last, size);
  ASSERT_EQ(uh->alloc, elements);
  ASSERT_EQ(uh->busy, held.size());
  for (uint32_t i = 0; i < pos; i++) ASSERT_EQ(busy[i], held.count(i) == 1) << i;
  for (uint32_t i = pos; i < size; i++) ASSERT_EQ(held.count(i), 0u) << i;
}

TEST_F(Units, RandomUseKeepsEveryInvariant) {
  constexpr uint32_t kSize = 700;
  struct unrhdr *uh = new_unrhdr(0, kSize - 1, &m);
  std::set<uint32_t> held;
  std::mt19937 rng(1234);
  bool saw_bitmap = false;
  for (int step = 0; step < 8000; step++) {
    // Allocation is favoured at 60 to 40 for the first half, a drift of about 800 over 4000 steps
    // against 700 units, so the full range comes within reach. The second half drains it again.
    // The fixed seed makes a failure repeatable.
    bool grow = (rng() % 100) < (step < 4000 ? 60u : 40u);
    if (grow || held.empty()) {
      int n = alloc_unr(uh);
      if (held.size() == kSize) {
        ASSERT_EQ(n, -1);
        continue;
      }
      // The allocator promises the lowest free number, so the model searches upwards from 0 for
      // it.
      uint32_t want = 0;
      while (held.count(want)) want++;
      ASSERT_EQ(n, static_cast<int>(want)) << "step " << step;
      held.insert(want);
    } else {
      auto it = held.begin();
      std::advance(it, rng() % held.size());
      free_unr(uh, *it);
      held.erase(it);
    }
    for (struct unr *u = uh->head.tqh_first; u; u = u->list.tqe_next)
      saw_bitmap |= u->ptr != nullptr && u->ptr != uh;
    // A failed ASSERT inside check() only returns from check(), so this wrapper is needed to stop
    // the loop at the first bad step.
    ASSERT_NO_FATAL_FAILURE(check(uh, held, kSize)) << "step " << step;
  }
  // Guards the test itself: without a bitmap run along the way, the bitmap checks would have
  // passed unused.
  EXPECT_TRUE(saw_bitmap);
  for (uint32_t n : held) free_unr(uh, n);
  EXPECT_EQ(uh->alloc, 0u);
  EXPECT_EQ(uh->busy, 0u);
  EXPECT_EQ(uh->first, 0u);
  EXPECT_EQ(uh->last, kSize);
  delete_unrhdr(uh);
}

TEST(UnitsDeathTest, FreeingAFreeNumberPanics) {
  struct mtx m;
  mtx_init(&m, "test units", nullptr, MTX_DEF);
  struct unrhdr *uh = new_unrhdr(0, 9, &m);
  alloc_unr(uh);
  // Death statements run in a child process, so the parent's header still holds just unit 0 and
  // can be cleaned up normally.
  EXPECT_DEATH(free_unr(uh, 5), "free_unr: unit 5 not allocated");
  EXPECT_DEATH(free_unr(uh, 10), "free_unr: unit 10 outside 0-9");
  free_unr(uh, 0);
  delete_unrhdr(uh);
}

TEST(IndexBucket, HandsOutRangeAndChecksReturns) {
  struct index_bucket *b = index_bucket_init(10, 40);
  ASSERT_NE(b, nullptr);
  // A 12-byte header plus one bit per index in 4-byte words: 40 indices need two words.
  EXPECT_EQ(kmem::bytes(M_INDEXBUCKET), 12 + 4 * 2);
  for (uint32_t i = 10; i < 50; i++) ASSERT_EQ(index_bucket_get(b), i);
  // 0 is the answer for an empty bucket, so it can't be told apart from a real index 0.
  EXPECT_EQ(index_bucket_get(b), 0u);
  struct {
    uint32_t index;
    int ret;
  } returns[] = {{50, EINVAL}, {9, EINVAL}, {20, 0}, {20, ENOENT}, {49, 0}, {10, 0}};
  for (auto &c : returns) EXPECT_EQ(index_bucket_return(b, c.index), c.ret) << c.index;
  // 10, 20 and 49 are free now, and the lowest goes out first.
  EXPECT_EQ(index_bucket_get(b), 10u);
  EXPECT_EQ(index_bucket_get_specific(b, 20), 0);
  EXPECT_EQ(index_bucket_get_specific(b, 20), EEXIST);
  EXPECT_EQ(index_bucket_get_specific(b, 11), EEXIST);
  EXPECT_EQ(index_bucket_get_specific(b, 50), EINVAL);
  EXPECT_EQ(index_bucket_get(b), 49u);
  EXPECT_EQ(index_bucket_get(b), 0u);

  // A bucket whose magic is gone answers like an invalid one.
  uint32_t magic = b->magic;
  b->magic = 0;
  EXPECT_EQ(index_bucket_get(b), 0u);
  EXPECT_EQ(index_bucket_return(b, 20), EINVAL);
  EXPECT_EQ(index_bucket_get_specific(b, 20), EINVAL);
  index_bucket_destroy(b);  // ignored
  EXPECT_GT(kmem::bytes(M_INDEXBUCKET), 0);
  // Destroy left the damaged bucket allocated, so the magic must be put back before the memory can
  // be released.
  b->magic = magic;
  index_bucket_destroy(b);
  EXPECT_EQ(kmem::bytes(M_INDEXBUCKET), 0);
  index_bucket_destroy(nullptr);
  EXPECT_EQ(index_bucket_get(nullptr), 0u);
  EXPECT_EQ(index_bucket_return(nullptr, 1), EINVAL);
}

TEST(IndexBucket, RangeLimitsAndFullWords) {
  // 0xfffffff0 + 0x20 passes 32 bits and is refused. Below, 0xffffffe0 + 0x1f ends at 0xffffffff,
  // which is exclusive, so 0xfffffffe is the last index.
  EXPECT_EQ(index_bucket_init(0xfffffff0u, 0x20), nullptr);
  struct index_bucket *b = index_bucket_init(0xffffffe0u, 0x1f);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(index_bucket_get_specific(b, 0xfffffffeu), 0);
  EXPECT_EQ(index_bucket_get_specific(b, 0xffffffffu), EINVAL);
  index_bucket_destroy(b);
  // 64 indices fill two words exactly, leaving no spare bits to stop the search.
  b = index_bucket_init(1, 64);
  for (uint32_t i = 1; i <= 64; i++) ASSERT_EQ(index_bucket_get(b), i);
  EXPECT_EQ(index_bucket_get(b), 0u);
  index_bucket_destroy(b);
  kmem::fail_nowait(true);
  EXPECT_EQ(index_bucket_init(1, 10), nullptr);
  // The switch is global and would make no-wait allocations in later tests fail too.
  kmem::fail_nowait(false);
}

}  // namespace
