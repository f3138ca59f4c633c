// Resolve and hold next hops: packets to an unresolved host wait on a hold
// next hop under a host clone route, the queue keeps the newest, holds
// expire in the order of their expiry under one kernel timeout, a host
// route releases the held packets, and table 1 resolves only when allowed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/nh_rusage.h"
#include "net/rt_resolve.h"
#include "netinet6/ip6_var.h"
#include "netinet/ip_var.h"
#include "route_start.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"

namespace {
// One call to the wrapped timeout function. The ticks let a case check the delay against seconds
// times hz.
struct armed {
  timeout_t *fn;
  int ticks;
};
std::vector<armed> g_armed;  // timeouts set and not cancelled
int g_cancels;
iff_t g_iff;   // the family the resolve routes leave through
iff_t g_iff0;  // the family's interface of index 0
}  // namespace

extern "C" {
// Nothing fires by itself here: a case moves time_uptime and calls rtr_do_timeout by hand. The
// returned handle is empty, so it cannot tell one timeout from another.
struct callout_handle __wrap_timeout(timeout_t *fn, void *, int ticks) {
  g_armed.push_back({fn, ticks});
  return {};
}
// Removes the newest entry whatever the handle says, which is right while at most one timeout is
// armed. The empty check matters because cases clear g_armed by hand.
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {
  g_cancels++;
  if (!g_armed.empty()) g_armed.pop_back();
}
// Two distinct objects let a case tell by address which interface a next hop was given.
struct iff *rt_iff_lookup(int, uint32_t index) { return index == 0 ? &g_iff0 : &g_iff; }
}

namespace {

// Packets land here in sending order and stay owned by the list until TearDown frees them.
std::vector<mbuf *> g_sent;
int record_output(rnh_t *, mbuf *m, int) {
  g_sent.push_back(m);
  return 0;
}
// Reports success without supplying a route, so a destination stays unresolved and its hold lasts
// until it expires, is deleted or gives way to a host route.
int pending(void *, rnh_t *, uint32_t, uint16_t, const uint8_t *, rtentry_t **rt) {
  *rt = nullptr;
  return 0;
}

// Builds a bare 20-byte IPv4 header: 0x45 is version 4 with five 32-bit words, and the destination
// goes at offset 16 in network order. For 0xc0a80107 the shifts 24, 16, 8, 0 give c0, a8, 01, 07.
mbuf *packet(uint32_t dst, uint32_t rcvif = 0) {
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m->m_len = m->m_pkthdr.len = 20;
  memset(m->m_data, 0, 20);
  m->m_data[0] = 0x45;
  for (int i = 0; i < 4; i++) m->m_data[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  m->m_pkthdr.rcvif = rcvif;
  return m;
}

class route_resolve : public ::testing::Test {
 protected:
  rtb *main_ = nullptr;
  void SetUp() override {
    mbuf_zones_start();
    route_layer_start();
    main_ = rt_table_get(2, 0);
    g_armed.clear();
    g_cancels = 0;
    g_sent.clear();
    // A fixed start makes expiries plain sums: a timeout of 4 seconds must give 104.
    time_uptime = 100;
  }
  void TearDown() override {
    // The hold timer a case left armed fires, as it would on a running
    // kernel: holds still there expire and no timer is left for the next
    // case to meet.
    for (int n = 0; rtr_timeout_time != 0 && n < 64; n++) {
      // The clock moves forward to the deadline and not back. The limit of 64 rounds turns a timer
      // that keeps re-arming into a failed expectation instead of a hang.
      if (time_uptime < rtr_timeout_time) time_uptime = rtr_timeout_time;
      rtr_do_timeout(nullptr);
    }
    EXPECT_EQ(rtr_timeout_time, 0u);
    for (mbuf *m : g_sent) m_freem(m);
    g_sent.clear();
  }
  // Adds a 24-bit resolve route; the low byte of subnet is ignored. The limit is how many packets
  // a hold may queue, and the timeout is in seconds.
  rtentry_t *resolve_route(rtb *t, uint32_t subnet, uint8_t limit, uint8_t timeout) {
    uint8_t k[4] = {uint8_t(subnet >> 24), uint8_t(subnet >> 16), uint8_t(subnet >> 8), 0};
    rtr_parameters p{32, limit, timeout};
    return rtr_add(t, 24, k, 5, 7, 0, nullptr, &p, pending, nullptr);
  }
  // Finds the 32-bit clone route for dst, or null. It asks for RTT_CLONE, so a user route to the
  // same address does not count as a hold.
  static rtentry_t *host(rtb *t, uint32_t dst) {
    uint8_t k[4] = {uint8_t(dst >> 24), uint8_t(dst >> 16), uint8_t(dst >> 8), uint8_t(dst)};
    return rn_find(t, 32, k, RTT_CLONE, 0, RTR_KIND, 0);
  }
  // Valid just for a route whose next hop is a hold, since the cast treats that next hop as the
  // start of an rtr_hold.
  static rtr_hold *hold_of(rtentry_t *rt) { return reinterpret_cast<rtr_hold *>(rt->rt_nh); }
  // A packet as forwarding would send it: through what the lookup finds.
  static int forward(rtb *t, uint32_t dst, mbuf *m) {
    uint8_t rec[16] = {};
    // The lookup record carries the destination in its last four bytes, 12 to 15.
    for (int i = 0; i < 4; i++) rec[12 + i] = uint8_t(dst >> (24 - 8 * i));
    rnh_t *nh = rtb_rt_lookup(t, rec, nullptr);
    return nh->rnh_output(nh, m, 0);
  }
};

TEST_F(route_resolve, TheHoldQueueKeepsTheNewestPackets) {
  rtentry_t *rr = resolve_route(main_, 0xc0a80100, 3, 0);
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->rt_nh->rnh_type, RNH_RESOLVE);
  // The discard counter runs on across cases, so checks compare against a starting value.
  uint32_t dropped = rtr_hold_discard;
  mbuf *p[4];
  // With a limit of 3, the fourth packet pushes out p[0], leaving p[1] to p[3].
  for (int i = 0; i < 4; i++) {
    p[i] = packet(0xc0a80107);
    ASSERT_EQ(forward(main_, 0xc0a80107, p[i]), 0);
  }
  rtentry_t *h = host(main_, 0xc0a80107);
  ASSERT_NE(h, nullptr);
  rtr_hold *hold = hold_of(h);
  EXPECT_EQ(hold->rnhh_head.rnh_type, RNH_HOLD);
  EXPECT_EQ(hold->rnhh_count, 3);
  EXPECT_EQ(hold->rnhh_first, p[1]) << "the oldest went";
  EXPECT_EQ(hold->rnhh_last, p[3]);
  EXPECT_EQ(rtr_hold_discard, dropped + 1);
  EXPECT_EQ(hold->rnhh_expiry, 100u + RTR_DEFAULT_TIMEOUT) << "a zero timeout is ten seconds";
  rtr_delete_before_timeout(h);
  EXPECT_EQ(host(main_, 0xc0a80107), nullptr);
  EXPECT_EQ(rtr_hold_discard, dropped + 4) << "the three held packets are drops too";
}

TEST_F(route_resolve, ALimitOfZeroStillTimesTheHoldRoute) {
  resolve_route(main_, 0xc0a80200, 0, 4);
  uint32_t dropped = rtr_hold_discard;
  // Sending returns 0 although the packet is dropped: a limit of zero is not an error, and the
  // host route is still made.
  ASSERT_EQ(forward(main_, 0xc0a80209, packet(0xc0a80209)), 0);
  EXPECT_EQ(rtr_hold_discard, dropped + 1);
  rtentry_t *h = host(main_, 0xc0a80209);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hold_of(h)->rnhh_count, 0);
  EXPECT_EQ(hold_of(h)->rnhh_expiry, 104u);
  ASSERT_EQ(g_armed.size(), 1u);
  EXPECT_EQ(g_armed[0].ticks, 4 * hz);
  // Reaching the expiry exactly, 100 + 4, is enough for the hold to go.
  time_uptime = 104;
  rtr_do_timeout(nullptr);
  EXPECT_EQ(host(main_, 0xc0a80209), nullptr);
}

TEST_F(route_resolve, HoldsExpireInTheOrderOfTheirExpiry) {
  // The longer timeout comes first, so the second hold, due at 102, has to move ahead of the one
  // due at 105.
  resolve_route(main_, 0xc0a80300, 2, 5);
  resolve_route(main_, 0xc0a80400, 2, 2);
  ASSERT_EQ(forward(main_, 0xc0a80301, packet(0xc0a80301)), 0);
  ASSERT_EQ(g_armed.size(), 1u);
  EXPECT_EQ(rtr_timeout_time, 105u);
  ASSERT_EQ(forward(main_, 0xc0a80401, packet(0xc0a80401)), 0);
  EXPECT_EQ(g_cancels, 1) << "the earlier expiry re-arms the timer";
  ASSERT_EQ(g_armed.size(), 1u);
  EXPECT_EQ(g_armed[0].ticks, 2 * hz);
  EXPECT_EQ(rtr_timeout_time, 102u);
  uint32_t dropped = rtr_hold_discard;
  // A fired timeout would no longer be pending, but the stub does not know that. Clearing the list
  // leaves just what the handler arms next.
  g_armed.clear();
  time_uptime = 102;
  rtr_do_timeout(nullptr);
  EXPECT_EQ(host(main_, 0xc0a80401), nullptr);
  EXPECT_NE(host(main_, 0xc0a80301), nullptr);
  EXPECT_EQ(rtr_hold_discard, dropped + 1) << "the expired hold's packet";
  ASSERT_EQ(g_armed.size(), 1u);
  // The remaining hold is due at 105 and the clock reads 102, hence three seconds.
  EXPECT_EQ(g_armed[0].ticks, 3 * hz);
  EXPECT_EQ(rtr_timeout_time, 105u);
  g_armed.clear();
  time_uptime = 105;
  rtr_do_timeout(nullptr);
  EXPECT_EQ(host(main_, 0xc0a80301), nullptr);
  EXPECT_TRUE(g_armed.empty()) << "no timer is left";
  EXPECT_EQ(rtr_timeout_time, 0u);
  EXPECT_EQ(rtr_hold_discard, dropped + 2);
}

TEST_F(route_resolve, AHostRouteSendsTheHeldPackets) {
  resolve_route(main_, 0xc0a80500, 4, 30);
  // One packet has a receiving interface index and the other has zero; both must be released.
  mbuf *a = packet(0xc0a80505, 9), *b = packet(0xc0a80505);
  ASSERT_EQ(forward(main_, 0xc0a80505, a), 0);
  ASSERT_EQ(forward(main_, 0xc0a80505, b), 0);
  rtentry_t *h = host(main_, 0xc0a80505);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hold_of(h)->rnhh_count, 2);
  rnh_t *nh = rnh_alloc(sizeof(rnh));
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = record_output;
  rnh_attach(nh);
  uint8_t k[4] = {0xc0, 0xa8, 0x05, 0x05};
  // Adding the route releases the queue within the call, so g_sent can be checked at once, oldest
  // packet first.
  rtentry_t *user = rt_add(main_, 32, k, 0, RTT_USER, 0, 0, nh, nullptr);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(g_sent, (std::vector<mbuf *>{a, b}));
  EXPECT_EQ(host(main_, 0xc0a80505), nullptr) << "the hold route is gone";
  // Its timer finds nothing left to expire and arms no other.
  g_armed.clear();
  // This is when the replaced hold would have expired, 100 + 30.
  time_uptime = 130;
  rtr_do_timeout(nullptr);
  EXPECT_TRUE(g_armed.empty());
  EXPECT_EQ(rtr_timeout_time, 0u);
  uint8_t rec[16] = {};
  memcpy(rec + 12, k, 4);
  EXPECT_EQ(rtb_rt_lookup(main_, rec, nullptr), nh);
}

// A packet whose buffer tells when it is freed.
int g_freed;
void count_free(void *, void *) { g_freed++; }
uint8_t g_buf[64];
// The data sits in the static g_buf, so the free callback has just to count. The buffer is shared,
// so one such packet may be in use at a time.
mbuf *counted_packet(uint32_t dst) {
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m_extadd(m, g_buf, sizeof g_buf, count_free, nullptr, 0, EXT_DRIVER);
  m->m_len = m->m_pkthdr.len = 20;
  memset(g_buf, 0, 20);
  g_buf[0] = 0x45;
  for (int i = 0; i < 4; i++) g_buf[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  return m;
}

TEST_F(route_resolve, AHoldThatCannotBeMadeDropsAndCountsThePacket) {
  resolve_route(main_, 0xc0a80600, 2, 3);
  // Each allocation of the hold in turn fails, until none does.
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    g_freed = 0;
    uint32_t dropped = rtr_hold_discard;
    mbuf *m = counted_packet(0xc0a80606);
    // Armed after the packet is built, so that the packet's own allocations are not the ones that
    // fail.
    kmem::fail_once(n);
    int e = forward(main_, 0xc0a80606, m);
    // Disarmed before the checks, because a round with fewer than n allocations would leave the
    // failure waiting for later code.
    kmem::fail_once(0);
    if (e == 0) break;
    EXPECT_EQ(e, ENOMEM);
    EXPECT_EQ(g_freed, 1) << "the packet is freed, not lost";
    EXPECT_EQ(rtr_hold_discard, dropped + 1);
    EXPECT_EQ(host(main_, 0xc0a80606), nullptr);
    ASSERT_LT(n, 16);
  }
  rtentry_t *h = host(main_, 0xc0a80606);
  ASSERT_NE(h, nullptr);
  // In the round that succeeds the packet is queued, not freed; deleting the hold then frees it.
  EXPECT_EQ(g_freed, 0);
  rtr_delete_before_timeout(h);
  EXPECT_EQ(g_freed, 1);
}

TEST_F(route_resolve, ResolveAndHoldNextHopsAreAsPrivateAsTheUnit) {
  ifl_t priv{};
  priv.ifl_kflags = IFLK_PRIVATE;
  g_iff.iff_ifl = &priv;
  rtentry_t *rr = resolve_route(main_, 0xc0a80700, 2, 3);
  // Cleared before the hold is made, so the hold's privacy cannot come from the unit. It also
  // keeps the global g_iff from pointing at a local that is about to go away.
  g_iff.iff_ifl = nullptr;
  ASSERT_NE(rr, nullptr);
  EXPECT_TRUE(rnh_is_private(rr->rt_nh));
  // Private next hops take their indices from below the public base.
  EXPECT_LT(rr->rt_nh->rnh_index, nhid_get_public_base());
  ASSERT_EQ(forward(main_, 0xc0a80701, packet(0xc0a80701)), 0);
  rtentry_t *h = host(main_, 0xc0a80701);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(rnh_is_private(h->rt_nh)) << "a hold is private when its resolve next hop is";
  EXPECT_EQ(rr->rt_nh->rnh_iff, &g_iff) << "the resolve next hop leaves through its unit";
  EXPECT_EQ(h->rt_nh->rnh_iff, &g_iff0) << "a hold names the family's interface of index 0";
  rtr_delete_before_timeout(h);
  EXPECT_FALSE(rnh_is_private(resolve_route(main_, 0xc0a80800, 2, 3)->rt_nh));
}

TEST_F(route_resolve, TableOneResolvesOnlyWhenAllowed) {
  rtb *one = rt_table_get(2, 1);
  rtentry_t *rr = resolve_route(one, 0x0a0a0a00, 2, 3);
  ASSERT_NE(rr, nullptr);
  uint32_t dropped = rtr_hold_discard;
  // Calls the resolve output directly, without a lookup. The refused packet is counted as a
  // discard.
  EXPECT_EQ(rtr_output(rr->rt_nh, packet(0x0a0a0a01), 0), EHOSTUNREACH);
  EXPECT_EQ(rtr_hold_discard, dropped + 1);
  sctl_enable_iri_arp = 1;
  EXPECT_EQ(rtr_output(rr->rt_nh, packet(0x0a0a0a01), 0), 0);
  // The switch is global, so it is put back before any assertion can end the case early.
  sctl_enable_iri_arp = 0;
  rtentry_t *h = host(one, 0x0a0a0a01);
  ASSERT_NE(h, nullptr);
  // Just the allowed packet is queued; the refused one left nothing behind.
  EXPECT_EQ(hold_of(h)->rnhh_count, 1);
  rtr_delete_before_timeout(h);
}

}  // namespace
