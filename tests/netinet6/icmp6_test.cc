// ICMPv6 over the started family: a unit with an IPv6 family in table 0.
// What ICMPv6 sends is taken from the output stand-in; source selection
// answers one global address; the time of day is the test's, so the token
// bucket refills only when a test moves the clock.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "../route/route_start.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netinet6/icmp6.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "ip6_output_record.h"
#include "netinet6/ip6_upper_record.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/time.h"

namespace {

// Serves both as the address family and as the index of that family's table in iftable.
constexpr int kInet6 = 28;
constexpr uint32_t kUnit = 73;
// Only moves forward: SetUp adds a minute and one test adds a second, so the token bucket never
// sees time run backwards between tests.
time_t g_now = 100000;
const uint8_t kRouter[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kPeer[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kAny[16] = {};

using bytes = std::vector<uint8_t>;
std::vector<bytes> g_sent;
uint32_t g_sent_nh_idx;  // of the last one

// Installed as ip6_output_hook. It flattens the chain into one vector, so tests can compare fields
// by their offset in the packet whatever buffers the reply was built from.
void keep_sent(struct mbuf *m) {
  bytes b(size_t(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  g_sent.push_back(b);
  g_sent_nh_idx = m->m_pkthdr.nh_idx;
}

}  // namespace

extern "C" {
// Stands in for the real function through the linker's wrap option, which goes by symbol name; C
// linkage keeps the name unmangled so that it matches.
void __wrap_getmicrotime(struct timeval *tv) {
  tv->tv_sec = g_now;
  tv->tv_usec = 0;
}
// Gives the same source whatever the destination, so a reply from another address shows that
// source selection was not what chose it.
const uint8_t *__wrap_in6_getsrc(iff_t *, const uint8_t *) { return kRouter; }
// Every sender is a neighbour and the family has a link-local address.
const uint8_t kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
bool __wrap_nd6_is_addr_neighbor(const struct sockaddr_in6 *, iff_t *) { return true; }
const uint8_t *__wrap_in6_get_linklocal(iff_t *) { return kLinkLocal; }
}

namespace {

// The device, unit and family that SetUp links together by pointers. They live inside the fixture,
// so the global tables may point at them only until TearDown.
struct unit6 {
  ifd_t dev;
  ifl_t ifl;
  iff_t fam;
};

// An IPv6 packet from `src` to `dst` with its payload.
bytes ip6(uint8_t nxt, const uint8_t *src, const uint8_t *dst, const bytes &payload, uint8_t hlim = 64) {
  // The length field counts the payload alone, high byte first: 1960 bytes give 0x07 and 0xa8. The
  // source sits at 8, the destination at 24 and the payload at 40, the offsets the tests read
  // back.
  bytes p(40 + payload.size());
  p[0] = 0x60;
  p[4] = uint8_t(payload.size() >> 8);
  p[5] = uint8_t(payload.size());
  p[6] = nxt;
  p[7] = hlim;
  memcpy(p.data() + 8, src, 16);
  memcpy(p.data() + 24, dst, 16);
  memcpy(p.data() + 40, payload.data(), payload.size());
  return p;
}

// The receiving unit is set because input and the error path look the family up by it. Whoever is
// handed the buffer consumes it; the checksum helpers, which only read it, free it themselves.
struct mbuf *mbuf_of(const bytes &p) {
  struct mbuf *m = m_devget(p.data(), int(p.size()), 0, kUnit, nullptr);
  m->m_pkthdr.rcvif = kUnit;
  return m;
}

// Whether the ICMPv6 checksum of a packet (message at 40) is right.
bool cksum_ok(const bytes &p) {
  struct mbuf *m = mbuf_of(p);
  // Summing a message together with its own checksum gives zero when that checksum is right, so no
  // separate expected value is needed.
  bool ok = in6_cksum(m, 58, 40, uint32_t(p.size() - 40)) == 0;
  m_freem(m);
  return ok;
}

// An ICMPv6 message in a packet, its checksum filled.
bytes icmp6(uint8_t type, uint8_t code, size_t len, const uint8_t *src = kPeer, const uint8_t *dst = kRouter,
            uint8_t hlim = 64) {
  // The message starts zeroed, so the checksum field is zero while the sum is taken. Bytes from 8
  // on hold their own index, which makes a shifted or truncated echo show up. The length must be
  // at least 4 to have room for the checksum at 42; the tests use 8 or more.
  bytes msg(len, 0);
  msg[0] = type;
  msg[1] = code;
  for (size_t i = 8; i < len; i++) msg[i] = uint8_t(i);
  bytes p = ip6(58, src, dst, msg, hlim);
  struct mbuf *m = mbuf_of(p);
  uint16_t sum = in6_cksum(m, 58, 40, uint32_t(len));
  m_freem(m);
  // Stored just as in6_cksum returned it, with no byte swap.
  memcpy(p.data() + 42, &sum, 2);
  return p;
}

class icmp6_test : public ::testing::Test {
 protected:
  // Statistics, records, rate settings and clock are reset for each test because they are globals.
  // The route layer comes up before the unit is entered in iftable.
  void SetUp() override {
    route_layer_start(true);
    mbuf_zones_start();
    memset(&icmp6stat, 0, sizeof icmp6stat);
    ip6_nd_input_last = {};
    ip6_output_last = {};
    ip6_output_hook = keep_sent;
    g_sent.clear();
    icmp6tokenrate = 1000;
    icmp6bucketsize = 5;
    // A minute at 1000 tokens a second is far more than the 5000 the bucket holds, so each test
    // begins with room for 2500 errors.
    g_now += 60;  // a quiet minute: the bucket is full
    u_.ifl.ifl_index = kUnit;
    u_.ifl.ifl_dev = &u_.dev;
    uint32_t index = kUnit;
    // The unit and its family go into different tables under the same index, which is how a
    // packet's receiving unit leads to its IPv6 family.
    ASSERT_EQ(itable32_insert(iftable[0], &u_.ifl, &index), 0);
    u_.fam.iff_af = kInet6;
    u_.fam.iff_ifl = &u_.ifl;
    u_.ifl.ifl_iffs = &u_.fam;
    ASSERT_EQ(itable32_insert(iftable[kInet6], &u_.fam, &index), 0);
  }
  // The tables are global while u_ ends with the fixture, so both entries must come out here or
  // the next test would find dangling pointers and a taken index.
  void TearDown() override {
    ip6_output_hook = nullptr;
    uint32_t index = kUnit;
    itable32_remove(iftable[kInet6], &index);
    itable32_remove(iftable[0], &index);
  }
  // The offset 40 is where the ICMPv6 message starts, right after an IPv6 header with no extension
  // headers.
  static int input(const bytes &p) {
    struct mbuf *m = mbuf_of(p);
    int off = 40;
    return icmp6_input(&m, &off, 58);
  }
  unit6 u_{};
};

TEST_F(icmp6_test, TheStatisticsAreExportedWithTheirLayout) {
  // The raw counter offsets that the input-check test reads, 2072 to 2096, lie between the output
  // histogram at 24 and the reflect counter at 2104, so they hold only while this layout does.
  EXPECT_EQ(sizeof(struct icmp6stat), 4328u);
  EXPECT_EQ(offsetof(struct icmp6stat, icp6s_outhist), 24u);
  EXPECT_EQ(offsetof(struct icmp6stat, icp6s_reflect), 2104u);
  EXPECT_EQ(offsetof(struct icmp6stat, icp6s_nd_toomanyopt), 4160u);
  EXPECT_EQ(offsetof(struct icmp6stat, icp6s_badns), 4288u);
  EXPECT_EQ(offsetof(struct icmp6stat, icp6s_badra), 4312u);
  // Set in the field with the highest offset checked here, so that finding it in the copy shows
  // the export reaches that far.
  icmp6stat.icp6s_badra = 7;
  struct icmp6stat copy{};
  size_t len = sizeof copy;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.icmp6.stats", &copy, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(len, 4328u);
  EXPECT_EQ(copy.icp6s_badra, 7u);
}

TEST_F(icmp6_test, ZeroBucketSettingsTakeTheirDefaults) {
  int zero = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.icmp6.tokenrate", nullptr, nullptr, &zero, sizeof zero, nullptr, 0),
            0);
  EXPECT_EQ(icmp6tokenrate, 1000);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.icmp6.bucketsize", nullptr, nullptr, &zero, sizeof zero, nullptr, 0),
            0);
  EXPECT_EQ(icmp6bucketsize, 5);
  // A non-zero value is kept as given; only zero is replaced by the default.
  int v = 200;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.icmp6.tokenrate", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(icmp6tokenrate, 200);
  // Written straight to the variable, past the sysctl handler that would have replaced it, so
  // icmp6_overrate has to repair the zero itself. It returns 0, meaning the error may be sent.
  icmp6bucketsize = 0;  // found at zero when used
  EXPECT_EQ(icmp6_overrate(), 0);
  EXPECT_EQ(icmp6bucketsize, 5);
}

TEST_F(icmp6_test, ABurstAfterAQuietMinuteSendsWhatTheBucketHolds) {
  bytes p = ip6(17, kPeer, kRouter, bytes(8, 0));
  // Emptied so that the whole burst is paid for by the refill for the time SetUp added: capped at
  // 5 seconds of 1000 tokens, 5000 in all. The clock stands still during the loop, so nothing more
  // comes in.
  icmp6_tokens = 0;
  for (int i = 0; i < 3000; i++) icmp6_error(mbuf_of(p), ICMP6_DST_UNREACH, 4, 0);
  EXPECT_EQ(g_sent.size(), 2500u) << "5000 tokens, two an error";
  // Both counters move for each error asked for, sent or not; only icp6s_toofreq tells the
  // withheld ones apart: 3000 - 2500 = 500.
  EXPECT_EQ(icmp6stat.icp6s_error, 3000u);
  EXPECT_EQ(icmp6stat.icp6s_outerrhist.dst_unreach_noport, 3000u);
  EXPECT_EQ(icmp6stat.icp6s_toofreq, 500u);
  g_sent.clear();
  // One second brings 1000 tokens, which at two an error pay for 500 of the next 1000.
  g_now += 1;  // one second: a thousand tokens
  for (int i = 0; i < 1000; i++) icmp6_error(mbuf_of(p), ICMP6_DST_UNREACH, 4, 0);
  EXPECT_EQ(g_sent.size(), 500u);
}

TEST_F(icmp6_test, AnErrorQuotesThePacketBackToItsSource) {
  // 2000 bytes with the header, more than an error may quote: 1280, the IPv6 minimum MTU, less 40
  // of IPv6 header and 8 of ICMPv6 header leaves 1232.
  bytes big = ip6(17, kPeer, kRouter, bytes(1960, 0xab));
  icmp6_error(mbuf_of(big), ICMP6_PARAM_PROB, 0, 42);
  ASSERT_EQ(g_sent.size(), 1u);
  const bytes &e = g_sent[0];
  EXPECT_EQ(e.size(), 1280u) << "40 + 8 + 1232 quoted bytes";
  EXPECT_EQ(e[0] >> 4, 6);
  EXPECT_EQ(e[6], 58);
  // The payload length leaves out the IPv6 header: 8 + 1232 = 1240.
  EXPECT_EQ((e[4] << 8 | e[5]), 1240);
  EXPECT_EQ(0, memcmp(e.data() + 8, kRouter, 16));
  EXPECT_EQ(0, memcmp(e.data() + 24, kPeer, 16));
  EXPECT_EQ(e[40], ICMP6_PARAM_PROB);
  EXPECT_EQ(e[41], 0);
  // The parameter is a 32-bit field in network order at 44 to 47, so a value as small as 42 lies
  // wholly in its last byte.
  EXPECT_EQ(e[47], 42);
  EXPECT_EQ(0, memcmp(e.data() + 48, big.data(), 1232));
  EXPECT_TRUE(cksum_ok(e));
  EXPECT_EQ(icmp6stat.icp6s_outhist[ICMP6_PARAM_PROB], 1u);
}

// A multicast destination blocks errors except too big and parameter problem code 2, while a
// source that names no single host blocks them all. Only errors about ICMPv6 errors or redirects
// count in icp6s_canterror; the other refusals leave it alone.
TEST_F(icmp6_test, ErrorsAreWithheldAboutWhatNoOneCanAnswer) {
  bytes to_all = ip6(17, kPeer, kAllNodes, bytes(8, 0));
  bytes from_any = ip6(17, kAny, kRouter, bytes(8, 0));
  bytes from_mcast = ip6(17, kAllNodes, kRouter, bytes(8, 0));
  bytes about_error = icmp6(ICMP6_DST_UNREACH, 0, 56);
  bytes about_redirect = icmp6(ND_REDIRECT, 0, 40);
  bytes about_echo = icmp6(ICMP6_ECHO_REQUEST, 0, 16);
  const struct {
    const char *name;
    // A reference, so the packets must be named locals that outlive the table.
    const bytes &p;
    int type, code;
    bool sent;
    uint64_t canterror;
  } cases[] = {
      {"unreachable about a packet to ff02::1", to_all, ICMP6_DST_UNREACH, 0, false, 0},
      {"parameter problem code 0 to ff02::1", to_all, ICMP6_PARAM_PROB, 0, false, 0},
      {"too big about a packet to ff02::1", to_all, ICMP6_PACKET_TOO_BIG, 0, true, 0},
      {"unrecognised option to ff02::1", to_all, ICMP6_PARAM_PROB, 2, true, 0},
      {"from the unspecified address", from_any, ICMP6_DST_UNREACH, 0, false, 0},
      {"from a multicast address", from_mcast, ICMP6_PACKET_TOO_BIG, 0, false, 0},
      {"about an ICMPv6 error", about_error, ICMP6_PARAM_PROB, 0, false, 1},
      {"about a redirect", about_redirect, ICMP6_PARAM_PROB, 0, false, 1},
      {"about an echo request", about_echo, ICMP6_TIME_EXCEEDED, 0, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    icmp6stat.icp6s_canterror = 0;
    icmp6_error(mbuf_of(c.p), c.type, c.code, 0);
    EXPECT_EQ(g_sent.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(icmp6stat.icp6s_canterror, c.canterror);
  }
}

TEST_F(icmp6_test, EchoRequestsAreAnsweredAndStillReachRawSockets) {
  bytes req = icmp6(ICMP6_ECHO_REQUEST, 0, 64);
  EXPECT_EQ(input(req), IP6_PROTO_DONE);
  ASSERT_EQ(g_sent.size(), 1u);
  const bytes &r = g_sent[0];
  ASSERT_EQ(r.size(), req.size());
  EXPECT_EQ(r[40], ICMP6_ECHO_REPLY);
  EXPECT_EQ(0, memcmp(r.data() + 24, kPeer, 16));
  EXPECT_EQ(0, memcmp(r.data() + 8, kRouter, 16));
  // The comparison starts at 44 because the type and the checksum before it differ between request
  // and reply; 60 is the 64-byte message less those 4 bytes.
  EXPECT_EQ(0, memcmp(r.data() + 44, req.data() + 44, 60)) << "identifier, sequence and data echoed";
  EXPECT_TRUE(cksum_ok(r));
  EXPECT_EQ(icmp6stat.icp6s_reflect, 1u);
  EXPECT_EQ(icmp6stat.icp6s_inhist[ICMP6_ECHO_REQUEST], 1u);
  // One delivery to the raw input, besides the reply: answering does not use the request up.
  EXPECT_EQ(ip6_nd_input_last.rip6, 1u);
}

// The reply to a link-local sender is looked up on the unit the request
// came in on; any other keeps what input left in the packet.
TEST_F(icmp6_test, ALinkLocalSendersReplyIsRoutedOnTheUnitItCameIn) {
  const uint8_t link_local[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const struct {
    const char *name;
    const uint8_t *src;
    uint32_t nh_idx;
  } cases[] = {{"global", kPeer, 77}, {"link-local", link_local, kUnit}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    bytes req = icmp6(ICMP6_ECHO_REQUEST, 0, 64, c.src);
    struct mbuf *m = mbuf_of(req);
    // Differs from kUnit, which is 73, so the index on the reply tells whether it was kept or
    // replaced by the receiving unit.
    m->m_pkthdr.nh_idx = 77;  // the receive next hop input matched
    int off = 40;
    EXPECT_EQ(icmp6_input(&m, &off, 58), IP6_PROTO_DONE);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(0, memcmp(g_sent[0].data() + 24, c.src, 16));
    EXPECT_EQ(g_sent_nh_idx, c.nh_idx);
  }
}

// A request to an address of a table that a route of the receiving table
// leads into is answered from that address; any other from what source
// selection gives.
TEST_F(icmp6_test, AReplyToAnAddressOfATableTheRouteLeadsIntoComesFromIt) {
  rt_table_req r{};
  const char name[] = "icmp6-reflect";
  r.rtr_af = kInet6;
  r.rtr_id = RT_TABLE_ID_BY_NAME;
  r.rtr_name = name;
  // Counts the terminating null as well: 13 characters and one more make 14.
  r.rtr_namelen = sizeof name;
  r.rtr_def_nh_type = RNH_REJECT;
  rtb *into = nullptr;
  ASSERT_EQ(rt_table_request(1, &r, &into, nullptr), 0);
  iff_t fam{};
  fam.iff_af = kInet6;
  fam.iff_rtb_id = into->rtb_id;
  // Both addresses fall under 2001:db8:9::/48, the route added below, so requests to either are
  // led into the new table. Only this one gets a local next hop there, and that alone decides the
  // reply's source.
  const uint8_t there[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t beside[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  rnh_t *local = nullptr, *table = nullptr;
  ASSERT_EQ(in6_nhlocal(there, &fam, &local), 0);
  ASSERT_EQ(ip6_getnh(nullptr, RNH_TABLE, 0, into->rtb_id, &table), 0);
  rtb *t0 = rt_table_get(kInet6, 0);
  // The route sits in table 0, where the test's unit receives, and its next hop is a table next
  // hop naming the new table; this is the link the reply's source lookup has to follow.
  rtentry_t *rt = rt_add(t0, 48, there, 0, RTT_USER, 0, 0, table, nullptr);
  ASSERT_NE(rt, nullptr);
  const struct {
    const char *name;
    const uint8_t *dst, *src;
  } cases[] = {{"the table's address", there, there}, {"not one of its addresses", beside, kRouter}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    EXPECT_EQ(input(icmp6(ICMP6_ECHO_REQUEST, 0, 16, kPeer, c.dst)), IP6_PROTO_DONE);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(0, memcmp(g_sent[0].data() + 8, c.src, 16));
  }
  // Table 0 is shared with the other tests, so the route is taken out again, before the local next
  // hop is given back.
  rt_delete(t0, rt);
  (void)in6_nhfree(local, &fam);
}

TEST_F(icmp6_test, EchoRequestsInAClusterGetAHeaderBufferOfTheirOwn) {
  // With its IPv6 header the packet is 1440 bytes, too long for a plain header buffer, so its data
  // lies in a cluster. The reply must still come out whole: 1392 is the 1400-byte message less its
  // 8-byte header.
  bytes req = icmp6(ICMP6_ECHO_REQUEST, 0, 1400);
  EXPECT_EQ(input(req), IP6_PROTO_DONE);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].size(), req.size());
  EXPECT_EQ(g_sent[0][40], ICMP6_ECHO_REPLY);
  EXPECT_EQ(0, memcmp(g_sent[0].data() + 48, req.data() + 48, 1392));
  EXPECT_TRUE(cksum_ok(g_sent[0]));
}

// A wrong code or a bad length bumps a counter and keeps the message from its handler, yet raw
// sockets still get it. A bad checksum or an error too short to quote a packet stops it
// altogether, and a redirect reaches neither the raw input nor a discovery handler here. Lengths
// one byte short, 23 of 24 and 15 of 16, pin down the minimum.
TEST_F(icmp6_test, InputChecksCountEachMessageAndDecideWhereItGoes) {
  bytes bad_sum = icmp6(ICMP6_ECHO_REQUEST, 0, 16);
  // Flipped after the checksum was filled in, so the sum is certain to be wrong.
  bad_sum[42] ^= 0xff;
  const struct {
    const char *name;
    bytes p;
    // Zero can mean none because no case checks the counter at the start of the structure.
    size_t counter;  // offset in icmp6stat that moves, 0 none
    bool reply, raw;
    int nd;  // which neighbour-discovery input it reaches, -1 none
  } cases[] = {
      {"echo request with code 1", icmp6(ICMP6_ECHO_REQUEST, 1, 16), 2072, false, true, -1},
      {"bad checksum", bad_sum, 2088, false, false, -1},
      {"echo reply with code 1", icmp6(ICMP6_ECHO_REPLY, 1, 16), 2072, false, true, -1},
      {"neighbour solicitation of 23 bytes", icmp6(ND_NEIGHBOR_SOLICIT, 0, 23), 2096, false, true, -1},
      {"neighbour solicitation", icmp6(ND_NEIGHBOR_SOLICIT, 0, 24, kPeer, kRouter, 255), 0, false, true, 2},
      {"neighbour advertisement", icmp6(ND_NEIGHBOR_ADVERT, 0, 24, kPeer, kRouter, 255), 0, false, true, 3},
      {"router solicitation", icmp6(ND_ROUTER_SOLICIT, 0, 8), 0, false, true, 0},
      {"router advertisement of 15 bytes", icmp6(ND_ROUTER_ADVERT, 0, 15), 2096, false, true, -1},
      {"router advertisement", icmp6(ND_ROUTER_ADVERT, 0, 16), 0, false, true, 1},
      {"router solicitation with code 1", icmp6(ND_ROUTER_SOLICIT, 1, 8), 2072, false, true, -1},
      {"redirect", icmp6(ND_REDIRECT, 0, 40), 0, false, false, -1},
      {"time exceeded with code 2", icmp6(ICMP6_TIME_EXCEEDED, 2, 56), 2072, false, true, -1},
      {"an unreachable too short to quote", icmp6(ICMP6_DST_UNREACH, 0, 40), 2080, false, false, -1},
      {"an unreachable", icmp6(ICMP6_DST_UNREACH, 4, 56), 0, false, true, -1},
      {"an unknown informational type", icmp6(250, 0, 8), 0, false, true, -1},
  };
  // Each case starts from cleared counters and records, so the expected values are 0 or 1 and do
  // not depend on the cases before it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    memset(&icmp6stat, 0, sizeof icmp6stat);
    ip6_nd_input_last = {};
    g_sent.clear();
    EXPECT_EQ(input(c.p), IP6_PROTO_DONE);
    if (c.counter != 0) {
      uint64_t v;
      // Copied out as 8 bytes, since the table names counters by offset and not by field.
      memcpy(&v, reinterpret_cast<const uint8_t *>(&icmp6stat) + c.counter, 8);
      EXPECT_EQ(v, 1u);
    }
    EXPECT_EQ(g_sent.size(), c.reply ? 1u : 0u);
    EXPECT_EQ(ip6_nd_input_last.rip6, c.raw ? 1u : 0u);
    // Checks all four handlers, so a message that reached the wrong one fails too; -1 matches no
    // index and expects none.
    for (int i = 0; i < 4; i++) EXPECT_EQ(ip6_nd_input_last.input[i], i == c.nd ? 1u : 0u) << i;
  }
}

TEST_F(icmp6_test, AReflectedMessageTakesTheDefaultHopLimit) {
  // A unit of no known media: the system's default hop limit.
  int saved = ip6_defhlim;
  // Changed only around the call and put back before the assertions, because a failing ASSERT
  // leaves the test at once.
  ip6_defhlim = 77;
  icmp6_error(mbuf_of(ip6(17, kPeer, kRouter, bytes(8, 0))), ICMP6_PARAM_PROB, 0, 0);
  ip6_defhlim = saved;
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0][7], 77);
}

// The option is 8 bytes of its own header plus the quote, rounded up to units of 8. 53 bytes pad
// to 56, and 56 + 8 = 64 makes 8 units; 44 pad to 48, which makes 7. The longest quote is 1280 -
// 40 - 40 - 8 = 1192, and 1192 + 8 = 1200 makes 150 units.
TEST_F(icmp6_test, ARedirectQuotesThePacketPaddedToWholeUnitsOrCutToTheRoom) {
  const struct {
    const char *name;
    size_t payload;     // of the redirected packet
    size_t quoted;      // of it in the option
    uint8_t units;      // the option's length
    int first = 0;      // bytes in the packet's first buffer, 0: all
  } cases[] = {
      {"53 bytes padded to 56", 13, 53, 8},
      {"a whole number of units", 16, 56, 8},
      {"cut to the 1192 bytes that fit", 1960, 1192, 150},
      {"only the first buffer of a chain, 44 bytes padded to 48", 100, 44, 7, 44},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    bytes p = ip6(17, kPeer, kRouter, bytes(c.payload, 0xab));
    struct mbuf *m = mbuf_of(p);
    // Splits the packet by hand: of 140 bytes, 44 stay and 96 move to a second buffer. The tail is
    // copied before m_len is cut, and the packet header's total stays 140, so a quote of 44 shows
    // that only the first buffer was used.
    if (c.first != 0) {
      struct mbuf *rest = m_getone(M_WAITOK, MT_DATA);
      rest->m_len = m->m_len - c.first;
      memcpy(mtod(rest, uint8_t *), mtod(m, uint8_t *) + c.first, size_t(rest->m_len));
      m->m_len = c.first;
      m->m_next = rest;
    }
    icmp6_redirect_output(m, nullptr, &u_.fam);
    ASSERT_EQ(g_sent.size(), 1u);
    const bytes &r = g_sent[0];
    // IPv6 header, then a 40-byte redirect with its two addresses, then the option at 80. The
    // option's 8-byte header is added and taken off again, since units already includes it: 8
    // units give 144 bytes in all, 150 give 1280.
    ASSERT_EQ(r.size(), 40u + 40 + 8 + c.units * 8 - 8);
    EXPECT_EQ(r[40], ND_REDIRECT);
    EXPECT_EQ(0, memcmp(r.data() + 8, kLinkLocal, 16));
    EXPECT_EQ(r[80], 4) << "redirected-header option";
    EXPECT_EQ(r[81], c.units);
    EXPECT_EQ(0, memcmp(r.data() + 88, p.data(), c.quoted));
    // All that follows the quote must be zero: three bytes for the 53-byte case, four for the
    // 44-byte one, none for the others.
    EXPECT_EQ(bytes(r.begin() + 88 + long(c.quoted), r.end()), bytes(r.size() - 88 - c.quoted, 0));
    EXPECT_TRUE(cksum_ok(r));
  }
}

TEST_F(icmp6_test, RedirectsAreSentOnlyWhileForwarding) {
  int saved = ip6_forwarding;
  ip6_forwarding = 0;
  icmp6_redirect_output(mbuf_of(ip6(17, kPeer, kRouter, bytes(8, 0))), nullptr, &u_.fam);
  EXPECT_TRUE(g_sent.empty());
  // The attempt is counted even though nothing is sent, as with errors held back by the rate
  // limit.
  EXPECT_EQ(icmp6stat.icp6s_outerrhist.redirect, 1u);
  // Put back because the redirect test above relies on forwarding being on and does not set it
  // itself.
  ip6_forwarding = saved;
}

}  // namespace
