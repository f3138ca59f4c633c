// IPv6 over GRE and IP-IP units on hand-made tunnel units: the family
// refusals and MTU rules, the packets the far endpoint's next hop receives
// (and as tshark decodes them), the family's own next hop, the destination
// next hops and interface routes of addresses with their retyping, the
// rewrites, the multicast-only input filter and the multicast output's
// need of a usable tunnel route.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../netinet/in_wan_fixture.h"
#include "../route/route_start.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "tunnel_units.h"
#include "netinet/in_ipip.h"
#include "netinet/ip_var.h"
#include "sys/protosw.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_ipip.h"
#include "../support/ttp_consumer_record.h"
#include "net/if_ttp_consumers.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t kLocalEnd[4] = {192, 0, 2, 1}, kFarEnd[4] = {192, 0, 2, 2};

// Flat copies of the outer packets in sending order. It is global because endpoint_output gets no
// fixture pointer, so SetUp has to empty it for each test.
std::vector<bytes> g_sent;
// Stands in for the link under the tunnel. It flattens the whole chain, since the outer header may
// sit in an mbuf of its own, then frees the packet, because an output routine owns what it is
// given.
int endpoint_output(rnh_t *, struct mbuf *m, int) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  g_sent.push_back(b);
  m_freem(m);
  return 0;
}

// Here i counts bytes, not groups, and goes up by two per group. Omitted trailing groups stay
// zero.
in6_addr a6(std::initializer_list<unsigned> groups) {
  in6_addr a{};
  int i = 0;
  for (unsigned g : groups) {
    a.s6_addr[i++] = static_cast<uint8_t>(g >> 8);
    a.s6_addr[i++] = static_cast<uint8_t>(g);
  }
  return a;
}

// An IPv6 datagram of len bytes from 2001:db8::1 to dst, no next header.
bytes datagram6(size_t len, const in6_addr &dst) {
  bytes p(len);
  p[0] = 0x60;
  // The payload length leaves out the 40-byte header, so len must be at least 40: a 100-byte
  // datagram carries 60, bytes 00 3c.
  uint16_t plen = static_cast<uint16_t>(len - 40);
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen);
  p[6] = 59;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  memcpy(&p[24], dst.s6_addr, 16);
  // Each body byte is its own offset modulo 256, so a shifted or truncated payload fails the
  // compares.
  for (size_t i = 40; i < len; i++) p[i] = static_cast<uint8_t>(i);
  return p;
}

// Builds a new chain for each send. The output and input paths consume their packet, so one chain
// cannot be sent twice.
struct mbuf *packet(const bytes &b) { return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr); }

in_addr addr_of(const uint8_t a[4]) {
  in_addr r;
  memcpy(&r, a, 4);
  return r;
}

// Each test builds devices, units, families and addresses through the helpers, which record what
// succeeded. TearDown then removes just those records, so a test that deletes something itself
// must also drop its record.
class in6_tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    inet_start();
    static_locks_start();
    g_sent.clear();
    rtb_ = rt_table_get(AF_INET_CODE, 0);
    t6_ = rt_table_get(AF_INET6_CODE, 0);
    ASSERT_NE(rtb_, nullptr);
    ASSERT_NE(t6_, nullptr);
    // endpoint_ has no initializer, so it is zeroed before the two fields the tunnel output
    // depends on are set.
    memset(&endpoint_, 0, sizeof endpoint_);
    endpoint_.rnh_type = RNH_UNICAST;
    endpoint_.rnh_output = endpoint_output;
  }
  // Undoes the setup from the top down: addresses with their routes, families, the route to the
  // far end, units and last the devices, so that nothing is removed while something above still
  // uses it.
  void TearDown() override {
    for (auto &[f, l, d, dl] : addrs_) {
      ifa_t *gone = nullptr;
      EXPECT_EQ(f->iff_procs->ifarequest(f, IFOP_DELETE, dl, &d, 128, &l, 0, nullptr, 0, nullptr, 0, nullptr, dl, 0,
                                         &gone),
                0);
    }
    for (auto it = families_.rbegin(); it != families_.rend(); ++it) {
      iff_t *out = nullptr;
      EXPECT_EQ(config(*it)((*it)->iff_ifl, *it, IFOP_DELETE, nullptr, &out, 0), 0);
    }
    if (endpoint_rt_ != nullptr) rt_delete(rtb_, endpoint_rt_);
    for (ifl_t *l : units_) EXPECT_EQ(tunnel_units::remove(l), 0);
    for (ifd_t &d : devs_) {
      ifd_remove(&d);
      ift_remove(&ifdevtable, d.ifd_index);
    }
  }
  using config_fn = int (*)(ifl_t *, iff_t *, int, iffconfig_req *, iff_t **, uint32_t);
  // An existing family is told apart by its procedure table. The overload below serves a unit that
  // may have no family yet and goes by the tunnel kind.
  static config_fn config(const iff_t *f) {
    return f->iff_procs == &in6_gre_iffprocs ? in6_gre_iffconfig : in6_ipip_iffconfig;
  }
  static config_fn config(ifl_t *l) {
    return if_tunnel_ptr_from_ifl_ptr(l)->tun_kind == TUN_KIND_GRE ? in6_gre_iffconfig : in6_ipip_iffconfig;
  }
  // A tunnel unit of its own device, made through its unit request.
  ifl_t *unit(uint8_t kind) {
    // A deque keeps earlier elements in place when it grows. That matters because units and the
    // interface table refer to these devices by address.
    ifd_t &d = devs_.emplace_back();
    const std::string suffix = "0/1/" + std::to_string(devs_.size());
    // Names and indexes follow the device count to stay distinct within a test: the first device
    // gets 0/1/1, 341 and 761, the second 0/1/2, 342 and 762.
    tunnel_units::device(&d, kind == TUN_KIND_GRE, suffix.c_str(), static_cast<uint16_t>(340 + devs_.size()));
    ifl_t *l = nullptr;
    EXPECT_EQ(tunnel_units::add(&d, kind == TUN_KIND_GRE, addr_of(kLocalEnd), addr_of(kFarEnd),
                                static_cast<uint32_t>(760 + devs_.size()), &l),
              0);
    if (l != nullptr) units_.push_back(l);
    return l;
  }
  // Returns the error so that refusals can be tested. The output is cleared first, so a refused
  // request shows as null, and only a family that was made is recorded for teardown.
  int add(ifl_t *l, uint32_t mtu, iff_t **out, uint32_t flags = 0, uint8_t af = AF_INET6_CODE) {
    iffconfig_req r{};
    r.ifr_af = af;
    r.ifr_mtu = mtu;
    r.ifr_flags[0] = flags;
    *out = nullptr;
    int e = config(l)(l, nullptr, IFOP_ADD, &r, out, 0);
    if (e == 0) families_.push_back(*out);
    return e;
  }
  iff_t *family(ifl_t *l, uint32_t mtu = 0, uint32_t flags = 0) {
    iff_t *f = nullptr;
    EXPECT_EQ(add(l, mtu, &f, flags), 0);
    return f;
  }
  int change(iff_t *f, uint32_t mtu, uint32_t flags) {
    iffconfig_req r{};
    r.ifr_af = AF_INET6_CODE;
    r.ifr_mtu = mtu;
    r.ifr_flags[0] = flags;
    iff_t *out = nullptr;
    return config(f)(f->iff_ifl, f, IFOP_CHANGE, &r, &out, 0);
  }
  // Asks for a unicast next hop without a destination, which yields the family's own. The caller
  // gets no reference to drop: the count is still 1 after repeated calls.
  static rnh_t *own(iff_t *f) {
    rnh_t *nh = nullptr;
    EXPECT_EQ(f->iff_procs->nhrequest(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
    return nh;
  }
  // The request takes non-const pointers, hence the local copies. A refused address is not
  // recorded, so teardown does not try to delete it, but out is written either way.
  int address(iff_t *f, const in6_addr &local, const in6_addr &dst, uint16_t dlen, ifa_t **out = nullptr) {
    ifa_t *got = nullptr;
    in6_addr l = local, d = dst;
    int e = f->iff_procs->ifarequest(f, IFOP_ADD, dlen, &d, 128, &l, 0, nullptr, 0, nullptr, 0, nullptr, dlen, 0, &got);
    if (e == 0) addrs_.push_back({f, local, dst, dlen});
    if (out != nullptr) *out = got;
    return e;
  }
  // Routes the far end as an IPv4 /32 through endpoint_, so encapsulated packets end up in g_sent.
  // A second call in the same test adds nothing.
  void endpoint_route() {
    if (endpoint_rt_ == nullptr) endpoint_rt_ = rt_add(rtb_, 32, kFarEnd, 0, 7, 0, 0, &endpoint_, nullptr);
    ASSERT_NE(endpoint_rt_, nullptr);
  }
  // rn_match may answer with a shorter covering prefix. Comparing lengths turns that into null, so
  // null means that this very prefix has no route.
  rtentry_t *exact6(const in6_addr &a, uint16_t plen) {
    rtentry_t *rt = t6_->rtb_ops->rn_match(t6_, RNM_HEAD, plen, a.s6_addr, 0);
    return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
  }
  static if_tunnel *tunnel(ifl_t *l) { return if_tunnel_ptr_from_ifl_ptr(l); }

  // The full key of an address, all of which the delete request needs again.
  struct addr_rec {
    iff_t *f;
    in6_addr local, dst;
    uint16_t dlen;
  };
  rtb *rtb_ = nullptr, *t6_ = nullptr;
  rnh_t endpoint_;
  rtentry_t *endpoint_rt_ = nullptr;
  std::deque<ifd_t> devs_;
  std::vector<ifl_t *> units_;
  std::vector<iff_t *> families_;
  std::vector<addr_rec> addrs_;
  in6_addr far_ = a6({0x2001, 0xdb8, 9, 0, 0, 0, 0, 2});
};

TEST_F(in6_tunnel, RefusalsAndMtuRules) {
  for (uint8_t kind : {TUN_KIND_GRE, TUN_KIND_IPIP}) {
    ifl_t *l = unit(kind);
    iff_t *f = nullptr;
    EXPECT_EQ(add(l, 0, &f, 0, AF_INET_CODE), EPROTONOSUPPORT) << int(kind);
    // One below the smallest MTU accepted, 68.
    EXPECT_EQ(add(l, 67, &f), EINVAL) << int(kind);
    EXPECT_EQ(f, nullptr);
    iffconfig_req r{};
    r.ifr_af = AF_INET6_CODE;
    EXPECT_EQ(config(l)(l, nullptr, 9, &r, &f, 0), EOPNOTSUPP);
    EXPECT_EQ(f, nullptr);
  }
  // GRE: 68 is taken; the unit MTU less the header unless configured.
  ifl_t *g = unit(TUN_KIND_GRE);
  tunnel(g)->tun_mtu = 1500;
  // The request is valid, but without flag 0x800 its 68 is not used and the unit's MTU decides.
  iff_t *gf = family(g, 68);
  EXPECT_EQ(gf->iff_mtu, 1500u - tunnel(g)->tun_hdrlen) << "not configured: from the unit";
  EXPECT_EQ(change(gf, 1400, 0x800), 0);
  EXPECT_EQ(gf->iff_mtu, 1400u) << "configured";
  // Clearing 0x800 puts the family back under the unit's MTU. Otherwise the change to 9000 below
  // would not show.
  EXPECT_EQ(change(gf, 0, 0), 0);
  tunnel(g)->tun_mtu = 9000;
  uint64_t flags = gf->iff_flags;
  EXPECT_EQ(in6_gre_ifchange(gf, 0, 0x8000), 0);
  EXPECT_EQ(gf->iff_mtu, 9000u - tunnel(g)->tun_hdrlen) << "the unit's MTU change reaches the family";
  EXPECT_EQ(gf->iff_flags, flags);
  // IP-IP: the unit MTU is the family's plus 20.
  ifl_t *i = unit(TUN_KIND_IPIP);
  // Unlike GRE, no 0x800 is needed here: the 1400 is taken as given and sets the unit to 1400 +
  // 20.
  iff_t *inf = family(i, 1400);
  EXPECT_EQ(tunnel(i)->tun_mtu, 1420u);
  EXPECT_EQ(inf->iff_mtu, 1400u);
  EXPECT_EQ(change(inf, 0, 0), 0);
  EXPECT_EQ(inf->iff_mtu, TUN_NO_MTU) << "none given: no limit";
}

TEST_F(in6_tunnel, PacketsLeaveBehindTheOuterHeader) {
  endpoint_route();
  ifl_t *g = unit(TUN_KIND_GRE), *i = unit(TUN_KIND_IPIP);
  iff_t *gf = family(g), *inf = family(i);
  bytes inner = datagram6(100, far_);
  // The family's own next hop adds the outer header, then the tunnel's route carries the packet to
  // endpoint_output.
  ASSERT_EQ(own(gf)->rnh_output(own(gf), packet(inner), 0), 0);
  ASSERT_EQ(own(inf)->rnh_output(own(inf), packet(inner), 0), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  const bytes gre = g_sent[0], sit = g_sent[1];
  unsigned ghl = tunnel(g)->tun_hdrlen;
  ASSERT_EQ(gre.size(), inner.size() + ghl);
  EXPECT_EQ(gre[9], 47);
  // Bytes 20 and 21 are the GRE flags, after a 20-byte IPv4 header. The protocol type follows at
  // 22 and 23.
  EXPECT_EQ(gre[22], 0x86);
  EXPECT_EQ(gre[23], 0xdd) << "GRE protocol type";
  EXPECT_EQ(bytes(gre.begin() + ghl, gre.end()), inner);
  // IP-IP adds just the IPv4 header, so 100 bytes become 120. Source and destination sit at
  // offsets 12 and 16.
  ASSERT_EQ(sit.size(), inner.size() + 20);
  EXPECT_EQ(sit[9], 41) << "IPv6 in IPv4";
  EXPECT_EQ(memcmp(&sit[12], kLocalEnd, 4), 0);
  EXPECT_EQ(memcmp(&sit[16], kFarEnd, 4), 0);
  EXPECT_EQ(bytes(sit.begin() + 20, sit.end()), inner);
  EXPECT_EQ(own(gf), own(gf)) << "one own next hop";
  EXPECT_EQ(own(gf)->rnh_refcnt, 1u) << "held by its family";
  EXPECT_EQ(own(inf)->rnh_refcnt, 1u) << "held by its family";
  rnh_t *nh = nullptr;
  // Only unicast can be asked for. The second request is unicast again but has a non-zero ninth
  // argument, which is refused with a different error.
  EXPECT_EQ(gf->iff_procs->nhrequest(nullptr, gf, RNH_REJECT, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh),
            EPFNOSUPPORT);
  EXPECT_EQ(gf->iff_procs->nhrequest(nullptr, gf, RNH_UNICAST, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &nh), EINVAL);
  // A GRE tunnel that is down takes nothing.
  tunnel(g)->tun_down = 1;
  EXPECT_EQ(own(gf)->rnh_output(own(gf), packet(inner), 0), EHOSTDOWN);
  tunnel(g)->tun_down = 0;
  // The multicast output of IP-IP needs a usable tunnel route.
  in6_addr group = a6({0xff02, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(in6_ipip_moutput(inf, packet(datagram6(80, group)), nullptr), 0);
  EXPECT_EQ(g_sent.size(), 3u);
  // The route stays in place and only its next hop turns into a reject. The lookup still finds
  // something, yet the packet must be counted as dropped and not sent.
  endpoint_.rnh_type = RNH_REJECT;
  uint32_t drops = tunnel(i)->tun_output_drops;
  EXPECT_EQ(in6_ipip_moutput(inf, packet(datagram6(80, group)), nullptr), EHOSTUNREACH);
  EXPECT_EQ(tunnel(i)->tun_output_drops, drops + 1);
  EXPECT_EQ(g_sent.size(), 3u);
  endpoint_.rnh_type = RNH_UNICAST;
  // Placed after the byte checks, so those run even where the decoder is missing.
  if (!wan::have_tshark()) GTEST_SKIP() << "tshark is not installed";
  wan::decoded d = wan::tshark_decode(228, {gre, sit}, "-e ip.proto -e ipv6.src -e ipv6.dst");  // raw IPv4
  // Outer protocol first, then the inner addresses, one line per packet in the order given.
  EXPECT_EQ(d.fields, "47\t2001:db8::1\t2001:db8:9::2\n41\t2001:db8::1\t2001:db8:9::2\n");
  // An empty expert field means the decoder had no complaint about either packet.
  EXPECT_EQ(d.expert, "");
}

TEST_F(in6_tunnel, APacketAboveTheFamilyMtuGoesToTheFragmenter) {
  endpoint_route();
  ifl_t *i = unit(TUN_KIND_IPIP);
  iff_t *inf = family(i, 1280);
  // The limit applies to the inner packet: 1280 bytes pass whole although they are 1300 with the
  // outer header.
  ASSERT_EQ(own(inf)->rnh_output(own(inf), packet(datagram6(1280, far_)), 0), 0);
  EXPECT_EQ(g_sent.size(), 1u) << "at the MTU: whole";
  // Above it the fragmenter has it (refusing while IPv6 output has no
  // fragmenter); it is never sent whole.
  int e = own(inf)->rnh_output(own(inf), packet(datagram6(1500, far_)), 0);
  if (e == EMSGSIZE) {
    EXPECT_EQ(g_sent.size(), 1u);
  } else {
    EXPECT_EQ(e, 0);
    // Starts at 1 to skip the whole packet from before. Each fragment has its own outer header, so
    // the bound is 1280 + 20.
    for (size_t k = 1; k < g_sent.size(); k++) {
      EXPECT_EQ(g_sent[k][9], 41);
      EXPECT_LE(g_sent[k].size(), 1300u);
    }
  }
}

TEST_F(in6_tunnel, AddressesRoutesAndRetyping) {
  in6_addr local = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 1}), peer = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 2});
  in6_addr local2 = a6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 1}), net2 = a6({0x2001, 0xdb8, 2});
  for (uint8_t kind : {TUN_KIND_GRE, TUN_KIND_IPIP}) {
    SCOPED_TRACE(int(kind));
    // Both kinds run through the same steps. Flag 0x8 is set from the start so that the routes
    // begin as type 10.
    iff_t *f = family(unit(kind), 0, 0x8);
    ifa_t *ifa = nullptr;
    ASSERT_EQ(address(f, local, peer, 128, &ifa), 0);
    // The same pair again is EEXIST. Another local address towards the same destination is
    // EADDRINUSE.
    EXPECT_EQ(address(f, local, peer, 128), EEXIST);
    in6_addr other = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 3});
    EXPECT_EQ(address(f, other, peer, 128), EADDRINUSE) << "the destination has a route";
    rtentry_t *rt = exact6(peer, 128);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_type, 10u) << "family flag 0x8";
    ASSERT_NE(rt->rt_nh->rnh_addr, nullptr);
    auto *sin6 = static_cast<const sockaddr_in6 *>(rt->rt_nh->rnh_addr);
    EXPECT_EQ(sin6->sin6_len, 28);
    EXPECT_EQ(sin6->sin6_family, 28);
    EXPECT_EQ(memcmp(sin6->sin6_addr.s6_addr, peer.s6_addr, 16), 0) << "a /128 destination in full";
    ASSERT_EQ(address(f, local2, net2, 64), 0);
    rtentry_t *rt2 = exact6(net2, 64);
    ASSERT_NE(rt2, nullptr);
    // A /64 stands for many hosts, so its next hop carries no destination address, unlike the /128
    // above.
    EXPECT_EQ(rt2->rt_nh->rnh_addr, nullptr);
    // rt and rt2 are not looked up again: the existing entries change type in place, 10 to 7.
    EXPECT_EQ(change(f, 0, 0), 0);
    EXPECT_EQ(rt->rt_type, 7u) << "the flag cleared retypes";
    EXPECT_EQ(rt2->rt_type, 7u);
    // Get and get-next.
    ifa_t *got = nullptr;
    in6_addr l = local, d = peer;
    EXPECT_EQ(f->iff_procs->ifarequest(f, IFOP_GET, 128, &d, 128, &l, 0, nullptr, 0, nullptr, 0, nullptr, 128, 0, &got),
              0);
    EXPECT_EQ(got, ifa);
    // With no key given, get-next starts at the head of the family's list.
    EXPECT_EQ(f->iff_procs->ifarequest(f, IFOP_GETNEXT, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                       0, &got),
              0);
    EXPECT_EQ(got, f->iff_addrs);
    EXPECT_EQ(f->iff_procs->ifarequest(f, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &got),
              EOPNOTSUPP);
    // Addresses and routes go in teardown; the next unit reuses them.
    for (auto &a : addrs_) {
      ifa_t *gone = nullptr;
      EXPECT_EQ(a.f->iff_procs->ifarequest(a.f, IFOP_DELETE, a.dlen, &a.dst, 128, &a.local, 0, nullptr, 0, nullptr, 0,
                                           nullptr, a.dlen, 0, &gone),
                0);
    }
    // Otherwise TearDown would delete these addresses a second time.
    addrs_.clear();
    EXPECT_EQ(exact6(peer, 128), nullptr);
    // The delete also takes away the local address's own next hop, not just the route to the peer.
    EXPECT_EQ(in6_nhlocal_lookup(t6_, local.s6_addr), nullptr);
  }
}

TEST_F(in6_tunnel, RewritesAndTheMulticastOnlyInput) {
  ifl_t *i = unit(TUN_KIND_IPIP);
  iff_t *inf = family(i, 0, 0x10);
  tunnel(i)->tun_decaps_cookie = 0x1234;
  tunnel(i)->tun_encaps_cookie = 0x0567;
  // Wiped so that the 41 read back below must have been written by the rewrite call itself.
  tunnel(i)->tun_hdr[9] = 0;
  void *p = nullptr;
  ASSERT_EQ(in6_ipip_getrewrite(own(inf), 0, &p), 20);
  EXPECT_EQ(static_cast<uint8_t *>(p)[9], 41);
  // Kind 2 puts the two cookies, 16 bits each in network order, before the 20-byte header, 24
  // bytes in all: 0x1234 and 0x0567 give 12 34 05 67.
  ASSERT_EQ(in6_ipip_getrewrite(own(inf), 2, &p), 24);
  const auto *b = static_cast<const uint8_t *>(p);
  EXPECT_EQ(bytes(b, b + 4), (bytes{0x12, 0x34, 0x05, 0x67}));
  EXPECT_EQ(memcmp(b + 4, tunnel(i)->tun_hdr, 20), 0);
  EXPECT_EQ(in6_ipip_getrewrite(own(inf), 3, &p), 0);
  EXPECT_EQ(p, nullptr);
  // No memory for the kind-2 buffer: 0 and no pointer, nothing stale.
  kmem::fail_once(1);
  // p starts out as the old buffer, so null afterwards proves that the failing call cleared it.
  p = const_cast<uint8_t *>(b);
  EXPECT_EQ(in6_ipip_getrewrite(own(inf), 2, &p), 0);
  EXPECT_EQ(p, nullptr);
  kmem::fail_from(0);
  ASSERT_EQ(in6_ipip_getrewrite(own(inf), 2, &p), 24) << "the next call has its buffer again";
  // The cookies were the test's, of no PIC's database.
  tunnel(i)->tun_decaps_cookie = tunnel(i)->tun_encaps_cookie = 0;
  ifl_t *g = unit(TUN_KIND_GRE);
  iff_t *gf = family(g);
  int n = in6_gre_getrewrite(own(gf), 0, &p);
  ASSERT_EQ(n, tunnel(g)->tun_hdrlen);
  EXPECT_EQ(static_cast<uint8_t *>(p)[22], 0x86);
  EXPECT_EQ(static_cast<uint8_t *>(p)[23], 0xdd);
  // Flag 0x10: only multicast destinations reach IPv6 input.
  ttp_consumer_reset();
  uint32_t drops = tunnel(i)->tun_input_drops;
  // ff02::1 is passed on. The 2001:db8::1 packet after it is dropped and counted, hence one
  // recorded call and one more drop.
  in6_ipip_input(inf, packet(datagram6(60, a6({0xff02, 0, 0, 0, 0, 0, 0, 1}))));
  in6_ipip_input(inf, packet(datagram6(60, a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}))));
  EXPECT_EQ(tunnel(i)->tun_input_drops, drops + 1);
  ASSERT_EQ(ttp_consumer_ncalls, 1u);
  EXPECT_STREQ(ttp_consumer_calls[0].who, "ip6_recv_input");
}

}  // namespace

namespace {

// The tunnel kinds' own entries: family 28 reaches the IPv6 handlers, and
// what one unit sends is given back to IPv6 input at the other end, GRE
// protocol 0x86DD and IP-IP inner protocol 41; a unit without the family
// counts the packet as one of no protocol.
TEST_F(in6_tunnel, TheTunnelKindsHandIpv6ToTheFamily) {
  endpoint_route();
  ifl_t *g = unit(TUN_KIND_GRE), *i = unit(TUN_KIND_IPIP);
  // IPv6 in IPv4 reaches the IP-IP input from the first tunnel on, before
  // any unit has an IPv6 family.
  EXPECT_EQ(inetsw[ip_protox[41]].pr_protocol, 41);
  EXPECT_EQ(inetsw[ip_protox[41]].pr_input, ipip_input);
  iff_t *gf = nullptr, *inf = nullptr;
  iffconfig_req r{};
  r.ifr_af = AF_INET6_CODE;
  // Goes through the tunnel kind's own entry, not the add helper, so the new family has to be
  // recorded by hand for teardown.
  ASSERT_EQ(gre_iffconfig(g, nullptr, IFOP_ADD, &r, &gf, 0), 0);
  families_.push_back(gf);
  ASSERT_EQ(ipip_iffconfig(i, nullptr, IFOP_ADD, &r, &inf, 0), 0);
  families_.push_back(inf);
  EXPECT_EQ(gf->iff_procs, &in6_gre_iffprocs);
  EXPECT_EQ(inf->iff_procs, &in6_ipip_iffprocs);
  // The same request with a family neither kind knows. The refusal comes from the dispatch by
  // family.
  r.ifr_af = 31;
  iff_t *none = nullptr;
  EXPECT_EQ(gre_iffconfig(g, nullptr, IFOP_ADD, &r, &none, 0), EPROTONOSUPPORT);
  EXPECT_EQ(ipip_iffconfig(i, nullptr, IFOP_ADD, &r, &none, 0), EPROTONOSUPPORT);

  const bytes inner = datagram6(100, far_);
  ASSERT_EQ(own(gf)->rnh_output(own(gf), packet(inner), 0), 0);
  ASSERT_EQ(own(inf)->rnh_output(own(inf), packet(inner), 0), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  const bytes gre = g_sent[0], sit = g_sent[1];
  // Slot 1 holds the IPv6 family's next hop. The received IP-IP packet is handed to it directly,
  // while GRE input starts from the unit.
  rnh_t *decaps = tunnel(i)->tun_decaps_nh[1];
  ASSERT_NE(decaps, nullptr) << "the family's decapsulation next hop";
  ttp_consumer_reset();
  // Each unit gets back what it sent itself, so output and input are checked against each other.
  // GRE goes first, which fixes the order of the recorded calls.
  EXPECT_EQ(gre_l2input(g, packet(gre)), 0);
  EXPECT_EQ(ipip_nhinput(decaps, packet(sit)), 0);
  ASSERT_EQ(ttp_consumer_ncalls, 2u);
  for (unsigned n = 0; n < 2; n++) {
    const ttp_consumer_call &c = ttp_consumer_calls[n];
    SCOPED_TRACE(n == 0 ? "GRE" : "IP-IP");
    EXPECT_STREQ(c.who, "ip6_recv_input");
    EXPECT_EQ(c.rcvif, (n == 0 ? g : i)->ifl_index);
    EXPECT_EQ(c.len, static_cast<int>(inner.size()));
    // The recorder keeps only the first bytes of a packet. They must equal the start of the inner
    // datagram, with the outer header gone.
    EXPECT_EQ(bytes(c.head, c.head + sizeof c.head), bytes(inner.begin(), inner.begin() + sizeof c.head));
  }
  // Without the IPv6 family the same packets are of no protocol.
  iff_t *out = nullptr;
  ASSERT_EQ(gre_iffconfig(g, gf, IFOP_DELETE, nullptr, &out, 0), 0);
  // The family is already deleted, so TearDown must not find it.
  std::erase(families_, gf);
  const uint32_t noproto = g->ifl_dev->ifd_input_noproto;
  EXPECT_EQ(gre_l2input(g, packet(gre)), EAFNOSUPPORT);
  EXPECT_EQ(g->ifl_dev->ifd_input_noproto, noproto + 1);
  // Still the two calls from before: the refused packet did not reach IPv6 input.
  EXPECT_EQ(ttp_consumer_ncalls, 2u);
}

}  // namespace
