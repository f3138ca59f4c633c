// IPv4 over IP-IP and GRE tunnel units on hand-made units: the family
// MTUs, the outputs with their loop, endpoint-route and recursion checks,
// the outer headers as the endpoint's next hop receives them (and as
// tshark decodes them), fragments each behind their own outer header, the
// address requests and shared next hop, the retyping of destination
// routes, the forwarding-engine rewrites, and decapsulation of protocol 4
// and 47 datagrams into IPv4 input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "icmp_record.h"
#include "inet_start.h"
#include "ip_bytes.h"
#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_pimsubr.h"
#include "net/if_ttp_consumers.h"
#include "net/if_pic.h"
#include "net/if_stats.h"
#include "net/if_tunnel.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/if_mt_tun.h"
#include "netinet/if_pimd.h"
#include "netinet/if_pime.h"
#include "netinet/in_gre.h"
#include "netinet/in_ipip.h"
#include "replicated_request.h"
#include "netinet/in_var.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "idl/rts_idl.h"
#include "tunnel_units.h"

// Drives tunnel units through their request, output, rewrite and input functions and compares the
// results with packets built by hand. One fixture makes the units, families and addresses and
// remembers them, so that teardown can delete them in dependency order. Outbound packets go
// through a family's shared next hop to endpoint_output, which records them in g_sent; this needs
// endpoint_route to have put the far end in the table first. Inbound packets are handed to the
// protocol switch or to a link or next-hop input, and ether_test_ip_received lists the unit index
// and bytes that came out. Both lists are global, so SetUp and the looping cases clear them before
// counting.
extern std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &ether_test_ip_received();

namespace {

using bytes = std::vector<uint8_t>;

// Outer source and destination given to the units the fixture makes. The output rows also use
// kFarEnd as an inner source, which is what a packet looping back through the tunnel looks like.
constexpr uint8_t kLocalEnd[4] = {192, 0, 2, 1}, kFarEnd[4] = {192, 0, 2, 2};
// address() passes kOwn as the local address of the family; kPeer is the usual /32 destination
// behind it.
constexpr uint8_t kOwn[4] = {10, 9, 9, 1}, kPeer[4] = {10, 9, 9, 2};
constexpr uint8_t kHostA[4] = {172, 16, 0, 5}, kHostB[4] = {10, 20, 0, 7};
constexpr uint8_t kGroup[4] = {224, 0, 0, 5};
constexpr uint8_t kClassE[4] = {240, 0, 0, 5};  // reserved, not multicast

// What the endpoint's next hop was given.
std::vector<bytes> g_sent;
// The output owns the mbuf, so the bytes are copied before it is freed. m_copydata walks the
// chain, because an outer header and its payload may sit in different mbufs. Returning 0 means
// that an error seen by a case comes from the tunnel and not from here.
int endpoint_output(rnh_t *, struct mbuf *m, int) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  g_sent.push_back(b);
  m_freem(m);
  return 0;
}

// What a case asks of a unit: the GRE options of its record, a copy-TOS
// TLV, and cookies and a path MTU set on its tunnel part.
struct unit_cfg {
  // Zero leaves an option off, so a default unit_cfg asks for a plain tunnel. A nonzero
  // tc_copy_tos is also what makes unit() attach a message to its request.
  uint8_t tc_key_on, tc_seq_on, tc_csum_on, tc_copy_tos, tc_recursion;
  uint32_t tc_key;
  // Not part of the request: unit() writes these on the tunnel after it is made, and TearDown
  // zeroes them before the unit is removed.
  uint16_t tc_decaps_cookie, tc_encaps_cookie;
  // 0 keeps whatever path MTU the unit request left.
  uint32_t tc_path_mtu;
};

struct in_addr addr_of(const uint8_t a[4]) {
  struct in_addr r;
  memcpy(&r, a, 4);
  return r;
}

// An IPv4 datagram of len bytes from src to dst with a counting payload.
bytes datagram(const uint8_t src[4], const uint8_t dst[4], size_t len, uint8_t proto = 17, uint8_t tos = 0,
               uint8_t ttl = 64) {
  // The header is copied in whatever len says, so len must be at least 20. The bytes start out
  // zero.
  bytes p(len);
  const uint8_t head[20] = {0x45, tos, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x12, 0x34, 0, 0,
                            ttl, proto, 0, 0, src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3]};
  memcpy(p.data(), head, sizeof head);
  // A payload byte is its own offset modulo 256, so a piece that is lost, repeated or misplaced
  // shows up in a comparison.
  for (size_t i = 20; i < len; i++) p[i] = static_cast<uint8_t>(i);
  // The sum is taken while bytes 10 and 11 are still 0. With the result stored, summing the same
  // 20 bytes again gives 0, which is how the cases check headers later.
  ipt::put16(&p[10], ipt::cksum(p.data(), 20));
  return p;
}

// An ICMP echo request, as tshark sees a ping.
bytes echo(const uint8_t src[4], const uint8_t dst[4], size_t len) {
  // Needs len of at least 28, since the identifier and sequence number go into bytes 24 to 27.
  // From byte 28 on, the counting payload stays.
  bytes p = datagram(src, dst, len, 1);
  p[20] = 8;
  p[21] = 0;
  // The checksum field must be 0 while the ICMP part is summed; it still holds payload bytes at
  // this point.
  p[22] = p[23] = 0;
  ipt::put16(&p[24], 0x4242);
  ipt::put16(&p[26], 1);
  ipt::put16(&p[22], ipt::cksum(p.data() + 20, len - 20));
  return p;
}

// Makes a fresh mbuf for one call. The function under test takes it over; no case here frees one
// itself.
struct mbuf *packet(const bytes &b) { return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr); }

// in_ipip and in_gre are aliases of this class, so gtest reports two suites that run on the same
// fixture. Units, families and addresses made through the helpers are remembered in the vectors
// below and deleted by TearDown, even when a case stops at a failed ASSERT.
class tunnel_test : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    static_locks_start();
    kmem::log().clear();
    g_sent.clear();
    icmptest::calls().clear();
    ether_test_ip_received().clear();
    rtb_ = rt_table_get(AF_INET_CODE, 0);
    // A fatal failure here makes gtest skip the case but still run TearDown, which copes because
    // its lists are empty and endpoint_rt_ is null.
    ASSERT_NE(rtb_, nullptr);
    // A bare unicast next hop with nothing but a type and an output: whatever the tunnel sends to
    // the far end ends up in endpoint_output.
    memset(&endpoint_, 0, sizeof endpoint_);
    endpoint_.rnh_type = RNH_UNICAST;
    endpoint_.rnh_output = endpoint_output;
    ipforwarding = 1;
    // The decapsulation rewrite case changes this global, so it is put back to 0 for the cases
    // that follow.
    qrv_product_type = 0;
  }
  void TearDown() override {
    // Addresses go before their families.
    while (!addrs_.empty()) {
      // The entry is copied, not referenced, because address() erases it from addrs_ when the
      // delete succeeds. That erasure is also what moves the loop on.
      auto [iff, dst, len] = addrs_.back();
      EXPECT_EQ(address(iff, IFOP_DELETE, dst, len), 0);
    }
    // Newest first. The table of procedures tells which of the two configuration functions made
    // the family and so must delete it.
    for (auto it = families_.rbegin(); it != families_.rend(); ++it) {
      iff_t *out = nullptr;
      const bool gre = (*it)->iff_procs == &ingre_iffprocs;
      EXPECT_EQ(gre ? ingre_iffconfig((*it)->iff_ifl, *it, IFOP_DELETE, nullptr, &out, nullptr)
                    : in_ipip_iffconfig((*it)->iff_ifl, *it, IFOP_DELETE, nullptr, &out, nullptr),
                0);
    }
    // Comes after the families and before the units, and does nothing when the case added no such
    // route.
    drop_endpoint_route();
    for (ifl_t *l : units_) {
      // Cookies a case set of its own belong to no PIC's database.
      struct if_tunnel *t = tunnel(l);
      t->tun_decaps_cookie = t->tun_encaps_cookie = 0;
      EXPECT_EQ(tunnel_units::remove(l), 0);
    }
    for (ifd_t &d : devs_) {
      // The device objects live in devs_, so they must be out of the interface tables before the
      // fixture is destroyed.
      ifd_remove(&d);
      ift_remove(&ifdevtable, d.ifd_index);
    }
  }

  // A tunnel unit of its own device between the two endpoints, made
  // through its unit request: the GRE options in its record, copy-TOS as
  // its TLV; cookies and a path MTU the case gives are set on the unit.
  ifl_t *unit(uint8_t kind, unit_cfg cfg = {}) {
    const bool gre = kind == TUN_KIND_GRE;
    // The device is added before its numbers are derived, so counting starts at 1: the first unit
    // gets suffix 0/0/1, device number 301 and unit index 701, the second 0/0/2, 302 and 702.
    ifd_t &d = devs_.emplace_back();
    const std::string suffix = "0/0/" + std::to_string(devs_.size());
    tunnel_units::device(&d, gre, suffix.c_str(), static_cast<uint16_t>(300 + devs_.size()));
    tunnel_units::gre_options o;
    o.key_on = cfg.tc_key_on;
    o.key = cfg.tc_key;
    o.seq = cfg.tc_seq_on;
    o.csum = cfg.tc_csum_on;
    o.recursion = cfg.tc_recursion;
    // rec, tos, items and msg are locals that the request points into, so they have to live until
    // the configuration call below has returned.
    std::vector<uint8_t> rec = tunnel_units::record(gre, addr_of(kLocalEnd), addr_of(kFarEnd), o);
    struct rts_msg_info tos = {};
    tos.type = GRE_TOS_TLV;
    tos.u.if_tos.tos = cfg.tc_copy_tos;
    struct rts_msg_info *items[1] = {&tos};
    struct rts_hdr msg = {};
    msg.info = items;
    msg.info_count = 1;
    iflconfig_req r{};
    r.ilr_addr = reinterpret_cast<sockaddr *>(rec.data());
    r.ilr_index = static_cast<uint32_t>(700 + devs_.size());
    // Without copy-TOS the request carries no message at all. A case that depends on a unit made
    // from TLVs must therefore set tc_copy_tos.
    if (cfg.tc_copy_tos != 0) r.ilr_msg = reinterpret_cast<struct ifl_msg *>(&msg);
    ifl_t *l = nullptr;
    EXPECT_EQ((gre ? gre_iflconfig : ipip_iflconfig)(&d, nullptr, IFOP_ADD, &r, &l), 0);
    // A refused request has already failed the expectation above; the caller gets null, and
    // nothing is remembered for TearDown.
    if (l == nullptr) return nullptr;
    units_.push_back(l);
    struct if_tunnel *t = tunnel(l);
    // Both cookies are overwritten even when the case left them 0, so they are the case's values
    // and not ones the request may have assigned.
    t->tun_decaps_cookie = cfg.tc_decaps_cookie;
    t->tun_encaps_cookie = cfg.tc_encaps_cookie;
    if (cfg.tc_path_mtu != 0) t->tun_path_mtu = cfg.tc_path_mtu;
    return l;
  }
  // Hands back the error instead of expecting success, so that cases can test refusals. A family
  // is remembered for TearDown just when it was made; after a refusal *out is whatever the request
  // left, starting from null.
  int add(ifl_t *ifl, uint32_t mtu, iff_t **out, uint32_t flags = 0, uint8_t af = AF_INET) {
    iffconfig_req r{};
    r.ifr_af = af;
    r.ifr_mtu = mtu;
    r.ifr_flags[0] = flags;
    *out = nullptr;
    bool gre = tunnel(ifl)->tun_kind == TUN_KIND_GRE;
    int e = gre ? ingre_iffconfig(ifl, nullptr, IFOP_ADD, &r, out, nullptr)
                : in_ipip_iffconfig(ifl, nullptr, IFOP_ADD, &r, out, nullptr);
    if (e == 0) families_.push_back(*out);
    return e;
  }
  // For cases that need a working family: a refusal fails the case and yields null.
  iff_t *family(ifl_t *ifl, uint32_t mtu = 0, uint32_t flags = 0) {
    iff_t *f = nullptr;
    EXPECT_EQ(add(ifl, mtu, &f, flags), 0);
    return f;
  }
  // Sends MTU and flags together, so a caller after one of them still states the other: change(f,
  // 0, flag) asks for MTU 0, which means no limit. The family is already remembered and is not
  // added to families_ again.
  int change(iff_t *iff, uint32_t mtu, uint32_t flags) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_mtu = mtu;
    r.ifr_flags[0] = flags;
    iff_t *out = nullptr;
    return iff->iff_procs == &ingre_iffprocs ? ingre_iffconfig(iff->iff_ifl, iff, IFOP_CHANGE, &r, &out, nullptr)
                                             : in_ipip_iffconfig(iff->iff_ifl, iff, IFOP_CHANGE, &r, &out, nullptr);
  }
  // The /32 route of an address in the table, any type.
  rtentry_t *host_route(const uint8_t *a) {
    // The lookup can answer with a shorter prefix that covers the address. Checking the length
    // turns that into null, so a deleted /32 does not seem to be there still.
    rtentry_t *rt = rtb_->rtb_ops->rn_match(rtb_, RNM_HEAD, 32, a, 0);
    return rt != nullptr && rt->rt_plen == 32 ? rt : nullptr;
  }
  static struct if_tunnel *tunnel(ifl_t *ifl) { return if_tunnel_ptr_from_ifl_ptr(ifl); }
  void endpoint_route() {
    // Adds the route once; further calls keep the one that stands, which lets a table of rows call
    // this for row after row. A failed ASSERT here returns from this helper and does not by itself
    // end the calling case.
    if (endpoint_rt_ == nullptr) endpoint_rt_ = rt_add(rtb_, 32, kFarEnd, 0, 7, 0, 0, &endpoint_, nullptr);
    ASSERT_NE(endpoint_rt_, nullptr);
  }
  void drop_endpoint_route() {
    // Clearing the pointer makes a second call harmless and lets endpoint_route() add the route
    // again.
    if (endpoint_rt_ != nullptr) rt_delete(rtb_, endpoint_rt_);
    endpoint_rt_ = nullptr;
  }
  // The family's shared next hop.
  static rnh_t *shared(iff_t *iff) {
    // Asks the family for a unicast next hop without an address. Repeated calls give the same one,
    // as TheSharedNextHopIsMadeOnce checks, so send() can ask again for each packet.
    rnh_t *nh = nullptr;
    EXPECT_EQ(iff->iff_procs->nhrequest(nullptr, iff, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
    return nh;
  }
  // An address of the family: local 10.9.9.1, destination dst/dstlen.
  int address(iff_t *iff, int op, const uint8_t *dst, uint16_t dstlen, ifa_t **out = nullptr, void *fifth = nullptr,
              const uint8_t *bcast = nullptr) {
    // A null dst, bcast or fifth is passed with length 0, a given bcast or fifth with 32. dstlen
    // is passed a second time as the prefix length of the address, whether or not dst is given.
    ifa_t *got = nullptr;
    int e = iff->iff_procs->ifarequest(iff, op, dst != nullptr ? dstlen : 0, const_cast<uint8_t *>(dst),
                                       IN_HOST_BITS, const_cast<uint8_t *>(kOwn), bcast != nullptr ? 32 : 0,
                                       const_cast<uint8_t *>(bcast), 0, nullptr, fifth != nullptr ? 32 : 0, fifth,
                                       dstlen, 0, &got);
    if (out != nullptr) *out = got;
    if (e == 0 && op == IFOP_ADD) addrs_.emplace_back(iff, dst, dstlen);
    // Entries are matched by the dst pointer and not by the bytes behind it, so a case must delete
    // with the same array it added with. Otherwise the entry stays, and TearDown tries to delete
    // the address a second time.
    if (e == 0 && op == IFOP_DELETE)
      for (auto it = addrs_.begin(); it != addrs_.end(); ++it)
        if (std::get<0>(*it) == iff && std::get<1>(*it) == dst && std::get<2>(*it) == dstlen) {
          addrs_.erase(it);
          break;
        }
    return e;
  }
  // Sends through the shared next hop; the output's result.
  int send(iff_t *iff, const bytes &b, int flags) { return in_out(shared(iff), b, flags); }
  // The cases pass flags 1 for a forwarded packet and 2 for a local one; the outputs treat the two
  // differently in loop checks, TTL and TOS.
  static int in_out(rnh_t *nh, const bytes &b, int flags) { return nh->rnh_output(nh, packet(b), flags); }

  struct rtb *rtb_ = nullptr;
  // The endpoint route points at this member, so the route has to be deleted before the fixture
  // goes.
  rnh_t endpoint_;
  rtentry_t *endpoint_rt_ = nullptr;
  // A deque because units keep pointers to their devices: emplace_back on it does not move earlier
  // elements, as growing a vector would.
  std::deque<ifd_t> devs_;
  std::vector<ifl_t *> units_;
  std::vector<iff_t *> families_;
  // Holds the destination pointers themselves, so an array must outlive its entry. An address on a
  // local array has to be deleted before the case returns.
  std::vector<std::tuple<iff_t *, const uint8_t *, uint16_t>> addrs_;
};

// ---- IP-IP ----

using in_ipip = tunnel_test;

// The family asks for an MTU of inner packets and the unit adds the 20-byte outer header: 1480
// gives a unit of 1500, and 68 gives 88. The family then gets the unit's value less 20, so 9000
// over a path of 1500 is cut to 1500 on the unit and 1480 on the family. 0 and TUN_NO_MTU both
// mean no limit.
TEST_F(in_ipip, TheFamilyMtuSetsTheUnitMtuWithinItsLimits) {
  const struct {
    uint32_t requested, path;
    int error;
    uint32_t unit, family;
  } rows[] = {
      {1480, 0, 0, 1500, 1480},
      {0, 0, 0, TUN_NO_MTU, TUN_NO_MTU},
      {TUN_NO_MTU, 0, 0, TUN_NO_MTU, TUN_NO_MTU},
      {1, 0, EINVAL, 0, 0},
      {67, 0, EINVAL, 0, 0},
      {68, 0, 0, 88, 68},  // the unit keeps at least 88
      {9000, 1500, 0, 1500, 1480},  // and at most the path MTU
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.requested);
    unit_cfg cfg{};
    cfg.tc_path_mtu = row.path;
    ifl_t *l = unit(TUN_KIND_IPIP, cfg);
    iff_t *f = nullptr;
    EXPECT_EQ(add(l, row.requested, &f), row.error);
    // A refused family leaves nothing further to look at; the unit itself is still removed by
    // TearDown.
    if (row.error != 0) continue;
    EXPECT_EQ(tunnel(l)->tun_mtu, row.unit);
    EXPECT_EQ(f->iff_mtu, row.family);
    EXPECT_EQ(tunnel(l)->tun_decaps_iff, f) << "the decapsulation route serves the family";
  }
  // A family byte other than IPv4, and ops other than add, change, delete.
  iff_t *f = nullptr;
  EXPECT_EQ(add(unit(TUN_KIND_IPIP), 0, &f, 0, 28), EPROTONOSUPPORT);
  iffconfig_req r{};
  // units_.back() is the unit whose family was just refused, so the request is made on a unit
  // without one.
  EXPECT_EQ(in_ipip_iffconfig(units_.back(), nullptr, 4, &r, &f, nullptr), EOPNOTSUPP);
  // A change of the MTU reaches the unit and the family.
  iff_t *g = family(unit(TUN_KIND_IPIP), 1400);
  EXPECT_EQ(change(g, 1000, 0), 0);
  // 1000 for the family plus the 20-byte outer header.
  EXPECT_EQ(tunnel(g->iff_ifl)->tun_mtu, 1020u);
  EXPECT_EQ(g->iff_mtu, 1000u);
}

// Forwarded and local packets against loops and a missing endpoint route.
TEST_F(in_ipip, OutputChecksLoopsAndTheEndpointRoute) {
  const struct {
    const char *name;
    // The rows run in order on one unit, and this sets the table's state for its row. The last row
    // therefore shows that the unit recovers after the two rows without a route.
    bool route;
    int flags;
    const uint8_t *src;
    // A loop is dropped quietly: the output returns 0, and just the empty g_sent and the loop
    // counter tell it from success. Without the endpoint route the unit counts as down, so the
    // result is ENETDOWN and the no-route counter stays put.
    int error;
    size_t sent;
    size_t icmp;
    uint32_t loops, noroute;
  } rows[] = {
      {"forwarded from the far endpoint", true, 1, kFarEnd, 0, 0, 0, 1, 0},
      {"forwarded from an own address", true, 1, kOwn, 0, 0, 0, 1, 0},
      {"forwarded", true, 1, kHostA, 0, 1, 0, 0, 0},
      {"local from the far endpoint", true, 2, kFarEnd, 0, 1, 0, 0, 0},
      {"local", true, 2, kOwn, 0, 1, 0, 0, 0},
      // Without the endpoint route the tunnel route has none: the unit is
      // down until it comes back.
      {"forwarded without endpoint route", false, 1, kHostA, ENETDOWN, 0, 0, 0, 0},
      {"local without endpoint route", false, 2, kOwn, ENETDOWN, 0, 0, 0, 0},
      {"the endpoint route back", true, 2, kOwn, 0, 1, 0, 0, 0},
  };
  ifl_t *l = unit(TUN_KIND_IPIP);
  iff_t *f = family(l, 1480);
  // Makes kOwn an address of this system, which the row that forwards from an own address relies
  // on.
  ASSERT_EQ(address(f, IFOP_ADD, kPeer, 32), 0);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.route) endpoint_route();
    else drop_endpoint_route();
    g_sent.clear();
    icmptest::calls().clear();
    // A copy of the whole tunnel part, since its counters run on from row to row and just the
    // difference belongs to this one.
    struct if_tunnel before = *tunnel(l);
    EXPECT_EQ(send(f, datagram(row.src, kHostB, 100), row.flags), row.error);
    EXPECT_EQ(g_sent.size(), row.sent);
    EXPECT_EQ(icmptest::calls().size(), row.icmp);
    if (row.icmp != 0) EXPECT_EQ(icmptest::calls()[0], (icmptest::call{3, 1, 0, 0}));
    EXPECT_EQ(tunnel(l)->tun_loop_drops - before.tun_loop_drops, row.loops);
    EXPECT_EQ(tunnel(l)->tun_noroute_drops - before.tun_noroute_drops, row.noroute);
    if (g_sent.empty()) continue;
    const bytes &o = g_sent[0];
    // 100 inner bytes behind a 20-byte outer header.
    ASSERT_EQ(o.size(), 120u);
    EXPECT_EQ(o[9], 4) << "protocol 4";
    EXPECT_EQ(ipt::get16(&o[2]), 120);
    EXPECT_EQ(ipt::cksum(o.data(), 20), 0) << "outer checksum";
    EXPECT_EQ(0, memcmp(&o[12], kLocalEnd, 4));
    EXPECT_EQ(0, memcmp(&o[16], kFarEnd, 4));
    // Byte 8 of the inner header is its TTL, so it sits at 28 in the outer packet. datagram()
    // starts it at 64; a forwarded packet leaves with 63, a local one unchanged.
    EXPECT_EQ(o[20 + 8], row.flags == 1 ? 63 : 64) << "a forwarded packet's TTL goes down";
  }
  // A down unit refuses with ENETDOWN and counts the drop.
  endpoint_route();
  // The endpoint route is in place here, so ENETDOWN comes from the unit's own status bit and not
  // from a missing route.
  l->ifl_status |= 0x1;
  uint32_t drops = tunnel(l)->tun_output_drops;
  EXPECT_EQ(send(f, datagram(kOwn, kHostB, 60), 2), ENETDOWN);
  EXPECT_EQ(tunnel(l)->tun_output_drops, drops + 1);
  l->ifl_status = 0;
}

// Behind an inner header a 1480-byte family has room for 1460 bytes, or 1456 once rounded down to
// the multiple of 8 that fragment offsets need. The 1480 payload bytes of a 1500-byte packet thus
// take two fragments. Fragmenting comes before encapsulation, so both carry a complete outer
// header and the far end can decapsulate them separately.
TEST_F(in_ipip, ALongPacketLeavesAsFragmentsEachWithItsOuterHeader) {
  endpoint_route();
  iff_t *f = family(unit(TUN_KIND_IPIP), 1480);
  bytes inner = datagram(kOwn, kHostB, 1500, 17, 0x28);
  EXPECT_EQ(send(f, inner, 2), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  bytes payload;
  for (const bytes &o : g_sent) {
    EXPECT_LE(o.size(), 1500u);
    EXPECT_EQ(o[9], 4);
    EXPECT_EQ(o[1], 0x28) << "the inner TOS";
    EXPECT_EQ(ipt::get16(&o[2]), o.size());
    EXPECT_EQ(ipt::cksum(o.data(), 20), 0);
    EXPECT_EQ(ipt::cksum(o.data() + 20, 20), 0) << "the inner fragment's header";
    // Strips 20 outer and 20 inner header bytes and joins the rest in the order sent. Equality
    // with the original payload shows that nothing was lost, repeated or swapped.
    payload.insert(payload.end(), o.begin() + 40, o.end());
  }
  EXPECT_EQ(payload, bytes(inner.begin() + 20, inner.end()));
}

// One next hop is followed through both changes. The route is retyped in place, from 7 to 10 and
// back, so dest stays valid and the address need not be added again.
TEST_F(in_ipip, FamilyFlag8RetypesEveryDestinationRoute) {
  iff_t *f = family(unit(TUN_KIND_IPIP));
  ifa_t *a = nullptr;
  ASSERT_EQ(address(f, IFOP_ADD, kPeer, 32, &a), 0);
  auto *dest = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_DEST]);
  ASSERT_NE(dest, nullptr);
  ASSERT_NE(dest->rnh_rt, nullptr);
  EXPECT_EQ(dest->rnh_rt->rt_type, 7);
  EXPECT_EQ(dest->rnh_output, in_ipip_output);
  EXPECT_NE(dest->rnh_addr, nullptr) << "a /32 destination carries its socket address";
  EXPECT_EQ(change(f, 0, IN_TUN_IFF_DOWNROUTES), 0);
  EXPECT_EQ(dest->rnh_rt->rt_type, 10);
  EXPECT_EQ(change(f, 0, 0), 0);
  EXPECT_EQ(dest->rnh_rt->rt_type, 7);
}

// The steps build on each other: a get before the add finds nothing, a second add meets the first,
// and a second delete finds nothing again. Refused requests leave addrs_ alone, so the one
// successful delete leaves TearDown no address to remove.
TEST_F(in_ipip, AddressRequests) {
  iff_t *f = family(unit(TUN_KIND_IPIP));
  uint8_t fifth[4] = {1, 2, 3, 4};
  EXPECT_EQ(address(f, IFOP_ADD, kPeer, 32, nullptr, fifth), EINVAL);
  EXPECT_EQ(address(f, IFOP_GET, kPeer, 32), ENOENT);
  ifa_t *a = nullptr;
  ASSERT_EQ(address(f, IFOP_ADD, kPeer, 32, &a), 0);
  EXPECT_EQ(address(f, IFOP_ADD, kPeer, 32), EEXIST);
  ifa_t *got = nullptr;
  EXPECT_EQ(address(f, IFOP_GET, kPeer, 32, &got), 0);
  EXPECT_EQ(got, a);
  EXPECT_NE(host_route(kPeer), nullptr);
  EXPECT_EQ(address(f, IFOP_DELETE, kPeer, 32), 0);
  EXPECT_EQ(host_route(kPeer), nullptr) << "the destination route goes with the address";
  EXPECT_EQ(address(f, IFOP_DELETE, kPeer, 32), ENOENT);
  // A destination prefix the table already holds.
  endpoint_route();
  // The prefix is held by the endpoint route and not by an address of this family, hence
  // EADDRINUSE where the repeated add above gave EEXIST.
  EXPECT_EQ(address(f, IFOP_ADD, kFarEnd, 32), EADDRINUSE);
}

// A backup replaying the master's family request gives the family's
// decapsulation next hop the index of the request's object {5, 0}, which
// the master's family information names.
TEST_F(in_ipip, ABackupFamilyTakesTheMastersDecapsulationIndex) {
  ifl_t *l = unit(TUN_KIND_IPIP);
  ASSERT_NE(l, nullptr);
  // Just the first object is filled in; the others stay zero.
  struct if_idx_obj objs[IFF_ADDI_OBJS] = {};
  objs[0] = {TUN_ADDI_FAMILY_NH_KIND, 0, 4603};
  iff_t *f = nullptr;
  int err = EINVAL;
  {
    // The block limits the replicated request to this one add, so the later information request
    // runs outside it.
    replicated_request rq(RTCB_TYPE_IFF, IFOP_ADD, objs);
    err = add(l, 0, &f);
  }
  ASSERT_EQ(err, 0);
  struct if_idx_obj got[1] = {};
  ASSERT_EQ(ipip_iffinfo(IFOP_GET, f, nullptr, got), 0);
  EXPECT_EQ(got[0].io_kind, TUN_ADDI_FAMILY_NH_KIND);
  EXPECT_EQ(got[0].io_value, 4603u);
}

TEST_F(in_ipip, TheSharedNextHopIsMadeOnce) {
  iff_t *f = family(unit(TUN_KIND_IPIP));
  rnh_t *a = shared(f), *b = shared(f);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->rnh_output, in_ipip_output);
  EXPECT_EQ(a->rnh_refcnt, 0u) << "the family holds no reference";
  rnh_t *nh = nullptr;
  EXPECT_EQ(in_ipip_nhrequest(nullptr, f, RNH_LOCAL, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), EPFNOSUPPORT);
  // Differs from the request in shared() in its ninth argument alone, which must be 0 for this
  // family.
  EXPECT_EQ(in_ipip_nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &nh), EINVAL);
}

// Argument 0 asks for the bare 20-byte outer header. Argument 2 puts the decapsulation cookie and
// then the encapsulation cookie in front, high byte first, so 0x1234 and 0xabcd become 12 34 ab cd
// and the length 24.
TEST_F(in_ipip, RewritesAreTheTemplateBehindTheCookies) {
  unit_cfg cfg{};
  cfg.tc_decaps_cookie = 0x1234;
  cfg.tc_encaps_cookie = 0xabcd;
  ifl_t *l = unit(TUN_KIND_IPIP, cfg);
  iff_t *f = family(l);
  rnh_t *nh = shared(f);
  tunnel(l)->tun_hdr[9] = 0;  // the rewrite sets protocol 4 itself
  void *p = nullptr;
  ASSERT_EQ(in_ipip_getrewrite(nh, 0, &p), 20);
  EXPECT_EQ(static_cast<uint8_t *>(p)[9], 4);
  ASSERT_EQ(in_ipip_getrewrite(nh, 2, &p), 24);
  bytes got(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + 24);
  EXPECT_EQ(bytes(got.begin(), got.begin() + 4), (bytes{0x12, 0x34, 0xab, 0xcd}));
  // The template is compared after its protocol byte was zeroed above, while the rewrite holds 4.
  // They agree because the rewrite call stores the 4 in the unit's template and not just in its
  // copy.
  EXPECT_EQ(bytes(got.begin() + 4, got.end()), bytes(tunnel(l)->tun_hdr, tunnel(l)->tun_hdr + 20));
  EXPECT_EQ(got[4 + 9], 4);
  // No buffer: 0 and no pointer.
  kmem::fail_once(1);
  EXPECT_EQ(in_ipip_getrewrite(nh, 2, &p), 0);
  // p still held the buffer of the call before, so this shows that a failure overwrites it and
  // leaves no stale pointer.
  EXPECT_EQ(p, nullptr);
  kmem::fail_from(0);
  EXPECT_EQ(in_ipip_getrewrite(nh, 3, &p), 0);
  EXPECT_EQ(p, nullptr);
}

// The outer source must be the unit's far end: the same packet from kHostA is not delivered. Once
// the tunnel is found, a multicast-only family goes by the inner destination.
TEST_F(in_ipip, DecapsulatedPacketsReachIpv4InputOnTheUnit) {
  ifl_t *l = unit(TUN_KIND_IPIP);
  iff_t *f = family(l);
  const struct {
    const char *name;
    const uint8_t *outer_src;
    bool mcast_only;
    const uint8_t *inner_dst;
    bool delivered;
  } rows[] = {
      {"from the far endpoint", kFarEnd, false, kOwn, true},
      {"from elsewhere", kHostA, false, kOwn, false},
      {"unicast to a multicast-only family", kFarEnd, true, kOwn, false},
      {"multicast to a multicast-only family", kFarEnd, true, kGroup, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ether_test_ip_received().clear();
    f->iff_flags = row.mcast_only ? IN_TUN_IFF_MCASTONLY : 0;
    bytes inner = datagram(kHostB, row.inner_dst, 60);
    // 20 outer plus 60 inner bytes. The outer checksum covers the header alone, so it still holds
    // after the inner packet is copied over the payload.
    bytes outer = datagram(row.outer_src, kLocalEnd, 80, 4);
    memcpy(outer.data() + 20, inner.data(), inner.size());
    // Through the protocol switch, as IPv4 input hands it over.
    inetsw[ip_protox[4]].pr_input(packet(outer), 20);
    ASSERT_EQ(ether_test_ip_received().size(), row.delivered ? 1u : 0u);
    if (!row.delivered) continue;
    EXPECT_EQ(ether_test_ip_received()[0].first, l->ifl_index);
    // Input gets the inner packet byte for byte, with the outer header gone and the tunnel unit as
    // its interface.
    EXPECT_EQ(ether_test_ip_received()[0].second, inner);
  }
}

// ---- GRE ----

using in_gre = tunnel_test;

// The recursion field limits how deeply GRE may be nested. A packet that is not GRE inside starts
// with the unit's own value, 7. For inner GRE the outer field is the inner one less 1, so 3
// becomes 2, and at 0 there is nothing left to take off and the packet is refused.
TEST_F(in_gre, RecursionControlOfInnerGrePackets) {
  endpoint_route();
  unit_cfg cfg{};
  cfg.tc_recursion = 7;
  ifl_t *l = unit(TUN_KIND_GRE, cfg);
  iff_t *f = family(l);
  const struct {
    const char *name;
    uint8_t proto;
    size_t len;
    // The 20-byte packet is a header without payload, so it has no byte 20 to write. It is sent
    // like a packet that is not GRE, with the unit's 7.
    int field;  // the inner GRE recursion field, -1 none
    int error;
    int outer;  // the outer recursion field
  } rows[] = {
      {"inner GRE with recursion 0", 47, 60, 0, ETOOMANYREFS, -1},
      {"inner GRE with recursion 3", 47, 60, 3, 0, 2},
      {"inner GRE too short to hold the field", 47, 20, -1, 0, 7},
      {"not GRE", 17, 60, 0, 0, 7},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    g_sent.clear();
    bytes inner = datagram(kOwn, kHostB, row.len, row.proto);
    if (row.field >= 0) inner[20] = static_cast<uint8_t>(row.field);
    EXPECT_EQ(send(f, inner, 2), row.error);
    ASSERT_EQ(g_sent.size(), row.outer >= 0 ? 1u : 0u);
    if (row.outer < 0) continue;
    // The field is the low three bits of the first GRE byte, right behind the 20-byte outer
    // header. The inner packet starts at 24, after four bytes of GRE.
    EXPECT_EQ(g_sent[0][20] & 7, row.outer);
    EXPECT_EQ(bytes(g_sent[0].begin() + 24, g_sent[0].end()), inner);
  }
  tunnel(l)->tun_down = 1;
  // tun_down is set by hand with the endpoint route still there. It gives EHOSTDOWN, unlike the
  // ENETDOWN of a unit whose status is down.
  EXPECT_EQ(send(f, datagram(kOwn, kHostB, 60), 2), EHOSTDOWN);
  tunnel(l)->tun_down = 0;
}

// Copy-TOS acts on local packets: 0xb8 reaches the outer header of the second packet, while the
// forwarded one leaves with outer TOS 0.
TEST_F(in_gre, TosOfForwardedAndLocalPackets) {
  endpoint_route();
  unit_cfg cfg{};
  cfg.tc_copy_tos = 1;
  iff_t *f = family(unit(TUN_KIND_GRE, cfg));
  EXPECT_EQ(send(f, datagram(kHostA, kHostB, 60, 17, 0xb8), 1), 0);
  EXPECT_EQ(send(f, datagram(kOwn, kHostB, 60, 17, 0xb8), 2), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0][1], 0) << "forwarded";
  EXPECT_EQ(g_sent[1][1], 0xb8) << "local";
  EXPECT_EQ(g_sent[0][24 + 8], 63) << "forwarded through the forwarding step";
}

// A unit whose request carried TLVs has an engine context; deleting the
// unit frees it.
TEST_F(in_gre, ADeletedUnitTakesItsEngineContextWithIt) {
  // Taken before the unit exists, so the last comparison covers what the unit request allocated
  // under this type as well as the context.
  const int64_t before = kmem::blocks(M_DEVBUF);
  unit_cfg cfg{};
  cfg.tc_copy_tos = 1;
  ifl_t *l = unit(TUN_KIND_GRE, cfg);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->ifl_pfe, nullptr);
  EXPECT_GT(kmem::blocks(M_DEVBUF), before);
  // Off the list before the removal, or TearDown would remove the unit again. Its device stays in
  // devs_ and is taken down there.
  units_.pop_back();
  EXPECT_EQ(tunnel_units::remove(l), 0);
  EXPECT_EQ(kmem::blocks(M_DEVBUF), before);
}

TEST_F(in_gre, FamilyMtuIsTheUnitLessTheTunnelHeaderUnlessConfigured) {
  ifl_t *l = unit(TUN_KIND_GRE);
  // The unit MTU is set by hand, before the family is made, since the family derives its own from
  // it. Here the requested 1400 is ignored and the result is 1500 less the 24 bytes of outer and
  // GRE header, 1476.
  tunnel(l)->tun_mtu = 1500;
  EXPECT_EQ(tunnel(l)->tun_hdrlen, 24);
  EXPECT_EQ(family(l, 1400)->iff_mtu, 1476u);
  ifl_t *l2 = unit(TUN_KIND_GRE);
  tunnel(l2)->tun_mtu = 1500;
  // With the configured flag the family's own 1400 stands instead of 1476.
  iff_t *conf = family(l2, 1400, IN_TUN_IFF_MTUCONF);
  EXPECT_EQ(conf->iff_mtu, 1400u);
  // A unit change takes the unit's MTU whatever the family says.
  tunnel(l2)->tun_mtu = 9000;
  EXPECT_EQ(ingre_ifchange(conf, 0, 0x8000), 0);
  // 9000 less 24; the configured flag does not hold against a change of the unit.
  EXPECT_EQ(conf->iff_mtu, 8976u);
  iff_t *none = family(unit(TUN_KIND_GRE));
  EXPECT_EQ(none->iff_mtu, TUN_NO_MTU);
  iff_t *f = nullptr;
  EXPECT_EQ(add(unit(TUN_KIND_GRE), 40, &f), EINVAL);
}

// A unit's record holds one optional word: the key, or with a checksum
// nothing (key 0); the sequence numbers count from the record's 0.
TEST_F(in_gre, OuterHeaderWithKeySequenceAndChecksum) {
  endpoint_route();
  const struct {
    const char *what;
    bool csum;
    uint16_t flags;
    // The GRE part alone: 4 fixed bytes, 4 for the key and 4 for the sequence number make 12, and
    // the checksum word makes 16.
    size_t hdrlen;
    bytes key;
  } rows[] = {
      {"key and sequence", false, 0x3000, 12, {1, 2, 3, 4}},
      {"checksum, key and sequence", true, 0xb000, 16, {0, 0, 0, 0}},
  };
  for (const auto &w : rows) {
    SCOPED_TRACE(w.what);
    g_sent.clear();
    unit_cfg cfg{};
    cfg.tc_key_on = cfg.tc_seq_on = 1;
    cfg.tc_csum_on = w.csum;
    // Given in both rows, but the row with a checksum expects a key of 0, because the record has
    // no room for both.
    cfg.tc_key = 0x01020304;
    ifl_t *l = unit(TUN_KIND_GRE, cfg);
    ASSERT_NE(l, nullptr);
    iff_t *f = family(l);
    // An odd length, so the GRE checksum has to deal with a last byte that has no partner.
    bytes inner = datagram(kOwn, kHostB, 101);
    EXPECT_EQ(send(f, inner, 2), 0);
    EXPECT_EQ(send(f, inner, 2), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    // The key follows the fixed 4 bytes and, if present, the checksum word: offset 24 or 28. The
    // sequence number comes 4 bytes later, and reading at key_at + 6 takes its low half.
    const size_t key_at = 20 + (w.csum ? 8 : 4);
    // Two packets from one unit carry 0 and 1. The next row makes a new unit, so its count starts
    // at 0 again.
    for (uint32_t i = 0; i < 2; i++) {
      const bytes &o = g_sent[i];
      ASSERT_EQ(o.size(), 20u + w.hdrlen + inner.size());
      EXPECT_EQ(o[9], 47);
      EXPECT_EQ(ipt::cksum(o.data(), 20), 0);
      EXPECT_EQ(ipt::get16(&o[20]), w.flags);
      EXPECT_EQ(ipt::get16(&o[22]), 0x0800);
      if (w.csum) EXPECT_EQ(ipt::cksum(o.data() + 20, o.size() - 20), 0) << "the GRE checksum";
      EXPECT_EQ(bytes(o.begin() + static_cast<long>(key_at), o.begin() + static_cast<long>(key_at) + 4), w.key);
      EXPECT_EQ(ipt::get16(&o[key_at + 6]), i) << "the sequence number counts";
      EXPECT_EQ(bytes(o.begin() + static_cast<long>(20 + w.hdrlen), o.end()), inner);
    }
  }
}

// A rewrite has one of two forms. The card form needs either the unit flag together with a fitting
// card code, or a key on device type 12; the flag on code 100 and the unkeyed tunnel on type 12
// both fall back to the ordinary form of cookies and header.
TEST_F(in_gre, EncapsulationRewrites) {
  const struct {
    const char *name;
    uint32_t unit_flags;
    uint8_t dev_type;
    bool key;
    uint16_t card;
    bool card_built;
  } rows[] = {
      {"plain", 0, 0, false, 0, false},
      {"card flag on a card type", INGRE_IFL_CARD_GRE, 0, false, 635, true},
      {"card flag on another card", INGRE_IFL_CARD_GRE, 0, false, 100, false},
      {"keyed tunnel on device type 12", 0, 12, true, 724, true},
      {"unkeyed tunnel on device type 12", 0, 12, false, 724, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    unit_cfg cfg{};
    cfg.tc_decaps_cookie = 0x0102;
    cfg.tc_encaps_cookie = 0x0304;
    cfg.tc_key_on = row.key;
    ifl_t *l = unit(TUN_KIND_GRE, cfg);
    l->ifl_status = row.unit_flags;
    l->ifl_dev->ifd_media_type = row.dev_type;
    l->ifl_dev->ifd_hwcode = row.card;
    l->ifl_subunit = 0x0105;
    iff_t *f = family(l);
    rnh_t *nh = shared(f);
    void *p = nullptr;
    // Read from the unit because it depends on the options: 24 for a plain tunnel, more for the
    // keyed one.
    int hl = tunnel(l)->tun_hdrlen;
    int n = ingre_getrewrite(nh, 2, &p);
    ASSERT_NE(p, nullptr);
    bytes got(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
    if (row.card_built) {
      // Ten bytes: the decapsulation cookie first, the subunit 0x0105 in the fifth and sixth, and
      // the encapsulation cookie last. There is no header in it, which is why argument 0 gives
      // nothing for this form.
      EXPECT_EQ(got, (bytes{0x01, 0x02, 0x43, 0xe2, 0x01, 0x05, 0x00, 0x40, 0x03, 0x04}));
      EXPECT_EQ(ingre_getrewrite(nh, 0, &p), 0);
    } else {
      ASSERT_EQ(n, 4 + hl);
      EXPECT_EQ(bytes(got.begin(), got.begin() + 4), (bytes{0x01, 0x02, 0x03, 0x04}));
      // The GRE protocol field is at 22 in the outer header, moved on by the 4 cookie bytes;
      // 0x0800 is IPv4.
      EXPECT_EQ(got[4 + 22], 0x08);
      EXPECT_EQ(got[4 + 23], 0x00);
      EXPECT_EQ(ingre_getrewrite(nh, 0, &p), hl);
    }
    EXPECT_EQ(ingre_getrewrite(nh, 1, &p), 0);
    EXPECT_EQ(ingre_getrewrite(nh, 3, &p), 0);
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(in_gre, DecapsulationRewriteByProduct) {
  unit_cfg cfg{};
  cfg.tc_decaps_cookie = 0x0a0b;
  cfg.tc_encaps_cookie = 0x0c0d;
  ifl_t *l = unit(TUN_KIND_GRE, cfg);
  l->ifl_status = INGRE_IFL_DECAPS_REWRITE;
  l->ifl_subunit = 7;
  // A local object hung on the device, so ifd_pic is cleared at the end of the case, before
  // TearDown touches the device.
  struct pic card{};
  card.pic_mode = TUN_GSP_LOCAL_ATTACH;
  l->ifl_dev->ifd_pic = &card;
  rnh_t nh{};
  rtentry_t rt{};
  // The unit is found through the interface index of the next hop's route, so a hand-made next hop
  // and route are enough here.
  rt.rt_ifindex = l->ifl_index;
  nh.rnh_rt = &rt;
  const struct {
    int product;
    uint8_t state;
    bytes want;
  } rows[] = {
      {20, INGRE_NH_DECAPS, {0x0a, 0x0b, 0x0c, 0x0d, 0}},
      {21, INGRE_NH_DECAPS, {0x0a, 0x0b, 0x0c, 0x0d, 0}},
      {33, INGRE_NH_DECAPS | INGRE_NH_CARD_COOKIE, {0x0a, 0x0b, 0x0c, 0x0d, 1, 0x43, 0xa2, 0, 7, 0, 0x40, 0x0c, 0x0d}},
      {48, INGRE_NH_DECAPS, {0x0a, 0x0b, 0x0c, 0x0d, 0}},
      {7, INGRE_NH_DECAPS, {0x0a, 0x0b, 0x43, 0xa2, 0, 7, 0, 0x40, 0x0c, 0x0d}},
      {20, 0, {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.product);
    // The product picks the layout. Products 20, 21 and 48 give both cookies and a 0 byte. Product
    // 33, with the card-cookie flag, gives both cookies, a 1 and eight more bytes that hold
    // subunit 7 and the encapsulation cookie again. Product 7 gives the ten-byte card form.
    qrv_product_type = row.product;
    nh.rnh_flags = row.state;
    void *p = nullptr;
    int n = ingre_get_decaps_rewrite(&nh, 2, &p);
    // No rewrite leaves p null and compares as an empty vector, as in the row without the
    // decapsulation flag on its next hop.
    bytes got = p != nullptr ? bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n) : bytes{};
    EXPECT_EQ(got, row.want);
  }
  // Back to the product and flag that gave a rewrite in the first row, so that the two zeros below
  // come from argument 0 and from the missing unit flag.
  qrv_product_type = 20;
  nh.rnh_flags = INGRE_NH_DECAPS;
  void *p = nullptr;
  EXPECT_EQ(ingre_get_decaps_rewrite(&nh, 0, &p), 0);
  l->ifl_status = 0;
  EXPECT_EQ(ingre_get_decaps_rewrite(&nh, 2, &p), 0) << "a unit without the decapsulation flag";
  qrv_product_type = 0;
  l->ifl_dev->ifd_pic = nullptr;
}

// A destination shorter than /32 that names a broadcast address gets two more next hops, one to
// send broadcasts and one to receive them. The host route of the broadcast address comes and goes
// with the address.
TEST_F(in_gre, ShortPrefixesGetBroadcastAndReceiveNextHops) {
  iff_t *f = family(unit(TUN_KIND_GRE));
  const uint8_t net[4] = {10, 9, 9, 0}, bcast[4] = {10, 9, 9, 255};
  ifa_t *a = nullptr;
  ASSERT_EQ(address(f, IFOP_ADD, net, 24, &a, nullptr, bcast), 0);
  auto *b = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_BCAST]);
  auto *r = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_BCAST2]);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(b->rnh_type, RNH_BCAST);
  EXPECT_EQ(r->rnh_type, RNH_RECEIVE);
  EXPECT_NE(host_route(bcast), nullptr);
  // Must happen within the case: addrs_ holds a pointer to net, which is a local array.
  EXPECT_EQ(address(f, IFOP_DELETE, net, 24), 0);
  EXPECT_EQ(host_route(bcast), nullptr);
  EXPECT_EQ(ingre_nhalloc(RNH_UNICAST, f, net, 0), nullptr) << "types 9 and 11 only";
}

// Local GRE input finds its unit through the decapsulation routes. The
// routes carry no key and input compares none: of two units between the
// same ends, the first bound takes every packet, keyed or not.
TEST_F(in_gre, LocalInputFindsTheUnitByItsDecapsulationRoute) {
  unit_cfg cfg{};
  cfg.tc_key_on = 1;
  cfg.tc_key = 77;
  ifl_t *l = unit(TUN_KIND_GRE, cfg);
  (void)family(l);
  ifl_t *plain = unit(TUN_KIND_GRE);
  (void)family(plain);
  // Each unit's request made its decapsulation route.
  EXPECT_EQ(gre_decaps_add(rtb_, l, tunnel(l)->tun_hdr), -1) << "the route stands";
  bytes inner = datagram(kHostB, kOwn, 40);
  auto outer = [&](uint32_t key, bool csum, bool corrupt) {
    // Key 0 stands for no key in this helper. The GRE part is 4 bytes, 8 with a key or a checksum,
    // and 12 with both.
    size_t gl = (key != 0 ? 8 : 4) + (csum ? 4 : 0);
    bytes o = datagram(kFarEnd, kLocalEnd, 20 + gl + inner.size(), 47);
    uint8_t *g = o.data() + 20;
    memset(g, 0, gl);
    ipt::put16(g, (key != 0 ? 0x2000 : 0) | (csum ? 0x8000 : 0));
    ipt::put16(g + 2, 0x0800);
    if (key != 0) {
      uint8_t *k = g + 4 + (csum ? 4 : 0);
      k[0] = static_cast<uint8_t>(key >> 24), k[1] = static_cast<uint8_t>(key >> 16);
      k[2] = static_cast<uint8_t>(key >> 8), k[3] = static_cast<uint8_t>(key);
    }
    memcpy(g + gl, inner.data(), inner.size());
    // The sum covers the GRE header and the payload, so it is taken after both are in place and
    // while its own field is still 0.
    if (csum) ipt::put16(g + 4, ipt::cksum(g, o.size() - 20));
    // Flipped after the checksum was stored. The outer IP header is still good, so the drop comes
    // from the GRE checksum.
    if (corrupt) o.back() ^= 0xff;
    return o;
  };
  const struct {
    const char *name;
    bytes pkt;
    ifl_t *to;  // the unit it arrives on, none when dropped
  } rows[] = {
      {"the unit's key", outer(77, false, false), l},
      {"another key", outer(78, false, false), l},
      {"key and checksum", outer(77, true, false), l},
      {"bad checksum", outer(77, true, true), nullptr},
      {"no key", outer(0, false, false), l},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ether_test_ip_received().clear();
    inetsw[ip_protox[47]].pr_input(packet(row.pkt), 20);
    ASSERT_EQ(ether_test_ip_received().size(), row.to != nullptr ? 1u : 0u);
    if (row.to == nullptr) continue;
    EXPECT_EQ(ether_test_ip_received()[0].first, row.to->ifl_index);
    EXPECT_EQ(ether_test_ip_received()[0].second, inner);
  }
  // Without its route the first unit gets nothing; the other one takes over.
  gre_decaps_delete(l);
  ether_test_ip_received().clear();
  inetsw[ip_protox[47]].pr_input(packet(outer(77, false, false)), 20);
  ASSERT_EQ(ether_test_ip_received().size(), 1u);
  // The packet carries the first unit's key, 77, and still arrives on the unit without one: the
  // route decides, not the key.
  EXPECT_EQ(ether_test_ip_received()[0].first, plain->ifl_index);
  // Ends no route names: raw IP's, not a tunnel's.
  gre_decaps_delete(plain);
  ether_test_ip_received().clear();
  inetsw[ip_protox[47]].pr_input(packet(outer(0, false, false)), 20);
  EXPECT_TRUE(ether_test_ip_received().empty());
}

// Link input of a GRE unit (what the engines pass on): the header checks
// come after reassembly, and what passes them reaches the unit's family.
TEST_F(in_gre, LinkInputChecksTheHeaderAfterReassembly) {
  ifl_t *l = unit(TUN_KIND_GRE);
  (void)family(l);
  bytes inner = datagram(kHostB, kOwn, 40);
  // flags, version byte, protocol; csum: a checksum word; words: further
  // zero words (key, sequence); cut: bytes taken off the end.
  auto outer = [&](uint8_t flags, uint8_t ver, uint16_t proto, size_t words, bool good_csum, size_t cut) {
    const bool csum = flags & 0x80;
    // The checksum has its own word; words counts the key and sequence words, which the caller has
    // to match to the flag bits.
    size_t gl = 4 + (csum ? 4 : 0) + 4 * words;
    bytes o = datagram(kFarEnd, kLocalEnd, 20 + gl + inner.size(), 47);
    uint8_t *g = o.data() + 20;
    memset(g, 0, gl);
    g[0] = flags, g[1] = ver;
    ipt::put16(g + 2, proto);
    memcpy(g + gl, inner.data(), inner.size());
    // Flipping the lowest bit of a correct sum gives a bad checksum in an otherwise sound packet.
    if (csum) ipt::put16(g + 4, static_cast<uint16_t>(ipt::cksum(g, o.size() - 20) ^ (good_csum ? 0 : 1)));
    // Cut last, after the checksum. Taking off inner.size() + 1 leaves 3 bytes behind the IP
    // header, one short of the smallest GRE header.
    o.resize(o.size() - cut);
    return o;
  };
  const struct {
    const char *name;
    bytes pkt;
    int err;
    uint32_t *counter;  // what a drop counts, none when delivered
  } rows[] = {
      {"plain", outer(0, 0, 0x0800, 0, false, 0), 0, nullptr},
      {"key and sequence", outer(0x30, 0, 0x0800, 2, false, 0), 0, nullptr},
      {"good checksum", outer(0x80, 0, 0x0800, 0, true, 0), 0, nullptr},
      {"bad checksum", outer(0x80, 0, 0x0800, 0, false, 0), EINVAL, &gre_input_stats.gis_header},
      {"version 1", outer(0, 1, 0x0800, 0, false, 0), EOPNOTSUPP, &gre_input_stats.gis_header},
      {"routing present", outer(0x40, 0, 0x0800, 0, false, 0), EOPNOTSUPP, &gre_input_stats.gis_header},
      {"shorter than a GRE header", outer(0, 0, 0x0800, 0, false, inner.size() + 1), EMSGSIZE,
       &gre_input_stats.gis_length},
      {"a key and nothing behind it", outer(0x20, 0, 0x0800, 1, false, inner.size()), EMSGSIZE,
       &gre_input_stats.gis_length},
      {"IPv6 without the family", outer(0, 0, 0x86dd, 0, false, 0), EAFNOSUPPORT, &gre_input_stats.gis_noproto},
      {"another protocol", outer(0, 0, 0x6558, 0, false, 0), EAFNOSUPPORT, &gre_input_stats.gis_noproto},
  };
  uint8_t stats[IFD_STATS_SIZE] = {};
  uint8_t *const own_stats = l->ifl_stats;
  // The unit counts into this local array for the loop. The original pointer is put back before
  // the case ends, since the array does not outlive it.
  l->ifl_stats = stats;
  uint64_t sent_bytes = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ether_test_ip_received().clear();
    const uint32_t before = row.counter != nullptr ? *row.counter : 0;
    bytes pkt = row.pkt;
    sent_bytes += pkt.size();
    // A cut packet is shorter than its header says. Length and checksum are redone so that the IP
    // header is right and the drop comes from the GRE checks under test.
    ipt::put16(&pkt[2], static_cast<uint16_t>(pkt.size()));
    ipt::put16(&pkt[10], 0);
    ipt::put16(&pkt[10], ipt::cksum(pkt.data(), 20));
    EXPECT_EQ(gre_l2input(l, packet(pkt)), row.err);
    ASSERT_EQ(ether_test_ip_received().size(), row.err == 0 ? 1u : 0u);
    if (row.err == 0) {
      EXPECT_EQ(ether_test_ip_received()[0].first, l->ifl_index);
      EXPECT_EQ(ether_test_ip_received()[0].second, inner);
    } else {
      EXPECT_EQ(*row.counter, before + 1);
    }
  }
  // Every datagram counts on the unit, whether or not its header passes.
  uint64_t ipackets, ibytes;
  memcpy(&ipackets, stats + IFSTAT_IPACKETS, 8);
  memcpy(&ibytes, stats + IFSTAT_IBYTES, 8);
  EXPECT_EQ(ipackets, std::size(rows));
  EXPECT_EQ(ibytes, sent_bytes);
  l->ifl_stats = own_stats;
  // A fragmented outer datagram is whole before its header is read: the
  // checksum of the first fragment alone would not verify.
  bytes whole = outer(0x80, 0, 0x0800, 0, true, 0);
  // The first fragment carries 24 bytes behind its IP header, a multiple of 8 as fragments other
  // than the last must. The second thus has offset 24 / 8 = 3, and the first sets the
  // more-fragments bit, 0x2000.
  const size_t half = 20 + 24;
  bytes f1(whole.begin(), whole.begin() + static_cast<long>(half));
  // Starts with a copy of the same IP header, so addresses, protocol and identification match and
  // the two pieces belong together.
  bytes f2(whole.begin(), whole.begin() + 20);
  f2.insert(f2.end(), whole.begin() + static_cast<long>(half), whole.end());
  auto fix = [](bytes &f, uint16_t off) {
    ipt::put16(&f[2], static_cast<uint16_t>(f.size()));
    ipt::put16(&f[6], off);
    ipt::put16(&f[10], 0);
    ipt::put16(&f[10], ipt::cksum(f.data(), 20));
  };
  fix(f1, 0x2000);
  fix(f2, 3);
  ether_test_ip_received().clear();
  // Returns 0 although nothing is delivered: a held fragment is not an error.
  EXPECT_EQ(gre_l2input(l, packet(f1)), 0);
  EXPECT_TRUE(ether_test_ip_received().empty()) << "held";
  EXPECT_EQ(gre_l2input(l, packet(f2)), 0);
  ASSERT_EQ(ether_test_ip_received().size(), 1u);
  EXPECT_EQ(ether_test_ip_received()[0].second, inner);
}

// Multicast tunnel input: K is a header error as well, and a unicast inner
// destination passes only on a family that takes any.
TEST_F(in_gre, MulticastTunnelInput) {
  ifl_t *l = unit(TUN_KIND_GRE);
  iff_t *f = family(l);
  auto outer = [&](uint8_t flags, const uint8_t *inner_dst) {
    bytes inner = datagram(kHostB, inner_dst, 40);
    // The outer destination is the group and not the unit's local end. The key flag adds a 4-byte
    // word that stays zero.
    bytes o = datagram(kFarEnd, kGroup, 20 + 4 + 4 * ((flags & 0x20) ? 1 : 0) + inner.size(), 47);
    const size_t gl = o.size() - 20 - inner.size();
    memset(o.data() + 20, 0, gl);
    o[20] = flags;
    ipt::put16(&o[22], 0x0800);
    memcpy(o.data() + 20 + gl, inner.data(), inner.size());
    return std::make_pair(o, inner);
  };
  const struct {
    const char *name;
    uint8_t flags;
    const uint8_t *dst;
    uint64_t fam_flags;
    int err;
  } rows[] = {
      {"to a group", 0, kGroup, 0, 0},
      {"unicast inside", 0, kOwn, 0, EHOSTUNREACH},
      {"unicast inside, any destination taken", 0, kOwn, MT_IFF_ANYDST, 0},
      {"a key", 0x20, kGroup, 0, EOPNOTSUPP},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ether_test_ip_received().clear();
    f->iff_flags = row.fam_flags;
    const uint32_t header = gre_input_stats.gis_header;
    auto [o, inner] = outer(row.flags, row.dst);
    EXPECT_EQ(mt_l2input(l, packet(o)), row.err);
    ASSERT_EQ(ether_test_ip_received().size(), row.err == 0 ? 1u : 0u);
    if (row.err == 0) {
      EXPECT_EQ(ether_test_ip_received()[0].first, l->ifl_index);
      EXPECT_EQ(ether_test_ip_received()[0].second, inner);
    } else {
      // Both refusals count as header errors, the unicast destination as well as the key.
      EXPECT_EQ(gre_input_stats.gis_header, header + 1);
    }
  }
  f->iff_flags = 0;
}

// Register packets from a decapsulation route, and IP-IP packets from a
// decapsulation next hop, reach the family of the next hop's unit.
TEST_F(in_ipip, RegisterAndIpipDecapsulationInput) {
  ifl_t *l = unit(TUN_KIND_IPIP);
  iff_t *f = family(l);
  // A unit without a family, for the row in which the next hop leads to a unit that cannot take
  // IPv4.
  ifl_t *bare = unit(TUN_KIND_IPIP);
  rnh_t nh{}, bare_nh{};
  // The unit index is the one thing set in these next hops; the inputs find the unit by it.
  nh.rnh_ifl_index = l->ifl_index;
  bare_nh.rnh_ifl_index = bare->ifl_index;
  auto reg = [&](const uint8_t *inner_dst, size_t data) {
    // datagram() needs 20 bytes for its header, so a smaller inner packet is built whole and cut
    // by the resize below. With data 0 just the 20 bytes of IP and 8 of PIM remain.
    bytes inner = datagram(kHostB, inner_dst, data < 20 ? 20 : data);
    bytes o = datagram(kFarEnd, kLocalEnd, 28 + inner.size(), 103);
    // 0x21 is PIM version 2, type 1, a Register.
    const uint8_t pim[8] = {0x21, 0, 0, 0, 0, 0, 0, 0};
    memcpy(o.data() + 20, pim, 8);
    memcpy(o.data() + 28, inner.data(), inner.size());
    o.resize(28 + data);
    return std::make_pair(o, inner);
  };
  const struct {
    const char *name;
    rnh_t *via;
    const uint8_t *dst;
    size_t data;
    uint64_t fam_flags;
    int err;
  } rows[] = {
      {"a Register", &nh, kOwn, 40, 0, 0},
      {"to a group, multicast only", &nh, kGroup, 40, PIM_IFF_MCASTONLY, 0},
      {"unicast, multicast only", &nh, kOwn, 40, PIM_IFF_MCASTONLY, EHOSTUNREACH},
      {"class E, multicast only", &nh, kClassE, 40, PIM_IFF_MCASTONLY, EHOSTUNREACH},
      {"nothing behind the headers", &nh, kOwn, 0, 0, ENOPROTOOPT},
      {"no family", &bare_nh, kOwn, 40, 0, ENOPROTOOPT},
  };
  uint8_t stats[IFD_STATS_SIZE] = {};
  uint8_t *const own_stats = l->ifl_stats;
  l->ifl_stats = stats;
  // Both Register inputs must give the same results for the same rows. The counters are not reset
  // between the passes, so the totals below are twice those of one pass.
  for (int pimd = 0; pimd < 2; pimd++)
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(pimd ? "pimd: " : "pime: ") + row.name);
      ether_test_ip_received().clear();
      f->iff_flags = row.fam_flags;
      auto [o, inner] = reg(row.dst, row.data);
      struct mbuf *m = packet(o);
      EXPECT_EQ(pimd ? pimd_nhinput_v4(row.via, m) : pime_nhinput(row.via, m), row.err);
      ASSERT_EQ(ether_test_ip_received().size(), row.err == 0 ? 1u : 0u);
      if (row.err != 0) continue;
      EXPECT_EQ(ether_test_ip_received()[0].first, l->ifl_index);
      EXPECT_EQ(ether_test_ip_received()[0].second, inner);
    }
  uint64_t ipackets;
  memcpy(&ipackets, stats + IFSTAT_IPACKETS, 8);
  // Five rows go through nh, in two passes; the refused ones count too. The sixth goes through the
  // bare unit and is not counted here.
  EXPECT_EQ(ipackets, 2u * 5) << "each Register a unit's next hop delivers counts on the unit";
  // Unsupported protocol: counted on the unit it arrived on, not its device.
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(l)->tun_noproto_drops, 2u) << "nothing behind the headers";
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(bare)->tun_noproto_drops, 2u) << "no family";
  l->ifl_stats = own_stats;
  f->iff_flags = 0;
  // IP-IP: the inner protocol picks the family; a datagram shorter than
  // its own outer header is a length error, not a read past its end.
  bytes inner = datagram(kHostB, kOwn, 40);
  bytes o = datagram(kFarEnd, kLocalEnd, 60, 4);
  memcpy(o.data() + 20, inner.data(), inner.size());
  ether_test_ip_received().clear();
  EXPECT_EQ(ipip_nhinput(&nh, packet(o)), 0);
  ASSERT_EQ(ether_test_ip_received().size(), 1u);
  EXPECT_EQ(ether_test_ip_received()[0].second, inner);
  // These counters are global or left over from the loop above, so they are read now and compared
  // by difference.
  const uint32_t noproto = ipip_input_stats.iis_noproto, length = ipip_input_stats.iis_length;
  const uint32_t unit_noproto = if_tunnel_ptr_from_ifl_ptr(l)->tun_noproto_drops;
  const uint64_t dev_noproto = l->ifl_dev->ifd_input_noproto;
  bytes mpls = o;
  mpls[9] = 137;
  EXPECT_EQ(ipip_nhinput(&nh, packet(mpls)), EAFNOSUPPORT);
  EXPECT_EQ(ipip_input_stats.iis_noproto, noproto + 1);
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(l)->tun_noproto_drops, unit_noproto + 1) << "on the unit";
  EXPECT_EQ(l->ifl_dev->ifd_input_noproto, dev_noproto);
  // The first byte, 0x46, announces a header of 6 words, 24 bytes, while the datagram has 22.
  bytes stub = {0x46, 0, 0, 22, 0, 0, 0, 0, 64, 4, 0, 0, 192, 0, 2, 2, 192, 0, 2, 1, 1, 2};
  EXPECT_EQ(ipip_nhinput(&nh, packet(stub)), EMSGSIZE);
  // 12 bytes are fewer than the 20 of the smallest IPv4 header, whatever the first byte says.
  bytes tiny(12, 0x45);
  EXPECT_EQ(ipip_nhinput(&nh, packet(tiny)), EMSGSIZE);
  EXPECT_EQ(ipip_input_stats.iis_length, length + 2);
  // Still the one good packet from before; none of the three refused ones got through.
  EXPECT_EQ(ether_test_ip_received().size(), 1u);
}

// ---- what tshark makes of the outer packets ----

TEST_F(in_gre, TsharkDecodesGreAndIpInIpWithTheInnerIcmp) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  endpoint_route();
  unit_cfg keyed{};
  keyed.tc_key_on = keyed.tc_seq_on = 1;
  keyed.tc_key = 0x2a;
  iff_t *gre = family(unit(TUN_KIND_GRE, keyed));
  iff_t *plain = family(unit(TUN_KIND_GRE));
  iff_t *ipip = family(unit(TUN_KIND_IPIP), 1480);
  // Keeps the key and sequence options of the keyed unit and adds the checksum, so the decoded key
  // is 0 here and 0x2a there.
  unit_cfg summed = keyed;
  summed.tc_csum_on = 1;
  iff_t *csum = family(unit(TUN_KIND_GRE, summed));
  ASSERT_EQ(send(gre, echo(kOwn, kHostB, 84), 2), 0);
  ASSERT_EQ(send(plain, echo(kOwn, kHostB, 84), 2), 0);
  ASSERT_EQ(send(ipip, echo(kOwn, kHostB, 84), 2), 0);
  ASSERT_EQ(send(ipip, echo(kOwn, kHostB, 1500), 2), 0);  // two fragments
  ASSERT_EQ(send(csum, echo(kOwn, kHostB, 84), 2), 0);
  ASSERT_EQ(send(csum, echo(kOwn, kHostB, 100), 2), 0);
  // Six sends, one of which leaves as two fragments.
  ASSERT_EQ(g_sent.size(), 7u);
  // The process id keeps runs at the same time from writing to one file.
  std::string path = "/tmp/in_tunnel_" + std::to_string(getpid()) + ".pcap";
  // Link type 101 is raw IP: the recorded packets start with their outer IP header, without a link
  // header.
  ASSERT_TRUE(ipt::write_pcap(path, 101, g_sent));
  std::string got = ipt::tshark_fields(
      path, "",
      "-e ip.proto -e gre.key -e gre.sequence_number -e gre.checksum.status -e icmp.type");
  std::string expert = ipt::tshark_expert(path);
  // Removed before the comparisons, so a failed one leaves no file behind.
  unlink(path.c_str());
  // One line per packet with tabs between the fields; a field that the packet lacks is empty.
  // ip.proto lists the outer protocol and then the inner, so 47,1 is ICMP in GRE and 4,1 ICMP in
  // IP-IP.
  EXPECT_EQ(got,
            "47,1\t0x0000002a\t0\t\t8\n"  // the record's first number
            "47,1\t\t\t\t8\n"
            "4,1\t\t\t\t8\n"
            "4,1\t\t\t\t\n"      // the first fragment; tshark reassembles
            "4,1\t\t\t\t8\n"     // the echo with the last
            // A good checksum, sequence rising per unit; the record of a
            // checksummed unit leaves its key 0.
            "47,1\t0x00000000\t0\t1\t8\n"
            "47,1\t0x00000000\t1\t1\t8\n");
  EXPECT_EQ(expert.find("(tshark"), std::string::npos) << "the expert check ran: " << expert;
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Warning"), std::string::npos) << expert;
}

}  // namespace
