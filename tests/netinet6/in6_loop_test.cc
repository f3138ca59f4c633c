// IPv6 on loopback units (addresses, and the discard route of a
// destination prefix) and on PIM register decapsulation units (the route
// requests' key rule and the Register data back into IPv6 input), over
// hand-made units (tests/net/ifnet_fixture.h) on the IPv6 table 0.

#include <gtest/gtest.h>

#include "net/if_stats.h"
#include "net/if_var.h"

#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "ifnet_fixture.h"
#include "net/if_loop.h"
#include "net/if_pimsubr.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/if_pimd.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_loop.h"
#include "netinet6/ip6_lookup.h"
#include "route_start.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

using bytes = std::vector<uint8_t>;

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

constexpr uint32_t kLoopIndex = 41, kPimIndex = 42;

class in6_loop : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    mbuf_zones_start();
    dev_ = h_.device("lo1", 41);
    unit_ = h_.unit(dev_, 0, kLoopIndex);
    fam_ = h_.family(unit_, IF_AF_INET6, 0);
    fam_->iff_procs = &in6_loop_procs;
    rtb_ = rt_table_get(IF_AF_INET6, 0);
    ASSERT_NE(rtb_, nullptr);
    mbufs_ = uma_zone_in_use(zone_mbuf);
  }
  void TearDown() override {
    while (ifa_t *a = fam_->iff_addrs) {
      bytes l(in6_ifa_local(a), in6_ifa_local(a) + 16);
      if (request(IFOP_DELETE, {}, 0, l) != 0) {
        ADD_FAILURE() << "an address that does not go";
        fam_->iff_addrs = nullptr;
      }
    }
    EXPECT_EQ(uma_zone_in_use(zone_mbuf), mbufs_);
  }
  int request(int op, const bytes &dst, uint16_t dlen, const bytes &local, uint16_t plen = 64, ifa_t **out = nullptr,
              uint16_t flags = 0) {
    ifa_t *got = nullptr;
    int e = in6_loop_ifarequest(fam_, op, dlen, dlen != 0 ? const_cast<uint8_t *>(dst.data()) : nullptr,
                                local.empty() ? 0 : 128, local.empty() ? nullptr : const_cast<uint8_t *>(local.data()),
                                0, nullptr, 0, nullptr, 0, nullptr, plen, flags, &got);
    if (out != nullptr) *out = got;
    return e;
  }
  rtentry_t *route(const bytes &prefix, uint16_t plen) {
    rtentry_t *rt = rtb_->rtb_ops->rn_match(rtb_, RNM_HEAD, plen, prefix.data(), 0);
    return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
  }

  iftest::hierarchy h_{iftest::started_layer::kept};
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *fam_ = nullptr;
  struct rtb *rtb_ = nullptr;
  int64_t mbufs_ = 0;
};

const bytes kNet = a6({0x2001, 0xdb8}), kLocal = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});

TEST_F(in6_loop, ADestinationPrefixIsADiscardRouteWhoseGatewayHoldsThePrefix) {
  ifa_t *ifa = nullptr;
  ASSERT_EQ(request(IFOP_ADD, kNet, 64, kLocal, 64, &ifa), 0);
  ASSERT_NE(ifa, nullptr);
  EXPECT_EQ(bytes(in6_ifa_local(ifa), in6_ifa_local(ifa) + 16), kLocal);
  rtentry_t *rt = route(kNet, 64);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_type, 7);
  rnh_t *nh = rt->rt_nh;
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
  EXPECT_EQ(nh->rnh_output, ifoutput_discard);
  EXPECT_EQ(nh->rnh_iff, fam_);
  EXPECT_EQ(nh->rnh_ifa, ifa);
  ASSERT_NE(nh->rnh_addr, nullptr);
  const auto *gw = static_cast<const struct sockaddr_in6 *>(nh->rnh_addr);
  EXPECT_EQ(gw->sin6_len, 28);
  EXPECT_EQ(gw->sin6_family, 28);
  EXPECT_EQ(bytes(gw->sin6_addr.s6_addr, gw->sin6_addr.s6_addr + 16), kNet) << "8 bytes of prefix, then zeros";

  // The same address again, or another address whose destination route is
  // there already: refused, and no address stays behind.
  EXPECT_EQ(request(IFOP_ADD, kNet, 64, kLocal), EADDRINUSE);
  const bytes other = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
  EXPECT_EQ(request(IFOP_ADD, kNet, 64, other), EADDRINUSE);
  int n = 0;
  for (ifa_t *a = fam_->iff_addrs; a != nullptr; a = a->ifa_next) n++;
  EXPECT_EQ(n, 1);

  ASSERT_EQ(request(IFOP_DELETE, kNet, 64, kLocal), 0);
  EXPECT_EQ(route(kNet, 64), nullptr);
  EXPECT_EQ(fam_->iff_addrs, nullptr);
}

// Only an interface route of the destination prefix on the unit (type 7
// or 10) refuses an address; a route of another type there does not.
TEST_F(in6_loop, OnlyAnInterfaceRouteOfTheUnitRefusesTheDestination) {
  rnh_t *discard = rt_table_perm_nh(rtb_, RNH_DISCARD);
  ASSERT_NE(discard, nullptr);
  const struct {
    uint8_t type;
    uint32_t unit;
    int error;
  } cases[] = {{1, unit_->ifl_index, 0}, {9, unit_->ifl_index, 0}, {7, unit_->ifl_index + 1, 0},
               {7, unit_->ifl_index, EADDRINUSE}, {10, unit_->ifl_index, EADDRINUSE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " unit " << c.unit);
    rtentry_t *there = rt_add(rtb_, 64, kNet.data(), 0, c.type, c.unit, 0, discard, nullptr);
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(request(IFOP_ADD, kNet, 64, kLocal), c.error);
    if (c.error == 0) EXPECT_EQ(request(IFOP_DELETE, kNet, 64, kLocal), 0);
    EXPECT_EQ(fam_->iff_addrs, nullptr);
    rt_delete(rtb_, there);
  }
}

TEST_F(in6_loop, RequestRefusals) {
  const struct {
    const char *name;
    int op;
    bytes dst;
    uint16_t dlen;
    bytes local;
    uint16_t plen;
    int error;
  } rows[] = {
      {"no local address to add", IFOP_ADD, kNet, 64, {}, 64, EINVAL},
      {"a host address is its own destination", IFOP_ADD, kNet, 64, kLocal, 128, EADDRNOTAVAIL},
      {"a multicast local address", IFOP_ADD, {}, 0, a6({0xff02, 0, 0, 0, 0, 0, 0, 1}), 128, EADDRNOTAVAIL},
      {"changing what is not there", IFOP_CHANGE, {}, 0, kLocal, 128, ENOENT},
      {"deleting what is not there", IFOP_DELETE, {}, 0, kLocal, 128, ENOENT},
      {"op 0", 0, {}, 0, kLocal, 128, EOPNOTSUPP},
      {"op 6", 6, {}, 0, kLocal, 128, EOPNOTSUPP},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(request(r.op, r.dst, r.dlen, r.local, r.plen), r.error);
  }
  uint8_t lladdr[6] = {};
  ifa_t *out = nullptr;
  EXPECT_EQ(in6_loop_ifarequest(fam_, IFOP_ADD, 0, nullptr, 128, const_cast<uint8_t *>(kLocal.data()), 0, nullptr, 0,
                                nullptr, 48, lladdr, 128, 0, &out),
            EINVAL)
      << "a further address argument";
  EXPECT_EQ(fam_->iff_addrs, nullptr);

  // A host address alone is accepted, found, changed and found next.
  ASSERT_EQ(request(IFOP_ADD, {}, 0, kLocal, 128), 0);
  ifa_t *got = nullptr;
  EXPECT_EQ(request(IFOP_GET, {}, 0, kLocal, 128, &got), 0);
  EXPECT_EQ(got, fam_->iff_addrs);
  EXPECT_EQ(request(IFOP_CHANGE, {}, 0, kLocal, 128, &got, 0x0001), 0);
  EXPECT_EQ(fam_->iff_addrs->ifa_flags & 0x0d03, 0x0001);
  EXPECT_EQ(request(IFOP_GETNEXT, {}, 0, {}, 128, &got), 0);
  EXPECT_EQ(got, fam_->iff_addrs);
}

// ::1 on the loopback device never becomes the table's default local
// address, not even through the table's own record of it: the default is
// :: with ::1 alone, and a global address on another unit takes it.
TEST_F(in6_loop, TheLoopbackAddressIsNeverTheTableDefault) {
  ifd_t *saved = lodev;
  lodev = dev_;
  auto table_default = [&] {
    const auto *sin = reinterpret_cast<const struct sockaddr_in6 *>(rtb_->rtb_addr);
    return bytes(sin->sin6_addr.s6_addr, sin->sin6_addr.s6_addr + 16);
  };
  auto mirror = [] {
    return bytes(dum_sin6_default_local.sin6_addr.s6_addr, dum_sin6_default_local.sin6_addr.s6_addr + 16);
  };
  const bytes any(16, 0), one = a6({0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_EQ(table_default(), any) << "table 0 starts without addresses";
  ifa_t *lo = nullptr;
  ASSERT_EQ(request(IFOP_ADD, {}, 0, one, 128, &lo), 0);
  EXPECT_EQ(fam_->iff_primary, nullptr);
  EXPECT_EQ(table_default(), any);
  EXPECT_EQ(mirror(), any);
  EXPECT_EQ(rtb_->rtb_primary_ifa, nullptr);

  ifl_t *other = h_.unit(h_.device("lo9", 49), 0, 49);
  iff_t *fam = h_.family(other, IF_AF_INET6, 0);
  ifa_t *g = nullptr;
  ASSERT_EQ(in6_loop_ifarequest(fam, IFOP_ADD, 0, nullptr, 128, const_cast<uint8_t *>(kLocal.data()), 0, nullptr, 0,
                                nullptr, 0, nullptr, 128, 0, &g),
            0);
  EXPECT_EQ(fam->iff_primary, g);
  EXPECT_EQ(table_default(), kLocal);
  EXPECT_EQ(mirror(), kLocal);
  ASSERT_NE(rtb_->rtb_primary_ifa, nullptr);
  EXPECT_NE(rtb_->rtb_primary_ifa->ifa_flags & IN6_IFAF_TABLE_DEFAULT, 0);

  ifa_t *none = nullptr;
  EXPECT_EQ(in6_loop_ifarequest(fam, IFOP_DELETE, 0, nullptr, 128, const_cast<uint8_t *>(kLocal.data()), 0, nullptr,
                                0, nullptr, 0, nullptr, 128, 0, &none),
            0);
  EXPECT_EQ(table_default(), any) << "::1 does not take the default back";
  EXPECT_EQ(rtb_->rtb_primary_ifa, nullptr);
  EXPECT_EQ(request(IFOP_DELETE, {}, 0, one, 128), 0);
  lodev = saved;
}

// ---- PIM register decapsulation ----

std::vector<bytes> reentered;
uint32_t reentered_on;

}  // namespace

extern "C" void __wrap_ip6_recv_input(struct mbuf *m) {
  bytes b(size_t(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  reentered.push_back(b);
  reentered_on = m->m_pkthdr.rcvif;
  m_freem(m);
}

namespace {

// An outer IPv6 header with the given payload length, the Register header,
// and an inner IPv6 packet to dst (none when inner is 0 bytes).
bytes register_packet(const bytes &inner_dst, size_t inner, int plen = -1) {
  bytes p(48, 0);
  p[0] = 0x60;
  size_t payload = 8 + inner;
  uint16_t pl = uint16_t(plen >= 0 ? plen : int(payload));
  p[4] = uint8_t(pl >> 8), p[5] = uint8_t(pl);
  p[6] = 103;
  p[7] = 64;
  p[40] = 0x21;  // version 2, Register
  if (inner != 0) {
    bytes in(inner, 0);
    in[0] = 0x60;
    uint16_t ipl = uint16_t(inner - 40);
    in[4] = uint8_t(ipl >> 8), in[5] = uint8_t(ipl);
    in[6] = 59;
    in[7] = 9;
    memcpy(&in[24], inner_dst.data(), 16);
    p.insert(p.end(), in.begin(), in.end());
  }
  return p;
}

class in6_loop_pimd : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    mbuf_zones_start();
    dev_ = h_.device("pd-0/0/0", 42);
    unit_ = h_.unit(dev_, 0, kPimIndex);
    fam_ = h_.family(unit_, IF_AF_INET6, 0);
    nh_.rnh_ifl_index = kPimIndex;
    nh_.rnh_type = RNH_LOCAL;
    reentered.clear();
    reentered_on = 0;
    stats_ = pim_input_stats;
  }
  int input(const bytes &p) { return pimd_nhinput_v6(&nh_, m_devget(p.data(), int(p.size()), 0, 0, nullptr)); }

  iftest::hierarchy h_{iftest::started_layer::kept};
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *fam_ = nullptr;
  rnh_t nh_{};
  struct pim_input_stats stats_;
};

const bytes kGroup = a6({0xff0e, 0, 0, 0, 0, 0, 0, 0x10}), kUnicastDst = a6({0x2001, 0xdb8, 9, 0, 0, 0, 0, 1});

TEST_F(in6_loop_pimd, RegisterDataReentersOnTheUnitAndBadRegistersAreErrors) {
  const struct {
    const char *name;
    bytes packet;
    uint64_t family_flags;
    int result;
    bool reenters;
  } rows[] = {
      {"multicast data", register_packet(kGroup, 60), 0, 0, true},
      {"unicast data", register_packet(kUnicastDst, 60), 0, 0, true},
      {"a Register with nothing behind its header", register_packet(kGroup, 0), 0, ENOPROTOOPT, false},
      {"shorter than its payload length", register_packet(kGroup, 60, 200), 0, ENOPROTOOPT, false},
      {"multicast data, multicast only", register_packet(kGroup, 60), PIM_IFF_MCASTONLY, 0, true},
      {"unicast data, multicast only", register_packet(kUnicastDst, 60), PIM_IFF_MCASTONLY, EHOSTUNREACH, false},
  };
  // The unit counts every Register it takes in, good or bad.
  uint8_t stats[IFSTAT_IPACKETS + 8] = {};
  unit_->ifl_stats = stats;
  uint64_t bytes_in = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    reentered.clear();
    bytes_in += r.packet.size();
    fam_->iff_flags = r.family_flags;
    EXPECT_EQ(input(r.packet), r.result);
    ASSERT_EQ(reentered.size(), r.reenters ? 1u : 0u);
    if (!r.reenters) continue;
    EXPECT_EQ(reentered[0], bytes(r.packet.begin() + 48, r.packet.end())) << "the inner packet alone";
    EXPECT_EQ(reentered_on, kPimIndex);
  }
  EXPECT_EQ(pim_input_stats.pis_packets, stats_.pis_packets + 6);
  EXPECT_EQ(pim_input_stats.pis_noproto, stats_.pis_noproto + 2);
  EXPECT_EQ(pim_input_stats.pis_unicast, stats_.pis_unicast + 1);
  uint64_t in_bytes, in_packets;
  memcpy(&in_bytes, stats + IFSTAT_IBYTES, 8);
  memcpy(&in_packets, stats + IFSTAT_IPACKETS, 8);
  EXPECT_EQ(in_packets, 6u);
  EXPECT_EQ(in_bytes, bytes_in);
  unit_->ifl_stats = nullptr;

  // Without an IPv6 family the unit takes nothing in.
  fam_->iff_af = IF_AF_INET;
  EXPECT_EQ(input(register_packet(kGroup, 60)), ENOPROTOOPT);
  fam_->iff_af = IF_AF_INET6;
}

TEST_F(in6_loop_pimd, RouteRequestsServeOnlyIpv6KeysOfTheirTypes) {
  uint8_t key[37] = {};
  rtentry_t *out = reinterpret_cast<rtentry_t *>(uintptr_t{1});
  struct rtb *rtb = rt_table_get(IF_AF_INET6, 0);
  EXPECT_EQ(pimd_rtrequest_v6(rtb, 1, 128, key, 9, kPimIndex, RNH_LOCAL, 0, nullptr, &out), EADDRNOTAVAIL)
      << "a 128-bit key";
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(pimd_rtrequest_v6(rtb, 1, 296, key, 7, kPimIndex, RNH_LOCAL, 0, nullptr, &out), EADDRNOTAVAIL)
      << "route type 7";
  EXPECT_EQ(pimd_rtrequest_v6(rtb, 1, 296, key, 9, kPimIndex, RNH_UNICAST, 0, nullptr, &out), EADDRNOTAVAIL)
      << "not a decapsulation next hop";
  EXPECT_EQ(pimd_rtrequest_v6(rtb, 1, 296, key, 9, kPimIndex, RNH_LOCAL, 0, nullptr, &out), EINVAL)
      << "not a PIM decapsulation unit";
}

}  // namespace
