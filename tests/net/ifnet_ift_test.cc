// The interface index table: ranges, reuse of freed indexes, held
// indexes, walks, growth of the bucket array and its counts, and a seeded
// random run against a plain model.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "kmem_hooks.h"
#include "net/if_ift.h"
#include "sys/errno.h"
#include "kernel_names.h"
#include "sys/malloc.h"

namespace {

// Makes a distinct fake element pointer for each small value, with the low four bits clear:
// elem(3) is 0x30. The tests compare these pointers and never follow them.
void *elem(uintptr_t v) { return reinterpret_cast<void *>(v * 16); }

// A table that frees its buckets when the test ends.
struct table {
  struct ift t{};
  table(unsigned priv, unsigned resv) { ift_init(&t, priv, resv); }
  // Removes live, held and empty indexes alike, so a test may leave the table in any state; after
  // that each bucket must count zero.
  ~table() {
    for (unsigned i = 0; i < IFT_BADINDEX; i++) ift_remove(&t, static_cast<uint16_t>(i));
    for (unsigned b = 0; b < t.ift_nbuckets; b++) EXPECT_EQ(ift_bucket_count(&t, b), 0u);
    // The two arrays are freed under separate conditions: a table of 4 buckets has a pointer array
    // but still counts inline, while one of 16 has both.
    if (t.ift_nbuckets > 1) kern_free(t.ift_buckets, M_IFTABLE);
    if (t.ift_nbuckets > IFT_INLINE_COUNTS) kern_free(t.ift_counts.ift_counts_array, M_IFTABLE);
  }
  // Returns 0 on failure, which cannot be mistaken for an index because allocation does not hand
  // out 0. Callers that need the reason pass err.
  uint16_t alloc(bool priv, int *err = nullptr) {
    uint16_t i = 0;
    int e = ift_alloc(&t, elem(1000 + t.ift_next), nullptr, &i, priv);
    if (err) *err = e;
    return e == 0 ? i : 0;
  }
};

TEST(IftRanges, DeviceTableHandsOutPrivateThenPublicAndNeverTheForbiddenIndexes) {
  table d(1, 1);  // one private and one reserved bucket, as the device table
  std::vector<uint16_t> priv;
  int err = 0;
  for (;;) {
    uint16_t i = d.alloc(true, &err);
    if (err) break;
    priv.push_back(i);
  }
  // A bucket spans 64 indexes, so the private one is 64 to 127. With 127 withheld that leaves 63,
  // and running out is an error even though public indexes are free.
  EXPECT_EQ(err, ETOOMANYREFS);
  ASSERT_EQ(priv.size(), 63u);
  for (size_t k = 0; k < priv.size(); k++) EXPECT_EQ(priv[k], 64 + k);  // 64..126, never 127
  EXPECT_EQ(d.alloc(false), 128);
  EXPECT_EQ(d.alloc(false), 129);
  // Public indexes run up to 65534: insert just below the top and allocate.
  ASSERT_EQ(ift_insert(&d.t, elem(1), 65533), 0);
  EXPECT_EQ(d.alloc(false), 65534);
  // 65472 is 1023 x 64, the first index of the top bucket. Index 130 is free as well, so this also
  // pins that the hole is taken from the top bucket.
  EXPECT_EQ(d.alloc(false), 65472) << "65535 is never handed out: the hole below is";
}

TEST(IftRanges, AnUnrangedTableNeverHandsOutZero) {
  table t(0, 0);
  EXPECT_EQ(t.alloc(false), 1);
  EXPECT_EQ(t.alloc(true), 2);  // no private range: public
  ift_remove(&t.t, 1);
  ift_remove(&t.t, 2);
  // With the table empty ift_next falls back to 0, yet the next allocation must still skip to 1.
  EXPECT_EQ(t.t.ift_next, 0);
  EXPECT_EQ(t.alloc(false), 1);
}

TEST(IftReuse, TopIndexAndLowerHoles) {
  table t(1, 1);
  for (int k = 0; k < 3; k++) t.alloc(false);  // 128, 129, 130
  ift_remove(&t.t, 130);
  EXPECT_EQ(t.alloc(false), 130) << "the highest index freed is taken again";

  // Fill bucket 2 (128-191); a hole at 150 comes before a new bucket.
  while (t.t.ift_next < 192) t.alloc(false);
  // Index 191 is still in use, so ift_next stays at 192, the first index of bucket 3. The hole in
  // bucket 2 has to be found before that bucket is opened.
  ift_remove(&t.t, 150);
  EXPECT_EQ(ift_bucket_count(&t.t, 3), 0u);
  EXPECT_EQ(t.alloc(false), 150);
  EXPECT_EQ(t.alloc(false), 192) << "with no hole left the next bucket opens";
}

// Index 12 has a live neighbour on each side, so both walks must step over it. Invalidating hides
// the element but keeps the index taken; only ift_remove makes it free for another insert.
TEST(IftHeld, InvalidatedIndexIsHiddenAndHeldUntilRemoved) {
  table t(0, 0);
  ASSERT_EQ(ift_insert(&t.t, elem(1), 11), 0);
  ASSERT_EQ(ift_insert(&t.t, elem(2), 12), 0);
  ASSERT_EQ(ift_insert(&t.t, elem(3), 13), 0);
  ift_invalidate(&t.t, 12);
  EXPECT_EQ(ift_lookup(&t.t, 12), nullptr);
  EXPECT_EQ(ift_insert(&t.t, elem(4), 12), ENOMEM);
  EXPECT_EQ(ift_getnext(&t.t, 11, 0), elem(3)) << "walks skip the held index";
  EXPECT_EQ(ift_getnext_index(&t.t, 11), 13);
  ift_remove(&t.t, 12);
  EXPECT_EQ(ift_insert(&t.t, elem(4), 12), 0);
  EXPECT_EQ(ift_lookup(&t.t, 12), elem(4));
}

// A private-only walk finds nothing in a table without a private range, even with index 5 in use.
// Walks return what lies after the given index, so the element at 0 is not returned when starting
// from 0.
TEST(IftWalk, PrivateOnlyStopsAtThePrivateMarkAndNeedsARange) {
  table none(0, 0);
  ASSERT_EQ(ift_insert(&none.t, elem(1), 5), 0);
  EXPECT_EQ(ift_getnext(&none.t, 0, 1), nullptr);
  EXPECT_EQ(ift_getnext(&none.t, 0, 0), elem(1));

  table d(1, 1);
  ASSERT_EQ(ift_insert(&d.t, elem(9), 0), 0);
  uint16_t p = d.alloc(true);
  uint16_t q = d.alloc(false);
  EXPECT_EQ(ift_getnext(&d.t, 0, 0), ift_lookup(&d.t, p));
  EXPECT_EQ(ift_getnext(&d.t, p, 0), ift_lookup(&d.t, q));
  EXPECT_EQ(ift_getnext(&d.t, 0, 1), ift_lookup(&d.t, p));
  EXPECT_EQ(ift_getnext(&d.t, p, 1), nullptr) << "public indexes lie past the private mark";
}

TEST(IftGrowth, CountsStayInlineUpToFourBucketsThenMove) {
  table t(0, 0);
  struct step {
    uint16_t index;
    uint16_t nbuckets;
  } steps[] = {{1, 1}, {64, 4}, {255, 4}, {256, 16}, {4096, 256}};
  for (const auto &s : steps) {
    ASSERT_EQ(ift_insert(&t.t, elem(s.index), s.index), 0);
    EXPECT_EQ(t.t.ift_nbuckets, s.nbuckets) << s.index;
  }
  for (const auto &s : steps) EXPECT_EQ(ift_lookup(&t.t, s.index), elem(s.index));
  EXPECT_EQ(ift_bucket_count(&t.t, 0), 1u);
  EXPECT_EQ(ift_bucket_count(&t.t, 1), 1u);
  EXPECT_EQ(ift_bucket_count(&t.t, 3), 1u);
  EXPECT_EQ(ift_bucket_count(&t.t, 4), 1u);
}

// Index 300 is in bucket 4, so inserting it into a one-bucket table takes three allocations:
// pointer array, count array and bucket. Each is made to fail in turn.
TEST(IftGrowth, AFailedGrowthLeavesTheTableAsItWas) {
  table t(0, 0);
  ASSERT_EQ(ift_insert(&t.t, elem(1), 1), 0);
  for (int nth : {1, 2}) {  // the pointer array, then the count array
    kmem::fail_once(nth);
    EXPECT_EQ(ift_insert(&t.t, elem(2), 300), ENOMEM);
    kmem::fail_from(0);
    EXPECT_EQ(t.t.ift_nbuckets, 1);
    EXPECT_EQ(ift_lookup(&t.t, 1), elem(1));
    EXPECT_EQ(ift_lookup(&t.t, 300), nullptr);
  }
  // Both arrays have been allocated by the time this one fails, so the bucket count is not checked
  // here, only that 300 is absent and that a later insert works.
  kmem::fail_once(3);  // the bucket itself
  EXPECT_EQ(ift_insert(&t.t, elem(2), 300), ENOMEM);
  kmem::fail_from(0);
  EXPECT_EQ(ift_lookup(&t.t, 300), nullptr);
  EXPECT_EQ(ift_insert(&t.t, elem(2), 300), 0);
}

TEST(IftDeath, InsertAndReferenceRefuseIndex65535) {
  table t(0, 0);
  EXPECT_DEATH((void)ift_insert(&t.t, elem(1), 65535), "iftable_insert bad index");
  EXPECT_DEATH(ift_reference(&t.t, 65535), "ift_reference bad index");
  // Index 7 is in range; the refusal comes from there being no reference to drop.
  EXPECT_DEATH(ift_dereference(&t.t, 7), "ift_dereference no references");
}

// An index is in live, in held or in neither. Allocation adds to live, invalidation moves an index
// to held, and removal drops it from either. The fixed seeds repeat the same run each time.
TEST(IftModel, SeededRandomRunMatchesAPlainMap) {
  for (unsigned seed : {1u, 7u, 42u}) {
    table t(1, 1);
    std::mt19937 rng(seed);
    std::map<uint16_t, uintptr_t> live;
    std::set<uint16_t> held;
    for (int step = 0; step < 4000; step++) {
      unsigned op = rng() % 10;
      if (op < 5) {
        bool priv = rng() % 3 == 0;
        uint16_t i;
        uintptr_t v = step + 1;
        int e = ift_alloc(&t.t, elem(v), nullptr, &i, priv);
        // Private requests can fail once all 63 indexes are live or held, and the model then stays
        // as it was.
        if (e != 0) continue;
        ASSERT_FALSE(live.count(i) || held.count(i)) << "seed " << seed << " handed out " << i;
        ASSERT_NE(i, 0);
        ASSERT_NE(i, 127);
        if (priv) ASSERT_TRUE(i >= 64 && i < 127) << i;
        else ASSERT_GE(i, 128);
        live[i] = v;
      } else if (op < 8 && !live.empty()) {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        if (rng() % 2) {
          ift_invalidate(&t.t, it->first);
          held.insert(it->first);
        } else {
          ift_remove(&t.t, it->first);
        }
        live.erase(it);
      } else if (!held.empty()) {
        auto it = held.begin();
        std::advance(it, rng() % held.size());
        ift_remove(&t.t, *it);
        held.erase(it);
      }
    }
    for (const auto &[i, v] : live) ASSERT_EQ(ift_lookup(&t.t, i), elem(v));
    for (uint16_t i : held) ASSERT_EQ(ift_lookup(&t.t, i), nullptr);
    std::vector<uint16_t> walked;
    // Starting after 0 misses nothing, since 0 is never allocated here, and 0 is also the end
    // mark. The map iterates in ascending order, so the comparison checks the order of the walk
    // too.
    for (uint16_t i = ift_getnext_index(&t.t, 0); i != 0; i = ift_getnext_index(&t.t, i))
      walked.push_back(i);
    std::vector<uint16_t> expected;
    for (const auto &[i, v] : live) expected.push_back(i);
    EXPECT_EQ(walked, expected) << "seed " << seed;
    // Held indexes still occupy their buckets, so they must go as well before the buckets can be
    // expected to be freed.
    for (uint16_t i : held) ift_remove(&t.t, i);
    for (const auto &[i, v] : live) ift_remove(&t.t, i);
    for (unsigned b = 0; b < t.t.ift_nbuckets; b++)
      EXPECT_EQ(t.t.ift_buckets[b], nullptr) << "a bucket is freed with its last index";
  }
}

}  // namespace
