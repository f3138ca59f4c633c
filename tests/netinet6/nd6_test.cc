// The IPv6 neighbour cache over a test Ethernet family of our own (its
// link slots record what they send and build a 14-byte header), on the
// route layer's IPv6 table 0, with a virtual clock: the uptime the entries
// read and the callout wheel advance together, tick by tick.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/qrv_syscaps.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "../netinet/ip_bytes.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_802filter.h"
#include "net/if_family.h"
#include "net/if_irb.h"
#include "net/if_pred.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6_upper_record.h"
#include "icmp6_error_record.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/nd6.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_output.h"
#include "netpfe/rt_pfe_cont.h"
#include "libkern/itable.h"
#include "kernel_names.h"
#include "nettag/tag_nh.h"
#include "sys/malloc.h"
#include "netrtsock/rtsock.h"
#include "idl/rts_idl.h"
#include "netvpls/vpls_irb.h"
#include "route_start.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/time.h"

using bytes = std::vector<uint8_t>;

namespace {

// ---- the virtual clock ----

struct timeval vclock = {1000, 0};

// The uptime moves before the callout wheel turns, so a callout that runs in this tick reads the
// new time. With hz at 10 a tick adds 100000 microseconds; the tenth brings tv_usec to 1000000,
// which becomes 0 and one more second.
void tick_once() {
  vclock.tv_usec += 1000000 / hz;
  if (vclock.tv_usec >= 1000000) {
    vclock.tv_usec -= 1000000;
    vclock.tv_sec++;
  }
  ticks++;
  softclock(nullptr);
}

// Time passes in single ticks rather than in one jump, so a callout that rearms itself for the
// next second runs again within the same call. At hz 10, advance(30) turns the wheel 300 times.
void advance(uint32_t seconds) {
  for (uint32_t i = 0; i < seconds * uint32_t(hz); i++) tick_once();
}

// ---- the test family's link slots ----

const uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x01};
std::vector<bytes> frames_out;  // what the link output sent, with its header
// Holds the number of the one driver operation that test_driver_nh refuses, 0 for none. The cases
// see 1 when a next hop is made, 2 when a change to it is announced and 3 when it is released.
int driver_fail_op;
std::vector<int> driver_ops;

// The frame is the header stored in the neighbour entry followed by the packet, so a case can see
// which MAC it left with. With a 14-byte header the packet's second byte, its mark, lands at index
// 15 of the frame. The slot owns the packet: it copies the bytes out first and then frees the
// chain.
int test_output(rnh_t *nh, struct mbuf *m, int) {
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  bytes f(nd->nd_l2hdr, nd->nd_l2hdr + nd->nd_l2len);
  bytes p(size_t(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, p.data());
  f.insert(f.end(), p.begin(), p.end());
  frames_out.push_back(f);
  m_freem(m);
  return 0;
}

// Builds destination MAC, own MAC and the IPv6 ethertype 0x86dd, 14 bytes in all, with the
// destination at offset 0. The result tells the caller whether the entry's header really differs.
int test_setrewrite(iff_t *, rnh_t *nh, const void *lladdr, ifd_t *) {
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  uint8_t hdr[14];
  memcpy(hdr, lladdr, 6);
  memcpy(hdr + 6, kOwnMac, 6);
  hdr[12] = 0x86;
  hdr[13] = 0xdd;
  // Compared before the copy below, since afterwards the two headers would be equal. An entry
  // without a header has length 0 and so counts as changed whatever its bytes hold.
  bool changed = nd->nd_l2len != 14 || memcmp(nd->nd_l2hdr, hdr, 14) != 0;
  memcpy(nd->nd_l2hdr, hdr, 14);
  nd->nd_l2len = 14;
  nd->nd_l2dstoff = 0;
  return changed;
}

// Puts a new source MAC into bytes 6 to 11 and leaves the destination alone. An entry that has no
// header yet is skipped, because a length of 0 means there is nothing to rewrite.
void test_setlocal(rnh_t *nh, const void *mac) {
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  if (nd->nd_l2len != 0) memcpy(nd->nd_l2hdr + 6, mac, 6);
}

// The family's neighbour-discovery output: every message as it would
// leave (the link header it was given, the packet), and the last
// solicitation and advertisement read back from the bytes.
struct nd_frame {
  // The header stays empty when the caller passes none; the ASolicitationTakesTheEntrysHeader case
  // relies on this split to look at the link header apart from the packet.
  bytes hdr, pkt;
};
std::vector<nd_frame> nd_out;
struct {
  uint32_t count;
  bool unicast;
  uint8_t target[16];
} ns_last;
struct {
  uint32_t count;
  int flags;
  uint8_t dst[16], target[16];
  bool has_lladdr;
  uint8_t lladdr[6];
} na_last;

// Reads messages by fixed offsets: the IPv6 header takes 40 bytes, so the ICMPv6 type is at 40,
// the flags at 44, the target at 48 to 63 and the first option at 64. A message of either type
// therefore has at least 64 bytes, and shorter or other packets are kept in nd_out without
// touching the two summaries.
int test_ndoutput(iff_t *, struct mbuf *m, int hdrlen, const void *hdr) {
  nd_frame f;
  if (hdr != nullptr && hdrlen > 0)
    f.hdr.assign(static_cast<const uint8_t *>(hdr), static_cast<const uint8_t *>(hdr) + hdrlen);
  f.pkt.resize(size_t(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, f.pkt.data());
  m_freem(m);
  const bytes &p = f.pkt;
  if (p.size() >= 64 && p[6] == 58 && p[40] == 135) {
    ns_last.count++;
    // Byte 24 opens the destination address, and 0xff there marks a multicast group, so any other
    // value counts as a unicast solicitation.
    ns_last.unicast = p[24] != 0xff;
    memcpy(ns_last.target, &p[48], 16);
  } else if (p.size() >= 64 && p[6] == 58 && p[40] == 136) {
    na_last.count++;
    na_last.flags = p[44];
    memcpy(na_last.dst, &p[24], 16);
    memcpy(na_last.target, &p[48], 16);
    // The link-layer address option takes 8 bytes, type, length and six of MAC, which makes the
    // message 72 bytes long. Without it the lladdr bytes of an earlier advertisement stay in
    // place, so a case has to look at has_lladdr first.
    na_last.has_lladdr = p.size() >= 72 && p[64] == 2;
    if (na_last.has_lladdr) memcpy(na_last.lladdr, &p[66], 6);
  }
  nd_out.push_back(f);
  return 0;
}

// Multicast the family sends: the family and the packet.
std::vector<std::pair<iff_t *, bytes>> mcast_out;
// Records the family it was called for next to the packet, because the multicast case is about
// which family a packet leaves through and not just that it leaves.
int test_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  bytes p(size_t(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, p.data());
  m_freem(m);
  mcast_out.emplace_back(iff, p);
  return 0;
}

// The operation is noted even when it is refused, so a case that expects a refusal can still see
// that the driver was asked. A refusal is reported as ENOBUFS; callers that answer with another
// error have translated it.
int test_driver_nh(int op, rnh_t *) {
  driver_ops.push_back(op);
  return op == driver_fail_op ? ENOBUFS : 0;
}
uint32_t l2room = 14;  // the header room of new entries
// Read through the variable at call time, so a fixture can enlarge the room before it makes an
// entry. The IRB fixture sets 22, which fits the 12 bytes of two MACs, two 4-byte tags and the
// 2-byte ethertype.
int test_getl2len(iff_t *) { return int(l2room); }

const struct iff_procs test_procs = {
    .nhresolve = nd6_nhresolve,
    .moutput = test_moutput,
    .nhfree = nd6_nhfree,
    .getrewrite = nd6_getrewrite,
    .output = test_output,
    .arpoutput = test_ndoutput,
    .setrewrite = test_setrewrite,
    .setlocal = test_setlocal,
    .driver_nh = test_driver_nh,
    .getl2len = test_getl2len,
};

// Fills 16-bit groups from the left in network order and leaves the rest zero, so a three-group
// list is a /48-style prefix with an empty tail. There is no shorthand for zeros in the middle:
// they have to be written out, and at most eight groups fit.
bytes a6(std::initializer_list<unsigned> groups) {
  bytes a(16, 0);
  int i = 0;
  for (unsigned g : groups) {
    a[size_t(2 * i)] = uint8_t(g >> 8);
    a[size_t(2 * i + 1)] = uint8_t(g);
    i++;
  }
  return a;
}

// Both neighbours lie inside the first /64 that SetUp adds, so resolving them goes through its
// route. They differ in the last group alone.
const bytes kNbr = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 5}), kNbr2 = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 6});
const bytes kLinkLocal = a6({0xfe80, 0, 0, 0, 0, 0, 0, 5});
// The last bytes differ, 0x0a and 0x0b, and mac_str prints just that byte, which is why the IRB
// cases speak of "a" and "b".
const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0xa}, kMacB[6] = {0x02, 0, 0, 0, 0, 0xb};

}  // namespace

// The linker's wrap option sends calls of getmicrouptime here, so expiry times are computed from
// the virtual clock. Together with the tick count moved in tick_once, entries and callouts agree
// on the time.
extern "C" void __wrap_getmicrouptime(struct timeval *tv) { *tv = vclock; }

// The next hops' replication records are refused while a case says so, as
// an interrupt without memory refuses them.
namespace {
bool records_refused;
}  // namespace
extern "C" int __real_rts_rnh_ifstate_attach(rnh_t *rnh);
// The refusal happens before the real function runs, so nothing has been attached when the caller
// starts to undo its work.
extern "C" int __wrap_rts_rnh_ifstate_attach(rnh_t *rnh) {
  return records_refused ? ENOMEM : __real_rts_rnh_ifstate_attach(rnh);
}

// Detection's start and stop are noted before they run.
namespace {
// The two counters add up while ifa and delay hold the latest call. Deleting an address also sets
// ifa, so a case reads ifa before it deletes something.
struct dad_record {
  uint32_t starts, deletes;
  ifa_t *ifa;
  int delay;
} nd6_dad_last;
}  // namespace
extern "C" void __real_nd6_dad_start(ifa_t *ifa, int delay);
extern "C" void __real_nd6_dad_delete(ifa_t *ifa);
extern "C" void __wrap_nd6_dad_start(ifa_t *ifa, int delay) {
  nd6_dad_last.starts++;
  nd6_dad_last.ifa = ifa;
  nd6_dad_last.delay = delay;
  __real_nd6_dad_start(ifa, delay);
}
extern "C" void __wrap_nd6_dad_delete(ifa_t *ifa) {
  nd6_dad_last.deletes++;
  nd6_dad_last.ifa = ifa;
  __real_nd6_dad_delete(ifa);
}

namespace {

constexpr uint32_t kIfIndex = 5;

// The base of the neighbour cases: one Ethernet device with one unit and one IPv6 family, and two
// /64 routes whose next hops clone neighbours. The family is not attached to neighbour discovery,
// so it has no parameters of its own and its entries age by the defaults, such as 30 seconds
// reachable. Derived fixtures add a second, attached family beside it.
class nd6 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wheel belongs to the process while the fixture is built anew for each case, so a static
    // flag keeps it from being set up twice. The same holds for nd6_init, which has its own flag.
    static bool wheel;
    if (!wheel) kern_timeout_callwheel_init();
    wheel = true;
    hz = 10;
    tick = 1000000 / hz;
    route_layer_start(true);
    mbuf_zones_start();
    if (!nd6_init_done) nd6_init();
    // The media class set after this makes the device count as Ethernet-like; route requests on a
    // device of class 0 are turned down, as one of the cases checks.
    dev_ = h_.device("ge-0/0/0", 5);
    dev_->ifd_media.ifm_class = 3;  // Ethernet
    unit_ = h_.unit(dev_, 0, kIfIndex);
    fam_ = h_.family(unit_, IF_AF_INET6, 0);
    fam_->iff_procs = &test_procs;
    rtb_ = rt_table_get(IF_AF_INET6, 0);
    ASSERT_NE(rtb_, nullptr);
    static const struct rtr_parameters params = {128, 0, 0};
    // The order counts: resolve() takes index 0 for global addresses and index 1 for link-local
    // ones.
    for (const bytes &net : {a6({0x2001, 0xdb8, 1}), a6({0xfe80})}) {
      rtentry_t *rt = rtr_add(rtb_, 64, net.data(), kIfIndex, 7, 0, nullptr, &params, nd6_resolve, nullptr);
      ASSERT_NE(rt, nullptr);
      // Ties the subnet's next hop to the test family, whose slots record what is sent for the
      // neighbours cloned from it.
      rt->rt_nh->rnh_iff = fam_;
      subnets_.push_back(rt);
    }
    // The records are emptied after the routes are made, so a case starts from zero and sees just
    // what its own steps produce.
    frames_out.clear();
    driver_ops.clear();
    kmem::log().clear();
    ns_last = {};
    na_last = {};
    nd_out.clear();
    mcast_out.clear();
    ip6_forwarding = 0;
    // What the solicitations of a family without addresses of its own go
    // from: the table's default local address.
    saved_local_ = rtb_->rtb_addr;
    // The table keeps a pointer into this fixture, so TearDown has to put the old address back
    // before the object goes.
    rtb_->rtb_addr = reinterpret_cast<struct sockaddr *>(&table_local_);
    ip6_icmp6_last = {};
    // Taken once the layers are up. TearDown compares against it after the entries are freed,
    // which turns a held packet that was lost track of into a failure of the case.
    mbufs_ = uma_zone_in_use(zone_mbuf);
    saved_threshold_ = nd6_cache_size_threshold;
    saved_maxheld_ = nd6_maxheld;
  }
  // Neighbours go before the subnets they were cloned from, and both before the packet count is
  // compared, since freeing an entry also frees the packets it holds. The global settings are
  // reset last because they outlive the fixture.
  void TearDown() override {
    for (int l = 0; l < 2; l++)
      while (struct nd6nh *nd = ndnh_lists[l].head) {
        // An entry that others still refer to is kept as a reject instead of freed. Cutting the
        // count to one makes the free complete; an entry left at the head of its list would keep
        // this loop going.
        nd->nd_rnh.rnh_refcnt = nd->nd_rnh.rnh_refcnt > 1 ? 1 : nd->nd_rnh.rnh_refcnt;
        nd6_free(nd, ND6_FREE_ROUTE);
      }
    for (rtentry_t *rt : subnets_) rtr_delete(rtb_, rt);
    rtb_->rtb_addr = saved_local_;
    EXPECT_EQ(uma_zone_in_use(zone_mbuf), mbufs_) << "no packet kept";
    nd6_secure_mode = 0;
    nd6_maxnudhint = 0;
    nd6_holdpkts = 5;
    nd6_cache_size_threshold = saved_threshold_;
    nd6_maxheld = saved_maxheld_;
    records_refused = false;
    driver_fail_op = 0;
    nd6_stats = {};
    l2room = 14;
  }
  // The types argument carries two route types, one per nibble: 9, an ordinary host route, and 12,
  // the same route while its unit or layer-2 unit is down. 12 * 16 + 9 therefore finds the
  // neighbour in either condition.
  rtentry_t *host(const bytes &a) { return ip6_rtfind(a.data(), 12 * 16 + 9, kIfIndex, 0, 0, rtb_); }
  // The cast works because the next hop is the first member of the neighbour entry. An address
  // without a host route gives null, which the cases use to show that an entry has gone.
  struct nd6nh *entry(const bytes &a) {
    rtentry_t *rt = host(a);
    return rt != nullptr ? reinterpret_cast<struct nd6nh *>(rt->rt_nh) : nullptr;
  }
  // Clones a neighbour the way a packet's lookup would, and leaves it unresolved. The subnet is
  // picked by the first address byte, 0xfe for link-local, and the prefix length passed is 128, as
  // nd6_resolve panics on a shorter one.
  struct nd6nh *resolve(const bytes &a) {
    rtentry_t *rt = nullptr;
    EXPECT_EQ(nd6_resolve(nullptr, subnets_[a[0] == 0xfe ? 1 : 0]->rt_nh, 0, 128, a.data(), &rt), 0);
    return rt != nullptr ? reinterpret_cast<struct nd6nh *>(rt->rt_nh) : nullptr;
  }
  // Learns a neighbour from its advertisement.
  struct nd6nh *learn(const bytes &a, const uint8_t *mac, int secured = 0) {
    // Type 136 is a neighbour advertisement. The argument after the family is the message's
    // destination, left out here; after the type come its code, the layer-2 unit and whether the
    // message was secured. A result of 1 means accepted, 0 refused. The new entry comes out stale,
    // not reachable.
    EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, a.data(), mac, 6, 136, 0, 0, secured), 1);
    return entry(a);
  }
  // A packet whose first byte marks it.
  static struct mbuf *packet(uint8_t mark) {
    // Builds a bare 40-byte IPv6 header, 0x60 giving version 6. The mark sits in byte 1, where the
    // output paths of these cases leave it alone, so it identifies a packet after it was held and
    // sent.
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    uint8_t b[40] = {0x60};
    b[1] = mark;
    memcpy(mtod(m, uint8_t *), b, sizeof b);
    m->m_len = m->m_pkthdr.len = sizeof b;
    return m;
  }
  // Counts by following the links instead of reading the list's own count, so the two can be
  // checked independently.
  static uint32_t list_len(int l) {
    uint32_t n = 0;
    for (struct nd6nh *nd = ndnh_lists[l].head; nd != nullptr; nd = nd->nd_next) n++;
    return n;
  }

  iftest::hierarchy h_{iftest::started_layer::kept};
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *fam_ = nullptr;
  struct rtb *rtb_ = nullptr;
  std::vector<rtentry_t *> subnets_;
  int64_t mbufs_ = 0;
  int saved_threshold_ = 0, saved_maxheld_ = 0;
  struct sockaddr *saved_local_ = nullptr;
  struct sockaddr_in6 table_local_ = {28, 28, 0, 0, {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}}, 0};
};

// The clock runs like this: solicitations at seconds 1, 2 and 3, and at second 4 the entry gives
// up. One packet is held all that time, and one ICMPv6 destination unreachable, type 1 code 3,
// results. The entry has just its route's reference, which is why it can go.
TEST_F(nd6, AnUnknownNeighbourIsSolicitedThriceThenFreedWithAnUnreachable) {
  struct nd6nh *nd = resolve(kNbr);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_HOLD);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_INCOMPLETE);
  EXPECT_EQ(nd->nd_list, 1);
  EXPECT_EQ(ns_last.count, 0u) << "the first solicitation waits for the timer";
  // The entry's own output function accepts the packet, with result 0, although it has no address
  // to send it to. Success here means taken over, not sent.
  EXPECT_EQ(nd->nd_rnh.rnh_output(&nd->nd_rnh, packet(1), 0), 0);
  EXPECT_EQ(nd->nd_hold.mh_count, 1);
  for (uint32_t n = 1; n <= 3; n++) {
    advance(1);
    EXPECT_EQ(ns_last.count, n);
    EXPECT_FALSE(ns_last.unicast) << "to the solicited-node group";
    EXPECT_EQ(bytes(ns_last.target, ns_last.target + 16), kNbr);
  }
  EXPECT_EQ(ip6_icmp6_last.count, 0u);
  advance(1);
  EXPECT_EQ(ns_last.count, 3u);
  EXPECT_EQ(host(kNbr), nullptr) << "a single-reference entry is freed with its route";
  EXPECT_EQ(ip6_icmp6_last.count, 1u);
  EXPECT_EQ(ip6_icmp6_last.type, 1);
  EXPECT_EQ(ip6_icmp6_last.code, 3) << "address unreachable";
}

TEST_F(nd6, AFailedEntryWithOtherReferencesTurnsReject) {
  struct nd6nh *nd = resolve(kNbr);
  ASSERT_NE(nd, nullptr);
  // A second reference stands for some other user of the next hop. It decides the outcome: the
  // same four seconds that free a lone entry now leave it in place as a reject.
  rnh_hold(&nd->nd_rnh);
  advance(4);
  ASSERT_EQ(entry(kNbr), nd);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_REJECT);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_NOSTATE);
  EXPECT_EQ(nd->nd_rnh.rnh_output, nd6_wait_output) << "packets wait for a new attempt";
  // It is solicited again after nd6_delay, once each time, and stays
  // unreachable until something answers or uses it.
  uint32_t before = ns_last.count;
  // The retries are five seconds apart. After 5 the count is one higher, after 9 still the same,
  // and after 10 higher by two, so both ends of the interval are checked.
  advance(5);
  EXPECT_EQ(ns_last.count, before + 1);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_NOSTATE);
  advance(4);
  EXPECT_EQ(ns_last.count, before + 1) << "nothing in between";
  advance(1);
  EXPECT_EQ(ns_last.count, before + 2);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_NOSTATE);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_REJECT);
  rnh_unhold(&nd->nd_rnh);
}

// The whole life of an idle neighbour, in seconds after the hint: stale at 30, first probe at
// 1230, the next two at 1231 and 1232, freed at 1233. The probes are unicast, since the MAC is
// known, unlike the group solicitations for an unresolved one.
TEST_F(nd6, ReachableTurnsStaleIsProbedAndFreedAfterThreeSilentProbes) {
  struct nd6nh *nd = learn(kNbr, kMacA);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_STALE);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_UNICAST);
  // A forced hint counts as proof that the neighbour answers, so it moves the entry from stale to
  // reachable without any message. Here the route is given; another case passes the address
  // instead.
  nd6_nud_hint(host(kNbr), nullptr, 1);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE);
  advance(30);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_STALE) << "after the reachable time";
  // One second short of the 1200 first, so that a probe sent too early would show up as well as
  // one sent too late.
  advance(1199);
  EXPECT_EQ(ns_last.count, 0u);
  advance(1);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_PROBE) << "probed 1200 s later";
  EXPECT_EQ(ns_last.count, 1u);
  EXPECT_TRUE(ns_last.unicast);
  advance(2);
  EXPECT_EQ(ns_last.count, 3u);
  advance(1);
  EXPECT_EQ(host(kNbr), nullptr) << "three silent probes free it";
  EXPECT_EQ(ip6_icmp6_last.count, 0u) << "no error for a probed entry";
}

TEST_F(nd6, AStaleEntryInUseSendsAtOnceAndIsProbedFiveSecondsLater) {
  struct nd6nh *nd = learn(kNbr, kMacA);
  ASSERT_NE(nd, nullptr);
  // A stale MAC is still good enough to send with, so the packet leaves in this very call. Using
  // the entry is what starts the check: it goes to the delay state, and five quiet seconds later
  // to probing.
  EXPECT_EQ(nd6_output(fam_, &nd->nd_rnh, packet(7), 0), 0);
  ASSERT_EQ(frames_out.size(), 1u);
  EXPECT_EQ(bytes(frames_out[0].begin(), frames_out[0].begin() + 6), bytes(kMacA, kMacA + 6));
  EXPECT_EQ(frames_out[0][15], 7);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_DELAY);
  advance(4);
  EXPECT_EQ(ns_last.count, 0u);
  advance(1);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_PROBE);
  EXPECT_EQ(ns_last.count, 1u);
  EXPECT_TRUE(ns_last.unicast);
}

TEST_F(nd6, ASixthHeldPacketPushesOutTheFirstAndTheRestGoWhenResolved) {
  struct nd6nh *nd = resolve(kNbr);
  ASSERT_NE(nd, nullptr);
  // Packets 1 to 6 meet a limit of five, so packet 1 is dropped and counted, and 2 to 6 stay in
  // order. That is why frame i later carries mark i + 2.
  for (uint8_t i = 1; i <= 6; i++) EXPECT_EQ(nd6_output(fam_, &nd->nd_rnh, packet(i), 0), 0);
  EXPECT_EQ(nd->nd_hold.mh_count, 5);
  EXPECT_EQ(nd6_stats.hold_drops, 1u);
  EXPECT_EQ(ns_last.count, 1u) << "one solicitation until the retransmission time passes";
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, kNbr.data(), kMacB, 6, 136, 0, 0, 0), 1);
  ASSERT_EQ(frames_out.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(frames_out[i][15], i + 2) << "in order, the first gone";
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_UNICAST);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_DELAY) << "sent held packets: delay";
}

// A datagram the router sends to an on-link host it has not met yet: IPv6
// output finds the subnet's resolve next hop, which clones the neighbour;
// the packet waits on it, the solicitation goes out on the next tick and
// the advertisement sends it.
TEST_F(nd6, OutputToAnUnresolvedOnLinkHostClonesTheNeighbourAndSendsOnceResolved) {
  // IPv6 output compares the packet with the family's MTU, which the base fixture leaves unset.
  fam_->iff_mtu = 1500;
  // Forty bytes of IPv6 header in one buffer and eight of UDP in a second, as a datagram from the
  // stack would come. The first buffer's length stays 40 while the packet length becomes 48, and
  // the payload length field holds 8.
  auto datagram = [](uint8_t mark) {
    struct mbuf *m = packet(mark);
    uint8_t *ip6 = mtod(m, uint8_t *);
    ip6[4] = 0;
    ip6[5] = 8;  // the UDP header behind it
    ip6[6] = 17;
    ip6[7] = 64;
    memcpy(ip6 + 8, a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x99}).data(), 16);
    memcpy(ip6 + 24, kNbr.data(), 16);
    struct mbuf *udp = m_getone(M_WAITOK, MT_DATA);
    memset(mtod(udp, uint8_t *), 0, 8);
    udp->m_len = 8;
    m->m_next = udp;
    m->m_pkthdr.len += 8;
    return m;
  };
  // Output reports success for a packet that merely waits. The neighbour did not exist before this
  // call: the subnet's route led to nd6_resolve, which made it and its host route.
  ASSERT_EQ(ip6_output(datagram(1), nullptr, rtb_, nullptr, 0, nullptr), 0);
  struct nd6nh *nd = entry(kNbr);
  ASSERT_NE(nd, nullptr) << "the neighbour is cloned from the subnet";
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_INCOMPLETE);
  EXPECT_EQ(nd->nd_hold.mh_count, 1) << "the packet waits";
  EXPECT_TRUE(frames_out.empty());
  // A second one finds the neighbour's own route and waits beside it.
  ASSERT_EQ(ip6_output(datagram(2), nullptr, rtb_, nullptr, 0, nullptr), 0);
  EXPECT_EQ(nd->nd_hold.mh_count, 2);
  advance(1);
  EXPECT_GE(ns_last.count, 1u);
  EXPECT_EQ(bytes(ns_last.target, ns_last.target + 16), kNbr);
  // The advertisement is what empties the hold queue, in the order the packets came: mark 1 first,
  // then mark 2.
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, kNbr.data(), kMacA, 6, 136, 0, 0, 0), 1);
  ASSERT_EQ(frames_out.size(), 2u) << "both sent once resolved";
  EXPECT_EQ(bytes(frames_out[0].begin(), frames_out[0].begin() + 6), bytes(kMacA, kMacA + 6));
  EXPECT_EQ(frames_out[0][15], 1);
  EXPECT_EQ(frames_out[1][15], 2);
}

// A router advertisement to all nodes with packet info naming the unit:
// the table's all-nodes route leads to its permanent link-multicast next
// hop, whose family is the table's own (no MTU); the packet leaves through
// the family of the unit it was sent on, whose MTU is the one checked.
TEST_F(nd6, MulticastWithPacketInfoLeavesThroughTheNamedUnitsFamily) {
  fam_->iff_mtu = 1500;
  rtentry_t *all = ip6_rtmatch(IP6_RTM_USABLE, a6({0xff02, 0, 0, 0, 0, 0, 0, 1}).data(), kIfIndex, rtb_);
  ASSERT_NE(all, nullptr);
  ASSERT_NE(all->rt_nh, nullptr);
  ASSERT_NE(all->rt_nh->rnh_iff, fam_) << "the permanent next hop is not the unit's";
  // A router advertisement of 40 + 16 bytes in two buffers, type 134 with hop limit 255. It also
  // notes the unit in the packet header, which is what the second send, without a unit in its
  // options, falls back on.
  auto advert = [] {
    struct mbuf *m = packet(0);
    uint8_t *ip6 = mtod(m, uint8_t *);
    ip6[1] = 0;
    ip6[5] = 16;
    ip6[6] = 58;
    ip6[7] = 255;
    memcpy(ip6 + 8, kLinkLocal.data(), 16);
    memcpy(ip6 + 24, a6({0xff02, 0, 0, 0, 0, 0, 0, 1}).data(), 16);
    struct mbuf *ra = m_getone(M_WAITOK, MT_DATA);
    memset(mtod(ra, uint8_t *), 0, 16);
    mtod(ra, uint8_t *)[0] = 134;
    ra->m_len = 16;
    m->m_next = ra;
    m->m_pkthdr.len += 16;
    m->m_pkthdr.nh_idx = kIfIndex;
    return m;
  };
  struct ip6_pktopts opts;
  ip6_initpktopts(&opts);
  opts.ip6po_ifindex = kIfIndex;
  opts.ip6po_hlim = 255;
  ASSERT_EQ(ip6_output(advert(), &opts, rtb_, nullptr, 0, nullptr), 0);
  ASSERT_EQ(mcast_out.size(), 1u);
  EXPECT_EQ(mcast_out[0].first, fam_);
  EXPECT_EQ(mcast_out[0].second[7], 255);
  EXPECT_EQ(mcast_out[0].second[40], 134);
  // Without packet info the packet's output unit stands for the route's.
  struct ip6_pktopts hlim_only;
  ip6_initpktopts(&hlim_only);
  // These options set the hop limit but name no unit, so the family can only come from the
  // packet's own note of its unit.
  hlim_only.ip6po_hlim = 255;
  ASSERT_EQ(ip6_output(advert(), &hlim_only, rtb_, nullptr, 0, nullptr), 0);
  ASSERT_EQ(mcast_out.size(), 2u);
  EXPECT_EQ(mcast_out[1].first, fam_);
  // A unit whose MTU is below the IPv6 minimum refuses it.
  fam_->iff_mtu = 1000;
  // The packet is just 56 bytes and would fit in 1000. It is refused because 1000 is less than the
  // 1280 bytes IPv6 asks of a link, and the multicast slot is not reached.
  EXPECT_EQ(ip6_output(advert(), &opts, rtb_, nullptr, 0, nullptr), EMSGSIZE);
  EXPECT_EQ(mcast_out.size(), 2u);
}

TEST_F(nd6, UnforcedHintsCountOnlyUpToTheLimit) {
  // With the limit at 0 an unforced hint does nothing and a forced one works; with the limit at 1
  // the first unforced hint is taken as well.
  struct row {
    int maxnudhint, forced;
    int16_t want;
  } rows[] = {{0, 0, ND6_LLINFO_STALE}, {0, 1, ND6_LLINFO_REACHABLE}, {1, 0, ND6_LLINFO_REACHABLE}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "maxnudhint " << r.maxnudhint << " forced " << r.forced);
    struct nd6nh *nd = learn(kNbr, kMacA);
    ASSERT_NE(nd, nullptr);
    nd6_maxnudhint = r.maxnudhint;
    nd6_nud_hint(nullptr, kNbr.data(), r.forced);
    EXPECT_EQ(nd->nd_state, r.want);
    // The entry is freed after each row, so the next one starts again from a freshly learnt, stale
    // neighbour with no hints counted.
    nd6_free(nd, ND6_FREE_ROUTE);
  }
  struct nd6nh *hold = resolve(kNbr2);
  nd6_nud_hint(nullptr, kNbr2.data(), 1);
  EXPECT_EQ(hold->nd_state, ND6_LLINFO_INCOMPLETE) << "an unresolved entry takes no hint";
}

TEST_F(nd6, SecureModeTwoKeepsASecuredEntry) {
  // Must be set before the neighbour is learnt: the link-local entry then begins marked as
  // secured, although the message that made it was not.
  nd6_secure_mode = 2;
  struct nd6nh *nd = learn(kLinkLocal, kMacA);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->nd_secured, 1) << "a link-local entry starts secured";
  // The refusal shows in two ways, the result 0 and the old MAC. The same message with the secured
  // argument at 1 is taken, and once the mode is back to 0 an unsecured one passes again and
  // removes the mark.
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, kLinkLocal.data(), kMacB, 6, 136, 0, 0, 0), 0);
  EXPECT_EQ(memcmp(nd6_rnh_mac(&nd->nd_rnh), kMacA, 6), 0) << "unchanged by the unsecured message";
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, kLinkLocal.data(), kMacB, 6, 136, 0, 0, 1), 1);
  EXPECT_EQ(memcmp(nd6_rnh_mac(&nd->nd_rnh), kMacB, 6), 0) << "a secured one changes it";
  nd6_secure_mode = 0;
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, kLinkLocal.data(), kMacA, 6, 136, 0, 0, 0), 1);
  EXPECT_EQ(nd->nd_secured, 0) << "other modes clear the mark";
}

TEST_F(nd6, LearningRefusesWhatItCannotPlace) {
  const bytes off = a6({0x2001, 0xdb8, 9, 0, 0, 0, 0, 5}), group = a6({0xff02, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(nd6_cache_lladdr(nullptr, nullptr, kNbr.data(), kMacA, 6, 136, 0, 0, 0), 0);
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, nullptr, kMacA, 6, 136, 0, 0, 0), 0);
  // The unspecified address is a legal source for a solicitation, so it is no error, but there is
  // no neighbour to remember. The list check at the end of the case covers this one too.
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, a6({}).data(), kMacA, 6, 135, 0, 0, 0), 1) << ":: is accepted";
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, off.data(), kMacA, 6, 136, 0, 0, 0), 0);
  // The source lies outside both subnets and the destination is a group, not an address of the
  // family, so there is neither a subnet route nor a local address to clone from.
  EXPECT_EQ(nd6_cache_lladdr(fam_, group.data(), off.data(), kMacA, 6, 135, 0, 0, 0), 0);
  for (const char *line : {"nd6_cache_lladdr: iff argument is NULL", "nd6_cache_lladdr: from argument is NULL",
                           "nd6_cache_lladdr: to argument is NULL", "no route to src 2001:0db8:0009::0005 dst=ff02::0001 received on ifl 5"}) {
    bool found = false;
    // Searches the whole log for a part of each line, since the refusals above are logged in one
    // run and the case does not depend on their order.
    for (const auto &l : kmem::log()) found = found || l.second.find(line) != std::string::npos;
    EXPECT_TRUE(found) << line;
  }
  EXPECT_EQ(list_len(1), 0u);
}

TEST_F(nd6, RouterFlagFollowsTheMessageType) {
  // Type and code come first, then whether a MAC came with the message, then the router flag
  // before and after. Advertisement 134 with a MAC and redirect 137 with code 1 set the flag,
  // router solicitation 133 clears it, and a neighbour solicitation, a redirect of code 0 or an
  // advertisement without a MAC leave it as it was.
  struct row {
    int type, code;
    bool with_mac;
    uint8_t before, want;
  } rows[] = {
      {134, 0, true, 0, 1}, {134, 0, false, 1, 1}, {134, 0, false, 0, 0}, {133, 0, true, 1, 0},
      {135, 0, true, 1, 1}, {137, 1, true, 0, 1},  {137, 0, true, 1, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " code " << r.code);
    struct nd6nh *nd = learn(kNbr, kMacA);
    ASSERT_NE(nd, nullptr);
    // Set by hand so that a row can tell "left alone" from "set" or "cleared"; a learnt entry
    // would offer a single starting value.
    nd->nd_isrouter = r.before;
    EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, kNbr.data(), r.with_mac ? kMacA : nullptr, 6, r.type, r.code, 0, 0), 1);
    EXPECT_EQ(nd->nd_isrouter, r.want);
    nd6_free(nd, ND6_FREE_ROUTE);
  }
}

TEST_F(nd6, RewritesAnswerByKind) {
  struct nd6nh *nd = learn(kNbr, kMacA);
  struct nd6nh *hold = resolve(kNbr2);
  void *out = nullptr;
  // Kind 0 asks for the whole header and kind 2 for the destination MAC. Both give a pointer into
  // the entry, not a copy, and return the length; a length of 0 means no answer, and the pointer
  // is then not to be used.
  EXPECT_EQ(nd6_getrewrite(&nd->nd_rnh, 0, &out), 14);
  EXPECT_EQ(out, nd->nd_l2hdr);
  EXPECT_EQ(nd6_getrewrite(&nd->nd_rnh, 2, &out), 6);
  EXPECT_EQ(memcmp(out, kMacA, 6), 0);
  EXPECT_EQ(nd6_getrewrite(&nd->nd_rnh, 3, &out), 0);
  EXPECT_EQ(kmem::log().back().second, "nd6_getrewrite IFFP_GETREPLICATION not implemented!\n");
  EXPECT_EQ(nd6_getrewrite(&nd->nd_rnh, 1, &out), 0);
  EXPECT_EQ(nd6_getrewrite(&hold->nd_rnh, 0, &out), 0) << "no header yet";
}

TEST_F(nd6, NeighbourRecordsAre48BytesStaticListFirst) {
  struct nd6nh *a = learn(kNbr, kMacA);
  struct nd6nh *b = resolve(kNbr2);
  // Moves the unresolved entry to list 0, where static entries live, so the walk has something on
  // either list. It then appears once in the result, not twice.
  nd6_list_insert(b, 0);
  std::vector<nd6_nbrinfo> got;
  auto copy = [](void *arg, const void *rec, size_t len) {
    EXPECT_EQ(len, 48u);
    auto *v = static_cast<std::vector<nd6_nbrinfo> *>(arg);
    v->push_back(*static_cast<const nd6_nbrinfo *>(rec));
    return 0;
  };
  // The learnt entry is stale for 1200 seconds, so 1100 are left after these 100. The other
  // entry's time has run out, yet it is still there because list 0 is not aged; a time in the past
  // is reported as 0 rather than as a huge unsigned number.
  advance(100);
  EXPECT_EQ(nd6_nbrinfo_copy(copy, &got), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].nbr_nhindex, b->nd_rnh.rnh_index) << "list 0 first";
  EXPECT_EQ(got[1].nbr_nhindex, a->nd_rnh.rnh_index);
  EXPECT_EQ(got[1].nbr_ifindex, kIfIndex);
  EXPECT_EQ(bytes(got[1].nbr_addr.sin6_addr.s6_addr, got[1].nbr_addr.sin6_addr.s6_addr + 16), kNbr);
  EXPECT_EQ(got[1].nbr_state, ND6_LLINFO_STALE);
  EXPECT_EQ(got[1].nbr_expire, 1100u) << "seconds left";
  EXPECT_EQ(got[0].nbr_expire, 0u) << "passed";
  // The same through the sysctl.
  std::vector<nd6_nbrinfo> via(3);
  // Room for three records where two exist: the sysctl reports the 96 bytes it filled, 2 x 48, not
  // the size of the buffer.
  size_t len = sizeof(nd6_nbrinfo) * via.size(), got_len = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.nd6_nbrinfo", via.data(), &len, nullptr, 0, &got_len, 0), 0);
  EXPECT_EQ(got_len, 96u);
  EXPECT_EQ(memcmp(via.data(), got.data(), 96), 0);
  int calls = 0;
  auto fail = [](void *arg, const void *, size_t) {
    ++*static_cast<int *>(arg);
    return EFAULT;
  };
  // The callback's error becomes the result of the walk, and one call shows that the second entry
  // was not visited.
  EXPECT_EQ(nd6_nbrinfo_copy(fail, &calls), EFAULT);
  EXPECT_EQ(calls, 1) << "the first error ends the walk";
}

TEST_F(nd6, LocalNextHopsOfTwoTypesOnly) {
  const bytes group = a6({0xff02, 0, 0, 0, 0, 1, 0xff00, 1});
  EXPECT_EQ(nd6_nhalloc(RNH_UNICAST, fam_, group.data(), 128, 2, 40), nullptr);
  EXPECT_EQ(kmem::log().back().second, "nd6_nhalloc: tried to allocate nexthop of type RNH_UNICAST");
  kmem::log().clear();
  EXPECT_EQ(nd6_nhalloc(RNH_HOLD, fam_, group.data(), 128, 2, 40), nullptr);
  EXPECT_TRUE(kmem::log().empty()) << "other types refused silently";
  EXPECT_TRUE(driver_ops.empty()) << "before anything is made";
  struct row {
    int type;
    rnh_output_t out;
  } rows[] = {{RNH_RECEIVE, in6_recv_output}, {RNH_BCAST, discard_output}};
  // Each allowed type brings its own output function: a receive next hop hands the packet to this
  // host, a broadcast one discards it.
  for (const row &r : rows) {
    // A prefix length of 104 covers (104 + 7) / 8 = 13 address bytes, which is how much of the
    // group is compared below.
    rnh_t *nh = nd6_nhalloc(r.type, fam_, group.data(), 104, 2, 40);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_type, r.type);
    EXPECT_EQ(nh->rnh_output, r.out);
    auto *sa = static_cast<const sockaddr_in6 *>(nh->rnh_addr);
    EXPECT_EQ(memcmp(sa->sin6_addr.s6_addr, group.data(), 13), 0);
    EXPECT_EQ(sa->sin6_addr.s6_addr[13], 0) << "only (104 + 7) / 8 bytes";
    rnh_detach(nh);
  }
  // Operation 1 is the driver's part in making a next hop. Refusing it makes the allocation fail
  // as a whole, so the caller has nothing to release.
  driver_fail_op = 1;
  EXPECT_EQ(nd6_nhalloc(RNH_RECEIVE, fam_, group.data(), 128, 2, 40), nullptr) << "a driver refusal frees it";
}

// At its bound the cache makes room for a new neighbour: the oldest stale
// entry only its route holds goes first, then the oldest unresolved one;
// when every entry is held elsewhere, the newcomer is refused.
TEST_F(nd6, AtItsBoundTheCacheReclaimsStaleThenUnresolvedEntries) {
  // With room for three the steps go: a, b and c fill the cache; d takes the place of b; e that of
  // d; f that of a. What remains is c, e and f, three entries after three reclaims.
  nd6_cache_size_threshold = 3;
  const bytes a = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x11}), b = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x12}),
              c = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x13}), d = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x14}),
              e = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x15}), f = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x16});
  struct nd6nh *held = resolve(a);  // unresolved, oldest
  ASSERT_NE(held, nullptr);
  ASSERT_NE(learn(b, kMacA), nullptr);
  struct nd6nh *used = learn(c, kMacB);
  ASSERT_NE(used, nullptr);
  // Two references mean more than the route of its own. c is older than d and just as stale, yet d
  // is the one that goes.
  used->nd_rnh.rnh_refcnt++;  // a route of someone else's leads through it
  EXPECT_EQ(ndnh_lists[1].count, 3u);

  ASSERT_NE(learn(d, kMacA), nullptr);
  EXPECT_EQ(entry(b), nullptr) << "the oldest stale entry made room";
  EXPECT_NE(entry(a), nullptr);
  ASSERT_NE(resolve(e), nullptr);
  EXPECT_EQ(entry(d), nullptr) << "then the next stale one, before any unresolved";
  ASSERT_NE(learn(f, kMacB), nullptr);
  EXPECT_EQ(entry(a), nullptr) << "no stale one left: the oldest unresolved";
  EXPECT_NE(entry(c), nullptr) << "an entry held elsewhere stays";
  EXPECT_EQ(nd6_stats.reclaimed, 3u);
  EXPECT_EQ(ndnh_lists[1].count, 3u);

  // c is held elsewhere, e (unresolved) and f (stale) too: nothing may go.
  entry(e)->nd_rnh.rnh_refcnt++;
  entry(f)->nd_rnh.rnh_refcnt++;
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, a.data(), kMacA, 6, 135, 0, 0, 0), 0);
  rtentry_t *rt = nullptr;
  EXPECT_EQ(nd6_resolve(nullptr, subnets_[0]->rt_nh, 0, 128, b.data(), &rt), ENOMEM);
  // One refusal from learning, which returns 0, and one from resolving, which returns ENOMEM.
  // Neither leaves a host route behind.
  EXPECT_EQ(nd6_stats.cache_full, 2u);
  EXPECT_EQ(entry(a), nullptr);
  EXPECT_EQ(entry(b), nullptr);
  EXPECT_EQ(ndnh_lists[1].count, 3u);
  // The borrowed references go back before the bound is lifted, so the entries are in an ordinary
  // condition for the rest of the case.
  used->nd_rnh.rnh_refcnt--;
  entry(e)->nd_rnh.rnh_refcnt--;
  entry(f)->nd_rnh.rnh_refcnt--;

  // Without a bound the cache takes them all.
  nd6_cache_size_threshold = 0;
  EXPECT_NE(learn(a, kMacA), nullptr);
  EXPECT_NE(learn(b, kMacA), nullptr);
  EXPECT_EQ(ndnh_lists[1].count, 5u);
}

// Every unresolved entry holds up to five packets, and all together no
// more than their bound: one more that would add to the total takes the
// place of the oldest packet of the entry that has waited longest, so that
// a neighbour that comes later is still held for; what resolution sends or
// frees counts back down.
TEST_F(nd6, HeldPacketsOfAllEntriesTogetherStayWithinTheirBound) {
  nd6_maxheld = 3;
  struct nd6nh *x = resolve(kNbr), *y = resolve(kNbr2);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  // The pool's counters run on from case to case, so the checks are made against their values at
  // this point.
  const uint32_t before = nd6_holdpool.mp_held, replaced = nd6_holdpool.mp_replaced;
  for (uint8_t i = 1; i <= 2; i++) EXPECT_EQ(nd6_output(fam_, &x->nd_rnh, packet(i), 0), 0);
  // Packet 4 would be the fourth of three. x has waited longest, so its packet 1 is dropped and
  // counted as replaced; held_full, which counts refused newcomers, stays 0.
  for (uint8_t i = 3; i <= 4; i++) EXPECT_EQ(nd6_output(fam_, &y->nd_rnh, packet(i), 0), 0);
  EXPECT_EQ(x->nd_hold.mh_count, 1) << "x's first packet gave way to y's second";
  EXPECT_EQ(y->nd_hold.mh_count, 2);
  EXPECT_EQ(nd6_holdpool.mp_held, before + 3);
  EXPECT_EQ(nd6_holdpool.mp_replaced, replaced + 1);
  EXPECT_EQ(nd6_stats.held_full, 0u);
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, kNbr.data(), kMacB, 6, 136, 0, 0, 0), 1);
  ASSERT_EQ(frames_out.size(), 1u) << "x's packet went once it was resolved";
  // Counting back from the end finds the mark whatever the header length: 54 - 40 + 1 = 15, the
  // second byte of the IPv6 header.
  EXPECT_EQ(frames_out[0][frames_out[0].size() - 40 + 1], 2) << "the newer of x's two";
  EXPECT_EQ(nd6_holdpool.mp_held, before + 2);
  EXPECT_EQ(nd6_output(fam_, &y->nd_rnh, packet(5), 0), 0);
  EXPECT_EQ(y->nd_hold.mh_count, 3) << "room again";
  // The only entry holding anything keeps its own packets: at the bound,
  // its next one is refused.
  EXPECT_EQ(nd6_output(fam_, &y->nd_rnh, packet(6), 0), 0);
  EXPECT_EQ(y->nd_hold.mh_count, 3);
  EXPECT_EQ(nd6_stats.held_full, 1u);
  // Freeing an entry gives back the room of the packets it still held, here three, so the total
  // returns to where the case began.
  nd6_free(y, ND6_FREE_ROUTE);
  EXPECT_EQ(nd6_holdpool.mp_held, before);
}

// A neighbour whose replication record cannot be had (an interrupt
// without memory) is not made: its host route goes again, and the hold
// next hops' count is as before.
TEST_F(nd6, ANeighbourWithoutItsReplicationRecordIsNotMade) {
  ASSERT_NE(rnh_rusage[RNH_HOLD], nullptr);
  // The usage record counts the hold next hops in use. If a failed clone kept its place, this
  // number would grow with each failure until the type looked exhausted.
  const uint32_t holds = rnh_rusage[RNH_HOLD]->rr_count;
  records_refused = true;
  rtentry_t *rt = nullptr;
  EXPECT_EQ(nd6_resolve(nullptr, subnets_[0]->rt_nh, 0, 128, kNbr.data(), &rt), ENOMEM);
  EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, kNbr2.data(), kMacA, 6, 135, 0, 0, 0), 0);
  EXPECT_EQ(nd6_stats.clone_fail, 1u);
  EXPECT_EQ(host(kNbr), nullptr);
  EXPECT_EQ(host(kNbr2), nullptr);
  EXPECT_EQ(list_len(1), 0u);
  EXPECT_EQ(rnh_rusage[RNH_HOLD]->rr_count, holds);
  records_refused = false;
  // The same address that was refused now succeeds, which shows that the failed attempt left
  // neither a route nor a list entry in its way.
  EXPECT_NE(learn(kNbr2, kMacA), nullptr) << "and is made once records can be had";
}

TEST_F(nd6, ADriverRefusalUndoesTheClone) {
  // The driver says ENOBUFS and the caller of nd6_resolve gets ENOMEM: the clone reports one error
  // for what it could not make. The host route added on the way is taken out again.
  driver_fail_op = 1;
  rtentry_t *rt = nullptr;
  EXPECT_EQ(nd6_resolve(nullptr, subnets_[0]->rt_nh, 0, 128, kNbr.data(), &rt), ENOMEM);
  EXPECT_EQ(host(kNbr), nullptr);
  EXPECT_EQ(list_len(1), 0u);
}

// A link-layer socket address carrying a MAC.
bytes sdl(const uint8_t *mac, uint8_t family = 18, uint8_t type = 6, uint8_t alen = 6, uint8_t len = 18) {
  // The parts sit at fixed offsets: length at 0, family at 1, type at 8, address length at 10 and
  // the MAC from 12. The buffer has at least 18 bytes even when the stated length is 16, so the
  // short variant lies about its size without being cut.
  bytes b(len < 18 ? 18 : len, 0);
  b[0] = len;
  b[1] = family;
  b[8] = type;
  b[10] = alen;
  memcpy(b.data() + 12, mac, 6);
  return b;
}

TEST_F(nd6, RouteRequestsRefuseWhatTheyCannotTake) {
  // Each variant breaks one field and keeps the others right, so a refusal can be traced to that
  // field. The 2-byte address claims no more than its length and family.
  const bytes good = sdl(kMacA), long_addr = sdl(kMacA, 18, 6, 8), inet = sdl(kMacA, 2), short_len = sdl(kMacA, 18, 6, 6, 16);
  const bytes off = a6({0x2001, 0xdb8, 9, 0, 0, 0, 0, 5}), tiny = {2, 18};
  struct row {
    const char *what;
    int op;
    uint16_t plen;
    const bytes *addr;
    uint8_t rtype;
    uint32_t ifindex;
    uint8_t nhtype, flags;
    const bytes *lladdr;
    int want;
  } rows[] = {
      {"not a host prefix", 1, 64, &kNbr, 9, kIfIndex, 2, 0x40, &good, EADDRNOTAVAIL},
      {"route type 1", 1, 128, &kNbr, 1, kIfIndex, 2, 0x40, &good, EADDRNOTAVAIL},
      {"next-hop type 6", 1, 128, &kNbr, 9, kIfIndex, 6, 0x40, &good, EADDRNOTAVAIL},
      {"a unit without the family", 1, 128, &kNbr, 9, 99, 2, 0x40, &good, EINVAL},
      {"0x20 alone", 1, 128, &kNbr, 9, kIfIndex, 2, 0x20, &good, EINVAL},
      {"address length 8", 1, 128, &kNbr, 9, kIfIndex, 2, 0x40, &long_addr, EINVAL},
      {"total length 16", 1, 128, &kNbr, 9, kIfIndex, 2, 0x40, &short_len, EINVAL},
      {"family 2", 1, 128, &kNbr, 9, kIfIndex, 2, 0x40, &inet, EADDRNOTAVAIL},
      {"an address of 2 bytes: nothing past them is read", 1, 128, &kNbr, 9, kIfIndex, 2, 0x40, &tiny, EINVAL},
      {"static without MAC", 1, 128, &kNbr, 9, kIfIndex, 2, 0x40, nullptr, EDESTADDRREQ},
      {"dynamic without MAC", 1, 128, &kNbr, 9, kIfIndex, 2, 0, nullptr, EDESTADDRREQ},
      {"outside every subnet", 1, 128, &off, 9, kIfIndex, 2, 0x40, &good, EADDRNOTAVAIL},
      {"delete of nothing", 3, 128, &kNbr, 9, kIfIndex, 2, 0, nullptr, EADDRNOTAVAIL},
      {"an unknown op", 4, 128, &kNbr, 9, kIfIndex, 2, 0, nullptr, EOPNOTSUPP},
  };
  // Operations are 1 for add, 2 for change and 3 for delete; in the flags 0x40 is static and 0x20
  // published. After each refused row the host route is looked up again, since an add that fails
  // halfway must not leave one.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rtentry_t *out = nullptr;
    EXPECT_EQ(nd6_rtrequest(rtb_, r.op, r.plen, r.addr->data(), r.rtype, r.ifindex, r.nhtype, r.flags,
                            r.lladdr != nullptr ? r.lladdr->data() : nullptr, &out),
              r.want);
    EXPECT_EQ(host(kNbr), nullptr);
  }
  // The first logged line belongs to the row with unit 99, which shows that the refusals before it
  // are silent.
  EXPECT_EQ(kmem::log().front().second, "nd6_rtrequest: could not find iff corresponding to ifindex 99");
  dev_->ifd_media.ifm_class = 0;
  EXPECT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr.data(), 9, kIfIndex, 2, 0x40, good.data(), nullptr), EOPNOTSUPP)
      << "not an Ethernet-like device";
  dev_->ifd_media.ifm_class = 3;
  dev_->ifd_flags |= 0x20;
  EXPECT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr.data(), 9, kIfIndex, 2, 0x40, good.data(), nullptr), EOPNOTSUPP)
      << "an Ethernet device that keeps no neighbour cache";
  EXPECT_EQ(host(kNbr), nullptr);
  // The flag is taken away again because the device is still used while the fixture frees its
  // entries.
  dev_->ifd_flags &= static_cast<uint16_t>(~0x20);
}

// A backup engine takes the master's entries as the master has them: one
// the master found unreachable arrives as a reject and rejects at once,
// announced, without a MAC and without a solicitation of its own.
TEST_F(nd6, OnABackupAReplicatedRejectIsAnUnreachableEntry) {
  // The replicated route request, with the master's next-hop index.
  rt_addi_obj slots[2] = {{1, 0, 0}, {1, 1, 777}};
  // Both this view and the slots behind it are local to the case, and the global set next points
  // at them, so it has to be cleared before the case returns.
  rt_request_view view = {2, 1, 1, slots, 2};
  rt_request_in_progress = &view;
  // Marks this engine as a copy of the master. The next hop then takes the index out of the
  // replicated request, 777, instead of one of its own.
  qrv_cap_p->replica = 1;
  rtentry_t *out = nullptr;
  // No MAC comes with the request and none is needed, because the master sent a reject. On a
  // master the same call ends in EDESTADDRREQ, as the last line of the case shows.
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr.data(), 9, kIfIndex, RNH_REJECT, 0, nullptr, &out), 0);
  struct nd6nh *nd = entry(kNbr);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->nd_rnh.rnh_index, 777u) << "the master's index";
  EXPECT_EQ(out, host(kNbr));
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_REJECT);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_NOSTATE);
  EXPECT_EQ(driver_ops, std::vector<int>({1, 2})) << "made, then announced as a reject";
  EXPECT_EQ(ns_last.count, 0u);
  // A static copy without a MAC keeps the master's reject.
  ASSERT_EQ(nd6_rtrequest(rtb_, 2, 128, kNbr.data(), 9, kIfIndex, RNH_REJECT, ND6F_STATIC, nullptr, nullptr), 0);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_REJECT);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_NOSTATE);
  // The master resolved it: the copy becomes a reachable unicast entry.
  ASSERT_EQ(nd6_rtrequest(rtb_, 2, 128, kNbr.data(), 9, kIfIndex, RNH_UNICAST, 0, sdl(kMacA).data(), nullptr), 0);
  EXPECT_EQ(entry(kNbr), nd);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_UNICAST);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE);
  EXPECT_EQ(nd->nd_list, 1);
  EXPECT_NE(nd->nd_rnh.rnh_output, nullptr);
  EXPECT_EQ(ns_last.count, 0u);
  // A unicast copy without a MAC stays as it was made: waiting.
  slots[1].value = 778;
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr2.data(), 9, kIfIndex, RNH_UNICAST, 0, nullptr, nullptr), 0);
  ASSERT_NE(entry(kNbr2), nullptr);
  EXPECT_NE(entry(kNbr2)->nd_rnh.rnh_type, RNH_REJECT);
  qrv_cap_p->replica = 0;
  rt_request_in_progress = nullptr;
  // On a master a reject is never asked for: without a MAC it is refused.
  const bytes third = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 7});
  EXPECT_EQ(nd6_rtrequest(rtb_, 1, 128, third.data(), 9, kIfIndex, RNH_REJECT, 0, nullptr, nullptr), EDESTADDRREQ);
}

TEST_F(nd6, AStaticEntryIsReachableOnListZeroAndNeverAged) {
  const bytes mac = sdl(kMacA);
  rtentry_t *out = nullptr;
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr.data(), 9, kIfIndex, 2, 0x40, mac.data(), &out), 0);
  struct nd6nh *nd = entry(kNbr);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(out, host(kNbr));
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE);
  EXPECT_EQ(nd->nd_list, 0);
  EXPECT_EQ(nd->nd_rnh.rnh_flags & 0x41, 0x41);
  // Bits of the flag byte other than static and published are not the
  // request's: they would tell the next-hop layer to release the entry.
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr2.data(), 9, kIfIndex, 2, 0x46, mac.data(), nullptr), 0);
  ASSERT_NE(entry(kNbr2), nullptr);
  EXPECT_EQ(entry(kNbr2)->nd_rnh.rnh_flags, 0x41);
  // More than twice the 30 + 1200 seconds after which a learnt entry would have been probed, so an
  // ageing timer that looked at list 0 could not stay unnoticed.
  advance(3000);
  EXPECT_EQ(entry(kNbr), nd);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE) << "list 0 is not aged";
  EXPECT_EQ(ns_last.count, 0u);
  // Its MAC changes through the same request.
  const bytes mac_b = sdl(kMacB);
  // A change with a MAC rewrites the header in place. The entry stays on list 0, so changing the
  // address does not cost it its static standing.
  ASSERT_EQ(nd6_rtrequest(rtb_, 2, 128, kNbr.data(), 9, kIfIndex, 2, 0x40, mac_b.data(), nullptr), 0);
  EXPECT_EQ(memcmp(nd6_rnh_mac(&nd->nd_rnh), kMacB, 6), 0);
  EXPECT_EQ(nd->nd_list, 0);
}

TEST_F(nd6, DeletingAStaticEntryStillInUseTurnsItDynamicAndSolicits) {
  const bytes mac = sdl(kMacA);
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr.data(), 9, kIfIndex, 2, 0x40, mac.data(), nullptr), 0);
  struct nd6nh *nd = entry(kNbr);
  ASSERT_NE(nd, nullptr);
  // The reference of another user keeps the entry from being freed, and so the delete has to turn
  // it into something else.
  rnh_hold(&nd->nd_rnh);
  driver_ops.clear();
  // The configured MAC is no longer vouched for, so the neighbour is asked for by group, not
  // unicast. Flags 0x60, static and published, are gone, and the driver hears of it once.
  EXPECT_EQ(nd6_rtrequest(rtb_, 3, 128, kNbr.data(), 9, kIfIndex, 2, 0x40, nullptr, nullptr), 0);
  ASSERT_EQ(entry(kNbr), nd) << "kept while referenced";
  EXPECT_EQ(nd->nd_rnh.rnh_flags & 0x60, 0);
  EXPECT_EQ(nd->nd_list, 1);
  EXPECT_EQ(ns_last.count, 1u);
  EXPECT_FALSE(ns_last.unicast);
  EXPECT_EQ(driver_ops, std::vector<int>{2}) << "the flag change is announced";
  rnh_unhold(&nd->nd_rnh);
  EXPECT_EQ(nd6_rtrequest(rtb_, 3, 128, kNbr.data(), 9, kIfIndex, 2, 0, nullptr, nullptr), 0);
  EXPECT_EQ(host(kNbr), nullptr) << "with a single reference it goes with its route";
}

TEST_F(nd6, ARequestTurnsALearntEntryStaticAndBack) {
  struct nd6nh *nd = learn(kNbr, kMacA);
  ASSERT_NE(nd, nullptr);
  ASSERT_EQ(nd6_rtrequest(rtb_, 2, 128, kNbr.data(), 9, kIfIndex, 2, 0x40, sdl(kMacA).data(), nullptr), 0);
  EXPECT_EQ(entry(kNbr), nd) << "the same entry";
  EXPECT_EQ(nd->nd_list, 0);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE);
  // Clearing the static bit without an address makes it re-resolve.
  ASSERT_EQ(nd6_rtrequest(rtb_, 2, 128, kNbr.data(), 9, kIfIndex, 2, 0, nullptr, nullptr), 0);
  EXPECT_EQ(nd->nd_list, 1);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_INCOMPLETE) << "solicited at once";
  EXPECT_EQ(ns_last.count, 1u);
  // A dynamic add with a MAC is a stale entry on list 1.
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr2.data(), 9, kIfIndex, 2, 0, sdl(kMacB).data(), nullptr), 0);
  struct nd6nh *dyn = entry(kNbr2);
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(dyn->nd_list, 1);
  EXPECT_EQ(dyn->nd_rnh.rnh_type, RNH_UNICAST);
}

TEST_F(nd6, AnOffLinkSolicitorBecomesALearntEntryThatGoesWithTheSolicitedAddress) {
  // Our link-local address fe80::1, with its local next hop.
  const bytes self = a6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), off = a6({0x2001, 0xdb8, 9, 0, 0, 0, 0, 5}),
              off2 = a6({0x2001, 0xdb8, 9, 0, 0, 0, 0, 6});
  // The local next hop is assembled by hand as an interface address would have it. The route is
  // added before the next hop is attached, because the next hop must point back at that route.
  rnh_t *local = rnh_alloc2(sizeof(rnh_t), 0, 0);
  local->rnh_type = RNH_LOCAL;
  local->rnh_output = discard_output;
  rtentry_t *local_rt = rt_add(rtb_, 128, self.data(), 0, 9, kIfIndex, 0, local, nullptr);
  ASSERT_NE(local_rt, nullptr);
  local->rnh_rt = local_rt;
  rnh_attach(local);
  ifa_t *ifa = h_.address(fam_, local);

  // The solicitor is outside the subnets, so no resolve route covers it. It is accepted because
  // the solicited address is one of the family's own, and the entry remembers that address.
  EXPECT_EQ(nd6_cache_lladdr(fam_, self.data(), off.data(), kMacA, 6, 135, 0, 0, 0), 1);
  struct nd6nh *nd = entry(off);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_STALE);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_UNICAST);
  EXPECT_EQ(nd->nd_rnh.rnh_ifa, ifa) << "the address it solicited";
  EXPECT_EQ(memcmp(nd6_rnh_mac(&nd->nd_rnh), kMacA, 6), 0);
  EXPECT_EQ(nd6_cache_lladdr(fam_, self.data(), off2.data(), kMacB, 6, 135, 0, 0, 0), 1);
  ASSERT_NE(entry(off2), nullptr);

  // The solicited address goes: so do its learnt neighbours.
  EXPECT_EQ(nd6_intf_del_learntnh(self.data(), nullptr, 0), 0);
  EXPECT_EQ(host(off), nullptr);
  EXPECT_EQ(host(off2), nullptr);
  EXPECT_EQ(list_len(1), 0u);

  // With keep the entries stay, unlinked; one freed alone later finds no link.
  EXPECT_EQ(nd6_cache_lladdr(fam_, self.data(), off.data(), kMacA, 6, 135, 0, 0, 0), 1);
  EXPECT_EQ(nd6_cache_lladdr(fam_, self.data(), off2.data(), kMacB, 6, 135, 0, 0, 0), 1);
  EXPECT_EQ(nd6_intf_del_learntnh(self.data(), entry(off), 0), 0) << "only the one named";
  EXPECT_EQ(host(off), nullptr);
  ASSERT_NE(entry(off2), nullptr);
  // Keeping means that the entries survive but no longer point at the address. The free that
  // follows then has no link to undo.
  EXPECT_EQ(nd6_intf_del_learntnh(self.data(), nullptr, 1), 0);
  ASSERT_NE(entry(off2), nullptr);
  EXPECT_EQ(entry(off2)->nd_learnt, nullptr);
  nd6_free(entry(off2), ND6_FREE_ROUTE);

  // A solicitation for an address the family does not have is refused.
  const bytes other = a6({0xfe80, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(nd6_cache_lladdr(fam_, other.data(), off.data(), kMacA, 6, 135, 0, 0, 0), 0);
  EXPECT_EQ(kmem::log().back().second,
            "nd6_cache_lladdr: NS with no route to source: src=2001:0db8:0009::0005 received on ifl 5\n");
  EXPECT_EQ(nd6_intf_del_learntnh(other.data(), nullptr, 0), 0) << "no node: nothing to do";
  EXPECT_EQ(nd6_intf_rtadd(off.data(), nullptr, self.data(), fam_), nullptr);

  // The hand-made address is taken off the family first, then the route and last the next hop, in
  // the reverse order of their making.
  fam_->iff_addrs = nullptr;
  rt_delete(rtb_, local_rt);
  rnh_detach(local);
}

// The label table of labelled next hops, the test's own in place of the
// label layer's, so that cases see what neighbour discovery puts there: an
// entry by label and base index, and the walk over a base's entries.
struct label_entry {
  // The bytes of the label and the base next hop's index form the key; nh stays null until the
  // caller fills it in after the insert.
  bytes label;
  uint32_t base;
  rnh_t *nh;
};
// The entries are handed out as bare pointers and come back later. Holding each by unique_ptr
// keeps those pointers valid when the vector grows or shifts.
std::vector<std::unique_ptr<label_entry>> label_table;

}  // namespace

extern "C" {
void *__wrap_tag_nhfind(const uint8_t *tag, uint32_t base, uint16_t) {
  for (auto &e : label_table)
    if (e->base == base && memcmp(e->label.data(), tag, RNH_TAG_LEN) == 0) return e.get();
  return nullptr;
}
void *__wrap_tag_nhinsert(const uint8_t *tag, uint32_t base, uint16_t) {
  label_table.push_back(std::make_unique<label_entry>(label_entry{bytes(tag, tag + RNH_TAG_LEN), base, nullptr}));
  return label_table.back().get();
}
// Returns right after the erase, as the iterator is no longer valid then. A pointer that is not in
// the table is ignored.
void __wrap_tag_nhdelete(void *entry) {
  for (auto it = label_table.begin(); it != label_table.end(); ++it)
    if (it->get() == entry) {
      label_table.erase(it);
      return;
    }
}
struct rnh *__wrap_tag_entry_nh(void *entry) { return static_cast<label_entry *>(entry)->nh; }
void __wrap_tag_entry_set_nh(void *entry, struct rnh *nh) { static_cast<label_entry *>(entry)->nh = nh; }
// The next hop is read before its entry can be erased, since erasing destroys it. After an erase
// the following entry slides into the same place, so the index moves on only when nothing was
// removed, and the size is read afresh on each round.
void __wrap_tag_rnh_walker(uint32_t base, void (*fn)(struct rnh *), int del) {
  for (size_t i = 0; i < label_table.size();) {
    if (label_table[i]->base != base) {
      i++;
      continue;
    }
    rnh_t *nh = label_table[i]->nh;
    if (del) label_table.erase(label_table.begin() + long(i));
    else i++;
    if (nh != nullptr) fn(nh);
  }
}
}

namespace {

// Resolving a neighbour for a next hop refuses what resolving it for a
// packet refuses: a backup's public unit, and a hold entry that resource
// pressure would drop, which leaves nothing behind and sends nothing.
TEST_F(nd6, ANextHopsNeighbourIsRefusedWhereAPacketsNeighbourIs) {
  rnh_t *nh = nullptr;
  rtentry_t *rt = nullptr;
  qrv_cap_p->replica = 1;
  // A copy of the master must not find neighbours by itself on a public unit, so both ways in are
  // refused with the same error.
  EXPECT_EQ(nd6_resolve(nullptr, subnets_[0]->rt_nh, 0, 128, kNbr.data(), &rt), EOPNOTSUPP);
  EXPECT_EQ(nd6_nhresolve(rtb_, subnets_[0]->rt_nh, 128, kNbr.data(), &nh, nullptr), EOPNOTSUPP);
  qrv_cap_p->replica = 0;
  EXPECT_EQ(nh, nullptr);
  EXPECT_EQ(entry(kNbr), nullptr);
  // A prefix shorter than 128 is an ordinary error here, while nd6_resolve panics on it: this
  // function is called with lengths that come from elsewhere.
  EXPECT_EQ(nd6_nhresolve(rtb_, subnets_[0]->rt_nh, 64, kNbr.data(), &nh, nullptr), EINVAL);

  ASSERT_NE(rnh_rusage[RNH_HOLD], nullptr);
  // With both limits at 0 a new hold next hop is over the limit however few there are. The old
  // values return before the results are checked, so the successful resolve below runs under
  // normal limits.
  struct red_state saved = rnh_rusage[RNH_HOLD]->rr_red;
  rnh_rusage[RNH_HOLD]->rr_red.red_min = 0;
  rnh_rusage[RNH_HOLD]->rr_red.red_max = 0;
  EXPECT_EQ(nd6_resolve(nullptr, subnets_[0]->rt_nh, 0, 128, kNbr.data(), &rt), ENOMEM);
  EXPECT_EQ(nd6_nhresolve(rtb_, subnets_[0]->rt_nh, 128, kNbr.data(), &nh, nullptr), ENOMEM);
  rnh_rusage[RNH_HOLD]->rr_red = saved;
  EXPECT_EQ(nh, nullptr);
  EXPECT_EQ(host(kNbr), nullptr);
  EXPECT_EQ(list_len(1), 0u);
  EXPECT_EQ(ns_last.count, 0u) << "nothing solicited";

  // Resolving for a next hop sends the first solicitation inside the call. Resolving for a packet,
  // as the resolve() helper does, leaves it to the timer.
  ASSERT_EQ(nd6_nhresolve(rtb_, subnets_[0]->rt_nh, 128, kNbr.data(), &nh, nullptr), 0);
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_INCOMPLETE);
  EXPECT_EQ(nd->nd_list, 1);
  EXPECT_EQ(ns_last.count, 1u) << "solicited at once";
}

TEST_F(nd6, LabelClonesHoldTheirNeighbourAndAreFoundAgainByTheirLabel) {
  const uint8_t label[RNH_TAG_LEN] = {0x01, 0x23, 0x45};
  // Over the subnet: the neighbour is cloned and solicited first.
  rnh_t *clone = nullptr;
  // The label makes the difference: the caller gets a clone with that label, and the plain
  // neighbour is made underneath it with a host route of its own.
  ASSERT_EQ(nd6_nhresolve(rtb_, subnets_[0]->rt_nh, 128, kNbr.data(), &clone, label), 0);
  ASSERT_NE(clone, nullptr);
  auto *lc = reinterpret_cast<struct nd6nh *>(clone);
  struct nd6nh *nbr = entry(kNbr);
  ASSERT_NE(nbr, nullptr);
  EXPECT_EQ(lc->nd_under, nbr);
  EXPECT_EQ(clone->rnh_flags & 0x85, 0x85);
  EXPECT_EQ(clone->rnh_type, RNH_HOLD);
  EXPECT_EQ(clone->rnh_rt, nullptr) << "no route of its own";
  EXPECT_EQ(ns_last.count, 1u) << "the neighbour solicited";
  EXPECT_EQ(nbr->nd_list, 1);
  // The clone's reference keeps the neighbour from being reclaimed or freed as unused while the
  // labelled next hop still sends through it.
  EXPECT_EQ(nbr->nd_rnh.rnh_refcnt, 2u) << "the route's and the clone's";
  rnh_t *again = nullptr;
  ASSERT_EQ(nd6_nhresolve(rtb_, subnets_[0]->rt_nh, 128, kNbr.data(), &again, label), 0);
  EXPECT_EQ(again, clone) << "found by its label";
  // Over a resolved neighbour: unicast through the label output.
  struct nd6nh *nbr2 = learn(kNbr2, kMacB);
  ASSERT_NE(nbr2, nullptr);
  rnh_t *clone2 = nd6_rtclone(&nbr2->nd_rnh, kNbr2.data(), 0, nullptr, label, 0, 0, 0);
  ASSERT_NE(clone2, nullptr);
  EXPECT_EQ(clone2->rnh_type, RNH_UNICAST);
  EXPECT_EQ(clone2->rnh_output, tag_output);
  void *hdr = nullptr;
  // A clone stores no header. The question passes through to the neighbour, so a change of its MAC
  // is seen by its clones without touching them.
  EXPECT_EQ(nd6_getrewrite(clone2, 0, &hdr), 14) << "the neighbour's header answers";
  EXPECT_EQ(hdr, nbr2->nd_l2hdr);
  // The last reference of a clone lets go of its neighbour.
  uint32_t refs = nbr2->nd_rnh.rnh_refcnt;
  // Makes the clone's next release its last, whatever references were left from making it.
  clone2->rnh_refcnt = 1;
  nd6_nhfree(clone2);
  EXPECT_EQ(nbr2->nd_rnh.rnh_refcnt, refs - 1);
  EXPECT_EQ(label_table.size(), 1u) << "the entry went with the clone";
  // A neighbour that goes takes its label clones along.
  nd6_free(nbr, ND6_FREE_ROUTE);
  EXPECT_EQ(entry(kNbr), nullptr);
  EXPECT_TRUE(label_table.empty());
}

TEST_F(nd6, AnAddressIsANeighbourWhenOwnOrBehindANeighbourRoute) {
  sockaddr_in6 sa{};
  sa.sin6_len = sizeof sa;
  sa.sin6_family = IF_AF_INET6;
  memcpy(sa.sin6_addr.s6_addr, kNbr.data(), 16);
  // A /64 that could resolve the address is not enough; it takes a host route that leads to a
  // neighbour. Learning it supplies that route and turns the answer around.
  EXPECT_FALSE(nd6_is_addr_neighbor(&sa, fam_)) << "covered by the resolve route only";
  ASSERT_NE(learn(kNbr, kMacA), nullptr);
  EXPECT_TRUE(nd6_is_addr_neighbor(&sa, fam_));
  EXPECT_FALSE(nd6_is_addr_neighbor(nullptr, fam_));
}

using nd6_death = nd6;

TEST_F(nd6_death, BrokenInvariantsPanic) {
  // In this style the test program is started again for each statement that should die, so the
  // child does not inherit the state of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)nd6_resolve(nullptr, subnets_[0]->rt_nh, 0, 64, kNbr.data(), nullptr), "nd6_resolve prefix length");
  struct nd6nh *nd = learn(kNbr, kMacA);
  ASSERT_NE(nd, nullptr);
  // The block runs in the child alone. The entry here keeps its family, and so the fixture can
  // still free it properly.
  EXPECT_DEATH(
      {
        nd->nd_rnh.rnh_iff = nullptr;
        nd6_free(nd, ND6_FREE_ROUTE);
      },
      "nd6_free: rtb is NULL");
}

}  // namespace

// ---- neighbours on IRB units: the IRB layer's indexes recorded ----

namespace {

// The calls are noted as short strings in the order they come, so that a case can compare a whole
// sequence and notice a missing, extra or misplaced one.
std::vector<std::string> irb_calls;
bool irb_move_detected;
struct vpls_bridge_vtag irb_tags;
int irb_tag_count;

// Just the last byte, in hex without leading zeros, and "-" when no MAC was given. The null form
// appears when an entry is taken out of the MAC index without naming an address.
std::string mac_str(const uint8_t *mac) {
  if (mac == nullptr) return "-";
  char b[8];
  snprintf(b, sizeof b, "%x", mac[5]);
  return b;
}

}  // namespace

extern "C" {
int __wrap_irb_add_nhid_to_l2ifl(nh_idx_t, uint32_t l2, struct ifl *) {
  irb_calls.push_back("l2+ " + std::to_string(l2));
  return 0;
}
void __wrap_irb_remove_nhid_from_l2ifl(nh_idx_t, uint32_t l2, struct ifl *) {
  irb_calls.push_back("l2- " + std::to_string(l2));
}
int __wrap_irb_add_nhid_to_mac(nh_idx_t, const uint8_t *mac, struct ifl *) {
  irb_calls.push_back("mac+ " + mac_str(mac));
  return 0;
}
void __wrap_irb_remove_nhid_from_mac(nh_idx_t, const uint8_t *mac, struct ifl *) {
  irb_calls.push_back("mac- " + mac_str(mac));
}
void __wrap_irb_l2_interface_change(struct rnh *) { irb_calls.push_back("change"); }
bool __wrap_rnh_cont_is_mac_move_detected(uint32_t, nh_idx_t) { return irb_move_detected; }
// Count and pointer must agree: with no tags the result is null, so a caller that reads the tags
// without looking at the count would fail at once.
const struct vpls_bridge_vtag *__wrap_vpls_get_bridge_vtag_from_irb(const struct ifl *, int *count) {
  *count = irb_tag_count;
  return irb_tag_count > 0 ? &irb_tags : nullptr;
}
void __wrap_tag_rnh_resolve(uint32_t) { irb_calls.push_back("labels"); }
}

namespace {

// The same neighbours on a unit whose device is of kind 80, which is what makes it an IRB unit
// here. The wrapped functions above stand in for the layer-2 and MAC indexes, so these cases check
// the calls and not the tables.
class nd6_irb : public nd6 {
 protected:
  void SetUp() override {
    // The base fixture runs first because it makes the device that is altered next. The call
    // record is emptied last.
    nd6::SetUp();
    dev_->ifd_kind = 80;
    l2room = 22;
    irb_calls.clear();
    irb_move_detected = false;
    irb_tag_count = 0;
  }
  // Like learn(), with the layer-2 unit the message came in on. A 0 means that none is known,
  // which leaves an existing binding as it is.
  struct nd6nh *hear(const bytes &a, const uint8_t *mac, uint32_t l2) {
    EXPECT_EQ(nd6_cache_lladdr(fam_, nullptr, a.data(), mac, 6, 136, 0, l2, 0), 1);
    return entry(a);
  }
  // Takes the record and leaves it empty, so each check covers the calls since the one before. A
  // bare call just throws the record away.
  std::vector<std::string> calls() {
    std::vector<std::string> c;
    c.swap(irb_calls);
    return c;
  }
  using v = std::vector<std::string>;
};

TEST_F(nd6_irb, ALearntNeighbourFollowsItsLayer2UnitAndItsMac) {
  struct nd6nh *nd = hear(kNbr, kMacA, 11);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(calls(), (v{"l2+ 11", "mac+ a"}));
  EXPECT_EQ(rnh_l2_ifl_index(&nd->nd_rnh), 11u);

  // A move is announced first, while the entry still carries the old unit, and then re-indexed:
  // out of 11, into 12.
  EXPECT_EQ(hear(kNbr, kMacA, 12), nd);
  EXPECT_EQ(calls(), (v{"change", "l2- 11", "l2+ 12"})) << "moves from A's index to B's";
  EXPECT_EQ(hear(kNbr, kMacA, 12), nd);
  EXPECT_EQ(calls(), (v{"l2- 12", "l2+ 12"})) << "the same unit: out and in once, nothing announced";
  irb_move_detected = true;
  EXPECT_EQ(hear(kNbr, kMacA, 12), nd);
  EXPECT_EQ(calls(), (v{"change", "l2- 12", "l2+ 12"})) << "an engine's MAC move is announced";
  irb_move_detected = false;

  // No unit comes with this message, so just the MAC index is touched; the new MAC goes in after
  // the old one is out.
  EXPECT_EQ(hear(kNbr, kMacB, 0), nd);
  EXPECT_EQ(calls(), (v{"mac- a", "mac+ b"})) << "a new MAC re-indexes, the binding stays";
  EXPECT_EQ(nd->nd_l2ifl, 12u);

  nd6_free(nd, ND6_FREE_ROUTE);
  EXPECT_EQ(calls(), (v{"l2- 12", "mac- -"}));

  // Off IRB units the indexes are left alone; the binding is kept but
  // names no layer-2 unit to the others.
  dev_->ifd_kind = 0;
  // The number is still stored in the entry, but rnh_l2_ifl_index answers 0 off IRB units, so
  // others do not act on it.
  nd = hear(kNbr2, kMacA, 11);
  ASSERT_NE(nd, nullptr);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(nd->nd_l2ifl, 11u);
  EXPECT_EQ(rnh_l2_ifl_index(&nd->nd_rnh), 0u);
  dev_->ifd_kind = 80;
  EXPECT_EQ(rnh_l2_ifl_index(subnets_[0]->rt_nh), 0u) << "a resolve next hop names no layer-2 unit";
}

// A neighbour the forwarding engines hold as a container next hop leaves
// the container table when it moves to another layer-2 unit, and its
// record is released once the move is read; staying on its unit keeps it.
TEST_F(nd6_irb, ANeighbourThatMovesLeavesTheContainerTable) {
  struct nd6nh *nd = hear(kNbr, kMacA, 11);
  ASSERT_NE(nd, nullptr);
  const nh_idx_t index = nd->nd_rnh.rnh_index;
  ASSERT_NE(index, 0u);
  // The record is allocated as the container code would do it and handed to the table. The case
  // does not free it: leaving the table on the move is what releases it.
  auto *rec = static_cast<struct rt_pfe_nh_cont_info *>(
      kern_malloc(sizeof(struct rt_pfe_nh_cont_info), M_DEVBUF, M_WAITOK | M_ZERO));
  rec->nh = &nd->nd_rnh;
  ASSERT_EQ(itable32_insert(rnhconttable, rec, &index), 0);
  EXPECT_EQ(hear(kNbr, kMacB, 11), nd);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(index), rec) << "a new MAC on the same unit: it stays";
  EXPECT_EQ(hear(kNbr, kMacB, 12), nd);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(index), nullptr) << "a move takes it out";
  EXPECT_EQ(nd->nd_l2ifl, 12u);
  (void)calls();
}

// A neighbour that stops answering and stays as a reject entry no longer
// names its layer-2 unit or its MAC to the IRB layer.
TEST_F(nd6_irb, ANeighbourThatStopsAnsweringLosesItsLayer2Bindings) {
  struct nd6nh *nd = hear(kNbr, kMacA, 11);
  ASSERT_NE(nd, nullptr);
  rnh_hold(&nd->nd_rnh);
  calls();
  // A learnt entry is stale for 1200 seconds before the first probe. Three more seconds without an
  // answer exhaust the probes, and the extra reference turns the result from freed to reject.
  advance(1200);
  ASSERT_EQ(nd->nd_state, ND6_LLINFO_PROBE);
  advance(3);
  ASSERT_EQ(entry(kNbr), nd);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_REJECT);
  const v c = calls();
  EXPECT_NE(std::find(c.begin(), c.end(), "l2- 11"), c.end());
  EXPECT_NE(std::find(c.begin(), c.end(), "mac- -"), c.end());
  EXPECT_EQ(nd->nd_l2ifl, 0u);
  rnh_unhold(&nd->nd_rnh);
}

TEST_F(nd6_irb, AStaticNeighbourKeepsItsBindingAndOnlyRetypesOnLayer2DownAndUp) {
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr.data(), 9, kIfIndex, 2, ND6F_STATIC, sdl(kMacA).data(), nullptr), 0);
  struct nd6nh *nd = entry(kNbr);
  ASSERT_NE(nd, nullptr);
  // Binding a static neighbour puts it into the layer-2 index but not into the MAC index, which
  // explains the single call.
  EXPECT_EQ(nd6_set_underlying_iflindex(nd, 11), 0);
  EXPECT_EQ(calls(), (v{"l2+ 11"})) << "bound, but not indexed under its MAC";
  const bytes hdr(nd->nd_l2hdr, nd->nd_l2hdr + nd->nd_l2len);

  // A result of 1 says that the entry is static and was left as configured; the dynamic cases get
  // 0. Unit, header and state are the same afterwards.
  EXPECT_EQ(nd6_process_macmove(&nd->nd_rnh, 12, fam_), 1);
  EXPECT_EQ(nd->nd_l2ifl, 11u);
  EXPECT_EQ(bytes(nd->nd_l2hdr, nd->nd_l2hdr + nd->nd_l2len), hdr);

  EXPECT_EQ(nd6_process_l2ifl_down(&nd->nd_rnh), 1);
  // The host route moves from type 9 to 12 and back, so lookups can tell that the neighbour is
  // down, while the entry itself stays reachable and bound.
  EXPECT_EQ(nd->nd_rnh.rnh_rt->rt_type, 12);
  EXPECT_EQ(nd->nd_l2ifl, 11u);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE);
  EXPECT_EQ(nd6_process_l2ifl_up(&nd->nd_rnh), 1);
  EXPECT_EQ(nd->nd_rnh.rnh_rt->rt_type, 9);
  EXPECT_TRUE(calls().empty());
}

TEST_F(nd6_irb, ADynamicNeighbourWhoseLayer2UnitGoesDownIsProbedWithinTwoSeconds) {
  struct nd6nh *nd = hear(kNbr, kMacA, 11);
  ASSERT_NE(nd, nullptr);
  calls();
  // The bindings are cleared and labelled next hops re-resolved, but the MAC is kept. The entry
  // becomes stale with a short time to run, so a neighbour that is still there answers a unicast
  // probe and is learnt on its new unit.
  EXPECT_EQ(nd6_process_l2ifl_down(&nd->nd_rnh), 0);
  EXPECT_EQ(calls(), (v{"change", "l2- 11", "mac- -", "labels"}));
  EXPECT_EQ(nd->nd_l2ifl, 0u);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_STALE);
  EXPECT_EQ(nd6_process_l2ifl_up(&nd->nd_rnh), 0) << "left to learning";
  const uint32_t before = ns_last.count;
  advance(2);
  EXPECT_EQ(ns_last.count, before + 1);
  EXPECT_TRUE(ns_last.unicast);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_PROBE);

  // An entry still being resolved keeps its state and timer.
  struct nd6nh *held = resolve(kNbr2);
  ASSERT_NE(held, nullptr);
  // Noted so that the case can show the timer is not pushed back: the solicitations already under
  // way would otherwise be delayed.
  const uint32_t expire = held->nd_expire;
  EXPECT_EQ(nd6_process_l2ifl_down(&held->nd_rnh), 0);
  EXPECT_EQ(held->nd_state, ND6_LLINFO_INCOMPLETE);
  EXPECT_EQ(held->nd_expire, expire);
}

// A neighbour whose probes go unanswered and that others still use turns
// reject and leaves the layer-2 and MAC indexes.
TEST_F(nd6_irb, AFailedNeighbourLeavesTheIndexes) {
  struct nd6nh *nd = hear(kNbr, kMacA, 11);
  ASSERT_NE(nd, nullptr);
  rnh_hold(&nd->nd_rnh);
  calls();
  advance(uint32_t(nd6_gctimer));  // stale, then probed
  ASSERT_EQ(nd->nd_state, ND6_LLINFO_PROBE);
  advance(3);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_NOSTATE);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_REJECT);
  const v c = calls();
  EXPECT_NE(std::find(c.begin(), c.end(), "l2- 11"), c.end());
  EXPECT_NE(std::find(c.begin(), c.end(), "mac- -"), c.end());
  EXPECT_EQ(nd->nd_l2ifl, 0u);
  rnh_unhold(&nd->nd_rnh);
}

TEST_F(nd6_irb, AMacMoveRebuildsTheHeaderFromTheBridgeDomainsTags) {
  struct nd6nh *nd = hear(kNbr, kMacA, 11);
  ASSERT_NE(nd, nullptr);
  struct {
    int count;
    bytes tail;  // after the two MACs
  } const cases[] = {
      {0, {0x86, 0xdd}},
      {1, {0x81, 0x00, 0x00, 0x64, 0x86, 0xdd}},
      {2, {0x88, 0xa8, 0x00, 0x64, 0x81, 0x00, 0x00, 0xc8, 0x86, 0xdd}},
      {3, {}},
  };
  // VLAN 100 and 200 are 0x64 and 0xc8 in the expected bytes. The header becomes 14 bytes without
  // a tag, 18 with one and 22 with two, the room this fixture asks for.
  irb_tags = {100, 200, 0x88a8, 0x8100};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    // Each row starts again from the plain 14-byte header with MAC A, because the row before it
    // may have left a longer one.
    test_setrewrite(fam_, &nd->nd_rnh, kMacA, nullptr);
    irb_tags.vbt_tpid1 = c.count == 1 ? 0x8100 : 0x88a8;
    irb_tag_count = c.count;
    calls();
    driver_ops.clear();
    // The unit number differs in each row, 20 to 23, so each call is a real move. The two MACs are
    // carried over and only what follows them is built anew.
    EXPECT_EQ(nd6_process_macmove(&nd->nd_rnh, 20 + uint32_t(c.count), fam_), 0);
    if (c.tail.empty()) {
      EXPECT_EQ(nd->nd_l2len, 0) << "no header for that many tags";
    } else {
      ASSERT_EQ(nd->nd_l2len, 12 + c.tail.size());
      EXPECT_EQ(memcmp(nd->nd_l2hdr, kMacA, 6), 0);
      EXPECT_EQ(memcmp(nd->nd_l2hdr + 6, kOwnMac, 6), 0);
      EXPECT_EQ(bytes(nd->nd_l2hdr + 12, nd->nd_l2hdr + nd->nd_l2len), c.tail);
    }
    EXPECT_EQ(nd->nd_l2dstoff, 0);
    EXPECT_EQ(nd->nd_l2ifl, 20u + uint32_t(c.count));
    EXPECT_EQ(driver_ops, std::vector<int>{2});
    EXPECT_EQ(calls(), (v{"change", "labels"}));
  }
  // A driver that refuses the change: no announcement, no re-resolve.
  test_setrewrite(fam_, &nd->nd_rnh, kMacA, nullptr);
  irb_tag_count = 0;
  driver_fail_op = 2;
  // The announcement that the layer-2 unit changes has already gone out when the driver is asked.
  // What the refusal suppresses is the re-resolving of labels that would follow.
  EXPECT_EQ(nd6_process_macmove(&nd->nd_rnh, 30, fam_), 0);
  EXPECT_EQ(calls(), (v{"change"}));
  driver_fail_op = 0;
  // Not a resolved neighbour: nothing to rebuild.
  struct nd6nh *held = resolve(kNbr2);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(nd6_process_macmove(&held->nd_rnh, 30, fam_), 0);
  EXPECT_EQ(held->nd_l2ifl, 0u);
}

}  // namespace

// ---- the families attached to neighbour discovery ----

namespace {

struct mfilter_call {
  int op;
  uint16_t bits;
  bytes mac;
};
std::vector<mfilter_call> dev_mfilters;
// The error is returned for operation 1, adding, and not for removals, so an attach or add that
// fails can still undo what it did.
int dev_mfilter_fail;
std::vector<std::pair<int, uint16_t>> fam_mfilters;

int record_dev_mfilter(ifd_t *, void *arg) {
  const auto *r = static_cast<const struct ifd_mfilter_req *>(arg);
  dev_mfilters.push_back({r->ifmf_op, r->ifmf_bits, bytes(r->ifmf_addr, r->ifmf_addr + 6)});
  return r->ifmf_op == 1 && dev_mfilter_fail != 0 ? dev_mfilter_fail : 0;
}

int record_fam_mfilter(iff_t *, int op, uint16_t plen, const void *) {
  fam_mfilters.emplace_back(op, plen);
  return 0;
}

// These slots differ from the first family's in having a multicast filter, whose calls are
// recorded, and in leaving out the multicast output and the change of source MAC.
const struct iff_procs nd_procs = {
    .nhresolve = nd6_nhresolve,
    .nhfree = nd6_nhfree,
    .getrewrite = nd6_getrewrite,
    .mfilter = record_fam_mfilter,
    .output = test_output,
    .arpoutput = test_ndoutput,
    .setrewrite = test_setrewrite,
    .driver_nh = test_driver_nh,
    .getl2len = test_getl2len,
};

constexpr uint32_t kNdIndex = 7;
// A group's MAC is 0x33 0x33 followed by the last four bytes of the group address; for all nodes
// those are 0, 0, 0 and 1.
const bytes kAllNodes = {0x33, 0x33, 0, 0, 0, 1};

// Adds a second Ethernet device whose family is embedded in the record that neighbour discovery
// extends, so it can be attached and gets parameters of its own. The unit has a real filter list,
// and the device records what it is asked to filter. Attaching is left to the case.
class nd6_family : public nd6 {
 protected:
  void SetUp() override {
    nd6::SetUp();
    nd_dev_ = h_.device("ge-0/0/2", 6);
    nd_dev_->ifd_media.ifm_class = 3;
    nd_dev_->ifd_kflags |= IFDK_OWN_802;
    nd_dev_->ifd_ops.mfilter = record_dev_mfilter;
    nd_unit_ = h_.unit(nd_dev_, 0, kNdIndex);
    static constexpr uint8_t kDevice[6] = {0x02, 0, 0, 0, 0, 0x02};
    ASSERT_EQ(i802_filter_init(&filters_, kDevice, 1), 0);
    nd_unit_->ifl_802_filters = &filters_;
    // The device's own link-layer address, which advertisements carry.
    dev_sdl_[0] = sizeof dev_sdl_;
    dev_sdl_[1] = 18;
    dev_sdl_[10] = 6;
    memcpy(dev_sdl_ + 12, kDevice, 6);
    nd_dev_->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(dev_sdl_);
    // Cleared before the family inside it is filled in, so attach finds no parameters and no links
    // from an earlier case.
    memset(&rec_, 0, sizeof rec_);
    nd_fam_ = &rec_.ni_iff;
    nd_fam_->iff_af = IF_AF_INET6;
    nd_fam_->iff_procs = &nd_procs;
    dev_mfilters.clear();
    fam_mfilters.clear();
    dev_mfilter_fail = 0;
  }
  void TearDown() override {
    // Detaching removes entries from the unit's filter list, so it must come before that list is
    // unhooked and freed. A case that detached by itself, or failed to attach, has no parameters
    // and is passed over.
    if (nd6_ifinfo(nd_fam_) != nullptr) nd6_iffdetach(nd_fam_);
    nd_unit_->ifl_802_filters = nullptr;
    i802_filter_free(&filters_);
    nd6::TearDown();
  }
  bool filtered(uint16_t bits, const bytes &mac) { return i802_filter_lookup(&filters_, bits, mac.data()) != nullptr; }
  // The sysctl's {unit index, value} exchange: its error, the old value.
  int param(const char *name, uint32_t unit, uint32_t value, uint32_t *old, size_t in_len = 8) {
    // The array has three words so that a request of 12 bytes, too long by one word, has real
    // memory behind it. The old value is handed back just on success, so a refused request leaves
    // the caller's variable alone.
    uint32_t in[3] = {unit, value, 0}, out[2] = {};
    size_t len = sizeof out, got = 0;
    int e = kernel_sysctlbyname(nullptr, name, out, &len, in, in_len, &got, 0);
    if (e == 0 && old != nullptr) *old = out[1];
    return e;
  }

  ifd_t *nd_dev_ = nullptr;
  ifl_t *nd_unit_ = nullptr;
  struct nd6_iff rec_;
  uint8_t dev_sdl_[12 + 6] = {};
  iff_t *nd_fam_ = nullptr;
  struct i802_filter_list filters_;
};

TEST_F(nd6_family, AttachSetsTheParametersAndTheAllNodesFilterDetachUndoesThem) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  const struct nd_ifinfo *nd = nd6_ifinfo(nd_fam_);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->ndi_basereachable, 30000u);
  // (30000 / 1024 x 512 + (random & 30000 & ~0x3ff)) / 1000: 14 to 44 s.
  EXPECT_GE(nd->ndi_reachable, 14u);
  // The lower end is 29 x 512 = 14848 ms, which is 14 s. The random part adds at most 30000 &
  // ~0x3ff = 29696 ms, and 44544 ms makes 44 s.
  EXPECT_LE(nd->ndi_reachable, 44u);
  EXPECT_EQ(nd->ndi_retrans, 1000u);
  EXPECT_EQ(nd->ndi_chlim, 64);
  EXPECT_EQ(nd->ndi_hlim, 64);
  EXPECT_EQ(nd->ndi_flags, 3);
  EXPECT_EQ(nd_family_list, &rec_);
  EXPECT_EQ(rt_iff_lookup(IF_AF_INET6, kNdIndex), nd_fam_);
  EXPECT_TRUE(filtered(48, kAllNodes));
  ASSERT_EQ(dev_mfilters.size(), 1u);
  EXPECT_EQ(dev_mfilters[0].op, 1);
  EXPECT_EQ(dev_mfilters[0].mac, kAllNodes);
  EXPECT_TRUE(fam_mfilters.empty()) << "no multicast receivers yet";
  // This is the reason the base fixture's neighbours age by built-in times: a family that was not
  // attached has nowhere to keep others.
  EXPECT_EQ(nd6_ifinfo(fam_), nullptr) << "a family not attached here keeps none";

  nd6_iffdetach(nd_fam_);
  EXPECT_EQ(nd6_ifinfo(nd_fam_), nullptr);
  EXPECT_EQ(nd_family_list, nullptr);
  EXPECT_FALSE(filtered(48, kAllNodes));
  EXPECT_EQ(dev_mfilters.back().op, 3);
  EXPECT_EQ(rt_iff_lookup(IF_AF_INET6, kNdIndex), nullptr);

  // Multicast receivers counted before: the family's ff00::/8 filter comes
  // and goes with it, the count left as it was.
  nd_unit_->ifl_mcast_users[1] = 2;
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  EXPECT_EQ(fam_mfilters, (std::vector<std::pair<int, uint16_t>>{{1, 8}}));
  EXPECT_EQ(nd_unit_->ifl_mcast_users[1], 2);
  nd6_iffdetach(nd_fam_);
  EXPECT_EQ(fam_mfilters.back(), (std::pair<int, uint16_t>{3, 8}));
  EXPECT_EQ(nd_unit_->ifl_mcast_users[1], 2);
  nd_unit_->ifl_mcast_users[1] = 0;

  // No route table, or a device refusing the filter: nothing is left.
  nd_fam_->iff_rtb_id = 99;
  EXPECT_EQ(nd6_iffattach(nd_unit_, nd_fam_), ENOENT);
  EXPECT_FALSE(filtered(48, kAllNodes));
  EXPECT_EQ(nd_family_list, nullptr);
  nd_fam_->iff_rtb_id = 0;
  dev_mfilter_fail = EIO;
  EXPECT_EQ(nd6_iffattach(nd_unit_, nd_fam_), EIO);
  EXPECT_FALSE(filtered(48, kAllNodes));
  EXPECT_EQ(nd6_ifinfo(nd_fam_), nullptr);
}

// The primary family of its table resolves neighbours like any other;
// only the family's neighbour-discovery switch stops resolution.
TEST_F(nd6_family, OnlyTheNeighbourDiscoverySwitchStopsResolution) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  static const struct rtr_parameters params = {128, 0, 0};
  const bytes net = a6({0x2001, 0xdb8, 7}), host = a6({0x2001, 0xdb8, 7, 0, 0, 0, 0, 9});
  rtentry_t *subnet = rtr_add(rtb_, 64, net.data(), kNdIndex, 7, 0, nullptr, &params, nd6_resolve, nullptr);
  ASSERT_NE(subnet, nullptr);
  // Handed to the base fixture, whose TearDown deletes it with the others after the entries below
  // it are gone.
  subnets_.push_back(subnet);
  nd_fam_->iff_flags |= IFFF_PRIMARY;
  rtentry_t *rt = nullptr;
  EXPECT_EQ(nd6_resolve(nullptr, subnet->rt_nh, 0, 128, host.data(), &rt), 0) << "a primary family resolves";
  ASSERT_NE(rt, nullptr);
  nd6_free(reinterpret_cast<struct nd6nh *>(rt->rt_nh), ND6_FREE_ROUTE);
  // Bit 0x80 of the parameters is the switch. Both ways of resolving then give EOPNOTSUPP and
  // leave their result pointers as they were.
  nd6_ifinfo(nd_fam_)->ndi_flags |= 0x80;
  rt = nullptr;
  rnh_t *nh = nullptr;
  EXPECT_EQ(nd6_resolve(nullptr, subnet->rt_nh, 0, 128, host.data(), &rt), EOPNOTSUPP);
  EXPECT_EQ(nd6_nhresolve(rtb_, subnet->rt_nh, 128, host.data(), &nh, nullptr), EOPNOTSUPP);
  EXPECT_EQ(rt, nullptr);
  EXPECT_EQ(nh, nullptr);
  nd6_ifinfo(nd_fam_)->ndi_flags &= ~0x80;
  nd_fam_->iff_flags &= ~IFFF_PRIMARY;
}

TEST_F(nd6_family, GroupPrefixesBecomeMacPatterns) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  const bytes group = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x12, 0x34, 0x56};
  struct {
    uint16_t plen;
    uint16_t bits;
    bytes mac;
  } const cases[] = {
      {128, 48, {0x33, 0x33, 0xff, 0x12, 0x34, 0x56}},
      {120, 40, {0x33, 0x33, 0xff, 0x12, 0x34, 0}},
      {100, 20, {0x33, 0x33, 0xf0, 0, 0, 0}},
      {96, 16, {0x33, 0x33, 0, 0, 0, 0}},
      {64, 16, {0x33, 0x33, 0, 0, 0, 0}},
  };
  // The MAC pattern has plen - 80 bits, but no fewer than 16 for the two fixed bytes: 128 gives
  // 48, 120 gives 40, 100 gives 20 and both 96 and 64 give 16. Bits past the pattern are zero, so
  // at 20 bits the group byte 0xff is cut to 0xf0.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plen);
    dev_mfilters.clear();
    ASSERT_EQ(nd6_mfilter(nd_fam_, 1, c.plen, group.data()), 0);
    ASSERT_EQ(dev_mfilters.size(), 1u);
    EXPECT_EQ(dev_mfilters[0].bits, c.bits);
    EXPECT_EQ(dev_mfilters[0].mac, c.mac);
    ASSERT_EQ(nd6_mfilter(nd_fam_, 3, c.plen, group.data()), 0);
    EXPECT_EQ(dev_mfilters.back().op, 3);
  }
  const bytes unicast = kNbr;
  // Four refusals: an address that is no group, a prefix shorter than the 8 bits that make a
  // group, one longer than an address, and an operation that is neither 1 nor 3.
  EXPECT_EQ(nd6_mfilter(nd_fam_, 1, 128, unicast.data()), EINVAL);
  EXPECT_EQ(nd6_mfilter(nd_fam_, 1, 7, group.data()), EINVAL);
  EXPECT_EQ(nd6_mfilter(nd_fam_, 1, 129, group.data()), EINVAL);
  EXPECT_EQ(nd6_mfilter(nd_fam_, 2, 128, group.data()), EINVAL);

  // A second reference to a pattern does not reach the device; a refused
  // add leaves no entry behind.
  dev_mfilters.clear();
  ASSERT_EQ(nd6_mfilter(nd_fam_, 1, 128, group.data()), 0);
  ASSERT_EQ(nd6_mfilter(nd_fam_, 1, 128, group.data()), 0);
  EXPECT_EQ(dev_mfilters.size(), 1u);
  ASSERT_EQ(nd6_mfilter(nd_fam_, 3, 128, group.data()), 0);
  // Two adds need two removals. The pattern leaves the list with the second, just as it reached
  // the device with the first.
  ASSERT_EQ(nd6_mfilter(nd_fam_, 3, 128, group.data()), 0);
  EXPECT_FALSE(filtered(48, cases[0].mac));
  dev_mfilter_fail = EIO;
  EXPECT_EQ(nd6_mfilter(nd_fam_, 1, 128, group.data()), EIO);
  EXPECT_FALSE(filtered(48, cases[0].mac));
}

TEST_F(nd6_family, ExtraUnicastMacsOnlyOnEthernetDevicesAndARefusalIsLogged) {
  const uint8_t mac[6] = {0x02, 0xaa, 0, 0, 0, 9};
  ASSERT_EQ(nd6_add_mac(nd_dev_, mac, nd_unit_), 0);
  EXPECT_TRUE(filtered(48, bytes(mac, mac + 6)));
  ASSERT_EQ(nd6_delete_mac(nd_dev_, mac, nd_unit_), 0);
  EXPECT_FALSE(filtered(48, bytes(mac, mac + 6)));
  dev_mfilter_fail = EIO;
  // The device's refusal comes back to the caller, and the filter entry made before asking is
  // taken out again, so list and device agree.
  EXPECT_EQ(nd6_add_mac(nd_dev_, mac, nd_unit_), EIO);
  EXPECT_FALSE(filtered(48, bytes(mac, mac + 6)));
  EXPECT_EQ(kmem::log().back().second, "nd6_add_mac: ge-0/0/2 ifd_mfilter failed for mac 02:aa:00:00:00:09 error (5)\n");
  nd_dev_->ifd_media.ifm_class = 1;
  dev_mfilters.clear();
  // Success without effect: on a device with no MAC filters there is nothing that could fail, and
  // callers need not ask what kind it is.
  EXPECT_EQ(nd6_add_mac(nd_dev_, mac, nd_unit_), 0);
  EXPECT_TRUE(dev_mfilters.empty()) << "not an Ethernet-like device: nothing done";
}

TEST_F(nd6_family, TheParameterSysctlsReadAndSetByUnit) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  uint32_t old = 0;
  EXPECT_EQ(param("net.inet6.nd6_retrans", kNdIndex, 0, &old), 0);
  EXPECT_EQ(old, 1000u) << "0 only reads";
  EXPECT_EQ(param("net.inet6.nd6_choplimit", kNdIndex, 32, &old), 0);
  EXPECT_EQ(old, 64u);
  EXPECT_EQ(nd6_ifinfo(nd_fam_)->ndi_chlim, 32);
  EXPECT_EQ(param("net.inet6.nd6_basereachable", kNdIndex, 60000, &old), 0);
  // 58 x 512 = 29696 ms gives 29 s at the least; adding up to 59392 ms makes 89088 ms, 89 s at the
  // most. Setting the base draws a new time at once.
  EXPECT_EQ(old, 30000u);
  // (60000 / 1024 x 512 + (random & 60000 & ~0x3ff)) / 1000: 29 to 89 s.
  EXPECT_GE(nd6_ifinfo(nd_fam_)->ndi_reachable, 29u);
  EXPECT_LE(nd6_ifinfo(nd_fam_)->ndi_reachable, 89u);

  // A waiting neighbour of the family moves with a new retransmission time.
  struct nd6nh fake{};
  fake.nd_rnh.rnh_iff = nd_fam_;
  fake.nd_state = ND6_LLINFO_INCOMPLETE;
  fake.nd_expire = 2000;
  fake.nd_list = ND6_NOLIST;
  nd6_list_insert(&fake, 1);
  // The retransmission time grows from 1000 to 4000 ms, so the waiting entry's expiry moves by the
  // same 3 seconds, from 2000 to 2003.
  EXPECT_EQ(param("net.inet6.nd6_retrans", kNdIndex, 4000, &old), 0);
  EXPECT_EQ(fake.nd_expire, 2003u);
  fake.nd_state = ND6_LLINFO_STALE;
  EXPECT_EQ(param("net.inet6.nd6_retrans", kNdIndex, 1000, &old), 0);
  EXPECT_EQ(old, 4000u);
  EXPECT_EQ(fake.nd_expire, 2003u) << "a stale entry keeps its expiry";
  // The entry lives on the stack and must leave the list before the case returns, or the next walk
  // would follow a dead pointer.
  nd6_list_remove(&fake);

  EXPECT_EQ(param("net.inet6.nd6_retrans", kNdIndex, 5, &old, 4), EINVAL) << "4 bytes";
  EXPECT_EQ(param("net.inet6.nd6_retrans", kNdIndex, 5, &old, 12), EINVAL) << "12 bytes";
  EXPECT_EQ(param("net.inet6.nd6_retrans", kIfIndex, 5, &old), EINVAL) << "a family without the parameters";
  EXPECT_EQ(param("net.inet6.nd6_retrans", 999, 5, &old), EINVAL) << "no such unit";
  nd_dev_->ifd_media.ifm_class = 1;
  EXPECT_EQ(param("net.inet6.nd6_choplimit", kNdIndex, 5, &old), EINVAL) << "not Ethernet-like";
}

TEST_F(nd6_family, TheHourlyTimerDrawsANewReachableTimeWhenTheCountdownEnds) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  struct nd_ifinfo *nd = nd6_ifinfo(nd_fam_);
  nd->ndi_basereachable = 1000000;
  nd->ndi_reachable = 1;
  nd->ndi_recalctm = 7200;
  // Each run takes an hour, 3600 seconds, off the countdown. 7200 becomes 3600 and nothing else
  // changes; the second run reaches the end, draws a new time and starts the countdown over.
  nd6_slowtimo(nullptr);
  EXPECT_EQ(nd->ndi_recalctm, 3600);
  EXPECT_EQ(nd->ndi_reachable, 1u) << "still counting down";
  nd6_slowtimo(nullptr);
  EXPECT_EQ(nd->ndi_recalctm, nd6_recalc_reachtm_interval);
  // (1000000 / 1024 x 512 + (random & 1000000 & ~0x3ff)) / 1000: 499 to 1499 s.
  EXPECT_GE(nd->ndi_reachable, 499u);
  // With a base of 1000000 ms: 976 x 512 = 499712, and 999424 more at the most, which is 1499136
  // ms.
  EXPECT_LE(nd->ndi_reachable, 1499u);
  EXPECT_EQ(nd6_compute_reachable(0), 0u);
}

}  // namespace

namespace {

TEST_F(nd6, FamilyDownLevelsRetypeTheSubnetAndItsNeighbours) {
  ifa_t *ifa = h_.address(fam_, nullptr);
  rtentry_t *subnet = subnets_[0];
  // Linked by hand in both directions, since the change of the family finds the subnet through its
  // addresses and the neighbours through the subnet.
  ifa->ifa_nh[IN6_IFA_SUBNET_NH] = subnet->rt_nh;
  subnet->rt_nh->rnh_ifa = ifa;
  struct nd6nh *lone = learn(kNbr, kMacA), *used = learn(kNbr2, kMacB);
  ASSERT_NE(lone, nullptr);
  ASSERT_NE(used, nullptr);
  used->nd_rnh.rnh_refcnt++;

  struct {
    uint32_t flags, unit_status;
    uint8_t subnet_type, host_type;
  } const steps[] = {{0x4, 0, 10, 12}, {0x0, 0, 7, 9}, {0x8, 1, 10, 12}};
  // The three steps are down, up again, and down with the unit itself gone. Types 7 and 9 are the
  // subnet and host routes in use, 10 and 12 the same routes while down. Just the last step also
  // takes the neighbours' addresses from them.
  for (const auto &s : steps) {
    SCOPED_TRACE(s.flags);
    unit_->ifl_status = s.unit_status;
    driver_ops.clear();
    EXPECT_EQ(nd6_iffchange(fam_, 1500, s.flags, 0), 0);
    EXPECT_EQ(fam_->iff_mtu, 1500u);
    EXPECT_EQ(subnet->rt_type, s.subnet_type);
    ASSERT_NE(host(kNbr2), nullptr);
    EXPECT_EQ(host(kNbr2)->rt_type, s.host_type);
  }
  EXPECT_EQ(host(kNbr), nullptr) << "level 2 frees a neighbour nothing else holds";
  EXPECT_EQ(used->nd_state, ND6_LLINFO_NOSTATE);
  EXPECT_EQ(used->nd_rnh.rnh_type, RNH_REJECT);
  EXPECT_EQ(used->nd_rnh.rnh_output, nd6_wait_output);
  EXPECT_EQ(used->nd_l2len, 0);
  // The kept neighbour is asked for again after the same delay as one that stopped answering, so
  // it recovers by itself when the family returns.
  EXPECT_EQ(used->nd_expire, uint32_t(vclock.tv_sec) + uint32_t(nd6_delay));
  EXPECT_EQ(driver_ops, (std::vector<int>{3, 2})) << "the freed one released, the held one announced once";
  // The flags change from 0x8 to 0x0c, which is down either way. Since the level stays the same,
  // the driver hears nothing more.
  EXPECT_EQ(nd6_iffchange(fam_, 1500, 0x0c, 0), 0) << "still down: nothing is walked";
  EXPECT_EQ(driver_ops, (std::vector<int>{3, 2}));

  // A new preferred address of the subnet reaches its neighbours once.
  ifa_t *other = h_.address(fam_, nullptr);
  driver_ops.clear();
  // The second call with the same address finds nothing to change, so the driver is told once, not
  // twice.
  EXPECT_EQ(nd6_rtchange(other, host(kNbr2)), 0);
  EXPECT_EQ(used->nd_rnh.rnh_ifa, other);
  EXPECT_EQ(nd6_rtchange(other, host(kNbr2)), 0);
  EXPECT_EQ(driver_ops, std::vector<int>{2});
  used->nd_rnh.rnh_refcnt--;
  EXPECT_EQ(nd6_rtdelete(host(kNbr2)), 0);
  EXPECT_EQ(host(kNbr2), nullptr);

  // The address links are undone by hand before the fixture ends, as they were made by hand.
  unit_->ifl_status = 0;
  fam_->iff_flags = 0;
  subnet->rt_nh->rnh_ifa = nullptr;
  fam_->iff_addrs = nullptr;
}

TEST_F(nd6, ANewDeviceMacBecomesEveryNeighboursSourceAndIsAdvertisedPerLocalAddress) {
  ifa_t *ifa = h_.address(fam_, nullptr);
  rtentry_t *subnet = subnets_[0];
  ifa->ifa_nh[IN6_IFA_SUBNET_NH] = subnet->rt_nh;
  subnet->rt_nh->rnh_ifa = ifa;
  struct nd6nh *a = learn(kNbr, kMacA), *b = learn(kNbr2, kMacB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A host route under the subnet standing for the local address's, its
  // next hop of the local type.
  const bytes own = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 1});
  struct nd6nh *local = learn(own, kMacA);
  ASSERT_NE(local, nullptr);
  // A learnt entry is retyped to play the part of the interface address. It gets an advertisement
  // instead of a new source MAC, which is why the driver hears of two changes and not three.
  local->nd_rnh.rnh_type = RNH_LOCAL;
  uint8_t sdl[12 + 6] = {sizeof sdl, 18};
  sdl[10] = 6;
  const uint8_t fresh[6] = {0x02, 0, 0, 0, 0, 0x77};
  memcpy(sdl + 12, fresh, 6);
  dev_->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl);
  na_last = {};
  driver_ops.clear();
  // Offset 12 of the device's link-layer address is where the new MAC is read from. It goes to
  // bytes 6 to 11 of the neighbours' headers and into the advertisement.
  nd6_ifaddrchange(fam_);
  for (struct nd6nh *nd : {a, b}) EXPECT_EQ(bytes(nd->nd_l2hdr + 6, nd->nd_l2hdr + 12), bytes(fresh, fresh + 6));
  EXPECT_EQ(driver_ops, (std::vector<int>{2, 2})) << "each neighbour announced";
  EXPECT_EQ(na_last.count, 1u) << "one advertisement per local address";
  EXPECT_EQ(bytes(na_last.target, na_last.target + 16), own);
  EXPECT_EQ(na_last.dst[0], 0xff);
  EXPECT_EQ(na_last.dst[15], 1);
  EXPECT_EQ(na_last.flags, 0x20) << "override, no router flag while not forwarding";
  EXPECT_TRUE(na_last.has_lladdr);
  EXPECT_EQ(bytes(na_last.lladdr, na_last.lladdr + 6), bytes(fresh, fresh + 6));
  // This switches off the advertisements alone and is set back right after, because it is global
  // and the fixture does not restore it.
  ip6_unsolicited_na = 0;
  nd6_ifaddrchange(fam_);
  EXPECT_EQ(na_last.count, 1u) << "switched off";
  ip6_unsolicited_na = 1;

  // The address array is local to the case, so the device must let go of it. The type goes back to
  // unicast before the fixture frees the entry as a neighbour.
  dev_->ifd_addrs[0] = nullptr;
  local->nd_rnh.rnh_type = RNH_UNICAST;
  subnet->rt_nh->rnh_ifa = nullptr;
  fam_->iff_addrs = nullptr;
}

}  // namespace

namespace {

TEST_F(nd6_family, AConfiguredDynamicEntryStaysReachableForTheFamilysReachableTime) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  static const struct rtr_parameters params = {128, 0, 0};
  const bytes net = a6({0x2001, 0xdb8, 7}), nbr = a6({0x2001, 0xdb8, 7, 0, 0, 0, 0, 9});
  rtentry_t *subnet = rtr_add(rtb_, 64, net.data(), kNdIndex, 7, 0, nullptr, &params, nd6_resolve, nullptr);
  ASSERT_NE(subnet, nullptr);
  subnet->rt_nh->rnh_iff = nd_fam_;
  struct nd_ifinfo *ndi = nd6_ifinfo(nd_fam_);
  ASSERT_NE(ndi, nullptr);
  // A value that is neither the default nor likely by chance, so an expiry 41 seconds ahead can
  // only have come from the family's parameters.
  ndi->ndi_reachable = 41;
  // Static first, then dynamic with a new MAC: reachable, aged from now.
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, nbr.data(), 9, kNdIndex, 2, ND6F_STATIC, sdl(kMacA).data(), nullptr), 0);
  // A plain dynamic add gives a stale entry. Coming from static, the entry is reachable and starts
  // ageing now, on list 1.
  ASSERT_EQ(nd6_rtrequest(rtb_, 2, 128, nbr.data(), 9, kNdIndex, 2, 0, sdl(kMacB).data(), nullptr), 0);
  rtentry_t *rt = ip6_rtfind(nbr.data(), 12 * 16 + 9, kNdIndex, 0, 0, rtb_);
  ASSERT_NE(rt, nullptr);
  auto *nd = reinterpret_cast<struct nd6nh *>(rt->rt_nh);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE);
  EXPECT_EQ(nd->nd_list, 1);
  EXPECT_EQ(nd->nd_expire, uint32_t(vclock.tv_sec) + 41u);
  // This subnet was not handed to the base fixture, so the case frees the neighbour and then
  // deletes the route itself.
  nd6_free(nd, ND6_FREE_ROUTE);
  rtr_delete(rtb_, subnet);
}

TEST_F(nd6_family, APublishedEntryAdvertisesOnceJoinsItsGroupAndAddsItsMac) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  static const struct rtr_parameters params = {128, 0, 0};
  const bytes net = a6({0x2001, 0xdb8, 7}), proxy = a6({0x2001, 0xdb8, 7, 0, 0, 0, 0, 5}),
              learnt = a6({0x2001, 0xdb8, 7, 0, 0, 0, 0, 6});
  const bytes group = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 5};
  const bytes all_nodes_local = {0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  rtentry_t *subnet = rtr_add(rtb_, 64, net.data(), kNdIndex, 7, 0, nullptr, &params, nd6_resolve, nullptr);
  ASSERT_NE(subnet, nullptr);
  subnet->rt_nh->rnh_iff = nd_fam_;
  auto find = [&](const bytes &a, int types, int kind = 0) {
    return ip6_rtfind(a.data(), types, kNdIndex, kind, 0, rtb_);
  };
  const uint32_t sent = na_last.count;

  rtentry_t *out = nullptr;
  // Flags 0x60 are static and published together. The entry answers for someone else's address, so
  // its next hop discards packets instead of sending them, while its MAC is what the
  // advertisements carry.
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, proxy.data(), 9, kNdIndex, 0, 0x60, sdl(kMacA).data(), &out), 0);
  ASSERT_NE(out, nullptr);
  // The kind argument picks the route by the data attached to it. A published route carries such
  // data, which records the group joined for it; a plain neighbour's route does not.
  EXPECT_EQ(find(proxy, 12 * 16 + 9, ND6_RTD_KIND), out);
  auto *nd = reinterpret_cast<struct nd6nh *>(out->rt_nh);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_DISCARD);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE);
  EXPECT_EQ(nd->nd_list, 0);
  EXPECT_EQ(nd->nd_expire, 0u);
  EXPECT_EQ(out->rt_xflags & 0x90, 0x90);
  ASSERT_NE(out->rt_data, nullptr);
  EXPECT_EQ(out->rt_data->rtd_kind, ND6_RTD_KIND);
  EXPECT_NE(find(group, 7), nullptr) << "the solicited-node group's route";
  EXPECT_TRUE(filtered(48, {0x33, 0x33, 0xff, 0, 0, 5}));
  // Frames for the published MAC would not pass the filter on the device's own address, so that
  // MAC is added beside the one of the solicited-node group.
  EXPECT_TRUE(filtered(48, bytes(kMacA, kMacA + 6)));
  EXPECT_EQ(na_last.count, sent + 1) << "advertised once";
  EXPECT_EQ(bytes(na_last.dst, na_last.dst + 16), all_nodes_local);
  EXPECT_EQ(bytes(na_last.target, na_last.target + 16), proxy);
  EXPECT_EQ(na_last.flags, 0x20) << "override, not a router";
  ASSERT_TRUE(na_last.has_lladdr);
  EXPECT_EQ(memcmp(na_last.lladdr, kMacA, 6), 0);

  // Deleting it takes its group, its route and both filter entries.
  ASSERT_EQ(nd6_rtrequest(rtb_, 3, 128, proxy.data(), 9, kNdIndex, 0, 0x60, nullptr, nullptr), 0);
  EXPECT_EQ(find(proxy, 12 * 16 + 9, ND6_RTD_KIND), nullptr);
  EXPECT_EQ(find(proxy, 12 * 16 + 9), nullptr);
  EXPECT_EQ(find(group, 7), nullptr);
  EXPECT_FALSE(filtered(48, {0x33, 0x33, 0xff, 0, 0, 5}));
  EXPECT_FALSE(filtered(48, bytes(kMacA, kMacA + 6)));

  // A learnt neighbour published in place: its entry is replaced, the
  // router flag rides along when forwarding.
  ASSERT_EQ(nd6_cache_lladdr(nd_fam_, nullptr, learnt.data(), kMacB, 6, 136, 0, 0, 0), 1);
  rtentry_t *was = find(learnt, 12 * 16 + 9);
  ASSERT_NE(was, nullptr);
  ASSERT_EQ(was->rt_nh->rnh_type, RNH_UNICAST);
  ip6_forwarding = 1;
  // No MAC is given, so the one learnt earlier is carried over into the published entry. Without a
  // learnt entry there would be nothing to advertise.
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, learnt.data(), 9, kNdIndex, 0, 0x60, nullptr, &out), 0);
  ip6_forwarding = 0;
  nd = reinterpret_cast<struct nd6nh *>(out->rt_nh);
  EXPECT_EQ(find(learnt, 12 * 16 + 9, ND6_RTD_KIND), out) << "the route now carries the group";
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_DISCARD);
  EXPECT_EQ(nd->nd_list, 0);
  EXPECT_EQ(memcmp(nd6_rnh_mac(&nd->nd_rnh), kMacB, 6), 0) << "the learnt MAC is kept";
  EXPECT_EQ(na_last.count, sent + 2);
  // 0xa0 is the router bit 0x80 and override 0x20; the router bit comes from forwarding being on
  // during the request.
  EXPECT_EQ(na_last.flags, 0xa0);
  EXPECT_TRUE(filtered(48, bytes(kMacB, kMacB + 6)));
  EXPECT_NE(find({0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 6}, 7), nullptr);
  EXPECT_EQ(list_len(1), 0u) << "the learnt entry went";

  // Freeing the entry directly undoes the same things as a delete request: the group's route and
  // the filter entry for the MAC.
  nd6_free(nd, ND6_FREE_ROUTE);
  EXPECT_FALSE(filtered(48, bytes(kMacB, kMacB + 6)));
  EXPECT_EQ(find({0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 6}, 7), nullptr);
  rtr_delete(rtb_, subnet);
}

}  // namespace

namespace {

TEST_F(nd6_irb, ConfiguredEntriesKeepTheirMacBindingCurrent) {
  ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kNbr.data(), 9, kIfIndex, 2, 0, sdl(kMacA).data(), nullptr), 0);
  struct nd6nh *nd = entry(kNbr);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(calls(), (v{"mac+ a"}));
  // The old MAC is taken from the index before the new one enters, and a static entry leaves the
  // index without coming back. The index thus holds the dynamic entries under their current
  // address.
  ASSERT_EQ(nd6_rtrequest(rtb_, 2, 128, kNbr.data(), 9, kIfIndex, 2, 0, sdl(kMacB).data(), nullptr), 0);
  EXPECT_EQ(calls(), (v{"mac- a", "mac+ b"})) << "a new MAC re-indexes the entry";
  ASSERT_EQ(nd6_rtrequest(rtb_, 2, 128, kNbr.data(), 9, kIfIndex, 2, ND6F_STATIC, sdl(kMacA).data(), nullptr), 0);
  EXPECT_EQ(calls(), (v{"mac- b"})) << "a static entry is not indexed under its MAC";
  // With another user the delete cannot free the entry, so its binding has to be cleared
  // separately; that is the call without a MAC.
  nd->nd_rnh.rnh_refcnt++;
  ASSERT_EQ(nd6_rtrequest(rtb_, 3, 128, kNbr.data(), 9, kIfIndex, 2, 0, nullptr, nullptr), 0);
  EXPECT_EQ(calls(), (v{"mac- -"})) << "deleted while in use: it stays, unbound";
  EXPECT_EQ(nd->nd_rnh.rnh_flags & ND6F_STATIC, 0);
  nd->nd_rnh.rnh_refcnt--;
}

}  // namespace

// ---- addresses of a family attached to neighbour discovery ----

namespace {

// Attaches the second family and adds and removes its addresses through the request function the
// system uses. That runs the real making of next hops, routes, filters and detection.
class nd6_address : public nd6_family {
 protected:
  void SetUp() override {
    nd6_family::SetUp();
    ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
    nd6_dad_last = {};
  }
  void TearDown() override {
    while (ifa_t *a = nd_fam_->iff_addrs) {
      // The address is copied out because the request frees the record it came from. If a removal
      // fails the list is cut by hand, as the loop would otherwise not end.
      bytes l(in6_ifa_local(a), in6_ifa_local(a) + 16);
      if (request(3, {}, 0, l) != 0) {
        ADD_FAILURE() << "an address that does not go";
        nd_fam_->iff_addrs = nullptr;
      }
    }
    nd6_family::TearDown();
  }
  // Operations are 1 add, 2 change flags, 3 delete and 4 look up. A prefix length of 0 sends no
  // prefix, and an empty local address is sent as a null one. len5 fills the fifth pair, which has
  // to be empty in a good request.
  int request(int op, const bytes &prefix, uint16_t dlen, const bytes &local, const uint8_t *mac = nullptr,
              ifa_t **out = nullptr, uint16_t len5 = 0, uint16_t flags = 0) {
    ifa_t *got = nullptr;
    uint8_t m[6] = {};
    if (mac != nullptr) memcpy(m, mac, 6);
    uint8_t five[16] = {};
    int e = nd6_ifarequest(nd_fam_, op, dlen, dlen != 0 ? const_cast<uint8_t *>(prefix.data()) : nullptr,
                           local.empty() ? 0 : 128, local.empty() ? nullptr : const_cast<uint8_t *>(local.data()), 0,
                           nullptr, mac != nullptr ? 48 : 0, mac != nullptr ? m : nullptr, len5,
                           len5 != 0 ? five : nullptr, dlen, flags, &got);
    // Handed out on failure too, and then it is null, so a case does not go on with the record of
    // an earlier request.
    if (out != nullptr) *out = got;
    return e;
  }
  // A /128 route of the unit of either of two route types (the second in
  // the upper nibble).
  rtentry_t *host_on_unit(const bytes &a, uint32_t types = 12 * 16 + 9) {
    return ip6_rtfind(a.data(), types, kNdIndex, 0, 0, rtb_);
  }
};

const bytes kNet2 = a6({0x2001, 0xdb8, 2}), kAddr2 = a6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 1}),
            kAddr2b = a6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 2});

TEST_F(nd6_address, AnAddressMakesItsLocalGroupAnycastAndSubnetNextHopsAndStartsDetection) {
  ifa_t *ifa = nullptr;
  // One request makes several things, all found through the address record: the local next hop,
  // the solicited-node group, the subnet-router anycast address and the subnet's own next hop.
  ASSERT_EQ(request(1, kNet2, 64, kAddr2, nullptr, &ifa), 0);
  ASSERT_NE(ifa, nullptr);
  auto *local = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_LOCAL_NH]);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->rnh_type, RNH_LOCAL);
  ASSERT_NE(local->rnh_rt, nullptr) << "its host route";
  EXPECT_EQ(local->rnh_rt->rt_plen, 128);
  // The address's own host route on the unit leads to the local next hop,
  // so a lookup of the address on the unit delivers it rather than
  // resolving it as a neighbour.
  ASSERT_NE(host_on_unit(kAddr2, 9), nullptr);
  EXPECT_EQ(host_on_unit(kAddr2, 9)->rt_nh, local);
  EXPECT_EQ(ip6_rtmatch(IP6_RTM_IFROUTE, kAddr2.data(), kNdIndex, rtb_)->rt_nh, local);
  // The solicited-node group, its route and its filter entry.
  const bytes group = a6({0xff02, 0, 0, 0, 0, 1, 0xff00, 1});
  auto *solicited = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SOLICITED_NH]);
  ASSERT_NE(solicited, nullptr);
  EXPECT_EQ(solicited->rnh_type, RNH_RECEIVE);
  ASSERT_NE(host_on_unit(group, 7 * 16 + 7), nullptr);
  // Both nibbles hold type 7, so this lookup accepts that one type. The group and the anycast
  // address have receive routes of it, unlike neighbours, which have type 9.
  EXPECT_EQ(host_on_unit(group, 7 * 16 + 7)->rt_nh, solicited);
  EXPECT_TRUE(filtered(48, {0x33, 0x33, 0xff, 0, 0, 1}));
  // The subnet-router anycast address and the subnet route.
  ASSERT_NE(host_on_unit(kNet2, 7 * 16 + 7), nullptr);
  EXPECT_EQ(host_on_unit(kNet2, 7 * 16 + 7)->rt_nh->rnh_type, RNH_RECEIVE);
  auto *subnet = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH]);
  ASSERT_NE(subnet, nullptr);
  ASSERT_NE(subnet->rnh_rt, nullptr);
  EXPECT_EQ(subnet->rnh_rt->rt_plen, 64);
  EXPECT_EQ(nd6_dad_last.starts, 1u);
  EXPECT_EQ(nd6_dad_last.ifa, ifa);
  // The delay is counted in ticks: 2 * hz is 20 here, two seconds.
  EXPECT_EQ(nd6_dad_last.delay, 2 * hz);
  EXPECT_TRUE(reinterpret_cast<struct in6_ifaddr *>(ifa)->ia6_state & IN6_IFF_TENTATIVE);

  // A second address of the subnet shares it; a wider subnet is refused.
  ifa_t *second = nullptr;
  ASSERT_EQ(request(1, kNet2, 64, kAddr2b, nullptr, &second), 0);
  EXPECT_EQ(second->ifa_nh[IN6_IFA_SUBNET_NH], subnet);
  EXPECT_EQ(nd6_dad_last.starts, 2u);
  // The family already has a /64. A /32 or /48 around it and a /96 inside it are all refused,
  // since overlapping subnets on one family would make it unclear which resolves a neighbour.
  EXPECT_EQ(request(1, a6({0x2001, 0xdb8}), 32, a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 9})), EADDRNOTAVAIL);
  EXPECT_EQ(request(1, a6({0x2001, 0xdb8, 2}), 48, a6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 9})), EADDRNOTAVAIL);
  EXPECT_EQ(request(1, a6({0x2001, 0xdb8, 2, 0, 0, 1}), 96, a6({0x2001, 0xdb8, 2, 0, 0, 1, 0, 9})), EADDRNOTAVAIL)
      << "a narrower subnet inside the family's";
  EXPECT_EQ(ip6_rtmatch(IP6_RTM_IFROUTE, a6({0x2001, 0xdb8, 2, 0, 0, 1, 0, 9}).data(), kNdIndex, rtb_)->rt_plen, 64);
  EXPECT_EQ(request(1, kNet2, 64, kAddr2b, nullptr, nullptr, 16), EINVAL) << "pair 5 must be empty";
  EXPECT_EQ(request(1, kNet2, 64, {}), EINVAL) << "no local address";

  // The last delete of the subnet takes its route and neighbours along.
  const bytes nbr = a6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 5});
  ASSERT_EQ(nd6_cache_lladdr(nd_fam_, nullptr, nbr.data(), kMacA, 6, 136, 0, 0, 0), 1);
  ASSERT_NE(host_on_unit(nbr), nullptr);
  // The subnet counts its addresses: with one left the route and the learnt neighbour stay, and
  // just the address's own route and next hop go.
  ASSERT_EQ(request(3, {}, 0, kAddr2), 0);
  EXPECT_EQ(nd6_dad_last.deletes, 1u);
  EXPECT_NE(host_on_unit(nbr), nullptr) << "the subnet still has an address";
  EXPECT_EQ(in6_nhlocal_lookup(rtb_, kAddr2.data()), nullptr) << "the local next hop went";
  EXPECT_EQ(host_on_unit(kAddr2), nullptr) << "and the address's host route";
  EXPECT_NE(host_on_unit(kAddr2b, 9), nullptr);
  ASSERT_EQ(request(3, {}, 0, kAddr2b), 0);
  EXPECT_EQ(host_on_unit(nbr), nullptr);
  EXPECT_EQ(ip6_rtmatch(IP6_RTM_IFROUTE, kNet2.data(), kNdIndex, rtb_), nullptr) << "the subnet route went";
  EXPECT_FALSE(filtered(48, {0x33, 0x33, 0xff, 0, 0, 1}));
  kmem::log().clear();
  EXPECT_EQ(request(3, {}, 0, kAddr2), EINVAL);
  EXPECT_EQ(kmem::log().back().second, "nd6_ifarequest: could not find ifa to delete");
}

TEST_F(nd6_address, LookupsAndFlagChangesOfAnAddress) {
  ifa_t *ifa = nullptr, *got = nullptr;
  ASSERT_EQ(request(1, kNet2, 64, kAddr2, nullptr, &ifa), 0);
  EXPECT_EQ(request(4, kNet2, 64, kAddr2, nullptr, &got), 0);
  EXPECT_EQ(got, ifa);
  EXPECT_EQ(request(4, kNet2, 64, kAddr2b, nullptr, &got), ENOENT);
  EXPECT_EQ(request(2, {}, 0, kAddr2, nullptr, nullptr, 0, 0x1), 0);
  EXPECT_EQ(ifa->ifa_flags & IN6_IFAF_REQUEST_MASK, 0x1);
  EXPECT_EQ(request(2, {}, 0, kAddr2b, nullptr, nullptr, 0, 0x1), ENOENT);
  EXPECT_EQ(request(2, {}, 0, {}), EINVAL) << "no local address";
  EXPECT_EQ(request(9, kNet2, 64, kAddr2), EOPNOTSUPP);
  // Flag bit 8 is the master engine's to set.
  const int32_t master = qrv_cap_p->re_master;
  qrv_cap_p->re_master = 0;
  // 0x101 asks for the bit of the master and for bit 0, which is already set. The request is
  // refused as a whole, so the flags read 0x1 afterwards.
  EXPECT_EQ(request(2, {}, 0, kAddr2, nullptr, nullptr, 0, 0x101), EOPNOTSUPP);
  EXPECT_EQ(ifa->ifa_flags & IN6_IFAF_REQUEST_MASK, 0x1) << "unchanged";
  qrv_cap_p->re_master = 1;
  EXPECT_EQ(request(2, {}, 0, kAddr2, nullptr, nullptr, 0, 0x101), 0);
  EXPECT_EQ(ifa->ifa_flags & IN6_IFAF_REQUEST_MASK, 0x101);
  // The setting belongs to the platform record shared by later cases, so the old value is put back
  // rather than a fixed one.
  qrv_cap_p->re_master = master;
}

TEST_F(nd6_address, ANewDeviceMacIsAdvertisedOncePerLocalAddress) {
  ASSERT_EQ(request(1, kNet2, 64, kAddr2), 0);
  ASSERT_EQ(request(1, kNet2, 64, kAddr2b), 0);
  uint8_t sdl[12 + 6] = {sizeof sdl, 18};
  sdl[10] = 6;
  const uint8_t fresh[6] = {0x02, 0, 0, 0, 0, 0x99};
  memcpy(sdl + 12, fresh, 6);
  nd_dev_->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl);
  na_last = {};
  nd6_ifaddrchange(nd_fam_);
  EXPECT_EQ(na_last.count, 2u);
  EXPECT_EQ(bytes(na_last.lladdr, na_last.lladdr + 6), bytes(fresh, fresh + 6));
  EXPECT_EQ(na_last.flags, 0x20);
  nd_dev_->ifd_addrs[0] = nullptr;
}

// A subnet whose only address has a MAC of its own takes the next plain
// address as preferred; a driver that refuses that change fails the add,
// which leaves nothing behind.
TEST_F(nd6_address, ADriverRefusingANewPreferredAddressFailsItsAdd) {
  const uint8_t own[6] = {0x02, 0, 0, 0, 0, 0x45};
  ifa_t *first = nullptr, *got = nullptr;
  // An address with its own MAC is a poor source for ordinary traffic, so it is preferred only
  // while it is alone in the subnet.
  ASSERT_EQ(request(1, kNet2, 64, kAddr2, own, &first), 0);
  auto *subnet = static_cast<rnh_t *>(first->ifa_nh[IN6_IFA_SUBNET_NH]);
  ASSERT_NE(subnet, nullptr);
  ASSERT_EQ(subnet->rnh_ifa, first);
  driver_fail_op = 2;
  // Operation 2 announces the new preferred address to the driver. Its ENOBUFS is passed on, and
  // the address, its next hop and the change of preference are all undone.
  EXPECT_EQ(request(1, kNet2, 64, kAddr2b), ENOBUFS);
  driver_fail_op = 0;
  EXPECT_EQ(request(4, kNet2, 64, kAddr2b, nullptr, &got), ENOENT);
  EXPECT_EQ(in6_nhlocal_lookup(rtb_, kAddr2b.data()), nullptr);
  EXPECT_EQ(subnet->rnh_ifa, first) << "the subnet keeps its address";
  ASSERT_EQ(request(1, kNet2, 64, kAddr2b, nullptr, &got), 0);
  EXPECT_EQ(subnet->rnh_ifa, got) << "accepted, the plain address is preferred";
}

// On a backup engine a private unit's own address, applied without a
// replicated request, gets next hops of its own allocation.
TEST_F(nd6_address, ABackupsPrivateUnitAllocatesItsOwnIndexes) {
  nd_unit_->ifl_kflags |= IFLK_PRIVATE;
  qrv_cap_p->replica = 1;
  ifa_t *ifa = nullptr;
  const int e = request(1, kNet2, 64, kAddr2, nullptr, &ifa);
  // Cleared before the result is looked at, so a failed check does not leave later cases running
  // as a backup.
  qrv_cap_p->replica = 0;
  ASSERT_EQ(e, 0);
  auto *solicited = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SOLICITED_NH]);
  ASSERT_NE(solicited, nullptr);
  EXPECT_NE(solicited->rnh_index, 0u);
  ASSERT_EQ(request(3, {}, 0, kAddr2), 0);
  nd_unit_->ifl_kflags &= ~IFLK_PRIVATE;
}

TEST_F(nd6_address, NarrowSubnetsHaveNoAnycastAndOwnMacsNoDetection) {
  const bytes net3 = a6({0x2001, 0xdb8, 3}), addr3 = a6({0x2001, 0xdb8, 3, 0, 0, 0, 0, 1});
  kmem::log().clear();
  ifa_t *ifa = nullptr;
  // A /127 is used between two routers, where the lowest address is one of the two ends. The
  // anycast address is therefore left out, and the log says so.
  ASSERT_EQ(request(1, net3, 127, addr3, nullptr, &ifa), 0) << (kmem::log().empty() ? "" : kmem::log().back().second);
  EXPECT_EQ(ifa->ifa_nh[2], nullptr);
  bool logged = false;
  for (const auto &l : kmem::log())
    if (l.second.find("Subnet router anycast address not added for interface address") != std::string::npos &&
        l.second.find("prefix length 127") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  const uint8_t own[6] = {0x02, 0, 0, 0, 0, 0x44};
  const bytes net4 = a6({0x2001, 0xdb8, 4}), addr4 = a6({0x2001, 0xdb8, 4, 0, 0, 0, 0, 1});
  uint32_t starts = nd6_dad_last.starts;
  // The MAC is given with the address, which marks it as the address's own. It enters the unit's
  // filter so that frames to it are received, and detection is not started.
  ASSERT_EQ(request(1, net4, 64, addr4, own, &ifa), 0);
  EXPECT_TRUE(ifa->ifa_flags & IN6_IFAF_OWN_LLADDR);
  EXPECT_EQ(nd6_dad_last.starts, starts) << "no detection";
  EXPECT_TRUE(filtered(48, bytes(own, own + 6)));
  ASSERT_EQ(request(3, {}, 0, addr4), 0);
  EXPECT_FALSE(filtered(48, bytes(own, own + 6))) << "the MAC leaves with the address";
}

TEST_F(nd6_address, ASecureLinkLocalAddressTakesItsRecordsFromTheRequestAndIsRefusedWithout) {
  const bytes net = a6({0xfe80}), ll = a6({0xfe80, 0, 0, 0, 0x211, 0x22ff, 0xfe33, 0x4455});
  // The routing-socket request being applied, with its two records.
  struct rts_msg_info col{}, mod{};
  // Two records travel with the request: a collision count and a 16-byte modifier. The count 2 is
  // stored as 0x22, and the modifier is kept with the address.
  col.type = 0x9000001;
  col.u.ifatlv_col.col = 2;
  mod.type = 0x9000002;
  for (int i = 0; i < 16; i++) mod.u.ifatlv_cga_modifier.modifier[i] = uint8_t(i + 1);
  struct rts_msg_info *infos[2] = {&col, &mod};
  struct rts_hdr hdr{};
  hdr.info = infos;
  hdr.info_count = 2;
  struct rtcb rcb{};
  rcb.rtcb_idlhdr = &hdr;
  struct rtcb *before = rts_current_rtcb();
  // The request finds its records through this global, which points at objects on the stack here.
  // The earlier value is put back at the end of the case.
  rts_set_current_rtcb(&rcb);
  ifa_t *ifa = nullptr;
  int e = nd6_ifarequest(nd_fam_, 1, 64, const_cast<uint8_t *>(net.data()), 128, const_cast<uint8_t *>(ll.data()), 0,
                         nullptr, 0, nullptr, 0, nullptr, 64, 0x800, &ifa);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(in6_ifa_collisions(ifa), 0x22u) << "the count in both nibbles";
  auto *ia = reinterpret_cast<struct in6_ifaddr *>(ifa);
  ASSERT_NE(ia->ia6_modifier, nullptr);
  EXPECT_EQ(ia->ia6_modifier[15], 16);
  // Without a record list the request is refused, and nothing is left.
  rcb.rtcb_idlhdr = nullptr;
  const bytes ll2 = a6({0xfe80, 0, 0, 0, 0, 0, 0, 7});
  ifa_t *none = nullptr;
  EXPECT_EQ(nd6_ifarequest(nd_fam_, 1, 64, const_cast<uint8_t *>(net.data()), 128, const_cast<uint8_t *>(ll2.data()),
                           0, nullptr, 0, nullptr, 0, nullptr, 64, 0x800, &none),
            EINVAL);
  EXPECT_EQ(in6_nhlocal_lookup(rtb_, ll2.data()), nullptr);
  rts_set_current_rtcb(before);
}

}  // namespace


namespace {

// A router message (type, the bytes after the 4-byte header) from `src`
// to all-nodes, received on the unit.
struct mbuf *router_msg(uint8_t type, const bytes &body, const bytes &src, uint8_t hlim, uint32_t rcvif) {
  // The checksum stays zero, which the input functions called in these cases accept. The payload
  // length is 4 bytes of ICMPv6 header plus the body, so a 12-byte body gives 16.
  bytes p(40, 0);
  p[0] = 0x60;
  uint16_t plen = uint16_t(4 + body.size());
  p[4] = uint8_t(plen >> 8);
  p[5] = uint8_t(plen);
  p[6] = 58;
  p[7] = hlim;
  memcpy(p.data() + 8, src.data(), 16);
  p[24] = 0xff;
  p[25] = 0x02;
  p[39] = 1;
  p.push_back(type);
  p.insert(p.end(), {0, 0, 0});
  p.insert(p.end(), body.begin(), body.end());
  struct mbuf *m = m_devget(p.data(), int(p.size()), 0, rcvif, nullptr);
  m->m_pkthdr.rcvif = rcvif;
  return m;
}

// The 12 bytes after an advertisement's header: hop limit, flags,
// lifetime, reachable time and retransmission timer.
bytes ra_body(uint8_t chlim, uint32_t reach, uint32_t retrans) {
  // Lifetime and flags stay 0; the two times follow as 32-bit numbers, highest byte first. In an
  // advertisement 0 means that the router does not say.
  bytes b{chlim, 0, 0, 0};
  for (uint32_t v : {reach, retrans})
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  return b;
}

}  // namespace

TEST_F(nd6_family, RouterAdvertisementsSetTheLinkParametersTheyAnnounce) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  struct nd_ifinfo *nd = nd6_ifinfo(nd_fam_);
  ASSERT_NE(nd, nullptr);
  const bytes global = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 9});
  const struct {
    const char *name;
    bytes src;
    uint8_t hlim;
    bytes body;
    bool bad;
    uint32_t base;  // the base reachable time after it
    uint8_t chlim;
    uint32_t retrans;
  } cases[] = {
      {"hop limit 254", kLinkLocal, 254, ra_body(32, 30000, 1000), true, 20000, 64, 500},
      {"a global source", global, 255, ra_body(32, 30000, 1000), true, 20000, 64, 500},
      {"reachable time above an hour", kLinkLocal, 255, ra_body(0, 3600001, 0), false, 20000, 64, 500},
      {"retransmit timer above an hour", kLinkLocal, 255, ra_body(0, 0, 3600001), false, 20000, 64, 500},
      {"retransmit timer of 49 days", kLinkLocal, 255, ra_body(0, 0, 0xffffffff), false, 20000, 64, 500},
      {"retransmit timer of an hour", kLinkLocal, 255, ra_body(0, 0, 3600000), false, 20000, 64, 3600000},
      {"nothing announced", kLinkLocal, 255, ra_body(0, 0, 0), false, 20000, 64, 500},
      {"all three announced", kLinkLocal, 255, ra_body(32, 30000, 1000), false, 30000, 32, 1000},
  };
  // The parameters are set back before each row to values no row announces, so a field that was
  // left alone can be told from one that was set. An hour, 3600000 ms, is still taken and one
  // millisecond more is ignored, without the message counting as bad.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nd->ndi_basereachable = 20000;
    nd->ndi_reachable = 20;
    nd->ndi_chlim = 64;
    nd->ndi_retrans = 500;
    icmp6stat.icp6s_badra = 0;
    EXPECT_EQ(nd6_ra_input(router_msg(ND_ROUTER_ADVERT, c.body, c.src, c.hlim, kNdIndex), 40, 16, nullptr), 0);
    EXPECT_EQ(icmp6stat.icp6s_badra, c.bad ? 1u : 0u);
    EXPECT_EQ(nd->ndi_basereachable, c.base);
    EXPECT_EQ(nd->ndi_chlim, c.chlim);
    EXPECT_EQ(nd->ndi_retrans, c.retrans);
    if (c.base == 30000) {
      EXPECT_GE(nd->ndi_reachable, 14u);
      EXPECT_LE(nd->ndi_reachable, 44u);
    } else {
      // A new reachable time is drawn when the announced base differs from the current one;
      // otherwise the old 20 seconds stay.
      EXPECT_EQ(nd->ndi_reachable, 20u);
    }
  }
}

TEST_F(nd6_family, RouterSolicitationsAreCheckedAndLearnNothingFromTheUnspecifiedAddress) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  icmp6stat.icp6s_badrs = 0;
  EXPECT_EQ(nd6_rs_input(router_msg(ND_ROUTER_SOLICIT, {0, 0, 0, 0}, kLinkLocal, 64, kNdIndex), 40, 8, nullptr), 0);
  EXPECT_EQ(icmp6stat.icp6s_badrs, 1u) << "hop limit 64";
  // A host without an address may solicit too, so this is no error, but there is no neighbour to
  // learn from it.
  EXPECT_EQ(nd6_rs_input(router_msg(ND_ROUTER_SOLICIT, {0, 0, 0, 0}, bytes(16, 0), 255, kNdIndex), 40, 8, nullptr), 0);
  EXPECT_EQ(icmp6stat.icp6s_badrs, 1u) << "from :: it is freed uncounted";
  // A zero-length option is malformed: freed, counted by the option parser.
  EXPECT_EQ(nd6_rs_input(router_msg(ND_ROUTER_SOLICIT, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, kLinkLocal, 255, kNdIndex),
                         40, 16, nullptr),
            0);
  EXPECT_EQ(icmp6stat.icp6s_badrs, 1u);
  // On a device that takes no part in neighbour discovery nothing is counted.
  EXPECT_EQ(nd6_rs_input(router_msg(ND_ROUTER_SOLICIT, {0, 0, 0, 0}, kLinkLocal, 64, 999), 40, 8, nullptr), 0);
  EXPECT_EQ(icmp6stat.icp6s_badrs, 1u);
}

TEST_F(nd6_family, SecureOnlyModeDropsAnUnsignedMulticastRouterSolicitation) {
  ASSERT_EQ(nd6_iffattach(nd_unit_, nd_fam_), 0);
  // In mode 2 the function returns 1 for a solicitation without a signature, which tells the
  // caller that it was dropped; in mode 1 the same message is processed.
  nd6_secure_mode = 2;
  EXPECT_EQ(nd6_rs_input(router_msg(ND_ROUTER_SOLICIT, {0, 0, 0, 0}, kLinkLocal, 255, kNdIndex), 40, 8, nullptr), 1);
  nd6_secure_mode = 1;
  EXPECT_EQ(nd6_rs_input(router_msg(ND_ROUTER_SOLICIT, {0, 0, 0, 0}, kLinkLocal, 255, kNdIndex), 40, 8, nullptr), 0);
}

// ---- duplicate address detection ----

namespace {

// Runs detection against the virtual clock. The probe count and the switch that ignores others'
// probes are global, so they are saved or cleared around each case.
class nd6_dad : public nd6_address {
 protected:
  void SetUp() override {
    nd6_address::SetUp();
    na_last = {};
    saved_count_ = ip6_dad_count;
  }
  void TearDown() override {
    ip6_dad_count = saved_count_;
    dad_ignore_ns = 0;
    nd6_address::TearDown();
  }
  struct in6_ifaddr *add(const bytes &local) {
    ifa_t *ifa = nullptr;
    EXPECT_EQ(request(1, kNet2, 64, local, nullptr, &ifa), 0);
    return reinterpret_cast<struct in6_ifaddr *>(ifa);
  }
  static bool logged(const char *text) {
    for (const auto &l : kmem::log())
      if (l.second.find(text) != std::string::npos) return true;
    return false;
  }
  int saved_count_ = 0;
};

// With a delay of 2 seconds the probes leave at 2, 5 and 8, and the address becomes usable at 11.
// The three seconds between them are not the family's retransmission time, which stays at 1000 ms.
TEST_F(nd6_dad, ThreeUnansweredProbesThreeSecondsApartMakeTheAddressUsable) {
  struct in6_ifaddr *ia = add(kAddr2);
  ASSERT_NE(ia, nullptr);
  ASSERT_TRUE(ia->ia6_state & IN6_IFF_TENTATIVE);
  ASSERT_NE(nd6_dad_find(&ia->ia_ifa), nullptr);
  advance(1);
  EXPECT_EQ(ns_last.count, 0u) << "the first probe waits for the delay";
  advance(1);
  EXPECT_EQ(ns_last.count, 1u);
  EXPECT_EQ(bytes(ns_last.target, ns_last.target + 16), kAddr2);
  EXPECT_FALSE(ns_last.unicast) << "to the solicited-node group";
  advance(2);
  EXPECT_EQ(ns_last.count, 1u);
  advance(1);
  EXPECT_EQ(ns_last.count, 2u);
  advance(3);
  EXPECT_EQ(ns_last.count, 3u);
  EXPECT_TRUE(ia->ia6_state & IN6_IFF_TENTATIVE);
  advance(3);
  EXPECT_EQ(ns_last.count, 3u);
  EXPECT_FALSE(ia->ia6_state & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED));
  EXPECT_EQ(nd6_dad_find(&ia->ia_ifa), nullptr);
  EXPECT_EQ(nd6_ifinfo(nd_fam_)->ndi_retrans, 1000u);
  // The finished address is made known with the override bit, so that neighbours holding an older
  // MAC for it replace it.
  ASSERT_EQ(na_last.count, 1u) << "announced unsolicited";
  EXPECT_EQ(na_last.dst[0], 0xff);
  EXPECT_EQ(na_last.flags & 0x20, 0x20);
  EXPECT_EQ(bytes(na_last.target, na_last.target + 16), kAddr2);
}

TEST_F(nd6_dad, WithNoProbesToSendAnAddressIsUsableAtOnce) {
  // Set before the address is added, since the number of probes is looked at when detection
  // starts.
  ip6_dad_count = 0;
  struct in6_ifaddr *ia = add(kAddr2);
  ASSERT_NE(ia, nullptr);
  EXPECT_FALSE(ia->ia6_state & IN6_IFF_TENTATIVE);
  EXPECT_EQ(nd6_dad_find(&ia->ia_ifa), nullptr);
  advance(10);
  EXPECT_EQ(ns_last.count, 0u);
}

TEST_F(nd6_dad, AnotherNodesProbeOrAdvertisementMarksTheAddressDuplicated) {
  const struct {
    const char *name;
    bool advert, ignore;
    bool duplicated;
  } cases[] = {
      {"a probe for it", false, false, true},
      {"a probe while probes are ignored", false, true, false},
      {"an advertisement for it", true, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kmem::log().clear();
    dad_ignore_ns = c.ignore;
    struct in6_ifaddr *ia = add(kAddr2);
    ASSERT_NE(ia, nullptr);
    // Once a probe of ours is out, a probe from elsewhere is only noted; the verdict comes when
    // detection ends. The remaining 9 seconds fit into the 10 that pass below.
    advance(2);  // our first probe is out
    ASSERT_NE(nd6_dad_find(&ia->ia_ifa), nullptr);
    if (c.advert)
      nd6_dad_na_input(&ia->ia_ifa);
    else
      nd6_dad_ns_input(&ia->ia_ifa);
    advance(10);
    EXPECT_EQ((ia->ia6_state & IN6_IFF_DUPLICATED) != 0, c.duplicated);
    EXPECT_EQ((ia->ia_ifa.ifa_flags & 0x200) != 0, c.duplicated);
    // Tentative ends in either outcome: the address is then usable or known to be a duplicate.
    EXPECT_EQ((ia->ia6_state & IN6_IFF_TENTATIVE) != 0, false);
    EXPECT_EQ(logged("DAD complete - duplicate found"), c.duplicated);
    EXPECT_EQ(nd6_dad_find(&ia->ia_ifa), nullptr);
    ASSERT_EQ(request(3, {}, 0, kAddr2), 0);
  }
}

TEST_F(nd6_dad, AProbeBeforeOursIsADuplicateAtOnceAndDeleteStopsDetection) {
  struct in6_ifaddr *ia = add(kAddr2);
  ASSERT_NE(ia, nullptr);
  // Before the first of our probes, a probe for the address cannot be an echo of our own, so the
  // verdict is immediate and detection ends in this call.
  nd6_dad_ns_input(&ia->ia_ifa);  // none of ours sent yet
  EXPECT_TRUE(ia->ia6_state & IN6_IFF_DUPLICATED);
  EXPECT_EQ(nd6_dad_find(&ia->ia_ifa), nullptr);
  struct in6_ifaddr *ib = add(kAddr2b);
  ASSERT_NE(nd6_dad_find(&ib->ia_ifa), nullptr);
  ASSERT_EQ(request(3, {}, 0, kAddr2b), 0);
  advance(10);
  EXPECT_EQ(ns_last.count, 0u) << "nothing probes for a deleted address";
}

TEST_F(nd6_dad, AUnitThatComesBackRestartsDetectionOnItsTentativeAddresses) {
  struct in6_ifaddr *ia = add(kAddr2);
  ASSERT_NE(ia, nullptr);
  // Stops detection while the address is still tentative, as it would be after the unit went down.
  // The change of the unit then starts it again with the usual delay.
  nd6_dad_delete(&ia->ia_ifa);
  ASSERT_EQ(nd6_dad_find(&ia->ia_ifa), nullptr);
  nd6_if_change(nd_fam_);
  EXPECT_NE(nd6_dad_find(&ia->ia_ifa), nullptr);
  EXPECT_EQ(nd6_dad_last.delay, 2 * hz);
}

}  // namespace

// ---- neighbour solicitations and advertisements ----

namespace {

// Feeds hand-built solicitations and advertisements to the input functions and reads the answers
// back from nd_out and na_last. Detection is off, so the unit's address answers from the start.
class nd6_nbr_msg : public nd6_dad {
 protected:
  void SetUp() override {
    nd6_dad::SetUp();
    ip6_dad_count = 0;  // addresses usable at once
    ia_ = add(kAddr2);
    ASSERT_NE(ia_, nullptr);
    icmp6stat = {};
  }
  // A neighbour message for `target` with its flags byte and options.
  struct mbuf *msg(uint8_t type, uint8_t flags, const bytes &target, const bytes &src, const bytes &dst,
                   uint8_t hlim = 255, const bytes &opts = {}, uint32_t rcvif = kNdIndex) {
    // The fixed part of a neighbour message is 24 bytes: type, code and checksum, the flags word
    // and the target. Options are appended as given, so a case can also send malformed
    // combinations.
    bytes p(40, 0);
    p[0] = 0x60;
    uint16_t plen = uint16_t(24 + opts.size());
    p[4] = uint8_t(plen >> 8);
    p[5] = uint8_t(plen);
    p[6] = 58;
    p[7] = hlim;
    memcpy(p.data() + 8, src.data(), 16);
    memcpy(p.data() + 24, dst.data(), 16);
    bytes body{type, 0, 0, 0, flags, 0, 0, 0};
    body.insert(body.end(), target.begin(), target.end());
    body.insert(body.end(), opts.begin(), opts.end());
    p.insert(p.end(), body.begin(), body.end());
    // The length is left in a member for the input call. The message must therefore be built in a
    // statement of its own before that call, since the order in which call arguments are evaluated
    // is not fixed.
    len_ = int(body.size());
    struct mbuf *m = m_devget(p.data(), int(p.size()), 0, rcvif, nullptr);
    m->m_pkthdr.rcvif = rcvif;
    return m;
  }
  static bytes lladdr_opt(uint8_t type, const uint8_t *mac) {
    // The option's length field counts units of 8 bytes, so 1 covers type, length and the six
    // bytes of MAC.
    bytes o{type, 1};
    o.insert(o.end(), mac, mac + 6);
    return o;
  }
  int ns(uint8_t flags, const bytes &target, const bytes &src, const bytes &dst, uint8_t hlim = 255,
         const bytes &opts = {}) {
    struct mbuf *m = msg(ND_NEIGHBOR_SOLICIT, flags, target, src, dst, hlim, opts);
    return nd6_ns_input(m, 40, len_, nullptr);
  }
  // Advertisements come in on the first unit, whose neighbours the base
  // fixture resolves.
  int na(uint8_t flags, const bytes &target, const bytes &dst, const bytes &opts = {}) {
    struct mbuf *m = msg(ND_NEIGHBOR_ADVERT, flags, target, target, dst, 255, opts, kIfIndex);
    return nd6_na_input(m, 40, len_, nullptr);
  }
  // The neighbour entry of an address of the unit.
  struct nd6nh *nbr_entry(const bytes &a) {
    rtentry_t *rt = host_on_unit(a);
    return rt != nullptr ? reinterpret_cast<struct nd6nh *>(rt->rt_nh) : nullptr;
  }
  // An entry without a MAC gives an empty vector, which compares unequal to a MAC instead of
  // reading through a null pointer.
  static bytes mac_of(struct nd6nh *nd) {
    const uint8_t *m = nd != nullptr ? nd6_rnh_mac(&nd->nd_rnh) : nullptr;
    return m != nullptr ? bytes(m, m + 6) : bytes{};
  }
  struct in6_ifaddr *ia_ = nullptr;
  int len_ = 0;
  const bytes nbr_ = a6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 5});
  const bytes group_ = a6({0xff02, 0, 0, 0, 0, 1, 0xff00, 1});
  const bytes kAll6 = a6({0xff02, 0, 0, 0, 0, 0, 0, 1});
};

TEST_F(nd6_nbr_msg, SolicitationsAreAnsweredByTheirKind) {
  const bytes any(16, 0);
  const struct {
    const char *name;
    bytes src, dst;
    uint8_t hlim;
    bool with_lladdr;
    bool answered, bad;
    int flags;  // of the answer
    bytes to;
  } cases[] = {
      {"hop limit 254", nbr_, group_, 254, true, false, true, 0, {}},
      {"a probe to a unicast destination", any, kAddr2, 255, false, false, true, 0, {}},
      {"a probe with a link-layer address", any, group_, 255, true, false, true, 0, {}},
      {"a probe for an own address", any, group_, 255, false, true, false, 0x20, kAll6},
      {"to the solicited-node group", nbr_, group_, 255, true, true, false, 0x40 | 0x20, nbr_},
      {"to the unicast address", nbr_, kAddr2, 255, true, true, false, 0x40, nbr_},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    na_last = {};
    icmp6stat.icp6s_badns = 0;
    // The rows cover both sides of each rule. A probe comes from the unspecified address, must go
    // to a group and may carry no MAC; its answer goes to all nodes without the solicited bit
    // 0x40. Override, 0x20, is set when the question came to the group.
    EXPECT_EQ(ns(0, kAddr2, c.src, c.dst, c.hlim, c.with_lladdr ? lladdr_opt(1, kMacA) : bytes{}), 0);
    EXPECT_EQ(icmp6stat.icp6s_badns, c.bad ? 1u : 0u);
    ASSERT_EQ(na_last.count, c.answered ? 1u : 0u);
    if (!c.answered) continue;
    EXPECT_EQ(na_last.flags & 0xe0, c.flags) << "no router flag while not forwarding";
    EXPECT_EQ(bytes(na_last.dst, na_last.dst + 16), c.to);
    EXPECT_EQ(bytes(na_last.target, na_last.target + 16), kAddr2);
  }
  ASSERT_NE(nbr_entry(nbr_), nullptr) << "the soliciting neighbour is learnt";
  EXPECT_EQ(mac_of(nbr_entry(nbr_)), bytes(kMacA, kMacA + 6));
}

// The subnet-router anycast address answers through the receive next hop
// of its address, which must be usable; a virtual address answers with
// its own link-layer address. A virtual address's own solicitations carry
// that address too.
TEST_F(nd6_nbr_msg, TheAddressRecordThatAnswersDecidesTheAnswer) {
  const bytes dev_mac = {0x02, 0, 0, 0, 0, 0x02}, anycast = kNet2;
  const bytes vaddr = a6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 9});
  // An address with MAC B of its own beside the plain one, both in the same subnet, so the answer
  // shows whose record was used.
  ASSERT_EQ(request(1, kNet2, 64, vaddr, kMacB), 0);
  const struct {
    const char *name;
    const bytes &target;
    uint32_t state;  // of the answering address record
    bool answered;
    bytes lladdr;
  } cases[] = {
      {"the subnet-router anycast address", anycast, 0, true, dev_mac},
      {"its address duplicated", anycast, IN6_IFF_DUPLICATED, false, {}},
      {"its address tentative", anycast, IN6_IFF_TENTATIVE, false, {}},
      {"a virtual address", vaddr, 0, true, bytes(kMacB, kMacB + 6)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    na_last = {};
    // The anycast address has no state of its own. It follows the address whose request made it,
    // so marking that one duplicated or tentative silences it.
    ia_->ia6_state = c.state;
    EXPECT_EQ(ns(0, c.target, nbr_, group_, 255, lladdr_opt(1, kMacA)), 0);
    ia_->ia6_state = 0;
    ASSERT_EQ(na_last.count, c.answered ? 1u : 0u);
    if (!c.answered) continue;
    EXPECT_EQ(bytes(na_last.target, na_last.target + 16), c.target);
    ASSERT_TRUE(na_last.has_lladdr);
    EXPECT_EQ(bytes(na_last.lladdr, na_last.lladdr + 6), c.lladdr);
  }
  // A solicitation from the virtual address (that of the packet waiting).
  struct mbuf *held = packet(7);
  memcpy(mtod(held, uint8_t *) + 8, vaddr.data(), 16);
  // One byte past the header, so the packet is longer than a bare IPv6 header when its source is
  // read.
  held->m_len = held->m_pkthdr.len = 41;
  ASSERT_EQ(ns(0, kAddr2, nbr_, kAddr2, 255, lladdr_opt(1, kMacA)), 0);
  struct nd6nh *nd = nbr_entry(nbr_);
  ASSERT_NE(nd, nullptr);
  // The packet is placed in the hold queue by hand, without raising the count, and is taken out
  // again below before it is freed. Otherwise the entry would free it a second time.
  nd->nd_hold.mh_head = nd->nd_hold.mh_tail = held;
  nd_out.clear();
  nd6_ns_output(nd_fam_, &nd->nd_rnh, nbr_.data(), nbr_.data(), 0, nullptr);
  nd->nd_hold.mh_head = nd->nd_hold.mh_tail = nullptr;
  m_freem(held);
  ASSERT_EQ(nd_out.size(), 1u);
  // 40 bytes of IPv6 header, 24 of solicitation and 8 of option; the option's MAC starts at 66.
  ASSERT_EQ(nd_out[0].pkt.size(), 72u);
  EXPECT_EQ(bytes(nd_out[0].pkt.begin() + 8, nd_out[0].pkt.begin() + 24), vaddr);
  EXPECT_EQ(bytes(nd_out[0].pkt.begin() + 66, nd_out[0].pkt.end()), bytes(kMacB, kMacB + 6))
      << "the virtual address's own link-layer address";
}

// What leaves: the header, the message, its one option and a checksum the
// receiver accepts.
TEST_F(nd6_nbr_msg, SentSolicitationsAndAdvertisementsAreWellFormed) {
  const bytes any(16, 0), dev_mac = {0x02, 0, 0, 0, 0, 0x02};
  const bytes group5 = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 5};
  // Summing a message together with its checksum field gives 0 when the checksum is right. The
  // arguments are the next header, the offset of the message and its length.
  auto checksum_ok = [](const bytes &p) {
    struct mbuf *m = m_devget(const_cast<uint8_t *>(p.data()), int(p.size()), 0, 0, nullptr);
    uint16_t sum = in6_cksum(m, 58, 40, uint32_t(p.size() - 40));
    m_freem(m);
    return sum == 0;
  };
  const struct {
    const char *name;
    std::function<void()> send;
    uint8_t type;
    bytes src, dst;
    int option;  // the link-layer address option's type, 0 none
    uint8_t flags;
  } cases[] = {
      {"a solicitation to the group", [&] { nd6_ns_output(nd_fam_, nullptr, nullptr, nbr_.data(), 0, nullptr); },
       135, kAddr2, group5, 1, 0},
      {"a unicast solicitation", [&] { nd6_ns_output(nd_fam_, nullptr, nbr_.data(), nbr_.data(), 0, nullptr); },
       135, kAddr2, nbr_, 1, 0},
      {"a probe", [&] { nd6_ns_output(nd_fam_, nullptr, nullptr, nbr_.data(), 1, &ia_->ia_ifa); }, 135, any,
       group5, 0, 0},
      {"an answer to the group", [&] { ns(0, kAddr2, nbr_, group_, 255, lladdr_opt(1, kMacA)); }, 136, kAddr2,
       nbr_, 2, 0x60},
      {"an answer to the unicast address", [&] { ns(0, kAddr2, nbr_, kAddr2, 255, lladdr_opt(1, kMacA)); }, 136,
       kAddr2, nbr_, 0, 0x40},
      {"an answer to a probe", [&] { ns(0, kAddr2, any, group_); }, 136, kAddr2, kAll6, 2, 0x20},
      {"to all nodes for the unspecified address",
       [&] { nd6_na_output(nd_fam_, any.data(), kAddr2.data(), 0x40 | 0x20, 1, nullptr); }, 136, kAddr2, kAll6, 2,
       0x20},
      {"an advertisement not including the address",
       [&] { nd6_na_output(nd_fam_, nbr_.data(), kAddr2.data(), 0x20, 0, nullptr); }, 136, kAddr2, nbr_, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nd_out.clear();
    icmp6stat.icp6s_outhist[c.type] = 0;
    c.send();
    ASSERT_EQ(nd_out.size(), 1u);
    const bytes &p = nd_out[0].pkt;
    ASSERT_EQ(p.size(), size_t(64 + (c.option != 0 ? 8 : 0)));
    EXPECT_EQ(p[0], 0x60);
    EXPECT_EQ((p[4] << 8) | p[5], int(p.size() - 40)) << "payload length";
    EXPECT_EQ(p[6], 58);
    EXPECT_EQ(p[7], 255) << "hop limit";
    EXPECT_EQ(bytes(p.begin() + 8, p.begin() + 24), c.src);
    EXPECT_EQ(bytes(p.begin() + 24, p.begin() + 40), c.dst);
    EXPECT_EQ(p[40], c.type);
    EXPECT_EQ(p[41], 0) << "code";
    EXPECT_TRUE(checksum_ok(p));
    EXPECT_EQ(bytes(p.begin() + 48, p.begin() + 64), c.type == 135 ? nbr_ : kAddr2) << "target";
    // The flags are adjusted on the way out: an advertisement to all nodes loses the solicited
    // bit, 0x60 becoming 0x20, and one without a link-layer address loses override, since there is
    // no address to replace another.
    if (c.type == 136) EXPECT_EQ(p[44], c.flags);
    if (c.option != 0) {
      EXPECT_EQ(p[64], c.option);
      EXPECT_EQ(p[65], 1);
      EXPECT_EQ(bytes(p.begin() + 66, p.end()), dev_mac);
    }
    // The output histogram is set to 0 before each send, so 1 shows that the message was counted
    // once and under its own type.
    EXPECT_EQ(icmp6stat.icp6s_outhist[c.type], 1u);
  }

  // A multicast target is never solicited.
  nd_out.clear();
  // No single node owns a group address, so asking for its MAC would have no answerer.
  nd6_ns_output(nd_fam_, nullptr, nullptr, kAll6.data(), 0, nullptr);
  EXPECT_TRUE(nd_out.empty());
}

// tshark decodes what leaves as neighbour discovery: hop limit 255, the
// link-layer address options, good checksums and nothing to warn about.
TEST_F(nd6_nbr_msg, TsharkDecodesTheSolicitationsAndAdvertisements) {
  // The decoder is an outside program, so a machine without it skips the case instead of failing.
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  nd_out.clear();
  nd6_ns_output(nd_fam_, nullptr, nullptr, nbr_.data(), 0, nullptr);
  nd6_ns_output(nd_fam_, nullptr, nullptr, kAddr2.data(), 1, &ia_->ia_ifa);
  ASSERT_EQ(ns(0, kAddr2, nbr_, group_, 255, lladdr_opt(1, kMacA)), 0);
  ASSERT_EQ(ns(0, kAddr2, nbr_, kAddr2, 255, lladdr_opt(1, kMacA)), 0);
  ASSERT_EQ(nd_out.size(), 4u);
  std::vector<bytes> packets;
  for (const nd_frame &f : nd_out) packets.push_back(f.pkt);
  // The process id in the name keeps test programs that run side by side from overwriting each
  // other's file.
  const std::string path = "/tmp/nd6_out_" + std::to_string(getpid()) + ".pcap";
  // Link type 101 is raw IP, which fits because the recorded packets do not include the link
  // header.
  ASSERT_TRUE(ipt::write_pcap(path, 101, packets));
  const std::string checks = "-o icmpv6.checksum:TRUE ";
  std::string got = ipt::tshark_fields(
      path, "", "-e ipv6.hlim -e icmpv6.type -e icmpv6.checksum.status -e icmpv6.opt.type -e icmpv6.nd.na.flag.s");
  std::string expert;
  if (FILE *p = popen(("tshark -q -z expert,warn -r " + path + " 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) expert += line;
    pclose(p);
  }
  // Removed before the checks, so the file does not stay behind when one of them fails.
  unlink(path.c_str());
  EXPECT_EQ(got,
            "255\t135\t1\t1\t\n"
            "255\t135\t1\t\t\n"
            "255\t136\t1\t2\t1\n"
            "255\t136\t1\t\t1\n")
      << "checksum status 1: good";
  // Blank lines are allowed; anything else is a warning and is printed as the failure's message.
  EXPECT_EQ(expert.find_first_not_of(" \t\n"), std::string::npos) << expert;
}

// A solicitation leaves with the link header of the neighbour it is for,
// from the source of the packet that waits for it when that is ours.
TEST_F(nd6_nbr_msg, ASolicitationTakesTheEntrysHeaderAndTheWaitingPacketsSource) {
  // A second address on the unit gives the source a real choice. The waiting packet comes from it,
  // so picking the first address would show.
  ASSERT_EQ(request(1, kNet2, 64, kAddr2b), 0);
  ASSERT_EQ(ns(0, kAddr2, nbr_, kAddr2, 255, lladdr_opt(1, kMacA)), 0);
  struct nd6nh *nd = nbr_entry(nbr_);
  ASSERT_NE(nd, nullptr);
  struct mbuf *held = packet(7);
  memcpy(mtod(held, uint8_t *) + 8, kAddr2b.data(), 16);
  held->m_len = held->m_pkthdr.len = 41;  // more than the header in the first buffer
  nd->nd_hold.mh_head = nd->nd_hold.mh_tail = held;
  nd_out.clear();
  nd6_ns_output(nd_fam_, &nd->nd_rnh, nbr_.data(), nbr_.data(), 0, nullptr);
  nd->nd_hold.mh_head = nd->nd_hold.mh_tail = nullptr;
  m_freem(held);
  ASSERT_EQ(nd_out.size(), 1u);
  EXPECT_EQ(bytes(nd_out[0].pkt.begin() + 8, nd_out[0].pkt.begin() + 24), kAddr2b) << "the waiting packet's";
  // For a known neighbour the solicitation takes the 14-byte header stored in its entry, and a
  // group solicitation has no entry to take one from.
  ASSERT_EQ(nd_out[0].hdr.size(), 14u) << "the neighbour's header";
  EXPECT_EQ(bytes(nd_out[0].hdr.begin(), nd_out[0].hdr.begin() + 6), bytes(kMacA, kMacA + 6));
}

// Messages secure neighbour discovery signs go to its daemon, not the link.
TEST_F(nd6_nbr_msg, SecureModeHandsSignedMessagesToTheDaemon) {
  // Bit 0x800 on the address is what makes messages from it subject to signing. In modes 1 and 2
  // neither the two solicitations nor the advertisement reach the link.
  ia_->ia_ifa.ifa_flags |= 0x800;  // autogenerated
  const struct {
    int mode;
    bool on_link;
  } cases[] = {{0, true}, {1, false}, {2, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    nd6_secure_mode = c.mode;
    nd_out.clear();
    nd6_ns_output(nd_fam_, nullptr, nullptr, nbr_.data(), 0, nullptr);
    nd6_ns_output(nd_fam_, nullptr, nullptr, kAddr2.data(), 1, &ia_->ia_ifa);
    nd6_na_output(nd_fam_, nbr_.data(), kAddr2.data(), 0x20, 1, nullptr);
    EXPECT_EQ(nd_out.size(), c.on_link ? 3u : 0u);
  }
  nd6_secure_mode = 0;
  ia_->ia_ifa.ifa_flags &= ~0x800;
}

TEST_F(nd6_nbr_msg, AProbeForATentativeAddressMakesItDuplicatedUnlessProbesAreIgnored) {
  ip6_dad_count = 3;
  struct in6_ifaddr *ib = add(kAddr2b);
  ASSERT_TRUE(ib->ia6_state & IN6_IFF_TENTATIVE);
  // The same probe is sent twice with the switch first on and then off, so the difference in
  // outcome comes from the switch alone. No answer goes out for either.
  dad_ignore_ns = 1;
  EXPECT_EQ(ns(0, kAddr2b, bytes(16, 0), a6({0xff02, 0, 0, 0, 0, 1, 0xff00, 2})), 0);
  EXPECT_FALSE(ib->ia6_state & IN6_IFF_DUPLICATED);
  dad_ignore_ns = 0;
  EXPECT_EQ(ns(0, kAddr2b, bytes(16, 0), a6({0xff02, 0, 0, 0, 0, 1, 0xff00, 2})), 0);
  EXPECT_TRUE(ib->ia6_state & IN6_IFF_DUPLICATED);
  EXPECT_TRUE(logged("DAD complete - duplicate found"));
  EXPECT_EQ(na_last.count, 0u) << "a tentative address is not defended";
}

// A driver that refuses the neighbour an advertisement resolves or
// refreshes stops the advertisement there: nothing is announced and what
// waits for the neighbour stays held until a later answer is accepted.
TEST_F(nd6_nbr_msg, ADriverThatRefusesTheNeighbourStopsTheAdvertisement) {
  struct nd6nh *nd = resolve(kNbr);
  ASSERT_NE(nd, nullptr);
  ASSERT_EQ(nd6_output(fam_, &nd->nd_rnh, packet(7), 2), 0);
  frames_out.clear();
  irb_calls.clear();
  // Operation 2 announces the neighbour's change from hold to unicast. While it is refused the
  // packet stays queued, and since nothing was lost a repeated advertisement completes the work.
  driver_fail_op = 2;
  EXPECT_EQ(na(0x40, kNbr, kAddr2, lladdr_opt(2, kMacA)), 0);
  EXPECT_TRUE(frames_out.empty()) << "the held packet waits";
  EXPECT_TRUE(irb_calls.empty()) << "no label re-resolve";
  driver_fail_op = 0;
  EXPECT_EQ(na(0x40, kNbr, kAddr2, lladdr_opt(2, kMacA)), 0);
  ASSERT_EQ(frames_out.size(), 1u) << "accepted, the held packet goes";
  // The mark is found from the end of the frame: size - 39 is byte 1 of the 40-byte packet, index
  // 15 behind a 14-byte header.
  EXPECT_EQ(frames_out[0][frames_out[0].size() - 39], 7);
  EXPECT_EQ(irb_calls, (std::vector<std::string>{"labels"}));

  irb_calls.clear();
  driver_fail_op = 2;
  // A refresh takes another path than a first resolution: the entry already sends, and the
  // advertisement is unsolicited with override and a new MAC. The refusal has to stop this one as
  // well.
  EXPECT_EQ(na(0x20, kNbr, kAll6, lladdr_opt(2, kMacB)), 0);
  EXPECT_TRUE(irb_calls.empty()) << "a refused refresh re-resolves no labels";
  driver_fail_op = 0;
  EXPECT_EQ(na(0x20, kNbr, kAll6, lladdr_opt(2, kMacB)), 0);
  EXPECT_EQ(irb_calls, (std::vector<std::string>{"labels"}));
}

// On an IRB unit an advertisement from a neighbour that moved to another
// layer-2 unit takes it out of the engines' container table, as a
// solicitation does; one from the same unit leaves it there.
TEST_F(nd6_nbr_msg, AnAdvertisementFromAMovedNeighbourTakesItOutOfTheContainerTable) {
  // Only an IRB unit follows layer-2 units, so the kind is set before the neighbour is bound and
  // cleared at the end of the case.
  dev_->ifd_kind = 80;
  struct nd6nh *nd = learn(kNbr, kMacA);
  ASSERT_NE(nd, nullptr);
  (void)nd6_set_underlying_iflindex(nd, 11);
  const nh_idx_t index = nd->nd_rnh.rnh_index;
  auto *rec = static_cast<struct rt_pfe_nh_cont_info *>(
      kern_malloc(sizeof(struct rt_pfe_nh_cont_info), M_DEVBUF, M_WAITOK | M_ZERO));
  rec->nh = &nd->nd_rnh;
  ASSERT_EQ(itable32_insert(rnhconttable, rec, &index), 0);
  // The layer-2 unit travels with the packet buffer, not in the message, so it is attached after
  // the message is built.
  auto advert_from = [&](uint32_t l2) {
    struct mbuf *m = msg(ND_NEIGHBOR_ADVERT, 0x20, kNbr, kNbr, kAll6, 255, lladdr_opt(2, kMacA), kIfIndex);
    irb_set_l2ifl_in_mbuf(m, l2);
    return nd6_na_input(m, 40, len_, nullptr);
  };
  EXPECT_EQ(advert_from(11), 0);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(index), rec) << "the same unit: it stays";
  EXPECT_EQ(advert_from(12), 0);
  EXPECT_EQ(rt_pfe_nh_cont_info_get_frm_cont_table(index), nullptr) << "a move takes it out";
  EXPECT_EQ(nd->nd_l2ifl, 12u);
  irb_calls.clear();
  dev_->ifd_kind = 0;
}

TEST_F(nd6_nbr_msg, AdvertisementsMoveOnlyTheEntriesThatExist) {
  // An answer nobody asked for makes no neighbour; only an entry that exists can be changed by it.
  // This differs from nd6_cache_lladdr, which makes the entry.
  EXPECT_EQ(na(0x60, kNbr, kAddr2, lladdr_opt(2, kMacA)), 0);
  EXPECT_EQ(entry(kNbr), nullptr) << "an advertisement creates no entry";
  // A neighbour being resolved becomes reachable on the solicited answer.
  struct nd6nh *nd = resolve(kNbr);
  ASSERT_NE(nd, nullptr);
  ASSERT_EQ(nd->nd_state, ND6_LLINFO_INCOMPLETE);
  // The solicited bit 0x40 proves that the neighbour heard us, so the entry becomes reachable and
  // not merely stale.
  EXPECT_EQ(na(0x40, kNbr, kAddr2, lladdr_opt(2, kMacA)), 0);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_REACHABLE);
  EXPECT_EQ(nd->nd_rnh.rnh_type, RNH_UNICAST);
  EXPECT_EQ(mac_of(nd), bytes(kMacA, kMacA + 6));
  // Unsolicited, override clear, another address: only reachable to stale.
  EXPECT_EQ(na(0, kNbr, kAll6, lladdr_opt(2, kMacB)), 0);
  EXPECT_EQ(nd->nd_state, ND6_LLINFO_STALE);
  EXPECT_EQ(mac_of(nd), bytes(kMacA, kMacA + 6));
  // With override the new address is taken.
  EXPECT_EQ(na(0x20, kNbr, kAll6, lladdr_opt(2, kMacB)), 0);
  EXPECT_EQ(mac_of(nd), bytes(kMacB, kMacB + 6));
  // Bad ones are counted.
  icmp6stat.icp6s_badna = 0;
  // Three faults, one each: solicited but sent to a group, a group as the target, and a group MAC
  // as the link-layer address.
  EXPECT_EQ(na(0x40, kNbr, kAll6), 0);
  EXPECT_EQ(na(0, group_, kAddr2), 0);
  const uint8_t mcast_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
  EXPECT_EQ(na(0x20, kNbr, kAddr2, lladdr_opt(2, mcast_mac)), 0);
  EXPECT_EQ(icmp6stat.icp6s_badna, 3u);
}

}  // namespace
