// Index tables: ranges, the two allocation policies, held and hidden slots,
// dependent counts, walks across blocks and allocation failure.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "sys/errno.h"

namespace {

// Gives a distinct non-null pointer for each small number. The +1 matters for index 0: E(0) is
// 0x10, so a stored element can't be mistaken for the null that means "nothing here". The tests
// only compare these pointers and never read through them.
void *E(uintptr_t n) { return reinterpret_cast<void *>((n + 1) * 16); }

// Tables a test creates are destroyed at its end, and the pages must all
// come back.
struct Tables : ::testing::Test {
  // Tables that TearDown must destroy and free. A test that destroys one itself has to take it off
  // the list first.
  std::vector<itable32 *> t32;
  std::vector<itable64 *> t64;
  // Byte counts per allocation type before the test body runs. TearDown compares against these
  // rather than 0, so memory held from earlier doesn't matter.
  int64_t base16 = 0, base32 = 0;

  void SetUp() override {
    kmem::fail_from(0);
    kmem::log().clear();
    base16 = kmem::bytes(M_ITABLE16);
    base32 = kmem::bytes(M_ITABLE32);
  }
  void TearDown() override {
    // TearDown also runs when a fatal assertion has left the test body early, so injected failures
    // are switched off again before the cleanup.
    kmem::fail_from(0);
    for (itable32 *t : t32) {
      // Destroying empties the table but leaves the struct itself, which is why a separate free
      // with the matching type follows.
      itable32_destroy(t);
      kern_free(t, M_ITABLE32);
    }
    for (itable64 *t : t64) {
      itable64_destroy(t);
      kern_free(t, M_TEMP);
    }
    EXPECT_EQ(kmem::bytes(M_ITABLE16), base16);
    EXPECT_EQ(kmem::bytes(M_ITABLE32), base32);
  }
  // r is the first private index and p the number of private ones, so public indexes start at r +
  // p. With make(4, 100), private is 4 to 103 and public starts at 104.
  itable32 *make(uint32_t r, uint32_t p, bool packed = false) {
    itable32 *t = itable32_create(r, p);
    EXPECT_NE(t, nullptr);
    itable32_set_packed(t, packed);
    t32.push_back(t);
    return t;
  }
};

// The table functions take a pointer to the index. These wrappers take it by value, so tests can
// pass plain numbers.
int ins(itable32 *t, uint32_t i, void *e) { return itable32_insert(t, e, &i); }
void *get(itable32 *t, uint32_t i) { return itable32_lookup(t, &i); }
void rm(itable32 *t, uint32_t i) { itable32_remove(t, &i); }
// The upper table is keyed by the high 16 bits of an index, and each entry there is the lower
// table for 65536 indexes. Index 5 * 65536 + 3 is therefore slot 3 of block 5.
bool has_block(itable32 *t, uint16_t b) {
  return itable16_lookup(t->it32_upper, &b) != nullptr;
}
std::vector<uint32_t> walk(itable32 *t, int mask) {
  std::vector<uint32_t> out;
  uint32_t i;
  // A null previous index starts the walk. After that the same variable is both the previous index
  // and the output, so getnext must read it before it writes the next one.
  for (void *e = itable32_getnext(t, nullptr, &i, mask); e != nullptr;
       e = itable32_getnext(t, &i, &i, mask))
    out.push_back(i);
  return out;
}

using Itable = Tables;

TEST_F(Itable, MaximumRefusesAtTheLowerTableAndLogsThere) {
  itable32 *t = make(0, 0);
  itable32_set_maxindex(t, 16382);
  // With a maximum of 16382, that index itself is turned down by the lower table's own limit,
  // which writes the log line. 16383 is above the maximum and is refused without reaching that
  // message.
  struct {
    uint32_t index;
    int err;
    bool logged;
  } cases[] = {{16382, EINVAL, true}, {16381, 0, false}, {16383, EINVAL, false}, {0, 0, false}};
  for (const auto &c : cases) {
    kmem::log().clear();
    EXPECT_EQ(ins(t, c.index, E(c.index)), c.err) << c.index;
    if (c.logged) {
      ASSERT_EQ(kmem::log().size(), 1u) << c.index;
      EXPECT_EQ(kmem::log()[0].first, 3);
      EXPECT_EQ(kmem::log()[0].second, "itable16: inserting illegal index (16382)\n");
    } else {
      EXPECT_TRUE(kmem::log().empty()) << c.index;
    }
  }
  EXPECT_EQ(get(t, 16381), E(16381));
  EXPECT_EQ(get(t, 16382), nullptr);

  // Raising the maximum lifts the old block's limit; a maximum whose low
  // bits are 0 is itself accepted.
  itable32_set_maxindex(t, 0x30000);
  EXPECT_EQ(ins(t, 16382, E(1)), 0);
  // 0x30000 is slot 0 of block 3. Its low half is 0, and a lower table ignores a limit of 0, so
  // the maximum itself fits here, unlike 16382 above.
  EXPECT_EQ(ins(t, 0x30000, E(2)), 0);
  EXPECT_EQ(ins(t, 0x30001, E(3)), EINVAL);
}

TEST_F(Itable, PackedReusesTheLowestFreeUnpackedAscendsFirst) {
  // Both tables hold 0 to 7, then lose 3. The packed one fills the hole at once and goes on with 8
  // and 9. The unpacked one climbs to 8 and 9 first and comes back for 3 only when nothing is left
  // above.
  struct {
    bool packed;
    std::vector<uint32_t> after_remove;  // next allocations after freeing 3
  } cases[] = {{true, {3, 8, 9}}, {false, {8, 9, 3}}};
  for (const auto &c : cases) {
    itable32 *t = make(0, 0, c.packed);
    itable32_set_maxindex(t, 10);  // public range ends at 10
    uint32_t idx;
    for (uint32_t i = 0; i < 8; i++) {
      ASSERT_EQ(itable32_alloc(t, E(i), &idx, ITABLE_PUBLIC), 0);
      EXPECT_EQ(idx, i);
    }
    rm(t, 3);
    for (uint32_t want : c.after_remove) {
      ASSERT_EQ(itable32_alloc(t, E(want), &idx, ITABLE_PUBLIC), 0) << c.packed;
      EXPECT_EQ(idx, want) << c.packed;
    }
    EXPECT_EQ(itable32_alloc(t, E(99), &idx, ITABLE_PUBLIC), ENOMEM);
    // The table is full at this point, yet these types give EINVAL and not ENOMEM: a wrong type is
    // reported whatever the fill level.
    EXPECT_EQ(itable32_alloc(t, E(99), &idx, 1), EINVAL);
    EXPECT_EQ(itable32_alloc(t, E(99), &idx, 3), EINVAL);
  }
}

TEST_F(Itable, AllocationStaysWithinTheMaximumAndWrapsBelowIt) {
  // A maximum on a block boundary is itself accepted, nothing above it; an
  // unpacked table whose top block is full goes on from block 0.
  for (uint32_t max : {65536u, 65536u + 3}) {
    itable32 *t = make(0, 0);
    itable32_set_maxindex(t, max);
    // For 65536 the low half is 0, so top is 65536. For 65539 it is 3, so the last usable index is
    // 65538.
    uint32_t top = (max & 0xffff) ? max - 1 : max;  // highest index accepted
    uint32_t idx;
    for (uint32_t i = 0; i <= top; i++) {
      ASSERT_EQ(itable32_alloc(t, E(i), &idx, ITABLE_PUBLIC), 0) << max;
      ASSERT_EQ(idx, i);
    }
    EXPECT_EQ(itable32_alloc(t, E(0), &idx, ITABLE_PUBLIC), ENOMEM) << max;
    EXPECT_EQ(ins(t, top + 1, E(0)), EINVAL) << max;
    // This makes one hole in block 0 while the top stays in block 1, so the next allocation can
    // succeed only by wrapping round.
    rm(t, 10);
    ASSERT_EQ(itable32_alloc(t, E(10), &idx, ITABLE_PUBLIC), 0) << max;
    EXPECT_EQ(idx, 10u);
  }
}

TEST_F(Itable, UnpackedPrivateRemovalBelowTheTopNeverReusesTheBase) {
  // A public element sits above, so the private mark must be recomputed
  // even though the removed index was not the table's top.
  for (bool with_public : {false, true}) {
    itable32 *t = make(4, 100);
    uint32_t a, b, c;
    ASSERT_EQ(itable32_alloc(t, E(1), &a, ITABLE_PRIVATE), 0);
    ASSERT_EQ(itable32_alloc(t, E(2), &b, ITABLE_PRIVATE), 0);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 5u);
    if (with_public) ASSERT_EQ(itable32_alloc(t, E(3), &c, ITABLE_PUBLIC), 0);
    // Without the public element, 5 is the highest index in the table; with it, the highest is
    // 104. In both cases 4 is the last private index left, so 5 must come next. Handing out 4
    // would overwrite E(1), which the lookup at the end would show.
    rm(t, b);
    ASSERT_EQ(itable32_alloc(t, E(4), &c, ITABLE_PRIVATE), 0);
    EXPECT_EQ(c, 5u) << with_public;
    EXPECT_EQ(get(t, 4), E(1));
  }
}

TEST_F(Itable, InvalidatedSlotIsHeldButHidden) {
  itable32 *t = make(0, 0, true);
  uint32_t idx;
  for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(itable32_alloc(t, E(i), &idx, ITABLE_PUBLIC), 0);
  uint32_t one = 1, free_slot = 7;
  // Index 1 is in use and becomes held: lookups and walks skip it, but it can't be given out.
  // Index 7 is free, and invalidating it must not reserve it.
  itable32_invalidate(t, &one);
  itable32_invalidate(t, &free_slot);
  EXPECT_EQ(get(t, 1), nullptr);
  EXPECT_EQ(walk(t, ITABLE_WALK_ALL), (std::vector<uint32_t>{0, 2}));
  // A packed table gives out its lowest free index, so getting 3 here proves that 1 still counts
  // as taken.
  ASSERT_EQ(itable32_alloc(t, E(3), &idx, ITABLE_PUBLIC), 0);
  EXPECT_EQ(idx, 3u);
  EXPECT_EQ(ins(t, 1, E(9)), ENOMEM);
  EXPECT_EQ(ins(t, 7, E(7)), 0);  // the invalidated free slot stayed free
  EXPECT_EQ(itable32_destroy(t), 5u);  // 0, 1 (invalid), 2, 3, 7
  ASSERT_EQ(t->it32_upper, nullptr);
  // The table is already destroyed, so it leaves the list before TearDown could destroy and free
  // it a second time.
  t32.pop_back();
  kern_free(t, M_ITABLE32);

  t = make(0, 0, true);
  for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(itable32_alloc(t, E(i), &idx, ITABLE_PUBLIC), 0);
  itable32_invalidate(t, &one);
  // Removal is what ends the hold on an invalidated slot, and the packed allocation then gets 1
  // back.
  rm(t, 1);
  ASSERT_EQ(itable32_alloc(t, E(5), &idx, ITABLE_PUBLIC), 0);
  EXPECT_EQ(idx, 1u);
}

TEST_F(Itable, DependentCountHoldsAnIndexUntilTheLastDereference) {
  for (bool packed : {true, false}) {
    itable32 *t = make(0, 0, packed);
    // The counts live in a second table under the same indexes. An allocation with both tables
    // passes over an index that still has a count in refs, even if the first table no longer holds
    // it.
    itable32 *refs = make(0, 0);
    uint32_t idx;
    for (uint32_t i = 0; i < 4; i++)
      ASSERT_EQ(itable32_alloc_with_dep(t, refs, E(i), &idx, ITABLE_PUBLIC), 0);
    uint32_t two = 2, three = 3;
    ASSERT_EQ(itable32_reference_dep(refs, &two), 0);
    ASSERT_EQ(itable32_reference_dep(refs, &two), 0);
    ASSERT_EQ(itable32_reference_dep(refs, &three), 0);
    rm(t, 2);
    rm(t, 3);
    // Index 2 has two counts and 3 has one. Removing both lets the top fall back to 1, so even the
    // unpacked table would restart at 2 if the counts didn't block 2 and 3. Both policies
    // therefore end up at 4.
    ASSERT_EQ(itable32_alloc_with_dep(t, refs, E(4), &idx, ITABLE_PUBLIC), 0);
    EXPECT_EQ(idx, 4u) << packed;
    ASSERT_EQ(itable32_dereference_dep(refs, &two), 0);
    ASSERT_EQ(itable32_dereference_dep(refs, &three), 0);
    ASSERT_EQ(itable32_alloc_with_dep(t, refs, E(5), &idx, ITABLE_PUBLIC), 0);
    EXPECT_EQ(idx, packed ? 3u : 5u) << packed;  // 2 still has one count
    ASSERT_EQ(itable32_dereference_dep(refs, &two), 0);
    // When the last count goes, the lookup in refs gives null again, and that is what frees the
    // index for the allocation below.
    EXPECT_EQ(get(refs, 2), nullptr);
    ASSERT_EQ(itable32_alloc_with_dep(t, refs, E(6), &idx, ITABLE_PUBLIC), 0);
    if (packed) EXPECT_EQ(idx, 2u);
  }
  uint32_t one = 1;
  EXPECT_EQ(itable32_reference_dep(nullptr, &one), ENOENT);
  uint32_t far = 0x50000;
  EXPECT_EQ(itable32_reference_dep(make(0, 0), &far), 0);  // no lower table: nothing counted
}

TEST_F(Itable, FullPrivateRangeFailsWithoutTablesAboveIt) {
  // Private range 65530 .. 65546 spans blocks 0 and 1.
  itable32 *t = make(65530, 16);
  uint32_t idx;
  std::vector<uint32_t> got;
  // Six of these indexes, 65530 to 65535, come from block 0 and the other ten, 65536 to 65545,
  // from block 1, so the allocator has to create the second lower table midway.
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(itable32_alloc(t, E(i), &idx, ITABLE_PRIVATE), 0);
    got.push_back(idx);
  }
  EXPECT_EQ(got.front(), 65530u);
  EXPECT_EQ(got.back(), 65545u);
  EXPECT_EQ(itable32_alloc(t, E(99), &idx, ITABLE_PRIVATE), ENOMEM);
  // A failed search must stop at the end of the private range and not create lower tables beyond
  // it.
  EXPECT_FALSE(has_block(t, 2));
  // Public indexes start right after the private ones.
  ASSERT_EQ(itable32_alloc(t, E(100), &idx, ITABLE_PUBLIC), 0);
  EXPECT_EQ(idx, 65546u);

  // An existing lower table without a private range answers EINVAL.
  itable32 *u = make(0, 3);
  for (int i = 0; i < 3; i++) ASSERT_EQ(itable32_alloc(u, E(i), &idx, ITABLE_PRIVATE), 0);
  // This creates block 1, which lies wholly above the private range 0 to 2. The next private
  // allocation finds block 0 full and moves on to a lower table with no private slots, hence
  // EINVAL instead of ENOMEM.
  ASSERT_EQ(ins(u, 65536 + 9, E(9)), 0);
  EXPECT_EQ(itable32_alloc(u, E(99), &idx, ITABLE_PRIVATE), EINVAL);
  EXPECT_FALSE(has_block(u, 2));
  EXPECT_EQ(itable32_alloc(make(0, 0), E(1), &idx, ITABLE_PRIVATE), EINVAL);
}

TEST_F(Itable, WalksCrossBlocksAndStopAtTheirRange) {
  itable32 *t = make(2, 65540);  // private up to 65542, in blocks 0 and 1
  for (uint32_t i : {1u, 65535u, 65536u, 65541u, 65542u, 5u * 65536 + 3, 9u * 65536})
    ASSERT_EQ(ins(t, i, E(i)), 0);
  uint32_t none = 7 * 65536;
  // Index 9 * 65536 is higher, so removing this one leaves an empty lower table in block 7 that
  // walks must step over.
  ASSERT_EQ(ins(t, none, E(0)), 0);
  rm(t, none);  // an empty lower table between the others
  EXPECT_EQ(walk(t, ITABLE_WALK_ALL),
            (std::vector<uint32_t>{1, 65535, 65536, 65541, 65542, 5 * 65536 + 3, 9 * 65536}));
  // The low walk takes in the reserved index 1 as well as the private ones, and stops before
  // 65542, the first public index.
  EXPECT_EQ(walk(t, ITABLE_WALK_LOW), (std::vector<uint32_t>{1, 65535, 65536, 65541}));
  EXPECT_TRUE(walk(t, ITABLE_PUBLIC).empty());
  EXPECT_TRUE(walk(t, 1).empty());
  uint32_t i;
  for (void *e = itable32_getnext(t, nullptr, &i, ITABLE_WALK_ALL); e != nullptr;
       e = itable32_getnext(t, &i, &i, ITABLE_WALK_ALL))
    EXPECT_EQ(e, E(i));

  EXPECT_TRUE(walk(make(0, 0), ITABLE_WALK_ALL).empty());
  EXPECT_TRUE(walk(make(0, 0), ITABLE_WALK_LOW).empty());
  itable32 *lone = make(0, 0);
  ASSERT_EQ(ins(lone, 0, E(0)), 0);
  EXPECT_EQ(walk(lone, ITABLE_WALK_ALL), (std::vector<uint32_t>{0}));
  uint32_t zero = 0;
  // A pointer to index 0 means "after 0", not "from the start"; only a null pointer starts a walk.
  EXPECT_EQ(itable32_getnext(lone, &zero, &i, ITABLE_WALK_ALL), nullptr);
  EXPECT_EQ(itable32_lookup(nullptr, &zero), nullptr);
}

TEST_F(Itable, RemovingTheTopFindsTheNextAndDropsEmptyTables) {
  itable32 *t = make(0, 0);
  for (uint32_t i : {3u, 65536u + 10, 4u * 65536 + 1, 4u * 65536 + 7}) ASSERT_EQ(ins(t, i, E(i)), 0);
  rm(t, 65536 + 10);  // not the top: its empty table stays
  EXPECT_TRUE(has_block(t, 1));
  // The steps build on each other. it32_hwm is one above the highest index held. Removing 4 *
  // 65536 + 1 empties block 4, so the search for a new top goes down, drops blocks 4 and 1, and
  // stops at index 3, giving 4. With nothing left the mark is 0.
  struct {
    uint32_t removed;
    uint32_t hwm;
    std::vector<uint16_t> blocks;
  } steps[] = {
      {4 * 65536 + 7, 4 * 65536 + 2, {0, 1, 4}},
      {4 * 65536 + 1, 4, {0}},
      {3, 0, {}},
  };
  for (const auto &s : steps) {
    rm(t, s.removed);
    EXPECT_EQ(t->it32_hwm, s.hwm) << s.removed;
    std::vector<uint16_t> blocks;
    for (uint16_t b = 0; b < 8; b++)
      if (has_block(t, b)) blocks.push_back(b);
    EXPECT_EQ(blocks, s.blocks) << s.removed;
  }
}

TEST_F(Itable, ReplaceSwapsOnlyBelowTheTop) {
  itable32 *t = make(0, 0);
  ASSERT_EQ(ins(t, 4, E(4)), 0);
  uint32_t four = 4, nine = 9;
  EXPECT_EQ(itable32_replace(t, &four, E(40)), E(4));
  EXPECT_EQ(get(t, 4), E(40));
  // Index 9 is above the top, which is 4, so replace returns null and must not store the new
  // element either.
  EXPECT_EQ(itable32_replace(t, &nine, E(9)), nullptr);
  EXPECT_EQ(get(t, 9), nullptr);
}

TEST_F(Itable, Table16RangesAndLimit) {
  itable16 *t = itable16_create(2, 3);  // reserved 0-1, private 2-4, public from 5
  ASSERT_NE(t, nullptr);
  struct {
    int range;
    int err;
    uint16_t index;
  } allocs[] = {{ITABLE_RESERVED, 0, 0}, {ITABLE_RESERVED, 0, 1}, {ITABLE_RESERVED, ENOMEM, 0},
                {ITABLE_PRIVATE, 0, 2},  {ITABLE_PUBLIC, 0, 5},   {ITABLE_PUBLIC, 0, 6},
                {3, EINVAL, 0}};
  for (const auto &a : allocs) {
    uint16_t i = 0;
    EXPECT_EQ(itable16_alloc(t, E(1), &i, a.range), a.err) << a.range;
    if (a.err == 0) EXPECT_EQ(i, a.index) << a.range;
  }
  // The limit is ignored outside 1..65536 and never drops below R + P.
  struct {
    uint32_t set;
    uint32_t limit;
  } limits[] = {{0, 65536}, {70000, 65536}, {3, 5}, {7, 7}};
  for (const auto &l : limits) {
    // The limits are applied in turn to one table. 0 and 70000 change nothing, 3 is raised to 2 +
    // 3 = 5, and the final 7 is what the checks below depend on.
    itable16_set_maxindex(t, l.set);
    EXPECT_EQ(t->it_limit, l.limit) << l.set;
  }
  uint16_t i;
  EXPECT_EQ(itable16_alloc(t, E(1), &i, ITABLE_PUBLIC), ENOMEM);  // 5 and 6 taken, limit 7
  uint16_t seven = 7;
  EXPECT_EQ(itable16_insert(t, E(7), &seven), EINVAL);
  // The five entries are 0, 1, 2, 5 and 6. No free follows, as it does for the 32-bit tables, so
  // TearDown's byte count holds only if this call gives back the struct too.
  EXPECT_EQ(itable16_destroy(t), 5u);

  itable16 *none = itable16_create(0, 0);
  EXPECT_EQ(itable16_alloc(none, E(1), &i, ITABLE_RESERVED), EINVAL);
  EXPECT_EQ(itable16_alloc(none, E(1), &i, ITABLE_PRIVATE), EINVAL);
  EXPECT_EQ(itable16_alloc(none, nullptr, &i, ITABLE_PUBLIC), EINVAL);
  EXPECT_EQ(itable16_destroy(none), 0u);
  // The two ranges would need 66000 indexes, more than the 65536 a 16-bit table can have.
  EXPECT_EQ(itable16_create(60000, 6000), nullptr);
}

// Every operation, checked after each step against a plain model.
TEST_F(Itable, RandomRunMatchesModel) {
  for (bool packed : {false, true}) {
    // Fixed seeds, and plain remainders in place of library distributions, keep the sequence of
    // operations the same on every run.
    std::mt19937 rng(packed ? 7 : 11);
    // The private range is 50 to 70049 and so crosses from block 0 into block 1. The maximum,
    // 262144, is slot 0 of block 4.
    const uint32_t R = 50, P = 70000, space = 4 * 65536;
    itable32 *t = make(R, P, packed);
    itable32 *refs = make(R, P);
    itable32_set_maxindex(t, space);
    std::map<uint32_t, uintptr_t> model;  // index -> element, 0 for invalid
    std::map<uint32_t, int> counts;
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // A quarter of the picks are random indexes that may be absent. The rest take the first key at
    // or above a random point, going round to the lowest, so that operations often hit entries in
    // use.
    auto any_key = [&]() -> uint32_t {
      if (model.empty() || pick(4) == 0) return pick(space);
      auto it = model.lower_bound(pick(space));
      return it == model.end() ? model.begin()->first : it->first;
    };
    for (int step = 0; step < 4000; step++) {
      uint32_t op = pick(10), idx;
      if (op < 3) {
        int type = pick(2) ? ITABLE_PRIVATE : ITABLE_PUBLIC;
        uintptr_t v = step + 1;
        bool dep = pick(2);
        int err = dep ? itable32_alloc_with_dep(t, refs, E(v), &idx, type)
                      : itable32_alloc(t, E(v), &idx, type);
        // Failure is not acceptable here: 4000 steps can't use up 70000 private or 192095 public
        // indexes.
        ASSERT_EQ(err, 0) << step;
        ASSERT_EQ(model.count(idx), 0u) << step << " " << idx;
        if (type == ITABLE_PRIVATE) {
          ASSERT_GE(idx, R);
          ASSERT_LT(idx, R + P);
        } else {
          ASSERT_GE(idx, R + P);
          ASSERT_LE(idx, space);  // a maximum with low bits 0 is accepted itself
        }
        if (dep) ASSERT_EQ(counts[idx], 0) << idx;
        model[idx] = reinterpret_cast<uintptr_t>(E(v));
      } else if (op < 5) {
        idx = pick(space);
        int err = ins(t, idx, E(step));
        auto it = model.find(idx);
        // Insert overwrites a live element but refuses a held slot, so the model changes only in
        // the first case.
        if (it != model.end() && it->second == 0) {
          ASSERT_EQ(err, ENOMEM);
        } else {
          ASSERT_EQ(err, 0);
          model[idx] = reinterpret_cast<uintptr_t>(E(step));
        }
      } else if (op < 7) {
        idx = any_key();
        // The index may be absent. Then neither the table nor the model may change.
        rm(t, idx);
        model.erase(idx);
      } else if (op < 8) {
        idx = any_key();
        itable32_invalidate(t, &idx);
        if (model.count(idx)) model[idx] = 0;
      } else {
        idx = any_key();
        if (counts[idx] > 0 && pick(2)) {
          ASSERT_EQ(itable32_dereference_dep(refs, &idx), 0);
          counts[idx]--;
        } else if (has_block(refs, idx >> 16)) {
          // A reference succeeds without counting when refs has no lower table for the block. Only
          // blocks that exist are used, or the model would count what the table did not.
          ASSERT_EQ(itable32_reference_dep(refs, &idx), 0);
          counts[idx]++;
        }
      }
      // Held slots keep their model key with the value 0, so they count towards the top just like
      // live elements.
      ASSERT_EQ(t->it32_hwm, model.empty() ? 0 : model.rbegin()->first + 1) << step;
      // Comparing everything is slow, so it is done every 16th step and then on each of the last
      // 99.
      if (step % 16 == 0 || step > 3900) {
        std::vector<uint32_t> want;
        for (const auto &[k, v] : model) {
          ASSERT_EQ(reinterpret_cast<uintptr_t>(get(t, k)), v) << k;
          if (v != 0) want.push_back(k);
        }
        ASSERT_EQ(walk(t, ITABLE_WALK_ALL), want) << step;
      }
    }
  }
}

TEST_F(Itable, PackedTableFilledByAllocationStaysDense) {
  std::mt19937 rng(3);
  const uint32_t base = 30;
  itable32 *t = make(10, 20, true);
  std::set<uint32_t> used, holes;
  uint32_t next = base;
  for (int step = 0; step < 120000; step++) {
    if (!used.empty() && rng() % 8 == 0) {
      auto it = used.lower_bound(base + rng() % (*used.rbegin() - base + 1));
      if (it == used.end()) --it;
      rm(t, *it);
      holes.insert(*it);
      used.erase(it);
      continue;
    }
    // The expected index is the lowest hole, or the next unused one if there is none. With 31 and
    // 40 freed, the order is 31, 40, then next.
    uint32_t want = holes.empty() ? next : *holes.begin(), idx;
    ASSERT_EQ(itable32_alloc(t, E(want), &idx, ITABLE_PUBLIC), 0);
    ASSERT_EQ(idx, want) << step;
    if (holes.empty())
      next++;
    else
      holes.erase(holes.begin());
    used.insert(idx);
  }
  // About one step in eight removes and the rest add, so 120000 steps leave roughly 90000 indexes
  // in use, well past the first block.
  EXPECT_GT(*used.rbegin(), 65536u);  // the run crossed a block
}

TEST_F(Itable, FailedAllocationReportsAndKeepsEverything) {
  const uint32_t stored[] = {0, 70, 65536 + 5, 3 * 65536 + 1};
  struct op {
    const char *name;
    int (*run)(itable32 *, itable32 *);
  } ops[] = {
      {"insert", [](itable32 *t, itable32 *) { return ins(t, 7 * 65536 + 4000, E(1)); }},
      {"alloc", [](itable32 *t, itable32 *) {
         uint32_t i;
         return itable32_alloc(t, E(1), &i, ITABLE_PUBLIC);
       }},
      {"alloc_with_dep", [](itable32 *t, itable32 *d) {
         uint32_t i;
         return itable32_alloc_with_dep(t, d, E(1), &i, ITABLE_PUBLIC);
       }},
  };
  for (const auto &o : ops) {
    // Each round moves the failure to a later allocation inside the operation. A late one may
    // never be reached, which is why success is accepted too. Fresh tables keep the rounds
    // independent.
    for (int nth = 1; nth <= 8; nth++) {
      itable32 *t = make(0, 0);
      itable32 *d = make(0, 0);
      for (uint32_t i : stored) ASSERT_EQ(ins(t, i, E(i)), 0);
      // Fill block 3 so the allocations need a new lower table.
      for (uint32_t i = 2; i < 65536; i++) ASSERT_EQ(ins(t, 3 * 65536 + i, E(1)), 0);
      // Slot 1 of block 3 is left out of the fill because it holds a stored element that is
      // checked later. With the block full, the next unpacked allocation is 4 * 65536 and needs a
      // new lower table.
      ASSERT_EQ(ins(t, 3 * 65536, E(1)), 0);
      kmem::fail_from(nth);
      int err = o.run(t, d);
      kmem::fail_from(0);
      EXPECT_TRUE(err == 0 || err == ENOMEM) << o.name << " " << nth;
      for (uint32_t i : stored) EXPECT_EQ(get(t, i), E(i)) << o.name << " " << nth;
      // After ENOMEM the same call must work once memory is back, so a failed attempt may leave
      // nothing behind that blocks a retry.
      if (err == ENOMEM) EXPECT_EQ(o.run(t, d), 0) << o.name << " " << nth;
    }
  }
}

TEST_F(Itable, Table64CarriesTheHighWord) {
  itable64 *t = itable64_create(nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  t64.push_back(t);
  // Each key is the low word, then the high word. The rows are in ascending order by high word
  // first, because the walk below is compared with them row by row.
  const uint32_t keys[][2] = {{0, 0}, {0xfffffffe, 0}, {0, 1}, {65536 + 2, 1}, {5, 7}};
  for (const auto &k : keys) ASSERT_EQ(itable64_insert(t, E(k[0] ^ k[1]), k), 0);
  EXPECT_EQ(t->it64_hwm, (uint64_t{7} << 32) + 6);
  uint32_t i[2], n = 0;
  for (void *e = itable64_getnext(t, nullptr, i, ITABLE_WALK_ALL); e != nullptr;
       e = itable64_getnext(t, i, i, ITABLE_WALK_ALL), n++) {
    // Stops the test before a walk that returns too many entries could index past the end of keys.
    ASSERT_LT(n, 5u);
    EXPECT_EQ(i[0], keys[n][0]);
    EXPECT_EQ(i[1], keys[n][1]);
    EXPECT_EQ(e, E(i[0] ^ i[1]));
  }
  EXPECT_EQ(n, 5u);
  itable64_remove(t, keys[4]);
  EXPECT_EQ(t->it64_hwm, (uint64_t{1} << 32) + 65536 + 3);
  itable64_remove(t, keys[3]);
  itable64_remove(t, keys[2]);
  // The highest key left is 0xfffffffe with high word 0, so the mark is one above it and still
  // fits in the low word.
  EXPECT_EQ(t->it64_hwm, 0xffffffffull);

  // Unpacked allocation continues above the top, in the top's high word.
  const uint32_t nine[2] = {9, 1};
  ASSERT_EQ(itable64_insert(t, E(9), nine), 0);
  // The limit of 3 applies only under high word 2. The top is {9, 1}, so the allocation may go on
  // to {10, 1}.
  const uint32_t max[2] = {3, 2};
  itable64_set_maxindex(t, max);
  uint32_t a[2];
  ASSERT_EQ(itable64_alloc(t, E(50), a, ITABLE_PUBLIC), 0);
  EXPECT_EQ(a[0], 10u);
  EXPECT_EQ(a[1], 1u);
  EXPECT_EQ(itable64_lookup(t, a), E(50));
  const uint32_t at_max[2] = {3, 2};
  // The low half of this maximum is not 0, so the maximum itself is refused, as in the 32-bit
  // table.
  EXPECT_EQ(itable64_insert(t, E(1), at_max), EINVAL);
  const uint32_t over[2] = {4, 2};
  EXPECT_EQ(itable64_insert(t, E(1), over), EINVAL);
}

}  // namespace
