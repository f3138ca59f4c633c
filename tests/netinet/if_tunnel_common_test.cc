// The part every tunnel unit shares: the tunnel route to a destination
// (sharing, next-hop changes, loops, non-unicast refusals), path MTU from
// reports and its aging, and the per-PIC cookie databases.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <tuple>
#include <vector>

#include "inet_start.h"
#include "kernel_locks.h"
#include "ip_bytes.h"
#include "kmem_hooks.h"
#include "idl/rts_idl.h"
#include "net/if_var_req.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "net/if_pic.h"
#include "net/if_pointchange.h"
#include "net/if_stats.h"
#include "net/if_tunnel.h"
#include "net/nh_index.h"
#include "cookie_records.h"
#include "replicated_request.h"
#include "net/if_tree.h"
#include "net/if_dev.h"
#include "platform/qrv_prodinfo.h"
#include "sys/module.h"
#include "net/nh_unilist.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "platform/qrv_syscaps.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/in_gre.h"
#include "netinet/if_mt_tun.h"
#include "netinet/if_pime.h"
#include "netinet/if_pimd.h"
#include "net/if_pimsubr.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "sys/protosw.h"
#include "netpfe/if_pfe_qcount.h"
#include "idl/ifmsg_idl.h"
#include "icmp_record.h"
#include "nettag/tag_output.h"
#include "nettag/tag_tunnel.h"
#include "nettag/tag_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

// Both destinations lie inside the /24 of kNet, so one covering route resolves either of them.
constexpr uint8_t kNet[4] = {198, 51, 100, 0}, kDst[4] = {198, 51, 100, 9}, kDst2[4] = {198, 51, 100, 10};

// One state callback as a unit received it: which unit, the MTU it was told and the new state.
struct call {
  const struct if_tunnel *tun;
  uint32_t mtu;
  int state;
};
// Global because the callback is a plain function pointer with no context argument. SetUp empties
// it, and tests clear it again before a step whose calls they count.
std::vector<call> g_calls;
void record(struct if_tunnel *t, uint32_t mtu, int state) { g_calls.push_back({t, mtu, state}); }

// Fixture for tunnel routes without the unit configuration code. It uses the real IPv4 table 0,
// but devices, units, families and next hops are zeroed structures owned by the fixture, with just
// the fields filled in that the tunnel code needs.
class tunnel_common : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stack and its locks come up before the table is fetched. If the table were missing, the
    // fatal check in SetUp would keep the test body from running.
    inet_start();
    static_locks_start();
    kmem::log().clear();
    g_calls.clear();
    rtb_ = rt_table_get(AF_INET_CODE, 0);
    ASSERT_NE(rtb_, nullptr);
    memset(&pic_, 0, sizeof pic_);
    // Slot 3 and number 1 identify the PIC in the cookie databases; they come back as ts_fpc 3 and
    // as the "3/1" in the panic texts.
    pic_.pic_slot = 3;
    pic_.pic_num = 1;
    memset(&dev_, 0, sizeof dev_);
    dev_.ifd_pic = &pic_;
    // A non-zero port type is what entitles a device to cookies. The test for a device without one
    // sets it back to 0 before joining.
    dev_.ifd_porttype = 13;
  }
  // Undoes the test from the leaves up: tunnel routes first, since they are clones resolved
  // through the covering route, then that route, then the device's hold on its cookie database.
  void TearDown() override {
    // A null tun_route marks a unit that was never bound or that the test has deleted already. It
    // has to be skipped, as if_tunnel_delete panics on a unit without a tunnel.
    for (auto &t : tuns_)
      if (t.tun_route != nullptr) if_tunnel_delete(&t);
    // Tests that take the covering route away themselves must set parent_ to null, or it would be
    // deleted twice here.
    if (parent_ != nullptr) rt_delete(rtb_, parent_);
    // Each successful if_tunnel_cookie_init counts as one user of a database, so each recorded
    // device is released exactly once.
    while (!devs_used_.empty()) {
      if_tunnel_cookie_release(devs_used_.back());
      devs_used_.pop_back();
    }
    cookiedb::give_back_unrecorded();
  }

  // An outgoing family of a unit with an MTU, and a unicast next hop on it.
  rnh_t *hop(uint32_t mtu, ifl_t *through = nullptr) {
    // The outgoing unit is made even when the caller supplies another one, which keeps the
    // numbering simple: the first hop gets index 901, the second 902, and so on.
    ifl_t &l = outs_.emplace_back();
    memset(&l, 0, sizeof l);
    l.ifl_index = static_cast<uint32_t>(900 + outs_.size());
    iff_t &f = iffs_.emplace_back();
    memset(&f, 0, sizeof f);
    // Passing a tunnel's own unit here makes a next hop that leads back into the tunnel, which is
    // how the loop case is built.
    f.iff_ifl = through != nullptr ? through : &l;
    f.iff_mtu = mtu;
    rnh_t &nh = nhs_.emplace_back();
    memset(&nh, 0, sizeof nh);
    nh.rnh_type = RNH_UNICAST;
    nh.rnh_iff = &f;
    // This reference belongs to the fixture. The next hop lives in nhs_, so routes that come and
    // go must not be its last holders.
    nh.rnh_refcnt = 1;
    return &nh;
  }
  // The /24 covering the destinations, through nh.
  void cover(rnh_t *nh) {
    // The route is remembered so that TearDown can delete it and tests can withdraw it halfway.
    // The check below returns from this helper only, not from the calling test.
    parent_ = rt_add(rtb_, 24, kNet, 0, RTT_USER, 0, 0, nh, nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  // Makes a unit that is not yet bound to a destination. The default link type 7 is the one GRE
  // units carry, which takes separate decapsulation and encapsulation cookies. Indexes count up
  // from 701, those of the outgoing units from 901.
  struct if_tunnel *unit(uint8_t link_type = 7) {
    ifl_t &l = units_.emplace_back();
    memset(&l, 0, sizeof l);
    l.ifl_index = static_cast<uint32_t>(700 + units_.size());
    l.ifl_link_type = link_type;
    l.ifl_dev = &dev_;
    struct if_tunnel &t = tuns_.emplace_back();
    memset(&t, 0, sizeof t);
    t.tun_ifl = &l;
    // Path MTU and state changes that the route passes to its units end up in g_calls through this
    // callback.
    t.tun_state_cb = record;
    return &t;
  }
  // A unit bound to a host route for dst. The two results are optional for the caller, but
  // if_tunnel_add is given real storage for both in either case.
  struct if_tunnel *bound(const uint8_t *dst = kDst, uint32_t *mtu = nullptr, uint8_t *down = nullptr) {
    struct if_tunnel *t = unit();
    uint32_t m;
    uint8_t d;
    EXPECT_EQ(if_tunnel_add(rtb_, t, dst, 32, &m, &d), 0);
    if (mtu != nullptr) *mtu = m;
    if (down != nullptr) *down = d;
    return t;
  }
  // Finds the tunnel route itself: an exact /32 of the clone type and the tunnel's route kind.
  // Null therefore means that no unit holds a route to dst, even while the covering /24 is
  // present.
  rtentry_t *clone_of(const uint8_t *dst) { return rtb_->rtb_ops->rn_find(rtb_, 32, dst, RTT_CLONE, null_ifl_idx, TUN_ROUTE_KIND, 0); }

  // Borrowed from the stack, not owned; the fixture only adds and removes its routes in it.
  struct rtb *rtb_ = nullptr;
  rtentry_t *parent_ = nullptr;
  struct pic pic_;
  ifd_t dev_;
  // Deques, because growing one at the end leaves references to its elements valid. Units,
  // families and next hops point at each other and would dangle after a vector moved its elements.
  std::deque<ifl_t> outs_, units_;
  std::deque<iff_t> iffs_;
  std::deque<rnh_t> nhs_;
  std::deque<struct if_tunnel> tuns_;
  // Devices whose cookie database must be released at the end, filled by join and by tests that
  // call the init function themselves.
  std::vector<ifd_t *> devs_used_;
};

// Follows one shared tunnel route from its first unit to its last. The route may go only with the
// last unit, and if it is aging a learned MTU at that moment, it has to leave the timeout list as
// well.
TEST_F(tunnel_common, UnitsToOneDestinationShareTheRouteUntilTheLastGoes) {
  cover(hop(1500));
  uint32_t mtu;
  uint8_t down;
  struct if_tunnel *a = bound(kDst, &mtu, &down);
  // With no path MTU learned yet, the unit gets the MTU of the next hop's family.
  EXPECT_EQ(mtu, 1500u);
  EXPECT_EQ(down, 0);
  struct if_tunnel *b = bound();
  struct if_tunnel *c = bound(kDst2);
  ASSERT_NE(a->tun_route, nullptr);
  // Sharing goes by destination: two units to kDst hold the same object, while the unit to kDst2
  // gets a route of its own under the same /24.
  EXPECT_EQ(a->tun_route, b->tun_route);
  EXPECT_NE(a->tun_route, c->tun_route);
  // The route chains its units in binding order, a at the head and b behind it through tun_next.
  EXPECT_EQ(a->tun_route->tr_units, a);
  EXPECT_EQ(a->tun_next, b);
  // A report below 1500 starts the aging, which puts the route on the timeout list. That gives the
  // final delete something to clean up.
  if_tunnel_pmtu(clone_of(kDst), 1400);
  EXPECT_NE(if_tunnel_nexttime, 0u);
  if_tunnel_delete(a);
  EXPECT_NE(clone_of(kDst), nullptr) << "the second unit keeps it";
  // The unit at the head was deleted, so the route must now start its chain with b. A stale head
  // would make the next report call a unit that is gone.
  EXPECT_EQ(b->tun_route->tr_units, b);
  if_tunnel_delete(b);
  EXPECT_EQ(clone_of(kDst), nullptr);
  // An entry left on this list would let the timer walk into a freed route, so both the list and
  // the next wake-up time are cleared with the last aging route.
  EXPECT_EQ(if_tunnel_to_list, nullptr);
  EXPECT_EQ(if_tunnel_nexttime, 0u);
  EXPECT_NE(clone_of(kDst2), nullptr);
}

// A destination that does not resolve is no error: if_tunnel_add still returns 0 and holds the
// unit down, so that a covering route added later can bring it up.
TEST_F(tunnel_common, NoCoveringRouteLeavesTheUnitDown) {
  uint32_t mtu;
  uint8_t down;
  bound(kDst, &mtu, &down);
  EXPECT_EQ(down, 1);
  EXPECT_EQ(mtu, TUN_NO_MTU);
}

// A learned path MTU may only go down by reports and comes back up through aging. Two units share
// the route, so the number of callbacks also shows who was told.
TEST_F(tunnel_common, ReportsLowerThePathMtuOfUnitsNotLoopingThroughThemselves) {
  cover(hop(1500));
  struct if_tunnel *a = bound(), *b = bound();
  rtentry_t *rt = clone_of(kDst);
  // The starting value is 1500, so these two reports probe the equal and the higher case. Neither
  // may start the aging.
  if_tunnel_pmtu(rt, 1500);
  if_tunnel_pmtu(rt, 1600);
  EXPECT_TRUE(g_calls.empty()) << "equal or higher reports change nothing";
  EXPECT_EQ(if_tunnel_to_list, nullptr);
  // The route leaves by b's own unit: b is not told.
  a->tun_route->tr_ifl_index = b->tun_ifl->ifl_index;
  if_tunnel_pmtu(rt, 1300);
  // Two units hold the route but only one call is recorded, because the route's outgoing unit is b
  // itself.
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].tun, a);
  EXPECT_EQ(g_calls[0].mtu, 1300u);
  EXPECT_EQ(g_calls[0].state, TUN_STATE_UP);
  EXPECT_EQ(if_tunnel_to_list, a->tun_route);
  // Kept to compare with the expiry after the second report. The comparison allows equality, since
  // the clock need not have moved between the two calls.
  const uint32_t first = a->tun_route->tr_expiry;
  EXPECT_NE(first, 0u);
  if_tunnel_pmtu(rt, 1200);
  EXPECT_EQ(a->tun_route->tr_pmtu, 1200u);
  EXPECT_GE(a->tun_route->tr_expiry, first) << "aging restarts";
  // The aging runs out: the interface MTU comes back.
  a->tun_route->tr_ifl_index = 0;
  // Forces the deadline into the past. It has to be 1 and not 0, because 0 stands for a route that
  // is not aging.
  a->tun_route->tr_expiry = 1;
  if_tunnel_to_list->tr_expiry = 1;
  g_calls.clear();
  if_tunnel_do_timeout(nullptr);
  EXPECT_EQ(a->tun_route->tr_pmtu, 1500u);
  // Now both units are told: the outgoing unit index was reset to 0 above, so b no longer counts
  // as looping through itself.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].mtu, 1500u);
  EXPECT_EQ(if_tunnel_to_list, nullptr);
  EXPECT_EQ(if_tunnel_nexttime, 0u);
}

// Takes one tunnel route through a sequence of next hops: a wider one, a narrower one, one through
// the unit itself and one that rejects. Each step relies on the state the previous one left.
TEST_F(tunnel_common, RouteChangesAndTheLearnedMtu) {
  cover(hop(1500));
  struct if_tunnel *a = bound();
  rtentry_t *rt = clone_of(kDst);
  if_tunnel_pmtu(rt, 1300);
  g_calls.clear();
  // A higher interface MTU: the learned value holds while it ages.
  ASSERT_EQ(rt_clone_change(rtb_, rt, hop(9000)), 0);
  // The next hop's MTU speaks for the first link only, so 9000 does not overrule the 1300 learned
  // for the whole path.
  EXPECT_EQ(a->tun_route->tr_pmtu, 1300u);
  EXPECT_NE(a->tun_route->tr_expiry, 0u);
  // One at or below it ends the aging and is applied.
  ASSERT_EQ(rt_clone_change(rtb_, rt, hop(1280)), 0);
  // 1280 is below the learned 1300, so the first link is now the narrowest known point and nothing
  // is left to age.
  EXPECT_EQ(a->tun_route->tr_pmtu, 1280u);
  EXPECT_EQ(a->tun_route->tr_expiry, 0u);
  EXPECT_EQ(if_tunnel_to_list, nullptr);
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls.back().mtu, 1280u);
  EXPECT_EQ(g_calls.back().state, TUN_STATE_UP);
  // Through the unit itself: a loop.
  g_calls.clear();
  // The new next hop belongs to a family of a's own unit, so the encapsulated packet would enter
  // the same tunnel again. The unit is told of a loop and gets no MTU.
  ASSERT_EQ(rt_clone_change(rtb_, rt, hop(1500, a->tun_ifl)), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].state, TUN_STATE_LOOP);
  EXPECT_EQ(g_calls[0].mtu, TUN_NO_MTU);
  // A next hop that does not forward: down.
  g_calls.clear();
  // The hop is made as a unicast one and then turned into a reject, so it still has a family and
  // an MTU. The type alone must bring the route down.
  rnh_t *rej = hop(1500);
  rej->rnh_type = RNH_REJECT;
  ASSERT_EQ(rt_clone_change(rtb_, rt, rej), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].state, TUN_STATE_DOWN);
  EXPECT_EQ(a->tun_route->tr_down, 1);
  // A route that is down has no outgoing unit, so the index used for the loop check goes back to
  // 0.
  EXPECT_EQ(a->tun_route->tr_ifl_index, 0u);
}

// Readdressing works in two steps: if_tunnel_new prepares the new route without a unit, then
// if_tunnel_change moves the unit onto it. A prepared route must end in a change or in
// if_tunnel_abort.
TEST_F(tunnel_common, ChangeMovesAUnitAndDropsTheRouteItLeft) {
  cover(hop(1500));
  struct if_tunnel *a = bound();
  struct if_tunnel_route *to = if_tunnel_new(rtb_, kDst2, 32);
  ASSERT_NE(to, nullptr);
  uint32_t mtu = 0;
  // Neither 0 nor 1, so the check below proves that the call wrote the flag.
  uint8_t down = 9;
  if_tunnel_change(to, a, &mtu, &down);
  EXPECT_EQ(a->tun_route, to);
  EXPECT_EQ(mtu, 1500u);
  EXPECT_EQ(down, 0);
  // The unit was the only one on the old route, so the move deletes that route without a separate
  // call.
  EXPECT_EQ(clone_of(kDst), nullptr);
  struct if_tunnel_route *spare = if_tunnel_new(rtb_, kDst, 32);
  ASSERT_NE(spare, nullptr);
  // Takes back a route no unit was ever put on; after it the table has no entry for kDst.
  if_tunnel_abort(spare);
  EXPECT_EQ(clone_of(kDst), nullptr);
}

// The options TLV in both directions: picked out of a request's item list, and written into an
// information reply.
TEST_F(tunnel_common, OptionsTlv) {
  struct if_tunnel *t = unit();
  struct rts_msg_info other = {}, opt = {}, later = {};
  // An item of a foreign type at the front, which has to be stepped over without counting.
  other.type = 9;
  opt.type = TUNOPT_TLV;
  opt.u.tunnel_options_struct.flags = 1;
  later.type = TUNOPT_TLV;
  later.u.tunnel_options_struct.flags = 0;
  // Two option items with opposite flags follow each other, so the result tells which one was
  // used: flags 1 from the first, 0 had it been the second.
  struct rts_msg_info *const items[] = {&other, &opt, &later};
  int n = -1;
  EXPECT_EQ(if_tunnel_set_tlv_info(t, items, 3, &n), 0);
  // The count reports changes, not items found. The options go from 0 to 1 here, giving 1; the
  // same list again changes nothing and gives 0.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(t->tun_options, 1) << "the first options TLV counts";
  EXPECT_EQ(if_tunnel_set_tlv_info(t, items, 3, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(if_tunnel_set_tlv_info(t, nullptr, 0, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(t->tun_options, 1) << "a request without the TLV keeps the options";
  // Starting at the third item leaves only the TLV with flags 0, which clears the options set
  // before.
  EXPECT_EQ(if_tunnel_set_tlv_info(t, items + 2, 1, &n), 0);
  EXPECT_EQ(t->tun_options, 0);
  // An information reply carries the options back.
  t->tun_options = 1;
  struct mbuf *list = nullptr;
  // The reply header sits at the front of the mbuf list and counts the items added, so the test
  // can read the result straight from hdr.
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  struct ifd_devinfo_buf tlvs{&list, 0, IFINFO_TLVS};
  EXPECT_EQ(if_tunnel_get_tlv_info(t, &tlvs), 0);
  EXPECT_EQ(hdr->info_count, 0u) << "only an append request gets it";
  struct ifd_devinfo_buf append{&list, 0, IFINFO_APPEND};
  EXPECT_EQ(if_tunnel_get_tlv_info(t, &append), 0);
  ASSERT_EQ(hdr->info_count, 1u);
  EXPECT_EQ(hdr->info[0]->type, TUNOPT_TLV);
  EXPECT_EQ(hdr->info[0]->u.tunnel_options_struct.flags, 1u);
  rtsm_mbuf_free(list);
}

// ---- cookies ----

class tunnel_cookies : public tunnel_common {
 protected:
  // Joins a device to its PIC's cookie database and notes it for release. If the init fails, the
  // device is not noted, so TearDown does not release a hold that was never taken.
  void join(ifd_t *d) {
    ASSERT_EQ(if_tunnel_cookie_init(d), 0);
    devs_used_.push_back(d);
  }
};

// A cookie is the unit's base plus a 13-bit index with kind bits above it. The base must be
// subtracted before masking: base 1024 with 0xe000 and index 1 makes 0xe401, which is 0xe001 again
// without the base.
TEST_F(tunnel_cookies, KindsBaseAndInformation) {
  join(&dev_);
  // For each link type, the kind bits expected in the top three bits of the cookie, and whether
  // one index serves both directions.
  struct {
    uint8_t link_type;
    uint16_t bits;
    bool shared;
  } rows[] = {{6, 0xa000, false}, {7, 0xe000, false}, {8, 0xc000, true}, {9, 0xc000, true}, {24, 0x6000, true},
              {37, 0x2000, true}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.link_type);
    struct if_tunnel *t = unit(r.link_type);
    t->tun_cookie_base = 1024;
    ASSERT_EQ(if_tunnel_cookie_get(t), 0);
    EXPECT_EQ((t->tun_decaps_cookie - 1024) & 0xe000, r.bits);
    EXPECT_EQ((t->tun_encaps_cookie - 1024) & 0xe000, r.bits);
    // Kinds that share take one index, so both cookies are the same number. The others take two
    // indexes and their cookies differ.
    EXPECT_EQ(t->tun_decaps_cookie == t->tun_encaps_cookie, r.shared);
    // Giving back also clears the cookies, which matters because if_tunnel_cookie_get panics on a
    // unit that already holds one.
    if_tunnel_cookie_giveback(t);
    EXPECT_EQ(t->tun_decaps_cookie, 0);
  }
  EXPECT_EQ(ift_pfe_db[0].db_ift.ift_next == 0 || ift_lookup(&ift_pfe_db[0].db_ift, 1) == nullptr, true);
}

// Asking is still allowed and returns 0; the unit simply gets no cookies. Callers need not look at
// the port type first.
TEST_F(tunnel_cookies, ADeviceWithoutPortTypeHasNoCookies) {
  dev_.ifd_porttype = 0;
  join(&dev_);
  struct if_tunnel *t = unit();
  ASSERT_EQ(if_tunnel_cookie_get(t), 0);
  EXPECT_EQ(t->tun_decaps_cookie, 0);
  EXPECT_EQ(t->tun_encaps_cookie, 0);
}

// The index has 13 bits, so 8192 values at most. The test asks 9000 times in two loops: the first
// 5000 must succeed, and the limit must show up in the second.
TEST_F(tunnel_cookies, NoIndexAtOrAbove8192AndGivenBackIndexesServeAgain) {
  join(&dev_);
  std::vector<struct if_tunnel *> held;
  int err = 0;
  // Stops at the first refusal, so that err still holds it after the loop.
  for (int i = 0; i < 5000 && err == 0; i++) {
    struct if_tunnel *t = unit(8);  // one index per unit
    err = if_tunnel_cookie_get(t);
    if (err == 0) {
      EXPECT_LE((t->tun_decaps_cookie & 0x1fff), 8191);
      held.push_back(t);
    }
  }
  ASSERT_EQ(err, 0);
  for (int i = 0; i < 4000 && err == 0; i++) {
    struct if_tunnel *t = unit(8);
    err = if_tunnel_cookie_get(t);
    if (err == 0) held.push_back(t);
  }
  EXPECT_EQ(err, ETOOMANYREFS);
  // The exact number is left open, as the table may keep some indexes for itself. The bounds say
  // that nearly the whole range can be used and nothing beyond it.
  EXPECT_LE(held.size(), 8192u);
  EXPECT_GE(held.size(), 8000u);
  // A unit whose creation fails gives its index back: the next one gets it.
  if_tunnel_cookie_giveback(held.back());
  struct if_tunnel *again = unit(8);
  EXPECT_EQ(if_tunnel_cookie_get(again), 0);
  held.push_back(again);
  for (struct if_tunnel *t : held) if_tunnel_cookie_giveback(t);
  EXPECT_EQ(ift_pfe_db[0].db_ift.ift_next, 0) << "every index went back";
}

// There is room for 48 PICs, whatever number of devices each one has. Devices of one PIC share an
// entry and are counted in db_users.
TEST_F(tunnel_cookies, The49thPicFindsNoDatabase) {
  std::deque<struct pic> pics;
  std::deque<ifd_t> devs;
  int err = 0, joined = 0;
  for (int i = 0; i < 49; i++) {
    struct pic &p = pics.emplace_back();
    memset(&p, 0, sizeof p);
    // Turns i into distinct pairs: 0 is 0/0, 5 is 1/1, 47 is 11/3, and 48 is 12/0, the one too
    // many.
    p.pic_slot = static_cast<uint16_t>(i / 4);
    p.pic_num = static_cast<uint16_t>(i % 4);
    ifd_t &d = devs.emplace_back();
    memset(&d, 0, sizeof d);
    d.ifd_pic = &p;
    d.ifd_porttype = 13;
    err = if_tunnel_cookie_init(&d);
    if (err == 0) {
      joined++;
      devs_used_.push_back(&d);
    }
  }
  EXPECT_EQ(joined, 48);
  EXPECT_EQ(err, ETOOMANYREFS);
  // A second device of a PIC joins its entry.
  ifd_t twin = devs[5];
  // The copy points at the same PIC, 1/1. Entries were handed out in order, so this is entry 5,
  // now with two users. It joins although the databases are full, because no new entry is needed.
  EXPECT_EQ(if_tunnel_cookie_init(&twin), 0);
  EXPECT_EQ(ift_pfe_db[5].db_users, 2);
  // The copy is a local and not in devs_used_, so it must be released by hand.
  if_tunnel_cookie_release(&twin);
  // Released here and not left to TearDown: the devices are locals of this test and would be gone
  // by then.
  while (!devs_used_.empty()) {
    if_tunnel_cookie_release(devs_used_.back());
    devs_used_.pop_back();
  }
  // Both devices of the entry have let go of it, so the entry is free for another PIC.
  EXPECT_EQ(ift_pfe_db[5].db_users, 0);
}

// Tearing down a unit works in two halves: if_tunnel_cookie_free acts on the unit,
// if_tunnel_cookie_remove on a copy of the facts needed once the unit itself is gone.
TEST_F(tunnel_cookies, SharedIndexUnitsReturnItOnceWithoutAnEncapLog) {
  join(&dev_);
  struct if_tunnel *t = unit(9);
  ASSERT_EQ(if_tunnel_cookie_get(t), 0);
  struct if_tunnel_section sec;
  // The section has to be taken before the free, while the unit still holds its cookies.
  if_tunnel_section_of(t, &sec);
  EXPECT_EQ(sec.ts_decap_cookie, t->tun_decaps_cookie);
  EXPECT_EQ(sec.ts_fpc, 3);
  EXPECT_EQ(sec.ts_link_type, 9);
  kmem::log().clear();
  if_tunnel_cookie_free(t);
  if_tunnel_cookie_remove(&sec);
  // With one index for both directions there is nothing separate to remove for encapsulation, so
  // no log line may mention it.
  for (const auto &[pri, line] : kmem::log()) EXPECT_EQ(line.find("encap"), std::string::npos) << line;
  EXPECT_EQ(ift_pfe_db[0].db_ift.ift_next, 0);
}

using tunnel_commonDeathTest = tunnel_common;

// The cookie databases' broken invariants, one case a row: the setup
// runs in the dying child.
TEST_F(tunnel_commonDeathTest, BrokenCookieInvariantsPanic) {
  // In this style the child starts the program afresh and runs the test up to the dying statement.
  // What a row changes in the PIC or the databases stays in that child, so the rows do not affect
  // each other.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Finds the database by slot and PIC number among the entries in use, since the entry number is
  // not part of the device.
  auto entry_of_dev = [&] {
    for (unsigned i = 0; i < TUN_COOKIE_DBS; i++)
      if (ift_pfe_db[i].db_users != 0 && ift_pfe_db[i].db_fpc == pic_.pic_slot && ift_pfe_db[i].db_pic == pic_.pic_num)
        return &ift_pfe_db[i];
    // The cast gives both returns the same type, which the compiler needs to deduce the lambda's
    // result.
    return static_cast<struct ift_pfe_db_entry *>(nullptr);
  };
  // Static storage makes it all zero: no unit pointer and no cookies, the state the "not filled
  // in" checks look for.
  static struct if_tunnel bare;
  // The text is used as a pattern on what the dying child prints; run holds the steps that break
  // the rule, setup included.
  const struct {
    const char *text;
    std::function<void()> run;
  } rows[] = {
      {"if_tunnel_cookie_release database not present", [&] { if_tunnel_cookie_release(&dev_); }},
      {"if_tunnel_cookie_get: ifl not filled in", [&] { (void)if_tunnel_cookie_get(&bare); }},
      {"if_tunnel_cookie_get already has cookie",
       [&] {
         struct if_tunnel *t = unit();
         // A single cookie set by hand is enough for the unit to count as already served.
         t->tun_encaps_cookie = 5;
         (void)if_tunnel_cookie_get(t);
       }},
      {"if_tunnel_cookie_get: funky link type",
       [&] {
         (void)if_tunnel_cookie_init(&dev_);
         (void)if_tunnel_cookie_get(unit(50));
       }},
      {"if_tunnel_cookie_free not filled in", [&] { if_tunnel_cookie_free(&bare); }},
      {"if_tunnel_cookie_free no database",
       [&] {
         struct if_tunnel *t = unit();
         t->tun_decaps_cookie = 5;
         // No device joined in this row, so the entry the unit points to has no users although the
         // unit claims a cookie from it.
         t->tun_db_index = TUN_COOKIE_DBS - 1;
         if_tunnel_cookie_free(t);
       }},
      {"if_tunnel_cookie_free not in table",
       [&] {
         (void)if_tunnel_cookie_init(&dev_);
         struct if_tunnel *t = unit();
         (void)if_tunnel_cookie_get(t);
         // Moves the cookie by 100, to an index that was never handed out. The free then finds no
         // entry of this unit in the table.
         t->tun_decaps_cookie = static_cast<uint16_t>(t->tun_decaps_cookie + 100);
         if_tunnel_cookie_free(t);
       }},
      {"if_tunnel_cookie_remove no database",
       [&] {
         struct if_tunnel_section sec = {};
         // One past the last database, the smallest number that is out of range.
         sec.ts_db_index = TUN_COOKIE_DBS;
         if_tunnel_cookie_remove(&sec);
       }},
      {"if_tunnel_cookie_init: already have callback for 3/1",
       [&] {
         pic_.pic_id = 619;  // a services PIC
         (void)if_tunnel_cookie_init(&dev_);
         // Plants an allocator in the entry the first init made. The second init of the same
         // services PIC then finds one already in place.
         entry_of_dev()->db_cb = [](int, uint32_t *) { return 0; };
         (void)if_tunnel_cookie_init(&dev_);
       }},
      {"if_tunnel_cookie_init: table already used before callback for 3/1",
       [&] {
         (void)if_tunnel_cookie_init(&dev_);
         (void)if_tunnel_cookie_get(unit());
         // Between the two inits the PIC turns into a services PIC, but by then a unit has taken
         // an index from the plain table. Indexes from two sources must not mix in one database.
         pic_.pic_id = 619;  // the PIC is a services PIC after all
         (void)if_tunnel_cookie_init(&dev_);
       }},
  };
  for (const auto &r : rows) EXPECT_DEATH(r.run(), r.text) << r.text;
}

// Broken calling rules outside the cookie code: no peer, a unit without its fields, a unit without
// a route, a foreign route, and a device that has not joined a database.
TEST_F(tunnel_commonDeathTest, BrokenInvariantsPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The five kinds check the peer in the same way, so one text covers them all.
  for (auto update : {gre_ifd_update, ipip_ifd_update, pime_ifd_update, pimd_ifd_update, mt_ifd_update})
    EXPECT_DEATH(update(&dev_, nullptr, IFOP_CHANGE), "peer != NULL && ifd != NULL");
  struct if_tunnel bare = {};
  uint32_t m;
  uint8_t d;
  EXPECT_DEATH((void)if_tunnel_add(rtb_, &bare, kDst, 32, &m, &d), "if_tunnel_add cookie not filled in");
  EXPECT_DEATH(if_tunnel_delete(unit()), "if_tunnel_delete no tunnel");
  cover(hop(1500));
  // The parent is the ordinary /24, not a clone made by the tunnel code, so it carries no tunnel
  // route that could learn an MTU.
  EXPECT_DEATH(if_tunnel_pmtu(parent_, 1000), "if_tunnel_pmtu not my route");
  EXPECT_DEATH((void)if_tunnel_cookie_get(unit()), "if_tunnel_cookie_get no cookie database");
}

}  // namespace

namespace {

// Uses a named table in place of the fixture's. The unit first comes up through a unicast hop;
// then the clone is handed a next hop list whose member is multicast, which a table other than the
// default one refuses.
TEST_F(tunnel_common, ANonDefaultTableResolvingToAMulticastHopHoldsUnitsDown) {
  rt_table_req r{};
  r.rtr_af = AF_INET_CODE;
  r.rtr_id = RT_TABLE_ID_BY_NAME;
  r.rtr_name = "tunnel-vrf";
  // The length counts the terminating zero, because sizeof of a string literal does.
  r.rtr_namelen = sizeof "tunnel-vrf";
  r.rtr_options = 1;
  r.rtr_def_nh_type = RNH_REJECT;
  struct rtb *vrf = nullptr;
  ASSERT_EQ(rt_table_request(1, &r, &vrf, nullptr), 0);
  rtentry_t *cover24 = rt_add(vrf, 24, kNet, 0, RTT_USER, 0, 0, hop(1500), nullptr);
  ASSERT_NE(cover24, nullptr);
  struct if_tunnel *a = unit();
  uint32_t mtu;
  uint8_t down;
  ASSERT_EQ(if_tunnel_add(vrf, a, kDst, 32, &mtu, &down), 0);
  EXPECT_EQ(down, 0);
  // A list whose one member is a multicast next hop.
  rnh_t *mcast = hop(1500);
  mcast->rnh_type = RNH_MULTIRT;
  // The list structure ends in a variable number of keys, so plain bytes with the right alignment
  // provide the space: the structure itself and two keys.
  alignas(struct rnhlist) uint8_t store[sizeof(struct rnhlist) + 2 * sizeof(struct rnhlist_key)] = {};
  struct rnhlist &list = *reinterpret_cast<struct rnhlist *>(store);
  struct rnhlist_member member = {mcast, 1, 0};
  list.rnhl_head.rnh_type = RNH_UNILIST;
  // An index easy to recognise, since the log line has to name the next hop by it.
  list.rnhl_head.rnh_index = 4242;
  list.rnhl_head.rnh_refcnt = 1;
  list.rnhl_nhops = 1;
  list.rnhl_members = &member;
  // Emptied right before the call, so the line searched for below can only come from this change.
  kmem::log().clear();
  rtentry_t *clone = vrf->rtb_ops->rn_find(vrf, 32, kDst, RTT_CLONE, null_ifl_idx, TUN_ROUTE_KIND, 0);
  ASSERT_NE(clone, nullptr);
  struct if_tunnel_route *tr = a->tun_route;
  // Calls the route change handler directly with the clone, instead of going through the table as
  // the other tests do with rt_clone_change.
  EXPECT_EQ(if_tunnel_rtchange(vrf, 2, clone, &list.rnhl_head), 0);
  bool logged = false;
  for (const auto &[pri, line] : kmem::log())
    if (pri == 4 && line.find("Tunnel route in route-table tunnel-vrf resolved through a non-unicast next hop (NH-id "
                              "4242); not bringing up the tunnel.") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  // The first add reported its state through its results, not by the callback, so the one call
  // recorded here belongs to the change.
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].state, TUN_STATE_DOWN);
  EXPECT_EQ(g_calls[0].mtu, TUN_NO_MTU);
  EXPECT_EQ(tr->tr_down, 1);
  // The default table takes the same list as it is.
  if_tunnel_delete(a);
  // TearDown knows only parent_ in the default table, so this route must go here, and only after
  // the unit whose clone depends on it.
  rt_delete(vrf, cover24);
  r.rtr_id = vrf->rtb_id;
  r.rtr_name = nullptr;
  r.rtr_namelen = 0;
  struct rtb *out = nullptr;
  EXPECT_EQ(rt_table_request(3, &r, &out, nullptr), 0);
}

// On a backup the cookies arrive with the request. if_tunnel_cookie_get then reserves those
// indexes instead of choosing its own, so that both engines use the same numbers.
TEST_F(tunnel_cookies, ABackupTakesTheReplicatedIndexes) {
  join(&dev_);
  struct if_tunnel *t = unit(7);
  t->tun_cookie_base = 1024;
  // Built like an allocated cookie: base 1024, kind bits 0xe000 for link type 7, then index 77,
  // with 78 for the other direction.
  t->tun_decaps_cookie = 1024 + (0xe000 | 77);
  t->tun_encaps_cookie = 1024 + (0xe000 | 78);
  // The replica flag is global. It is put back right after the call and before the first check, so
  // a failing check cannot leave the other tests running as a backup.
  const int32_t was = qrv_cap_p->replica;
  qrv_cap_p->replica = 1;
  const int err = if_tunnel_cookie_get(t);
  qrv_cap_p->replica = was;
  ASSERT_EQ(err, 0);
  EXPECT_EQ(t->tun_decaps_cookie, 1024 + (0xe000 | 77));
  EXPECT_EQ(t->tun_encaps_cookie, 1024 + (0xe000 | 78));
  // Both indexes must lead back to the unit, so that a later allocation cannot hand them out
  // again.
  EXPECT_EQ(ift_lookup(&ift_pfe_db[0].db_ift, 77), t);
  EXPECT_EQ(ift_lookup(&ift_pfe_db[0].db_ift, 78), t);
  // Taken indexes are given back in the same way as allocated ones.
  if_tunnel_cookie_giveback(t);
  EXPECT_EQ(ift_lookup(&ift_pfe_db[0].db_ift, 77), nullptr);
  EXPECT_EQ(ift_lookup(&ift_pfe_db[0].db_ift, 78), nullptr);
}

// A services PIC's allocator, which hands out indexes from 8190 on.
uint32_t g_next_index;
// The calls the allocator saw, as pairs of operation and index, so that the order can be checked
// too.
std::vector<std::pair<int, uint32_t>> g_cb_calls;
// Operation 1 hands out the next number; operation 3, the return of an index, is only recorded. It
// sets no limit of its own, so the range check must happen in the caller.
int services_alloc(int op, uint32_t *index) {
  if (op == 1) *index = g_next_index++;
  g_cb_calls.emplace_back(op, *index);
  return 0;
}

// A services PIC's database takes indexes from an outside allocator. The cookie code still has to
// reject what does not fit into 13 bits and return it.
TEST_F(tunnel_cookies, ServicesPicsTakeIndexesThroughTheirAllocator) {
  // The database copies this pointer when the device joins, so the global can be restored straight
  // after join and the allocator still gets its calls.
  auto *was = if_pfe_services_tunnel_channel_op_callback;
  if_pfe_services_tunnel_channel_op_callback = services_alloc;
  pic_.pic_id = 619;
  // The last index that fits: 8191 is thirteen one bits, and the next one, 8192, needs a
  // fourteenth.
  g_next_index = 8191;
  g_cb_calls.clear();
  join(&dev_);
  if_pfe_services_tunnel_channel_op_callback = was;
  EXPECT_EQ(ift_pfe_db[0].db_cb, services_alloc);
  struct if_tunnel *t = unit(9);
  ASSERT_EQ(if_tunnel_cookie_get(t), 0);
  // The unit has no cookie base, so the cookie is just the kind bits of link type 9 with the
  // index: 0xdfff.
  EXPECT_EQ(t->tun_decaps_cookie, 0xc000 | 8191);
  struct if_tunnel *u = unit(9);
  EXPECT_EQ(if_tunnel_cookie_get(u), ETOOMANYREFS) << "8192 goes back at once";
  // The three calls are 8191 handed out, 8192 handed out, and 8192 returned because it was too
  // large.
  ASSERT_EQ(g_cb_calls.size(), 3u);
  EXPECT_EQ(g_cb_calls[2], std::make_pair(3, 8192u));
  if_tunnel_cookie_giveback(t);
  ASSERT_EQ(g_cb_calls.size(), 4u);
  EXPECT_EQ(g_cb_calls[3], std::make_pair(3, 8191u));
  EXPECT_EQ(ift_pfe_db[0].db_ift.ift_next, 0) << "the index table is not used";
}

}  // namespace

namespace {

// Drives the ICMP control inputs of GRE and IP-IP against one tunnel route. The cases cover which
// command counts, what a missing MTU becomes, and the smallest value each kind accepts.
TEST_F(tunnel_common, TooBigReportsOfGreAndIpip) {
  cover(hop(1500));
  struct if_tunnel *a = bound();
  struct if_tunnel_route *tr = a->tun_route;
  struct sockaddr_in sin = {};
  sin.sin_len = sizeof sin;
  sin.sin_family = AF_INET;
  memcpy(&sin.sin_addr, kDst, 4);
  // Delivers a report as ICMP input would: the destination as a socket address, and the table and
  // MTU in the parameter block. No offending packet is passed.
  auto report = [&](void (*ctl)(int, struct sockaddr *, void *), int cmd, uint16_t mtu) {
    struct icmp_ctlparam p = {nullptr, rtb_, mtu};
    ctl(cmd, reinterpret_cast<struct sockaddr *>(&sin), &p);
  };
  // Before and after are values of the route's path MTU. A reported 0 names no size, so the next
  // lower step is taken, 1280 below 1400; a report of 50 stops at the floor, 100 for GRE and 88
  // for IP-IP.
  struct row {
    const char *what;
    void (*ctl)(int, struct sockaddr *, void *);
    int *enable;
    int cmd;
    uint16_t reported;
    uint32_t before, after;
  } rows[] = {
      {"GRE takes the report", gre_ctlinput, &gre_path_mtu_discovery, 5, 1400, 1500, 1400},
      {"another command is not a report", gre_ctlinput, &gre_path_mtu_discovery, 8, 1000, 1500, 1500},
      {"0 takes the plateau below", gre_ctlinput, &gre_path_mtu_discovery, 5, 0, 1400, 1280},
      {"GRE floor", gre_ctlinput, &gre_path_mtu_discovery, 5, 50, 1500, 100},
      {"IP-IP floor", ipip_ctlinput, &ipip_path_mtu_discovery, 5, 50, 1500, 88},
      {"IP-IP takes 88 itself", ipip_ctlinput, &ipip_path_mtu_discovery, 5, 88, 1500, 88},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // Each row sets its own starting MTU, so the aging begun by the row before has to be stopped
    // first.
    if_tunnel_untimeout(tr);
    tr->tr_pmtu = w.before;
    kmem::log().clear();
    report(w.ctl, w.cmd, w.reported);
    EXPECT_EQ(tr->tr_pmtu, w.after);
    // A row whose value stays must change nothing; a row that lowers it must also log the address
    // and the new size at priority 5.
    if (w.after != w.before) {
      ASSERT_FALSE(kmem::log().empty());
      EXPECT_EQ(kmem::log().back().second, "MTU for 198.51.100.9 reduced to " + std::to_string(w.after) + "\n");
      EXPECT_EQ(kmem::log().back().first, 5);
    }
  }
  // Discovery off, or a unit keeping its size: the report is ignored.
  tr->tr_pmtu = 1500;
  // The switch is global and goes back to 1 before the check, so a failure here does not turn
  // discovery off for later tests.
  gre_path_mtu_discovery = 0;
  report(gre_ctlinput, 5, 1200);
  gre_path_mtu_discovery = 1;
  EXPECT_EQ(tr->tr_pmtu, 1500u);
  // Bit 0 of the options tells the unit to keep its size. It is the only unit on the route, so the
  // route's MTU stays too.
  a->tun_options = 1;
  report(gre_ctlinput, 5, 1200);
  EXPECT_EQ(tr->tr_pmtu, 1500u);
  // A destination without a tunnel route.
  a->tun_options = 0;
  // The same report for a destination without a tunnel route must not touch the route of kDst.
  memcpy(&sin.sin_addr, kDst2, 4);
  report(gre_ctlinput, 5, 1200);
  EXPECT_EQ(tr->tr_pmtu, 1500u);
}

}  // namespace

namespace {

// A tunnel record: name "gr-1/0/0", template 192.0.2.1 -> 192.0.2.2, the
// kind header, source table 0 and transport table 7.
std::vector<uint8_t> lladdr(std::vector<uint8_t> kind_hdr, std::vector<uint8_t> tmpl = {}, uint16_t transport = 7) {
  // The record has twelve fixed bytes, then the name, the 20-byte template, the kind header and
  // two table ids. The name is there to show that the parser skips it by its length.
  const std::string name = "gr-1/0/0";
  // The default template holds only the two addresses, so that the version, TTL and protocol in
  // the result must come from the parser.
  if (tmpl.empty()) tmpl = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
  // Byte 9 is the name length, 10 the template length and 11 the selector length, which counts the
  // kind header and the 4 bytes of table ids. An empty kind header therefore gives selector 4, and
  // a 4-byte one gives 8.
  std::vector<uint8_t> r = {0, 18, 1, 0, 0, 0, 0, 0, 131, static_cast<uint8_t>(name.size()), 20,
                            static_cast<uint8_t>(kind_hdr.size() + 4)};
  r.insert(r.end(), name.begin(), name.end());
  r.insert(r.end(), tmpl.begin(), tmpl.end());
  r.insert(r.end(), kind_hdr.begin(), kind_hdr.end());
  // The table ids are copied in the host's byte order.
  const uint16_t tables[2] = {0, transport};
  const auto *tb = reinterpret_cast<const uint8_t *>(tables);
  r.insert(r.end(), tb, tb + 4);
  // The total length goes in last, when all parts are there. The parser compares it with the size
  // of the request.
  r[0] = static_cast<uint8_t>(r.size());
  return r;
}

// Parses the GRE header inside a record. The header takes 4 bytes plus 4 for each of checksum
// (0x80), key (0x20) and sequence (0x10), so flags of 0xa0 make 12.
TEST(tunnel_records, GreRecords) {
  struct row {
    const char *what;
    std::vector<uint8_t> hdr;
    int pic;
    int err;
    uint8_t hdrlen, flags;
    uint32_t key, seq;
  } rows[] = {
      {"selector 4: a plain header", {}, 0, 0, 4, 0, 0, 0},
      {"selector 8, K without its word: key 0", {0x20, 0, 0, 0}, 0, 0, 8, 0x20, 0, 0},
      {"selector 12, key", {0x20, 0x07, 0x88, 0xbe, 0, 0, 0x12, 0x34}, 0, 0, 8, 0x20, 0x1234, 0},
      {"C then K: the key word is past the record", {0xa0, 0, 0, 0, 0, 0, 0, 9}, 0, 0, 12, 0xa0, 0, 0},
      {"S: the first number", {0x10, 0, 0, 0, 0, 0, 1, 0}, 0, 0, 8, 0x10, 0, 256},
      {"R, s and recursion: R and s dropped", {0x4b, 0, 0, 0}, 0, 0, 4, 0, 0, 0},
      {"C on an engine PIC", {0x80, 0, 0, 0}, 1, ENOPROTOOPT, 0, 0, 0, 0},
      {"S on an engine PIC", {0x10, 0, 0, 0}, 1, ENOPROTOOPT, 0, 0, 0, 0},
      {"K on an engine PIC", {0x20, 0, 0, 0, 0, 0, 0, 5}, 1, 0, 8, 0x20, 5, 0},
      {"selector 16", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, EINVAL, 0, 0, 0, 0},
      {"selector 6", {0, 0}, 0, EINVAL, 0, 0, 0, 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::vector<uint8_t> r = lladdr(w.hdr);
    struct gre_lladdr g;
    // On a refusal the result is not looked at, so the parser may leave it unfilled.
    ASSERT_EQ(gre_lladdr_parse(r.data(), r.size(), w.pic, &g), w.err);
    if (w.err != 0) continue;
    EXPECT_EQ(g.gl_hdrlen, w.hdrlen);
    EXPECT_EQ(g.gl_flags, w.flags);
    EXPECT_EQ(g.gl_key, w.key);
    EXPECT_EQ(g.gl_seq, w.seq);
    // 0x48 covers the R and s bits, which are dropped whatever the record says. The recursion bits
    // below them are kept.
    EXPECT_EQ(g.gl_hdr[0] & 0x48, 0);
    // The protocol type and the byte before it come out as 0 even when the record sets them, as
    // the row with 0x88be does. The type is filled in when a packet is sent.
    EXPECT_EQ(g.gl_hdr[1] | g.gl_hdr[2] | g.gl_hdr[3], 0);
    EXPECT_EQ(g.gl_tun.tl_src_table, 0);
    EXPECT_EQ(g.gl_tun.tl_transport_table, 7);
    // Template defaults.
    EXPECT_EQ(g.gl_tun.tl_template[0], 0x45);
    EXPECT_EQ(g.gl_tun.tl_template[9], 47);
    EXPECT_EQ(g.gl_tun.tl_template[8], ip_defttl);
  }
  struct gre_lladdr g;
  // 0x4b is R, s and recursion 3. Taking away 0x48 leaves 0x03.
  std::vector<uint8_t> r = lladdr({0x4b, 0, 0, 0});
  ASSERT_EQ(gre_lladdr_parse(r.data(), r.size(), 0, &g), 0);
  EXPECT_EQ(g.gl_hdr[0], 0x03) << "the recursion bits stay";
}

// Two kinds of checks: which template bytes may be set, one byte a row, and how the lengths in the
// record must agree with each other and with the request.
TEST(tunnel_records, TemplatesAndRecordBounds) {
  const std::vector<uint8_t> base = {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
  struct row {
    const char *what;
    // Offsets into the IPv4 header: 6 and 7 are flags and fragment offset, 9 the protocol, 16 the
    // first byte of the far end. Values 223 and 224 lie on either side of the multicast boundary.
    int at;  // byte to set, -1 none
    uint8_t value;
    int err;
  } rows[] = {
      {"as given", -1, 0, 0},
      {"DF only", 6, 0x40, 0},
      {"MF", 6, 0x20, EINVAL},
      {"an offset", 7, 1, EINVAL},
      {"another protocol", 9, 17, EINVAL},
      {"another version", 0, 0x46, EINVAL},
      {"a multicast far end", 16, 224, EINVAL},
      {"far end 223", 16, 223, 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::vector<uint8_t> t = base;
    if (w.at >= 0) t[static_cast<size_t>(w.at)] = w.value;
    // Length, identification and checksum get nonsense values in all rows. They must neither cause
    // a refusal nor survive, since they belong to a single packet.
    t[2] = 0x12, t[4] = 0x34, t[10] = 0x56;  // cleared whatever they hold
    std::vector<uint8_t> r = lladdr({}, t);
    struct gre_lladdr g;
    ASSERT_EQ(gre_lladdr_parse(r.data(), r.size(), 0, &g), w.err);
    if (w.err == 0) EXPECT_EQ(g.gl_tun.tl_template[2] | g.gl_tun.tl_template[4] | g.gl_tun.tl_template[10], 0);
  }
  // The record's own bounds.
  std::vector<uint8_t> r = lladdr({});
  struct gre_lladdr g;
  EXPECT_EQ(gre_lladdr_parse(r.data(), r.size() - 1, 0, &g), EINVAL) << "longer than the request";
  // 12 bytes plus a name of 40 already passes the end of this short record, although its total
  // length still agrees with the request.
  r[9] = 40;
  EXPECT_EQ(gre_lladdr_parse(r.data(), r.size(), 0, &g), EINVAL) << "a name past its end";
  r = lladdr({});
  // Byte 1 must be 18; the record is otherwise sound, so the refusal can only come from this byte.
  r[1] = 2;
  EXPECT_EQ(gre_lladdr_parse(r.data(), r.size(), 0, &g), EINVAL);
  r = lladdr({});
  // A template length other than the 20 bytes of an IPv4 header without options is refused.
  r[10] = 16;
  EXPECT_EQ(gre_lladdr_parse(r.data(), r.size(), 0, &g), EINVAL);
  // Eight bytes do not even hold the twelve fixed ones, so the lengths at 9 to 11 must not be
  // read.
  EXPECT_EQ(gre_lladdr_parse(r.data(), 8, 0, &g), EINVAL);
}

// IP-IP has no header of its own between the two IP headers, so the selector may hold the table
// ids and nothing else.
TEST(tunnel_records, IpipRecords) {
  struct tunnel_lladdr t;
  std::vector<uint8_t> r = lladdr({});
  ASSERT_EQ(ipip_lladdr_parse(r.data(), r.size(), 0, &t), 0);
  EXPECT_EQ(t.tl_template[9], 4);
  EXPECT_EQ(t.tl_template[6], 0);
  // The stored checksum verifies.
  uint32_t sum = 0;
  // Adds the ten 16-bit words of the header, checksum included. After folding the carries, a
  // correct header gives 0xffff in ones' complement arithmetic.
  for (int i = 0; i < 20; i += 2) sum += uint32_t{t.tl_template[i]} << 8 | t.tl_template[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
  ASSERT_EQ(ipip_lladdr_parse(r.data(), r.size(), 1, &t), 0);
  EXPECT_EQ(t.tl_template[6], 0x40) << "DF on an engine PIC";
  // Four or eight extra bytes would be a fine GRE record, but here the selector is larger than the
  // table ids and is refused.
  for (std::vector<uint8_t> hdr : {std::vector<uint8_t>{0, 0, 0, 0}, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}}) {
    r = lladdr(hdr);
    EXPECT_EQ(ipip_lladdr_parse(r.data(), r.size(), 0, &t), EINVAL);
  }
  // The template is complete and valid but for protocol 47, which an IP-IP unit does not take.
  std::vector<uint8_t> gre_proto = {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 47, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
  r = lladdr({}, gre_proto);
  EXPECT_EQ(ipip_lladdr_parse(r.data(), r.size(), 0, &t), EINVAL);
}

}  // namespace

namespace {

// A PIM encapsulation record: template 192.0.2.1 -> the rendezvous point
// 192.0.2.2 over proto, the PIM header bytes given, transport table 3.
std::vector<uint8_t> pime_record(uint8_t proto, std::vector<uint8_t> pim, uint8_t keybits) {
  // Unlike the GRE record, byte 4 carries the length of the decapsulation key in bits, and the
  // selector in byte 11 counts the PIM bytes alone, not the table id that follows.
  std::vector<uint8_t> r = {0, 18, 1, 0, keybits, 0, 0, 0, 131, 2, 20, static_cast<uint8_t>(pim.size()), 'p', 'e'};
  const uint8_t t[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 0, proto, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
  r.insert(r.end(), t, t + 20);
  r.insert(r.end(), pim.begin(), pim.end());
  const uint16_t table = 3;
  const auto *tb = reinterpret_cast<const uint8_t *>(&table);
  r.insert(r.end(), tb, tb + 2);
  r[0] = static_cast<uint8_t>(r.size() < 32 ? 32 : r.size());
  r.resize(r[0]);
  return r;
}

// The parser builds the 28 bytes a unit puts in front of each packet, an IPv4 and a PIM header.
// The template's protocol picks the PIM version: 103 or 0 give version 2, and 2 gives version 1
// inside IGMP.
TEST(tunnel_records, PimRegisterHeaders) {
  struct row {
    const char *what;
    uint8_t proto;
    std::vector<uint8_t> pim;
    // A key must reach at least into the PIM header, so 40 bits become 80 for version 2 and 88 for
    // version 1. 96 and 104 are kept, and 105 is beyond the limit.
    uint8_t keybits;
    int err;
    // Of the flag byte only the top two bits pass, Border 0x80 and Null-Register 0x40: 0xbf comes
    // out as 0x80. With just 4 PIM bytes given, there is no flag byte and it is 0.
    uint8_t head[8];  // the header without its checksum
    uint8_t want_keybits;
  } rows[] = {
      {"version 2, Border kept, other flags cleared", 103, {0, 0, 0, 0, 0xbf, 0xff, 0xff, 0xff}, 40, 0,
       {0x21, 0, 0, 0, 0x80, 0, 0, 0}, 80},
      {"version 2, Null-Register kept", 0, {0, 0, 0, 0, 0x40}, 96, 0, {0x21, 0, 0, 0, 0x40, 0, 0, 0}, 96},
      {"version 2, a selector of 4: no flags", 103, {0xff, 0xff, 0xff, 0xff}, 104, 0, {0x21, 0, 0, 0, 0, 0, 0, 0}, 104},
      {"version 1 in IGMP", 2, {}, 40, 0, {0x14, 0x01, 0, 0, 0x10, 0, 0, 0}, 88},
      {"key length 105", 103, {}, 105, EINVAL, {}, 0},
      {"another protocol", 47, {}, 80, EINVAL, {}, 0},
      {"a selector of 9", 103, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 80, EINVAL, {}, 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::vector<uint8_t> r = pime_record(w.proto, w.pim, w.keybits);
    struct pime_lladdr p;
    ASSERT_EQ(pime_lladdr_parse(r.data(), r.size(), 0, &p), w.err);
    if (w.err != 0) continue;
    uint8_t got[8];
    memcpy(got, p.pl_hdr + 20, 8);
    // Summing over data that includes its own correct checksum gives 0.
    EXPECT_EQ(ipt::cksum(got, 8), 0) << "the checksum covers the 8 bytes";
    // Cleared after it was verified, so that the other bytes can be compared with the row.
    got[2] = got[3] = 0;
    EXPECT_EQ(memcmp(got, w.head, 8), 0);
    EXPECT_EQ(p.pl_keybits, w.want_keybits);
    EXPECT_EQ(p.pl_transport_table, 3);
    EXPECT_EQ(p.pl_hdr[9], w.proto == 0 ? 103 : w.proto);
  }
  std::vector<uint8_t> r = pime_record(103, {}, 80);
  struct pime_lladdr p;
  ASSERT_EQ(pime_lladdr_parse(r.data(), r.size(), 1, &p), 0);
  EXPECT_EQ(p.pl_hdr[6], 0x40) << "DF on an engine PIC";
  // One byte less than the record's own length, so the record claims more than was passed.
  EXPECT_EQ(pime_lladdr_parse(r.data(), r.size() - 1, 0, &p), EINVAL);
}

// tshark reads the header as a PIM version 2 Register whose checksum is
// good: it covers the 8 header bytes, not the packet inside.
TEST(tunnel_records, TsharkDecodesThePimRegister) {
  // An outside check of the header format that is left out when the tool is not installed, so the
  // suite still runs without it.
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<uint8_t> r = pime_record(103, {0, 0, 0, 0, 0x80}, 80);
  struct pime_lladdr p;
  ASSERT_EQ(pime_lladdr_parse(r.data(), r.size(), 0, &p), 0);
  // An inner UDP datagram to a group.
  std::vector<uint8_t> inner = {0x45, 0, 0, 36, 0, 1, 0, 0, 16, 17, 0, 0, 10, 0, 0, 5, 239, 1, 2, 3,
                                0x04, 0xd2, 0x16, 0x2e, 0, 16, 0, 0, 'r', 'e', 'g', 'i', 's', 't', 'e', 'r'};
  // The inner checksum is computed while its field is still 0 and written afterwards.
  ipt::put16(&inner[10], ipt::cksum(inner.data(), 20));
  std::vector<uint8_t> pkt(p.pl_hdr, p.pl_hdr + PIME_HDRLEN);
  pkt.insert(pkt.end(), inner.begin(), inner.end());
  // The stored header cannot know the packet length, so it is set here. The outer checksum comes
  // next because it covers the length.
  ipt::put16(&pkt[2], static_cast<uint16_t>(pkt.size()));
  ipt::put16(&pkt[10], ipt::cksum(pkt.data(), 20));
  // The same with a checksum over the whole packet, which tshark calls bad.
  std::vector<uint8_t> wrong = pkt;
  wrong[22] = wrong[23] = 0;
  // Sums the PIM header and the packet behind it. This second capture entry proves that tshark
  // does tell the two kinds of checksum apart.
  ipt::put16(&wrong[22], ipt::cksum(wrong.data() + 20, wrong.size() - 20));
  // The process id keeps parallel runs from writing to the same file.
  std::string path = "/tmp/if_pime_" + std::to_string(getpid()) + ".pcap";
  // Link type 101 is raw IP: the packets in the file start at the outer IPv4 header, with no link
  // header.
  ASSERT_TRUE(ipt::write_pcap(path, 101, {pkt, wrong}));
  std::string got = ipt::tshark_fields(
      path, "", "-e pim.version -e pim.type -e pim.cksum.status -e pim.register_flag.border -e udp.dstport");
  // Removed before the comparison, so a failing check leaves no file behind.
  unlink(path.c_str());
  // One line a packet: version 2, type 1, checksum status, Border flag, and the inner UDP port
  // 5678, which shows that the payload was decoded as a packet too.
  EXPECT_EQ(got, "2\t1\t1\t1\t5678\n2\t1\t0\t1\t5678\n") << "status 1 good, 0 bad";
}

}  // namespace

namespace {

// A multicast tunnel uses the GRE record but narrows it: the far end must be a group and the
// transport table the default one. The K flag, which GRE units may have, is dropped.
TEST(tunnel_records, MulticastTunnelRecords) {
  inet_start();
  // Varies the first byte of the far end, which decides between unicast and group, and the TTL,
  // where 0 asks for the default.
  auto tmpl = [](uint8_t first, uint8_t ttl) {
    return std::vector<uint8_t>{0x45, 0, 0, 0, 0, 0, 0, 0, ttl, 0, 0, 0, 192, 0, 2, 1, first, 1, 2, 3};
  };
  struct row {
    const char *what;
    std::vector<uint8_t> hdr;
    uint8_t first;
    uint16_t table;
    int pic;
    int err;
    uint8_t flags, hdrlen;
  } rows[] = {
      {"to a group", {}, 239, 0, 0, 0, 0, 4},
      {"a unicast far end", {}, 10, 0, 0, EINVAL, 0, 0},
      {"a non-default table", {}, 239, 7, 0, EINVAL, 0, 0},
      {"K, R and s dropped", {0x68, 0, 0, 0}, 224, 0, 0, 0, 0, 4},
      {"checksum and sequence", {0x90, 0, 0, 0, 0, 0, 0, 0}, 224, 0, 0, 0, 0x90, 12},
      {"sequence on an engine PIC", {0x10, 0, 0, 0}, 224, 0, 1, ENOPROTOOPT, 0, 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::vector<uint8_t> r = lladdr(w.hdr, tmpl(w.first, 0), w.table);
    struct gre_lladdr g;
    ASSERT_EQ(mt_lladdr_parse(r.data(), r.size(), w.pic, &g), w.err);
    if (w.err != 0) continue;
    EXPECT_EQ(g.gl_flags, w.flags);
    EXPECT_EQ(g.gl_hdrlen, w.hdrlen);
    EXPECT_EQ(g.gl_tun.tl_template[8], ip_defmttl) << "TTL 0 takes the multicast default";
  }
  std::vector<uint8_t> r = lladdr({}, tmpl(239, 0), 0);
  struct gre_lladdr g;
  ASSERT_EQ(mt_lladdr_parse(r.data(), r.size(), 1, &g), 0);
  EXPECT_EQ(g.gl_tun.tl_template[6], 0x40) << "DF on an engine PIC";
}

}  // namespace

// ------------------------------------------------------------ units

namespace {

// The near end of the tunnels built below.
constexpr uint8_t kSrc[4] = {192, 0, 2, 1};

// A unit request's tunnel record: template from src to dst (protocol
// proto), the kind header bytes and the two table ids.
std::vector<uint8_t> tunnel_record(const uint8_t *src, const uint8_t *dst, std::vector<uint8_t> hdr = {},
                                   uint16_t src_table = 0, uint16_t table = 0, uint8_t proto = 0) {
  // This record has no name (byte 9 is 0), so the template starts at offset 12. Tests that edit a
  // record rely on it: 12 + 8 is the TTL, 12 + 10 the checksum.
  std::vector<uint8_t> r = {0, 18, 1, 0, 0, 0, 0, 0, 131, 0, 20, static_cast<uint8_t>(hdr.size() + 4)};
  // The protocol may stay 0, and the unit's kind then supplies it.
  uint8_t t[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, proto};
  memcpy(t + 12, src, 4);
  memcpy(t + 16, dst, 4);
  r.insert(r.end(), t, t + 20);
  r.insert(r.end(), hdr.begin(), hdr.end());
  r.resize(r.size() + 4);
  // The last four bytes are the source table and then the transport table, in host byte order.
  memcpy(&r[r.size() - 4], &src_table, 2);
  memcpy(&r[r.size() - 2], &table, 2);
  r[0] = static_cast<uint8_t>(r.size());
  return r;
}

}  // namespace

// Fixture for whole units, made and removed through each kind's configuration entry points. Tests
// delete their own units; the fixture takes care of devices, cookie databases and the covering
// route.
class tunnel_units : public tunnel_common {
 protected:
  void SetUp() override {
    tunnel_common::SetUp();
    // This hop is the first in nhs_, so nhs_[0] is the next hop the tunnels to kDst and kDst2
    // leave by.
    cover(hop(1500));
  }
  void TearDown() override {
    // Devices go before the base class clears its routes and databases. Only devices with a port
    // type joined a database, so only those are released, the same condition as in device.
    for (ifd_t *d : made_) {
      ifd_remove(d);
      if (d->ifd_porttype != 0) if_tunnel_cookie_release(d);
    }
    tunnel_common::TearDown();
  }
  // A tunnel device of its own; on a PIC when porttype is non-zero.
  ifd_t *device(uint8_t porttype = 0) {
    // Static, so names stay unique over the whole run and not just within one test.
    static unsigned n;
    ifd_t &d = mine_.emplace_back();
    memset(&d, 0, sizeof d);
    snprintf(d.ifd_name, IFD_NAMELEN, "gr-5/1/%u", n++);
    d.ifd_porttype = porttype;
    if (porttype != 0) {
      d.ifd_pic = &pic_;
      // The PIC must be set before this call, because the database is found by the PIC's slot and
      // number.
      EXPECT_EQ(if_tunnel_cookie_init(&d), 0);
    }
    ifd_add(&d);
    made_.push_back(&d);
    return &d;
  }
  // Sends an add request to the given kind. The result is cleared first, so a refused request can
  // be told by a null unit.
  int add(int (*config)(ifd_t *, ifl_t *, int, iflconfig_req *, ifl_t **), ifd_t *d,
          const std::vector<uint8_t> *rec, ifl_t **out, uint32_t status = 0, uint32_t cfg_mtu = 0,
          uint32_t index = 0) {
    iflconfig_req r{};
    // A null record is a case of its own: the request then has no address at all. The cast is
    // needed because the request field is not const.
    r.ilr_addr = rec != nullptr ? reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(rec->data())) : nullptr;
    // The number goes up for refused adds as well. Two adds with the same record therefore differ
    // in unit number, and a duplicate can only be found by its endpoints.
    r.ilr_subunit = next_subunit_++;
    r.ilr_status = status;
    r.ilr_cfg_mtu = cfg_mtu;
    r.ilr_index = index;
    *out = nullptr;
    return config(d, nullptr, IFOP_ADD, &r, out);
  }
  std::deque<ifd_t> mine_;
  std::vector<ifd_t *> made_;
  // Tests may set it before an add to get a unit number they can recognise.
  uint32_t next_subunit_ = 0;
};

// One refusal a row, from a missing record to options the hardware lacks. What they share is that
// a failed add hands out no unit and leaves no tunnel route behind.
TEST_F(tunnel_units, GreUnitAddRefusals) {
  ifd_t *plain = device();
  ifd_t *pic = device(13);
  const auto good = tunnel_record(kSrc, kDst);
  const uint8_t zero[4] = {};
  // The device called pic has a PIC whose id is 0, so it is not a services PIC. That is why a key,
  // which its engine could send, is still refused, with a log line naming the device.
  struct {
    const char *what;
    ifd_t *dev;
    std::vector<uint8_t> rec;
    bool no_record;
    uint32_t status;
    int err;
    const char *log;
  } rows[] = {
      {"no record", plain, {}, true, 0, EDESTADDRREQ, nullptr},
      {"no destination", plain, tunnel_record(kSrc, zero), false, 0, EDESTADDRREQ, nullptr},
      {"no source and no address to take", plain, tunnel_record(zero, kDst), false, 0, EADDRNOTAVAIL, nullptr},
      {"missing transport table", plain, tunnel_record(kSrc, kDst, {}, 0, 77), false, 0, EINVAL, nullptr},
      {"missing source table", plain, tunnel_record(kSrc, kDst, {}, 77, 0), false, 0, EINVAL, nullptr},
      {"selector of 6", plain, tunnel_record(kSrc, kDst, {0, 0}), false, 0, EINVAL, nullptr},
      {"checksum on a PIC", pic, tunnel_record(kSrc, kDst, {0x80, 0, 0, 0}), false, 0, ENOPROTOOPT, nullptr},
      {"sequence on a PIC", pic, tunnel_record(kSrc, kDst, {0x10, 0, 0, 0}), false, 0, ENOPROTOOPT, nullptr},
      {"key off a services PIC", pic, tunnel_record(kSrc, kDst, {0x20, 0, 0, 0, 0, 0, 0, 9}), false, 0, EINVAL,
       "doesn't support key option\n"},
      {"reassembly off a services PIC", pic, good, false, 0x10000000, EINVAL,
       "doesn't support reassemble-packets option.Subunit "},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    kmem::log().clear();
    ifl_t *l;
    EXPECT_EQ(add(gre_iflconfig, r.dev, r.no_record ? nullptr : &r.rec, &l, r.status), r.err);
    EXPECT_EQ(l, nullptr);
    // Some refusals come only after work has been done for the unit, so the add must undo what it
    // began.
    EXPECT_EQ(clone_of(kDst), nullptr) << "a refused unit leaves no tunnel route";
    if (r.log != nullptr) {
      ASSERT_FALSE(kmem::log().empty());
      EXPECT_NE(kmem::log().back().second.find(std::string(r.dev->ifd_name) + " " + r.log), std::string::npos)
          << kmem::log().back().second;
    }
  }
}

// Endpoints must be unique within a device only. Across devices they may repeat, and the units
// then share one tunnel route, which lives until the second one goes.
TEST_F(tunnel_units, GreUnitsShareTheRouteAndRefuseTheSameEndpoints) {
  ifd_t *d = device();
  const auto rec = tunnel_record(kSrc, kDst, {0x00, 0, 0, 0});
  ifl_t *a, *b, *dup;
  // The configured 1400 is below the route's 1500, so it decides the unit's MTU.
  ASSERT_EQ(add(gre_iflconfig, d, &rec, &a, 0, 1400), 0);
  EXPECT_EQ(a->ifl_link_type, 7);
  EXPECT_EQ(a->ifl_encap, 22);
  EXPECT_NE(a->ifl_index, 0u);
  EXPECT_EQ(a->ifl_status & 0x10, 0x10u);
  EXPECT_EQ(a->ifl_mtu, 1400u);
  EXPECT_EQ(add(gre_iflconfig, d, &rec, &dup), EADDRINUSE);
  // Another device may have the same endpoints; both share one route.
  ifd_t *other = device();
  ASSERT_EQ(add(gre_iflconfig, other, &rec, &b, 0, 60), 0);
  EXPECT_EQ(b->ifl_mtu, 100u) << "GRE's floor";
  // The tunnel part is reached from the generic unit, which also shows that both units got one.
  struct if_tunnel *ta = if_tunnel_ptr_from_ifl_ptr(a), *tb = if_tunnel_ptr_from_ifl_ptr(b);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(ta->tun_route, tb->tun_route);
  ASSERT_NE(clone_of(kDst), nullptr);
  // A learned path MTU reaches both units, each above its floor.
  if_tunnel_pmtu(clone_of(kDst), 1300);
  // The unit takes the smaller of configured and path MTU: 1300 instead of 1400 for a, while b
  // stays at its 100.
  EXPECT_EQ(a->ifl_mtu, 1300u);
  EXPECT_EQ(b->ifl_mtu, 100u);
  ifl_t *out;
  EXPECT_EQ(gre_iflconfig(d, a, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_NE(clone_of(kDst), nullptr);
  EXPECT_EQ(gre_iflconfig(other, b, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(clone_of(kDst), nullptr);
}

// Checks what a unit on a PIC reveals to others: the next hop it sends by and the small cookie
// that identifies it to the services code.
TEST_F(tunnel_units, AUnitLeavesByItsRouteAndNamesItselfInItsServicesCookie) {
  ifd_t *d = device(13);
  const auto rec = tunnel_record(kSrc, kDst, {0x00, 0, 0, 0});
  // Two different bytes, so the cookie shows both where the unit number goes and in which byte
  // order.
  next_subunit_ = 0x0203;
  ifl_t *l;
  ASSERT_EQ(add(gre_iflconfig, d, &rec, &l), 0);
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  ASSERT_NE(clone_of(kDst), nullptr);
  // Both questions have the same answer, the next hop of the tunnel route; the unit keeps no
  // separate one.
  EXPECT_EQ(if_tunnel_endpoint_nh(t), clone_of(kDst)->rt_nh);
  EXPECT_EQ(if_tunnel_output_nh(t), clone_of(kDst)->rt_nh);
  const uint8_t hi = static_cast<uint8_t>(t->tun_encaps_cookie >> 8), lo = static_cast<uint8_t>(t->tun_encaps_cookie);
  EXPECT_NE(t->tun_encaps_cookie, 0);
  // The attach mode changes one bit of the second byte: 0xa2 when attached locally, 0xe2
  // otherwise.
  for (uint8_t attach : {uint8_t{0}, uint8_t{TUN_GSP_LOCAL_ATTACH}}) {
    pic_.pic_mode = attach;
    uint8_t c[TUN_GSP_COOKIE_LEN + 1] = {};
    // A guard byte right behind the cookie. It must still be 0x5a afterwards, or the call wrote
    // past its length.
    c[TUN_GSP_COOKIE_LEN] = 0x5a;
    ASSERT_EQ(if_tunnel_set_gsp_cookie(l, c), TUN_GSP_COOKIE_LEN);
    const uint8_t b1 = attach == TUN_GSP_LOCAL_ATTACH ? 0xa2 : 0xe2;
    // Bytes 2 and 3 are the unit number 0x0203, and bytes 6 and 7 the encapsulation cookie, high
    // byte first.
    EXPECT_EQ(std::vector<uint8_t>(c, c + sizeof c), (std::vector<uint8_t>{0x43, b1, 0x02, 0x03, 0x00, 0x40, hi, lo, 0x5a}));
  }
  ifl_t *out;
  EXPECT_EQ(gre_iflconfig(d, l, IFOP_DELETE, nullptr, &out), 0);
}

// A change may give a unit a new outer header, but only while no family uses the unit, since
// families work with the header's MTU and routes. The test tries both states with the same
// request.
TEST_F(tunnel_units, GreChangeMovesAUnitWithoutFamiliesOnly) {
  ifd_t *d = device();
  const auto to_dst = tunnel_record(kSrc, kDst), to_dst2 = tunnel_record(kSrc, kDst2);
  ifl_t *a, *b, *out;
  ASSERT_EQ(add(gre_iflconfig, d, &to_dst, &a), 0);
  ASSERT_EQ(add(gre_iflconfig, d, &to_dst2, &b), 0);
  iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(to_dst2.data()));
  // The new endpoints belong to b on the same device, so the change is refused as an add would be.
  EXPECT_EQ(gre_iflconfig(d, a, IFOP_CHANGE, &r, &out), EADDRINUSE);
  ASSERT_EQ(gre_iflconfig(d, b, IFOP_DELETE, nullptr, &out), 0);
  iff_t fam{};
  // An empty local family hung on the unit is enough, because its presence is what refuses a
  // change with EBUSY and a delete with EISCONN.
  a->ifl_iffs = &fam;
  EXPECT_EQ(gre_iflconfig(d, a, IFOP_CHANGE, &r, &out), EBUSY);
  EXPECT_EQ(gre_iflconfig(d, a, IFOP_DELETE, nullptr, &out), EISCONN);
  // The fake family must come off again before a change that should succeed; it was never set up
  // as a real one.
  a->ifl_iffs = nullptr;
  // The same record again changes nothing.
  iflconfig_req same{};
  same.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(to_dst.data()));
  struct if_tunnel_route *was = if_tunnel_ptr_from_ifl_ptr(a)->tun_route;
  // Sending the unit's own record back is harmless: it succeeds and the tunnel route object stays
  // the same.
  EXPECT_EQ(gre_iflconfig(d, a, IFOP_CHANGE, &same, &out), 0);
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(a)->tun_route, was);
  // A new TTL alone is a new outer header.
  auto ttl = to_dst;
  // Byte 8 of the template, behind the 12 bytes of the record's head.
  ttl[12 + 8] = 9;
  iflconfig_req retimed{};
  retimed.ilr_addr = reinterpret_cast<sockaddr *>(ttl.data());
  a->ifl_iffs = &fam;
  // Even a change that moves no endpoint rewrites the stored header, so a unit with families
  // refuses it too.
  EXPECT_EQ(gre_iflconfig(d, a, IFOP_CHANGE, &retimed, &out), EBUSY);
  a->ifl_iffs = nullptr;
  ASSERT_EQ(gre_iflconfig(d, a, IFOP_CHANGE, &retimed, &out), 0);
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(a)->tun_template[8], 9);
  // The third try with this request. b is deleted and no family is left, so the unit moves and its
  // old route goes with it.
  ASSERT_EQ(gre_iflconfig(d, a, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(clone_of(kDst), nullptr);
  EXPECT_NE(clone_of(kDst2), nullptr);
  EXPECT_EQ(memcmp(&if_tunnel_ptr_from_ifl_ptr(a)->tun_dst, kDst2, 4), 0);
  EXPECT_EQ(gre_iflconfig(d, a, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(clone_of(kDst2), nullptr);
  // An operation number that is not known is refused even without a unit.
  EXPECT_EQ(gre_iflconfig(d, nullptr, 9, nullptr, &out), EOPNOTSUPP);
}

// A change takes the configured MTU, the flags within the unit mask, the
// SNMP index and the bandwidth, with or without a new record.
TEST_F(tunnel_units, AChangeTakesTheMtuFlagsSnmpIndexAndBandwidth) {
  // GRE and IP-IP have the same rules here and differ only in their floors, 100 and 88. Running
  // both through one body shows that the shared part behaves alike.
  ifd_t *d = device();
  const auto rec = tunnel_record(kSrc, kDst);
  struct {
    const char *what;
    int (*config)(ifd_t *, ifl_t *, int, iflconfig_req *, ifl_t **);
    uint32_t floor;
  } kinds[] = {{"GRE", gre_iflconfig, 100}, {"IP-IP", ipip_iflconfig, 88}};
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.what);
    ifl_t *l = nullptr, *out = nullptr;
    ASSERT_EQ(add(k.config, d, &rec, &l), 0);
    struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
    // The down bit checked below belongs to the route, so the route has to be up at this point.
    ASSERT_FALSE(t->tun_down);
    iflconfig_req r{};
    r.ilr_cfg_mtu = 1000;
    r.ilr_status = 0x4 | 0x1;  // admin down; the down bit is the route's
    r.ilr_snmp_index = 77;
    r.ilr_speed = 5000;
    ASSERT_EQ(k.config(d, l, IFOP_CHANGE, &r, &out), 0);
    EXPECT_EQ(t->tun_cfg_mtu, 1000u);
    // The path MTU is 1500 here, so the configured 1000 wins. The expression states the general
    // rule, the smaller of the two.
    EXPECT_EQ(l->ifl_mtu, t->tun_path_mtu < 1000 ? t->tun_path_mtu : 1000u);
    // The mask looks at both requested bits: 0x4 was taken over, 0x1 was not.
    EXPECT_EQ(l->ifl_status & 0x5, 0x4u);
    EXPECT_EQ(l->ifl_snmp_index, 77u);
    EXPECT_EQ(l->ifl_bandwidth, 5000u);
    // An all-zero request apart from the MTU. Zero has different meanings: it clears the status
    // flag but leaves the SNMP index alone.
    r = {};
    r.ilr_cfg_mtu = 50;
    ASSERT_EQ(k.config(d, l, IFOP_CHANGE, &r, &out), 0);
    EXPECT_EQ(t->tun_cfg_mtu, k.floor) << "never below the kind's floor";
    EXPECT_EQ(l->ifl_status & 0x4, 0u) << "the flags follow the request";
    EXPECT_EQ(l->ifl_snmp_index, 77u) << "no SNMP index keeps the one there is";
    ASSERT_EQ(k.config(d, l, IFOP_DELETE, nullptr, &out), 0);
  }
}

// Makes the add fail at its last step, the attach, when cookies and tunnel route have both been
// taken, and then checks that both were returned.
TEST_F(tunnel_units, AUnitThatFailsAfterTakingCookiesGivesThemBack) {
  ifd_t *d = device(13);
  const auto rec = tunnel_record(kSrc, kDst), rec2 = tunnel_record(kSrc, kDst2);
  ifl_t *a, *failed, *c, *out;
  ASSERT_EQ(add(gre_iflconfig, d, &rec, &a), 0);
  const uint16_t first = if_tunnel_ptr_from_ifl_ptr(a)->tun_decaps_cookie;
  // The attach fails: the index is that of the first unit.
  EXPECT_EQ(add(gre_iflconfig, d, &rec2, &failed, 0, 0, a->ifl_index), EEXIST);
  EXPECT_EQ(clone_of(kDst2), nullptr);
  ASSERT_EQ(add(gre_iflconfig, d, &rec2, &c), 0);
  // The first unit holds indexes n and n+1. The failed one took n+2 and n+3 and gave them back, so
  // the next unit starts at n+2; a leaked pair would push it further.
  EXPECT_EQ((if_tunnel_ptr_from_ifl_ptr(c)->tun_decaps_cookie - first) & TUN_COOKIE_MASK, 2)
      << "the failed unit's decapsulation and encapsulation indexes serve again";
  EXPECT_EQ(gre_iflconfig(d, a, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(gre_iflconfig(d, c, IFOP_DELETE, nullptr, &out), 0);
}

// The unit's MTU, its endpoints and what its families hear, for the kind with no header between
// the two IP headers.
TEST_F(tunnel_units, IpipUnits) {
  ifd_t *d = device();
  const auto rec = tunnel_record(kSrc, kDst), wide = tunnel_record(kSrc, kDst, {0, 0, 0, 0});
  ifl_t *a, *dup, *out;
  // The same four extra bytes a GRE record may carry are refused here.
  EXPECT_EQ(add(ipip_iflconfig, d, &wide, &a), EINVAL);
  EXPECT_EQ(add(ipip_iflconfig, d, nullptr, &a), EDESTADDRREQ);
  ASSERT_EQ(add(ipip_iflconfig, d, &rec, &a, 0, 50), 0);
  EXPECT_EQ(a->ifl_link_type, 6);
  EXPECT_EQ(a->ifl_encap, 20);
  EXPECT_EQ(a->ifl_mtu, 88u) << "IP-IP's floor";
  EXPECT_EQ(add(ipip_iflconfig, d, &rec, &dup), EADDRINUSE);
  // A record differing only in its header checksum changes nothing.
  auto summed = rec;
  // Bytes 10 and 11 of the template are the checksum, which is computed anew and so does not count
  // as a difference.
  summed[12 + 10] = 0x12;
  summed[12 + 11] = 0x34;
  iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<sockaddr *>(summed.data());
  struct if_tunnel_route *was = if_tunnel_ptr_from_ifl_ptr(a)->tun_route;
  EXPECT_EQ(ipip_iflconfig(d, a, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(a)->tun_route, was);
  // The MTU: stored as configured, at least 88, capped by the path MTU;
  // 0 keeps the configured one.
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(a);
  // The given MTU, then what is stored as configured, then what the unit gets. 9000 is stored but
  // the path allows 1500; the 0 that follows keeps 9000, which only a later explicit value
  // replaces.
  const struct {
    uint32_t given, cfg, unit;
  } mtus[] = {{50, 88, 88}, {9000, 9000, 1500}, {0, 9000, 1500}, {1000, 1000, 1000}};
  for (const auto &m : mtus) {
    SCOPED_TRACE(m.given);
    ipip_set_mtu(a, nullptr, m.given);
    EXPECT_EQ(t->tun_cfg_mtu, m.cfg);
    EXPECT_EQ(a->ifl_mtu, m.unit);
  }
  // The unit's families hear of a change, except the one that made it.
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *f = nullptr, *fout = nullptr;
  // A real family this time, because the next steps depend on its MTU being updated.
  ASSERT_EQ(ipip_iffconfig(a, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  ipip_set_mtu(a, nullptr, 1200);
  // The family's MTU is the unit's less the outer IPv4 header: 1200 - 20 = 1180.
  EXPECT_EQ(f->iff_mtu, 1200u - 20) << "told by the unit";
  // The second argument names the family the change came from. It is skipped, so it keeps 1180
  // while the unit goes to 1300.
  ipip_set_mtu(a, f, 1300);
  EXPECT_EQ(a->ifl_mtu, 1300u);
  EXPECT_EQ(f->iff_mtu, 1200u - 20) << "the family that asked sets its own";
  ASSERT_EQ(ipip_iffconfig(a, f, IFOP_DELETE, nullptr, &fout, 0), 0);
  EXPECT_EQ(ipip_iflconfig(d, a, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(clone_of(kDst), nullptr);
}

namespace {
// The modules load once per process: their static devices stay.
void load_tunnel_modules() {
  // The flag is set only after the last load. A failed check returns earlier, so a later caller
  // would try again.
  static bool loaded;
  if (loaded) return;
  ASSERT_EQ(if_gre_modevent(nullptr, MOD_LOAD, nullptr), 0);
  ASSERT_EQ(if_ipip_modevent(nullptr, MOD_LOAD, nullptr), 0);
  ASSERT_EQ(if_pimd_modevent(nullptr, MOD_LOAD, nullptr), 0);
  ASSERT_EQ(if_pime_modevent(nullptr, MOD_LOAD, nullptr), 0);
  ASSERT_EQ(if_mt_modevent(nullptr, MOD_LOAD, nullptr), 0);
  loaded = true;
}
}  // namespace

// Checks what loading a module leaves behind: a static device with its index and media data, and a
// handler under the name prefix by which further devices are added.
TEST_F(tunnel_units, ModulesAttachTheStaticDevicesAndStayLoaded) {
  load_tunnel_modules();
  struct {
    ifd_t *dev;
    const char *name, *prefix;
    uint16_t index;
    uint8_t link, before;
    int (*modevent)(struct module *, int, void *);
  } rows[] = {
      {&gre_device, "gre", "gr-", 10, 12, 10,
       if_gre_modevent},
      {&ipip_device, "ipip", "ip-", 11, 11, 9,
       if_ipip_modevent},
      {&pimd_device, "pimd", "pd-", 26, 14, 12, if_pimd_modevent},
      {&pime_device, "pime", "pe-", 25, 13, 11, if_pime_modevent},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.dev->ifd_name, r.name);
    EXPECT_EQ(ifd_lookup_index(r.index), r.dev);
    EXPECT_EQ(r.dev->ifd_media.ifm_class, TUN_IFTYPE);
    EXPECT_EQ(r.dev->ifd_media.ifd_link, r.link);
    EXPECT_EQ(r.dev->ifd_media_type, r.link);
    EXPECT_EQ(r.dev->ifd_media.ifm_byte0, r.before);
    // The two PIM kinds end with no flag, the others with 0x10 set.
    EXPECT_EQ(r.dev->ifd_flags, r.dev == &pimd_device || r.dev == &pime_device ? 0 : 0x10)
        << "the PIM devices keep their flags as given";
    EXPECT_EQ(r.dev->ifd_status & 0x3, 0x3u);
    EXPECT_EQ(r.dev->ifd_media.ifm_words[0], ~0u);
    EXPECT_EQ(r.dev->ifd_media.ifm_fpc_slot, IFM_FPC_NONE);
    EXPECT_EQ(r.dev->ifd_q_maxbytes, 12500u) << "the output queue";
    // A quarter of all mbufs, but at most 41 packets, so the expected number depends on how many
    // mbufs the system was started with.
    EXPECT_EQ(r.dev->ifd_q_maxpkts, std::min(static_cast<uint32_t>(nmbufs) / 4, 41u));
    // The entry links a prefix such as "gr-" to the function that will add a device with that
    // name.
    struct ifd_add_entry *e = ifd_add_find(3, r.prefix);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->iae_add, r.dev == &gre_device    ? gre_ifdconf
                          : r.dev == &ipip_device ? ipip_ifdconf
                          : r.dev == &pimd_device ? pimd_ifdconf
                                                  : pime_ifdconf);
    // A loaded module refuses to unload, which is why load_tunnel_modules can rely on one load for
    // the whole process.
    EXPECT_EQ(r.modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
    EXPECT_EQ(r.modevent(nullptr, 99, nullptr), EOPNOTSUPP);
    EXPECT_EQ(r.dev->ifd_ops.ifdconfig(r.dev, IFOP_DELETE, nullptr), EOPNOTSUPP) << "the static device stays";
    EXPECT_EQ(r.dev->ifd_ops.iffinfo, r.dev == &ipip_device  ? ipip_iffinfo
                                      : r.dev == &pimd_device ? pimd_iffinfo
                                                              : nullptr)
        << "family information";
    EXPECT_NE(r.dev->ifd_ops.iflinfo, nullptr) << "unit information";
  }
}

// Takes devices added by name through their whole life: add, change, carrying a unit, delete.
// Changes to global product settings are undone as the test goes on.
TEST_F(tunnel_units, DevicesAddedByPrefixCarryUnitsUntilDeleted) {
  ifd_t *out = nullptr;
  ifdconfig_req req{};
  EXPECT_EQ(gre_ifdconf(nullptr, IFOP_ADD, 9, "gr-6/0/0", &req, &out), EINVAL) << "no PIC record";
  ifmedia_t m{};
  req.idr_media = &m;
  // The media record is present now but all zero, so its port type is 0 and the add is still
  // refused.
  EXPECT_EQ(gre_ifdconf(nullptr, IFOP_ADD, 9, "gr-6/0/0", &req, &out), EINVAL) << "no port type";
  struct {
    int (*conf)(void *, int, unsigned, const char *, ifdconfig_req *, ifd_t **);
    int (*unit)(ifd_t *, ifl_t *, int, iflconfig_req *, ifl_t **);
    const char *name;
    // The type asked for, the type the device gets and its link number. GRE devices keep the PIC
    // type when asked for it; IP-IP devices get the plain type even then.
    uint8_t given_type, type, link;
  } rows[] = {
      {gre_ifdconf, gre_iflconfig, "gr-6/0/0", TUN_IFTYPE_PIC, TUN_IFTYPE_PIC, 12},
      {gre_ifdconf, gre_iflconfig, "gr-6/0/1", 0, TUN_IFTYPE, 12},
      {ipip_ifdconf, ipip_iflconfig, "ip-6/0/0", TUN_IFTYPE_PIC, TUN_IFTYPE, 11},
  };
  const int slots = qrv_router_max_fpc_slots;
  // The names have slot 6, so the router must be allowed more than six slots for the adds to pass.
  qrv_router_max_fpc_slots = 8;
  uint16_t index = 3900;
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    m = {};
    m.ifm_porttype = 13;
    m.ifm_fpc_slot = 0;
    m.ifm_class = r.given_type;
    req.idr_index = index++;
    req.idr_snmp_index = 77;
    // With every bit offered, the result shows the mask: 0xffff & 0x8c06 is 0x8c06, and the two
    // bits set in any case make 0x8c17.
    req.idr_status = 0xffff;
    ASSERT_EQ(r.conf(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(r.name)), r.name, &req, &out), 0);
    ASSERT_NE(out, nullptr);
    ifd_t *d = out;
    EXPECT_STREQ(d->ifd_name, r.name);
    EXPECT_EQ(ifd_lookup_index(req.idr_index), d);
    EXPECT_EQ(d->ifd_media.ifm_class, r.type);
    EXPECT_EQ(d->ifd_media.ifd_link, r.link);
    EXPECT_EQ(d->ifd_flags, (0xffff & 0x8c06) | 0x1 | 0x10);
    // The speed is a 64-bit number kept in two words, the lower half first.
    EXPECT_EQ(uint64_t{d->ifd_media.ifm_words[1]} << 32 | d->ifd_media.ifm_words[0], TUN_DEFAULT_SPEED);
    EXPECT_EQ(d->ifd_snmp_index, 77u);
    EXPECT_EQ(d->ifd_q_maxbytes, 12500u) << "the output queue of the static devices";
    EXPECT_EQ(d->ifd_q_maxpkts, std::min(static_cast<uint32_t>(nmbufs) / 4, 41u));
    // A change of the SNMP index only.
    ifdconfig_req ch{};
    // Sends the current flags back, so that the SNMP index is the only thing that differs.
    ch.idr_status = d->ifd_flags;
    ch.idr_snmp_index = 78;
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &ch), 0);
    EXPECT_EQ(d->ifd_snmp_index, 78u);
    // A per-unit scheduler only where the port allows one.
    ifmedia_t sm = d->ifd_media;
    // The request carries a copy of the device's media record with the scheduler bit added, so
    // whatever happens can only be due to that bit.
    reinterpret_cast<struct ifmedia *>(&sm)->link_flags |= IFD_OPT_PER_UNIT_SCHED;
    ch.idr_media = &sm;
    kmem::log().clear();
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &ch), EINVAL);
    ASSERT_FALSE(kmem::log().empty());
    EXPECT_EQ(kmem::log().back().second, std::string(r.name) + " (porttype 13) doesn't support per-unit-scheduler\n");
    // The refusal must come before anything is stored, so the option is still off.
    EXPECT_EQ(d->ifd_options & IFD_OPT_PER_UNIT_SCHED, 0);
    const int product = qrv_product_type;
    // The very same request now succeeds, which shows that the product, not the request, was the
    // reason for the refusal.
    qrv_product_type = 16;  // a product whose ports all schedule per unit
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &ch), 0);
    EXPECT_NE(d->ifd_options & IFD_OPT_PER_UNIT_SCHED, 0);
    reinterpret_cast<struct ifmedia *>(&sm)->link_flags &= static_cast<uint16_t>(~IFD_OPT_PER_UNIT_SCHED);
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &ch), 0);
    EXPECT_EQ(d->ifd_options & IFD_OPT_PER_UNIT_SCHED, 0) << "and off again";
    qrv_product_type = product;
    const auto rec = tunnel_record(kSrc, kDst);
    ifl_t *l;
    ASSERT_EQ(add(r.unit, d, &rec, &l), 0);
    // The cookie base comes from the device's type: 1024 for the PIC type and 0 for the plain one.
    EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(l)->tun_cookie_base, r.type == TUN_IFTYPE_PIC ? 1024 : 0);
    // A device with a unit cannot be deleted. Two lines below the unit goes, and then the same
    // request succeeds.
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), EBUSY);
    ifl_t *gone;
    ASSERT_EQ(d->ifd_ops.iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
    EXPECT_EQ(ifd_lookup_index(req.idr_index), nullptr);
  }
  qrv_router_max_fpc_slots = slots;
}

// Each kind's devices keep their own share of the request's flags, and
// only GRE and IP-IP devices run the engines' unit configuration and take
// per-unit-scheduler requests; every kind has its peer update.
TEST_F(tunnel_units, EachDeviceKindKeepsItsFlagsHookAndPeerUpdate) {
  // For each kind, the flags left of an add with all bits and of a change with 0x0300, and whether
  // the device runs the engines' unit configuration. GRE and IP-IP form one group, the PIM and
  // multicast kinds the other.
  struct {
    int (*conf)(void *, int, unsigned, const char *, ifdconfig_req *, ifd_t **);
    int (*update)(ifd_t *, struct pfe_peer *, int);
    const char *name;
    uint16_t added, changed;
    bool hook;
  } rows[] = {
      {gre_ifdconf, gre_ifd_update, "gr-6/1/0", 0x8c17, 0x0011, true},
      {ipip_ifdconf, ipip_ifd_update, "ip-6/1/0", 0x8c17, 0x0011, true},
      {pime_ifdconf, pime_ifd_update, "pe-6/1/0", 0x8c07, 0x0001, false},
      {pimd_ifdconf, pimd_ifd_update, "pd-6/1/0", 0x8c07, 0x0301, false},
      {mt_ifdconf, mt_ifd_update, "mt-6/1/0", 0x8e07, 0x0301, false},
  };
  const int slots = qrv_router_max_fpc_slots;
  qrv_router_max_fpc_slots = 8;
  uint16_t index = 3950;
  struct pfe_peer *peer = reinterpret_cast<struct pfe_peer *>(&pic_);  // only its presence counts
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    ifmedia_t m{};
    m.ifm_porttype = 13;
    ifdconfig_req req{};
    req.idr_media = &m;
    req.idr_index = index++;
    req.idr_status = 0xffff;
    ifd_t *d = nullptr;
    ASSERT_EQ(r.conf(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(r.name)), r.name, &req, &d), 0);
    EXPECT_EQ(d->ifd_flags, r.added);
    EXPECT_EQ(d->ifd_ops.pfe_iflconfig != nullptr, r.hook);
    EXPECT_EQ(d->ifd_ops.ifdupdate, reinterpret_cast<void *>(r.update));
    // The update must accept a peer and report success; the case of a null peer is covered by the
    // death test.
    EXPECT_EQ(r.update(d, peer, IFOP_CHANGE), 0);
    ifdconfig_req ch{};
    // The add flags are gone after this change, so flags are replaced and not added to. Of 0x0300
    // the PIM decapsulation and multicast kinds keep both bits, the others neither.
    ch.idr_status = 0x0300;
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &ch), 0);
    EXPECT_EQ(d->ifd_flags, r.changed);
    // A per-unit-scheduler request the port cannot take: GRE and IP-IP
    // devices refuse it, the other kinds do not look at it.
    ifmedia_t sm = d->ifd_media;
    reinterpret_cast<struct ifmedia *>(&sm)->link_flags |= IFD_OPT_PER_UNIT_SCHED;
    ch.idr_media = &sm;
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &ch), r.hook ? EINVAL : 0);
    EXPECT_EQ(d->ifd_options & IFD_OPT_PER_UNIT_SCHED, 0);
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
  }
  qrv_router_max_fpc_slots = slots;
}

// Families are dispatched by number. An unsupported one must be refused before it leaves a trace,
// and a supported one pins its unit until it is deleted.
TEST_F(tunnel_units, FamiliesGoToTheirHandlersAndHoldTheUnit) {
  ifd_t *d = device();
  const auto rec = tunnel_record(kSrc, kDst);
  struct {
    int (*unit)(ifd_t *, ifl_t *, int, iflconfig_req *, ifl_t **);
    int (*fam)(ifl_t *, iff_t *, int, iffconfig_req *, iff_t **, uint32_t);
    // Family 7 tells the kinds apart: GRE units carry it, IP-IP units refuse it.
    std::vector<uint8_t> refused, carried;
  } rows[] = {{gre_iflconfig, gre_iffconfig, {99}, {AF_INET, 28, 37, 7}},
              {ipip_iflconfig, ipip_iffconfig, {7, 99}, {AF_INET, 28, 37}}};
  for (auto &r : rows) {
    ifl_t *l, *gone;
    ASSERT_EQ(add(r.unit, d, &rec, &l), 0);
    for (uint8_t af : r.refused) {
      SCOPED_TRACE(af);
      iffconfig_req fr{};
      fr.ifr_af = af;
      iff_t *f = nullptr;
      EXPECT_EQ(r.fam(l, nullptr, IFOP_ADD, &fr, &f, 0), EPROTONOSUPPORT);
    }
    for (uint8_t af : r.carried) {
      SCOPED_TRACE(af);
      iffconfig_req fr{};
      fr.ifr_af = af;
      iff_t *f = nullptr;
      ASSERT_EQ(r.fam(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->iff_af, af);
      // The same delete succeeds after the loop, so the family was the only thing that held the
      // unit.
      EXPECT_EQ(r.unit(d, l, IFOP_DELETE, nullptr, &gone), EISCONN) << "a unit with a family stays";
      iff_t *out = nullptr;
      ASSERT_EQ(r.fam(l, f, IFOP_DELETE, nullptr, &out, 0), 0);
    }
    EXPECT_EQ(r.unit(d, l, IFOP_DELETE, nullptr, &gone), 0);
  }
}

namespace {
// What the replaced next hop output has seen, each packet as flat bytes from its outer header on.
std::vector<std::vector<uint8_t>> g_out;
// What capture returns. Setting an error here plays a next hop that refuses the packet.
int g_out_result;
uint32_t g_out_via, g_out_rcvif;  // the last packet's outgoing and receiving units
// Stands in for a next hop's output function. Like the real one it owns the packet: it copies the
// bytes and the two header fields first and then frees the chain, also when it reports an error.
int capture(rnh_t *, struct mbuf *m, int) {
  g_out_via = m->m_pkthdr.nh_idx;
  g_out_rcvif = m->m_pkthdr.rcvif;
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, static_cast<int>(b.size()), b.data());
  m_freem(m);
  g_out.push_back(b);
  return g_out_result;
}
}  // namespace

// Units send through their tunnel route's next hop: outer header filled,
// GRE byte 0 with the lower recursion, rising sequence numbers, checksum,
// and the rest of a chain dropped after a refusal.
TEST_F(tunnel_units, UnitsSendThroughTheirTunnelRoute) {
  // Reaches the hops that exist by now, which is the covering route's. A hop made later in a test
  // needs its own assignment.
  for (rnh_t &nh : nhs_) nh.rnh_output = capture;
  ifd_t *d = device();
  // A chain of n packets, each the unit's stored header and 20 bytes.
  auto chain = [](ifl_t *l, int n) {
    // Senders hand over packets that already start with the unit's stored header; the output
    // function completes it in place. The payload differs from packet to packet by i.
    struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
    struct mbuf *head = nullptr, **tail = &head;
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> b(t->tun_hdr, t->tun_hdr + t->tun_hdrlen);
      for (uint8_t k = 0; k < 20; k++) b.push_back(static_cast<uint8_t>(k * 7 + i));
      *tail = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
      tail = &(*tail)->m_nextpkt;
    }
    return head;
  };
  const uint16_t ip_net = htons(0x0800);
  // The recursion argument is an upper limit for the stored field. 0x15 is the sequence flag with
  // recursion 5: a limit of 2 gives 0x12, and a limit of 7 leaves 0x15.
  struct {
    const char *what;
    std::vector<uint8_t> hdr;
    int recursion;
    uint8_t byte0;
    unsigned glen;
  } rows[] = {
      {"sequence from 10, recursion 5 lowered to 2", {0x15, 0, 0, 0, 0, 0, 0, 10}, 2, 0x12, 8},
      {"recursion 7 leaves 5", {0x15, 0, 0, 0, 0, 0, 0, 10}, 7, 0x15, 8},
      {"checksum", {0x80, 0, 0, 0}, 0, 0x80, 8},
      {"plain", {}, 0, 0x00, 4},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    const auto rec = tunnel_record(kSrc, kDst, r.hdr);
    ifl_t *l, *gone;
    ASSERT_EQ(add(gre_iflconfig, d, &rec, &l), 0);
    g_out.clear();
    g_out_result = 0;
    // Device and next hop counters add up over the rows, so each row compares differences; the
    // unit is new in each row and can be read directly.
    const uint32_t before = nhs_[0].rnh_opackets;
    uint64_t dev_opackets, dev_obytes;
    // The statistics are a plain byte area, so the 64-bit counters are copied out instead of being
    // read through a cast pointer.
    memcpy(&dev_opackets, d->ifd_stats + IFSTAT_OPACKETS, 8);
    memcpy(&dev_obytes, d->ifd_stats + IFSTAT_OBYTES, 8);
    // Read before the send, because the three packets take the next three values from this
    // counter.
    const uint16_t first_id = ip_id;
    EXPECT_EQ(gre_ifoutput(l, chain(l, 3), ip_net, r.recursion, 0x28), 0);
    ASSERT_EQ(g_out.size(), 3u);
    for (size_t i = 0; i < g_out.size(); i++)
      EXPECT_EQ(ipt::get16(&g_out[i][4]), static_cast<uint16_t>(first_id + i)) << "the stack's next identifications";
    uint64_t opackets, obytes;
    memcpy(&opackets, l->ifl_stats + IFSTAT_OPACKETS, 8);
    memcpy(&obytes, l->ifl_stats + IFSTAT_OBYTES, 8);
    EXPECT_EQ(opackets, 3u) << "the unit counts what it sends";
    // The byte count covers the whole outer packet, the added headers included.
    EXPECT_EQ(obytes, 3 * g_out[0].size());
    uint64_t dev_now;
    memcpy(&dev_now, d->ifd_stats + IFSTAT_OPACKETS, 8);
    EXPECT_EQ(dev_now - dev_opackets, 3u) << "and so does its device";
    memcpy(&dev_now, d->ifd_stats + IFSTAT_OBYTES, 8);
    EXPECT_EQ(dev_now - dev_obytes, 3 * g_out[0].size());
    EXPECT_EQ(nhs_[0].rnh_opackets - before, 3u);
    for (size_t i = 0; i < g_out.size(); i++) {
      const auto &o = g_out[i];
      ASSERT_EQ(o.size(), 20 + r.glen + 20);
      EXPECT_EQ(ipt::get16(&o[2]), o.size());
      EXPECT_EQ(o[9], 47);
      EXPECT_EQ(o[1], 0) << "TOS is copied only when the unit asks";
      EXPECT_EQ(ipt::cksum(o.data(), 20), 0) << "outer checksum";
      EXPECT_EQ(0, memcmp(&o[16], kDst, 4));
      EXPECT_EQ(o[20], r.byte0);
      EXPECT_EQ(ipt::get16(&o[22]), 0x0800);
      // The record's sequence number is the first one sent, so the three packets carry 10, 11 and
      // 12. Offset 26 is the low half of the 32-bit field.
      if (r.byte0 & 0x10) EXPECT_EQ(ipt::get16(&o[26]), 10 + i) << "rising sequence numbers";
      if (r.byte0 & 0x80) EXPECT_EQ(ipt::cksum(o.data() + 20, o.size() - 20), 0) << "GRE checksum";
    }
    // A refusal by the next hop takes the rest of the chain with it.
    g_out.clear();
    g_out_result = ENOBUFS;
    const uint32_t drops = d->ifd_output_drops;
    EXPECT_EQ(gre_ifoutput(l, chain(l, 3), ip_net, 0, 0), ENOBUFS);
    // Only the first packet reached the next hop, but all three count as drops: the refused one
    // and the two behind it, which were freed unsent.
    EXPECT_EQ(g_out.size(), 1u);
    EXPECT_EQ(d->ifd_output_drops - drops, 3u);
    EXPECT_EQ(gre_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  }
  // IP-IP: the caller's TOS and inner protocol.
  const auto rec = tunnel_record(kSrc, kDst);
  ifl_t *l, *gone;
  ASSERT_EQ(add(ipip_iflconfig, d, &rec, &l), 0);
  g_out.clear();
  g_out_result = 0;
  EXPECT_EQ(ipip_ifoutput(l, chain(l, 2), 41, 0x28), 0);
  ASSERT_EQ(g_out.size(), 2u);
  for (const auto &o : g_out) {
    // IP-IP always takes the TOS from the caller here, whereas the GRE units above sent 0 for the
    // same argument.
    EXPECT_EQ(o[1], 0x28);
    EXPECT_EQ(o[9], 41);
    EXPECT_EQ(ipt::get16(&o[2]), 40);
    EXPECT_EQ(ipt::cksum(o.data(), 20), 0);
  }
  // Without a covering route the tunnel route is down: nothing leaves.
  rt_delete(rtb_, parent_);
  // Set to null because the route is deleted already and TearDown would otherwise delete it again.
  parent_ = nullptr;
  // The loss of the covering route reached the unit through its tunnel route, with no request to
  // the unit.
  ASSERT_NE(l->ifl_status & 0x1, 0u);
  g_out.clear();
  // The output refuses before calling the next hop and still takes care of the packet, so the
  // caller has nothing to free.
  EXPECT_EQ(ipip_ifoutput(l, chain(l, 1), 4, 0), EHOSTUNREACH);
  EXPECT_TRUE(g_out.empty());
  EXPECT_EQ(ipip_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

// Decapsulation routes: GRE's per unit and product type, IP-IP's per
// family, each through a next hop of the unit that hands packets to its
// input, and gone with the unit or the family.
// The MPLS family of an IP-IP unit: the unit's MTU less the outer header,
// its own decapsulation route (inner protocol 137), labelled packets sent
// with protocol 137 and the engines' header carrying it.
TEST_F(tunnel_units, IpipUnitsCarryTheMplsFamily) {
  for (rnh_t &nh : nhs_) nh.rnh_output = capture;
  ifd_t *d = device();
  const auto rec = tunnel_record(kSrc, kDst);
  ifl_t *l, *gone;
  ASSERT_EQ(add(ipip_iflconfig, d, &rec, &l), 0);
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  iffconfig_req fr{};
  fr.ifr_af = AF_TAG_CODE;
  fr.ifr_mtu = 50;
  iff_t *f = nullptr;
  // A family MTU of 50 is too small and is refused; 0 means that the family derives its own from
  // the unit.
  EXPECT_EQ(ipip_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), EINVAL);
  fr.ifr_mtu = 0;
  ASSERT_EQ(ipip_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_procs, &tag_ipip_procs);
  EXPECT_EQ(f->iff_mtu, l->ifl_mtu - 20);
  std::vector<uint8_t> key(20, 0);
  // The key is the unit's source and destination and then the inner protocol. 72 bits are exactly
  // these 4 + 4 + 1 bytes.
  memcpy(&key[0], kSrc, 4);
  memcpy(&key[4], kDst, 4);
  key[8] = 137;
  auto route = [&] { return rtb_->rtb_ops->rn_find(rtb_, 72, key.data(), TUN_DECAPS_RTT, l->ifl_index, 0, 0); };
  ASSERT_NE(route(), nullptr) << "the decapsulation route of inner protocol 137";
  // The unit has a slot for each family's route; the one for MPLS is number 2. The delete below
  // must clear both the slot and the table entry.
  EXPECT_EQ(route(), t->tun_decaps_rt[2]);
  // A labelled next hop over the unit's own base.
  iff_t inet{};
  inet.iff_af = AF_INET;
  inet.iff_ifl = l;
  // Allocated by the stack, unlike the fixture's hops, since it is released through rnh_detach at
  // the end of the test.
  rnh_t *base = rnh_alloc2(sizeof(rnh_t), 0, 0);
  base->rnh_type = RNH_UNICAST;
  base->rnh_iff = &inet;
  rnh_t *nh = nullptr;
  struct rnh_tag tag {};
  tag.tagt_op = TAG_OUTPUT_PUSH;
  tag.tagt_mode = 0x10;
  tag_set_label(&tag, 0, 100);
  ASSERT_EQ(tag_ipip_nhrequest(nullptr, base, &nh, reinterpret_cast<const uint8_t *>(&tag)), 0);
  // The request names only the base hop. The MPLS family is found through that hop's unit, so the
  // new next hop belongs to f and not to the local inet family.
  EXPECT_EQ(nh->rnh_iff, f);
  EXPECT_EQ(nh->rnh_output, tag_ipip_output);
  void *rw = nullptr;
  // Operation 0 gives the plain 20-byte outer header, operation 2 puts 4 cookie bytes in front.
  // The protocol thus moves from offset 9 to offset 13.
  ASSERT_EQ(tag_ipip_procs.getrewrite(nh, 0, &rw), 20);
  EXPECT_EQ(static_cast<uint8_t *>(rw)[9], 137);
  EXPECT_EQ(0, memcmp(static_cast<uint8_t *>(rw) + 16, kDst, 4));
  ASSERT_EQ(tag_ipip_procs.getrewrite(nh, 2, &rw), 24);
  EXPECT_EQ(static_cast<uint8_t *>(rw)[13], 137);
  EXPECT_EQ(t->tun_hdr[9], 4) << "the unit's own header is left as it was";
  g_out.clear();
  g_out_result = 0;
  // Label 100 with the bottom-of-stack bit and TTL 63: 100 shifted left by 12 is 0x64000, and
  // adding 0x13f gives 00 06 41 3f. An IPv4 packet of 24 bytes follows.
  std::vector<uint8_t> labelled = {0x00, 0x06, 0x41, 0x3f, 0x45, 0, 0, 24};
  labelled.resize(28);
  struct mbuf *m = m_devget(labelled.data(), static_cast<int>(labelled.size()), 0, 0, nullptr);
  // The flag says that the packet already carries its label, so the output adds only the outer
  // header: 20 + 28 = 48 bytes.
  ASSERT_EQ(tag_ipip_output(nh, m, TAGO_ENCODED), 0);
  ASSERT_EQ(g_out.size(), 1u);
  EXPECT_EQ(g_out[0][9], 137);
  EXPECT_EQ(g_out[0].size(), 48u);
  EXPECT_EQ(0, memcmp(g_out[0].data() + 20, labelled.data(), labelled.size()));
  // Longer than the family carries: E2BIG, nothing leaves.
  g_out.clear();
  // One byte more than the family's MTU, the smallest packet that must be refused.
  std::vector<uint8_t> big(f->iff_mtu + 1, 0);
  EXPECT_EQ(tag_ipip_output(nh, m_devget(big.data(), static_cast<int>(big.size()), 0, 0, nullptr), TAGO_ENCODED),
            E2BIG);
  EXPECT_TRUE(g_out.empty());
  // Released before the base hop it was built on and before the family it belongs to.
  tag_ipip_nhfree(nh);
  // The unit's MTU change is followed; the delete takes the route away.
  l->ifl_mtu = t->tun_mtu = 1400;
  // The unit was changed behind the family's back, so the family is told by hand; it then takes
  // 1400 - 20.
  EXPECT_EQ(f->iff_procs->ifchange(f, 0, 0x8000), 0);
  EXPECT_EQ(f->iff_mtu, 1380u);
  iff_t *out = nullptr;
  ASSERT_EQ(ipip_iffconfig(l, f, IFOP_DELETE, nullptr, &out, 0), 0);
  EXPECT_EQ(t->tun_decaps_rt[2], nullptr);
  EXPECT_EQ(route(), nullptr);
  rnh_detach(base);
  EXPECT_EQ(ipip_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

// Decapsulation routes steer packets from the far end to the unit. Their keys start with the
// unit's own source and destination, so they match a received packet with its two addresses
// swapped.
TEST_F(tunnel_units, DecapsulationRoutes) {
  ifd_t *d = device();
  const auto rec = tunnel_record(kSrc, kDst);
  // The 20-byte key holds addresses, protocol and, in its last two bytes, the fragment field. 72
  // bits end after the protocol, 144 stop just before the fragment field, and 160 include it.
  auto key = [](uint8_t proto, uint16_t frag = 0) {
    std::vector<uint8_t> k(20, 0);
    memcpy(&k[0], kSrc, 4);
    memcpy(&k[4], kDst, 4);
    k[8] = proto;
    k[18] = static_cast<uint8_t>(frag >> 8);
    return k;
  };
  auto route = [&](uint32_t index, uint16_t plen, const std::vector<uint8_t> &k) {
    return rtb_->rtb_ops->rn_find(rtb_, plen, k.data(), TUN_DECAPS_RTT, index, 0, 0);
  };
  ifl_t *l, *gone;
  // A fixed unit index, so the routes can still be looked up by number after the unit itself is
  // gone.
  ASSERT_EQ(add(gre_iflconfig, d, &rec, &l, 0, 0, 4711), 0);
  rtentry_t *rt = route(l->ifl_index, 72, key(47));
  ASSERT_NE(rt, nullptr) << "the three-tuple route";
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_LOCAL);
  EXPECT_EQ(rt->rt_nh->rnh_flags, 0x08);
  EXPECT_EQ(rt->rt_nh->rnh_ifl_index, l->ifl_index);
  // Its next hop hands a packet to the unit's GRE input.
  std::vector<uint8_t> pkt = {0x45, 0, 0, 44, 0, 0, 0, 0, 64, 47, 0, 0};
  pkt.insert(pkt.end(), kDst, kDst + 4);
  pkt.insert(pkt.end(), kSrc, kSrc + 4);
  // A plain GRE header for IPv4. The packet is well formed, so its only problem is that the unit
  // has no IPv4 family yet.
  pkt.insert(pkt.end(), {0, 0, 0x08, 0x00});
  pkt.resize(44);
  ipt::put16(&pkt[10], ipt::cksum(pkt.data(), 20));
  const uint32_t seen = gre_input_stats.gis_packets, noproto = gre_input_stats.gis_noproto;
  // Calls the next hop the way forwarding would. The packet counts as received and then as one
  // without a protocol to take it.
  EXPECT_EQ(rt->rt_nh->rnh_output(rt->rt_nh, m_devget(pkt.data(), 44, 0, 0, nullptr), 1), 0);
  EXPECT_EQ(gre_input_stats.gis_packets - seen, 1u);
  EXPECT_EQ(gre_input_stats.gis_noproto - noproto, 1u) << "no IPv4 family yet";
  EXPECT_EQ(rt->rt_owner, 0u) << "no route attribute";
  EXPECT_EQ(rt->rt_nh->rnh_iff, if_tunnel_local_family(rtb_)) << "the shared family";
  // With reassembly asked for, the product type decides.
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  const int product = qrv_product_type;
  // Reassembly needs help from the hardware, so the product decides: 20 and 48 get the routes that
  // look at the fragment field, 2 and 15 the three-tuple route with its own family, and 7 fails
  // and gets none.
  struct {
    int product;
    int result;
    bool three, frag;
  } rows[] = {{20, 0, false, true}, {48, 0, false, true}, {2, 0, true, false}, {15, 0, true, false},
              {7, -1, false, false}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.product);
    // The routes of the previous row must go first. Flag and product type count at the time the
    // routes are made, so both are set before the add.
    gre_decaps_delete(l);
    EXPECT_EQ(route(l->ifl_index, 72, key(47)), nullptr);
    l->ifl_status |= 0x10000000;
    qrv_product_type = r.product;
    EXPECT_EQ(gre_decaps_add(rtb_, l, t->tun_template), r.result);
    EXPECT_EQ(route(l->ifl_index, 72, key(47)) != nullptr, r.three);
    rtentry_t *f = route(l->ifl_index, 144, key(47));
    EXPECT_EQ(f != nullptr, r.frag);
    EXPECT_EQ(route(l->ifl_index, 160, key(47)) != nullptr, r.frag);
    // Whole packets match a 160-bit key, with the fragment field 0 or just DF. Any other value
    // means a fragment, which then falls back to the shorter 144-bit route.
    EXPECT_EQ(route(l->ifl_index, 160, key(47, 0x4000)) != nullptr, r.frag) << "the DF route";
    rtentry_t *three = route(l->ifl_index, 72, key(47));
    if (three != nullptr) {
      ASSERT_NE(three->rt_nh->rnh_iff, nullptr);
      EXPECT_NE(three->rt_nh->rnh_iff, if_tunnel_local_family(rtb_)) << "a private family";
      EXPECT_EQ(three->rt_nh->rnh_iff->iff_procs->getrewrite, ingre_get_decaps_rewrite);
    }
    if (f != nullptr) {
      rtentry_t *plain = route(l->ifl_index, 160, key(47)), *df = route(l->ifl_index, 160, key(47, 0x4000));
      for (rtentry_t *x : {f, plain, df}) EXPECT_EQ(x->rt_owner, 0x7fc00u) << "the fragment mode's attribute";
      ASSERT_NE(f->rt_nh->rnh_iff, nullptr);
      EXPECT_NE(f->rt_nh->rnh_iff, if_tunnel_local_family(rtb_)) << "a private family";
      EXPECT_EQ(f->rt_nh->rnh_iff, plain->rt_nh->rnh_iff) << "both next hops share it";
      EXPECT_EQ(f->rt_nh->rnh_iff->iff_procs->getrewrite, ingre_get_decaps_rewrite);
      if (const iff_t *shared = if_tunnel_local_family(rtb_); shared != nullptr && shared->iff_procs != nullptr)
        EXPECT_NE(shared->iff_procs->getrewrite, ingre_get_decaps_rewrite) << "the shared family is unchanged";
      EXPECT_EQ(f->rt_nh->rnh_flags, 0x18);
      // Fragments and whole packets need different treatment and so different next hops, while the
      // two routes for whole packets share one.
      EXPECT_NE(f->rt_nh, route(l->ifl_index, 160, key(47))->rt_nh);
      EXPECT_EQ(route(l->ifl_index, 160, key(47))->rt_nh, route(l->ifl_index, 160, key(47, 0x4000))->rt_nh);
      // Adding routes that are there already succeeds, so a replayed request does not fail.
      EXPECT_EQ(gre_decaps_add(rtb_, l, t->tun_template), 0) << "the same routes again";
    }
  }
  qrv_product_type = product;
  // Reassembly is switched off again before the unit goes. The delete must remove the fragment
  // routes all the same, which the two lookups after it check.
  l->ifl_status &= ~0x10000000u;
  EXPECT_EQ(gre_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  EXPECT_EQ(route(4711, 144, key(47)), nullptr);
  EXPECT_EQ(route(4711, 160, key(47)), nullptr);
  // IP-IP: the IPv4 family's route, protocol 4, until the family goes.
  ASSERT_EQ(add(ipip_iflconfig, d, &rec, &l, 0, 0, 4712), 0);
  // For IP-IP the route belongs to the family, because the inner protocol in the key depends on
  // which family will take the packet.
  EXPECT_EQ(route(l->ifl_index, 72, key(4)), nullptr) << "the unit alone makes none";
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *f = nullptr, *out = nullptr;
  ASSERT_EQ(ipip_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  rt = route(l->ifl_index, 72, key(4));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_ifl_index, l->ifl_index);
  // The family's information names the route's next hop, except on delete.
  struct if_idx_obj objs[4] = {};
  // On a delete the object is left untouched, so the kind is still 0 from the initialisation.
  EXPECT_EQ(ipip_iffinfo(IFOP_DELETE, f, nullptr, objs), 0);
  EXPECT_EQ(objs[0].io_kind, 0u);
  EXPECT_EQ(ipip_iffinfo(IFOP_ADD, f, nullptr, objs), 0);
  EXPECT_EQ(objs[0].io_kind, 5u);
  EXPECT_EQ(objs[0].io_slot, 0u);
  EXPECT_EQ(objs[0].io_value, rt->rt_nh->rnh_index);
  // Locally delivered IP-IP reaches the unit through that route; an inner
  // protocol no route names is raw IP's.
  auto local = [&](uint8_t proto) {
    std::vector<uint8_t> p = {0x45, 0, 0, 48, 0, 0, 0, 0, 64, proto, 0, 0};
    p.insert(p.end(), kDst, kDst + 4);  // from the far end
    p.insert(p.end(), kSrc, kSrc + 4);  // to this one
    std::vector<uint8_t> inner = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 9, 0, 1, 10, 9, 0, 2};
    ipt::put16(&inner[10], ipt::cksum(inner.data(), 20));
    inner.insert(inner.end(), {0, 1, 0, 2, 0, 8, 0, 0});
    p.insert(p.end(), inner.begin(), inner.end());
    ipt::put16(&p[10], ipt::cksum(p.data(), 20));
    ipip_input(m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr), 20);
  };
  const uint32_t taken = ipip_input_stats.iis_packets;
  local(4);
  EXPECT_EQ(ipip_input_stats.iis_packets - taken, 1u);
  local(41);
  EXPECT_EQ(ipip_input_stats.iis_packets - taken, 1u) << "no IPv6 family, no route";
  ASSERT_EQ(ipip_iffconfig(l, f, IFOP_DELETE, nullptr, &out, 0), 0);
  // Same packet as the one counted before. The unit still exists, so what makes the difference is
  // the family's route.
  local(4);
  EXPECT_EQ(ipip_input_stats.iis_packets - taken, 1u) << "the family's route went with it";
  EXPECT_EQ(route(l->ifl_index, 72, key(4)), nullptr);
  EXPECT_EQ(ipip_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

// A readdressed unit keeps the cookies it took and the table entries that
// name it, for its delete to free, and records the unit its packets now
// leave through.
TEST_F(tunnel_units, ReaddressedUnitsKeepTheirCookies) {
  ifd_t *d = device(13);
  const auto rec = tunnel_record(kSrc, kDst);
  const uint8_t other[4] = {198, 51, 100, 77};
  const auto moved = tunnel_record(kSrc, other);
  // A host route is more specific than the covering /24. The new destination therefore leaves
  // through another unit than the old one, which makes the change visible in tun_encap_ifl.
  rnh_t *via = hop(1500);
  rtentry_t *host = rt_add(rtb_, 32, other, 0, RTT_USER, 0, 0, via, nullptr);
  ASSERT_NE(host, nullptr);
  for (auto config : {gre_iflconfig, ipip_iflconfig}) {
    ifl_t *l = nullptr, *out = nullptr;
    ASSERT_EQ(add(config, d, &rec, &l), 0);
    struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
    EXPECT_EQ(t->tun_encap_valid, 1);
    EXPECT_EQ(t->tun_encap_ifl, parent_->rt_nh->rnh_iff->iff_ifl->ifl_index);
    // Kept for the comparison after the change: readdressing must not return or replace the
    // cookies.
    const uint16_t dec = t->tun_decaps_cookie, enc = t->tun_encaps_cookie;
    ASSERT_NE(dec, 0);
    iflconfig_req c{};
    c.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(moved.data()));
    ASSERT_EQ(config(d, l, IFOP_CHANGE, &c, &out), 0);
    EXPECT_EQ(memcmp(&t->tun_dst, other, 4), 0);
    EXPECT_EQ(t->tun_encap_valid, 1);
    EXPECT_EQ(t->tun_encap_ifl, via->rnh_iff->iff_ifl->ifl_index) << "the new route's unit";
    EXPECT_EQ(t->tun_decaps_cookie, dec);
    EXPECT_EQ(t->tun_encaps_cookie, enc);
    struct ift_pfe_db_entry *db = &ift_pfe_db[t->tun_db_index];
    // Removing the base and the kind bits leaves the index, under which the database must still
    // name this unit.
    const uint16_t index = (dec - t->tun_cookie_base) & TUN_COOKIE_MASK;
    EXPECT_EQ(ift_lookup(&db->db_ift, index), t) << "still the unit's";
    // The delete finds its table entries through the cookies. Had the change lost them, the
    // entries would stay behind.
    ASSERT_EQ(config(d, l, IFOP_DELETE, nullptr, &out), 0);  // frees what it holds
  }  rt_delete(rtb_, host);
}

// The options and copy-TOS TLVs of unit requests: an add takes both, a
// change takes the options and resets a copy-TOS value its list lacks (a
// change without a list keeps the options); an IP-IP unit takes the
// options only.
TEST_F(tunnel_units, UnitRequestsCarryTheOptionsAndCopyTosTlvs) {
  // The request list is edited in place between the steps: the flags in opt and the item count
  // decide what each request contains.
  ifd_t *d = device();
  const auto rec = tunnel_record(kSrc, kDst);
  struct rts_msg_info opt = {}, tos = {};
  opt.type = TUNOPT_TLV;
  opt.u.tunnel_options_struct.flags = 1;
  tos.type = GRE_TOS_TLV;
  tos.u.if_tos.tos = 5;
  // The options come first, so a count of 1 sends the options alone and a count of 2 sends both.
  struct rts_msg_info *items[2] = {&opt, &tos};
  struct rts_hdr msg = {};
  msg.info = items;
  msg.info_count = 2;
  iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(rec.data()));
  r.ilr_subunit = 31;
  r.ilr_msg = reinterpret_cast<struct ifl_msg *>(&msg);
  ifl_t *l = nullptr, *out = nullptr;
  ASSERT_EQ(gre_iflconfig(d, nullptr, IFOP_ADD, &r, &l), 0);
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  EXPECT_EQ(t->tun_options, 1);
  EXPECT_EQ(t->tun_copy_tos, 5u);
  // The rows run in order on one unit, so each starts from the values of the row before. The two
  // TLVs differ when absent: missing options are kept, a missing copy-TOS value becomes 0.
  struct {
    const char *what;
    uint32_t count;  // items of the list, 0 no list
    uint32_t options;
    uint32_t options_after, tos_after;
  } rows[] = {
      {"no list: the options stay, copy-TOS is reset", 0, 0, 1, 0},
      {"both again", 2, 1, 1, 5},
      {"options only: copy-TOS reset", 1, 0, 0, 0},
      {"copy-TOS back", 2, 0, 0, 5},
  };
  for (const auto &w : rows) {
    SCOPED_TRACE(w.what);
    opt.u.tunnel_options_struct.flags = w.options;
    msg.info_count = w.count;
    iflconfig_req c{};
    c.ilr_msg = w.count != 0 ? reinterpret_cast<struct ifl_msg *>(&msg) : nullptr;
    ASSERT_EQ(gre_iflconfig(d, l, IFOP_CHANGE, &c, &out), 0);
    EXPECT_EQ(out, l);
    EXPECT_EQ(t->tun_options, w.options_after);
    EXPECT_EQ(t->tun_copy_tos, w.tos_after);
  }
  // A readdressing change keeps the TLV's copy-TOS value.
  const uint8_t other[4] = {198, 51, 100, 77};
  const auto moved = tunnel_record(kSrc, other);
  iflconfig_req c{};
  c.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(moved.data()));
  // Skips the first item, so the list holds only the copy-TOS TLV. The address changes in the same
  // request, and the rebuilt unit must still have the 5.
  msg.info = items + 1;
  msg.info_count = 1;
  c.ilr_msg = reinterpret_cast<struct ifl_msg *>(&msg);
  ASSERT_EQ(gre_iflconfig(d, l, IFOP_CHANGE, &c, &out), 0);
  EXPECT_EQ(memcmp(&t->tun_dst, other, 4), 0);
  EXPECT_EQ(t->tun_copy_tos, 5u);
  EXPECT_EQ(gre_iflconfig(d, l, IFOP_DELETE, nullptr, &out), 0);

  // Back to both items, since the request r is used again and points at the same message.
  msg.info = items;
  msg.info_count = 2;
  opt.u.tunnel_options_struct.flags = 1;
  ASSERT_EQ(ipip_iflconfig(d, nullptr, IFOP_ADD, &r, &l), 0);
  t = if_tunnel_ptr_from_ifl_ptr(l);
  EXPECT_EQ(t->tun_options, 1);
  // The TLV is in the list with value 5 but is passed over, so the field keeps its initial 0.
  EXPECT_EQ(t->tun_copy_tos, 0u) << "no copy-TOS on IP-IP";
  opt.u.tunnel_options_struct.flags = 0;
  iflconfig_req ic{};
  ic.ilr_msg = reinterpret_cast<struct ifl_msg *>(&msg);
  ASSERT_EQ(ipip_iflconfig(d, l, IFOP_CHANGE, &ic, &out), 0);
  EXPECT_EQ(t->tun_options, 0);
  EXPECT_EQ(ipip_iflconfig(d, l, IFOP_DELETE, nullptr, &out), 0);
}

// Unit information: the copy-TOS (GRE) and options TLVs, then one index
// block with the cookies and the next hops of the decapsulation routes.
// A backup replaying the master's unit request gives the decapsulation
// next hops the indexes of its objects {4, 3} and {4, 4}, the ones the
// master's unit information names; the request's route view is not read.
TEST_F(tunnel_units, ABackupTakesTheMastersDecapsulationIndexes) {
  ifd_t *d = device(13);
  const auto rec = tunnel_record(kSrc, kDst);
  // Each object is kind, id and value. For kind 4, id 0 is the encapsulation index and 1 the
  // decapsulation index, followed by the next hops for the plain and the fragment route.
  struct if_idx_obj objs[IFL_ADDI_OBJS] = {};
  objs[0] = {4, 0, 78};
  objs[1] = {4, 1, 77};
  objs[2] = {4, TUN_ADDI_NH_PLAIN, 4601};
  objs[3] = {4, TUN_ADDI_NH_FRAG, 4602};
  ifl_t *l = nullptr;
  int err = EINVAL, frag_err = EINVAL;
  uint32_t plain = 0;
  struct if_tunnel *t = nullptr;
  const int product = qrv_product_type;
  // Set before the add, because a request without a bandwidth copies the speed at that moment.
  d->ifd_media.ifm_words[0] = 64000;  // the device's speed
  uint16_t encaps = 0, decaps = 0;
  {
    // While this object lives, the system acts as a backup that replays a unit add with these
    // objects. The results go into locals and are checked after the block, when the system is a
    // master again.
    replicated_request rq(RTCB_TYPE_IFL, IFOP_ADD, objs);
    // The backup's own mask keeps the compression bit the master's drops.
    err = add(gre_iflconfig, d, &rec, &l, 0x00200000, 0, 4715);
    t = err == 0 ? if_tunnel_ptr_from_ifl_ptr(l) : nullptr;
    if (t != nullptr) encaps = t->tun_encaps_cookie, decaps = t->tun_decaps_cookie;
    plain = t != nullptr && t->tun_decaps_nh[0] != nullptr ? t->tun_decaps_nh[0]->rnh_index : 0;
    // Reassembling on a product with fragment routes: the fragment hop too.
    qrv_product_type = 20;
    // Makes the routes anew under the same request, this time with reassembly on product 20, so
    // that the second next hop index is read as well.
    if (t != nullptr) {
      // The first index stays taken until the engines let go of it.
      objs[2].io_value = 4611;
      l->ifl_status |= 0x10000000;
      gre_decaps_delete(l);
      frag_err = gre_decaps_add(rtb_, l, t->tun_template);
    }
  }
  qrv_product_type = product;
  ASSERT_EQ(err, 0);
  // Index 78 from the objects with the kind bits of a GRE unit and the device's base: the value is
  // rebuilt, only the index was sent.
  EXPECT_EQ(encaps, t->tun_cookie_base + (0xe000 | 78)) << "the master's cookies";
  EXPECT_EQ(decaps, t->tun_cookie_base + (0xe000 | 77));
  EXPECT_NE(l->ifl_status & 0x00200000, 0u);
  EXPECT_EQ(l->ifl_status & 0x4000, 0u) << "not set on a backup";
  EXPECT_EQ(l->ifl_bandwidth, 64000u) << "a request without bandwidth takes the device's speed";
  EXPECT_EQ(plain, 4601u);
  ASSERT_EQ(frag_err, 0);
  ASSERT_NE(t->tun_decaps_nh[1], nullptr);
  EXPECT_EQ(t->tun_decaps_nh[0]->rnh_index, 4611u);
  EXPECT_EQ(t->tun_decaps_nh[1]->rnh_index, 4602u);
  // The block has ended, so there is no replayed request and the lookup answers 0 instead of
  // stopping.
  EXPECT_EQ(if_replicated_obj_value(RTCB_TYPE_IFL, 4, TUN_ADDI_NH_PLAIN), 0u) << "a master reads none";
  l->ifl_status &= ~0x10000000u;
  ifl_t *gone = nullptr;
  EXPECT_EQ(gre_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

// The information a master gives about a unit is what a backup later reads as objects, so the kind
// and id numbers here must agree with those in the backup tests.
TEST_F(tunnel_units, UnitInformationNamesCookiesAndDecapsulationHops) {
  ifd_t *d = device(13);
  const auto rec = tunnel_record(kSrc, kDst);
  ifl_t *l, *gone;
  ASSERT_EQ(add(gre_iflconfig, d, &rec, &l, 0, 0, 4713), 0);
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  t->tun_options = 1;
  t->tun_copy_tos = 1;
  // Asks one kind for its information and flattens the reply: one row an item, with the type first
  // and then the values. Whole replies can then be compared in one step.
  auto info = [](int (*fn)(int, ifl_t *, struct ifd_devinfo_buf *), int op, ifl_t *u, uint32_t kind) {
    struct mbuf *list = nullptr;
    auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
    std::vector<std::vector<uint32_t>> got;  // type, then the triples of an index block
    struct ifd_devinfo_buf b{&list, 0, static_cast<uint8_t>(kind)};
    EXPECT_EQ(fn(op, u, &b), 0);
    for (uint32_t i = 0; hdr != nullptr && i < hdr->info_count; i++) {
      const struct rts_msg_info *r = hdr->info[i];
      std::vector<uint32_t> row = {r->type};
      if (r->type == TUNOPT_TLV) row.push_back(r->u.tunnel_options_struct.flags);
      if (r->type == GRE_TOS_TLV) row.push_back(r->u.if_tos.tos);
      if (r->type == IF_IDX_INFO_TYPE)
        for (uint32_t j = 0; j < r->u.iftlv_type_id_idx_seq.triples_count; j++) {
          const auto &e = r->u.iftlv_type_id_idx_seq.triples[j];
          row.insert(row.end(), {e.type, e.id, e.idx});
        }
      got.push_back(row);
    }
    rtsm_mbuf_free(list);
    return got;
  };
  // The block carries bare indexes, so base and kind bits are taken off the cookies before the
  // comparison.
  const uint32_t enc = (t->tun_encaps_cookie - t->tun_cookie_base) & TUN_COOKIE_MASK;
  const uint32_t dec = (t->tun_decaps_cookie - t->tun_cookie_base) & TUN_COOKIE_MASK;
  const uint32_t plain_nh = t->tun_decaps_nh[0]->rnh_index;
  using rows = std::vector<std::vector<uint32_t>>;
  // Items come in a fixed order, copy-TOS, options, then the index block with its three triples:
  // {4, 0}, {4, 1} and {4, 3}.
  EXPECT_EQ(info(gre_iflinfo, IFOP_GET, l, IFINFO_APPEND),
            (rows{{GRE_TOS_TLV, 1}, {TUNOPT_TLV, 1}, {IF_IDX_INFO_TYPE, 4, 0, enc, 4, 1, dec, 4, 3, plain_nh}}));
  EXPECT_EQ(info(gre_iflinfo, IFOP_DELETE, l, IFINFO_APPEND), rows{}) << "nothing on delete";
  EXPECT_EQ(info(gre_iflinfo, IFOP_GET, l, IFINFO_TLVS), rows{}) << "only an append request";
  // Reassembling on a product with fragment routes: the fragment hop too.
  const int product = qrv_product_type;
  qrv_product_type = 20;
  l->ifl_status |= 0x10000000;
  gre_decaps_delete(l);
  // The unit now has two decapsulation next hops, and the block grows by a fourth triple, {4, 4}.
  ASSERT_EQ(gre_decaps_add(rtb_, l, t->tun_template), 0);
  EXPECT_EQ(info(gre_iflinfo, IFOP_GET, l, IFINFO_APPEND).back(),
            (std::vector<uint32_t>{IF_IDX_INFO_TYPE, 4, 0, enc, 4, 1, dec, 4, 3, t->tun_decaps_nh[0]->rnh_index, 4, 4,
                                   t->tun_decaps_nh[1]->rnh_index}));
  qrv_product_type = product;
  l->ifl_status &= ~0x10000000u;
  EXPECT_EQ(gre_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  // IP-IP: the options TLV and the cookies.
  ASSERT_EQ(add(ipip_iflconfig, d, &rec, &l, 0, 0, 4714), 0);
  t = if_tunnel_ptr_from_ifl_ptr(l);
  // No copy-TOS item and no next hops: an IP-IP unit has neither by itself, its decapsulation
  // routes belong to the families.
  EXPECT_EQ(info(ipip_iflinfo, IFOP_GET, l, IFINFO_APPEND),
            (rows{{TUNOPT_TLV, 0},
                  {IF_IDX_INFO_TYPE, 4, 0, (t->tun_encaps_cookie - t->tun_cookie_base) & TUN_COOKIE_MASK, 4, 1,
                   (t->tun_decaps_cookie - t->tun_cookie_base) & TUN_COOKIE_MASK}}));
  EXPECT_EQ(ipip_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

// PIM register decapsulation units: the record's byte 13 picks the link
// type, the first family makes the shared next hop, the IPv4 family's
// route requests install the decapsulation routes, and deleting either
// family takes them all.
TEST_F(tunnel_units, PimDecapsulationUnitsFamiliesAndRoutes) {
  // These units only receive. They have no outer header to send with and no tunnel route; they
  // consist of a cookie, families and the routes that bring Register packets in.
  ifd_t *d = device(13);
  // The shortest usable record: length, the type byte 18 and the family number at offset 13.
  auto record = [](uint8_t fam) {
    std::vector<uint8_t> r(16, 0);
    r[0] = 16, r[1] = 18, r[13] = fam;
    return r;
  };
  auto logged = [](const std::string &text) {
    for (const auto &[pri, line] : kmem::log())
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  // Family 2 gives link type 9 and family 28 link type 37, each with its own kind bits. Another
  // family is refused.
  const struct {
    uint8_t fam;
    int err;
    uint8_t link;
    uint16_t bits;
  } kinds[] = {{2, 0, 9, 0xc000}, {28, 0, 37, 0x2000}, {17, EPROTONOSUPPORT, 0, 0}};
  ifl_t *units[2] = {}, *gone;
  for (unsigned i = 0; i < 3; i++) {
    SCOPED_TRACE(kinds[i].fam);
    const auto rec = record(kinds[i].fam);
    ifl_t *l = nullptr;
    ASSERT_EQ(add(pimd_iflconfig, d, &rec, &l, 0, 0, 4720 + i), kinds[i].err);
    if (kinds[i].err != 0) continue;
    units[i] = l;
    EXPECT_EQ(l->ifl_link_type, kinds[i].link);
    EXPECT_EQ(l->ifl_encap, 24);
    // Without an outer route nothing limits the size.
    EXPECT_EQ(l->ifl_mtu, TUN_NO_MTU);
    struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tun_route, nullptr) << "no tunnel route";
    EXPECT_EQ(t->tun_decaps_cookie, t->tun_encaps_cookie) << "one index for both";
    EXPECT_EQ(t->tun_decaps_cookie & 0xe000, kinds[i].bits);
  }
  ifl_t *l = units[0];
  {
    const auto rec = record(2);
    iflconfig_req r{};
    r.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(rec.data()));
    // There are no endpoints to compare, so the unit number is what must be unique on the device.
    r.ilr_subunit = l->ifl_subunit;
    ifl_t *dup = nullptr;
    EXPECT_EQ(pimd_iflconfig(d, nullptr, IFOP_ADD, &r, &dup), EADDRINUSE) << "the same unit number";
  }
  // The IPv4 family makes the next hop; the IPv6 one finds it set.
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *v4 = nullptr, *v6 = nullptr, *out = nullptr;
  ASSERT_EQ(pimd_iffconfig(l, nullptr, IFOP_ADD, &fr, &v4, 0), 0);
  struct if_idx_obj obj = {};
  EXPECT_EQ(pimd_iffinfo(IFOP_ADD, v4, nullptr, &obj), 0);
  EXPECT_EQ(obj.io_kind, 5u);
  // Remembered because the second family must report the same next hop, and the routes must use
  // it.
  const uint32_t nh_index = obj.io_value;
  kmem::log().clear();
  fr.ifr_af = 28;
  ASSERT_EQ(pimd_iffconfig(l, nullptr, IFOP_ADD, &fr, &v6, 0), 0);
  // The log line shows that the second family found the next hop in place and did not make
  // another.
  EXPECT_TRUE(logged("pd decap nexthop already set"));
  obj = {};
  EXPECT_EQ(pimd_iffinfo(IFOP_ADD, v6, nullptr, &obj), 0);
  EXPECT_EQ(obj.io_value, nh_index) << "the IPv4 family's next hop stays";
  fr.ifr_af = 17;
  EXPECT_EQ(pimd_iffconfig(l, nullptr, IFOP_ADD, &fr, &out, 0), EPROTONOSUPPORT);
  EXPECT_EQ(pimd_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), EISCONN) << "families first";
  // Addresses: local ones only.
  uint8_t own[4] = {10, 9, 9, 1}, peer[4] = {10, 9, 9, 2};
  // Passes the family's own address, with a destination only when one is given; the destination's
  // prefix length is 0 without it.
  auto address = [&](int op, uint8_t *dst) {
    ifa_t *a = nullptr;
    return v4->iff_procs->ifarequest(v4, op, dst != nullptr ? 32 : 0, dst, 32, own, 0, nullptr, 0, nullptr, 0, nullptr,
                                     32, 0, &a);
  };
  EXPECT_EQ(address(IFOP_ADD, peer), EADDRNOTAVAIL) << "no destination";
  EXPECT_EQ(address(IFOP_ADD, nullptr), 0);
  // The same address twice is refused. After the delete below a lookup must miss, so nothing of
  // the refused request was kept.
  EXPECT_EQ(address(IFOP_ADD, nullptr), EEXIST);
  EXPECT_EQ(address(IFOP_GET, nullptr), 0);
  EXPECT_EQ(address(IFOP_DELETE, nullptr), 0);
  EXPECT_EQ(address(IFOP_GET, nullptr), ENOENT);
  // Route requests through the IPv4 family's operation.
  std::vector<uint8_t> key(13, 0);
  memcpy(&key[0], kSrc, 4);
  memcpy(&key[4], kDst, 4);
  key[8] = 103, key[9] = 0x21;
  // Requests a route through the family. Index 0 stands for the unit itself, so only the case with
  // a missing unit has to name one.
  auto request = [&](int op, uint16_t plen, uint8_t type = 9, uint32_t index = 0, rtentry_t **rt = nullptr) {
    rtentry_t *got = nullptr;
    const int e = v4->iff_procs->rtrequest(rtb_, op, plen, key.data(), type, index != 0 ? index : l->ifl_index, 8, 0,
                                           nullptr, &got);
    if (rt != nullptr) *rt = got;
    return e;
  };
  // 72 bits end before the PIM header and would catch all PIM packets; 112 bits are more than the
  // 13 bytes of the key. Lengths of 80 and 104 are accepted below.
  EXPECT_EQ(request(IFOP_ADD, 72), EADDRNOTAVAIL);
  EXPECT_EQ(request(IFOP_ADD, 112), EADDRNOTAVAIL);
  EXPECT_EQ(request(IFOP_ADD, 80, 7), EADDRNOTAVAIL) << "route type";
  EXPECT_EQ(request(IFOP_ADD, 80, 9, 99999), EINVAL) << "no such unit";
  EXPECT_EQ(request(IFOP_DELETE, 80), EADDRNOTAVAIL) << "nothing to delete";
  rtentry_t *rt80 = nullptr, *rt104 = nullptr, *again = nullptr;
  ASSERT_EQ(request(IFOP_ADD, 80, 9, 0, &rt80), 0);
  ASSERT_NE(rt80, nullptr);
  // The route uses the next hop the first family made, not one of its own.
  EXPECT_EQ(rt80->rt_nh->rnh_index, nh_index);
  EXPECT_EQ(rt80->rt_ifindex, l->ifl_index);
  EXPECT_EQ(request(IFOP_ADD, 80), EEXIST);
  EXPECT_EQ(request(IFOP_CHANGE, 80, 9, 0, &again), 0);
  // A change of an existing route returns the same entry instead of replacing it.
  EXPECT_EQ(again, rt80);
  // A second, longer route for the same tunnel, needed for the longest match check and to show
  // that a family delete takes more than one route.
  ASSERT_EQ(request(IFOP_ADD, 104, 9, 0, &rt104), 0);
  // A Register packet through the route reaches the unit's IPv4 family.
  std::vector<uint8_t> pkt = {0x45, 0, 0, 56, 0, 0, 0, 0, 64, 103, 0, 0};
  pkt.insert(pkt.end(), kDst, kDst + 4);
  pkt.insert(pkt.end(), kSrc, kSrc + 4);
  // The Register header has no checksum filled in. The outer one is computed below, once the
  // packet is complete.
  pkt.insert(pkt.end(), {0x21, 0, 0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> inner = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 9, 0, 1, 239, 1, 1, 1};
  ipt::put16(&inner[10], ipt::cksum(inner.data(), 20));
  inner.insert(inner.end(), {0, 1, 0, 2, 0, 8, 0, 0});
  pkt.insert(pkt.end(), inner.begin(), inner.end());
  ipt::put16(&pkt[10], ipt::cksum(pkt.data(), 20));
  const uint32_t seen = pim_input_stats.pis_packets;
  // Hands the packet straight to the route's next hop first, which tests the input without the
  // lookup.
  EXPECT_EQ(rt80->rt_nh->rnh_output(rt80->rt_nh, m_devget(pkt.data(), static_cast<int>(pkt.size()), 0, 0, nullptr), 1),
            0);
  EXPECT_EQ(pim_input_stats.pis_packets - seen, 1u);
  // Delivered locally, it finds the longest route its addresses and
  // Register header match; from another sender raw IP takes it.
  ASSERT_EQ(inetsw[ip_protox[103]].pr_protocol, 103);
  // Both routes point to the same next hop, so the two counters are one and the same and rise
  // together.
  const auto through80 = rt80->rt_nh->rnh_opackets, through104 = rt104->rt_nh->rnh_opackets;
  inetsw[ip_protox[103]].pr_input(m_devget(pkt.data(), static_cast<int>(pkt.size()), 0, 0, nullptr), 20);
  EXPECT_EQ(pim_input_stats.pis_packets - seen, 2u);
  EXPECT_EQ(rt104->rt_nh->rnh_opackets - through104, 1u);
  std::vector<uint8_t> stranger = pkt;
  // Changing the lowest bit of the source gives a packet no route matches. The checksum is
  // computed again so that only the address can be the reason.
  stranger[15] ^= 1;  // the source
  stranger[10] = stranger[11] = 0;
  ipt::put16(&stranger[10], ipt::cksum(stranger.data(), 20));
  inetsw[ip_protox[103]].pr_input(m_devget(stranger.data(), static_cast<int>(stranger.size()), 0, 0, nullptr), 20);
  EXPECT_EQ(pim_input_stats.pis_packets - seen, 2u);
  EXPECT_EQ(rt80->rt_nh->rnh_opackets - through80, 1u) << "one next hop serves both routes";
  EXPECT_EQ(request(IFOP_DELETE, 104), 0);
  // Put back after the single delete, so that two routes exist when the family goes.
  ASSERT_EQ(request(IFOP_ADD, 104), 0);
  EXPECT_NE(rtb_->rtb_ops->rn_find(rtb_, 104, key.data(), TUN_DECAPS_RTT, l->ifl_index, 6, 0), nullptr);
  // Deleting either family takes every route and the next hop.
  ASSERT_EQ(pimd_iffconfig(l, v6, IFOP_DELETE, nullptr, &out, 0), 0);
  EXPECT_EQ(rtb_->rtb_ops->rn_find(rtb_, 80, key.data(), TUN_DECAPS_RTT, l->ifl_index, 6, 0), nullptr);
  EXPECT_EQ(rtb_->rtb_ops->rn_find(rtb_, 104, key.data(), TUN_DECAPS_RTT, l->ifl_index, 6, 0), nullptr);
  obj = {};
  EXPECT_EQ(pimd_iffinfo(IFOP_ADD, v4, nullptr, &obj), 0);
  EXPECT_EQ(obj.io_kind, 0u) << "no next hop left";
  kmem::log().clear();
  ASSERT_EQ(pimd_iffconfig(l, v4, IFOP_DELETE, nullptr, &out, 0), 0);
  // The second delete finds nothing left to remove. It logs that and still succeeds, so the order
  // of the two deletes does not matter.
  EXPECT_TRUE(logged("pd decap nh not initialized"));
  for (ifl_t *u : units) EXPECT_EQ(pimd_iflconfig(d, u, IFOP_DELETE, nullptr, &gone), 0);
}

// A backup replaying the master's family request gives the unit's
// decapsulation next hop the index of the request's object {5, 0}, the
// one the master's family information names.
TEST_F(tunnel_units, APimDecapsulationBackupTakesTheMastersIndex) {
  // The unit is added as a master, outside any replay. Only the family request is replayed,
  // because that is the request that makes the next hop.
  ifd_t *d = device(13);
  std::vector<uint8_t> rec(16, 0);
  rec[0] = 16, rec[1] = 18, rec[13] = 2;
  ifl_t *l = nullptr, *gone = nullptr;
  ASSERT_EQ(add(pimd_iflconfig, d, &rec, &l, 0, 0, 4730), 0);
  struct if_idx_obj objs[IFF_ADDI_OBJS] = {};
  objs[0] = {TUN_ADDI_FAMILY_NH_KIND, 0, 4604};
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *v4 = nullptr, *out = nullptr;
  int err = EINVAL;
  {
    // The kind of request must be the family's. Reading a family's object during a unit request
    // stops the system, as the death test below shows.
    replicated_request rq(RTCB_TYPE_IFF, IFOP_ADD, objs);
    err = pimd_iffconfig(l, nullptr, IFOP_ADD, &fr, &v4, 0);
  }
  ASSERT_EQ(err, 0);
  struct if_idx_obj obj = {};
  EXPECT_EQ(pimd_iffinfo(IFOP_ADD, v4, nullptr, &obj), 0);
  EXPECT_EQ(obj.io_kind, TUN_ADDI_FAMILY_NH_KIND);
  // The index given by the master comes back in the backup's own information, so both engines name
  // the next hop alike.
  EXPECT_EQ(obj.io_value, 4604u);
  ASSERT_EQ(pimd_iffconfig(l, v4, IFOP_DELETE, nullptr, &out, 0), 0);
  EXPECT_EQ(pimd_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

// The rewrite of a GRE next hop for other families: cookies first for
// op 2 on a unicast next hop, then the unit's header with the protocol.
TEST_F(tunnel_units, GreNextHopRewrite) {
  // Other families ask for this header when they send through a GRE unit. The operation decides if
  // there is a rewrite at all and if it starts with the cookies.
  ifd_t *d = device(13);
  const auto rec = tunnel_record(kSrc, kDst);
  ifl_t *l, *gone;
  ASSERT_EQ(add(gre_iflconfig, d, &rec, &l), 0);
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  // Only the link from next hop to family to unit is followed, so a family and a next hop on the
  // stack are enough.
  iff_t f{};
  f.iff_ifl = l;
  rnh_t nh{};
  nh.rnh_iff = &f;
  struct {
    int op;
    uint8_t type;
    int len;
  } rows[] = {{1, RNH_UNICAST, 0}, {3, RNH_UNICAST, 0}, {2, RNH_LOCAL, 0}, {2, RNH_UNICAST, 4 + t->tun_hdrlen},
              {4, RNH_LOCAL, t->tun_hdrlen}};
  for (auto &r : rows) {
    // One number for both fields of the row, the operation in the hundreds and above.
    SCOPED_TRACE(r.op * 100 + r.type);
    nh.rnh_type = r.type;
    void *out = nullptr;
    ASSERT_EQ(gre_rnh_getrewrite(&nh, r.op, &out, 0x86dd), r.len);
    if (r.len == 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    const auto *b = static_cast<const uint8_t *>(out);
    // The 4 cookie bytes are two 16-bit values in network order, decapsulation first, and come
    // with operation 2 only.
    const unsigned n = r.op == 2 ? 4 : 0;
    if (n != 0) {
      EXPECT_EQ(ipt::get16(b), t->tun_decaps_cookie);
      EXPECT_EQ(ipt::get16(b + 2), t->tun_encaps_cookie);
    }
    EXPECT_EQ(0, memcmp(b + n, t->tun_hdr, 20)) << "the outer header";
    // The type is written into the rewrite, behind the outer 20 bytes and the first two GRE bytes.
    // The comparison above therefore stops at the outer header.
    EXPECT_EQ(ipt::get16(b + n + 22), 0x86dd) << "the protocol type";
  }
  EXPECT_EQ(gre_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

// ------------------------------------------------------------ PIM register encapsulation units

namespace {

// A PIM encapsulation unit's record: template src -> the rendezvous point
// dst over proto, the PIM header bytes, the decapsulation key length and
// the transport table.
std::vector<uint8_t> pime_unit_record(const uint8_t *src, const uint8_t *dst, uint8_t proto = 103,
                                      std::vector<uint8_t> pim = {}, uint8_t keybits = 0, uint16_t table = 0) {
  // Same layout as pime_record but without a name, so the template starts at offset 12. Byte 4 is
  // the key length; 0 leaves it to the parser.
  std::vector<uint8_t> r = {0, 18, 1, 0, keybits, 0, 0, 0, 131, 0, 20, static_cast<uint8_t>(pim.size())};
  uint8_t t[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, proto};
  memcpy(t + 12, src, 4);
  memcpy(t + 16, dst, 4);
  r.insert(r.end(), t, t + 20);
  r.insert(r.end(), pim.begin(), pim.end());
  r.resize(r.size() + 2);
  memcpy(&r[r.size() - 2], &table, 2);
  r[0] = static_cast<uint8_t>(r.size() < 32 ? 32 : r.size());
  r.resize(r[0]);
  return r;
}

struct mbuf *packet(const std::vector<uint8_t> &b) {
  return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
}

// An inner IPv4 packet of len bytes from src to dst with a TOS.
std::vector<uint8_t> inner(const uint8_t *src, const uint8_t *dst, size_t len = 60, uint8_t tos = 0) {
  // The payload is a fixed pattern. The header copied over it has a zero checksum field, which the
  // sum below depends on.
  std::vector<uint8_t> p(len, 0x5a);
  const uint8_t h[20] = {0x45, tos, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, 0, 64, 17};
  memcpy(p.data(), h, 20);
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  const uint16_t c = ipt::cksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  return p;
}

}  // namespace

// The units are told apart by their whole header, not only by their endpoints. Two units to one
// rendezvous point can therefore exist side by side and share the tunnel route.
TEST_F(tunnel_units, PimEncapsulationUnitsAddShareAndRefuse) {
  load_tunnel_modules();
  ifd_t *d = device();
  const uint8_t zero[4] = {};
  // A missing table gives ENOMEM here, while a GRE unit answers the same mistake with EINVAL.
  struct {
    const char *what;
    std::vector<uint8_t> rec;
    bool no_record;
    int err;
  } refused[] = {
      {"no record", {}, true, EDESTADDRREQ},
      {"no rendezvous point", pime_unit_record(kSrc, zero), false, EDESTADDRREQ},
      {"missing transport table", pime_unit_record(kSrc, kDst, 103, {}, 0, 77), false, ENOMEM},
      {"key length 105", pime_unit_record(kSrc, kDst, 103, {}, 105), false, EINVAL},
      {"protocol 4", pime_unit_record(kSrc, kDst, 4), false, EINVAL},
  };
  for (auto &r : refused) {
    SCOPED_TRACE(r.what);
    ifl_t *l;
    EXPECT_EQ(add(pime_iflconfig, d, r.no_record ? nullptr : &r.rec, &l), r.err);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(clone_of(kDst), nullptr) << "a refused unit leaves no tunnel route";
  }
  const auto v2 = pime_unit_record(kSrc, kDst), v1 = pime_unit_record(kSrc, kDst, 2);
  ifl_t *a, *b, *dup, *gone;
  // Asks for 1400, below the path's 1500, so a later path MTU of 1300 can be seen to take over.
  ASSERT_EQ(add(pime_iflconfig, d, &v2, &a, 0, 1400), 0);
  EXPECT_EQ(a->ifl_link_type, 8);
  EXPECT_EQ(a->ifl_encap, 21);
  EXPECT_EQ(a->ifl_status & 0x10, 0x10u);
  EXPECT_EQ(a->ifl_mtu, 1400u);
  EXPECT_EQ(add(pime_iflconfig, d, &v2, &dup), EADDRINUSE) << "the same tree key";
  // Version 1 has other PIM bytes: another key, the same tunnel route.
  ASSERT_EQ(add(pime_iflconfig, d, &v1, &b, 0, 50), 0);
  // The configured 50 is raised to 96, and a path MTU of 1300 leaves it there.
  EXPECT_EQ(b->ifl_mtu, 96u) << "the floor";
  struct if_tunnel *ta = if_tunnel_ptr_from_ifl_ptr(a), *tb = if_tunnel_ptr_from_ifl_ptr(b);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(ta->tun_route, tb->tun_route);
  EXPECT_EQ(ta->tun_hdr[9], 103);
  EXPECT_EQ(tb->tun_hdr[9], 2);
  // First byte of the PIM header: 0x21 is version 2 with type 1, and 0x14 the start of the version
  // 1 form, chosen by the protocol in the record.
  EXPECT_EQ(ta->tun_hdr[20], 0x21);
  EXPECT_EQ(tb->tun_hdr[20], 0x14);
  // A learned path MTU lowers the unit and its family, never below 96.
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *fa = nullptr, *out = nullptr;
  ASSERT_EQ(pime_iffconfig(a, nullptr, IFOP_ADD, &fr, &fa, 0), 0);
  // The family loses 28 bytes to the encapsulation, 20 for the outer IPv4 header and 8 for the PIM
  // header.
  EXPECT_EQ(fa->iff_mtu, 1400u - 28);
  fr.ifr_af = 28;
  EXPECT_EQ(pime_iffconfig(a, nullptr, IFOP_ADD, &fr, &out, 0), EPROTONOSUPPORT);
  if_tunnel_pmtu(clone_of(kDst), 1300);
  EXPECT_EQ(a->ifl_mtu, 1300u);
  EXPECT_EQ(fa->iff_mtu, 1300u - 28);
  EXPECT_EQ(b->ifl_mtu, 96u);
  // A family MTU is configured with the header added.
  fr.ifr_af = AF_INET;
  fr.ifr_mtu = 1000;
  ASSERT_EQ(pime_iffconfig(a, fa, IFOP_CHANGE, &fr, &out, 0), 0);
  // The family asked for 1000, so the unit is set to 1000 + 28 and the family ends up with just
  // what it wanted.
  EXPECT_EQ(a->ifl_mtu, 1028u);
  EXPECT_EQ(fa->iff_mtu, 1000u);
  // A unit with a family keeps its header and stays.
  const auto moved = pime_unit_record(kSrc, kDst2);
  iflconfig_req cr{};
  cr.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(moved.data()));
  // The new header would change what the family sends, so the family has to go first. The same
  // request succeeds a few lines below.
  EXPECT_EQ(pime_iflconfig(d, a, IFOP_CHANGE, &cr, &dup), EBUSY);
  EXPECT_EQ(pime_iflconfig(d, a, IFOP_DELETE, nullptr, &gone), EISCONN);
  ASSERT_EQ(pime_iffconfig(a, fa, IFOP_DELETE, nullptr, &out, 0), 0);
  // Without families it moves: a new tunnel route, the old one kept for b.
  ASSERT_EQ(pime_iflconfig(d, a, IFOP_CHANGE, &cr, &dup), 0);
  EXPECT_NE(clone_of(kDst2), nullptr);
  EXPECT_EQ(0, memcmp(&ta->tun_hdr[16], kDst2, 4));
  // b still uses the old route, so moving a away must not delete it.
  EXPECT_NE(clone_of(kDst), nullptr);
  const auto onto_b = pime_unit_record(kSrc, kDst, 2);
  cr.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(onto_b.data()));
  EXPECT_EQ(pime_iflconfig(d, a, IFOP_CHANGE, &cr, &dup), EADDRINUSE) << "b's key";
  // The flags follow the engine's own mask: a backup's keeps the
  // compression bit, a master's drops it.
  iflconfig_req fl{};
  // One status bit, sent twice in the same request: first as a master, then in a replayed change.
  fl.ilr_status = 0x00200000;
  ASSERT_EQ(pime_iflconfig(d, a, IFOP_CHANGE, &fl, &dup), 0);
  EXPECT_EQ(a->ifl_status & 0x00200000, 0u);
  {
    struct if_idx_obj objs[IFL_ADDI_OBJS] = {};
    // Lasts for this one change. The unit is checked after the block, with the bit then kept.
    replicated_request rq(RTCB_TYPE_IFL, IFOP_CHANGE, objs);
    ASSERT_EQ(pime_iflconfig(d, a, IFOP_CHANGE, &fl, &dup), 0);
  }
  EXPECT_NE(a->ifl_status & 0x00200000, 0u);
  EXPECT_EQ(pime_iflconfig(d, a, IFOP_DELETE, nullptr, &gone), 0);
  EXPECT_EQ(clone_of(kDst2), nullptr);
  EXPECT_EQ(pime_iflconfig(d, b, IFOP_DELETE, nullptr, &gone), 0);
  EXPECT_EQ(clone_of(kDst), nullptr);
  EXPECT_EQ(if_pime_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
}

// A sending unit can also have a route for Register packets that come in. The option is switched
// by ilr_byte_d, and the key length in the record says how much of the header the route compares.
TEST_F(tunnel_units, PimEncapsulationDecapsulationRoute) {
  ifd_t *d = device();
  struct rtb *rtb = rt_table_get(AF_INET_CODE, 0);
  // Builds the key from the header the unit has stored, so it follows the unit through a change,
  // and finds the route of that unit at the given length.
  auto route_of = [&](ifl_t *l, uint16_t bits) -> rtentry_t * {
    uint8_t key[13] = {};
    const struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
    EXPECT_EQ(ip_prefix_extract(28, t->tun_hdr, bits, key), 0);
    return rtb->rtb_ops->rn_find(rtb, bits, key, TUN_DECAPS_RTT, l->ifl_index, 0, 0);
  };
  const auto rec = pime_unit_record(kSrc, kDst, 103, {}, 40);
  iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(rec.data()));
  r.ilr_subunit = 900;
  // Bit 15 marks the option byte as present in the request; without it the byte is not looked at.
  r.ilr_word_h = 0x8000;
  r.ilr_byte_d = PIME_OPT_DECAPS;
  ifl_t *l = nullptr, *out, *gone;
  ASSERT_EQ(pime_iflconfig(d, nullptr, IFOP_ADD, &r, &l), 0);
  rtentry_t *rt = route_of(l, 80);
  ASSERT_NE(rt, nullptr) << "a key length of 40 is raised to 80";
  ASSERT_NE(rt->rt_nh, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_LOCAL);
  EXPECT_EQ(rt->rt_nh->rnh_ifl_index, l->ifl_index);
  // A longer key: the route is replaced, its next hop kept.
  const rnh_t *nh = rt->rt_nh;
  const auto longer = pime_unit_record(kSrc, kDst, 103, {}, 96);
  r.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(longer.data()));
  ASSERT_EQ(pime_iflconfig(d, l, IFOP_CHANGE, &r, &out), 0);
  // Looked up at both lengths: the old route must be gone, or packets could still match the
  // shorter key.
  EXPECT_EQ(route_of(l, 80), nullptr);
  ASSERT_NE(route_of(l, 96), nullptr);
  // Routes in use keep a valid target, because the next hop outlives the route it was made for.
  EXPECT_EQ(route_of(l, 96)->rt_nh, nh);
  // The option given off removes it; without bit 15 the option stays.
  r.ilr_addr = nullptr;
  r.ilr_byte_d = 0;
  r.ilr_word_h = 0;
  // The option byte is 0 but bit 15 is clear, so this request says nothing about the option and
  // the route stays.
  ASSERT_EQ(pime_iflconfig(d, l, IFOP_CHANGE, &r, &out), 0);
  EXPECT_NE(route_of(l, 96), nullptr);
  r.ilr_word_h = 0x8000;
  ASSERT_EQ(pime_iflconfig(d, l, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(route_of(l, 96), nullptr);
  r.ilr_byte_d = PIME_OPT_DECAPS;
  // The option is switched on again without a record, so the key length of 96 comes from the unit
  // itself.
  ASSERT_EQ(pime_iflconfig(d, l, IFOP_CHANGE, &r, &out), 0);
  ASSERT_NE(route_of(l, 96), nullptr);
  // Register packets the route takes reach the unit's family.
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *f = nullptr, *fout;
  ASSERT_EQ(pime_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  const uint32_t before = pim_input_stats.pis_packets;
  // Uses the unit's own header as a received one: 28 bytes in front of a 60-byte packet, 88 in
  // all, which fits the low length byte.
  std::vector<uint8_t> reg(if_tunnel_ptr_from_ifl_ptr(l)->tun_hdr, if_tunnel_ptr_from_ifl_ptr(l)->tun_hdr + 28);
  const auto data = inner(kSrc, kDst2);
  reg.insert(reg.end(), data.begin(), data.end());
  reg[2] = 0, reg[3] = static_cast<uint8_t>(reg.size());
  rnh_t *via = route_of(l, 96)->rt_nh;
  EXPECT_EQ(via->rnh_output(via, m_devget(reg.data(), static_cast<int>(reg.size()), 0, 0, nullptr), 1), 0);
  EXPECT_EQ(pim_input_stats.pis_packets - before, 1u);
  // The family goes first, as the unit cannot be deleted while it has one.
  ASSERT_EQ(pime_iffconfig(l, f, IFOP_DELETE, nullptr, &fout, 0), 0);
  ASSERT_EQ(pime_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  EXPECT_EQ(rtb->rtb_ops->rn_find(rtb, 96, reg.data(), TUN_DECAPS_RTT, 0, 0, 0), nullptr);
}

// The family sends through the unit's header to the rendezvous point.
TEST_F(tunnel_units, PimEncapsulationOutputAndRewrite) {
  // Only the covering route's hop exists at this point, and it is the one the unit sends by.
  for (rnh_t &nh : nhs_) nh.rnh_output = capture;
  ifd_t *d = device();
  const auto rec = pime_unit_record(kSrc, kDst, 103, {0, 0, 0, 0, 0xc0});
  ifl_t *l, *gone;
  // A small MTU of 200 leaves the family 172, so a 400-byte packet is enough to need fragments.
  ASSERT_EQ(add(pime_iflconfig, d, &rec, &l, 0, 200), 0);
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *f = nullptr, *fout;
  ASSERT_EQ(pime_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  EXPECT_EQ(f->iff_mtu, 172u);
  rnh_t *nh = nullptr, *again = nullptr;
  EXPECT_EQ(f->iff_procs->nhrequest(nullptr, f, RNH_MULTIRT, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh),
            EPFNOSUPPORT);
  EXPECT_EQ(f->iff_procs->nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &nh), EINVAL)
      << "a label";
  ASSERT_EQ(f->iff_procs->nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  ASSERT_EQ(f->iff_procs->nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &again), 0);
  // The family has a single way out, so further requests return the same next hop instead of a new
  // one.
  EXPECT_EQ(nh, again) << "one next hop";
  EXPECT_EQ(nh->rnh_flags & RNHF_RELEASE, RNHF_RELEASE) << "held by its references only";
  const struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  const uint8_t group[4] = {232, 1, 1, 1}, host[4] = {198, 51, 100, 77};
  // The checks that hold for a packet sent whole. A fatal failure ends only this lambda, so the
  // calls after it still run.
  auto check = [&](const std::vector<uint8_t> &o, size_t inner_len, uint8_t tos) {
    ASSERT_EQ(o.size(), 28 + inner_len);
    EXPECT_EQ(ipt::get16(&o[2]), o.size());
    EXPECT_EQ(o[1], tos) << "the inner TOS";
    EXPECT_EQ(o[9], 103);
    EXPECT_EQ(ipt::cksum(o.data(), 20), 0) << "outer checksum";
    EXPECT_EQ(0, memcmp(&o[16], kDst, 4));
    EXPECT_EQ(o[20], 0x21);
    EXPECT_EQ(o[21], 0);
    EXPECT_EQ(o[24], 0xc0) << "Border and Null-Register kept";
    EXPECT_EQ(ipt::cksum(&o[20], 8), 0) << "the checksum covers the 8 header bytes only";
  };
  // A local packet and a multicast one go out whole.
  g_out.clear();
  g_out_result = 0;
  auto p = inner(host, group, 60, 0x28);
  // The last argument tells where the packet comes from: 0 for a local one, 1 for a forwarded one.
  EXPECT_EQ(pime_nhoutput(nh, packet(p), 0), 0);
  ASSERT_EQ(g_out.size(), 1u);
  check(g_out[0], 60, 0x28);
  EXPECT_EQ(0, memcmp(&g_out[0][28], p.data(), p.size()));
  g_out.clear();
  // Multicast output goes through the family without a next hop, must give the same bytes and has
  // its own counter.
  EXPECT_EQ(pime_moutput(f, packet(p), nullptr), 0);
  ASSERT_EQ(g_out.size(), 1u);
  check(g_out[0], 60, 0x28);
  EXPECT_EQ(t->tun_mcast_opackets, 1u);
  // Longer than the family MTU: fragments, each behind the header.
  g_out.clear();
  auto big = inner(host, group, 400);
  // The inner payload of 380 bytes is cut into pieces of 152, the 172 less a 20-byte header: 152,
  // 152 and 76. The largest packet is 28 + 172 = 200 bytes, exactly the unit's MTU.
  EXPECT_EQ(pime_nhoutput(nh, packet(big), 0), 0);
  ASSERT_GE(g_out.size(), 3u);
  for (const auto &o : g_out) {
    EXPECT_LE(o.size(), 200u);
    EXPECT_EQ(o[20], 0x21);
    EXPECT_EQ(ipt::cksum(o.data(), 20), 0);
  }
  // Data from the rendezvous point is dropped without a word.
  g_out.clear();
  const uint32_t drops = d->ifd_output_drops;
  // The source is the tunnel's own far end. Sending it back would return the rendezvous point its
  // own data, so it is dropped, counted as a drop and reported as success.
  EXPECT_EQ(pime_nhoutput(nh, packet(inner(kDst, group)), 1), 0);
  EXPECT_EQ(pime_moutput(f, packet(inner(kDst, group)), nullptr), 0);
  EXPECT_TRUE(g_out.empty());
  EXPECT_EQ(d->ifd_output_drops - drops, 2u);
  // Rewrites: op 2 leads with the cookies, op 0 is the header itself.
  void *rw = nullptr;
  EXPECT_EQ(pime_getrewrite(nh, 1, &rw), 0);
  EXPECT_EQ(pime_getrewrite(nh, 3, &rw), 0);
  // 4 bytes of cookies and the 28 bytes of headers.
  ASSERT_EQ(pime_getrewrite(nh, 2, &rw), 32);
  const auto *b = static_cast<const uint8_t *>(rw);
  EXPECT_EQ(ipt::get16(b), t->tun_decaps_cookie);
  EXPECT_EQ(ipt::get16(b + 2), t->tun_encaps_cookie);
  EXPECT_EQ(0, memcmp(b + 4, t->tun_hdr, 28));
  ASSERT_EQ(pime_getrewrite(nh, 0, &rw), 28);
  // The pointer leads to the unit's stored header, not to a copy, so it must not be used after the
  // unit is changed or deleted.
  EXPECT_EQ(rw, t->tun_hdr);
  // A down unit sends nothing.
  l->ifl_status |= 0x2;
  EXPECT_EQ(pime_nhoutput(nh, packet(p), 0), ENETDOWN);
  // The down bit comes off again so that the unit is back in its normal state for the deletes.
  l->ifl_status &= ~0x2u;
  // The next hop is released before its family is deleted.
  f->iff_procs->nhfree(nh);
  ASSERT_EQ(pime_iffconfig(l, f, IFOP_DELETE, nullptr, &fout, 0), 0);
  ASSERT_EQ(pime_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

// A tunnel route through a multicast next hop keeps the unit up but
// carries nothing: forwarded packets are answered with host unreachable.
TEST_F(tunnel_units, PimEncapsulationThroughAMulticastNextHop) {
  // SetUp has put a unicast route there, which is exchanged for one with a multicast hop. parent_
  // takes the new route, so TearDown still removes the right one.
  rt_delete(rtb_, parent_);
  rnh_t *mcast = hop(1500);
  mcast->rnh_type = RNH_MULTIRT;
  parent_ = rt_add(rtb_, 24, kNet, 0, RTT_USER, 0, 0, mcast, nullptr);
  ASSERT_NE(parent_, nullptr);
  // The senders' network, reached by unicast.
  const uint8_t senders[4] = {203, 0, 113, 0}, sender[4] = {203, 0, 113, 8}, group[4] = {232, 1, 1, 1};
  // An error message needs a way back to the sender, and the tunnel's own covering route does not
  // include that network.
  rtentry_t *back = rt_add(rtb_, 24, senders, 0, RTT_USER, 0, 0, hop(1500), nullptr);
  ASSERT_NE(back, nullptr);
  ifd_t *d = device();
  const auto rec = pime_unit_record(kSrc, kDst);
  ifl_t *l, *gone;
  ASSERT_EQ(add(pime_iflconfig, d, &rec, &l), 0);
  EXPECT_EQ(l->ifl_status & 0x9, 0u) << "up through the multicast next hop";
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *f = nullptr, *fout;
  ASSERT_EQ(pime_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  rnh_t *nh = nullptr;
  ASSERT_EQ(f->iff_procs->nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  icmptest::calls().clear();
  // A forwarded packet has its sender told by ICMP, and the call itself returns 0. A local sender
  // gets the error as the return value instead.
  EXPECT_EQ(pime_nhoutput(nh, packet(inner(sender, group)), 1), 0);
  ASSERT_EQ(icmptest::calls().size(), 1u);
  EXPECT_EQ(icmptest::calls()[0], (icmptest::call{3, 1, 0, 0})) << "host unreachable";
  EXPECT_EQ(pime_nhoutput(nh, packet(inner(sender, group)), 0), EHOSTUNREACH) << "a local packet";
  EXPECT_EQ(pime_moutput(f, packet(inner(sender, group)), nullptr), EHOSTUNREACH);
  f->iff_procs->nhfree(nh);
  ASSERT_EQ(pime_iffconfig(l, f, IFOP_DELETE, nullptr, &fout, 0), 0);
  ASSERT_EQ(pime_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  // TearDown knows only parent_, so this extra route is removed here.
  rt_delete(rtb_, back);
}

// ------------------------------------------------------------ multicast tunnel units

namespace {
// The group lies within 232/8, and kGroups is the network used for the route to it.
constexpr uint8_t kGroup[4] = {232, 1, 1, 1}, kGroups[4] = {232, 0, 0, 0};

// A multicast tunnel unit's record: GRE from src to the group dst, the
// GRE header bytes and the two tables.
std::vector<uint8_t> mt_record(const uint8_t *src, const uint8_t *dst, std::vector<uint8_t> gre = {},
                               uint16_t table = 0) {
  // The same record as a GRE unit's; what makes it a multicast tunnel is the group as far end and
  // the function it is given to.
  return tunnel_record(src, dst, gre, 0, table, 47);
}
}  // namespace

// The channel deletes a unit delete asks of the engines, while a case
// records them.
namespace mtchan {
// The arguments of one channel delete that matter to the test; the device index is left out.
struct call {
  uint32_t ifl, channel, index;
  struct pfe_peer *peer;
  uint32_t slot;
};
// Off by default, so the other tests in this program get the real function.
bool recording = false;
std::vector<call> calls;
}  // namespace mtchan
// With the linker's wrap option, calls to the function go to the __wrap_ version, and the __real_
// name reaches the original. Both must keep the original's signature.
extern "C" int __real_if_msg_ifl_channel_delete(uint32_t ifl_index, uint32_t channel, uint32_t channel_index,
                                                struct pfe_peer *peer, uint32_t slot, uint32_t ifd_index);
extern "C" int __wrap_if_msg_ifl_channel_delete(uint32_t ifl_index, uint32_t channel, uint32_t channel_index,
                                                struct pfe_peer *peer, uint32_t slot, uint32_t ifd_index) {
  // Passing through when not recording is what keeps the replacement invisible to the rest of the
  // program.
  if (!mtchan::recording) return __real_if_msg_ifl_channel_delete(ifl_index, channel, channel_index, peer, slot, ifd_index);
  mtchan::calls.push_back({ifl_index, channel, channel_index, peer, slot});
  return 0;
}

// Deleting a multicast tunnel unit tells every attached engine to delete
// the tunnel's channel (its encapsulation index); a unit without
// encapsulation has no channel to delete.
TEST_F(tunnel_units, DeletingAMulticastTunnelUnitDeletesItsChannelOnEachAttachedEngine) {
  load_tunnel_modules();
  rtentry_t *groups = rt_add(rtb_, 8, kGroups, 0, RTT_USER, 0, 0, hop(1500), nullptr);
  ASSERT_NE(groups, nullptr);
  // Engines of one peer type: two attached, one still attaching.
  constexpr int kType = 10;
  // Both tables are global. They are saved here and restored at the end, as the replacements are
  // locals of this test.
  const struct peertype_entry saved_type = peertype_info[kType];
  struct pfe_peer **saved_row = pfe_peers[kType];
  static const struct peertype_attr attr = {0, 4};
  peertype_info[kType] = {nullptr, &attr};
  struct pfe_peer engines[3] = {};
  // The second place is empty on purpose: a walk over the row must step over the gap and still
  // reach the engines behind it.
  struct pfe_peer *row[4] = {&engines[0], nullptr, &engines[1], &engines[2]};
  engines[0].peer_attach_state = engines[1].peer_attach_state = PFE_ATTACH_ATTACHED;
  // Not in the attached state, so it must not be sent anything although it is in the row.
  engines[2].peer_attach_state = PFE_ATTACH_ATTACHED + 1;
  pfe_peers[kType] = row;

  ifd_t *d = device();
  d->ifd_media.ifm_fpc_slot = 3;
  const auto rec = mt_record(kSrc, kGroup);
  ifl_t *l = nullptr, *gone = nullptr;
  ASSERT_EQ(add(mt_iflconfig, d, &rec, &l), 0);
  const uint32_t unit = l->ifl_index;
  // Read while the unit exists; after the delete there is nothing left to read it from.
  const uint32_t channel = if_tunnel_ptr_from_ifl_ptr(l)->tun_encaps_cookie & TUN_COOKIE_MASK;
  mtchan::calls.clear();
  mtchan::recording = true;
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  // Two of the three engines were told, in the order of the row: the first and the one behind the
  // gap.
  ASSERT_EQ(mtchan::calls.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mtchan::calls[i].ifl, unit);
    EXPECT_EQ(mtchan::calls[i].channel, channel);
    EXPECT_EQ(mtchan::calls[i].index, 0u);
    EXPECT_EQ(mtchan::calls[i].peer, &engines[i]);
    EXPECT_EQ(mtchan::calls[i].slot, 3u) << "the device's engine slot";
  }

  mtchan::calls.clear();
  ifl_t *plain = nullptr;
  // No record and the flag for no encapsulation. Such a unit has no encapsulation index in use
  // that an engine could hold a channel for.
  ASSERT_EQ(add(mt_iflconfig, d, nullptr, &plain, MT_IFL_NOENCAP), 0);
  EXPECT_EQ(mt_iflconfig(d, plain, IFOP_DELETE, nullptr, &gone), 0);
  EXPECT_TRUE(mtchan::calls.empty()) << "no encapsulation, no channel";
  mtchan::recording = false;
  // Must happen before the function returns, since the row and the engines are on its stack.
  pfe_peers[kType] = saved_row;
  peertype_info[kType] = saved_type;
  rt_delete(rtb_, groups);
}

// A backup's multicast tunnel unit takes the master's cookies and the
// master's index of its decapsulation next hop, as the unit information
// names them ({4, 3}).
TEST_F(tunnel_units, AMulticastTunnelBackupTakesTheMastersIndexes) {
  load_tunnel_modules();
  // The route to the groups is needed for the unit to resolve its outer destination; the fixture's
  // /24 does not cover it.
  rtentry_t *groups = rt_add(rtb_, 8, kGroups, 0, RTT_USER, 0, 0, hop(1500), nullptr);
  ASSERT_NE(groups, nullptr);
  ifd_t *d = device(13);
  const auto rec = mt_record(kSrc, kGroup);
  struct if_idx_obj objs[IFL_ADDI_OBJS] = {};
  objs[0] = {4, 0, 91};
  objs[1] = {4, 1, 90};
  objs[2] = {4, TUN_ADDI_NH_PLAIN, 4801};
  ifl_t *l = nullptr, *gone = nullptr;
  int err;
  {
    // The add must run inside this block to see the replicated objects. The checks and the delete
    // come after it, as a master.
    replicated_request rq(RTCB_TYPE_IFL, IFOP_ADD, objs);
    err = add(mt_iflconfig, d, &rec, &l, 0, 0, 4717);
  }
  ASSERT_EQ(err, 0);
  const struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  EXPECT_EQ(t->tun_encaps_cookie, t->tun_cookie_base + (0xe000 | 91));
  EXPECT_EQ(t->tun_decaps_cookie, t->tun_cookie_base + (0xe000 | 90));
  // Looked up by the master's number alone, which shows both that the next hop was registered
  // under it and, below, whose it is.
  rnh_t *nh = nhid_lookup_idx(4801);
  ASSERT_NE(nh, nullptr) << "the master's index";
  EXPECT_EQ(nh->rnh_ifl_index, l->ifl_index) << "the unit's decapsulation next hop";
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  rt_delete(rtb_, groups);
}

// A multicast tunnel unit applies the TLVs of its add and change requests
// itself: its devices have no engine unit configuration to do it.
TEST_F(tunnel_units, MulticastTunnelUnitsTakeTheirRequestsTlvs) {
  load_tunnel_modules();
  rtentry_t *groups = rt_add(rtb_, 8, kGroups, 0, RTT_USER, 0, 0, hop(1500), nullptr);
  ASSERT_NE(groups, nullptr);
  ifd_t *d = device();
  // Counts the complaints about the malformed TLV. The block itself has no effect on the unit, so
  // the log line is the sign that it was read.
  auto zero_tlv_logs = [] {
    int n = 0;
    for (auto &[pri, text] : kmem::log()) n += text.find("Zero length TLV") != std::string::npos;
    return n;
  };
  uint8_t block[4] = {};  // one TLV too short to hold its own header
  ifd_devinfo_buf raw = {block, sizeof block, IFINFO_TLVS};
  const auto rec = mt_record(kSrc, kGroup);
  iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(rec.data()));
  r.ilr_subunit = 40;
  r.ilr_info = &raw;
  kmem::log().clear();
  ifl_t *l = nullptr, *gone;
  ASSERT_EQ(mt_iflconfig(d, nullptr, IFOP_ADD, &r, &l), 0);
  // Exactly one: the block is read, and not a second time by another part of the configuration.
  EXPECT_EQ(zero_tlv_logs(), 1);
  iflconfig_req ch{};
  ch.ilr_info = &raw;
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_CHANGE, &ch, &gone), 0);
  EXPECT_EQ(zero_tlv_logs(), 2);
  ch.ilr_info = nullptr;
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_CHANGE, &ch, &gone), 0);
  EXPECT_EQ(zero_tlv_logs(), 2) << "a request without TLVs";
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  rt_delete(rtb_, groups);
}

// Walks a multicast tunnel unit through refusals, sending, its decapsulation routes and the
// variant without encapsulation. The unit and its family are reused, so the parts build on each
// other.
TEST_F(tunnel_units, MulticastTunnelUnits) {
  load_tunnel_modules();
  rtentry_t *groups = rt_add(rtb_, 8, kGroups, 0, RTT_USER, 0, 0, hop(1500), nullptr);
  ASSERT_NE(groups, nullptr);
  for (rnh_t &nh : nhs_) nh.rnh_output = capture;
  ifd_t *d = device();
  const uint8_t zero[4] = {};
  // The destination must be a group and the source must be given: an empty one is EINVAL here,
  // while a GRE unit answers EADDRNOTAVAIL.
  struct {
    const char *what;
    std::vector<uint8_t> rec;
    bool no_record;
    uint32_t status;
    int err;
  } refused[] = {
      {"no record", {}, true, 0, EDESTADDRREQ},
      {"no group", mt_record(kSrc, zero), false, 0, EDESTADDRREQ},
      {"a unicast outer destination", mt_record(kSrc, kDst), false, 0, EINVAL},
      {"a non-default table", mt_record(kSrc, kGroup, {}, 7), false, 0, EINVAL},
      {"no source", mt_record(zero, kGroup), false, 0, EINVAL},
      {"a record without encapsulation", mt_record(kSrc, kGroup), false, MT_IFL_NOENCAP, EINVAL},
  };
  for (auto &r : refused) {
    SCOPED_TRACE(r.what);
    ifl_t *l;
    EXPECT_EQ(add(mt_iflconfig, d, r.no_record ? nullptr : &r.rec, &l, r.status), r.err);
    EXPECT_EQ(l, nullptr);
  }
  // The header asks for recursion 7, the full three bits, so a smaller value in a sent packet must
  // come from the output function.
  const auto rec = mt_record(kSrc, kGroup, {0x07, 0, 0, 0});
  ifl_t *l, *dup, *gone;
  ASSERT_EQ(add(mt_iflconfig, d, &rec, &l), 0);
  EXPECT_EQ(l->ifl_link_type, 7);
  EXPECT_EQ(l->ifl_encap, 22);
  EXPECT_EQ(l->ifl_status & 0x9, 0u) << "up: the (group, source) route resolves";
  EXPECT_EQ(l->ifl_mtu, 1500u);
  EXPECT_EQ(add(mt_iflconfig, d, &rec, &dup), EADDRINUSE);
  iffconfig_req fr{};
  fr.ifr_af = 28;
  iff_t *f = nullptr, *fout;
  EXPECT_EQ(mt_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), EPROTONOSUPPORT);
  fr.ifr_af = AF_INET;
  ASSERT_EQ(mt_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  // 20 bytes of outer IPv4 header and the plain GRE header of 4.
  EXPECT_EQ(f->iff_mtu, 1500u - 24);
  rnh_t *nh = nullptr;
  EXPECT_EQ(inmt_nhrequest(nullptr, f, RNH_MULTIRT, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), EPFNOSUPPORT);
  ASSERT_EQ(inmt_nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  EXPECT_EQ(nh->rnh_flags & RNHF_RELEASE, RNHF_RELEASE) << "held by its references only";

  // Output towards the group; an inner GRE packet's recursion is lowered.
  auto gre_inner = [&](uint8_t recursion) {
    auto p = inner(kSrc, kGroup, 60);
    p[9] = 47;
    p[20] = recursion;
    return p;
  };
  g_out.clear();
  g_out_result = 0;
  // A count of 0 allows no further tunnel around the packet, so it is refused. This is what stops
  // endless nesting.
  EXPECT_EQ(inmt_output(nh, packet(gre_inner(0)), 0), ETOOMANYREFS);
  EXPECT_TRUE(g_out.empty());
  struct mbuf *bound = packet(gre_inner(3));
  bound->m_pkthdr.nh_idx = l->ifl_index;  // as a reply to a packet the unit received
  bound->m_pkthdr.rcvif = l->ifl_index;
  EXPECT_EQ(inmt_output(nh, bound, 0), 0);
  ASSERT_EQ(g_out.size(), 1u);
  EXPECT_EQ(g_out_via, groups->rt_nh->rnh_iff->iff_ifl->ifl_index) << "it leaves by the group route's unit";
  EXPECT_EQ(g_out_rcvif, 0u) << "and was not received";
  EXPECT_EQ(g_out[0].size(), 24u + 60);
  EXPECT_EQ(g_out[0][9], 47);
  EXPECT_EQ(0, memcmp(&g_out[0][16], kGroup, 4));
  // The new outer header takes the inner count less one, so each level of nesting uses one up.
  EXPECT_EQ(g_out[0][20] & 7, 2) << "recursion 3 goes out as 2";
  EXPECT_EQ(ipt::get16(&g_out[0][22]), 0x0800);
  EXPECT_EQ(ipt::cksum(g_out[0].data(), 20), 0);
  // Each send looks the outer route up: a route for the group's GRE from
  // this source, added after the unit, takes the next packet, and when it
  // goes the group route takes them again.
  const uint8_t gre_from_src[9] = {232, 1, 1, 1, 192, 0, 2, 1, 47};
  rnh_t *special = hop(1500);
  special->rnh_output = capture;
  // The key is destination first and then source and protocol, in 72 bits: longer than the /8, so
  // it wins while it exists.
  rtentry_t *specific = rt_add(rtb_, 72, gre_from_src, 0, RTT_USER, 0, 0, special, nullptr);
  ASSERT_NE(specific, nullptr);
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "with the GRE route" : "without");
    g_out.clear();
    EXPECT_EQ(inmt_output(nh, packet(inner(kSrc, kGroup)), 0), 0);
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out_via, (present ? special : groups->rt_nh)->rnh_iff->iff_ifl->ifl_index);
    // Deleted in the first pass, so the second one must find the group route again. A unit that
    // remembered its route would still send by the special hop.
    if (present) rt_delete(rtb_, specific);
  }
  // Multicast output clears DF in the outer header.
  g_out.clear();
  // Set in the unit's stored header, so the output must clear the bit in what it sends.
  if_tunnel_ptr_from_ifl_ptr(l)->tun_hdr[6] |= 0x40;
  EXPECT_EQ(inmt_moutput(f, packet(inner(kSrc, kGroup)), nullptr), 0);
  ASSERT_EQ(g_out.size(), 1u);
  EXPECT_EQ(g_out[0][6] & 0x40, 0);
  EXPECT_EQ(g_out[0][20] & 7, 7) << "multicast output recurses 7 deep";
  void *rw = nullptr;
  // Cookies of 4 bytes, then 20 for IPv4 and 4 for GRE.
  EXPECT_EQ(inmt_getrewrite(nh, 2, &rw), 4 + 24) << "the cookies, then the header";

  // Decapsulation routes through the family.
  const uint8_t key[9] = {192, 0, 2, 1, 232, 1, 1, 1, 47};
  rtentry_t *rt = nullptr;
  // Four refusals, one wrong argument each: a next hop type that is not local, a route type other
  // than 9, flags of 0, and a unit that does not exist.
  EXPECT_EQ(inmt_rtrequest(rtb_, IFOP_ADD, 72, key, 9, l->ifl_index, RNH_UNICAST, 8, nullptr, &rt), EADDRNOTAVAIL);
  EXPECT_EQ(inmt_rtrequest(rtb_, IFOP_ADD, 72, key, 7, l->ifl_index, RNH_LOCAL, 8, nullptr, &rt), EADDRNOTAVAIL);
  EXPECT_EQ(inmt_rtrequest(rtb_, IFOP_ADD, 72, key, 9, l->ifl_index, RNH_LOCAL, 0, nullptr, &rt), EINVAL);
  EXPECT_EQ(inmt_rtrequest(rtb_, IFOP_ADD, 72, key, 9, 12345, RNH_LOCAL, 8, nullptr, &rt), EINVAL);
  ASSERT_EQ(inmt_rtrequest(rtb_, IFOP_ADD, 72, key, 9, l->ifl_index, RNH_LOCAL, 8, nullptr, &rt), 0);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_nh->rnh_type, RNH_LOCAL);
  // The next hop names the unit, which is how a received packet finds its way to it.
  EXPECT_EQ(rt->rt_nh->rnh_ifl_index, l->ifl_index);
  EXPECT_EQ(rt->rt_flags, RTF_COUNTERS) << "the route's flags";
  EXPECT_EQ(rt->rt_owner, 0u);
  EXPECT_EQ(inmt_rtrequest(rtb_, IFOP_ADD, 72, key, 9, l->ifl_index, RNH_LOCAL, 8, nullptr, &rt), EEXIST);
  // Adding twice is refused, but a change of the existing route is accepted.
  EXPECT_EQ(inmt_rtrequest(rtb_, IFOP_CHANGE, 72, key, 9, l->ifl_index, RNH_LOCAL, 8, nullptr, &rt), 0);
  // The family still holds the unit. It must go first, and it takes the route added above along.
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), EISCONN);
  inmt_nhfree(nh);
  ASSERT_EQ(mt_iffconfig(l, f, IFOP_DELETE, nullptr, &fout, 0), 0);
  EXPECT_EQ(rtb_->rtb_ops->rn_find(rtb_, 72, key, TUN_DECAPS_RTT, l->ifl_index, 0, 0), nullptr)
      << "the family takes its routes along";
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);

  // No encapsulation: no header, no route; multicast output comes back in.
  iflconfig_req r{};
  // Made without a record, so the unit has no group, no tunnel route and nothing to put in front
  // of a packet.
  r.ilr_subunit = 77;
  r.ilr_status = MT_IFL_NOENCAP;
  ASSERT_EQ(mt_iflconfig(d, nullptr, IFOP_ADD, &r, &l), 0);
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(l)->tun_route, nullptr);
  ASSERT_EQ(mt_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  ASSERT_EQ(inmt_nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  // Unicast output has no header to use and refuses. The rewrite is empty for the same reason.
  EXPECT_EQ(inmt_output(nh, packet(inner(kSrc, kGroup)), 0), EPROTONOSUPPORT);
  EXPECT_EQ(inmt_getrewrite(nh, 2, &rw), 0);
  EXPECT_EQ(mt_ifoutput(l, packet(inner(kSrc, kGroup)), htons(0x0800), 7), EPROTONOSUPPORT);
  const auto rec2 = mt_record(kSrc, kGroup);
  iflconfig_req cr{};
  cr.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(rec2.data()));
  // A unit made without encapsulation stays that way: a record in a change is refused, as it was
  // in an add with this flag.
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_CHANGE, &cr, &dup), EINVAL);
  inmt_nhfree(nh);
  ASSERT_EQ(mt_iffconfig(l, f, IFOP_DELETE, nullptr, &fout, 0), 0);
  EXPECT_EQ(mt_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  EXPECT_STREQ(mt_device.ifd_name, "mtun");
  EXPECT_EQ(mt_device.ifd_media.ifd_link, 18);
  EXPECT_EQ(mt_device.ifd_media_type, 12);
  EXPECT_NE(ifd_add_find(3, "mt-"), nullptr);
  EXPECT_EQ(if_mt_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  // Removed last, after the units that resolved through it.
  rt_delete(rtb_, groups);
}

using tunnel_unitsDeathTest = tunnel_units;

// Decapsulation routes whose table has gone are a broken invariant.
// A unit's master index read while a family request is replayed (or the
// other way round) is a broken invariant.
// Raw TLVs in a unit request are the master's replicated information: the
// master refuses them on the PIM units, a backup's PIM encapsulation add
// needs them, and a backup's multicast tunnel add needs its replicated
// indexes. Every unit made carries its statistics kind word.
TEST_F(tunnel_units, UnitAddsTakeRawTlvsAndReplicationOnlyAsTheirRoleAllows) {
  load_tunnel_modules();
  rtentry_t *groups = rt_add(rtb_, 8, kGroups, 0, RTT_USER, 0, 0, hop(1500), nullptr);
  ASSERT_NE(groups, nullptr);
  // Eight zero bytes. Their content does not matter here, only that the request has a raw TLV
  // block.
  uint8_t block[8] = {};
  ifd_devinfo_buf raw = {block, sizeof block, IFINFO_TLVS};
  std::vector<uint8_t> pd(16, 0);
  pd[0] = 16, pd[1] = 18, pd[13] = 2;
  const auto pe = pime_unit_record(kSrc, kDst), mt = mt_record(kSrc, kGroup);
  const auto gre = tunnel_record(kSrc, kDst, {0, 0, 0, 0}), ipip = tunnel_record(kSrc, kDst);
  using config_fn = int (*)(ifd_t *, ifl_t *, int, iflconfig_req *, ifl_t **);
  // Each row combines a kind with a role and what the request brings along. The PIM kinds look at
  // the TLV block, the multicast kind at the replicated indexes, and the last two rows are plain
  // adds.
  const struct {
    const char *what;
    config_fn fn;
    const std::vector<uint8_t> *rec;
    bool backup, with_tlvs, with_replication;
    int err;
  } rows[] = {
      {"pimd, master, raw TLVs", pimd_iflconfig, &pd, false, true, false, EINVAL},
      {"pimd, master", pimd_iflconfig, &pd, false, false, false, 0},
      {"pimd, backup, raw TLVs", pimd_iflconfig, &pd, true, true, true, 0},
      {"pime, master, raw TLVs", pime_iflconfig, &pe, false, true, false, EINVAL},
      {"pime, master", pime_iflconfig, &pe, false, false, false, 0},
      {"pime, backup, no raw TLVs", pime_iflconfig, &pe, true, false, true, EINVAL},
      {"pime, backup, raw TLVs", pime_iflconfig, &pe, true, true, true, 0},
      {"mt, backup, nothing replicated", mt_iflconfig, &mt, true, false, false, EINVAL},
      {"mt, backup", mt_iflconfig, &mt, true, false, true, 0},
      {"mt, master", mt_iflconfig, &mt, false, false, false, 0},
      {"gre, master", gre_iflconfig, &gre, false, false, false, 0},
      {"ipip, master", ipip_iflconfig, &ipip, false, false, false, 0},
  };
  uint32_t index = 4900;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A new device for each row, so that units of different kinds and roles do not meet on one.
    ifd_t *d = device(13);
    iflconfig_req q{};
    q.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(r.rec->data()));
    q.ilr_subunit = next_subunit_++;
    q.ilr_info = r.with_tlvs ? &raw : nullptr;
    q.ilr_index = index++;
    struct if_idx_obj objs[IFL_ADDI_OBJS] = {};
    // Derived from the running index so that rows differ: the first row has index 4901 by now,
    // which gives 61, 62 and next hop 5901.
    objs[0] = {4, 0, 60 + index % 100};
    objs[1] = {4, 1, 61 + index % 100};
    objs[2] = {4, TUN_ADDI_NH_PLAIN, index + 1000};
    ifl_t *l = nullptr;
    int err;
    // Two ways to be a backup: a full replay with its objects, or only the replica flag, which is
    // the case of a backup that was sent nothing.
    if (r.with_replication) {
      replicated_request rq(RTCB_TYPE_IFL, IFOP_ADD, objs);
      err = r.fn(d, nullptr, IFOP_ADD, &q, &l);
    } else {
      qrv_cap_p->replica = r.backup;
      err = r.fn(d, nullptr, IFOP_ADD, &q, &l);
      qrv_cap_p->replica = 0;
    }
    EXPECT_EQ(err, r.err);
    if (err != 0) continue;
    // The generic unit is the first part of the tunnel's own structure, so the pointer can be
    // turned back to reach the kind word.
    EXPECT_EQ(reinterpret_cast<struct tunnel_ifl *>(l)->tu_stats_kind, TUN_STATS_KIND);
    ifl_t *gone = nullptr;
    EXPECT_EQ(r.fn(d, l, IFOP_DELETE, nullptr, &gone), 0);
  }
  rt_delete(rtb_, groups);
}

// Objects are numbered for one kind of request. Reading a unit's number from a family's objects
// would give a wrong index without notice, so the lookup stops the system instead.
TEST_F(tunnel_unitsDeathTest, AMasterIndexReadFromAnotherKindOfRequestStops) {
  struct if_idx_obj objs[IFL_ADDI_OBJS] = {};
  // The replay object is made inside the statement, so it exists in the dying child only and the
  // test itself stays a master.
  EXPECT_DEATH(
      {
        replicated_request rq(RTCB_TYPE_IFF, IFOP_ADD, objs);
        (void)if_replicated_obj_value(RTCB_TYPE_IFL, TUN_ADDI_NH_KIND, TUN_ADDI_NH_PLAIN);
      },
      "Assertion addi && current_rtcb->rtcb_type == 6 failed!");
  // The other way round, with the kinds exchanged; the number in the message, 7 instead of 6,
  // tells which kind was expected.
  EXPECT_DEATH(
      {
        replicated_request rq(RTCB_TYPE_IFL, IFOP_ADD, objs);
        (void)if_replicated_obj_value(RTCB_TYPE_IFF, TUN_ADDI_FAMILY_NH_KIND, 0);
      },
      "Assertion addi && current_rtcb->rtcb_type == 7 failed!");
}

// A unit's cookies read while a family request is replayed stop the system.
TEST_F(tunnel_unitsDeathTest, CookiesReadFromAFamilyRequestStop) {
  ifd_t *d = device(13);
  const auto rec = tunnel_record(kSrc, kDst);
  ifl_t *l = nullptr;
  // A normal unit added as a master, so the only thing wrong in the next step is the kind of
  // request being replayed.
  ASSERT_EQ(add(gre_iflconfig, d, &rec, &l, 0, 0, 4716), 0);
  struct if_idx_obj objs[IFL_ADDI_OBJS] = {};
  // The message is matched as a pattern, so its dots and parentheses are escaped.
  EXPECT_DEATH(
      {
        replicated_request rq(RTCB_TYPE_IFF, IFOP_ADD, objs);
        if_tunnel_set_cookies_from_info(l, nullptr);
      },
      "Assertion addi && current_rtcb->rtcb_type == 6 \\(file \\.\\./\\.\\./\\.\\./\\.\\./src/sys/net/if_tunnel, line "
      "1704\\) failed!");
  ifl_t *gone = nullptr;
  EXPECT_EQ(gre_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}

TEST_F(tunnel_unitsDeathTest, DecapsulationRoutesOfAVanishedTablePanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ifd_t *d = device();
  // A multicast tunnel unit's route from its family.
  iflconfig_req r{};
  r.ilr_subunit = 60;
  // Without encapsulation the unit needs no group route, which keeps this setup to the unit, its
  // family and one decapsulation route.
  r.ilr_status = MT_IFL_NOENCAP;
  ifl_t *l = nullptr, *gone;
  ASSERT_EQ(mt_iflconfig(d, nullptr, IFOP_ADD, &r, &l), 0);
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  iff_t *f = nullptr, *fout;
  ASSERT_EQ(mt_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0), 0);
  const uint8_t key[9] = {192, 0, 2, 1, 232, 1, 1, 1, 47};
  rtentry_t *rt = nullptr;
  ASSERT_EQ(inmt_rtrequest(rtb_, IFOP_ADD, 72, key, 9, l->ifl_index, RNH_LOCAL, 8, nullptr, &rt), 0);
  // A table id that does not exist is written into the route in the child only. The real route is
  // untouched, so the deletes below succeed.
  EXPECT_DEATH(
      {
        rt->rt_table_id = 4242;
        mt_remove_rt(l);
      },
      "mt_remove_rt: rtb is NULL");
  ASSERT_EQ(mt_iffconfig(l, f, IFOP_DELETE, nullptr, &fout, 0), 0);
  ASSERT_EQ(mt_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
  // A PIM encapsulation unit's own decapsulation route.
  const auto rec = pime_unit_record(kSrc, kDst);
  // The request still holds the values for the first unit, so it is cleared before it is filled
  // for the other kind.
  r = {};
  r.ilr_addr = reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(rec.data()));
  r.ilr_subunit = 61;
  r.ilr_word_h = 0x8000;
  r.ilr_byte_d = PIME_OPT_DECAPS;
  ASSERT_EQ(pime_iflconfig(d, nullptr, IFOP_ADD, &r, &l), 0);
  uint8_t pkey[13] = {};
  // The key comes from the unit's stored header at 80 bits, the length a record without a key
  // length gets.
  ASSERT_EQ(ip_prefix_extract(28, if_tunnel_ptr_from_ifl_ptr(l)->tun_hdr, 80, pkey), 0);
  rtentry_t *prt = rtb_->rtb_ops->rn_find(rtb_, 80, pkey, TUN_DECAPS_RTT, l->ifl_index, 0, 0);
  ASSERT_NE(prt, nullptr);
  // The same break at another place: this kind finds the table through the next hop, not through
  // the route.
  EXPECT_DEATH(
      {
        prt->rt_nh->rnh_rtb_id = 4242;
        pime_decaps_delete(l);
      },
      "pime_decaps_delete: rtb is NULL");
  ASSERT_EQ(pime_iflconfig(d, l, IFOP_DELETE, nullptr, &gone), 0);
}
