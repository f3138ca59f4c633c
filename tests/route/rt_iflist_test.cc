// Interface lists: one shared, sorted list per distinct set of units, list
// indexes, dependent references on the members, and the list's next hop.
#include <gtest/gtest.h>

#include <vector>

#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_rusage.h"
#include "net/rt_iflist.h"
#include "sys/errno.h"

namespace {

class route_iflist : public ::testing::Test {
 protected:
  ifl_t units[16]{};
  void SetUp() override {
    static bool started;
    if (!started) {
      started = true;
      if_nh_tables_init(nhid_reserved_size(10), 192);
      iftable[0] = itable32_create(0, 64);
      iftable_refs = itable32_create(0, 0);
      // Unit allocation makes the dependent table's lower table; these
      // units are inserted directly, so an entry far up keeps one there.
      uint32_t far = 65000;
      ASSERT_EQ(itable32_insert(iftable_refs, &units[0], &far), 0);
    }
    for (uint32_t i = 1; i < 16; i++) {
      uint32_t idx = i;
      (void)itable32_insert(iftable[0], &units[i], &idx);
    }
  }
  static uint32_t deps(uint32_t idx) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(itable32_lookup(iftable_refs, &idx)));
  }
  static iflist *find(std::vector<uint32_t> v, unsigned table = IFLT_RPF, uint16_t req = 0,
                      int *err = nullptr) {
    iflist *l = nullptr;
    int e = iflt_find_idl(v.data(), static_cast<unsigned>(v.size()), table, &l, req);
    if (err) *err = e;
    return e == 0 ? l : nullptr;
  }
};

TEST_F(route_iflist, OneSetIsOneSortedSharedList) {
  iflist *a = find({5, 3, 9});
  iflist *b = find({9, 5, 3});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->ifle_refcnt, 2u);
  ASSERT_EQ(a->ifle_count, 3);
  EXPECT_EQ(a->ifle_members[0], 3u);
  EXPECT_EQ(a->ifle_members[1], 5u);
  EXPECT_EQ(a->ifle_members[2], 9u);
  EXPECT_EQ(deps(3), 1u) << "members are held once per list";
  iflist *other = find({5, 3});
  EXPECT_NE(other, a);
  EXPECT_EQ(deps(3), 2u);
  EXPECT_NE(other->ifle_index, a->ifle_index);
  iflt_free(a, IFLT_RPF);
  iflt_free(a, IFLT_RPF);
  iflt_free(other, IFLT_RPF);
  EXPECT_EQ(deps(3), 0u);
  EXPECT_EQ(deps(9), 0u);
}

TEST_F(route_iflist, BadSetsAreRefused) {
  int err = 0;
  EXPECT_EQ(find({3, 3}, IFLT_RPF, 0, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(find({4, 40}, IFLT_RPF, 0, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(kmem::log().back().second, "Nonexistent ifl index 40\n");
  EXPECT_EQ(deps(4), 0u) << "nothing held by a refused list";
  iflist *l = nullptr;
  uint32_t one = 1;
  EXPECT_EQ(iflt_find_idl(&one, 1, 5, &l, 0), -1);
  EXPECT_EQ(iflt_find(nullptr, 3, 0, IFLT_RPF, &l, 0), EINVAL);
  // A requested index that holds a list.
  iflist *held = find({7}, IFLT_IPV4_MCAST, 77);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->ifle_index, 77);
  EXPECT_EQ(find({8}, IFLT_IPV4_MCAST, 77, &err), nullptr);
  EXPECT_EQ(err, EEXIST);
  iflt_free(held, IFLT_IPV4_MCAST);
}

TEST_F(route_iflist, LongListsAreSortedToo) {
  std::vector<uint32_t> v;
  for (uint32_t i = 15; i >= 1; i--) v.push_back(i);
  for (uint32_t i = 15; i >= 1; i--) v.push_back(i + 100);
  for (uint32_t i = 101; i <= 115; i++) {
    uint32_t idx = i;
    (void)itable32_insert(iftable[0], &units[1], &idx);
  }
  v.push_back(200);
  uint32_t idx = 200;
  (void)itable32_insert(iftable[0], &units[1], &idx);
  iflist *l = find(v);
  ASSERT_NE(l, nullptr);
  for (unsigned i = 1; i < l->ifle_count; i++) EXPECT_LT(l->ifle_members[i - 1], l->ifle_members[i]);
  iflt_free(l, IFLT_RPF);
}

TEST_F(route_iflist, TheNextHopHoldsTheListAndItsIndex) {
  iflist *l = find({2});
  ASSERT_NE(l, nullptr);
  uint16_t idx = l->ifle_index;
  rnh_t *nh = nullptr;
  ASSERT_EQ(iflt_nhrequest(0, 1, l, &nh, 0), 0);
  EXPECT_EQ(nh->rnh_type, RNH_IFLIST);
  EXPECT_EQ(nh->rnh_output, discard_output);
  EXPECT_EQ(iflt_getnh(idx, IFLT_RPF), nh);
  rnh_t *again = nullptr;
  ASSERT_EQ(iflt_nhrequest(0, 1, l, &again, 0), 0);
  EXPECT_EQ(again, nh);
  rnh_t *byindex = nullptr;
  ASSERT_EQ(iflt_nhrequest(nh->rnh_index, 0, nullptr, &byindex, 0), 0);
  EXPECT_EQ(byindex, nh);
  rnh_t *other = rnh_alloc(sizeof(rnh));
  EXPECT_EQ(iflt_nhrequest(other->rnh_index, 0, nullptr, &byindex, 0), EDESTADDRREQ);
  EXPECT_EQ(iflt_nhrequest(0, 2, l, &byindex, 0), EINVAL);
  rnh_free(other);
  // The caller lets go: the next hop still holds the list and its index.
  iflt_free(l, IFLT_RPF);
  iflist *probe = nullptr;
  EXPECT_EQ(iflist_ifindex_lookup(2, IFLT_RPF, &probe), 0);
  EXPECT_EQ(probe, l);
  iflt_free(probe, IFLT_RPF);
  iflt_nhfree(nh);
  EXPECT_EQ(iflist_ifindex_lookup(2, IFLT_RPF, &probe), ENOENT);
  EXPECT_EQ(deps(2), 0u);
  iflist *fresh = find({2}, IFLT_RPF, idx);
  ASSERT_NE(fresh, nullptr) << "the index is free again";
  iflt_free(fresh, IFLT_RPF);
}

}  // namespace
