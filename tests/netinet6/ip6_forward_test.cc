// The transit checks: what is dropped, the hop limit, the errors of
// forwarding with their quotes and values, and the redirect rules.

#include <gtest/gtest.h>

#include "ip6_frag_support.h"
#include "kmem_hooks.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_var.h"
#include "net/route.h"
#include "sys/mbuf.h"

// The redirects forwarding asks for: counted with their route and family,
// the quote freed.
struct icmp6_redirect_record {
  uint32_t count;
  struct rtentry *rt;
  iff_t *iff;
};
static icmp6_redirect_record icmp6_redirect_last;

extern "C" void __wrap_icmp6_redirect_output(struct mbuf *m, struct rtentry *rt, iff_t *iff) {
  icmp6_redirect_last.count++;
  icmp6_redirect_last.rt = rt;
  icmp6_redirect_last.iff = iff;
  m_freem(m);
}

namespace {

using ip6t::bytes;
using ip6t::errors;

constexpr int kUnreach = 1, kTooBig = 2, kTimeExceeded = 3;
constexpr uint32_t kOutUnit = 7;

// A next hop leaving by unit 7 (MTU given), gateway an IPv6 address, its
// route 2001:db8::/64, which covers the test packets' destination.
struct transit {
  ifd_t dev{};
  ifl_t ifl{};
  iff_t iff{};
  alignas(8) uint8_t rtbuf[sizeof(rtentry) + 16] = {};
  rtentry *rt = reinterpret_cast<rtentry *>(rtbuf);
  uint8_t gw[28] = {28, AF_INET6_CODE};
  rnh_t nh{};
  explicit transit(uint32_t mtu) {
    ifl.ifl_index = kOutUnit;
    ifl.ifl_dev = &dev;
    iff.iff_ifl = &ifl;
    iff.iff_mtu = mtu;
    rt->rt_plen = 64;
    const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
    memcpy(rt->rt_prefix, prefix, 16);
    nh.rnh_iff = &iff;
    nh.rnh_rt = rt;
    nh.rnh_addr = gw;
  }
};

bytes packet(size_t len, uint8_t hlim, uint8_t nxt = 17) {
  bytes b = ip6t::header(nxt, hlim, static_cast<uint16_t>(len - 40));
  for (size_t i = 40; i < len; i++) b.push_back(static_cast<uint8_t>(i));
  return b;
}

class ip6_forward : public ::testing::Test {
 protected:
  void SetUp() override {
    errors().clear();
    icmp6_redirect_last = {};
    before_ = ip6stat;
  }
  struct ip6stat before_;
};

TEST_F(ip6_forward, HopLimit) {
  transit t(1500);
  for (uint8_t hlim : {0, 1}) {
    EXPECT_EQ(ip6_forward_check(&t.nh, ip6t::chain(packet(100, hlim), {}, 3), 1, nullptr), 0);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(std::make_tuple(errors()[0].type, errors()[0].code, errors()[0].param),
              std::make_tuple(kTimeExceeded, 0, 0u));
    EXPECT_EQ(errors()[0].packet[7], hlim) << "quoted as it arrived";
    errors().clear();
  }
  mbuf *m = ip6t::chain(packet(100, 2), {}, 3);
  ASSERT_EQ(ip6_forward_check(&t.nh, m, 1, nullptr), 1);
  EXPECT_EQ(m->m_data[7], 1);
  m_freem(m);
  // Flag 0: the hop limit is left as it is.
  m = ip6t::chain(packet(100, 5), {}, 3);
  ASSERT_EQ(ip6_forward_check(&t.nh, m, 0, nullptr), 1);
  EXPECT_EQ(m->m_data[7], 5);
  m_freem(m);
  EXPECT_TRUE(errors().empty());
}

// Exactly the MTU leaves; one byte more is too big, reported with the MTU
// (never below 1280) and quoting at most 1232 bytes of the packet with its
// hop limit already decremented.
TEST_F(ip6_forward, PacketTooBig) {
  struct mtu_case {
    uint32_t mtu;
    size_t len;
    uint32_t reported;
    size_t quoted;
  };
  const mtu_case cases[] = {{1500, 1501, 1500, 1232}, {1300, 1301, 1300, 1232}, {1000, 1001, 1280, 1001},
                            {1280, 1281, 1280, 1232}, {100, 101, 1280, 101}};
  for (const mtu_case &c : cases) {
    SCOPED_TRACE(c.mtu);
    errors().clear();
    transit t(c.mtu);
    mbuf *fits = ip6t::chain(packet(c.len - 1, 64), {}, 3);
    EXPECT_EQ(ip6_forward_check(&t.nh, fits, 1, nullptr), 1);
    m_freem(fits);
    EXPECT_EQ(ip6_forward_check(&t.nh, ip6t::chain(packet(c.len, 64), {100}, 3), 1, nullptr), 0);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].type, kTooBig);
    EXPECT_EQ(errors()[0].param, c.reported);
    EXPECT_EQ(errors()[0].packet.size(), c.quoted);
    EXPECT_EQ(errors()[0].packet[7], 63);
  }
}

TEST_F(ip6_forward, UnspecifiedSourceIsDroppedSilently) {
  transit t(1500);
  bytes b = packet(80, 64);
  std::fill(b.begin() + 8, b.begin() + 24, 0);
  EXPECT_EQ(ip6_forward_check(&t.nh, ip6t::chain(b, {}, 3), 1, nullptr), 0);
  EXPECT_EQ(ip6stat.ip6s_cantforward - before_.ip6s_cantforward, 1u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(ip6_forward, NoRouteIsUnreachable) {
  transit t(1500);
  t.nh.rnh_rt = nullptr;
  EXPECT_EQ(ip6_forward_check(&t.nh, ip6t::chain(packet(80, 64), {}, 3), 1, nullptr), 0);
  EXPECT_EQ(ip6stat.ip6s_noroute - before_.ip6s_noroute, 1u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(std::make_tuple(errors()[0].type, errors()[0].code), std::make_tuple(kUnreach, 0));
}

// The errors of a packet whose routing header swapped its destination
// report the destination it arrived with.
TEST_F(ip6_forward, ErrorsQuoteTheArrivalDestination) {
  transit t(1500);
  const uint8_t odst[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  EXPECT_EQ(ip6_forward_check(&t.nh, ip6t::chain(packet(80, 1), {}, 3), 1, odst), 0);
  EXPECT_EQ(ip6_forward_check(&t.nh, ip6t::chain(packet(1600, 64), {}, 3), 1, odst), 0);
  ASSERT_EQ(errors().size(), 2u);
  for (const auto &e : errors()) EXPECT_EQ(bytes(e.packet.begin() + 24, e.packet.begin() + 40), bytes(odst, odst + 16));
}

// A packet sent back out of the unit it came in on towards the route's own
// prefix earns a redirect and still leaves; ICMPv6, fragments and the
// other excluded headers, another arrival unit, a default route or an
// IPv4 gateway earn none.
TEST_F(ip6_forward, Redirects) {
  struct redirect_case {
    const char *name;
    uint8_t nxt;
    uint32_t rcvif;
    uint16_t plen;
    uint8_t gw_family;
    bool redirect;
  };
  const redirect_case cases[] = {
      {"same unit", 17, kOutUnit, 64, AF_INET6_CODE, true},
      {"tcp", 6, kOutUnit, 64, AF_INET6_CODE, true},
      {"icmpv6", 58, kOutUnit, 64, AF_INET6_CODE, false},
      {"fragment", 44, kOutUnit, 64, AF_INET6_CODE, false},
      {"hop-by-hop", 0, kOutUnit, 64, AF_INET6_CODE, false},
      {"routing", 43, kOutUnit, 64, AF_INET6_CODE, false},
      {"esp", 50, kOutUnit, 64, AF_INET6_CODE, false},
      {"other unit", 17, 3, 64, AF_INET6_CODE, false},
      {"default route", 17, kOutUnit, 0, AF_INET6_CODE, false},
      {"ipv4 gateway", 17, kOutUnit, 64, 2, false},
      {"prefix not covering", 17, kOutUnit, 128, AF_INET6_CODE, false},
  };
  for (const redirect_case &c : cases) {
    SCOPED_TRACE(c.name);
    transit t(1500);
    t.rt->rt_plen = c.plen;
    t.gw[1] = c.gw_family;
    icmp6_redirect_last = {};
    mbuf *m = ip6t::chain(packet(80, 64, c.nxt), {}, c.rcvif);
    ASSERT_EQ(ip6_forward_check(&t.nh, m, 1, nullptr), 1);
    m_freem(m);
    EXPECT_EQ(icmp6_redirect_last.count, c.redirect ? 1u : 0u);
    if (c.redirect) EXPECT_EQ(icmp6_redirect_last.rt, t.rt);
  }
  EXPECT_TRUE(errors().empty());
}

// A packet leaving by the loopback device is logged when its route asks
// for it.
TEST_F(ip6_forward, LoopbackOutputIsLogged) {
  transit t(1500);
  strcpy(t.dev.ifd_name, "lo");
  t.ifl.ifl_subunit = 0;
  ifd_t *saved = lodev;
  lodev = &t.dev;
  for (uint16_t flags : {0, 1}) {
    kmem::log().clear();
    t.rt->rt_flags = flags;
    mbuf *m = ip6t::chain(packet(80, 64), {}, 3);
    EXPECT_EQ(ip6_forward_check(&t.nh, m, 1, nullptr), 1);
    m_freem(m);
    bool logged = false;
    for (const auto &[pri, line] : kmem::log())
      logged |= pri == 4 && line.find("ip6_forward_check: outgoing interface is loopback. src ") == 0 &&
                line.find(", nxt 17, rcvif ") != std::string::npos &&
                line.find(", outif lo.0\n") != std::string::npos;
    EXPECT_EQ(logged, flags == 1);
  }
  lodev = saved;
}

}  // namespace
