// Interface lists: one shared, sorted list per distinct set of units, list
// indexes, dependent references on the members, and the list's next hop.
#include <gtest/gtest.h>

#include <string>
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_rusage.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "netinet6/ip6_var.h"
#include "netinet/ip_var.h"
#include "inet_start.h"
#include "net/if_local.h"
#include "sys/errno.h"

// Delayed drops of the interface-state queue: recorded, done when the test says.
namespace {
struct delayed {
  struct rts_ifstate *ifs;
  rnh_t *nh;
};
std::vector<delayed> g_delayed;
}  // namespace
// The linker's --wrap option sends calls of rnh_delay_ifs_unref to this name, and C linkage keeps
// the name unmangled. Nothing is dropped here: the reference stays until a test calls rnh_unhold
// on the recorded next hop.
extern "C" void __wrap_rnh_delay_ifs_unref(struct rts_ifstate *ifs, rnh_t *nh, void *) {
  g_delayed.push_back({ifs, nh});
}

namespace {

class route_iflist : public ::testing::Test {
 protected:
  ifl_t units[16]{};
  void SetUp() override {
    // SetUp runs for every case, but the layers are started and their tables replaced once per
    // process.
    static bool started;
    if (!started) {
      started = true;
      // The interface layer's start (in inet_start) makes the next-hop
      // tables, unless a start of that layer before it did.
      if (iflocal_ch_tbl != nullptr) if_nh_tables_init(nhid_reserved_size(10), 192);
      inet_start();
      // The unit tables in this test's shape, in place of start-up's.
      release_table(iftable[0]);
      iftable[0] = itable32_create(0, 64);
      release_table(iftable_refs);
      iftable_refs = itable32_create(0, 0);
      // Unit allocation makes the dependent table's lower table; these
      // units are inserted directly, so an entry far up keeps one there.
      uint32_t far = 65000;
      ASSERT_EQ(itable32_insert(iftable_refs, &units[0], &far), 0);
    }
    // Units 1 to 15 are registered anew for each case, because the array is part of the fixture.
    // Index 0 stays unregistered.
    for (uint32_t i = 1; i < 16; i++) add_unit(i, &units[i]);
  }
  // The unit table points into this case's units: each index it was given
  // goes with the case.
  void TearDown() override {
    for (uint32_t idx : indexes_) itable32_remove(iftable[0], &idx);
    indexes_.clear();
  }
  // Several indexes may name the same unit, which lets a test have more indexes than the array has
  // units. An index that is still in the table fails the expectation.
  void add_unit(uint32_t idx, ifl_t *unit) {
    EXPECT_EQ(itable32_insert(iftable[0], unit, &idx), 0) << idx;
    indexes_.push_back(idx);
  }
  std::vector<uint32_t> indexes_;
  // Unit i with an IPv4 family that checks reverse paths.
  void rpf_unit(uint32_t i, iff_t *fam) {
    *fam = {};
    fam->iff_af = 2;
    fam->iff_flags = 0x4000;
    // The unit now points at the caller's family, so a test with a local one sets ifl_iffs back to
    // null before it returns.
    units[i].ifl_iffs = fam;
    units[i].ifl_index = i;
  }
  // The pointer kept in the table is the reference count itself and must not be followed. A unit
  // that no list holds reads as 0.
  static uint32_t deps(uint32_t idx) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(itable32_lookup(iftable_refs, &idx)));
  }
  // Each success takes a reference that the caller gives back with iflt_free. On failure the
  // result is null and the code goes to err. A nonzero req asks for that list index, and 0 leaves
  // the choice to the list code.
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
  // The list counts its finders, while each member counts the lists that contain it. Two finds of
  // one set therefore give 2 here and only 1 for unit 3, until {3, 5} adds a second list.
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
  // Freed twice because it was found twice. Only the last free releases the members.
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
  // Holding {4} first gives unit 4 a count of 1. When {4, 40} is refused over index 40, a leaked
  // reference would make that 2 and a drop too many would make it 0.
  iflist *four = find({4});
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(find({4, 40}, IFLT_RPF, 0, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(kmem::log().back().second, "Nonexistent ifl index 40\n");
  EXPECT_EQ(deps(4), 1u) << "a refused list holds nothing, and drops nothing of others";
  iflt_free(four, IFLT_RPF);
  EXPECT_EQ(deps(4), 0u);
  iflist *l = nullptr;
  uint32_t one = 1;
  // A table number out of range gives -1, not an errno value like the other refusals.
  EXPECT_EQ(iflt_find_idl(&one, 1, 5, &l, 0), -1);
  EXPECT_EQ(iflt_find(nullptr, 3, 0, IFLT_RPF, &l, 0), EINVAL);
  // A requested index that holds a list.
  iflist *held = find({7}, IFLT_IPV4_MCAST, 77);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->ifle_index, 77);
  // The set {8} is new and valid, so the index 77 held by {7} is the only reason to refuse it.
  EXPECT_EQ(find({8}, IFLT_IPV4_MCAST, 77, &err), nullptr);
  EXPECT_EQ(err, EEXIST);
  iflt_free(held, IFLT_IPV4_MCAST);
}

TEST_F(route_iflist, LongListsAreSortedToo) {
  std::vector<uint32_t> v;
  // The set has 15 + 15 + 1 = 31 members, given as 15 down to 1, then 115 down to 101, then 200,
  // so nearly every neighbouring pair is out of order.
  for (uint32_t i = 15; i >= 1; i--) v.push_back(i);
  for (uint32_t i = 15; i >= 1; i--) v.push_back(i + 100);
  for (uint32_t i = 101; i <= 115; i++) add_unit(i, &units[1]);
  v.push_back(200);
  add_unit(200, &units[1]);
  iflist *l = find(v);
  ASSERT_NE(l, nullptr);
  // The strict comparison shows that no member was doubled as well as that they ascend.
  for (unsigned i = 1; i < l->ifle_count; i++) EXPECT_LT(l->ifle_members[i - 1], l->ifle_members[i]);
  iflt_free(l, IFLT_RPF);
}

TEST_F(route_iflist, TheNextHopHoldsTheListAndItsIndex) {
  iflist *l = find({2});
  ASSERT_NE(l, nullptr);
  // Kept aside because the list may not be read once its last reference is gone, and the index is
  // needed after that.
  uint16_t idx = l->ifle_index;
  rnh_t *nh = nullptr;
  // With index 0 and a list, the first request makes the list's next hop and a repeat returns the
  // same one. With a next-hop index and no list, the request looks up an existing one.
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
  // The index is in use, but by a next hop of another type, which is refused with its own code.
  EXPECT_EQ(iflt_nhrequest(other->rnh_index, 0, nullptr, &byindex, 0), EDESTADDRREQ);
  EXPECT_EQ(iflt_nhrequest(0, 2, l, &byindex, 0), EINVAL);
  rnh_free(other);
  // The caller lets go: the next hop still holds the list and its index.
  iflt_free(l, IFLT_RPF);
  iflist *probe = nullptr;
  // A successful lookup takes a reference of its own, so the probe has to be freed before the next
  // hop's hold is tested.
  EXPECT_EQ(iflist_ifindex_lookup(2, IFLT_RPF, &probe), 0);
  EXPECT_EQ(probe, l);
  iflt_free(probe, IFLT_RPF);
  // One free is enough although three requests returned this next hop, so a request that finds it
  // adds no hold to be given back. The free takes the list along, and unit 2 drops to 0.
  iflt_nhfree(nh);
  EXPECT_EQ(iflist_ifindex_lookup(2, IFLT_RPF, &probe), ENOENT);
  EXPECT_EQ(deps(2), 0u);
  // Asks for the old index by number, which would fail with EEXIST if anything still held it.
  iflist *fresh = find({2}, IFLT_RPF, idx);
  ASSERT_NE(fresh, nullptr) << "the index is free again";
  iflt_free(fresh, IFLT_RPF);
}

TEST_F(route_iflist, RoutesOnAUnitWithReversePathChecksShareItsList) {
  iff_t fam{};
  fam.iff_af = 2;
  fam.iff_flags = 0x4000;
  units[6].ifl_iffs = &fam;
  rtb *t = rt_table_get(2, 0);
  uint8_t a[4] = {10, 6, 0, 0}, b[4] = {10, 6, 1, 0}, c[4] = {10, 7, 0, 0};
  rnh_t *recv = rt_table_perm_nh(t, RNH_RECEIVE);
  rtentry_t *ra = rt_add(t, 16, a, 0, 9, 6, 0, recv, nullptr);
  rtentry_t *rb = rt_add(t, 24, b, 0, 9, 6, 0, recv, nullptr);
  rtentry_t *rc = rt_add(t, 16, c, 0, 9, 7, 0, recv, nullptr);
  ASSERT_NE(ra->rt_nh2, nullptr);
  EXPECT_EQ(ra->rt_nh2->rnh_type, RNH_IFLIST);
  EXPECT_EQ(rb->rt_nh2, ra->rt_nh2) << "one list next hop per unit";
  // Both routes on unit 6 hold the next hop, which makes 2, while the unit itself is held once by
  // the single list.
  EXPECT_EQ(ra->rt_nh2->rnh_refcnt, 2u);
  EXPECT_EQ(rc->rt_nh2, nullptr) << "no reverse-path checks on unit 7";
  // The cast is valid only for next hops of type RNH_IFLIST, which was checked above.
  auto *l = reinterpret_cast<rnh_iflist *>(ra->rt_nh2)->rnhi_list;
  ASSERT_EQ(l->ifle_count, 1);
  EXPECT_EQ(l->ifle_members[0], 6u);
  EXPECT_EQ(deps(6), 1u);
  // The change returns a new entry in place of the old one. The old entry is then freed with
  // rt_free, and it is the new one that is deleted from the table.
  rtentry_t *moved = rt_change(t, ra, rt_table_perm_nh(t, RNH_DENY));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->rt_nh2, rb->rt_nh2) << "the list goes with the changed route";
  rt_free(ra);
  rt_delete(t, rb);
  rt_delete(t, moved);
  rt_delete(t, rc);
  iflist *probe = nullptr;
  EXPECT_EQ(iflist_ifindex_lookup(6, IFLT_RPF, &probe), ENOENT) << "released with the last route";
  EXPECT_EQ(deps(6), 0u);
  units[6].ifl_iffs = nullptr;
}

// Searches the whole log and not just its end, since other lines may follow the one wanted.
bool logged(const std::string &line) {
  for (auto &l : kmem::log())
    if (l.second == line) return true;
  return false;
}

// A replicated request on a backup: the index objects the master sent.
struct replicated {
  rt_addi_obj slots[6]{};
  rt_request_view view{};
  // Makes this process a backup and publishes the request for as long as the object lives. The
  // view points into the object's own slots, so it has to stay where it was built.
  explicit replicated(int type) {
    qrv_cap_p->replica = 1;
    for (uint32_t i = 0; i < 6; i++) slots[i] = {1, i, 0};
    view = {type, 1, 1, slots, 6};
    rt_request_in_progress = &view;
  }
  // Undoes both settings, so code after the enclosing scope runs as a master with no request in
  // progress.
  ~replicated() {
    rt_request_in_progress = nullptr;
    qrv_cap_p->replica = 0;
  }
};

TEST_F(route_iflist, ABackupTakesTheReversePathIndexesOfTheRequestsContext) {
  struct row {
    int type;
    uint32_t list, nhlist;  // from slots 3/4 or 4/5, by type
  } rows[] = {{7, 13, 14}, {8, 14, 15}, {2, 14, 15}, {1, 0, 0}};
  for (const row &w : rows) {
    SCOPED_TRACE(w.type);
    replicated r(w.type);
    // Slot i holds 10 + i, so a result names the slot it came from: type 7 gives 13 and 14 from
    // slots 3 and 4, and types 8 and 2 give 14 and 15 from slots 4 and 5.
    for (uint32_t i = 0; i < 6; i++) r.slots[i].value = 10 + i;
    // Starts from 99 so that a 0 in the results has to have been written by the call.
    uint32_t list = 99, nhlist = 99;
    kmem::log().clear();
    rt_rpf_get_ifle_nhlist_index(nullptr, &list, &nhlist);
    EXPECT_EQ(list, w.list);
    EXPECT_EQ(nhlist, w.nhlist);
    if (w.type == 1)
      EXPECT_EQ(kmem::log().back().second,
                "rt_rpf_get_ifle_nhlist_index: Came in 1 context, returning iflist, nhlist as 0\n");
  }
  uint32_t list = 99, nhlist = 99;
  rt_rpf_get_ifle_nhlist_index(nullptr, &list, &nhlist);
  EXPECT_EQ(list + nhlist, 0u) << "a master takes none";
  replicated r(2);
  // Type 2 reads up to slot 5 and so needs six objects; with five the assertion stops the process.
  // The death test runs in a child, so this process goes on.
  r.view.naddi = 5;
  EXPECT_DEATH(rt_rpf_get_ifle_nhlist_index(nullptr, &list, &nhlist),
               "addi && current_rtcb->rtcb_type == 2");
}

TEST_F(route_iflist, ABackupsReversePathListsCarryTheMastersIndexes) {
  iff_t fam;
  rpf_unit(11, &fam);
  rtb *t = rt_table_get(2, 0);
  rnh_t *recv = rt_table_perm_nh(t, RNH_RECEIVE);
  uint8_t a[4] = {10, 11, 0, 0}, b[4] = {10, 11, 1, 0};
  // Declared outside the blocks because the routes outlive the requests that add them.
  rtentry_t *ra, *rb;
  {
    replicated r(2);
    // For a type 2 request slot 4 carries the list's index and slot 5 the index of its next hop.
    r.slots[4].value = 77;
    r.slots[5].value = 900;
    ra = rt_add(t, 16, a, 0, 9, 11, 0, recv, nullptr);
  }
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(ra->rt_nh2, nullptr);
  EXPECT_EQ(ra->rt_nh2->rnh_index, 900u);
  EXPECT_EQ(reinterpret_cast<rnh_iflist *>(ra->rt_nh2)->rnhi_list->ifle_index, 77);
  uint32_t list = 0, nhlist = 0;
  EXPECT_EQ(iflt_rpf_ifindex_get(11, &list, &nhlist), 0);
  EXPECT_EQ(list, 77u);
  EXPECT_EQ(nhlist, 900u);
  {
    // The master names other indexes for the unit's list the backup holds.
    replicated r(2);
    // The unit already has list 77 and next hop 900. The new route shares those, and the names 78
    // and 901 only show up in the log.
    r.slots[4].value = 78;
    r.slots[5].value = 901;
    kmem::log().clear();
    rb = rt_add(t, 24, b, 0, 9, 11, 0, recv, nullptr);
  }
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->rt_nh2, ra->rt_nh2);
  EXPECT_TRUE(logged("rt_rpf_info_update_work: Replicate got iflist 78 nhlist 901  allocated iflist 77 nhlist 900 caller 0x0\n"));
  // A backup's route whose request named no indexes says so too.
  qrv_cap_p->replica = 1;
  kmem::log().clear();
  uint8_t c[4] = {10, 11, 2, 0};
  rtentry_t *rc = rt_add(t, 24, c, 0, 9, 11, 0, recv, nullptr);
  qrv_cap_p->replica = 0;
  ASSERT_NE(rc, nullptr);
  EXPECT_TRUE(logged("rt_rpf_info_update_work: Replicate got iflist 0 nhlist 0  allocated iflist 77 nhlist 900 caller 0x0\n"));
  rt_delete(t, rc);
  rt_delete(t, rb);
  rt_delete(t, ra);
  // The last route took the list with it. The failed call also clears both results, which still
  // held 77 and 900.
  EXPECT_EQ(iflt_rpf_ifindex_get(11, &list, &nhlist), ENOENT);
  EXPECT_EQ(list + nhlist, 0u);
  units[11].ifl_iffs = nullptr;
}

TEST_F(route_iflist, ReversePathChecksTurnedOffReleaseTheListWhenTheQueueLetsGo) {
  iff_t fam;
  rpf_unit(12, &fam);
  rtb *t = rt_table_get(2, 0);
  uint8_t a[4] = {10, 12, 0, 0}, b[4] = {10, 12, 1, 0};
  rnh_t *recv = rt_table_perm_nh(t, RNH_RECEIVE);
  rtentry_t *ra = rt_add(t, 16, a, 0, 9, 12, 0, recv, nullptr);
  rtentry_t *rb = rt_add(t, 24, b, 0, 9, 12, 0, recv, nullptr);
  rnh_t *list_nh = ra->rt_nh2;
  ASSERT_NE(list_nh, nullptr);
  ASSERT_EQ(list_nh->rnh_refcnt, 2u);
  // With a family record the drops wait for the queue; the walk takes the
  // more specific route of the unit too.
  int record;
  // The record is known here by its address alone: the wrapped function stores the pointer and
  // does not read through it.
  fam.iff_ifstate = reinterpret_cast<struct rts_ifstate *>(&record);
  g_delayed.clear();
  ASSERT_EQ(rt_rpf_info_update(3, ra, 2, 1), 0);
  EXPECT_EQ(ra->rt_nh2, nullptr);
  EXPECT_EQ(rb->rt_nh2, nullptr);
  ASSERT_EQ(g_delayed.size(), 2u);
  EXPECT_EQ(g_delayed[0].ifs, fam.iff_ifstate);
  EXPECT_EQ(g_delayed[1].nh, list_nh);
  EXPECT_EQ(list_nh->rnh_refcnt, 2u) << "still held until the queue lets go";
  // Carries out the two queued drops, which takes the count from 2 to 0. The next hop must not be
  // used through list_nh after this.
  for (auto &d : g_delayed) rnh_unhold(d.nh);
  // Without one they go at once.
  fam.iff_ifstate = nullptr;
  // Gives the route a list again, so that the same removal can be run without a family record.
  ASSERT_EQ(rt_rpf_info_update(1, ra, 2, 0), 0);
  ASSERT_NE(ra->rt_nh2, nullptr);
  g_delayed.clear();
  ASSERT_EQ(rt_rpf_info_update(3, ra, 2, 0), 0);
  // Nothing was queued, so the references were dropped within the call, and the lookup below finds
  // no list left.
  EXPECT_TRUE(g_delayed.empty());
  iflist *probe = nullptr;
  EXPECT_EQ(iflist_ifindex_lookup(12, IFLT_RPF, &probe), ENOENT);
  rt_delete(t, rb);
  rt_delete(t, ra);
  units[12].ifl_iffs = nullptr;
}

// A seeded run of finds and frees of random sets, short and long, against
// a model: one list per set, its references, the one-member lookups, and an
// empty trie at the end.
TEST_F(route_iflist, ASeededRunOfSetsAgreesWithTheModel) {
  // Together with the units of SetUp this registers 1 to 63, the range the random members are
  // drawn from.
  for (uint32_t i = 16; i < 64; i++) add_unit(i, &units[1]);
  std::mt19937 rng(140);
  // The key is the sorted set. The value is the list found for it and the number of references the
  // test holds on it.
  std::map<std::vector<uint32_t>, std::pair<iflist *, uint32_t>> model;
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    // About two steps in three are finds, so the model grows over the run. With nothing to free,
    // the step has to be a find.
    if (model.empty() || rng() % 3 != 0) {
      // About one set in eight is long, with 31 to 40 members. The others have at most 2 or at
      // most 6, which makes repeated sets and one-member sets common.
      unsigned n = rng() % 8 == 0 ? 31 + rng() % 10 : 1 + rng() % (rng() % 2 ? 2 : 6);
      std::vector<uint32_t> v;
      while (v.size() < n) {
        uint32_t m = 1 + rng() % 63;
        // A repeated member would get the set refused. At most 40 of the 63 units are needed, so
        // the loop can finish.
        if (std::find(v.begin(), v.end(), m) == v.end()) v.push_back(m);
      }
      // The list is looked up in the order drawn, and the set is sorted only afterwards, as the
      // key of the model.
      iflist *l = find(v);
      ASSERT_NE(l, nullptr);
      std::sort(v.begin(), v.end());
      auto it = model.find(v);
      if (it == model.end()) {
        for (auto &[set, e] : model) ASSERT_NE(e.first, l) << "a new set found another's list";
        model[v] = {l, 1};
      } else {
        ASSERT_EQ(it->second.first, l);
        it->second.second++;
      }
      ASSERT_EQ(l->ifle_refcnt, model[v].second);
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      iflt_free(it->second.first, IFLT_RPF);
      // The entry goes with the last reference, because the list may not be read after that free.
      if (--it->second.second == 0) model.erase(it);
    }
    // Runs after finds and frees alike, so a lookup broken by either shows at that step. Its own
    // reference is given back at once to keep the counts equal to the model's.
    uint32_t probe = 1 + rng() % 63;
    iflist *one = nullptr;
    int e = iflist_ifindex_lookup(probe, IFLT_RPF, &one);
    auto it = model.find({probe});
    ASSERT_EQ(e, it == model.end() ? ENOENT : 0) << probe;
    if (e == 0) {
      ASSERT_EQ(one, it->second.first);
      iflt_free(one, IFLT_RPF);
    }
  }
  // A list the trie does not hold.
  alignas(iflist) uint8_t room[sizeof(iflist) + sizeof(uint32_t)] = {};
  auto *stray = reinterpret_cast<iflist *>(room);
  stray->ifle_refcnt = 1;
  stray->ifle_count = 1;
  stray->ifle_table = IFLT_RPF;
  // Unit 64 was not registered in this case, so no list in the trie can have this set.
  stray->ifle_members[0] = 64;
  // The trie has to hold something here, since freeing from an empty one ends with a different
  // message.
  ASSERT_FALSE(model.empty());
  EXPECT_DEATH(iflt_free(stray, IFLT_RPF), "iflist_free not in tree");
  // Each list is freed as often as the model counted references, which has to empty the trie and
  // bring every unit back to 0.
  for (auto &[set, e] : model)
    for (uint32_t r = 0; r < e.second; r++) iflt_free(e.first, IFLT_RPF);
  EXPECT_EQ(iflt[IFLT_RPF].iflt_root, nullptr);
  for (uint32_t i = 1; i < 64; i++) EXPECT_EQ(deps(i), 0u) << i;
  // The same stray list now meets an empty trie, which is the other of the two fatal cases.
  EXPECT_DEATH(iflt_free(stray, IFLT_RPF), "iflist_free no list");
}

}  // namespace
