// Multicast group routes, memberships and IGMP over the started IPv4
// family: units with IPv4 families in table 0 whose multicast output and
// filter slots record what they are given. The clock is the mbuf
// fixture's uptime, advanced together with the callout wheel tick by
// tick; raw delivery and group-route reports are recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "inet_start.h"
#include "inet_unit.h"
#include "kernel_locks.h"
#include "libkern/itable.h"
#include "machine/in_cksum.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/igmp.h"
#include "netinet/in_mcast.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_proto.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netrtsock/rts_rtlisteners.h"
#include "netrtsock/rtsock.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "virtual_clock.h"

using bytes = std::vector<uint8_t>;

namespace {

// ---- what the units and listeners are given ----

struct sent_msg {
  // Copied from the packet header's nh_idx, where the tests expect to find the unit a message
  // leaves by.
  uint32_t out_unit;
  // Expected to be zero for a report made here, which was not received on any unit.
  uint32_t rcvif;
  bytes b;
  uint32_t at;  // deciseconds of uptime
};
// Filled by record_moutput and emptied by take_sent(), so each check sees just what was sent since
// the one before.
std::vector<sent_msg> g_sent;
struct filter_call {
  uint32_t unit;
  int op;
  // 32 for a single group, 4 when a unit is switched to all multicast.
  uint16_t plen;
};
std::vector<filter_call> g_filters;
// The result record_mfilter returns. SetUp sets it back to zero, so a test that makes the filter
// refuse does not affect the next one.
int g_filter_error;
// Packets that IGMP passes on to raw sockets, caught by the wrapped rip_input at the end.
std::vector<bytes> g_raw;
struct group_report {
  int op;
  uint8_t family;
  uint32_t group;
};
std::vector<group_report> g_reports;

uint32_t tenths() { return vclock::tenths(mbt::uptime); }

// Stands in for link output and so owns the packet: the bytes are copied out first, then the chain
// is freed.
int record_moutput(iff_t *, struct mbuf *m, rnh_t *nh) {
  EXPECT_EQ(nh->rnh_type, RNH_MCAST_LINK);
  g_sent.push_back({m->m_pkthdr.nh_idx, m->m_pkthdr.rcvif, mbt::bytes(m), tenths()});
  m_freem(m);
  return 0;
}

// The call is recorded even when an error is returned, so a refused join still shows up in
// g_filters.
int record_mfilter(iff_t *iff, int op, uint16_t plen, const void *) {
  g_filters.push_back({iff->iff_ifl->ifl_index, op, plen});
  return g_filter_error;
}

int record_report(void *, int op, uint8_t family, struct rtentry *rt) {
  uint32_t g;
  memcpy(&g, rt->rt_prefix, 4);
  g_reports.push_back({op, family, ntohl(g)});
  return 0;
}

const struct iff_procs kUnitProcs = [] {
  struct iff_procs p{};
  p.moutput = record_moutput;
  p.mfilter = record_mfilter;
  return p;
}();

using unit = inet_unit;
void attach(unit &u, uint32_t index) { inet_unit_attach(u, index, &kUnitProcs); }
void detach(unit &u) { inet_unit_detach(u); }

// The first octet is widened before the shift, since 224 and above shifted by 24 would not fit a
// signed int.
uint32_t be(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return htonl(uint32_t{a} << 24 | b << 16 | c << 8 | d); }
struct in_addr in(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {be(a, b, c, d)}; }
// Points into the caller's address, so that address must outlive the use of the key.
const uint8_t *key(const struct in_addr &a) { return reinterpret_cast<const uint8_t *>(&a.s_addr); }

void advance_tenths(uint32_t n) { vclock::advance_tenths(mbt::uptime, n); }

// A received IGMP message of the given bytes in a 20-byte IPv4 header.
struct mbuf *igmp_packet(uint32_t rcvif, struct in_addr src, struct in_addr dst, const bytes &msg) {
  // The header checksum stays zero, because the packets go straight to igmp_input and not through
  // IP input. The total length of an 8-byte message is 28.
  bytes p(20);
  p[0] = 0x45;
  uint16_t len = htons(static_cast<uint16_t>(20 + msg.size()));
  memcpy(&p[2], &len, 2);
  p[8] = 1;
  p[9] = 2;
  memcpy(&p[12], &src, 4);
  memcpy(&p[16], &dst, 4);
  p.insert(p.end(), msg.begin(), msg.end());
  struct mbuf *m = mbt::build({{mbt::PLAIN, static_cast<int>(p.size())}}, p);
  m->m_pkthdr.rcvif = rcvif;
  return m;
}

uint16_t cksum(const bytes &b) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t{b[i]} << 8 | b[i + 1];
  if (b.size() % 2) s += uint32_t{b.back()} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An 8-byte message with its checksum.
bytes igmp_msg(uint8_t type, uint8_t code, struct in_addr group) {
  bytes b = {type, code, 0, 0};
  b.insert(b.end(), key(group), key(group) + 4);
  // Summed while the checksum bytes are still zero, then stored high byte first.
  uint16_t s = cksum(b);
  b[2] = static_cast<uint8_t>(s >> 8);
  b[3] = static_cast<uint8_t>(s);
  return b;
}

// kNoFamily is not attached anywhere, so a join on it meets a unit without IPv4.
constexpr uint32_t kUnitA = 41, kUnitB = 42, kNoFamily = 43;
const uint8_t kOwnA[4] = {10, 0, 0, 1};

// Each test has to leave the groups it joined on units A and B: TearDown expects both units'
// multicast records to be gone and the table's reference count back at its starting value.
class mcast : public mbt::MbufTest {
 protected:
  void SetUp() override {
    inet_start();
    static_locks_start();
    mbt::MbufTest::SetUp();
    // The clock needs a tick rate, and it may still be zero here.
    if (hz == 0) hz = 100;
    igmp_init();
    g_sent.clear();
    g_filters.clear();
    g_raw.clear();
    g_reports.clear();
    g_filter_error = 0;
    t_ = rt_table_get(AF_INET_CODE, 0);
    ASSERT_NE(t_, nullptr);
    refs_ = t_->rtb_refcnt;
    attach(a_, kUnitA);
    attach(b_, kUnitB);
    ASSERT_EQ(in_nhlocal(kOwnA, &a_.fam, &own_), 0);
    ifa_.ifa_nh[IFA_NH_LOCAL] = own_;
    ifa_.ifa_plen = 24;
    ifa_.ifa_iff = &a_.fam;
    a_.fam.iff_primary = &ifa_;
    // Operation 0 registers the listener and 1 in TearDown removes it; both return 1 on success.
    ASSERT_EQ(rts_mgrregister(0, record_report, nullptr), 1);
    // The counters are global and keep growing from test to test, so counted() compares them with
    // this copy.
    stats_ = igmpstat;
  }
  void TearDown() override {
    EXPECT_EQ(rts_mgrregister(1, record_report, nullptr), 1);
    EXPECT_EQ(in_ifmulti_lookup(kUnitA), nullptr);
    EXPECT_EQ(in_ifmulti_lookup(kUnitB), nullptr);
    EXPECT_EQ(t_->rtb_refcnt, refs_);
    // The family lets go of the address before the next hop behind it is freed and the units are
    // detached.
    a_.fam.iff_primary = nullptr;
    in_nhfree(own_);
    detach(a_);
    detach(b_);
    mbt::MbufTest::TearDown();
  }
  // Reports a failure without ending the test and returns null, so callers that go on to use the
  // entry should check it.
  in_grentry *join(struct in_addr g, uint32_t unit) {
    in_grentry *e = nullptr;
    EXPECT_EQ(in_addgroup(g, unit, &e), 0);
    return e;
  }
  // Operation 4 is an exact get that creates nothing, so this can be used to show that a route is
  // absent.
  rtentry_t *group_route(struct in_addr g) {
    rtentry_t *rt = nullptr;
    return in_mgroup(t_, 4, 32, key(g), &rt) == 0 ? rt : nullptr;
  }
  uint32_t counted(uint32_t igmpstat::*c) const { return igmpstat.*c - stats_.*c; }
  // The messages sent since the last call.
  std::vector<sent_msg> take_sent() {
    std::vector<sent_msg> s;
    s.swap(g_sent);
    return s;
  }
  struct rtb *t_ = nullptr;
  uint32_t refs_ = 0;
  unit a_, b_;
  rnh_t *own_ = nullptr;
  ifa_t ifa_{};
  struct igmpstat stats_{};
};

// ---- groups ----

TEST_F(mcast, JoinsAndGroupRoutesRefuseWhatIsNoGroup) {
  struct refusal {
    const char *what;
    struct in_addr group;
    uint32_t unit;
    // An add_error of zero means the add is not tried. A table request names no unit, so the
    // missing family in the last case could not make it fail.
    int join_error, add_error;
  } const cases[] = {
      {"the all-systems group", in(224, 0, 0, 1), kUnitA, EADDRINUSE, EADDRINUSE},
      {"class E", in(240, 0, 0, 1), kUnitA, EADDRNOTAVAIL, EADDRNOTAVAIL},
      {"a unicast address", in(192, 0, 2, 1), kUnitA, EADDRNOTAVAIL, EADDRNOTAVAIL},
      {"a unit without IPv4", in(239, 1, 1, 1), kNoFamily, EDESTADDRREQ, 0},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    in_grentry *e = nullptr;
    EXPECT_EQ(in_addgroup(c.group, c.unit, &e), c.join_error);
    EXPECT_EQ(e, nullptr);
    if (c.add_error != 0) {
      rtentry_t *rt = nullptr;
      EXPECT_EQ(in_mgroup(t_, 1, 32, key(c.group), &rt), c.add_error);
    }
    EXPECT_EQ(group_route(c.group), nullptr);
  }
  rtentry_t *rt = nullptr;
  const struct in_addr g = in(239, 1, 1, 1);
  EXPECT_EQ(in_mgroup(t_, 2, 32, key(g), &rt), EOPNOTSUPP);
  // A get takes a full 32-bit key and nothing shorter. Get-next accepts 0 or 32 bits, so 8 is
  // refused as well.
  EXPECT_EQ(in_mgroup(t_, 4, 24, key(g), &rt), EINVAL);
  EXPECT_EQ(in_mgroup(t_, 5, 8, key(g), &rt), EINVAL);
  EXPECT_EQ(in_mgroup(t_, 3, 32, key(g), &rt), EADDRNOTAVAIL);
  // The refusals must leave no trace: nothing sent, no filter call and no report.
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(g_filters.empty());
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(mcast, SecondJoinCountsAndTheLastLeaveEndsTheGroup) {
  const struct in_addr g = in(239, 1, 1, 1);
  in_grentry *first = join(g, kUnitA);
  in_grentry *second = join(g, kUnitA);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->ge_uses, 2);
  // Two joins but one filter call: the second join just raises the use count.
  ASSERT_EQ(g_filters.size(), 1u);
  EXPECT_EQ(g_filters[0].op, 1);
  EXPECT_EQ(g_filters[0].plen, 32);
  rtentry_t *rt = group_route(g);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 13);
  EXPECT_EQ(rt->rt_plen, 32);
  ASSERT_EQ(rt->rt_nh->rnh_type, RNH_MGROUP);
  EXPECT_EQ(rt->rt_nh->rnh_rt, rt);
  EXPECT_TRUE(rt->rt_nh->rnh_kflags & RNHKF_RTB_REF);
  // The group route holds one reference on its table, however many uses the group has. TearDown
  // relies on it being given back.
  EXPECT_EQ(t_->rtb_refcnt, refs_ + 1);
  EXPECT_TRUE(in_mgroup_member(rt->rt_nh, kUnitA));
  EXPECT_FALSE(in_mgroup_member(rt->rt_nh, kUnitB));
  EXPECT_EQ(in_mgroup_addr(rt->rt_nh).s_addr, g.s_addr);
  ASSERT_NE(in_ifmulti_lookup(kUnitA), nullptr);
  EXPECT_EQ(in_ifmulti_lookup(kUnitA)->inm_rtb_id, 0);

  in_remgroup(first);
  // One use is left, so the route and the filter stay as they were.
  EXPECT_EQ(group_route(g), rt);
  EXPECT_EQ(first->ge_uses, 1);
  EXPECT_EQ(g_filters.size(), 1u);
  in_remgroup(first);
  EXPECT_EQ(group_route(g), nullptr);
  EXPECT_EQ(in_ifmulti_lookup(kUnitA), nullptr);
  ASSERT_EQ(g_filters.size(), 2u);
  EXPECT_EQ(g_filters[1].op, 3);
  // One report for the new route and one for its removal. The second join and the first leave are
  // silent.
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].op, 1);
  EXPECT_EQ(g_reports[0].family, 2);
  EXPECT_EQ(g_reports[0].group, 0xef010101u);
  EXPECT_EQ(g_reports[1].op, 3);
}

TEST_F(mcast, AFilterThatRefusesUndoesTheJoin) {
  g_filter_error = ENOBUFS;
  in_grentry *e = nullptr;
  // The route, the unit's record, the message and the listener's report must all be absent after
  // the refusal, although the filter slot was called.
  EXPECT_EQ(in_addgroup(in(239, 3, 3, 3), kUnitA, &e), ENOBUFS);
  EXPECT_EQ(group_route(in(239, 3, 3, 3)), nullptr);
  EXPECT_EQ(in_ifmulti_lookup(kUnitA), nullptr);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(g_reports.empty());
}

// Random joins and leaves of many units in a few groups, beside a model of
// who holds how many uses of each group.
TEST_F(mcast, MemberTreesFollowRandomJoinsAndLeaves) {
  // A fixed seed, so that a failure comes back on the next run with the same standard library.
  std::mt19937 rng(83);
  // Neighbouring keys, keys that differ in one high bit, and random ones.
  std::vector<uint32_t> indexes = {1, 2, 3, 4, 7, 8, 15, 16, 17, 255, 256, 257, 1023, 1024, 4095, 8191, 8192, 15000};
  // Tops the list up to 40 different indexes. The random range overlaps the fixed list, hence the
  // search for duplicates.
  while (indexes.size() < 40) {
    uint32_t i = std::uniform_int_distribution<uint32_t>(50, 15000)(rng);
    if (std::find(indexes.begin(), indexes.end(), i) == indexes.end()) indexes.push_back(i);
  }
  // Sized once and not grown afterwards, because attached units are referred to by address and
  // must not move.
  std::vector<unit> units(indexes.size());
  // Detaches the units on every way out, including the early returns of failed assertions, since
  // the fixture knows just a_ and b_. It is declared after the vector and so is destroyed before
  // it.
  struct detach_all {
    std::vector<unit> &u;
    ~detach_all() {
      for (unit &x : u) detach(x);
    }
  } guard{units};
  // The offset keeps these units clear of the fixture's 41 and 42: the lowest index becomes 1001.
  for (size_t i = 0; i < indexes.size(); i++) attach(units[i], indexes[i] + 1000);
  ASSERT_FALSE(HasFailure());
  const struct in_addr groups[] = {in(239, 0, 0, 1), in(232, 5, 6, 7), in(225, 1, 2, 3)};
  struct held {
    int uses = 0;
    in_grentry *e = nullptr;
  };
  std::map<std::pair<int, uint32_t>, held> model;

  // Compares the kernel's members of one group with the model. A failed ASSERT in here leaves just
  // the lambda, so the loop below has to look at HasFatalFailure() itself.
  auto check = [&](int gi) {
    int members = 0;
    rtentry_t *rt = group_route(groups[gi]);
    for (uint32_t idx : indexes) {
      const held &h = model[{gi, idx + 1000}];
      // Counted before the test for a missing route, so a route that vanished while the model
      // still has members is caught after the loop.
      members += h.uses > 0;
      if (rt == nullptr) continue;
      in_grentry *e = in_mgroup_lookup(rt->rt_nh, idx + 1000);
      ASSERT_EQ(e != nullptr, h.uses > 0) << "unit " << idx + 1000;
      if (e != nullptr) {
        EXPECT_EQ(e, h.e);
        EXPECT_EQ(e->ge_uses, h.uses);
      }
    }
    ASSERT_EQ(rt != nullptr, members > 0);
    if (rt != nullptr)
      EXPECT_EQ(reinterpret_cast<in_mgroup_nh *>(rt->rt_nh)->mg_members, static_cast<uint32_t>(members));
  };
  for (int step = 0; step < 3000; step++) {
    int gi = std::uniform_int_distribution<int>(0, 2)(rng);
    uint32_t idx = indexes[std::uniform_int_distribution<size_t>(0, indexes.size() - 1)(rng)] + 1000;
    held &h = model[{gi, idx}];
    // A unit that holds the group leaves half the time and otherwise joins again, so use counts
    // rise above one. A unit without it joins.
    if (h.uses > 0 && std::uniform_int_distribution<int>(0, 9)(rng) < 5) {
      in_remgroup(h.e);
      // After the last use the entry is gone, and a later join may return another address, so the
      // old pointer must not be compared.
      if (--h.uses == 0) h.e = nullptr;
    } else {
      in_grentry *e = join(groups[gi], idx);
      ASSERT_NE(e, nullptr);
      if (h.e != nullptr) EXPECT_EQ(e, h.e);
      h.e = e;
      h.uses++;
    }
    check(gi);
    if (HasFatalFailure()) return;
  }
  // Gives back every remaining use, so that the routes and unit records are gone before the units
  // are detached.
  for (auto &[k, h] : model)
    while (h.uses-- > 0) in_remgroup(h.e);
  for (int gi = 0; gi < 3; gi++) EXPECT_EQ(group_route(groups[gi]), nullptr);
  for (uint32_t idx : indexes) EXPECT_EQ(in_ifmulti_lookup(idx + 1000), nullptr);
}

TEST_F(mcast, GroupRoutesByRequest) {
  const struct in_addr joined = in(239, 1, 1, 1), bare = in(239, 2, 2, 2);
  rtentry_t *rt = nullptr, *again = nullptr;
  ASSERT_EQ(in_mgroup(t_, 1, 32, key(bare), &rt), 0);
  // Adding a group that is already there succeeds and returns the same route, with no second
  // report.
  ASSERT_EQ(in_mgroup(t_, 1, 32, key(bare), &again), 0);
  EXPECT_EQ(rt, again);
  in_grentry *e = join(joined, kUnitA);
  ASSERT_EQ(g_reports.size(), 2u);

  // A group with members cannot be deleted by request; the route goes with its last leave.
  EXPECT_EQ(in_mgroup(t_, 3, 32, key(joined), &again), EADDRINUSE);
  EXPECT_NE(group_route(joined), nullptr);

  // Get-next from 224.0.0.0/4 walks the table in order.
  ASSERT_EQ(in_mgroup(t_, 5, 0, nullptr, &again), 0);
  EXPECT_EQ(again, group_route(joined));
  ASSERT_EQ(in_mgroup(t_, 5, 32, key(joined), &again), 0);
  EXPECT_EQ(again, rt);
  EXPECT_EQ(in_mgroup(t_, 5, 32, key(bare), &again), ENOENT);

  EXPECT_EQ(in_mgroup(t_, 3, 32, key(bare), &again), 0);
  EXPECT_EQ(group_route(bare), nullptr);
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[2].op, 3);
  EXPECT_EQ(g_reports[2].group, 0xef020202u);
  in_remgroup(e);
}

TEST_F(mcast, ReplicatedDeleteNamingAnotherNextHopIsCountedAndIgnored) {
  const struct in_addr g = in(239, 4, 4, 4);
  rtentry_t *rt = nullptr, *out = nullptr;
  ASSERT_EQ(in_mgroup(t_, 1, 32, key(g), &rt), 0);
  uint32_t before = in_mgroup_nh_duplicate_delete;

  struct rtcb rp{};
  struct if_idx_obj addi[42] = {};
  // Names a next hop index one above the route's own, so the request refers to a different next
  // hop.
  addi[0] = {9, 0, rt->rt_nh->rnh_index + 1};
  struct rtcb *saved = rtcb_enter(&rp, 13, 3);
  rp.rtcb_addi = addi;
  rp.rtcb_addi_valid = 1;
  // Set for this one call and cleared before the checks, so that no other request is treated as
  // replicated.
  qrv_cap_p->replica = 1;
  // Success is returned although nothing is deleted; the counter alone tells the difference.
  EXPECT_EQ(in_mgroup(t_, 3, 32, key(g), &out), 0);
  qrv_cap_p->replica = 0;
  rtcb_leave(&rp, saved);

  EXPECT_EQ(in_mgroup_nh_duplicate_delete, before + 1);
  EXPECT_EQ(group_route(g), rt);
  // The same delete outside replication removes the route and leaves the counter alone.
  EXPECT_EQ(in_mgroup(t_, 3, 32, key(g), &out), 0);
  EXPECT_EQ(group_route(g), nullptr);
  EXPECT_EQ(in_mgroup_nh_duplicate_delete, before + 1);
}

TEST_F(mcast, AFamilyInAnotherTableMeetsTheUnitsGroups) {
  in_grentry *e = join(in(239, 1, 1, 1), kUnitA);
  iff_t other{};
  other.iff_af = AF_INET_CODE;
  other.iff_rtb_id = 7;
  // The unit's groups are in table 0, so a family in table 7 is refused while one in table 0
  // passes.
  EXPECT_EQ(in_mcast_check_iff(&other, &a_.ifl), EEXIST);
  other.iff_rtb_id = 0;
  EXPECT_EQ(in_mcast_check_iff(&other, &a_.ifl), 0);
  EXPECT_EQ(in_mcast_check_iff(&other, &b_.ifl), 0);
  in_remgroup(e);
}

TEST_F(mcast, GroupTrafficGoesToTheTargetAndDudGroupsAreSkipped) {
  const struct in_addr g = in(239, 5, 5, 5);
  in_grentry *e = join(g, kUnitA);
  rtentry_t *rt = group_route(g);
  ASSERT_NE(rt, nullptr);
  rnh_t *nh = rt->rt_nh;
  EXPECT_EQ(in_mgroup_target(nh), nullptr);
  EXPECT_EQ(in_dud_mgroup(nh), 0);

  rnh_t resolve{};
  resolve.rnh_type = RNH_RESOLVE;
  // Sets the group's target, which takes a reference on it; the route then counts as a dud group.
  EXPECT_EQ(in_mgroup_change(nullptr, 2, rt, &resolve), 1);
  EXPECT_EQ(in_mgroup_target(nh), &resolve);
  EXPECT_EQ(resolve.rnh_refcnt, 1u);
  EXPECT_EQ(in_dud_mgroup(nh), 1);
  // Traffic of a group with a target goes to the target, received or not.
  static int handed;
  // Static so that the lambda needs no capture and can serve as a plain function pointer. It is
  // reset here because it would keep its count if the test is repeated.
  handed = 0;
  resolve.rnh_output = [](rnh_t *, struct mbuf *m, int) {
    handed++;
    m_freem(m);
    return 0;
  };
  const bytes pkt = igmp_msg(0x16, 0, g);
  // kUnitB is not a member, yet its packet is handed over too: membership does not matter while a
  // target is set.
  for (uint32_t rcvif : {kUnitA, kUnitB}) {
    struct mbuf *m = igmp_packet(rcvif, in(10, 0, 0, 9), g, pkt);
    EXPECT_EQ(nh->rnh_output(nh, m, 1), 0);
  }
  EXPECT_EQ(handed, 2);
  rnh_t mdiscard{};
  mdiscard.rnh_type = RNH_MDISCARD;
  // A discard next hop clears the target and is not kept itself: the old reference is dropped and
  // none is taken. This also takes `resolve`, a local, out of the group before the test returns.
  EXPECT_EQ(in_mgroup_change(nullptr, 2, rt, &mdiscard), 1);
  EXPECT_EQ(in_mgroup_target(nh), nullptr);
  EXPECT_EQ(resolve.rnh_refcnt, 0u);
  EXPECT_EQ(mdiscard.rnh_refcnt, 0u);
  // Without one, a unit that is no member receives nothing.
  EXPECT_EQ(nh->rnh_output(nh, igmp_packet(kUnitB, in(10, 0, 0, 9), g, pkt), 1), EHOSTUNREACH);
  EXPECT_EQ(handed, 2);
  in_remgroup(e);
}

// ---- IGMP ----

class igmp : public mcast {};

struct parsed {
  uint8_t vhl, ttl, proto, type, code;
  uint16_t len;
  bytes option;
  // Left in network order, to compare directly with be() and s_addr; len is converted to host
  // order.
  uint32_t src, dst, group;
  bool sums_good;
};

parsed parse(const sent_msg &s) {
  parsed p{};
  const bytes &b = s.b;
  EXPECT_EQ(b.size(), 32u);
  // The size check above does not stop the function, so a short message returns zeroed fields and
  // is not read past its end.
  if (b.size() < 32) return p;
  p.vhl = b[0];
  p.len = static_cast<uint16_t>(b[2] << 8 | b[3]);
  p.ttl = b[8];
  p.proto = b[9];
  memcpy(&p.src, &b[12], 4);
  memcpy(&p.dst, &b[16], 4);
  p.option.assign(b.begin() + 20, b.begin() + 24);
  p.type = b[24];
  p.code = b[25];
  memcpy(&p.group, &b[28], 4);
  // A sum over data that includes its own checksum is zero. The 24-byte IP header and the 8-byte
  // message are summed apart.
  p.sums_good = cksum(bytes(b.begin(), b.begin() + 24)) == 0 && cksum(bytes(b.begin() + 24, b.end())) == 0;
  return p;
}

TEST_F(igmp, AJoinReportsAtOnceAndOnceMoreWithinTenSeconds) {
  const struct in_addr g = in(239, 1, 1, 1);
  uint16_t id = ip_id;
  uint32_t start = tenths();
  in_grentry *e = join(g, kUnitA);
  std::vector<sent_msg> s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  parsed p = parse(s[0]);
  // Version 4 with a header of six words, 24 bytes: the usual 20 and the 4 of the router alert
  // option.
  EXPECT_EQ(p.vhl, 0x46);
  EXPECT_EQ(p.len, 32);
  EXPECT_EQ(p.ttl, 1);
  EXPECT_EQ(p.proto, 2);
  EXPECT_EQ(p.option, (bytes{0x94, 0x04, 0x00, 0x00}));
  EXPECT_EQ(p.type, 0x16);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.dst, g.s_addr);
  EXPECT_EQ(p.group, g.s_addr);
  EXPECT_EQ(p.src, be(10, 0, 0, 1));
  EXPECT_TRUE(p.sums_good);
  EXPECT_EQ(s[0].out_unit, kUnitA);
  EXPECT_EQ(s[0].rcvif, 0u);
  EXPECT_EQ(ip_id, static_cast<uint16_t>(id + 1));

  // 100 tenths are the ten seconds within which the repeat must come.
  advance_tenths(100);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(parse(s[0]).type, 0x16);
  EXPECT_LE(s[0].at, start + 100);
  EXPECT_EQ(e->ge_time, 0u);  // idle
  advance_tenths(300);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(counted(&igmpstat::igmps_reports_sent), 2u);

  in_remgroup(e);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  p = parse(s[0]);
  EXPECT_EQ(p.type, 0x17);
  EXPECT_EQ(p.dst, be(224, 0, 0, 2));
  EXPECT_EQ(p.group, g.s_addr);
}

TEST_F(igmp, QueriesRescheduleOnlyWhatIsDueLater) {
  const struct in_addr g1 = in(239, 1, 1, 1), g2 = in(239, 2, 2, 2), g3 = in(239, 3, 3, 3);
  in_grentry *idle = join(g1, kUnitA);
  // Lets the first group's repeat run out so that it is idle, while the two joined next still have
  // theirs pending.
  advance_tenths(100);
  ASSERT_EQ(idle->ge_time, 0u);
  in_grentry *pending = join(g2, kUnitA);
  in_grentry *other = join(g3, kUnitA);
  take_sent();
  uint32_t was = pending->ge_time, other_was = other->ge_time;

  struct {
    uint8_t code;
  } const responses[] = {{100}, {30}, {5}};
  // Response times in tenths, 10 s, 3 s and 0.5 s. They shrink so that a later query can find a
  // timer beyond its deadline.
  for (auto r : responses) {
    SCOPED_TRACE(r.code);
    uint32_t q = tenths();
    was = pending->ge_time;
    igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 9), in(224, 0, 0, 1), igmp_msg(0x11, r.code, in(0, 0, 0, 0))), 20);
    EXPECT_GT(idle->ge_time, q);
    EXPECT_LE(idle->ge_time, q + r.code);
    // A report already due by the new deadline stays where it is; a later one is pulled in to meet
    // it.
    if (was <= q + r.code)
      EXPECT_EQ(pending->ge_time, was);
    else
      EXPECT_LE(pending->ge_time, q + r.code);
    EXPECT_GT(pending->ge_time, 0u);
  }
  EXPECT_EQ(counted(&igmpstat::igmps_queries), 3u);
  EXPECT_EQ(g_raw.size(), 3u);

  // The reports come by the last query's deadline, one per group: the
  // timer counts from the whole tenth and adds up to a tenth of jitter, so
  // a report re-armed late in a tenth may come up to two tenths after it.
  advance_tenths(7);
  std::vector<sent_msg> s = take_sent();
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(in_ifmulti_lookup(kUnitA)->inm_idle_count, 3);

  // A group query moves that group alone.
  uint32_t q = tenths();
  igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 9), g3, igmp_msg(0x11, 20, g3)), 20);
  EXPECT_GT(other->ge_time, q);
  EXPECT_LE(other->ge_time, q + 21);
  EXPECT_EQ(idle->ge_time, 0u);
  EXPECT_EQ(pending->ge_time, 0u);
  advance_tenths(25);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(parse(s[0]).group, g3.s_addr);
  (void)other_was;
  in_remgroup(idle);
  in_remgroup(pending);
  in_remgroup(other);
}

TEST_F(igmp, VersionOneQueries) {
  const struct in_addr g = in(239, 1, 1, 1), anchor_group = in(239, 9, 9, 9);
  // Type 0x11 with a code of zero is a version 1 query.
  auto general_v1 = [](struct in_addr dst) {
    igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 9), dst, igmp_msg(0x11, 0, in(0, 0, 0, 0))), 20);
  };
  // Not to 224.0.0.1: invalid, yet raw sockets see it.
  general_v1(g);
  EXPECT_EQ(counted(&igmpstat::igmps_bad_queries), 0u);  // no record on the unit yet: not judged
  in_grentry *anchor = join(anchor_group, kUnitA);  // keeps the unit's record
  in_grentry *e = join(g, kUnitA);
  general_v1(g);
  EXPECT_EQ(counted(&igmpstat::igmps_bad_queries), 1u);
  EXPECT_EQ(g_raw.size(), 2u);
  // The invalid query must not switch the unit to version 1.
  EXPECT_EQ(in_ifmulti_lookup(kUnitA)->inm_v1_until, 0u);
  advance_tenths(100);
  take_sent();

  // A valid one: every membership reports within 10 s, as version 1.
  uint32_t q = tenths();
  general_v1(in(224, 0, 0, 1));
  EXPECT_EQ(counted(&igmpstat::igmps_bad_queries), 1u);
  EXPECT_EQ(counted(&igmpstat::igmps_queries), 2u);
  EXPECT_LE(e->ge_time, q + 100);
  advance_tenths(100);
  std::vector<sent_msg> s = take_sent();
  // One for the anchor group and one for g.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(parse(s[0]).type, 0x12);
  EXPECT_EQ(parse(s[1]).type, 0x12);

  // Joins report as version 1 and leaves stay unsent for 9 minutes.
  const struct in_addr g2 = in(239, 2, 2, 2);
  in_grentry *e2 = join(g2, kUnitA);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(parse(s[0]).type, 0x12);
  in_remgroup(e2);
  EXPECT_TRUE(take_sent().empty());
  // 9 minutes are 5400 tenths, so this stops one tenth before the version 1 period ends and the
  // leave is still withheld.
  advance_tenths(q + 5399 - tenths());
  in_remgroup(e);
  EXPECT_TRUE(take_sent().empty());

  // The last tenth ends the period: the join reports as version 2 and the leave is sent again.
  advance_tenths(1);
  e = join(g, kUnitA);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(parse(s[0]).type, 0x16);
  in_remgroup(e);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(parse(s[0]).type, 0x17);
  in_remgroup(anchor);
}

TEST_F(igmp, AnotherHostsReportSuppressesOursAndTheLeave) {
  const struct in_addr g = in(239, 1, 1, 1);
  in_grentry *e = join(g, kUnitA);
  take_sent();
  igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 9), g, igmp_msg(0x16, 0, g)), 20);
  EXPECT_EQ(counted(&igmpstat::igmps_reports), 1u);
  EXPECT_EQ(counted(&igmpstat::igmps_group_reports), 1u);
  EXPECT_EQ(e->ge_time, 0u);
  // 15 s, beyond the ten in which a repeat would have come, so the silence shows that the timer
  // was stopped.
  advance_tenths(150);
  EXPECT_TRUE(take_sent().empty());
  in_remgroup(e);
  EXPECT_TRUE(take_sent().empty());

  // Our own report, looped back, suppresses nothing.
  e = join(g, kUnitA);
  take_sent();
  // The source is the unit's own address, so the report is not taken for another host's: the timer
  // keeps running and the later leave is sent.
  igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 1), g, igmp_msg(0x16, 0, g)), 20);
  EXPECT_EQ(counted(&igmpstat::igmps_group_reports), 1u);
  EXPECT_NE(e->ge_time, 0u);
  in_remgroup(e);
  EXPECT_EQ(take_sent().size(), 1u);

  // Reports of groups not joined here: a non-group address is bad.
  e = join(g, kUnitA);
  igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 9), in(239, 9, 9, 9), igmp_msg(0x16, 0, in(239, 9, 9, 9))), 20);
  igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 9), in(10, 9, 9, 9), igmp_msg(0x12, 0, in(10, 9, 9, 9))), 20);
  EXPECT_EQ(counted(&igmpstat::igmps_bad_reports), 1u);
  // All four reports received in this test are counted, our own and the bad one included, and all
  // four reach raw sockets.
  EXPECT_EQ(counted(&igmpstat::igmps_reports), 4u);
  EXPECT_EQ(g_raw.size(), 4u);
  in_remgroup(e);
}

TEST_F(igmp, MessagesThatFailTheirChecks) {
  in_grentry *e = join(in(239, 1, 1, 1), kUnitA);
  bytes good = igmp_msg(0x16, 0, in(239, 7, 7, 7));
  bytes bad = good;
  bad[2] ^= 0x40;
  // A 20-byte PIM version 1 register whose first 8 bytes sum to zero.
  bytes pim = {0x14, 0x01, 0, 0, 1, 2, 3, 4};
  uint16_t s = cksum(pim);
  // Stores a sum over the first 8 bytes alone; the 12 bytes added next are not covered by it.
  pim[2] = static_cast<uint8_t>(s >> 8);
  pim[3] = static_cast<uint8_t>(s);
  for (int i = 0; i < 12; i++) pim.push_back(static_cast<uint8_t>(0x30 + i));
  bytes not_pim = pim;
  not_pim[0] = 0x13;
  // The old checksum is cleared first, or it would be summed into the new one. The changed type is
  // then the reason for the refusal and not a stale sum.
  not_pim[2] = 0, not_pim[3] = 0;
  s = cksum(bytes(not_pim.begin(), not_pim.begin() + 8));
  not_pim[2] = static_cast<uint8_t>(s >> 8);
  not_pim[3] = static_cast<uint8_t>(s);
  // Makes sure the sum over all 20 bytes fails, so that the register can pass by the 8-byte rule
  // alone.
  ASSERT_NE(cksum(pim), 0);
  struct check {
    const char *what;
    bytes msg;
    uint32_t too_short, bad_sum, delivered;
  } const cases[] = {
      {"a good report", good, 0, 0, 1},
      {"a bad sum", bad, 0, 1, 0},
      {"a PIM register summed over its first 8 bytes", pim, 0, 0, 1},
      {"another type summed the same way", not_pim, 0, 1, 0},
      {"7 bytes", bytes(good.begin(), good.begin() + 7), 1, 0, 0},
  };
  for (const check &c : cases) {
    SCOPED_TRACE(c.what);
    // The baseline is taken again for each case, so the expected counts are those of one message.
    stats_ = igmpstat;
    g_raw.clear();
    igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 9), in(239, 7, 7, 7), c.msg), 20);
    EXPECT_EQ(counted(&igmpstat::igmps_received), 1u);
    EXPECT_EQ(counted(&igmpstat::igmps_too_short), c.too_short);
    EXPECT_EQ(counted(&igmpstat::igmps_bad_checksum), c.bad_sum);
    EXPECT_EQ(g_raw.size(), c.delivered);
  }
  // A total length beyond what arrived is short, not read past the packet.
  stats_ = igmpstat;
  g_raw.clear();
  struct mbuf *m = igmp_packet(kUnitA, in(10, 0, 0, 9), in(239, 7, 7, 7), good);
  // Raises the low byte of the IP total length from 28 to 32 while 28 bytes are present.
  mtod(m, uint8_t *)[3] += 4;
  igmp_input(m, 20);
  EXPECT_EQ(counted(&igmpstat::igmps_too_short), 1u);
  EXPECT_TRUE(g_raw.empty());
  in_remgroup(e);
}

TEST_F(igmp, AUnitReceivingAllMulticastStaysSilent) {
  const struct in_addr g = in(239, 1, 1, 1);
  in_grentry *before = join(g, kUnitA);
  take_sent();
  // Operation 1 switches the unit to all multicast: the filter gets the 4-bit prefix and pending
  // reports are cancelled.
  ASSERT_EQ(ip_ifmulticast(t_, &a_.fam, 1), 0);
  ASSERT_FALSE(g_filters.empty());
  EXPECT_EQ(g_filters.back().plen, 4);
  EXPECT_EQ(before->ge_time, 0u);
  in_grentry *during = join(in(239, 2, 2, 2), kUnitA);
  igmp_input(igmp_packet(kUnitA, in(10, 0, 0, 9), in(224, 0, 0, 1), igmp_msg(0x11, 50, in(0, 0, 0, 0))), 20);
  // 20 s, well past the 5 s the query allows, so the join, the query and the leave are all shown
  // to be silent.
  advance_tenths(200);
  in_remgroup(during);
  EXPECT_TRUE(take_sent().empty());

  // Leaving all-multicast reports every group at once.
  ASSERT_EQ(ip_ifmulticast(t_, &a_.fam, 3), 0);
  std::vector<sent_msg> s = take_sent();
  // One report, for the group still joined; the one joined and left in between is gone. Its timer
  // is set again for the repeat.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(parse(s[0]).type, 0x16);
  EXPECT_NE(before->ge_time, 0u);
  in_remgroup(before);
}

TEST_F(igmp, TheProtocolSwitchCarriesIgmp) {
  // ip_protox turns protocol number 2 into an index into the switch, so both tables have to be
  // right.
  EXPECT_EQ(inetsw[ip_protox[2]].pr_input, igmp_input);
}

}  // namespace

// With the linker's wrap option, calls to rip_input arrive here. C linkage and a place outside the
// unnamed namespace give the symbol the name the linker looks for. It takes over the packet and
// frees it after copying.
extern "C" void __wrap_rip_input(struct mbuf *m, int) {
  g_raw.push_back(mbt::bytes(m));
  m_freem(m);
}
