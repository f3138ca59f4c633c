// Multicast next hops and the IRB expansion of their outgoing lists, over
// units standing in the unit table, the IPv4 tables and a test family that
// lets the multicast layer make its next hops. Multicast next hops are
// replaced make before break: every case walks a replacement through its
// acknowledgements and checks which next hop the units and the indirect
// next hop name at each step. Every case ends with nothing left: no next
// hop, no interface list, no membership record, no next-hop memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_indirect.h"
#include "net/nh_irb.h"
#include "net/nh_mcast.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "netinet6/ip6_var.h"
#include "netinet/ip_var.h"
#include "inet_start.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/pfe_peer.h"
#include "delay_unref_support.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

// Raising this to 1 makes a multicast next hop get two children per member link instead of one,
// with at least two. SetUp puts it back to 0, so a test that needs the extension sets it itself.
extern "C" int platform_has_mcast_ext;

namespace {
// Units are numbered from 1, so the arrays below have one entry more than kUnits and are indexed
// directly by unit number. Entry 0 is no unit.
constexpr uint32_t kUnits = 24;
constexpr uint32_t kIrbUnit = 20;
// The index 7 goes into the key of the domain's bridge routes. The id 9 names two tables at once,
// the VPLS table and the IPv4 bridge table, which are told apart by address family.
constexpr uint16_t kBdIndex = 7, kBdTable = 9;
ifl_t g_ifl[kUnits + 1];
iff_t g_iff[kUnits + 1];
ifd_t g_plain_dev, g_irb_dev;
struct vpls_table g_vpls_record;  // the VPLS table of the bridge domain
struct rtb &g_vpls_table = g_vpls_record.vt_rtb;
}  // namespace

extern "C" {
// The test family: every unit's IPv4 family has a next-hop request; type 14
// (multicast discard) is the only kind it makes itself.
bool rt_iff_has_nhrequest(const struct iff *) { return true; }
// Anything but the discard kind is refused before memory is taken, so a refusal or a failed
// allocation leaves *out unwritten and no next hop behind.
int rt_iff_nhrequest(struct iff *, struct rtb *, int type, const void *, uint8_t, nh_idx_t index,
                     const uint8_t *, rnh_t **out) {
  if (type != RNH_MDISCARD) return EOPNOTSUPP;
  rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), index, 0);
  if (rnh == nullptr) return ENOMEM;
  rnh->rnh_type = RNH_MDISCARD;
  rnh->rnh_flags = RNHF_RELEASE;
  rnh_attach(rnh);
  *out = rnh;
  return 0;
}
// Its multicast next hops are the IPv4 family's.
int rt_iff_mnhrequest(struct iff *, struct rtb *rtb, uint8_t, nh_idx_t index, uint8_t kind, const void *data,
                      rnh_t **out) {
  // A null rtb is accepted and gives 0 for the last argument. The index and the data pass through
  // unchanged, so the IPv4 request decides whether a next hop is found or made.
  return ip_mnhrequest(index, kind, const_cast<void *>(data), out, rtb != nullptr ? rtb->rtb_lrid : 0);
}
// Tables get the family of unit 1 as their local family.
struct iff *__wrap_rt_table_local_iff(struct rtb *, int af) { return af == 2 ? &g_iff[1] : nullptr; }
// The VPLS table of the bridge domain; the others are the kernel's.
struct rtb *__real_rt_table_get(int af, uint16_t id);
// Family 50 is answered from the static record for id 9 and with null for other ids. Every other
// family goes to the real lookup, which is how the IRB tests reach both the IPv4 bridge table 9
// and table 0.
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (af == 50) return id == kBdTable ? &g_vpls_table : nullptr;
  return __real_rt_table_get(af, id);
}
}

namespace {

// Scoped switch of the replica flag: the code inside the block runs as backup, and leaving the
// block, also through a failed ASSERT, returns to master. The destructor writes 0, not the earlier
// value, so nested roles would not be restored.
struct Role {
  explicit Role(bool backup) { qrv_cap_p->replica = backup; }
  ~Role() { qrv_cap_p->replica = 0; }
};

int count_nexthops() {
  // The callback's comma expression bumps the counter and then returns 0, so that the walk goes on
  // to the next entry.
  int n = 0;
  (void)rnh_walk([](void *arg, rnh_t *) { return ++*static_cast<int *>(arg), 0; }, NHID_RANGE_ANY, &n);
  return n;
}

int lists_in(unsigned table) {
  int n = 0;
  // The variable i is both the cursor passed in and the index handed back. The first call ignores
  // its start value because `first` is true.
  uint16_t i = 0;
  for (bool first = true; rt_ift_getnext(&iflt[table].iflt_ift, first, i, &i) != nullptr; first = false) n++;
  return n;
}

// The multicast next hops a unit records, newest first.
std::vector<mnh *> records(uint32_t unit) {
  std::vector<mnh *> out;
  // The walk follows the unit's own membership chain, so the result shows which next hop the unit
  // uses now, whatever the table slot or the indirect next hop name.
  for (mnh_member *r = g_ifl[unit].ifl_mnh_head; r != nullptr; r = r->mm_next) out.push_back(r->mm_mnh);
  return out;
}

// Finds or makes the interface list of a set of units and returns it with a reference that the
// caller drops with iflt_free on the same table. The order of the units does not matter: {3, 1, 2}
// and {1, 2, 3} give one list.
iflist *list_of(std::vector<uint32_t> units, unsigned table = IFLT_IPV4_MCAST) {
  iflist *l = nullptr;
  EXPECT_EQ(iflt_find_idl(units.data(), static_cast<unsigned>(units.size()), table, &l, 0), 0);
  return l;
}

bool log_has(const char *needle) {
  for (auto &[level, line] : kmem::log())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

// Connected engines in the listener table, each taking next hops or not.
class listener_engines {
 public:
  // Bit 6 of the interests marks an engine that takes next hops; bit 5 gives it some other
  // interest, so that it is connected but not asked. The peer goes into the first empty listener
  // slot, while peers_ owns the memory.
  void add(uint32_t peer_class, bool nexthops) {
    auto p = std::make_unique<pfe_peer>();
    p->peer_class = peer_class;
    p->peer_interests = nexthops ? 1ull << 6 : 1ull << 5;
    for (pfe_peer *&slot : pfe_listeners)
      if (slot == nullptr) {
        slot = p.get();
        break;
      }
    peers_.push_back(std::move(p));
  }
  // n forwarding engines that take next hops.
  void wanting_nexthops(unsigned n) {
    for (unsigned i = 0; i < n; i++) add(PFE_PEER_CLASS_PFE, true);
  }
  void clear() {
    // Only slots that point to this object's own peers are emptied, and this comes before
    // peers_.clear(); the other way round the listener table would keep pointers to freed peers.
    for (pfe_peer *&slot : pfe_listeners)
      for (auto &p : peers_)
        if (slot == p.get()) slot = nullptr;
    peers_.clear();
  }
  ~listener_engines() { clear(); }

 private:
  std::vector<std::unique_ptr<pfe_peer>> peers_;
};

class rnh_request_mcast : public ::testing::Test {
 protected:
  // Kernel start and the tables are made once per process and shared by all the tests. The units,
  // counters and log are put back before each test, and the baselines for the leak checks are
  // taken last, after that setup has allocated what it needs.
  void SetUp() override {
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
      // Entry 0 of g_ifl, which is no unit, only fills this place. Index 65000 lies far above the
      // unit numbers the tests use, the highest being 4090.
      uint32_t far = 65000;
      ASSERT_EQ(itable32_insert(iftable_refs, &g_ifl[0], &far), 0);
      // The bridge domain's IPv4 table.
      rt_table_req r{};
      r.rtr_af = 2;
      r.rtr_id = kBdTable;
      r.rtr_name = "bd9";
      r.rtr_namelen = 4;
      r.rtr_def_nh_type = RNH_REJECT;
      rtb *t = nullptr;
      ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
      // The option is set on the table after its creation. The IRB fixture later fetches this same
      // table by family 2 and id 9.
      t->rtb_options |= RTB_OPT_BRIDGE;
    }
    g_irb_dev.ifd_kind = IRB_DEVICE_KIND;
    // Clearing the units drops membership heads and change marks that an earlier test may have
    // left, and sets the device back where a test had put a unit on a local one.
    for (uint32_t i = 1; i <= kUnits; i++) {
      g_ifl[i] = {};
      g_iff[i] = {};
      g_ifl[i].ifl_index = i;
      g_ifl[i].ifl_dev = i == kIrbUnit ? &g_irb_dev : &g_plain_dev;
      g_ifl[i].ifl_iffs = &g_iff[i];
      g_iff[i].iff_ifl = &g_ifl[i];
      g_iff[i].iff_af = 2;
      // The insert's result is ignored because from the second test on the index is already taken,
      // by the same static entry of g_ifl.
      uint32_t idx = i;
      (void)itable32_insert(iftable[0], &g_ifl[i], &idx);
    }
    start_nexthops_ = count_nexthops();
    start_blocks_ = kmem::blocks(M_RTNEXTHOP);
    start_devbuf_ = kmem::blocks(M_DEVBUF);
    // Tests compare these counters with exact values such as 1, so they have to start from zero in
    // each test.
    memset(mnh_stats, 0, sizeof mnh_stats);
    platform_has_mcast_ext = 0;
    kmem::log().clear();
  }
  // Delayed references are acknowledged first, since a next hop still waiting for its
  // acknowledgement would be counted as left over. After a fatal failure the counts are skipped:
  // the test stopped before its own cleanup, and the leftovers would only hide the real failure.
  void TearDown() override {
    rts_delay_unref_ack_all();
    if (!HasFatalFailure()) {
      EXPECT_EQ(count_nexthops(), start_nexthops_) << "next hops left";
      // Interface lists are compared with zero and not with a baseline, so each test has to free
      // every list it took from the multicast table.
      EXPECT_EQ(lists_in(IFLT_IPV4_MCAST), 0) << "interface lists left";
      EXPECT_EQ(kmem::blocks(M_RTNEXTHOP), start_blocks_);
      EXPECT_EQ(kmem::blocks(M_DEVBUF), start_devbuf_) << "membership records left";
      for (uint32_t i = 1; i <= kUnits; i++) EXPECT_TRUE(records(i).empty()) << "unit " << i;
      EXPECT_EQ(mnh_in_flight_count(), 0u);
    }
    // Domains and engines are cleared even after a fatal failure, because the next test uses the
    // same global tables.
    bdt::clear();
    engines_.clear();
  }
  listener_engines engines_;

  // Makes the multicast next hop of a list directly (no indirect next hop).
  static mnh *make_mnh(std::vector<uint32_t> units, uint32_t flags = 0, int *error = nullptr,
                       nh_idx_t index = 0) {
    // The list reference taken here is dropped after the request whether it succeeded or not. A
    // new next hop holds the list by itself; after a refusal the list goes with this reference.
    iflist *l = list_of(units);
    mnh_req r = {l, flags};
    rnh_t *out = nullptr;
    int e = mnh_mnhrequest(2, &r, 1, index, 0, ip_multirt_output, &out);
    iflt_free(l, IFLT_IPV4_MCAST);
    if (error != nullptr) *error = e;
    // The pointer comes back without a reference of its own. Unless something else holds the next
    // hop, the test ends it with release().
    return e == 0 ? rnh_to_mnh(out) : nullptr;
  }
  // Releases a multicast next hop nothing holds.
  static void release(mnh *m) {
    // A next hop fresh from make_mnh has no holder, so there is nothing to drop. Taking one
    // reference and dropping it brings the count from 0 to 1 and back to 0, and reaching 0 is what
    // frees it. If something else holds it, this pair changes nothing.
    rnh_hold(&m->mnh_rnh);
    rnh_unhold(&m->mnh_rnh);
  }
  // An indirect next hop over the multicast next hop of a list, as a daemon
  // asks for it.
  static rnh_t *make_indirect(std::vector<uint32_t> units, int *error = nullptr) {
    // One request makes both next hops: the multicast one for the list and the indirect one that
    // points to it. The result carries the creation reference, which delete_indirect drops later.
    iflist *l = list_of(units);
    mnh_req mr = {l, 0};
    rnh_req_ext ext = {};
    rnh_t *result = nullptr;
    rnh_req req = {};
    req.rnhr_op = 1;
    req.rnhr_type = RNH_INDIRECT;
    req.rnhr_target_type = RNH_MULTIRT;
    req.rnhr_af = 2;
    // The first unit in the caller's order is named, not the lowest: {5, 4} names unit 5.
    req.rnhr_ifl_index = units[0];
    req.rnhr_data = &mr;
    req.rnhr_data_kind = 1;
    req.rnhr_result = &result;
    req.rnhr_ext = &ext;
    struct rtcb cb = {};
    cb.rtcb_type = 2;
    cb.rtcb_slave_perms = cb.rtcb_master_perms = 0x0f;
    // The request runs with the rights of the current control block. That block lives on this
    // stack frame, so the pointer is reset to null right after the call and before the frame goes.
    rts_set_current_rtcb(&cb);
    int e = rnh_request(&req, nullptr);
    rts_set_current_rtcb(nullptr);
    iflt_free(l, IFLT_IPV4_MCAST);
    // The result can be set together with an error: with EACCES it is the indirect next hop that
    // already exists. Callers that care have to look at both.
    if (error != nullptr) *error = e;
    return result;
  }
  // Deletes by index and so drops the creation reference. A route that holds the next hop keeps it
  // alive past this call, which the route helpers of the IRB tests rely on.
  static int delete_indirect(rnh_t *ind) {
    rnh_req req = {};
    rnh_t *result = nullptr;
    req.rnhr_op = 3;
    req.rnhr_type = RNH_INDIRECT;
    req.rnhr_af = 2;
    req.rnhr_index = ind->rnh_index;
    req.rnhr_result = &result;
    struct rtcb cb = {};
    cb.rtcb_type = 2;
    cb.rtcb_slave_perms = cb.rtcb_master_perms = 0x0f;
    rts_set_current_rtcb(&cb);
    int e = rnh_request(&req, nullptr);
    rts_set_current_rtcb(nullptr);
    return e;
  }
  // The index is read from m again before each acknowledgement, so m has to survive all of them
  // but the last. That holds because an acknowledgement frees the older next hop or the garbage,
  // not the one it names.
  static void acks(mnh *m, int kind, unsigned n) {
    for (unsigned i = 0; i < n; i++) mnh_hard_ack(m->mnh_rnh.rnh_index, kind);
  }

  // Values at the end of SetUp, against which TearDown compares.
  int start_nexthops_ = 0;
  int64_t start_blocks_ = 0, start_devbuf_ = 0;
};

// ------------------------------------------------------------ requests

TEST_F(rnh_request_mcast, ARequestFindsOrMakesTheMnhOfAList) {
  // The start value -1 is no result of a request, so a failure message shows whether the request
  // ran at all.
  int error = -1;
  mnh *m = make_mnh({3, 1, 2}, 0, &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->mnh_rnh.rnh_type, RNH_MULTIRT);
  EXPECT_EQ(m->mnh_flags, MNH_FLAGS_ACTIVE);
  EXPECT_EQ(m->mnh_iflist->ifle_refcnt, 1u) << "the mnh holds its list once";
  EXPECT_EQ(mnh_getmnh(m->mnh_iflist->ifle_index, 2, MNH_KIND_MAIN), m);
  for (uint32_t u : {1u, 2u, 3u}) EXPECT_EQ(records(u), std::vector<mnh *>{m}) << "unit " << u;
  EXPECT_EQ(make_mnh({1, 2, 3}), m) << "the same set is the same next hop";

  // A failed lookup has to leave the result null, and a good one has to return the very next hop
  // made above. Op 0 only looks up; op 7 is unknown.
  struct {
    const char *what;
    int op;
    nh_idx_t index;
    rnh_output_t output;
    int error;
  } const lookups[] = {
      {"lookup without index", 0, 0, ip_multirt_output, EINVAL},
      {"lookup of another kind", 0, 1, ip_multirt_output, EDESTADDRREQ},
      {"lookup with another output", 0, m->mnh_rnh.rnh_index, ip6_multirt_output, EDESTADDRREQ},
      {"bad op", 7, 0, ip_multirt_output, EINVAL},
      {"lookup", 0, m->mnh_rnh.rnh_index, ip_multirt_output, 0},
  };
  // A next hop of another type at a valid index. It is not attached, so rnh_free ends it and no
  // release is needed.
  rnh_t *unicast = rnh_alloc2(sizeof(struct rnh), 0, 0);
  unicast->rnh_type = RNH_UNICAST;
  for (const auto &c : lookups) {
    mnh_req r = {m->mnh_iflist, 0};
    rnh_t *out = nullptr;
    // Index 1 in the table is only a marker for the unicast next hop, whose real index is not
    // known until it has been allocated.
    nh_idx_t index = c.index == 1 ? unicast->rnh_index : c.index;
    EXPECT_EQ(mnh_mnhrequest(2, &r, c.op, index, 0, c.output, &out), c.error) << c.what;
    EXPECT_EQ(out, c.error == 0 ? &m->mnh_rnh : nullptr) << c.what;
  }
  rnh_free(unicast);
  // One release is enough although make_mnh returned m twice, because the second request added no
  // reference.
  release(m);
}

TEST_F(rnh_request_mcast, ChildrenFollowTheWidestAggregateMemberUpTo32) {
  // Without the extension the children equal the widest member's links: 4 gives 4. With it the
  // count is at least one link and doubled: 0 gives 2, and 16 gives 32. Above 32 the request
  // fails, so 17 with the extension (34) and 33 without it are refused.
  struct {
    uint32_t links;
    int ext;
    int error;
    uint32_t children;
  } const cases[] = {
      {0, 0, 0, 0}, {0, 1, 0, 2}, {4, 0, 0, 4}, {16, 1, 0, 32},
      {32, 0, 0, 32}, {17, 1, E2BIG, 0}, {33, 0, E2BIG, 0},
  };
  // Unit 2 sits on a bundle whose kind counts `links` members.
  static uint32_t links;
  // Since `links` is static the lambda needs no capture, and only a lambda without captures
  // converts to the plain function pointer of the table. Changing `links` changes the width that
  // the next request sees.
  static const struct agg_ifd_ops kBundleOps = {.num_child_links = [](ifl_t *) { return links; }};
  ifd_t bundle = {};
  bundle.ifd_agg_ops = &kBundleOps;
  g_ifl[2].ifl_dev = &bundle;
  for (const auto &c : cases) {
    links = c.links;
    platform_has_mcast_ext = c.ext;
    int before = count_nexthops();
    int error = -1;
    mnh *m = make_mnh({1, 2}, 0, &error);
    EXPECT_EQ(error, c.error) << c.links << " links, extension " << c.ext;
    if (m == nullptr) {
      // The count covers parent and children alike, so this also shows that no child of a refused
      // next hop stays behind.
      EXPECT_EQ(count_nexthops(), before) << "a refused mnh leaves nothing";
      continue;
    }
    EXPECT_EQ(m->mnh_nchildren, c.children) << c.links << " links, extension " << c.ext;
    for (uint32_t i = 0; i < c.children; i++) {
      ASSERT_NE(m->mnh_children[i], nullptr);
      EXPECT_EQ(m->mnh_children[i]->rnh_type, RNH_MULTIRT_CHILD);
      EXPECT_EQ(nhid_lookup_idx(m->mnh_children[i]->rnh_index), m->mnh_children[i]);
    }
    // Each child is a next hop with an index of its own: 16 links with the extension add 33
    // entries, the parent and 32 children.
    EXPECT_EQ(count_nexthops(), before + 1 + static_cast<int>(c.children));
    release(m);
  }
  // The bundle is a local of this test, so the unit must not keep pointing to it.
  g_ifl[2].ifl_dev = &g_plain_dev;
}

// The test's stand-in record has nothing behind it: its detach only lets go.
extern "C" void __wrap_rts_rnh_ifstate_detach(rnh_t *rnh) { rnh->rnh_ifstate = nullptr; }

TEST_F(rnh_request_mcast, ARecordedMnhKeepsItsIndexesTakenUntilTheRecordGoes) {
  platform_has_mcast_ext = 1;
  for (bool recorded : {false, true}) {
    mnh *m = make_mnh({1, 2});
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->mnh_nchildren, 2u);
    // The indexes are copied before the release, after which m and its children can no longer be
    // read.
    std::vector<nh_idx_t> idx = {m->mnh_rnh.rnh_index, m->mnh_children[0]->rnh_index,
                                 m->mnh_children[1]->rnh_index};
    uint16_t list_index = m->mnh_iflist->ifle_index;
    static int record;
    // Only the address of `record` counts here, to make the pointer non-null. The replaced detach
    // above just clears that pointer.
    if (recorded) m->mnh_rnh.rnh_ifstate = reinterpret_cast<struct rts_ifstate *>(&record);
    release(m);
    // An index can be empty for lookups and still be reserved. The lookup returns null in both
    // rounds; only the attempt to insert a probe tells them apart, failing while the index is
    // reserved and succeeding when it is free.
    rnh_t probe = {};
    for (nh_idx_t i : idx) {
      EXPECT_EQ(nhid_lookup_idx(i), nullptr);
      int taken = nhid_insert_idx(&probe, i);
      EXPECT_EQ(taken != 0, recorded) << "index " << i << (recorded ? " stays taken" : " is free");
      // The removal clears the probe in the first round and the reservation in the second, so both
      // rounds end with the index free.
      nhid_remove_idx(i);  // what the record's release does
    }
    // The interface list's index follows the same rule: it stays reserved while the next hop's
    // record exists. Otherwise a new list could take the number under which the record still
    // reports the old one.
    iflist dummy = {};
    int taken = rt_ift_insert(&iflt[IFLT_IPV4_MCAST].iflt_ift, &dummy, list_index);
    EXPECT_EQ(taken != 0, recorded) << "list index";
    rt_ift_remove(&iflt[IFLT_IPV4_MCAST].iflt_ift, list_index);
  }
}

TEST_F(rnh_request_mcast, AListTooLongForTheEnginesIsRefused) {
  // An engine message of the list carries an 8-byte head and four bytes a
  // unit: with its header 4,089 units fill the 16,376 bytes, 4,090 do not.
  constexpr uint32_t kMany = 4090;
  // Units 25 to 4090 are 4,066 more, with unit i at position i - 25. Both vectors get their full
  // size at once because the unit table keeps raw pointers into them, and growing them later would
  // move the entries.
  std::vector<ifl_t> more(kMany - kUnits);
  std::vector<iff_t> fams(kMany - kUnits);
  for (uint32_t i = kUnits + 1; i <= kMany; i++) {
    ifl_t &u = more[i - kUnits - 1];
    u.ifl_index = i;
    u.ifl_dev = &g_plain_dev;
    u.ifl_iffs = &fams[i - kUnits - 1];
    fams[i - kUnits - 1].iff_ifl = &u;
    fams[i - kUnits - 1].iff_af = 2;
    ASSERT_EQ(itable32_insert(iftable[0], &u, &i), 0);
  }
  std::vector<uint32_t> units(kMany);
  // Units 1 to 4,090 take 8 + 16,360 = 16,368 bytes, to which the header adds 12, so the message
  // would be 16,380 bytes, four too many.
  std::iota(units.begin(), units.end(), 1u);
  int error = -1;
  EXPECT_EQ(make_mnh(units, 0, &error), nullptr);
  EXPECT_EQ(error, E2BIG);
  // Dropping unit 4,090 brings the message to exactly 16,376 bytes, the largest that is accepted.
  units.pop_back();
  mnh *m = make_mnh(units, 0, &error);
  EXPECT_NE(m, nullptr) << error;
  if (m != nullptr) release(m);
  // The extra units leave the table before the vectors that hold them are destroyed. Units 1 to 24
  // stay for the other tests.
  for (uint32_t i = kUnits + 1; i <= kMany; i++) itable32_remove(iftable[0], &i);
}

TEST_F(rnh_request_mcast, ALayer2MnhIsFoundByTheKindThatLooksThere) {
  mnh *m = make_mnh({4, 5}, MNH_REQ_L2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->mnh_flags, MNH_FLAGS_ACTIVE | MNH_FLAGS_L2);
  EXPECT_TRUE(m->mnh_rnh.rnh_xflags2 & 0x01);
  // One list index can stand for next hops of several kinds and families. The main kind does not
  // see a layer-2 next hop, and even the "any" kind stays within the family asked for.
  uint16_t idx = m->mnh_iflist->ifle_index;
  EXPECT_EQ(mnh_getmnh(idx, 2, MNH_KIND_MAIN), nullptr);
  EXPECT_EQ(mnh_getmnh(idx, 2, MNH_KIND_L2), m);
  EXPECT_EQ(mnh_getmnh(idx, 2, MNH_KIND_ANY), m);
  EXPECT_EQ(mnh_getmnh(idx, 28, MNH_KIND_ANY), nullptr);
  release(m);
}

// ------------------------------------------------------------ make before break

TEST_F(rnh_request_mcast, AReplacementTakesOverAfterEveryEngineAcknowledgedBothSteps) {
  // Five engines are connected but only these three count, so each step below needs exactly three
  // acknowledgements. Counting either of the next two would leave the replacement waiting for
  // good.
  engines_.wanting_nexthops(3);
  engines_.add(PFE_PEER_CLASS_PIC, true);  // service cards are not asked
  engines_.add(PFE_PEER_CLASS_PFE, false);
  rnh_t *ind = make_indirect({1, 2, 3});
  ASSERT_NE(ind, nullptr);
  mnh *a = rnh_to_mnh(rnhindr_get_fwd_nh(ind));
  ASSERT_EQ(a->mnh_rnh.rnh_type, RNH_MULTIRT);
  EXPECT_EQ(a->mnh_indirect, ind);
  // The test keeps A's index because A is freed further down; the later checks then look the index
  // up and do not touch the pointer's memory.
  nh_idx_t a_index = a->mnh_rnh.rnh_index;

  // Two membership changes in quick succession.
  mnh_report_membership_change(&g_ifl[2], &g_ifl[2].ifl_mnh_head, 0);
  // B covers the same list as A and stands by as its partner. Until the engines have acknowledged
  // it, forwarding stays with A, which is marked as being replaced.
  mnh *b = a->mnh_partner;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->mnh_flags, MNH_FLAGS_STANDBY | MNH_FLAGS_WAITING);
  EXPECT_TRUE(b->mnh_rnh.rnh_kflags & RNHKF_MNH_STANDBY);
  EXPECT_TRUE(a->mnh_flags & MNH_FLAGS_REPLACING);
  EXPECT_TRUE(g_ifl[2].ifl_kflags & IFLK_MNH_CHANGE);
  nh_idx_t b_index = b->mnh_rnh.rnh_index;
  // A next hop has one replacement under way at a time. A change that comes meanwhile makes no
  // third next hop; it sets a pending mark on A and is counted as deferred.
  mnh_report_membership_change(&g_ifl[3], &g_ifl[3].ifl_mnh_head, 0);
  EXPECT_TRUE(a->mnh_flags & MNH_FLAGS_CHANGE_PENDING) << "the second change waits";
  EXPECT_EQ(a->mnh_partner, b);
  EXPECT_EQ(mnh_stats[MNH_STAT_DEFERRED], 1u);

  // Three engines: two acknowledgements leave the replacement waiting.
  acks(b, MNH_ACK_CHANGE, 2);
  EXPECT_EQ(b->mnh_ackcnt, 2u);
  EXPECT_TRUE(b->mnh_flags & MNH_FLAGS_WAITING);
  EXPECT_EQ(rnhindr_get_fwd_nh(ind), &a->mnh_rnh);
  // The third completes the step; the waiting change restarts and the first
  // replacement is discarded as garbage.
  acks(b, MNH_ACK_CHANGE, 1);
  // B was complete but already out of date, so it is not put to use. C is now A's partner, and B
  // stays allocated as A's garbage until the engines have acknowledged C.
  mnh *c = a->mnh_partner;
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, b);
  EXPECT_EQ(a->mnh_garbage, b);
  EXPECT_EQ(mnh_stats[MNH_STAT_RESTART_AT_CHANGE_ACK], 1u);
  EXPECT_EQ(rnhindr_get_fwd_nh(ind), &a->mnh_rnh) << "the indirect next hop did not move";
  EXPECT_EQ(mnh_getmnh(a->mnh_iflist->ifle_index, 2, MNH_KIND_MAIN), a);

  // The change acknowledgement of the newer one frees the garbage and moves
  // the indirect next hop and the table slot; the units still use A.
  acks(c, MNH_ACK_CHANGE, 3);
  EXPECT_EQ(nhid_lookup_idx(b_index), nullptr) << "garbage freed";
  EXPECT_EQ(rnhindr_get_fwd_nh(ind), &c->mnh_rnh);
  EXPECT_EQ(mnh_getmnh(c->mnh_iflist->ifle_index, 2, MNH_KIND_MAIN), c);
  // The roles have swapped but A has to stay: the units still record it until the indirect step is
  // acknowledged too. C is marked both as having replaced A and as waiting for that second step.
  EXPECT_EQ(a->mnh_flags, MNH_FLAGS_STANDBY);
  EXPECT_TRUE(a->mnh_rnh.rnh_kflags & RNHKF_MNH_STANDBY);
  EXPECT_FALSE(c->mnh_rnh.rnh_kflags & RNHKF_MNH_STANDBY);
  EXPECT_EQ(c->mnh_flags, MNH_FLAGS_REPLACED | MNH_FLAGS_WAITING);
  for (uint32_t u : {1u, 2u, 3u}) EXPECT_EQ(records(u), std::vector<mnh *>{a}) << "unit " << u;
  EXPECT_TRUE(g_ifl[2].ifl_kflags & IFLK_MNH_CHANGE) << "still pending";

  // The indirect step: the units move, A goes, the unit mark clears.
  acks(c, MNH_ACK_INDIRECT, 2);
  // Acknowledgements are counted anew for the indirect step. Two of three keep A alive; the third
  // moves the units and frees it.
  EXPECT_EQ(nhid_lookup_idx(a_index), &a->mnh_rnh);
  acks(c, MNH_ACK_INDIRECT, 1);
  EXPECT_EQ(nhid_lookup_idx(a_index), nullptr);
  EXPECT_EQ(c->mnh_flags, MNH_FLAGS_ACTIVE);
  EXPECT_EQ(c->mnh_partner, nullptr);
  for (uint32_t u : {1u, 2u, 3u}) EXPECT_EQ(records(u), std::vector<mnh *>{c}) << "unit " << u;
  EXPECT_FALSE(g_ifl[2].ifl_kflags & IFLK_MNH_CHANGE);
  EXPECT_EQ(c->mnh_rnh.rnh_refcnt, 1u) << "held by the indirect next hop alone";
  // The reverse lookup from list to indirect next hop works again for the newest next hop, which
  // shows that the list index and the pointer were carried over together.
  EXPECT_EQ(mnh_getinh(c->mnh_iflist->ifle_index, 2), ind);

  EXPECT_EQ(delete_indirect(ind), 0);
}

TEST_F(rnh_request_mcast, DeletingTheIndirectReleasesThePairInEveryStep) {
  // The steps a replacement can stand in: started, change acknowledged
  // (waiting for the indirect step), a newer change deferred.
  for (int step = 0; step < 3; step++) {
    // Each round builds its own pair, and deleting the indirect next hop must take both multicast
    // next hops with it, whichever of them it points to at that moment.
    rnh_t *ind = make_indirect({1, 2});
    ASSERT_NE(ind, nullptr);
    mnh *a = rnh_to_mnh(rnhindr_get_fwd_nh(ind));
    // The call returns true when it starts a replacement and false when it only defers the change,
    // which is what step 2 checks.
    ASSERT_TRUE(mnh_change(a->mnh_rnh.rnh_index));
    mnh *b = a->mnh_partner;
    // No engine is connected, so a single acknowledgement completes the change step. B is then in
    // front and A waits as standby.
    if (step == 1) acks(b, MNH_ACK_CHANGE, 1);
    if (step == 2) EXPECT_FALSE(mnh_change(a->mnh_rnh.rnh_index));
    EXPECT_EQ(delete_indirect(ind), 0) << "step " << step;
    // Comparing within the loop ties a leak to its step. TearDown alone could only report it for
    // all three together.
    EXPECT_EQ(count_nexthops(), start_nexthops_) << "step " << step;
    EXPECT_TRUE(records(1).empty()) << "step " << step;
  }
}

TEST_F(rnh_request_mcast, WithoutAnIndirectNextHopTheChangeAckMovesTheUnits) {
  mnh *a = make_mnh({1, 2});
  ASSERT_NE(a, nullptr);
  nh_idx_t a_index = a->mnh_rnh.rnh_index;
  // With no indirect next hop to move there is no second step: the change acknowledgement makes B
  // active, moves the units and the table slot, and frees A at once.
  ASSERT_TRUE(mnh_change(a_index));
  mnh *b = a->mnh_partner;
  ASSERT_NE(b, nullptr);
  acks(b, MNH_ACK_CHANGE, 1);  // no engine asked: the first one is enough
  EXPECT_EQ(nhid_lookup_idx(a_index), nullptr) << "the old mnh was released";
  EXPECT_EQ(b->mnh_flags, MNH_FLAGS_ACTIVE);
  EXPECT_EQ(records(1), std::vector<mnh *>{b});
  EXPECT_EQ(records(2), std::vector<mnh *>{b});
  EXPECT_EQ(mnh_getmnh(b->mnh_iflist->ifle_index, 2, MNH_KIND_MAIN), b);
  // Nothing holds B either, so it is released by hand. A must not be released here, as it went
  // with the acknowledgement.
  release(b);
}

TEST_F(rnh_request_mcast, ReleasingAStandbyLeavesTheActiveAndTheTable) {
  mnh *a = make_mnh({1, 2});
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(mnh_change(a->mnh_rnh.rnh_index));
  mnh *b = a->mnh_partner;
  ASSERT_NE(b, nullptr);
  uint16_t idx = a->mnh_iflist->ifle_index;
  // Active and standby share one interface list with one reference each. Both therefore have the
  // same list index, and the table slot can name only one of them, the active one.
  EXPECT_EQ(a->mnh_iflist->ifle_refcnt, 2u);
  // Ending the standby breaks the pairing from both sides and gives back its list reference, but
  // must leave the slot and the unit records alone, since these name A.
  release(b);
  EXPECT_EQ(a->mnh_partner, nullptr);
  EXPECT_EQ(mnh_getmnh(idx, 2, MNH_KIND_MAIN), a);
  EXPECT_EQ(a->mnh_iflist->ifle_refcnt, 1u);
  EXPECT_EQ(records(1), std::vector<mnh *>{a});
  release(a);
}

TEST_F(rnh_request_mcast, ASecondIndirectOverAHeldMnhIsTheFirst) {
  rnh_t *first = make_indirect({4, 5});
  ASSERT_NE(first, nullptr);
  int error = 0;
  // The count is taken after the first pair exists, so an equal count later means that the second
  // request kept neither a multicast nor an indirect next hop.
  int before = count_nexthops();
  EXPECT_EQ(make_indirect({5, 4}, &error), first);
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(count_nexthops(), before);
  EXPECT_TRUE(log_has("Attempt to add indirect pointing to existing multirt nh"));
  // One delete ends it, because the refused second request returned the first next hop without
  // adding a reference.
  EXPECT_EQ(delete_indirect(first), 0);
}

TEST_F(rnh_request_mcast, TheTestHooksRunTheStepsByHand) {
  // Each hook is an integer sysctl that acts when written. The value is a unit or a next-hop
  // index, and null old-value pointers make the call a pure write.
  auto set = [](const char *name, int v) {
    return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
  };
  engines_.wanting_nexthops(2);  // the hooks do not count acknowledgements
  rnh_t *ind = make_indirect({1, 2});
  ASSERT_NE(ind, nullptr);
  mnh *a = rnh_to_mnh(rnhindr_get_fwd_nh(ind));
  nh_idx_t a_index = a->mnh_rnh.rnh_index;
  ASSERT_TRUE(mnh_change(a_index));
  mnh *b = a->mnh_partner;
  // The hooks take an int, so the index is converted once here. B stays alive through both steps,
  // so the value remains valid.
  int b_index = static_cast<int>(b->mnh_rnh.rnh_index);
  EXPECT_EQ(set("debug.net.mnh_member_change", 1), 0);
  EXPECT_EQ(a->mnh_partner, b) << "the member hook only looks the unit up";
  // With two engines a real acknowledgement would have to come twice. One write finishes the step,
  // because the hook skips the count.
  EXPECT_EQ(set("debug.net.mnh_change_ack", b_index), 0);
  EXPECT_EQ(rnhindr_get_fwd_nh(ind), &b->mnh_rnh);
  EXPECT_EQ(set("debug.net.mnh_indirect_ack", b_index), 0);
  EXPECT_EQ(nhid_lookup_idx(a_index), nullptr);
  EXPECT_EQ(b->mnh_flags, MNH_FLAGS_ACTIVE);
  EXPECT_EQ(records(1), std::vector<mnh *>{b});
  // Nothing is queued on a master, so the run finds no work; the counter shows that it took place.
  EXPECT_EQ(set("debug.net.mnh_in_flight", 1), 0);
  EXPECT_EQ(mnh_stats[MNH_STAT_FLIGHT_RUNS], 1u);
  EXPECT_EQ(delete_indirect(ind), 0);
}

TEST_F(rnh_request_mcast, TheSmallestMemberMtu) {
  ifd_t small = {}, big = {};
  small.ifd_mtu = 1400;
  big.ifd_mtu = 9000;
  g_ifl[1].ifl_dev = &big;
  g_ifl[2].ifl_dev = &small;
  // The result is the smaller of 9000 and 1400, whichever unit comes first. A next hop that is not
  // multicast yields 0, not an error.
  mnh *m = make_mnh({1, 2});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mnh_minmtu(&m->mnh_rnh), 1400u);
  rnh_t other = {};
  other.rnh_type = RNH_UNICAST;
  EXPECT_EQ(mnh_minmtu(&other), 0u);
  release(m);
  // Both devices are locals, so the units go back to the shared device before these go out of
  // scope.
  g_ifl[1].ifl_dev = g_ifl[2].ifl_dev = &g_plain_dev;
}

// ------------------------------------------------------------ backup engine

// The replication record of a replayed request: slot -> value.
struct replay {
  // The members point at each other: list to tlv, and tlv to the storage of objs. A copy would
  // still point into the original, so the object is passed by reference and has to outlive the
  // request.
  std::vector<rt_addi_obj> objs;
  rnh_tlv tlv = {};
  const rnh_tlv *list[1] = {&tlv};
  explicit replay(std::vector<std::pair<uint32_t, uint32_t>> slots) {
    for (auto [slot, value] : slots) objs.push_back({104, slot, value});
    // The address and the byte length are taken only after the loop, since push_back may move the
    // storage. Two slots give a length of two entries; no slots give length 0.
    tlv = {RNH_TLV_ADDI, static_cast<uint32_t>(objs.size() * sizeof(rt_addi_obj)), objs.data()};
  }
};

// Asks for a multicast next hop at a fixed index, as a backup must to match the master. The
// reference on the list stays with the caller, so several requests can use one list.
int backup_request(iflist *l, nh_idx_t index, replay &rp, rnh_t **out) {
  mnh_req mr = {l, 0};
  rnh_req_ext ext = {};
  ext.rnhx_tlvs = rp.list;
  ext.rnhx_ntlvs = 1;
  rnh_req req = {};
  req.rnhr_op = 1;
  req.rnhr_type = RNH_MULTIRT;
  req.rnhr_af = 2;
  req.rnhr_index = index;
  req.rnhr_data = &mr;
  req.rnhr_data_kind = 1;
  req.rnhr_result = out;
  req.rnhr_ext = &ext;
  struct rtcb cb = {};
  cb.rtcb_type = 2;
  cb.rtcb_slave_perms = cb.rtcb_master_perms = 0x0f;
  rts_set_current_rtcb(&cb);
  int e = rnh_request(&req, nullptr);
  rts_set_current_rtcb(nullptr);
  return e;
}

TEST_F(rnh_request_mcast, ABackupTakesTheMastersIndexesAndPairsAReplacement) {
  platform_has_mcast_ext = 1;  // two children, replicated in slots 7 and 8
  // The test picks the indexes itself, as the master would: base for the parent and the next two
  // for the children. A replacement later takes base + 3 to base + 5.
  nh_idx_t base = nhid_get_public_base() + 500;
  iflist *l = list_of({1, 2});
  mnh *a = nullptr, *s = nullptr;
  {
    Role backup(true);
    rnh_t *out = nullptr;
    // Slot 8 is left out, so the second child has no index and the log reports it as 0. The
    // request must fail as a whole and must not keep the parent or the first child.
    replay missing({{7, base + 1}});
    EXPECT_EQ(backup_request(l, base, missing, &out), EINVAL);
    EXPECT_TRUE(log_has("rnh_ext_index 0"));
    EXPECT_EQ(nhid_lookup_idx(base), nullptr) << "nothing made";

    replay full({{7, base + 1}, {8, base + 2}});
    ASSERT_EQ(backup_request(l, base, full, &out), 0);
    a = rnh_to_mnh(out);
    EXPECT_EQ(a->mnh_rnh.rnh_index, base);
    ASSERT_EQ(a->mnh_nchildren, 2u);
    EXPECT_EQ(a->mnh_children[0]->rnh_index, base + 1);
    EXPECT_EQ(a->mnh_children[1]->rnh_index, base + 2);
    EXPECT_EQ(a->mnh_flags, MNH_FLAGS_ACTIVE);

    // The master's replacement arrives as a second request for the list.
    replay next({{7, base + 4}, {8, base + 5}});
    ASSERT_EQ(backup_request(l, base + 3, next, &out), 0);
    // A request for a known list under a different index does not return A, as one without an
    // index would. It makes a standby paired with A, and it waits for nothing, as the backup
    // collects no acknowledgements.
    s = rnh_to_mnh(out);
    EXPECT_EQ(s->mnh_flags, MNH_FLAGS_STANDBY);
    EXPECT_TRUE(s->mnh_rnh.rnh_kflags & RNHKF_MNH_STANDBY);
    EXPECT_EQ(s->mnh_partner, a);
    EXPECT_EQ(a->mnh_partner, s);
    EXPECT_EQ(mnh_getmnh(l->ifle_index, 2, MNH_KIND_MAIN), a);
    EXPECT_EQ(records(1), std::vector<mnh *>{a}) << "a standby is not told to the units";

    // The master's indirect next hop moved: the standby becomes active.
    mnh_set_active(s, nullptr);
    // One call does on the backup what both acknowledgement steps do on the master: it moves the
    // table slot and the unit records and ends the pairing. A is not freed by it and stays as a
    // lone standby.
    EXPECT_EQ(s->mnh_flags, MNH_FLAGS_ACTIVE);
    EXPECT_EQ(a->mnh_flags, MNH_FLAGS_STANDBY);
    EXPECT_TRUE(a->mnh_rnh.rnh_kflags & RNHKF_MNH_STANDBY);
    EXPECT_EQ(mnh_getmnh(l->ifle_index, 2, MNH_KIND_MAIN), s);
    EXPECT_EQ(records(1), std::vector<mnh *>{s});
    EXPECT_EQ(a->mnh_partner, nullptr);
  }
  // The test's own list reference goes first; A and S each hold the list until their release.
  iflt_free(l, IFLT_IPV4_MCAST);
  release(a);
  release(s);
}

TEST_F(rnh_request_mcast, ABackupKeepsMembershipChangesInFlightUntilSwitchover) {
  mnh *a = nullptr, *s = nullptr;
  iflist *l = list_of({1, 2});
  {
    Role backup(true);
    nh_idx_t base = nhid_get_public_base() + 700;
    // The extension is off, so these next hops have no children and the record needs no slots.
    replay none({});
    rnh_t *out = nullptr;
    ASSERT_EQ(backup_request(l, base, none, &out), 0);
    a = rnh_to_mnh(out);
    ASSERT_EQ(backup_request(l, base + 1, none, &out), 0);
    s = rnh_to_mnh(out);
    ASSERT_EQ(a->mnh_partner, s);

    // Each step gives unit, flag and the expected queue length. Flag 1 queues the unit and flag 0
    // takes it out, and repeating either changes nothing, so the lengths run 1, 1, 2, 1, 1 and
    // only unit 1 stays queued.
    struct {
      uint32_t unit;
      int flag;
      unsigned queued;
    } const steps[] = {{1, 1, 1}, {1, 1, 1}, {2, 1, 2}, {2, 0, 1}, {2, 0, 1}};
    for (const auto &st : steps) {
      mnh_report_membership_change(&g_ifl[st.unit], &g_ifl[st.unit].ifl_mnh_head, st.flag);
      EXPECT_EQ(mnh_in_flight_count(), st.queued) << "unit " << st.unit << " flag " << st.flag;
    }
    EXPECT_TRUE(g_ifl[1].ifl_kflags & IFLK_MNH_CHANGE);
    EXPECT_FALSE(g_ifl[2].ifl_kflags & IFLK_MNH_CHANGE);
    EXPECT_EQ(a->mnh_partner, s) << "a backup starts no replacement";
  }
  // Switchover: the standby goes and the queued unit's change starts anew.
  nh_idx_t s_index = s->mnh_rnh.rnh_index;
  // The block above has ended, so this runs as master. It drops the standby taken over from the
  // old master, which no acknowledgement would complete any more, and then starts a replacement of
  // its own for the queued unit.
  mnh_handle_in_flight();
  EXPECT_EQ(mnh_in_flight_count(), 0u);
  EXPECT_EQ(nhid_lookup_idx(s_index), nullptr);
  EXPECT_EQ(mnh_stats[MNH_STAT_FLIGHT_PROCESSED], 1u);
  mnh *r = a->mnh_partner;
  ASSERT_NE(r, nullptr) << "the master replaces it now";
  EXPECT_EQ(r->mnh_flags, MNH_FLAGS_STANDBY | MNH_FLAGS_WAITING);
  EXPECT_TRUE(g_ifl[1].ifl_kflags & IFLK_MNH_CHANGE);
  // There is no indirect next hop, so this one step finishes the change: the units move to R, A is
  // freed and unit 1's mark clears. R is then the only one left to release.
  acks(r, MNH_ACK_CHANGE, 1);
  EXPECT_FALSE(g_ifl[1].ifl_kflags & IFLK_MNH_CHANGE);
  iflt_free(l, IFLT_IPV4_MCAST);
  release(r);
}

// ------------------------------------------------------------ IRB expansion

// A bridge domain whose IRB unit (20) is bound to table 9; its members are
// units 10-13. The IPv4 bridge table 9 holds the domain's route for group
// G; the default table holds the layer-3 routes.
class rt_request_irb : public rnh_request_mcast {
 protected:
  // The base SetUp has to run first: it creates table 9 and rebuilds the units whose numbers the
  // domain takes below.
  void SetUp() override {
    rnh_request_mcast::SetUp();
    bridge_ = rt_table_get(2, kBdTable);
    ASSERT_NE(bridge_, nullptr);
    l3_ = rt_table_get(2, 0);
    g_vpls_table.rtb_af = 50;
    g_vpls_table.rtb_id = kBdTable;
    struct bridge_domain *bd = bdt::domain(kBdIndex, kBdTable);
    ASSERT_NE(bd, nullptr);
    // Set anew for each test because one of them turns snooping off, and the record is a global
    // that outlives the test.
    vpls_rtb_of(&g_vpls_table)->vrtb_flags = VPLS_RTB_SNOOPING;
    bd->bd_irb = g_ifl[kIrbUnit].ifl_index;
    bdt::members(bd, {kIrbUnit, 10, 11, 12, 13});
  }
  // The domain's route for a group: its bridge prefix over an indirect
  // next hop whose multicast next hop lists `units`.
  rtentry_t *bridge_route(const uint8_t *group, std::vector<uint32_t> units) {
    // The key has 14 bytes, hence the length of 112 bits in rt_add: six leading bytes that include
    // the domain index 7, then four bytes of group and four of source. For G it reads 0 7 0 1 0 0
    // 225 1 1 1 10 0 0 1.
    uint8_t key[14] = {0, kBdIndex, 0x00, 0x01, 0, 0};
    memcpy(key + 6, group, 8);
    rnh_t *ind = make_indirect(units);
    EXPECT_NE(ind, nullptr);
    rtentry_t *rt = rt_add(bridge_, 112, key, 0, RTT_USER, 0, 0, ind, nullptr);
    EXPECT_NE(rt, nullptr);
    // Dropping the creation reference leaves the route as the only holder, so deleting the route
    // later frees the indirect next hop and its multicast next hop.
    EXPECT_EQ(delete_indirect(ind), 0) << "the route holds it now";
    return rt;
  }
  // A layer-3 multicast route (group, source) over the mnh of `units`.
  static rtentry_t *l3_route(const uint8_t *group, std::vector<uint32_t> units) {
    // The route is only allocated and not entered in a table, so tests pass it to rt_expand_oif
    // themselves and end it with rt_free. Like a bridge route, it is left as the sole holder of
    // its next hop.
    rnh_t *ind = make_indirect(units);
    EXPECT_NE(ind, nullptr);
    rtentry_t *rt = rt_alloc(64, group, RTT_USER, 0, 0, ind, nullptr);
    EXPECT_EQ(delete_indirect(ind), 0);
    return rt;
  }
  static std::vector<uint32_t> indexes(mbuf *m) {
    // The packet header gives the length of the whole chain, and m_copydata gathers across
    // buffers, so a list spread over several buffers reads the same as one in a single buffer.
    std::vector<uint32_t> v(m->m_pkthdr.len / 4);
    m_copydata(m, 0, m->m_pkthdr.len, v.data());
    return v;
  }
  static const iflist *list_of_route(rtentry_t *rt) { return mnh_iflist(rnhindr_get_fwd_nh(rt->rt_nh)); }
  rtb *bridge_ = nullptr, *l3_ = nullptr;
};

const uint8_t kGroupG[8] = {225, 1, 1, 1, 10, 0, 0, 1};
const uint8_t kGroupH[8] = {225, 2, 2, 2, 10, 0, 0, 1};

TEST_F(rt_request_irb, SnoopingIrbUnitsExpandToTheirDomainsUnitsForTheGroup) {
  rtentry_t *br = bridge_route(kGroupG, {11, 12, 13});
  // Null means that there was nothing to expand. A snooping IRB unit without a route for the group
  // still yields a list, with the IRB unit standing for itself. In the second case unit 20 becomes
  // 11, 12 and 13; unit 10 belongs to the domain but is missing because the bridge route does not
  // list it.
  struct {
    const char *what;
    std::vector<uint32_t> units;
    const uint8_t *group;
    uint32_t snooping;
    std::vector<uint32_t> expanded;  // empty: not expanded
  } const cases[] = {
      {"no IRB unit", {1, 2}, kGroupG, VPLS_RTB_SNOOPING, {}},
      {"two plain units and a snooping IRB", {1, 2, kIrbUnit}, kGroupG, VPLS_RTB_SNOOPING,
       {1, 2, 11, 12, 13}},
      {"no bridge route for the group", {1, 2, kIrbUnit}, kGroupH, VPLS_RTB_SNOOPING,
       {1, 2, kIrbUnit}},
      {"the domain does not snoop", {1, 2, kIrbUnit}, kGroupG, 0, {}},
  };
  for (const auto &c : cases) {
    vpls_rtb_of(&g_vpls_table)->vrtb_flags = c.snooping;
    // The lists live in another table than the multicast ones, and iflt_free has to name that same
    // table.
    iflist *l = list_of(c.units, IFLT_RPF);
    mbuf *m = rt_expand_all_irbs_in_oif(c.group, 64, l, 0);
    if (c.expanded.empty()) {
      EXPECT_EQ(m, nullptr) << c.what;
    } else {
      ASSERT_NE(m, nullptr) << c.what;
      EXPECT_EQ(indexes(m), c.expanded) << c.what;
      m_freem(m);
    }
    iflt_free(l, IFLT_RPF);
  }
  rt_delete(bridge_, br);
}

TEST_F(rt_request_irb, AListChainsBuffersAsItGrows) {
  iflist *l = list_of({1});
  // The new buffer starts empty and takes over no member of the list it is made for: the 200
  // indexes appended below are all that it holds.
  mbuf *m = rt_make_new_list(l);
  ASSERT_NE(m, nullptr);
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 200; i++) {
    want.push_back(i + 1);
    // The append returns the head of the chain, which stays the same buffer while others are
    // linked behind it.
    ASSERT_EQ(rt_append_list(m, &want.back(), 1), m);
  }
  EXPECT_NE(m->m_next, nullptr) << "200 indexes do not fit one buffer";
  EXPECT_EQ(indexes(m), want);
  m_freem(m);
  iflt_free(l, IFLT_IPV4_MCAST);
}

TEST_F(rt_request_irb, ARouteKeepsTheExpandedNextHopUntilItsLastRouteGoes) {
  rtentry_t *br = bridge_route(kGroupG, {11, 12, 13});
  rtentry_t *plain = l3_route(kGroupG, {1, 2});
  // The second argument is the route that arrives and the third the one that goes: only the second
  // is an addition, only the third a deletion, and both together a change.
  EXPECT_EQ(rt_expand_oif(l3_, plain, nullptr, 0), 0);
  EXPECT_EQ(plain->rt_nh2, nullptr) << "a list without IRB units is not expanded";

  rtentry_t *r1 = l3_route(kGroupG, {1, 2, kIrbUnit});
  ASSERT_EQ(rt_expand_oif(l3_, r1, nullptr, 0), 0);
  rnh_t *x = r1->rt_nh2;
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->rnh_type, RNH_INDIRECT);
  EXPECT_TRUE(x->rnh_kflags & RNHKF_INDR_MNH);
  // rt_nh2 holds the expansion next to the route's own rt_nh, which keeps the list with the IRB
  // unit in it.
  EXPECT_EQ(x->rnh_refcnt, 2u) << "its creation and the route";
  const iflist *xl = mnh_iflist(rnhindr_get_fwd_nh(x));
  ASSERT_NE(xl, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(xl->ifle_members, xl->ifle_members + xl->ifle_count),
            (std::vector<uint32_t>{1, 2, 11, 12, 13}));
  EXPECT_EQ(mnh_getinh(xl->ifle_index, 2), x);

  // A second route whose list expands alike shares it.
  rtentry_t *r2 = rt_alloc(64, kGroupG, RTT_USER, 0, 0, r1->rt_nh, nullptr);
  ASSERT_EQ(rt_expand_oif(l3_, r2, nullptr, 0), 0);
  EXPECT_EQ(r2->rt_nh2, x);
  // The three references are the creation, r1 and r2.
  EXPECT_EQ(x->rnh_refcnt, 3u);

  // A change with an identical expansion moves it from the old route.
  rtentry_t *r1b = rt_alloc(64, kGroupG, RTT_USER, 0, 0, r1->rt_nh, nullptr);
  // The old route hands its reference over instead of one being taken and another dropped, so the
  // count stays 3 and nothing has to be acknowledged.
  ASSERT_EQ(rt_expand_oif(l3_, r1b, r1, 0), 0);
  EXPECT_EQ(r1b->rt_nh2, x);
  EXPECT_EQ(r1->rt_nh2, nullptr);
  EXPECT_EQ(x->rnh_refcnt, 3u);
  rt_free(r1);

  // The routes go: the last one releases it completely, with its mnh.
  nh_idx_t xi = x->rnh_index, mi = rnhindr_get_fwd_nh(x)->rnh_index;
  ASSERT_EQ(rt_expand_oif(l3_, nullptr, r2, 0), 0);
  EXPECT_EQ(r2->rt_nh2, nullptr);
  EXPECT_EQ(x->rnh_refcnt, 2u);
  // Only the creation reference would remain after this route, and that does not keep the next
  // hop: it goes with the last route, and the multicast next hop with it.
  ASSERT_EQ(rt_expand_oif(l3_, nullptr, r1b, 0), 0);
  EXPECT_EQ(nhid_lookup_idx(xi), nullptr);
  EXPECT_EQ(nhid_lookup_idx(mi), nullptr);
  for (rtentry_t *rt : {plain, r2, r1b}) rt_free(rt);
  rt_delete(bridge_, br);
}

TEST_F(rt_request_irb, AChangedExpansionReleasesTheOldNextHopAfterTheAcknowledgement) {
  rtentry_t *br = bridge_route(kGroupG, {11, 12});
  rtentry_t *r1 = l3_route(kGroupG, {1, kIrbUnit});
  ASSERT_EQ(rt_expand_oif(l3_, r1, nullptr, 0), 0);
  rnh_t *x = r1->rt_nh2;
  ASSERT_NE(x, nullptr);
  nh_idx_t xi = x->rnh_index;
  // The route now lists another plain unit: a new expansion replaces X,
  // which waits for the acknowledgement of the change.
  rtentry_t *r1b = l3_route(kGroupG, {1, 3, kIrbUnit});
  // The list changes from {1, 11, 12} to {1, 3, 11, 12}, so the two expansions cannot share a next
  // hop. The route gets the new one at once, while the old one keeps a delayed reference, as
  // engines may still be using it.
  ASSERT_EQ(rt_expand_oif(l3_, r1b, r1, 0), 0);
  ASSERT_NE(r1b->rt_nh2, nullptr);
  EXPECT_NE(r1b->rt_nh2, x);
  EXPECT_EQ(r1->rt_nh2, nullptr);
  EXPECT_EQ(nhid_lookup_idx(xi), x) << "kept until acknowledged";
  EXPECT_EQ(rts_delay_unref_pending(), 1u);
  rts_delay_unref_ack_all();
  EXPECT_EQ(nhid_lookup_idx(xi), nullptr);
  rt_free(r1);
  ASSERT_EQ(rt_expand_oif(l3_, nullptr, r1b, 0), 0);
  rt_free(r1b);
  rt_delete(bridge_, br);
}

TEST_F(rt_request_irb, ABridgeRouteReExpandsItsLayer3Route) {
  // The layer-3 route is in the default table; the bridge route arrives and
  // goes after it.
  rnh_t *l3nh = make_indirect({1, kIrbUnit});
  ASSERT_NE(l3nh, nullptr);
  // Unlike in the tests above, this route has to be in the table: the expansion of a bridge route
  // finds the layer-3 route there by its group and source.
  rtentry_t *l3 = rt_add(l3_, 64, kGroupG, 0, RTT_USER, 0, 0, l3nh, nullptr);
  ASSERT_NE(l3, nullptr);
  EXPECT_EQ(delete_indirect(l3nh), 0);
  ASSERT_EQ(rt_expand_oif(l3_, l3, nullptr, 0), 0);
  rnh_t *self = l3->rt_nh2;
  ASSERT_NE(self, nullptr) << "a snooping IRB without a bridge route stays itself";
  const iflist *sl = mnh_iflist(rnhindr_get_fwd_nh(self));
  EXPECT_EQ(std::vector<uint32_t>(sl->ifle_members, sl->ifle_members + sl->ifle_count),
            (std::vector<uint32_t>{1, kIrbUnit}));

  rtentry_t *br = bridge_route(kGroupG, {11, 12});
  // Only the bridge route is passed in, yet it is the layer-3 route whose expansion changes, from
  // {1, 20} to {1, 11, 12}.
  ASSERT_EQ(rt_expand_oif(bridge_, br, nullptr, 0), 0);
  rnh_t *x = l3->rt_nh2;
  ASSERT_NE(x, nullptr);
  EXPECT_NE(x, self);
  const iflist *xl = mnh_iflist(rnhindr_get_fwd_nh(x));
  EXPECT_EQ(std::vector<uint32_t>(xl->ifle_members, xl->ifle_members + xl->ifle_count),
            (std::vector<uint32_t>{1, 11, 12}));
  // The replaced expansion over {1, 20} is let go here, before the bridge route is removed and the
  // same list is asked for again.
  rts_delay_unref_ack_all();
  EXPECT_EQ(rts_delay_unref_pending(), 0u);

  // The bridge route goes: the layer-3 route falls back to the IRB unit.
  rt_delete(bridge_, br);
  // No call of rt_expand_oif is needed here: deleting the bridge route re-expands the layer-3
  // route by itself.
  rnh_t *back = l3->rt_nh2;
  ASSERT_NE(back, nullptr);
  const iflist *bl = mnh_iflist(rnhindr_get_fwd_nh(back));
  EXPECT_EQ(std::vector<uint32_t>(bl->ifle_members, bl->ifle_members + bl->ifle_count),
            (std::vector<uint32_t>{1, kIrbUnit}));
  rts_delay_unref_ack_all();
  rt_delete(l3_, l3);
}

TEST_F(rt_request_irb, ABackupTakesTheExpandedNextHopByIndex) {
  rtentry_t *r = l3_route(kGroupG, {1, 2});
  rnh_t *ind = make_indirect({4, 5});
  ASSERT_NE(ind, nullptr);
  {
    Role backup(true);
    // An unknown index is logged but is no error: the call returns 0 and the route stays without
    // an expanded next hop.
    ASSERT_EQ(rt_expand_oif(l3_, r, nullptr, 1), 0);
    EXPECT_TRUE(log_has("rt_expand_oif Nexthop not found for 1"));
    EXPECT_EQ(r->rt_nh2, nullptr);
    // The backup does not work out the expansion. It takes the next hop that the index names, here
    // one over units 4 and 5 although the route lists 1 and 2.
    ASSERT_EQ(rt_expand_oif(l3_, r, nullptr, ind->rnh_index), 0);
    EXPECT_EQ(r->rt_nh2, ind);
    EXPECT_EQ(ind->rnh_refcnt, 2u);
  }
  // This drops the creation reference and leaves the route's, which is the second of the two
  // counted above.
  EXPECT_EQ(delete_indirect(ind), 0);
  rt_free(r);  // the route's reference was the last
}

}  // namespace
