// The entry tree of an address map: lookups and first-fit free-space
// searches checked against a plain sorted list through random changes.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "sys/param.h"
#include "vm/vm_map.h"

namespace {

constexpr vm_offset_t kMin = 0x10000, kMax = 0x10000000;

// The map under test and `ranges` must change together: add and remove update both, so a later
// mismatch points at the tree and not at the fixture.
class MapTree : public ::testing::Test {
 protected:
  struct vm_map map = {};
  // Entries stay here even after remove unlinks them, so TearDown deletes each one exactly once.
  std::vector<vm_map_entry *> owned;
  std::map<vm_offset_t, vm_offset_t> ranges;  // start -> end
  void SetUp() override { _vm_map_init(&map, kMin, kMax); }
  void TearDown() override {
    for (auto *e : owned) delete e;
  }
  // The caller must pass a range that overlaps nothing; the lookup only proves that `start` itself
  // is free. That failed lookup also yields the predecessor to link after, or the header when no
  // entry lies below.
  void add(vm_offset_t start, vm_offset_t end) {
    auto *e = new vm_map_entry{};
    owned.push_back(e);
    e->start = start;
    e->end = end;
    vm_map_entry_t prev;
    ASSERT_FALSE(vm_map_lookup_entry(&map, start, &prev));
    vm_map_entry_link(&map, prev, e);
    // The gap behind prev now ends at the new entry, so the free space recorded for prev has to be
    // brought up to date.
    if (prev != &map.header) vm_map_entry_resize_free(&map, prev);
    ranges[start] = end;
  }
  void remove(vm_offset_t start) {
    vm_map_entry_t e;
    ASSERT_TRUE(vm_map_lookup_entry(&map, start, &e));
    // Read before the unlink, because the gap behind prev grows only once e is gone.
    vm_map_entry_t prev = e->prev;
    vm_map_entry_unlink(&map, e);
    if (prev != &map.header) vm_map_entry_resize_free(&map, prev);
    ranges.erase(start);
  }
  // The lowest address >= start with length bytes free, by walking the list.
  bool brute_findspace(vm_offset_t start, vm_size_t length, vm_offset_t *out) {
    if (start < kMin) start = kMin;
    // The first comparison catches a sum that wraps past zero, which would otherwise look like a
    // small, valid end.
    if (start + length < start || start + length > kMax) return false;
    vm_offset_t at = start;
    for (auto [s, e] : ranges) {
      if (e <= at) continue;
      if (at + length <= s) break;
      at = e;
    }
    if (at + length > kMax) return false;
    *out = at;
    return true;
  }
};

TEST_F(MapTree, EmptyAndWrappingRequests) {
  vm_offset_t a = 0;
  EXPECT_EQ(vm_map_findspace(&map, 0, PAGE_SIZE, &a), 0);
  EXPECT_EQ(a, kMin) << "raised to the map's lowest address";
  // The sum wraps round to PAGE_SIZE - 1, which is below the start.
  EXPECT_EQ(vm_map_findspace(&map, ~vm_offset_t(0) - PAGE_SIZE, 2 * PAGE_SIZE, &a), 1) << "wraps";
  // One page more than the whole map spans, without wrapping, so even an empty map must refuse.
  EXPECT_EQ(vm_map_findspace(&map, kMin, kMax - kMin + PAGE_SIZE, &a), 1);
  vm_map_entry_t e;
  EXPECT_FALSE(vm_map_lookup_entry(&map, kMin, &e));
  EXPECT_EQ(e, &map.header);
}

TEST_F(MapTree, AgreesWithAPlainListThroughRandomChanges) {
  std::mt19937 rng(7);
  // Staying 64 pages below the top lets the longest entry (16 pages) and the longest search (64
  // pages) still end at or below kMax.
  std::uniform_int_distribution<int> page(0, (kMax - kMin) / PAGE_SIZE - 64);
  for (int step = 0; step < 3000; step++) {
    // Below 50 ranges each step tries to add, from 50 to 399 about two in three do, and at 400 one
    // is removed. An overlapping candidate is dropped, but the checks below still run.
    if (ranges.size() < 50 || (rng() % 3 != 0 && ranges.size() < 400)) {
      vm_offset_t s = kMin + ptoa(static_cast<vm_offset_t>(page(rng)));
      vm_offset_t e = s + ptoa(static_cast<vm_offset_t>(1 + rng() % 16));
      // The ranges are disjoint and sorted, so only the first one at or after s and the one before
      // it can overlap. Ranges that merely touch are allowed.
      auto next = ranges.lower_bound(s);
      bool overlaps = (next != ranges.end() && next->first < e) ||
                      (next != ranges.begin() && std::prev(next)->second > s);
      if (!overlaps) add(s, e);
    } else {
      auto it = ranges.begin();
      std::advance(it, rng() % ranges.size());
      remove(it->first);
    }
    ASSERT_EQ(map.nentries, static_cast<int>(ranges.size()));
    // A lookup at, inside and just past some entry, and a free-space search.
    vm_offset_t probe = kMin + ptoa(static_cast<vm_offset_t>(page(rng))) + rng() % PAGE_SIZE;
    vm_map_entry_t got;
    bool in = vm_map_lookup_entry(&map, probe, &got);
    // The range before the upper bound has the greatest start not above the probe. The lookup must
    // return that entry even when the probe lies past its end.
    auto after = ranges.upper_bound(probe);
    if (after == ranges.begin()) {
      ASSERT_FALSE(in);
      ASSERT_EQ(got, &map.header);
    } else {
      auto at = std::prev(after);
      ASSERT_EQ(got->start, at->first);
      ASSERT_EQ(in, probe < at->second);
    }
    vm_size_t length = ptoa(static_cast<vm_size_t>(1 + rng() % 64));
    vm_offset_t want = 0, found = 0;
    bool ok = brute_findspace(probe & ~PAGE_MASK, length, &want);
    ASSERT_EQ(vm_map_findspace(&map, probe & ~PAGE_MASK, length, &found), ok ? 0 : 1);
    if (ok) ASSERT_EQ(found, want) << "step " << step;
  }
}

TEST_F(MapTree, ListStaysInAddressOrder) {
  for (vm_offset_t s : {0x50000, 0x20000, 0x90000, 0x30000, 0x10000}) add(s, s + PAGE_SIZE);
  std::vector<vm_offset_t> starts;
  for (vm_map_entry_t e = map.header.next; e != &map.header; e = e->next) starts.push_back(e->start);
  EXPECT_EQ(starts, (std::vector<vm_offset_t>{0x10000, 0x20000, 0x30000, 0x50000, 0x90000}));
  vm_offset_t a;
  // The gaps at 0x11000, 0x21000 and 0x31000 are too short: 0x31000 + 0x20000 is 0x51000, past the
  // entry at 0x50000.
  EXPECT_EQ(vm_map_findspace(&map, 0, 0x20000, &a), 0);
  EXPECT_EQ(a, 0x51000u) << "the first gap of 32 pages";
  EXPECT_EQ(vm_map_findspace(&map, 0x95000, PAGE_SIZE, &a), 0);
  EXPECT_EQ(a, 0x95000u);
}

}  // namespace
