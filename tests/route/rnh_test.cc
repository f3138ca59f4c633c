// Next hops: the index space and its ranges, allocation, the announcement
// and release rules of master and backup, labels, resource usage with the
// hold drop profile, RED and the route layer's packet utilities.
#include <gtest/gtest.h>

#include "netinet/ip_var.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_var.h"

#include <cstring>
#include <set>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "dev/random/randomdev.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "idl/sysconf_idl.h"
#include "netrtsock/rtsock_sysconf.h"

// The neighbours this test watches, in place of the weak stand-ins.
namespace {
rt_request_view *g_request;
bool g_records;  // attach makes a replication record
int g_record_dummy;
std::vector<std::string> g_calls;
}  // namespace
extern "C" {
rt_request_view *rt_current_request(void) { return g_request; }
// The __wrap_ prefix is the linker's --wrap convention: calls to rts_rnh_ifstate_attach land here.
// The record is the address of a plain int, good only for being non-null, so nothing may read
// through it as an rts_ifstate.
int __wrap_rts_rnh_ifstate_attach(rnh_t *rnh) {
  if (g_records) rnh->rnh_ifstate = reinterpret_cast<rts_ifstate *>(&g_record_dummy);
  return 0;
}
void __wrap_rts_rnh_ifstate_change(rnh_t *) {}
std::vector<int> g_sysconf;
void __wrap_rts_sysconf_ifstate_change(int flags) { g_sysconf.push_back(flags); }
// Clears the pointer as well as logging, so the next hop no longer claims a record once this
// returns.
void __wrap_rts_rnh_ifstate_detach(rnh_t *rnh) {
  g_calls.push_back("detach record");
  rnh->rnh_ifstate = nullptr;
}
// The container next-hop layer's request, as the address destination
// request hands it over.
struct cont_call {
  int op;
  uint32_t ifl_index;
  nh_idx_t index;
  const rnh_req_ext *ext;
  uint8_t ntlvs;
};
std::vector<cont_call> g_cont;
// The TLV count is copied during the call, so tests compare the stored ext pointer with null and
// never read through it afterwards. The answer 7 is an arbitrary marker that shows whether the
// caller passes the result on unchanged.
int __wrap_rnh_cont_request(int op, uint32_t ifl_index, nh_idx_t index, struct rnh_req_ext *ext, uint32_t) {
  g_cont.push_back({op, ifl_index, index, ext, ext != nullptr ? ext->rnhx_ntlvs : uint8_t{0}});
  return 7;
}
// Writes to stderr because a death test matches its pattern against the child process's stderr; an
// entry pushed to g_calls in that child never reaches the parent.
int __wrap_re_msg_replication_info(int why) {
  fprintf(stderr, "replication info %d\n", why);
  g_calls.push_back("replication info");
  return 0;
}
}

namespace {

// Sizes of the first two ranges. Private indexes start at 320 and public ones at 320 + 192 = 512,
// which is where the 320 and 512 in the tests below come from.
constexpr uint32_t kReserved = 320, kPrivate = 192;

// RED draws from the kernel's generator: started as its start-up record
// would, keyed from a fixed source.
int fixed_reader(void *buf, int count) {
  // Fills the whole buffer with a fixed pattern and reports the full count, so the generator gets
  // the same key bytes in each run.
  auto *p = static_cast<unsigned char *>(buf);
  for (int i = 0; i < count; i++) p[i] = static_cast<unsigned char>(7 * i + 3);
  return count;
}
// Runs once per process, since the generator's state outlives a single test. The matching start-up
// records go first and the harvester is initialised with the fixed source after them.
void start_random() {
  static bool done;
  if (done) return;
  done = true;
  struct sysinit **sipp;
  SET_FOREACH(sipp, sysinit_set) {
    if ((*sipp)->subsystem == SI_SUB_LOCK && (*sipp)->order == SI_ORDER_ANY)
      (*sipp)->func(const_cast<void *>((*sipp)->udata));
  }
  random_yarrow_init_harvester(nullptr, fixed_reader);
}

// Each pointer is cleared after its table is freed and null ones are skipped, so SetUp,
// start_space and TearDown may call this in any order and repeatedly. Only the tables go; next
// hops they pointed to remain the test's to free.
void drop_tables() {
  for (itable32 **t : {&rnhtable, &rnhtable_ext, &rnhnoreftable}) {
    if (*t == nullptr) continue;
    (void)itable32_destroy(*t);
    kern_free(*t, M_ITABLE32);
    *t = nullptr;
  }
}

// A fresh index space as interface start-up builds it.
void start_space(uint32_t priv = kPrivate) {
  // A test may call start_space again after SetUp already did, so the old tables and usage records
  // go first; otherwise the new ones would overwrite the only pointers to them.
  drop_tables();
  for (auto &r : rnh_rusage) {
    kern_free(r, M_RTNEXTHOP);
    r = nullptr;
  }
  nhid_init(nhid_reserved_size(static_cast<uint32_t>(rt_table_max_af_with_reserved_nexthops())), priv);
  // Read back only after nhid_init, because the public base follows from the reserved and private
  // sizes given there: 320 + 192 = 512 by default.
  rnhtable_public_entry_start = static_cast<int>(nhid_get_public_base());
  nhid_set_maxidx(NHID_PUBLIC_MAX);
  rnhnoreftable = itable32_create(0, 0);
  rnh_rusage_init();
}

// Makes the process a backup for the lifetime of the object. The destructor writes 0 rather than
// the earlier value, so two of these must not be nested: the inner one would end the outer one's
// role.
struct Role {
  explicit Role(bool backup) { qrv_cap_p->replica = backup; }
  ~Role() { qrv_cap_p->replica = 0; }
};

// Gives each test an empty index space, new usage records, and cleared request, upgrade and freeze
// state. Other globals, such as g_cont or the RED enable switch, are not assigned here, so a test
// that depends on or changes one has to handle it itself.
class rnh_space : public ::testing::Test {
 protected:
  void SetUp() override {
    start_space();
    g_request = nullptr;
    g_records = false;
    g_calls.clear();
    issu_state = 0;
    rnh_frozen = 0;
    start_random();
  }
  void TearDown() override {
    drop_tables();
    for (auto &r : rnh_rusage) {
      kern_free(r, M_RTNEXTHOP);
      r = nullptr;
    }
  }
  // A distinct, 16-byte aligned token to store in the tables, not a real object: it may be
  // compared but never dereferenced. n must not be 0, since that gives null, which lookups use for
  // "nothing there".
  static rnh_t *fake(uintptr_t n) { return reinterpret_cast<rnh_t *>(n * 16); }
};

TEST_F(rnh_space, TheRangesFallWhereTheSizesPutThem) {
  EXPECT_EQ(nhid_reserved_size(10), kReserved);
  EXPECT_EQ(nhid_get_public_base(), 512u);
  EXPECT_EQ(rnhtable_public_entry_start, 512);
  EXPECT_EQ(nhid_get_extended_base(), 131070u);
  struct row {
    int range;
    uint32_t first;
  } rows[] = {{NHID_RANGE_PRIVATE, 320}, {NHID_RANGE_REGULAR, 512}, {NHID_RANGE_PUBLIC, 513},
              {NHID_RANGE_EXTENDED, 131070}, {NHID_RANGE_EXTENDED, 131071}};
  // The rows run in order against one space, so they depend on each other: regular takes 512, and
  // public then gets 513 because both draw from the same indexes. Row k stores fake(k), which is
  // why 131070 holds fake(4) further down.
  uintptr_t n = 1;
  for (const row &r : rows) {
    nh_idx_t idx = 0;
    ASSERT_EQ(nhid_alloc_idx(fake(n), &idx, r.range), 0) << nhid_range_to_string(r.range);
    EXPECT_EQ(idx, r.first) << nhid_range_to_string(r.range);
    EXPECT_EQ(nhid_lookup_idx(idx), fake(n++));
  }
  // The last regular index is below the maximum, which is the first extended one.
  EXPECT_EQ(nhid_insert_idx(fake(9), 131069), 0);
  EXPECT_EQ(nhid_lookup_idx(131069), fake(9));
  EXPECT_EQ(nhid_lookup_idx(131070), fake(4));
  // The extended table is keyed by the offset from its base. Its highest offset is 0x1ffffd, so
  // base + 0x1ffffe is the first index past the end and is refused.
  EXPECT_EQ(nhid_get_rnhtable_ext_maxindex(), 0x1ffffdu);
  EXPECT_EQ(nhid_insert_idx(fake(10), 131070 + 0x1ffffe), EINVAL);
}

TEST_F(rnh_space, TheLargerPrivateRangeMovesThePublicBase) {
  // The reserved part stays at 320, so a public base of 1280 means the large private range spans
  // 960 indexes.
  start_space(NHID_PRIVATE_SIZE_LARGE);
  EXPECT_EQ(nhid_get_public_base(), 1280u);
  nh_idx_t idx;
  ASSERT_EQ(nhid_alloc_idx(fake(1), &idx, NHID_RANGE_REGULAR), 0);
  EXPECT_EQ(idx, 1280u);
}

TEST_F(rnh_space, RangesThatCannotBeAllocatedAreRefused) {
  nh_idx_t idx;
  // Neither a reserved index nor "any range" can be asked of the allocator, and 3 and 0 name no
  // range at all. The null result pointer below is refused in the same way, with EINVAL.
  for (int range : {NHID_RANGE_RESERVED, NHID_RANGE_ANY, 3, 0})
    EXPECT_EQ(nhid_alloc_idx(fake(1), &idx, range), EINVAL) << range;
  EXPECT_EQ(nhid_alloc_idx(fake(1), nullptr, NHID_RANGE_REGULAR), EINVAL);
  EXPECT_STREQ(nhid_range_to_string(3), "unknown");
  EXPECT_EQ(nhid_map_to_itable32_range(NHID_RANGE_EXTENDED), 4);
}

TEST_F(rnh_space, AnInvalidatedIndexStaysTakenUntilRemoved) {
  nh_idx_t idx;
  ASSERT_EQ(nhid_alloc_idx(fake(1), &idx, NHID_RANGE_REGULAR), 0);
  ASSERT_EQ(idx, 512u);
  // Invalidating hides the next hop from lookups but keeps the slot occupied: inserting at 512
  // fails and the allocator moves on to 513. Only nhid_remove_idx makes the number usable again.
  nhid_invalidate_idx(512);
  EXPECT_EQ(nhid_lookup_idx(512), nullptr);
  EXPECT_NE(nhid_insert_idx(fake(2), 512), 0);
  ASSERT_EQ(nhid_alloc_idx(fake(3), &idx, NHID_RANGE_REGULAR), 0);
  EXPECT_EQ(idx, 513u);
  nhid_remove_idx(512);
  EXPECT_EQ(nhid_insert_idx(fake(2), 512), 0);
}

TEST_F(rnh_space, WalksVisitTheirRangesInIndexOrder) {
  // One sample per region and its neighbours: 40 is reserved, 320 and 330 private, 512 and 600
  // regular, the last two extended. The array is in ascending order because the full walk is
  // compared with it directly.
  const uint32_t put[] = {40, 320, 330, 512, 600, 131070, 131075};
  for (uint32_t i : put) ASSERT_EQ(nhid_insert_idx(fake(i), i), 0);
  auto walk = [](int range) {
    std::vector<uint32_t> got;
    nh_idx_t idx = 0;
    bool first = true;
    // A null previous index starts the walk; after that the same variable serves as both the
    // position to continue from and the result. The walk ends when null comes back.
    while (rnh_t *r = nhid_getnext_idx(first ? nullptr : &idx, &idx, range)) {
      first = false;
      EXPECT_EQ(r, fake(idx));
      got.push_back(idx);
    }
    return got;
  };
  EXPECT_EQ(walk(NHID_RANGE_ANY), std::vector<uint32_t>(std::begin(put), std::end(put)));
  // A private-only walk gives the private next hops, none of the reserved ones.
  EXPECT_EQ(walk(NHID_RANGE_PRIVATE), (std::vector<uint32_t>{320, 330}));
  EXPECT_EQ(walk(NHID_RANGE_EXTENDED), (std::vector<uint32_t>{131070, 131075}));
  // Index 40 is occupied, yet a walk restricted to the reserved range reports nothing; that entry
  // shows up only in the walk over all ranges.
  EXPECT_TRUE(walk(NHID_RANGE_RESERVED).empty());
}

// ---------------------------------------------------------------- records

rnh_t *make(int priv = 0, nh_idx_t index = 0, uint8_t flags = RNHF_RELEASE) {
  // Index 0 lets the allocator choose; a backup has to pass an explicit index for a public next
  // hop. The type is set before rnh_attach because attaching counts the next hop under its type.
  // Returns null if allocation fails, and takes no reference for the caller.
  rnh_t *rnh = rnh_alloc2(sizeof(rnh), index, priv);
  if (rnh != nullptr) {
    rnh->rnh_type = RNH_UNICAST;
    rnh->rnh_flags = flags;
    rnh->rnh_output = discard_output;
    rnh_attach(rnh);
  }
  return rnh;
}

// Live blocks of the next-hop malloc type. Tests take a baseline and expect it minus one to prove
// that a next hop was really freed, not just removed from a table.
int64_t held() { return kmem::blocks(M_RTNEXTHOP); }

TEST_F(rnh_space, AllocationTakesAnIndexUnlessFrozen) {
  // The freeze has to be refused before an index is taken. The next allocation getting 512, the
  // first public index, shows that nothing leaked.
  rnh_freeze();
  EXPECT_EQ(rnh_alloc2(sizeof(rnh), 0, 0), nullptr);
  rnh_unfreeze();
  rnh_t *a = rnh_alloc2(sizeof(rnh), 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rnh_index, 512u) << "the frozen call took no index";
  rnh_t *p = rnh_alloc2(sizeof(rnh), 0, 1);
  EXPECT_EQ(p->rnh_index, 320u);
  EXPECT_TRUE(rnh_is_private(p));
  EXPECT_FALSE(rnh_is_private(a));
  EXPECT_TRUE(rnh_is_private(nullptr));
  EXPECT_EQ(rnh_alloc2(sizeof(rnh), 512, 0), nullptr) << "a taken index";
  rnh_free(a);
  rnh_free(p);
}

TEST_F(rnh_space, ExhaustionIsLoggedWithTheRangeName) {
  // The maximum is exclusive: with the base at 512 and the limit at 514, indexes 512 and 513 can
  // be given out and the third request fails.
  nhid_set_maxidx(514);
  rnh_t *a = rnh_alloc(sizeof(rnh)), *b = rnh_alloc(sizeof(rnh));
  ASSERT_NE(b, nullptr);
  kmem::log().clear();
  EXPECT_EQ(rnh_alloc(sizeof(rnh)), nullptr);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().second, "Nexthop index allocation failed: regular index space exhausted\n");
  rnh_free(a);
  rnh_free(b);
}

TEST_F(rnh_space, GetRequestsAllocateNoIndex) {
  // The same view is used for both attempts and only op changes, from a get to 1, so the operation
  // alone decides whether an index may be allocated.
  rt_request_view rq{2, 4, 0, nullptr, 0};
  g_request = &rq;
  EXPECT_EQ(rnh_alloc(sizeof(rnh)), nullptr);
  rq.op = 1;
  rnh_t *r = rnh_alloc(sizeof(rnh));
  EXPECT_NE(r, nullptr);
  rnh_free(r);
}

TEST_F(rnh_space, ARepeatedIndexIsRefusedOnTheMasterAndFatalOnABackup) {
  rnh_t *a = rnh_alloc2(sizeof(rnh), 600, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rnh_alloc2(sizeof(rnh), 600, 0), nullptr);
  // The role is switched inside the death statement, so only the child process becomes a backup
  // and the parent carries on as master. The (.|\n)* in the pattern spans the line break between
  // the replication dump and the panic message.
  EXPECT_DEATH(
      {
        Role backup(true);
        (void)rnh_alloc2(sizeof(rnh), 600, 0);
      },
      "replication info 1(.|\n)*rnh_index_alloc: nhindex 600 could not be allocated");
  // A backup must use the index the master chose, so asking for an automatically chosen public one
  // is fatal even though the space has room.
  EXPECT_DEATH(
      {
        Role backup(true);
        (void)rnh_alloc2(sizeof(rnh), 0, 0);
      },
      "nhindex 0 for public nexthop unexpected");
  rnh_free(a);
}

TEST_F(rnh_space, ABackupParksUnreferencedPublicNextHopsUntilTheMasterDeletes) {
  Role backup(true);
  rnh_t *r = make(0, 700);
  int64_t base = held();
  // Taking and dropping one reference brings the count back to zero, which on a master would free
  // the next hop. Here it moves to rnhnoreftable and its memory stays, as the unchanged block
  // count shows.
  rnh_hold(r);
  rnh_unhold(r);
  uint32_t idx = 700;
  EXPECT_EQ(itable32_lookup(rnhnoreftable, &idx), r) << "parked";
  EXPECT_EQ(held(), base);
  rnh_hold(r);
  EXPECT_EQ(itable32_lookup(rnhnoreftable, &idx), nullptr) << "the first reference unparks";
  // With this flag set the master no longer knows the next hop, so the last unhold frees the
  // memory and gives up the index instead of parking it again.
  r->rnh_kflags |= RNHKF_MASTER_DELETED;
  rnh_unhold(r);
  EXPECT_EQ(held(), base - 1) << "released after the master's delete";
  EXPECT_EQ(nhid_lookup_idx(700), nullptr);
}

TEST_F(rnh_space, TheUpgradeWindowFreesDetachedNextHopsExceptThoseOfAdders) {
  Role backup(true);
  struct row {
    int state;
    uint16_t kflags;
    bool parked;
  } rows[] = {{0, 0, true}, {48, 0, true}, {49, 0, false}, {191, 0, false}, {192, 0, true},
              {100, RNHKF_ADDERS, true}};
  nh_idx_t idx = 800;
  for (const row &w : rows) {
    SCOPED_TRACE(w.state);
    issu_state = w.state;
    rnh_t *r = make(0, idx);
    r->rnh_kflags |= w.kflags;
    int64_t base = held();
    rnh_detach(r);
    uint32_t i = idx;
    EXPECT_EQ(itable32_lookup(rnhnoreftable, &i) != nullptr, w.parked);
    EXPECT_EQ(held(), w.parked ? base : base - 1);
    // A parked next hop is still in both tables and in memory, so the test undoes all three by
    // hand. Each row then moves to a fresh index so that no row can disturb the next.
    if (w.parked) {
      itable32_remove(rnhnoreftable, &i);
      nhid_remove_idx(idx);
      kern_free(r, M_RTNEXTHOP);
    }
    idx++;
  }
  // A private next hop is never parked.
  rnh_t *p = make(1, 0);
  int64_t base = held();
  rnh_detach(p);
  EXPECT_EQ(held(), base - 1);
}

TEST_F(rnh_space, DetachLeavesAReferencedNextHopAsADiscardWithItsIndex) {
  rnh_t *r = make();
  r->rnh_type = RNH_HOLD;
  r->rnh_addr = &g_record_dummy;
  // The reference stands for a user that still has the pointer. Detach must therefore leave valid
  // memory that drops packets and holds no address, and the index has to keep resolving to it
  // until that user lets go.
  rnh_hold(r);
  nh_idx_t idx = r->rnh_index;
  rnh_detach(r);
  EXPECT_EQ(r->rnh_type, RNH_DISCARD);
  EXPECT_EQ(r->rnh_output, ifoutput_discard);
  EXPECT_EQ(r->rnh_flags, 0x07);
  EXPECT_EQ(r->rnh_addr, nullptr);
  EXPECT_EQ(r->rnh_index, idx);
  EXPECT_EQ(nhid_lookup_idx(idx), r);
  int64_t base = held();
  rnh_unhold(r);
  EXPECT_EQ(held(), base - 1) << "the last holder releases it";
}

TEST_F(rnh_space, APendingReplicationRecordKeepsTheIndexTaken) {
  // With a record attached, freeing only invalidates the index. The number cannot be given to
  // another next hop until nhid_remove_idx runs, which this test calls itself in place of the
  // record's release.
  g_records = true;
  rnh_t *r = make();
  nh_idx_t idx = r->rnh_index;
  rnh_free(r);
  EXPECT_EQ(g_calls, std::vector<std::string>{"detach record"});
  EXPECT_EQ(nhid_lookup_idx(idx), nullptr);
  EXPECT_NE(nhid_insert_idx(fake(1), idx), 0) << "held until the record is freed";
  nhid_remove_idx(idx);
  EXPECT_EQ(nhid_insert_idx(fake(1), idx), 0);
}

TEST_F(rnh_space, DeadNextHopsHoldAMastersIndexOnABackup) {
  // Checked before the Role object exists, because on a master the call must panic.
  EXPECT_DEATH((void)rnh_alloc_dead_nexthop(nullptr, 900, nullptr), "IS_REPLICATED");
  Role backup(true);
  rtb tb{};
  tb.rtb_id = 4;
  rnh_t *d = nullptr;
  ASSERT_EQ(rnh_alloc_dead_nexthop(&tb, 900, &d), 0);
  EXPECT_EQ(d->rnh_index, 900u);
  EXPECT_EQ(d->rnh_type, RNH_DISCARD);
  EXPECT_EQ(d->rnh_flags, 0x07);
  EXPECT_EQ(d->rnh_rtb_id, 4);
  rnh_t *again = nullptr;
  // Asking again for an index that already holds a dead next hop returns the same object instead
  // of failing as a duplicate, so a single rnh_free at the end is enough.
  ASSERT_EQ(rnh_alloc_dead_nexthop(&tb, 900, &again), 0);
  EXPECT_EQ(again, d);
  rnh_free(d);
}

TEST_F(rnh_space, LabelsAndTheSharedEmptyLabel) {
  rnh_t *plain = make();
  uint8_t *t = rnh_get_tag(plain);
  // Compared by address: next hops without room for a label all share this one zeroed array, so
  // callers can read a label without a null check unless the next hop itself is null.
  ASSERT_EQ(t, null_tag);
  for (int i = 0; i < RNH_TAG_LEN; i++) ASSERT_EQ(t[i], 0);
  EXPECT_EQ(rnh_get_tag(nullptr), nullptr);
  // One byte short of a whole label is refused outright.
  EXPECT_EQ(rnh_alloc2_with_tag(sizeof(rnh) + RNH_TAG_LEN - 1, 0, 0, 0), nullptr);
  rnh_t *tagged = rnh_alloc2_with_tag(sizeof(rnh) + RNH_TAG_LEN, 0, 0, 1);
  ASSERT_NE(tagged, nullptr);
  EXPECT_GE(tagged->rnh_index, nhid_get_extended_base());
  // A label counts as valid only after it has been set; a newly allocated one is not.
  EXPECT_FALSE(rnh_has_valid_tag(tagged));
  uint8_t label[RNH_TAG_LEN] = {3, 1, 2};
  rnh_set_tag(tagged, label);
  EXPECT_TRUE(rnh_has_valid_tag(tagged));
  EXPECT_EQ(rnh_compare_tag(tagged, label), 0);
  // A next hop without a label of its own matches nothing, not even the shared empty label it
  // reports. Setting one must panic, since the write would go into null_tag and change the label
  // seen through each unlabelled next hop.
  EXPECT_NE(rnh_compare_tag(plain, null_tag), 0);
  EXPECT_DEATH(rnh_set_tag(plain, label), "RNHKF_IS_TAG");
  tagged->rnh_kflags |= RNHKF_HOME_CHECK;
  EXPECT_FALSE(rnh_needs_home_check(tagged)) << "a valid label waits for no home engine";
  rnh_free(tagged);
  rnh_free(plain);
}

// ---------------------------------------------------------- resource usage

TEST_F(rnh_space, HoldNextHopsAreCountedByType) {
  g_records = true;  // the delete announcement counts down with the record
  ASSERT_NE(rnh_rusage[RNH_HOLD], nullptr);
  EXPECT_EQ(rnh_rusage[RNH_UNICAST], nullptr);
  rnh_t *h = rnh_alloc(sizeof(rnh));
  h->rnh_type = RNH_HOLD;
  rnh_attach(h);
  EXPECT_EQ(rnh_rusage[RNH_HOLD]->rr_count, 1u);
  EXPECT_TRUE(h->rnh_kflags & RNHKF_HOME_CHECK);
  // The count follows type changes: an unchanged type leaves it at 1, hold to unicast takes it to
  // 0, back to hold makes it 1 again and the free ends at 0. Counting each change blindly would
  // let it drift.
  rnh_change(h);
  EXPECT_EQ(rnh_rusage[RNH_HOLD]->rr_count, 1u) << "a change that keeps the type";
  h->rnh_type = RNH_UNICAST;
  rnh_change(h);
  EXPECT_EQ(rnh_rusage[RNH_HOLD]->rr_count, 0u);
  h->rnh_type = RNH_HOLD;
  rnh_change(h);
  rnh_free(h);
  EXPECT_EQ(rnh_rusage[RNH_HOLD]->rr_count, 0u);
  kmem::log().clear();
  // Type 40 has no usage slot. The update must log and return rather than index past the end of
  // rnh_rusage.
  rnh_t bad{};
  bad.rnh_type = 40;
  rnh_rusage_update(1, &bad);
  EXPECT_EQ(kmem::log().back().second, "rnh_rusage_update: rnh type 40/0 unexpected\n");
}

// Writes an integer setting by name from inside the kernel and returns the error code. The old
// value is not requested.
int set_int(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

TEST_F(rnh_space, TheHoldDropProfileMarksByCount) {
  // Expected marks out of 1000 draws. Below the minimum of 2000 none may fall, from 4000 on each
  // draw must mark, and between them the outcome is random, so only "some but not all" is
  // required.
  struct row {
    uint32_t count;
    int min_marks, max_marks;
  } rows[] = {{1000, 0, 0}, {1999, 0, 0}, {3000, 1, 999}, {3999, 1, 999}, {4000, 1000, 1000},
              {9000, 1000, 1000}};
  rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
  EXPECT_EQ(r->rr_red.red_min, 2000u);
  EXPECT_EQ(r->rr_red.red_max, 4000u);
  for (const row &w : rows) {
    // The count is set directly instead of attaching thousands of next hops; red_avg then takes it
    // into the average before the draws begin.
    r->rr_count = w.count;
    (void)red_avg(&r->rr_red);
    int marks = 0;
    for (int i = 0; i < 1000; i++) marks += rnh_rusage_red_mark(RNH_HOLD);
    EXPECT_GE(marks, w.min_marks) << w.count;
    EXPECT_LE(marks, w.max_marks) << w.count;
  }
  EXPECT_EQ(rnh_rusage_red_mark(RNH_UNICAST), 0);
  EXPECT_EQ(set_int("net.rnh_hold_drop_profile", 3), 0);
  EXPECT_EQ(r->rr_red.red_min, 500u);
  EXPECT_EQ(set_int("net.rnh_hold_drop_profile", -1), 0);
  EXPECT_EQ(r->rr_red.red_min, 500u) << "a negative profile is stored, not applied";
  EXPECT_EQ(rnh_rusage_hold_drop_factor, -1);
  // The count is still 9000 from the last row, far above the maximum, so a result of 0 can only
  // come from the switch. The switch and the profile are then set to 1 because both are globals
  // that outlive this test.
  rnh_rusage_enable = 0;
  EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 0);
  rnh_rusage_enable = 1;
  rnh_rusage_set_hold_drop_factor(1);
}

TEST_F(rnh_space, TheForwardingNextHopIsFoundWithinTheDepth) {
  rnh_t uni{}, other{};
  uni.rnh_type = RNH_UNICAST;
  other.rnh_type = RNH_RECEIVE;
  // Depth 5 is the last one accepted. The limit stops a chain of next hops from being followed
  // without end.
  EXPECT_EQ(rnh_get_forwarding_nh(&uni, 5), &uni);
  EXPECT_EQ(rnh_get_forwarding_nh(&uni, 6), nullptr);
  kmem::log().clear();
  EXPECT_EQ(rnh_get_forwarding_nh(&other, 0), nullptr);
  EXPECT_EQ(kmem::log().back().second, "rnh_get_forwarding_nh: RNH type 9 unexpected\n");
  rnh_traverse_arg arg{};
  arg.rta_rnh = &uni;
  // The duplicate check fails when the walk meets the next hop named in the argument, which is how
  // a loop back to it would be caught; a different one passes with 0.
  EXPECT_EQ(rnh_traverse(&uni, &arg, rnh_traverse_dup_check), EINVAL);
  EXPECT_EQ(rnh_traverse(&other, &arg, rnh_traverse_dup_check), 0);
  EXPECT_EQ(rnh_traverse(nullptr, &arg, rnh_traverse_dup_check), EINVAL);
}

TEST_F(rnh_space, AnEngineSlotIsSetOnce) {
  rnh_t r{};
  rnh_traverse_arg a{};
  a.rta_pfe = 3;
  EXPECT_EQ(rnh_set_pfe(&r, &a), 0);
  // The second call reports success but leaves slot 3 in place, so callers cannot tell from the
  // return value whether their engine was stored.
  a.rta_pfe = 5;
  EXPECT_EQ(rnh_set_pfe(&r, &a), 0);
  EXPECT_EQ(r.rnh_pfe, 3);
  EXPECT_EQ(rnh_set_pfe(nullptr, nullptr), EINVAL);
}

// Opaque data of a request: a zeroed copy of the first TLV of an opaque
// type, nothing for other types or a TLV without data, ENOENT without a
// TLV list at all.
TEST_F(rnh_space, OpaqueDataIsCopiedFromTheFirstOpaqueTlv) {
  // The three payloads differ in length, so the returned length alone shows which TLV was picked.
  // The list starts with a type that must be skipped and ends with a second RNH_TLV_OPAQUE that
  // must lose to the first.
  const uint8_t first[3] = {1, 2, 3}, second[5] = {9, 8, 7, 6, 5}, other[2] = {4, 4};
  const rnh_tlv t1{RNH_TLV_OPAQUE, sizeof first, first}, t1b{RNH_TLV_OPAQUE, sizeof other, other},
      t6{RNH_TLV_OPAQUE2, sizeof second, second}, t2{0x2000002, sizeof other, other},
      empty{RNH_TLV_OPAQUE2, 0, nullptr};
  const rnh_tlv *list[] = {&t2, &t1, &t6, &t1b};
  const rnh_tlv *only_empty[] = {&empty};
  rnh_req_ext ext{};
  ext.rnhx_tlvs = list;
  ext.rnhx_ntlvs = 4;
  rnh_req_ext no_data{};
  no_data.rnhx_tlvs = only_empty;
  no_data.rnhx_ntlvs = 1;
  rnh_req_ext no_list{};
  struct row {
    const char *what;
    const rnh_req_ext *ext;
    uint32_t type;
    int error;
    std::vector<uint8_t> want;
  } rows[] = {
      {"the first TLV of type 0x2000001", &ext, RNH_TLV_OPAQUE, 0, {1, 2, 3}},
      {"type 0x2000006", &ext, RNH_TLV_OPAQUE2, 0, {9, 8, 7, 6, 5}},
      {"a type that carries no opaque data", &ext, 0x2000002, 0, {}},
      {"a TLV without data", &no_data, RNH_TLV_OPAQUE2, 0, {}},
      {"an absent TLV", &no_data, RNH_TLV_OPAQUE, 0, {}},
      {"no TLV list", &no_list, RNH_TLV_OPAQUE, ENOENT, {}},
      {"no extension", nullptr, RNH_TLV_OPAQUE, ENOENT, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Both outputs start with junk so that the cases without data prove they are cleared to null
    // and 0, not merely left alone.
    void *data = reinterpret_cast<void *>(1);
    uint16_t len = 99;
    ASSERT_EQ(rnh_get_opaque_data(r.ext, r.type, &data, &len), r.error);
    ASSERT_EQ(len, r.want.size());
    if (r.want.empty()) {
      EXPECT_EQ(data, nullptr);
      continue;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data, static_cast<const void *>(r.type == RNH_TLV_OPAQUE ? first : second)) << "a copy";
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len), r.want);
    // The copy belongs to the caller, who frees it with the next-hop malloc type.
    kern_free(data, M_RTNEXTHOP);
  }
  // Makes the next allocation fail. The caller must get ENOMEM and a null pointer, never a
  // half-built copy.
  kmem::fail_once(1);
  void *data = nullptr;
  uint16_t len = 0;
  EXPECT_EQ(rnh_get_opaque_data(&ext, RNH_TLV_OPAQUE, &data, &len), ENOMEM);
  EXPECT_EQ(data, nullptr);
}

// A backup hands an address's container destination to the container
// layer with the request's TLVs; a master never replays one.
TEST_F(rnh_space, AContainerDestinationIsRequestedOnlyOnABackup) {
  const uint8_t v[4] = {};
  const rnh_tlv t{RNH_TLV_IFL, sizeof v, v};
  const rnh_tlv *tlvs[] = {&t, &t};
  rnh_cont_dest_req req{tlvs, 2};
  {
    // The inner block ends the backup role before the death check below, which needs the process
    // to be a master again.
    Role backup(true);
    g_cont.clear();
    EXPECT_EQ(rnh_cont_ifa_dest_req(&req, 71, 4001), 7) << "the container layer's answer";
    EXPECT_EQ(rnh_cont_ifa_dest_req(nullptr, 72, 4002), 7);
    ASSERT_EQ(g_cont.size(), 2u);
    EXPECT_EQ(g_cont[0].op, 1);
    EXPECT_EQ(g_cont[0].ifl_index, 71u);
    EXPECT_EQ(g_cont[0].index, 4001u);
    ASSERT_NE(g_cont[0].ext, nullptr);
    EXPECT_EQ(g_cont[0].ntlvs, 2);
    EXPECT_EQ(g_cont[1].ext, nullptr) << "no request, no TLVs";
  }
  EXPECT_DEATH((void)rnh_cont_ifa_dest_req(&req, 71, 4001), "rnh_cont_ifa_dest_req: not on replicated RE");
}

// A next hop leaves through a bridging composite device while it is not
// detached and the device under its family has that link type (33).
TEST_F(rnh_space, ABridgeCompositeIsTheLinkTypeOfTheDeviceUnderTheFamily) {
  ifd_t dev{};
  ifl_t unit{};
  iff_t fam{};
  unit.ifl_dev = &dev;
  fam.iff_ifl = &unit;
  struct row {
    const char *what;
    uint8_t link;
    uint8_t flags;
    bool has_dev, has_unit, has_fam;
    bool want;
  } rows[] = {
      {"link type 33", 33, 0, true, true, true, true},
      {"another link type", 20, 0, true, true, true, false},
      {"detached", 33, RNHF_DETACHED | RNHF_RELEASE, true, true, true, false},
      {"no device", 33, 0, false, true, true, false},
      {"no unit", 33, 0, true, false, true, false},
      {"no family", 33, 0, true, true, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The lookup goes from next hop to family to unit to device. Each of the last three rows cuts
    // one of those links with a null pointer, and each must give false rather than a crash.
    dev.ifd_media.ifd_link = r.link;
    unit.ifl_dev = r.has_dev ? &dev : nullptr;
    fam.iff_ifl = r.has_unit ? &unit : nullptr;
    rnh_t nh{};
    nh.rnh_flags = r.flags;
    nh.rnh_iff = r.has_fam ? &fam : nullptr;
    EXPECT_EQ(rnh_has_bridge_comp(&nh), r.want);
  }
  EXPECT_FALSE(rnh_has_bridge_comp(nullptr));
}

// ---------------------------------------------------------------- RED

TEST(rnh_red, InitialisationAndAveraging) {
  uint32_t v = 0;
  red_state st{};
  // A missing value pointer and a minimum above the maximum are both rejected.
  EXPECT_EQ(red_init(&st, nullptr, 0, 10, 1, 1, 0), EINVAL);
  EXPECT_EQ(red_init(&st, &v, 20, 10, 1, 1, 0), EINVAL);
  // Zeros select defaults: the minimum becomes 250, a sixteenth of 4000, and the inverse
  // probability 8. The band is then 4000 - 250 = 3750 wide, and 3750 * 8 = 30000 rounds down to
  // 2^14.
  ASSERT_EQ(red_init(&st, &v, 0, 4000, 0, 0, 7), 0);
  EXPECT_EQ(st.red_min, 250u);
  EXPECT_EQ(st.red_wshift, 0);
  EXPECT_EQ(st.red_pshift, 14) << "log2(3750 * 8)";
  EXPECT_EQ(st.red_tag, 7);
  ASSERT_EQ(red_init(&st, &v, 10, 4000, 2, 16, 0), 0);
  // With weight 2 the average moves half of the way to the new value: 100 and 50 give 75, then 75
  // and 175 give 125.
  st.red_avg = 100;
  v = 50;
  EXPECT_EQ(red_avg(&st), 75u);
  v = 175;
  EXPECT_EQ(red_avg(&st), 125u);
}

TEST(rnh_red, MarksInTheBandFallBetweenOneAndTheInverseProbabilityApart) {
  start_random();
  uint32_t v = 3000;
  red_state st{};
  ASSERT_EQ(red_init(&st, &v, 2000, 4000, 1, 16, 0), 0);
  (void)red_avg(&st);
  // Tracks the widest distance between two marks. Gaps spread evenly over 1 to 32 average 16.5, so
  // 20000 draws should give about 1200 marks, well inside the limits of 625 and 2500 checked
  // below.
  int last = -1, gaps_max = 0, marks = 0;
  for (int i = 0; i < 20000; i++)
    if (red_mark(&st)) {
      if (last >= 0) gaps_max = std::max(gaps_max, i - last);
      last = i;
      marks++;
    }
  // p = 1000 / 2000 / 16 = 1/32: a mark falls 1 to 32 packets after the
  // last, uniformly.
  EXPECT_GT(marks, 20000 / 32);
  EXPECT_LT(marks, 20000 / 8);
  EXPECT_LE(gaps_max, 33);
}

// ------------------------------------------------------ packet utilities

TEST(route_packet, TheFirstByteNamesTheFamily) {
  mbuf_zones_start();
  struct row {
    uint8_t b;
    int family;
  } rows[] = {{0x45, 2}, {0x4f, 2}, {0x60, 28}, {0x6a, 28}, {0x81, 7}, {0x80, 0}, {0x00, 0}};
  for (const row &w : rows) {
    mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    m->m_len = m->m_pkthdr.len = 4;
    // The byte under test sits at offset 1 with a zero before it, so reading from the wrong offset
    // would yield family 0. For IP only the high nibble matters, as 0x45 and 0x4f both give 2,
    // while 0x81 needs its low bits: 0x80 is unknown.
    m->m_data[0] = 0;
    m->m_data[1] = w.b;
    int fam = -1;
    ASSERT_EQ(get_l3_proto(&m, 1, 1, &fam), 0);
    EXPECT_EQ(fam, w.family) << std::hex << int{w.b};
    int dummy;
    EXPECT_EQ(get_l3_proto(&m, 1, 2, &dummy), EINVAL);
    m_freem(m);
  }
}

// Each family's count lands in the statistics record its users read.
TEST(route_packet, UsedFirstCountersByStatisticsFamily) {
  const struct {
    // These are statistics family numbers, not the address families of the test above: IPv6 is 6
    // here and 28 there.
    int fam;
    const uint32_t *counter;
  } cases[] = {{2, &ipstat.ips_nhstat}, {5, &tagstat.tgs_first_nh}, {6, &ip6stat.ip6s_nhstat}};
  for (const auto &c : cases) {
    EXPECT_EQ(rt_used_first_nh_counter(c.fam), c.counter) << c.fam;
    const uint32_t ip = ipstat.ips_nhstat, tag = tagstat.tgs_first_nh, ip6 = ip6stat.ip6s_nhstat;
    rt_update_used_first_nh_stats(c.fam);
    // The sum over all three counters must rise by exactly 1, which shows that no other family's
    // counter moved along. Unsigned subtraction keeps this right even if a counter wraps.
    EXPECT_EQ(ipstat.ips_nhstat - ip + tagstat.tgs_first_nh - tag + ip6stat.ip6s_nhstat - ip6, 1u) << c.fam;
    EXPECT_EQ(*c.counter, (c.fam == 2 ? ip : c.fam == 5 ? tag : ip6) + 1) << c.fam;
  }
  EXPECT_EQ(rt_used_first_nh_counter(3), nullptr);
  // A family without a counter must be ignored, not written through the null pointer the lookup
  // returns.
  rt_update_used_first_nh_stats(3);
}

TEST(route_packet, LocalTrafficIsTaggedUnlessItIsDeliveredLocally) {
  mbuf_zones_start();
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  rnh_t local{}, uni{};
  local.rnh_type = RNH_LOCAL;
  uni.rnh_type = RNH_UNICAST;
  // Three steps on one packet: feature off, feature on with a local next hop, feature on with a
  // unicast one. Only the last may add a tag, so the order matters; after it the packet would no
  // longer be untagged.
  local_traffic_output_features(m, &uni);
  EXPECT_EQ(m->m_pkthdr.tags, nullptr) << "the feature is off";
  lt_feature_status = 1;
  local_traffic_output_features(m, &local);
  EXPECT_EQ(m->m_pkthdr.tags, nullptr);
  local_traffic_output_features(m, &uni);
  ASSERT_NE(m->m_pkthdr.tags, nullptr);
  EXPECT_EQ(m->m_pkthdr.tags->mt_type, MTAG_LOCAL_TRAFFIC);
  lt_feature_status = 0;
  m_freem(m);
}

TEST(rnh_settings, RoutingOnPrivateNextHopsIsAnnouncedWhenItChanges) {
  // This test does not use the fixture, so it clears the announcements and the setting itself.
  g_sysconf.clear();
  route_private_rnh = 0;
  ASSERT_EQ(set_int("net.route_private_rnh", 1), 0);
  EXPECT_EQ(route_private_rnh, 1);
  ASSERT_EQ(set_int("net.route_private_rnh", 1), 0);
  EXPECT_EQ(g_sysconf, std::vector<int>{SYSCONF_PRIVATE_NH}) << "once: the second write changed nothing";
  rts_sysconf_msg msg{};
  route_on_private_nh_get(&msg);
  EXPECT_EQ(msg.private_nh, 1u);
  // Setting through the message takes the same announcing path as the sysctl: going from 1 to 0 is
  // a change, so a second entry appears.
  msg.private_nh = 0;
  route_on_private_nh_set(&msg);
  EXPECT_EQ(route_private_rnh, 0);
  EXPECT_EQ(g_sysconf.size(), 2u);
  // Only the low 16 bits are kept: 0x12345 loses its leading 1 and reads back as 0x2345.
  ASSERT_EQ(set_int("net.rnh_pplb_hashseed", 0x12345), 0);
  EXPECT_EQ(rnh_pplb_get_hash_seed(), 0x2345) << "a 16-bit seed";
}

}  // namespace
