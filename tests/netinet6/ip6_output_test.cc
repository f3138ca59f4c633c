// The output of the router's own IPv6 packets over hand-made next hops:
// the extension-header chain and the routing header, the refusals, the
// traffic class, table and local next hops, IPsec results; the helpers of
// the link outputs (fragments, path MTU, sending a list) and the random
// identifications and flow labels. Neighbour discovery's output, the
// route matches of table next hops and the socket's IPsec are the test's.

#include <gtest/gtest.h>

#include "sys/sysctl.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "ip6_frag_support.h"
#include "ip6_out_path.h"
#include "../mbuf/mbuf_zones.h"
#include "../route/route_start.h"
#include "libkern/patricia.h"
#include "net/if_tree.h"
#include "net/rt_resolve.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "net/rt_red.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_id.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet/in_pcb.h"
#include "netinet6/nd6_snd.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sadb.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"

namespace {

using ip6t::bytes;

struct sent {
  int flags;
  bytes packet;
};
// A function-local static exists from its first use on, whatever order the globals are initialised
// in. SetUp empties it, and tests that loop over rows empty it again per row.
std::vector<sent> &nd_sent() {
  static std::vector<sent> v;
  return v;
}

// The routes table next hops lead to, by table; none: no route.
std::map<const struct rtb *, rtentry_t *> &table_routes() {
  static std::map<const struct rtb *, rtentry_t *> t;
  return t;
}

// The socket's IPsec as the test sets it.
struct {
  bool attached = false;
  bool refuse = false;
  // What the wrapped transport output answers; a nonzero value also makes it free the packet.
  int trans_error = 0;
} sa_state;
// A transport-mode SA: output asks it whether it tunnels.
struct ipsec_sa transport_sa = [] {
  struct ipsec_sa sa = {};
  sa.sa_mode = SADB_MODE_TRANSPORT;
  return sa;
}();
struct ipsec_sa *const kSa = &transport_sa;

}  // namespace

extern "C" {
// Takes ownership of the packet as a link output does: the bytes are flattened into the record
// first, then the chain is freed. That keeps the buffer counts of the leak checks balanced.
int __wrap_nd6_output(iff_t *, rnh_t *, struct mbuf *m, int flags) {
  nd_sent().push_back({flags, ip6t::flat(m)});
  m_freem(m);
  return 0;
}
// The address is ignored and the table alone picks the route. A table that is not in the map, the
// null one included, means no route.
struct rtentry *__wrap_ip6_rtmatch(int, const void *, uint32_t, struct rtb *rtb) {
  auto it = table_routes().find(rtb);
  return it != table_routes().end() ? it->second : nullptr;
}
struct socket *__wrap_ipsec_get_so_from_mbuf(struct mbuf *) {
  // Just being non-null matters: the pointer is handed on to the wrapped SA lookup, which does not
  // look at it.
  return sa_state.attached ? reinterpret_cast<struct socket *>(uintptr_t{0x50}) : nullptr;
}
// A refusal is a null SA together with may_send 0, which output turns into ECONNREFUSED.
struct ipsec_sa *__wrap_ipsec6_find_sa_in_so(struct socket *, const uint8_t *, const uint8_t *, uint32_t, uint16_t,
                                             int *may_send) {
  *may_send = sa_state.refuse ? 0 : 1;
  return sa_state.refuse ? nullptr : kSa;
}
// One hand-over to the neighbour discovery daemon. The offset shows whether output found the
// ICMPv6 header behind extension headers, 40 without any and 48 after eight bytes of options.
struct daemon_call {
  uint32_t icmp6_offset, flags;
  rnh_t *nh;
};
std::vector<daemon_call> daemon_calls;
int __wrap_nd6_sendto_daemon(struct mbuf *m, uint32_t icmp6_offset, uint32_t flags, uint8_t, const uint8_t *,
                             rnh_t *nh, uint32_t, const uint8_t *, const uint8_t *) {
  daemon_calls.push_back({icmp6_offset, flags, nh});
  m_freem(m);
  return 0;
}
// The verdict the wrapped filter gives next, and how often it was asked. Output maps 0 to success,
// 1 and 2 to EPERM and 6 to ECANCELED.
int filter_verdict, filter_calls;
int __wrap_in6_dfw_match(uint16_t filter, struct mbuf *m, iff_t *, uint8_t *, int output) {
  filter_calls++;
  // Both tests that install a filter use the number 12, so a call with another one means that the
  // wrong family's filter was read.
  EXPECT_EQ(filter, 12);
  EXPECT_EQ(output, 1);
  if (filter_verdict == 2) m_freem(m);  // a rejecting filter answered and took it
  return filter_verdict;
}
int __wrap_ipsec6_output_trans(struct mbuf **mp, uint8_t *, struct mbuf *, struct ipsec_sa *, int) {
  if (sa_state.trans_error == 0) return 0;
  // On an error the packet is gone and the caller's pointer is null, so output must neither send
  // nor free it again.
  m_freem(*mp);
  *mp = nullptr;
  return sa_state.trans_error;
}
}

namespace {

constexpr uint8_t kUdp = 17;
constexpr uint32_t kUnit = ip6t::out_path::kUnit;

using path = ip6t::out_path;

// A payload above 65535 does not fit the length field, which is then 0. The bytes follow i * 7
// modulo 256, a pattern that repeats after 256 bytes, so a fragment taken from a wrong offset
// differs from the expected one.
bytes udp_packet(size_t payload, uint8_t tclass = 0) {
  bytes b = ip6t::header(kUdp, 64, static_cast<uint16_t>(payload > 0xffff ? 0 : payload), tclass);
  for (size_t i = 0; i < payload; i++) b.push_back(static_cast<uint8_t>(i * 7));
  return b;
}

// Cuts the packet at multiples of 2048, the size of a cluster. A packet of 5040 bytes gives two
// cuts and leaves 944 bytes for the last buffer; one of 2048 bytes or less is not cut.
mbuf *packet_of(const bytes &b) {
  std::vector<int> split;
  for (size_t at = 0; at + 2048 < b.size(); at += 2048) split.push_back(2048);
  mbuf *m = ip6t::chain(b, split, 0);
  m->m_pkthdr.nh_idx = kUnit;
  return m;
}

// Plain mbufs and those of the zone that pairs them with clusters, added up. Tests take the sum
// before and after to find packets or headers that were not freed.
int64_t buffers_in_use() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack); }

// The class straddles two bytes: the low half of byte 0 is its upper four bits, the high half of
// byte 1 its lower four. 0x6b 0xb0 gives 0xbb.
uint8_t tclass(const bytes &p) { return static_cast<uint8_t>((p[0] & 0x0f) << 4 | p[1] >> 4); }

class ip6_output_t : public ::testing::Test {
 protected:
  void SetUp() override {
    nd_sent().clear();
    table_routes().clear();
    sa_state = {};
    // The statistics are global and keep running, so tests compare them with this snapshot and not
    // with fixed numbers.
    before_ = ip6stat;
  }
  // Puts back two globals that tests change, also after a failed ASSERT. Other globals, such as
  // lt_dscp, are restored by the tests that touch them.
  void TearDown() override {
    lt_feature_status = 0;
    ip6_defmcasthlim = 1;
  }
  struct ip6stat before_;
};

// An extension header of (len8 + 1) * 8 bytes, the unit in which such headers state their length.
// The next-header byte stays 0 because output fills it in when it links the chain.
bytes ext(uint8_t len8, uint8_t fill) {
  bytes h(static_cast<size_t>(len8 + 1) * 8, 0);
  h[1] = len8;
  for (size_t i = 2; i < h.size(); i++) h[i] = fill;
  return h;
}

TEST_F(ip6_output_t, HeadersLeaveInTheirOrderAndTheRoutingHeaderTakesTheFirstAddress) {
  path p;
  bytes hbh(8, 0);
  hbh[2] = 1, hbh[3] = 4;  // PadN over the rest
  bytes d1(8, 0), d2(8, 0);
  d1[2] = 1, d1[3] = 4, d2[2] = 1, d2[3] = 4;
  // Type 0, three addresses, all three left.
  bytes rh(56, 0);
  // Length byte 6 means (6 + 1) * 8 = 56 bytes: eight fixed ones and three addresses of sixteen.
  rh[1] = 6, rh[2] = 0, rh[3] = 3;
  // The addresses are zero except for their last byte, 0xa1, 0xa2 and 0xa3, so one byte tells them
  // apart in the checks.
  for (int a = 0; a < 3; a++) rh[8 + a * 16 + 15] = static_cast<uint8_t>(0xa1 + a);
  ip6_pktopts opts{};
  opts.ip6po_hbh = hbh.data();
  opts.ip6po_dest1 = d1.data();
  opts.ip6po_rthdr = rh.data();
  opts.ip6po_dest2 = d2.data();
  EXPECT_EQ(ip6_optlen(&opts), 8 + 8 + 56 + 8);

  bytes in = udp_packet(20);
  ASSERT_EQ(ip6_output(packet_of(in), &opts, nullptr, p.rt, 0, nullptr), 0);
  ASSERT_EQ(nd_sent().size(), 1u);
  const bytes &out = nd_sent()[0].packet;
  EXPECT_EQ(nd_sent()[0].flags, 2);
  ASSERT_EQ(out.size(), in.size() + 80);
  EXPECT_EQ((out[4] << 8 | out[5]), 20 + 80);
  // IPv6 → hop-by-hop → destination-1 → routing → destination-2 → UDP.
  EXPECT_EQ(out[6], 0);
  // Header offsets in the packet sent: hop-by-hop at 40, first destination options at 48, routing
  // header at 56, second destination options at 112, payload at 120. The first byte of each header
  // names the one that follows.
  EXPECT_EQ(out[40], 60);
  EXPECT_EQ(out[48], 43);
  EXPECT_EQ(out[56], 60);
  EXPECT_EQ(out[112], kUdp);
  EXPECT_EQ(out[39], 0xa1) << "leaves for the first address";
  // The addresses move up by one: 0xa1 went to the IPv6 header, so the slots at 56 + 8 and 56 + 24
  // hold 0xa2 and 0xa3, and the slot at 56 + 40 takes the original destination.
  EXPECT_EQ(out[56 + 8 + 15], 0xa2);
  EXPECT_EQ(out[56 + 24 + 15], 0xa3);
  EXPECT_TRUE(std::equal(in.begin() + 24, in.begin() + 40, out.begin() + 56 + 40)) << "final destination last";
  EXPECT_TRUE(std::equal(in.begin() + 40, in.end(), out.begin() + 120));
  EXPECT_EQ(ip6stat.ip6s_localout, before_.ip6s_localout + 1);

  // Destination options before a routing header go only with one.
  nd_sent().clear();
  ip6_pktopts only_d1{};
  only_d1.ip6po_dest1 = d1.data();
  // The length helper must leave these options out as output does; otherwise callers would reserve
  // eight bytes for a header that is not sent.
  EXPECT_EQ(ip6_optlen(&only_d1), 0);
  ASSERT_EQ(ip6_output(packet_of(in), &only_d1, nullptr, p.rt, 0, nullptr), 0);
  ASSERT_EQ(nd_sent().size(), 1u);
  EXPECT_EQ(nd_sent()[0].packet, in);
}

TEST_F(ip6_output_t, RefusalsFreeThePacketAndCount) {
  path p;
  const int64_t in_use = buffers_in_use();
  bytes rh2(24, 0);
  // A well-formed header of 24 bytes with one address; its type, 2, is what gets it refused.
  rh2[1] = 2, rh2[2] = 2, rh2[3] = 1;
  ip6_pktopts type2{};
  type2.ip6po_rthdr = rh2.data();
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), &type2, nullptr, p.rt, 0, nullptr), EINVAL);

  // Unspecified source without flag 0x01, or a multicast one.
  bytes unspec = udp_packet(8);
  // Bytes 8 to 23 are the source address. The same packet is refused without IP6_UNSPECSRC and
  // sent with it; a multicast source is refused even with the flag.
  std::fill(unspec.begin() + 8, unspec.begin() + 24, 0);
  EXPECT_EQ(ip6_output(packet_of(unspec), nullptr, nullptr, p.rt, 0, nullptr), EOPNOTSUPP);
  EXPECT_EQ(ip6_output(packet_of(unspec), nullptr, nullptr, p.rt, IP6_UNSPECSRC, nullptr), 0);
  bytes msrc = udp_packet(8);
  msrc[8] = 0xff;
  EXPECT_EQ(ip6_output(packet_of(msrc), nullptr, nullptr, p.rt, IP6_UNSPECSRC, nullptr), EOPNOTSUPP);
  // Two counts for two bad sources; neither the type 2 header nor the packet that was sent adds
  // one.
  EXPECT_EQ(ip6stat.ip6s_badscope, before_.ip6s_badscope + 2);

  // No route given and none in the table the unit chooses.
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, nullptr, 0, nullptr), EHOSTUNREACH);
  EXPECT_EQ(ip6stat.ip6s_noroute, before_.ip6s_noroute + 1);
  // A route without next hop.
  path none;
  none.rt->rt_nh = nullptr;
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, none.rt, 0, nullptr), EHOSTUNREACH);
  EXPECT_EQ(ip6stat.ip6s_noroute, before_.ip6s_noroute + 2);

  // The largest payload keeps its length; one more byte is too big, and
  // so is any packet on a family below the IPv6 minimum MTU.
  nd_sent().clear();
  EXPECT_EQ(ip6_output(packet_of(udp_packet(65535)), nullptr, nullptr, p.rt, 0, nullptr), 0);
  ASSERT_EQ(nd_sent().size(), 1u);
  EXPECT_EQ((nd_sent()[0].packet[4] << 8 | nd_sent()[0].packet[5]), 65535);
  EXPECT_EQ(ip6_output(packet_of(udp_packet(65536)), nullptr, nullptr, p.rt, 0, nullptr), EMSGSIZE);
  // One below the minimum of 1280. The packet has 48 bytes, so it is the family's MTU and not the
  // packet's size that makes it too big.
  path small(1279);
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, small.rt, 0, nullptr), EMSGSIZE);
  EXPECT_EQ(nd_sent().size(), 1u);
  EXPECT_EQ(buffers_in_use(), in_use) << "every refusal freed its packet and headers";
}

// The jumbo payload option: a hop-by-hop header of its own, or eight bytes
// (PadN, option) behind existing options, in place or in a new cluster.
TEST_F(ip6_output_t, JumboPayloadOptionMakesOrGrowsTheHopByHopHeader) {
  const int64_t in_use = buffers_in_use();
  // A packet header claiming the 40 bytes of an IPv6 header without writing them; the checks on it
  // concern the packet length.
  auto head = [] {
    mbuf *m = m_gethead(M_WAITOK, MT_HEADER);
    m->m_len = m->m_pkthdr.len = 40;
    return m;
  };
  auto bytes_of = [](mbuf *m) { return bytes(mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len); };
  // The option states the payload plus the eight bytes that the option itself adds: 70000 + 8 is
  // 70008, in bytes 00 01 11 78.
  const uint32_t plen = 70000, v = plen + 8;
  const bytes option = {0xc2, 4, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};

  ip6_exthdrs none{};
  none.ip6 = head();
  ASSERT_EQ(ip6_insert_jumboopt(&none, plen), 0);
  ASSERT_NE(none.hbh, nullptr);
  // Next header and length byte 0, then the option of six bytes: eight in all. The option starts
  // at offset 2, so its four-byte value lies at offset 4.
  bytes want = {0, 0};
  want.insert(want.end(), option.begin(), option.end());
  EXPECT_EQ(bytes_of(none.hbh), want) << "length byte 0, the option at its alignment";
  EXPECT_EQ(none.ip6->m_pkthdr.len, 48);

  const struct {
    const char *name;
    bool cluster_shared;
  } rows[] = {{"in place", false}, {"copied out of shared storage", true}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    bytes hbh = ext(0, 0);
    hbh[2] = 1, hbh[3] = 4;  // a PadN of six bytes
    hbh[4] = hbh[5] = hbh[6] = hbh[7] = 0;
    ip6_exthdrs e{};
    e.ip6 = head();
    ASSERT_EQ(ip6_copyexthdr(&e.hbh, hbh.data(), int(hbh.size())), 0);
    mbuf *other = nullptr;
    if (r.cluster_shared) {
      // The header sits in a cluster another buffer shares.
      mbuf *c = m_getclust(M_WAITOK, MT_DATA, 0);
      memcpy(mtod(c, uint8_t *), hbh.data(), hbh.size());
      c->m_len = int(hbh.size());
      // m_copym shares the cluster instead of copying it. Growing the header in place would now
      // write into storage that this second buffer also reads.
      other = m_copym(c, 0, c->m_len, M_WAITOK);
      m_freem(e.hbh);
      e.hbh = c;
    }
    ASSERT_EQ(ip6_insert_jumboopt(&e, plen), 0);
    bytes got = bytes_of(e.hbh);
    bytes grown = hbh;
    // Length byte 1 means 16 bytes. The two-byte PadN at offset 8 moves the option to offset 10
    // and its value to 12, which keeps the value on a four-byte boundary.
    grown[1] = 1;
    grown.push_back(1), grown.push_back(0);  // PadN
    grown.insert(grown.end(), option.begin(), option.end());
    EXPECT_EQ(got, grown);
    EXPECT_EQ(e.ip6->m_pkthdr.len, 48);
    if (other != nullptr) {
      EXPECT_EQ(bytes_of(other), hbh) << "the sharer's bytes are untouched";
      m_freem(other);
    }
    m_freem(e.hbh);
    m_freem(e.ip6);
  }
  m_freem(none.hbh);
  m_freem(none.ip6);

  // Through output: a payload above 65,535 with options is refused, and
  // nothing it made stays.
  path p;
  bytes dst = ext(0, 0);
  dst[2] = 1, dst[3] = 4;
  ip6_pktopts opts{};
  opts.ip6po_dest2 = dst.data();
  // 65530 bytes fit by themselves, but the eight bytes of destination options bring the payload to
  // 65538, above 65535.
  EXPECT_EQ(ip6_output(packet_of(udp_packet(65530)), &opts, nullptr, p.rt, 0, nullptr), EMSGSIZE);
  EXPECT_TRUE(nd_sent().empty());
  EXPECT_EQ(buffers_in_use(), in_use);
}

// The upper six bits of the class are the DSCP and the lower two the ECN field, and the option
// fills each part just where the header has zero. 0xb8 with option 0x03 becomes 0xbb. With local
// marking 0x03 becomes 10 << 2 = 0x28, so its ECN bits are lost.
TEST_F(ip6_output_t, TrafficClassFillsOnlyZeroPartsAndLocalMarkingClearsEcn) {
  path p;
  struct row {
    uint8_t header;
    // -1 stands for no class in the options, as 0 is a valid class.
    int option;
    int lt;
    uint8_t want;
  } rows[] = {
      {0xb8, 0x03, 0, 0xbb},  // DSCP kept, the zero ECN bits taken
      {0xb9, 0x2a, 0, 0xb9},  // both parts set: nothing taken
      {0x00, 0x2a, 0, 0x2a},
      {0x00, -1, 0, 0x00},
      {0x03, -1, 1, 10 << 2},  // local marking: DSCP lt_dscp, ECN cleared
  };
  const int saved_dscp = lt_dscp;
  auto set_dscp = [](int v) {
    return kernel_sysctlbyname(nullptr, "net.cos.lt_dscp", nullptr, nullptr, &v, sizeof v, nullptr, 0);
  };
  // Set through the sysctl so that its range check runs too: 64 and -1 are refused and the
  // accepted 10 stays in force.
  ASSERT_EQ(set_dscp(10), 0);
  EXPECT_EQ(set_dscp(64), EINVAL) << "wider than a DSCP";
  EXPECT_EQ(set_dscp(-1), EINVAL);
  EXPECT_EQ(lt_dscp, 10);
  for (const row &r : rows) {
    nd_sent().clear();
    lt_feature_status = r.lt;
    ip6_pktopts opts{};
    opts.ip6po_tclass = r.option;
    ASSERT_EQ(ip6_output(packet_of(udp_packet(8, r.header)), &opts, nullptr, p.rt, 0, nullptr), 0);
    ASSERT_EQ(nd_sent().size(), 1u);
    EXPECT_EQ(tclass(nd_sent()[0].packet), r.want) << int(r.header) << " " << r.option;
  }
  lt_dscp = saved_dscp;

  // The hop limit of the options.
  nd_sent().clear();
  ip6_pktopts opts{};
  opts.ip6po_hlim = 3;
  ASSERT_EQ(ip6_output(packet_of(udp_packet(8)), &opts, nullptr, p.rt, 0, nullptr), 0);
  EXPECT_EQ(nd_sent().at(0).packet[7], 3);
}

// The limit counts the table next hops followed for one packet. With sixteen of them the packet
// still arrives; the bound is what keeps tables that point at each other from being followed
// without end.
TEST_F(ip6_output_t, SixteenTableNextHopsDeliverASeventeenthIsUnreachable) {
  path target;
  // Tables t[0..16]: the route of each of the first ones is a table next
  // hop naming the next table.
  struct rtb tables[18] = {};
  rnh_table hops[18] = {};
  alignas(8) uint8_t rtbufs[18][sizeof(rtentry) + 16] = {};
  // Links n table next hops. For n = 3: the given route leads to hops[0], which names tables[1];
  // its route leads to hops[1] and tables[2], then hops[2] and tables[3], whose route has the real
  // next hop. The n = 17 case uses tables[17], hence arrays of 18.
  auto build = [&](int n) {
    table_routes().clear();
    for (int i = 0; i < n; i++) {
      hops[i].rnht_head.rnh_type = RNH_TABLE;
      hops[i].rnht_head.rnh_iff = &target.iff;
      hops[i].rnht_rtb = &tables[i + 1];
      auto *rt = reinterpret_cast<rtentry_t *>(rtbufs[i]);
      // Every route starts out with the real next hop; the line below the map entry replaces it in
      // all but the last, which ends the chain.
      rt->rt_nh = &target.nh;
      table_routes()[&tables[i + 1]] = rt;
      if (i + 1 < n) rt->rt_nh = &hops[i + 1].rnht_head;
    }
    target.rt->rt_nh = &hops[0].rnht_head;
  };
  build(16);
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, target.rt, 0, nullptr), 0);
  EXPECT_EQ(nd_sent().size(), 1u);
  EXPECT_EQ(hops[0].rnht_head.rnh_opackets, 1u) << "the route's own next hop counts";
  build(17);
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, target.rt, 0, nullptr), EHOSTUNREACH);
  // A table without a route for it.
  build(3);
  table_routes().erase(&tables[2]);
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, target.rt, 0, nullptr), EHOSTUNREACH);
  // Of the two EHOSTUNREACH answers in this test one raises the no-route count, so the error alone
  // does not tell whether it was counted.
  EXPECT_EQ(ip6stat.ip6s_noroute, before_.ip6s_noroute + 1);
  EXPECT_EQ(nd_sent().size(), 1u);
}

int local_calls, local_flags;
uint32_t local_rcvif;
// The output of a local next hop. It notes the flags and the receive unit it is given and, like
// any output, consumes the packet.
int local_output(rnh_t *, struct mbuf *m, int flags) {
  local_calls++;
  local_flags = flags;
  local_rcvif = m->m_pkthdr.rcvif;
  m_freem(m);
  return 0;
}

// Local delivery uses the receive unit already in the packet, 4 here. The second half sends
// multicast, where scope, the hop limit and the device each can keep a packet from leaving.
TEST_F(ip6_output_t, LocalNextHopsAndMulticast) {
  path p;
  p.nh.rnh_type = RNH_LOCAL;
  p.nh.rnh_output = local_output;
  local_calls = 0;
  mbuf *m = packet_of(udp_packet(8));
  m->m_pkthdr.rcvif = 4;
  EXPECT_EQ(ip6_output(m, nullptr, nullptr, p.rt, 0, nullptr), 0);
  EXPECT_EQ(std::make_tuple(local_calls, local_flags, local_rcvif), std::make_tuple(1, 2, 4u));
  // Without a receive unit the table's ".local." unit is needed.
  p.nh.rnh_rtb_id = 0xfff0;
  // The packet has no receive unit and no table has the id 0xfff0, so there is no local unit to
  // stand in and the answer is ENOENT.
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, p.rt, 0, nullptr), ENOENT);
  EXPECT_EQ(local_calls, 1);

  // ff01::1 leaving by a unit that is not loopback.
  path mc;
  bytes ff01 = udp_packet(8);
  // Bytes 24 to 39 are the destination. ff01 is interface-local scope, which must not leave by a
  // real link; changing byte 25 to 0x02 gives the link-local group used below.
  std::fill(ff01.begin() + 24, ff01.begin() + 40, 0);
  ff01[24] = 0xff, ff01[25] = 0x01, ff01[39] = 1;
  EXPECT_EQ(ip6_output(packet_of(ff01), nullptr, nullptr, mc.rt, 0, nullptr), ENETUNREACH);
  EXPECT_EQ(ip6stat.ip6s_badscope, before_.ip6s_badscope + 1);
  // ff02::1: sent with the default multicast hop limit; with hop limit 0
  // or on a unit without multicast, not at all.
  bytes ff02 = ff01;
  ff02[25] = 0x02;
  ASSERT_EQ(ip6_output(packet_of(ff02), nullptr, nullptr, mc.rt, 0, nullptr), 0);
  ASSERT_EQ(nd_sent().size(), 1u);
  EXPECT_EQ(nd_sent()[0].packet[7], 1);
  // A control block's multicast hop limit: unset, the default; once set,
  // its own; an explicit 0 keeps the datagram on the host.
  {
    protosw pr{};
    pr.pr_protocol = 17;
    struct socket so {};
    so.so_proto = &pr;
    inpcb pcb{};
    pcb.socket = &so;
    struct {
      uint8_t set, hlim;
      bool sent;
      uint8_t want;
    } rows[] = {{0, 0, true, 1}, {1, 5, true, 5}, {1, 0, false, 0}};
    for (const auto &r : rows) {
      nd_sent().clear();
      in6p(&pcb)->mcast_hlim_set = r.set;
      in6p(&pcb)->mcast_hlim = r.hlim;
      // A hop limit of 0 is not an error: the call answers 0 and the packet just does not go out.
      EXPECT_EQ(ip6_output(packet_of(ff02), nullptr, nullptr, mc.rt, 0, &pcb), 0) << int(r.set) << int(r.hlim);
      ASSERT_EQ(nd_sent().size(), r.sent ? 1u : 0u) << int(r.set) << int(r.hlim);
      if (r.sent) EXPECT_EQ(nd_sent()[0].packet[7], r.want);
    }
    nd_sent().clear();
    // Sends one packet after clearing the record, so the count at the end of the test is 1 unless
    // the hop limit 0 or the unit without multicast lets another through.
    ASSERT_EQ(ip6_output(packet_of(ff02), nullptr, nullptr, mc.rt, 0, nullptr), 0);
  }
  ip6_defmcasthlim = 0;
  EXPECT_EQ(ip6_output(packet_of(ff02), nullptr, nullptr, mc.rt, 0, nullptr), 0);
  // Back to 1 before the next case, so that the ENETUNREACH there comes from the device flag.
  ip6_defmcasthlim = 1;
  mc.dev.ifd_status |= IFDS_NOMCAST;
  EXPECT_EQ(ip6_output(packet_of(ff02), nullptr, nullptr, mc.rt, 0, nullptr), ENETUNREACH);
  EXPECT_EQ(nd_sent().size(), 1u);
}

// Refusal by the lookup comes first and ends in ECONNREFUSED; the rows then let the lookup succeed
// and vary the result of the transport output.
TEST_F(ip6_output_t, SocketAssociationResults) {
  path p;
  sa_state.attached = true;
  sa_state.refuse = true;
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, p.rt, 0, nullptr), ECONNREFUSED);
  sa_state.refuse = false;
  struct row {
    // ENOENT from the transport output is reported as success although the packet is gone, so a
    // return of 0 does not prove that something was sent.
    int error, want;
  } rows[] = {{0, 0}, {ENOENT, 0}, {EMSGSIZE, EMSGSIZE}, {ENOBUFS, ENOBUFS}, {EHOSTUNREACH, EHOSTUNREACH},
              {EINVAL, EINVAL}};  // an unknown error is printed and returned, not success
  for (const row &r : rows) {
    nd_sent().clear();
    sa_state.trans_error = r.error;
    EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, nullptr, p.rt, 0, nullptr), r.want) << r.error;
    EXPECT_EQ(nd_sent().size(), r.error == 0 ? 1u : 0u);
  }
}

// Four conditions must hold together: secure mode, types such as 135, 136 and 137, an unspecified
// source, and a control block of protocol 58. The rows that stay out of the daemon's hands each
// break one of them.
TEST_F(ip6_output_t, SecureModeHandsNeighbourDiscoveryToTheDaemon) {
  path p;
  protosw pr{};
  pr.pr_protocol = 58;
  struct socket so {};
  so.so_proto = &pr;
  inpcb pcb{};
  pcb.socket = &so;
  // An ICMPv6 message of 24 bytes, the type and 23 zeros, with eight bytes of destination options
  // in front on request. The payload length is 24 or 32 accordingly, and the ICMPv6 header starts
  // at 40 or 48.
  auto message = [](uint8_t type, bool unspecified, bool with_dest) {
    bytes b = ip6t::header(with_dest ? 60 : 58, 255, with_dest ? 32 : 24);
    if (unspecified) std::fill(b.begin() + 8, b.begin() + 24, 0);
    if (with_dest) {
      bytes d(8, 0);
      d[0] = 58, d[2] = 1, d[3] = 4;
      b.insert(b.end(), d.begin(), d.end());
    }
    b.push_back(type);
    b.resize(b.size() + 23, 0);
    return b;
  };
  const int saved = nd6_secure_mode;
  struct row {
    int mode;
    uint8_t type;
    bool unspecified, with_dest, pcb;
    bool to_daemon;
  } rows[] = {
      {1, 135, true, false, true, true},   {1, 136, true, true, true, true},   {1, 137, true, false, true, true},
      {1, 128, true, false, true, false},  // echo requests are not the daemon's
      {0, 135, true, false, true, false},  {1, 135, true, false, false, false},
      {1, 135, false, false, true, false},  // a configured source address is signed elsewhere
  };
  for (const row &r : rows) {
    daemon_calls.clear();
    nd_sent().clear();
    nd6_secure_mode = r.mode;
    EXPECT_EQ(ip6_output(packet_of(message(r.type, r.unspecified, r.with_dest)), nullptr, nullptr, p.rt,
                         IP6_UNSPECSRC, r.pcb ? &pcb : nullptr),
              0);
    ASSERT_EQ(daemon_calls.size(), r.to_daemon ? 1u : 0u) << int(r.type);
    EXPECT_EQ(nd_sent().size(), r.to_daemon ? 0u : 1u);
    if (r.to_daemon) {
      EXPECT_EQ(daemon_calls[0].icmp6_offset, r.with_dest ? 48u : 40u);
      EXPECT_EQ(daemon_calls[0].flags, 6u);
      EXPECT_EQ(daemon_calls[0].nh, &p.nh);
    }
  }
  nd6_secure_mode = saved;
}

TEST_F(ip6_output_t, HopByHopOptionsAreCheckedAsOnInput) {
  path p;
  // An unknown option whose type asks for a discard with an error.
  bytes hbh = {0, 0, 0xc3, 0, 1, 2, 0, 0};
  ip6_pktopts opts{};
  opts.ip6po_hbh = hbh.data();
  ip6t::errors().clear();
  EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), &opts, nullptr, p.rt, 0, nullptr), EINVAL);
  EXPECT_EQ(ip6t::errors().size(), 1u);
  EXPECT_TRUE(nd_sent().empty());
  // A router alert passes and leaves in front of the payload.
  bytes alert = {0, 0, 5, 2, 0, 0, 1, 0};
  opts.ip6po_hbh = alert.data();
  ASSERT_EQ(ip6_output(packet_of(udp_packet(8)), &opts, nullptr, p.rt, 0, nullptr), 0);
  ASSERT_EQ(nd_sent().size(), 1u);
  EXPECT_EQ(nd_sent()[0].packet[6], 0);
  // The caller's header had 0 as its next header; output wrote the payload's protocol there.
  EXPECT_EQ(nd_sent()[0].packet[40], kUdp);
  EXPECT_EQ(nd_sent()[0].packet.size(), 40u + 8 + 8);
}

// A list of fragments as bytes, the link header cut off.
std::vector<bytes> pieces(mbuf *chain, int lhdr) {
  std::vector<bytes> v;
  while (chain != nullptr) {
    // The link to the next packet is read before this one is freed, since it lives in the freed
    // buffer.
    mbuf *n = chain->m_nextpkt;
    bytes b = ip6t::flat(chain);
    // The packet header must agree with the bytes in the chain, link header included, because the
    // length is checked before lhdr is cut off.
    EXPECT_EQ(static_cast<size_t>(chain->m_pkthdr.len), b.size());
    v.push_back(bytes(b.begin() + lhdr, b.end()));
    chain->m_nextpkt = nullptr;
    m_freem(chain);
    chain = n;
  }
  return v;
}

TEST_F(ip6_output_t, FragmentsCarryTheLinkHeaderAndOneIdentification) {
  const uint8_t link[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x86, 0xdd};
  struct row {
    size_t payload;
    bool hbh;
    uint32_t mtu;
    // Payload per full fragment: the MTU less the headers before the fragment header and its own 8
    // bytes, rounded down to a multiple of 8. 1280 - 48 is 1232, with eight bytes of options 1224,
    // and 1500 - 48 = 1452 becomes 1448.
    size_t piece;
  } rows[] = {{3000, false, 1280, 1232}, {3000, true, 1280, 1224}, {9000, false, 1500, 1448}};
  for (const row &r : rows) {
    bytes in = udp_packet(r.payload);
    // The length of the part repeated in every fragment: the IPv6 header, and the hop-by-hop
    // options when there are any.
    int unfrag = 40;
    if (r.hbh) {
      bytes h(8, 0);
      h[0] = kUdp, h[2] = 1, h[3] = 4;
      in[6] = 0;
      in.insert(in.begin() + 40, h.begin(), h.end());
      unfrag = 48;
    }
    // Headers sit in buffers of their own and the payload in clusters, so fragment borders fall
    // inside buffers and do not line up with them.
    mbuf *m = ip6t::chain(in, {40, r.hbh ? 8 : 2048, 2048, 2048, 2048, 2048}, 0);
    m->m_pkthdr.nh_idx = kUnit;
    mbuf *chain = nullptr;
    const uint64_t made = ip6stat.ip6s_ofragments;
    ASSERT_EQ(ip6_fragment(m, 0, r.mtu, link, sizeof link, &chain), 0);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->m_pkthdr.nh_idx, kUnit);
    EXPECT_TRUE(std::equal(link, link + sizeof link, chain->m_data));
    std::vector<bytes> v = pieces(chain, sizeof link);
    size_t total = in.size() - static_cast<size_t>(unfrag);
    // Rounded up: 3000 bytes in pieces of 1232 make three fragments, the last with 536; 9000 in
    // pieces of 1448 make seven.
    ASSERT_EQ(v.size(), (total + r.piece - 1) / r.piece);
    EXPECT_EQ(ip6stat.ip6s_ofragments, made + v.size());
    bytes payload;
    for (size_t i = 0; i < v.size(); i++) {
      const bytes &f = v[i];
      const uint8_t *fh = f.data() + unfrag;
      // 44 is the fragment header. It is named by the last header of the repeated part, which is
      // byte 40 with hop-by-hop options and byte 6 of the IPv6 header without.
      EXPECT_EQ(f[r.hbh ? 40 : 6], 44);
      EXPECT_EQ(fh[0], kUdp);
      EXPECT_EQ(fh[1], 0);
      int offlg = fh[2] << 8 | fh[3];
      // The offset counts units of eight but sits three bits up in the field, so masking the low
      // three bits gives bytes directly. The lowest bit says that more fragments follow and is
      // clear in the last one.
      EXPECT_EQ(static_cast<size_t>(offlg & ~7), i * r.piece);
      EXPECT_EQ(offlg & 1, i + 1 < v.size() ? 1 : 0);
      EXPECT_TRUE(std::equal(fh + 4, fh + 8, v[0].data() + unfrag + 4)) << "one identification";
      EXPECT_EQ(static_cast<size_t>(f[4] << 8 | f[5]), f.size() - 40);
      if (i + 1 < v.size()) EXPECT_EQ(f.size() - static_cast<size_t>(unfrag) - 8, r.piece);
      EXPECT_LE(f.size(), r.mtu);
      payload.insert(payload.end(), f.begin() + unfrag + 8, f.end());
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), in.begin() + unfrag));
    EXPECT_EQ(payload.size(), total);
  }

  // No room for eight bytes of payload: nothing is left behind.
  const int64_t in_use = buffers_in_use();
  // 55 leaves 55 - 48 = 7 bytes, one short of the smallest piece, and 40 leaves none.
  for (uint32_t mtu : {55u, 40u}) {
    // Preset to a bogus pointer so that the test sees the failing call set it to null; a caller
    // may then flush or test it without knowing about the failure.
    mbuf *chain = reinterpret_cast<mbuf *>(uintptr_t{1});
    const uint64_t drops = ip6stat.ip6s_odropped;
    EXPECT_EQ(ip6_fragment(packet_of(udp_packet(100)), 0, mtu, link, sizeof link, &chain), EMSGSIZE);
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(ip6stat.ip6s_odropped, drops + 1);
  }
  EXPECT_EQ(buffers_in_use(), in_use);
  // 56: one byte over the limit gives 8-byte pieces.
  mbuf *chain = nullptr;
  // 56 - 48 leaves exactly 8, and 20 bytes of payload go out as 8, 8 and 4.
  ASSERT_EQ(ip6_fragment(packet_of(udp_packet(20)), 0, 56, nullptr, 0, &chain), 0);
  EXPECT_EQ(pieces(chain, 0).size(), 3u);
}

int sends;
// Fails on the first packet and would accept later ones, so a flush that carried on would show up
// in the count and not just in the error.
int failing_output(ifd_t *, struct mbuf *m) {
  sends++;
  m_freem(m);
  return sends == 1 ? ENOBUFS : 0;
}

// 3000 bytes at an MTU of 1280 give a list of three packets. The first is consumed by the failing
// output, the other two must be freed by the flush.
TEST_F(ip6_output_t, FlushStopsAtTheFirstFailureAndFreesTheRest) {
  const int64_t in_use = buffers_in_use();
  mbuf *chain = nullptr;
  ASSERT_EQ(ip6_fragment(packet_of(udp_packet(3000)), 0, 1280, nullptr, 0, &chain), 0);
  ifd_t dev{};
  dev.ifd_ops.output = failing_output;
  sends = 0;
  EXPECT_EQ(ip6_flush(chain, 0, &dev), ENOBUFS);
  EXPECT_EQ(sends, 1) << "the others are freed, not sent";
  EXPECT_EQ(buffers_in_use(), in_use);
  ASSERT_EQ(ip6_fragment(packet_of(udp_packet(3000)), 0, 1280, nullptr, 0, &chain), 0);
  EXPECT_EQ(ip6_flush(chain, 0, nullptr), ENETDOWN);
}

TEST_F(ip6_output_t, PathMtuOffIsTheMinimumElseTheFamilysWithoutATable) {
  path p(9000);
  p.iff.iff_rtb_id = 0xfff0;
  mbuf *m = packet_of(udp_packet(8));
  // Preset to true so that the call is seen to write the answer.
  bool frag = true;
  ip6_pmtu_discovery = 0;
  EXPECT_EQ(ip6_getpmtu(&p.iff, m, &frag), 1280u);
  EXPECT_FALSE(frag);
  ip6_pmtu_discovery = 1;
  EXPECT_EQ(ip6_getpmtu(&p.iff, m, &frag), 9000u) << "no such table";
  // Asking for the path MTU does not consume the packet, so it is freed here.
  m_freem(m);
}

// The output filter of the table's local family applies once the
// loopback device has its unit, as it has after start.
TEST_F(ip6_output_t, TheTablesLocalFilterWaitsForTheLoopbackUnit) {
  route_layer_start(true);
  struct rtb *t = rt_table_get(AF_INET6_CODE, 0);
  ASSERT_NE(t, nullptr);
  iff_t *local = rt_table_local_iff(t, AF_INET6_CODE);
  ASSERT_NE(local, nullptr);
  // This is the filter of a shared table's local family, not of the test's own path, so it would
  // apply to later tests unless it is reset at the end.
  local->iff_filter.iffl_u16[IFF_FILTER_OUTPUT] = 12;
  ifd_t lo{};
  patricia_root_init(&lo.ifd_ifls, 0, 4, 0);
  ifl_t unit{};
  ifd_t *saved = lodev;
  // The global loopback device is swapped for one on the stack that starts without units. It has
  // to be put back before this function returns.
  lodev = &lo;
  path p;
  filter_verdict = 1;
  for (bool with_unit : {false, true}) {
    SCOPED_TRACE(with_unit);
    if (with_unit) ifl_add(&lo, &unit);
    filter_calls = 0;
    nd_sent().clear();
    // The path's own family has no filter, so the one call counted in the second round must come
    // from the table's local family. The same packet passes in the first round.
    EXPECT_EQ(ip6_output(packet_of(udp_packet(8)), nullptr, t, p.rt, 0, nullptr), with_unit ? EPERM : 0);
    EXPECT_EQ(filter_calls, with_unit ? 1 : 0);
    EXPECT_EQ(nd_sent().size(), with_unit ? 0u : 1u);
  }
  // The unit is taken out of the device's tree while both still exist, as both live on this stack
  // frame.
  ifl_remove(&unit);
  lodev = saved;
  local->iff_filter.iffl_u16[IFF_FILTER_OUTPUT] = 0;
  filter_verdict = 0;
}

TEST_F(ip6_output_t, OutputFeaturesRunTheFamilysOutputFilter) {
  path p;
  mbuf *m = packet_of(udp_packet(8));
  // Set to true beforehand so that the false seen after the call was written by it.
  bool consumed = true;
  EXPECT_EQ(ip6_output_features(&p.iff, &m, &p.nh, &consumed), 0) << "no filter";
  EXPECT_FALSE(consumed);
  ASSERT_NE(m, nullptr);
  m_freem(m);
  p.iff.iff_filter.iffl_u16[IFF_FILTER_OUTPUT] = 12;
  struct row {
    int verdict, want;
  } rows[] = {{0, 0}, {1, EPERM}, {2, EPERM}, {6, ECANCELED}};
  for (const row &r : rows) {
    filter_verdict = r.verdict;
    filter_calls = 0;
    m = packet_of(udp_packet(8));
    EXPECT_EQ(ip6_output_features(&p.iff, &m, &p.nh, &consumed), r.want) << r.verdict;
    EXPECT_EQ(filter_calls, 1);
    EXPECT_FALSE(consumed);
    // Refused: gone, and the caller holds nothing to free again.
    EXPECT_EQ(m == nullptr, r.want != 0);
    // Frees the packet that passed; for the refused rows m is null and m_freem does nothing.
    m_freem(m);
  }
}

// The test steers time_uptime by hand because the generator reseeds by uptime. Each new seed flips
// the top bit of the values, so values made just before and just after a reseed cannot collide.
TEST(ip6_random, FlowLabelsStayInTwentyBitsAndSeedsAlternateTheTopBit) {
  for (int i = 0; i < 5000; i++) EXPECT_LE(ip6_randomflowlabel(), 0xfffffu);
  time_uptime = 1000;
  uint32_t first = ip6_randomid();
  uint32_t reseed = randomtab_32.ru_reseed;
  EXPECT_EQ(ip6_randomid() >> 31, first >> 31) << "same seed";
  // One second short of the 180 a seed lasts, so the reseed time must not move.
  time_uptime = 1000 + 179;
  (void)ip6_randomid();
  EXPECT_EQ(randomtab_32.ru_reseed, reseed);
  // Reaching the reseed time exactly is enough to get a new seed; the next one is due 180 seconds
  // after that.
  time_uptime = static_cast<time_t>(reseed);
  uint32_t second = ip6_randomid();
  EXPECT_EQ(randomtab_32.ru_reseed, reseed + 180) << "reseeded after 180 s";
  EXPECT_NE(second >> 31, first >> 31) << "the next seed uses the other half";
  time_uptime += 180;
  // Two reseeds after the first value the top bit is back to where it was: it alternates and is
  // not chosen at random.
  EXPECT_EQ(ip6_randomid() >> 31, first >> 31);
  // The same holds for labels: their top bit is bit 19.
  uint32_t l1 = ip6_randomflowlabel();
  time_uptime += 181;
  // Shifting a 20-bit label by 19 leaves its top bit alone, so this compares the halves as the
  // checks of the identifications do.
  EXPECT_NE(ip6_randomflowlabel() >> 19, l1 >> 19);
  // Values of one seed do not repeat soon.
  std::vector<uint32_t> ids;
  for (int i = 0; i < 2000; i++) ids.push_back(ip6_randomid());
  std::sort(ids.begin(), ids.end());
  // After sorting, equal values would be neighbours; unique returning the end means that the 2000
  // values, all made at one uptime, are distinct.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // pmod raises the first argument to the second modulo the third: 2 to the 10th is 1024, which
  // leaves 24 modulo 1000. An exponent of 0 gives 1.
  EXPECT_EQ(pmod(2, 10, 1000), 24u);
  EXPECT_EQ(pmod(7, 0, 13), 1u);
}

}  // namespace
