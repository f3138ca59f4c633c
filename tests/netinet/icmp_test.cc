// ICMP over the started IPv4 family: errors, replies and notifications are
// observed where they leave (a recording next hop that routes lead to, the
// transports' control input, the raw-delivery entry, the redirect request)
// and in the statistics record, on a receiving unit bound to the default
// table with its own addresses and primary address. The clocks are the
// test's; every test ends with the buffers it started with.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "inet_start.h"
#include "ip_bytes.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "machine/in_cksum.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/time.h"

using Bytes = std::vector<uint8_t>;

extern "C" int ipforwarding;

namespace {

struct timeval g_walltime;
int g_raw;  // packets handed to raw delivery

struct redirect_call {
  Bytes dst, gw, src;
  uint32_t rcvif;
  uint16_t plen;
};
std::vector<redirect_call> g_redirects;

}  // namespace

extern "C" void __wrap_getmicrotime(struct timeval *tv) { *tv = g_walltime; }
std::string g_console;
extern "C" int __wrap_halvern_printf(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_console += buf;
  return n;
}
extern "C" void __wrap_rip_input(struct mbuf *m, int) {
  g_raw++;
  m_freem(m);
}
extern "C" void __wrap_rt_redirect(struct rtb *, uint16_t plen, const uint8_t *dst, const uint8_t *gw, uint32_t ifl,
                                   const uint8_t *src) {
  g_redirects.push_back({Bytes(dst, dst + 4), Bytes(gw, gw + 4), Bytes(src, src + 4), ifl, plen});
}

namespace {

constexpr uint32_t kRcv = 41;  // the receiving unit
constexpr uint32_t kPktBcast = 0x100;
const Bytes kPrimary = {192, 0, 2, 1}, kOwn = {192, 0, 2, 7}, kOwnNet = {192, 0, 2, 0};
const Bytes kPeer = {198, 51, 100, 9}, kPeerNet = {198, 51, 100, 0};
const Bytes kHop = {203, 0, 113, 5}, kHopNet = {203, 0, 113, 0};
const Bytes kRejected = {198, 18, 0, 9}, kRejectedNet = {198, 18, 0, 0};
const Bytes kFar = {233, 252, 0, 1};

using ipt::cksum;
using ipt::get16;
using ipt::put16;
Bytes slice(const Bytes &b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// An IPv4 datagram: header with options, then the payload.
struct dgram {
  Bytes src = kPeer, dst = kOwn, opts;
  uint8_t proto = 17, tos = 0x10, ttl = 64;
  uint16_t off = 0;
  Bytes payload = Bytes(8, 0xab);
  int total = -1;  // the length field, when it is not the real one

  Bytes build() const {
    Bytes opts = this->opts;
    while (opts.size() % 4) opts.push_back(IPOPT_EOL);
    int hlen = IP_HDR_MIN + static_cast<int>(opts.size());
    Bytes p(static_cast<size_t>(hlen), 0);
    p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
    p[1] = tos;
    put16(&p[2], total >= 0 ? static_cast<unsigned>(total) : static_cast<unsigned>(hlen + payload.size()));
    put16(&p[4], 0x4321);
    put16(&p[6], off);
    p[8] = ttl;
    p[9] = proto;
    memcpy(&p[12], src.data(), 4);
    memcpy(&p[16], dst.data(), 4);
    std::copy(opts.begin(), opts.end(), p.begin() + IP_HDR_MIN);
    put16(&p[10], cksum(p.data(), p.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }
};

// An ICMP message of the type and code with its body, checksum filled.
Bytes icmp_msg(uint8_t type, uint8_t code, const Bytes &rest) {
  Bytes b = {type, code, 0, 0};
  b.insert(b.end(), rest.begin(), rest.end());
  put16(&b[2], cksum(b.data(), b.size()));
  return b;
}

dgram icmp_dgram(const Bytes &msg) {
  dgram d;
  d.proto = 1;
  d.payload = msg;
  return d;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

std::vector<Bytes> g_sent;
int record_output(rnh_t *, struct mbuf *m, int) {
  g_sent.push_back(mbt::bytes(m));
  m_freem(m);
  return 0;
}

class icmp : public mbt::MbufTest {
 protected:
  void SetUp() override {
    inet_start();
    mbt::MbufTest::SetUp();
    t_ = rt_table_get(AF_INET_CODE, 0);
    ASSERT_NE(t_->rtb_addr, nullptr);
    if (iftable[IF_AF_INET] == nullptr) iftable[IF_AF_INET] = itable32_create(0, 64);
    fam_.iff_af = AF_INET_CODE;
    fam_.iff_rtb_id = 0;
    uint32_t unit = kRcv;
    ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], &fam_, &unit), 0);
    ASSERT_EQ(in_nhlocal(kOwn.data(), &fam_, &own_), 0);
    // The address layer made that the table's primary; another one is.
    auto *sin = reinterpret_cast<struct sockaddr_in *>(t_->rtb_addr);
    saved_primary_ = sin->sin_addr.s_addr;
    memcpy(&sin->sin_addr, kPrimary.data(), 4);
    rec_ = rnh_alloc2(sizeof(struct rnh), 0, 0);
    ASSERT_NE(rec_, nullptr);
    rec_->rnh_type = RNH_UNICAST;
    rec_->rnh_output = record_output;
    ifa_.ifa_plen = 24;
    rec_->rnh_ifa = &ifa_;
    // Interface routes of the unit to the peer's and our own subnet, a
    // plain route to the hop's, and one through the reject next hop.
    routes_ = {rt_add(t_, 24, kPeerNet.data(), 0, 7, kRcv, 0, rec_, nullptr),
               rt_add(t_, 24, kOwnNet.data(), 0, 7, kRcv, 0, rec_, nullptr),
               rt_add(t_, 24, kHopNet.data(), 0, RTT_USER, 0, 0, rec_, nullptr),
               rt_add(t_, 24, kRejectedNet.data(), 0, RTT_USER, 0, 0, rt_table_perm_nh(t_, RNH_REJECT), nullptr)};
    for (rtentry_t *rt : routes_) ASSERT_NE(rt, nullptr);
    g_sent.clear();
    g_redirects.clear();
    g_raw = 0;
    icmpstat = {};
    icmptokenrate = 1000;
    icmpbucketsize = 5;
    icmpbmcastecho = 1;
    icmpmaskrepl = 0;
    drop_redirect = 0;
    log_redirect = 0;
    ipforwarding = 1;
    // A full bucket after a long idle time.
    icmp_tokens = 0;
    icmp_timestamp = {};
    mbt::uptime = {100000, 0};
    kmem::log().clear();
  }
  void TearDown() override {
    for (rtentry_t *rt : routes_) rt_delete(t_, rt);
    reinterpret_cast<struct sockaddr_in *>(t_->rtb_addr)->sin_addr.s_addr = saved_primary_;
    in_nhfree(own_);
    uint32_t unit = kRcv;
    itable32_remove(iftable[IF_AF_INET], &unit);
    ipforwarding = 1;
    mbt::MbufTest::TearDown();
  }

  // A packet of these bytes that arrived on the unit, in one buffer or cut
  // into the given segments.
  static struct mbuf *arrived(const Bytes &p, std::vector<mbt::seg> segs = {}, uint32_t rcvif = kRcv) {
    if (segs.empty()) segs = {{p.size() <= MHDRLEN ? mbt::PLAIN : mbt::CLUSTER, static_cast<int>(p.size())}};
    struct mbuf *m = mbt::build(segs, p);
    m->m_pkthdr.rcvif = rcvif;
    return m;
  }
  static int error_about(const dgram &d, int type = ICMP_UNREACH, int code = 3, uint32_t arg = 0, int flags = 0) {
    return icmp_error(arrived(d.build()), type, code, arg, flags, nullptr, 0);
  }
  static void input(const dgram &d, std::vector<mbt::seg> segs = {}) {
    Bytes p = d.build();
    icmp_input(arrived(p, segs), ip_hdrlen(reinterpret_cast<const struct ip *>(p.data())));
  }

  struct rtb *t_ = nullptr;
  uint32_t saved_primary_ = 0;
  iff_t fam_{};
  ifa_t ifa_{};
  rnh_t *own_ = nullptr, *rec_ = nullptr;
  std::vector<rtentry_t *> routes_;
};

// ---- the token bucket ----

TEST_F(icmp, FiveErrorsThenTheBucketIsEmpty) {
  icmptokenrate = 1;
  for (int i = 0; i < 6; i++) EXPECT_EQ(error_about(dgram{}), 0);
  EXPECT_EQ(g_sent.size(), 5u);
  EXPECT_EQ(icmpstat.icps_error, 5u);
  EXPECT_EQ(icmpstat.icps_ratelimit, 1u);
  // A second later one more token.
  mbt::uptime.tv_sec++;
  EXPECT_EQ(icmp_overrate(), 0);
  EXPECT_EQ(icmp_overrate(), 1);
}

TEST_F(icmp, RefillIsCappedAtRateTimesDepth) {
  EXPECT_EQ(icmp_overrate(), 0);
  EXPECT_EQ(icmp_tokens, 4999u) << "5000 after the idle time, one taken";
  mbt::uptime.tv_sec += 3;
  EXPECT_EQ(icmp_overrate(), 0);
  EXPECT_EQ(icmp_tokens, 4999u) << "still capped";
  icmpbucketsize = 2;
  EXPECT_EQ(icmp_overrate(), 0);
  EXPECT_EQ(icmp_tokens, 1999u) << "a lowered depth holds at once, within the second";
  icmpbucketsize = 5;
  icmp_tokens = 10;
  // The microseconds went backwards: 1.9 s is one whole second.
  icmp_timestamp = {200000, 900000};
  mbt::uptime = {200001, 800000};
  EXPECT_EQ(icmp_overrate(), 0);
  EXPECT_EQ(icmp_tokens, 9u) << "no whole second yet";
  EXPECT_EQ(icmp_timestamp.tv_sec, 200000) << "the refill time stays";
  mbt::uptime = {200001, 900000};
  EXPECT_EQ(icmp_overrate(), 0);
  EXPECT_EQ(icmp_tokens, 9u + 1000 - 1);
  EXPECT_EQ(icmp_timestamp.tv_sec, 200001);
  icmp_tokens = 0;
  EXPECT_EQ(icmp_overrate(), 1) << "empty within the second";
}

TEST_F(icmp, ZeroSettingsGetTheirDefaultsAndALogLine) {
  icmptokenrate = 0;
  icmpbucketsize = 0;
  EXPECT_EQ(icmp_overrate(), 0);
  EXPECT_EQ(icmptokenrate, 1000);
  EXPECT_EQ(icmpbucketsize, 5);
  ASSERT_EQ(kmem::log().size(), 2u);
  EXPECT_EQ(kmem::log()[0], (std::pair<int, std::string>{0, "icmp.tokenrate: proc 0 tried to use zero value, set default\n"}));
  EXPECT_EQ(kmem::log()[1], (std::pair<int, std::string>{0, "icmp.bucketsize: proc 0 tried to use zero value, set default\n"}));

  struct row {
    const char *mib;
    int *var, dflt;
    const char *line;
  } rows[] = {
      {"net.inet.icmp.tokenrate", &icmptokenrate, 1000, "icmp.tokenrate: proc 0 () tried to set to zero, using default\n"},
      {"net.inet.icmp.bucketsize", &icmpbucketsize, 5, "icmp.bucketsize: proc 0 () tried to set to zero, using default\n"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.mib);
    kmem::log().clear();
    int v = 7;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, w.mib, nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
    EXPECT_EQ(*w.var, 7);
    EXPECT_TRUE(kmem::log().empty());
    v = 0;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, w.mib, nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
    EXPECT_EQ(*w.var, w.dflt);
    ASSERT_EQ(kmem::log().size(), 1u);
    EXPECT_EQ(kmem::log()[0], (std::pair<int, std::string>{0, w.line}));
  }
}

TEST_F(icmp, TheStatisticsRecordAndSettingsThroughSysctl) {
  input(icmp_dgram({ICMP_ECHO, 0, 0x12, 0x34, 0, 0, 0, 0}));  // bad checksum
  uint32_t rec[97];
  size_t len = sizeof rec, got = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.icmp.stats", rec, &len, nullptr, 0, &got, 0), 0);
  ASSERT_EQ(got, 384u);
  EXPECT_EQ(rec[46], 1u);
  EXPECT_EQ(rec[49 + ICMP_ECHO], 0u) << "counted only with a good checksum";
  struct row {
    const char *mib;
    int *var, dflt;
  } rows[] = {{"net.inet.icmp.maskrepl", &icmpmaskrepl, 0},
              {"net.inet.icmp.drop_redirect", &drop_redirect, 0},
              {"net.inet.icmp.log_redirect", &log_redirect, 0},
              {"net.inet.icmp.bmcastecho", &icmpbmcastecho, 1},
              {"net.inet.icmp.tokenrate", &icmptokenrate, 1000},
              {"net.inet.icmp.bucketsize", &icmpbucketsize, 5}};
  for (const row &w : rows) {
    int v = -1;
    len = sizeof v;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, w.mib, &v, &len, nullptr, 0, nullptr, 0), 0) << w.mib;
    EXPECT_EQ(v, w.dflt) << w.mib;
    EXPECT_EQ(*w.var, w.dflt) << w.mib;
  }
}

// ---- errors ----

TEST_F(icmp, NoErrorAboutWhatMustNotGetOne) {
  struct row {
    const char *what;
    dgram d;
    uint32_t mflags = 0;
    uint32_t rcvif = kRcv;
    int flags = 0;
    bool no_primary = false;
    uint32_t oldicmp = 0;
  };
  dgram bcast, msrc, mdst, allones, later, reserved, err, redir, bare, foreign;
  msrc.src = kFar;
  mdst.dst = kFar;
  allones.src = {255, 255, 255, 255};
  later.off = 1;
  reserved.off = IP_RF;
  err = icmp_dgram(icmp_msg(ICMP_UNREACH, 3, Bytes(4 + 28, 0)));
  redir = icmp_dgram(icmp_msg(ICMP_REDIRECT, 1, Bytes(4 + 28, 0)));
  bare = icmp_dgram(icmp_msg(ICMP_ECHOREPLY, 0, Bytes(4, 0)));
  const row rows[] = {
      {"link broadcast", bcast, kPktBcast},
      {"multicast source", msrc},
      {"multicast destination", mdst},
      {"source 255.255.255.255", allones},
      {"later fragment", later},
      {"reserved fragment bit", reserved},
      {"table without primary", dgram{}, 0, kRcv, 0, true},
      {"unit without table", dgram{}, 0, 77},
      {"only for our own packets", foreign, 0, kRcv, 1},
      {"about an unreachable", err, 0, kRcv, 0, false, 1},
      {"about a redirect", redir, 0, kRcv, 0, false, 1},
  };
  auto *sin = reinterpret_cast<struct sockaddr_in *>(t_->rtb_addr);
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    icmpstat = {};
    g_sent.clear();
    if (w.no_primary) sin->sin_addr.s_addr = 0;
    struct mbuf *m = arrived(w.d.build(), {}, w.rcvif);
    m->m_flags |= w.mflags;
    EXPECT_EQ(icmp_error(m, ICMP_UNREACH, 1, 0, w.flags, nullptr, 0), 0);
    memcpy(&sin->sin_addr, kPrimary.data(), 4);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(icmpstat.icps_error, 0u);
    EXPECT_EQ(icmpstat.icps_oldicmp, w.oldicmp);
  }
  // An echo reply whose type byte lies in the second buffer.
  Bytes p = bare.build();
  icmpstat = {};
  EXPECT_EQ(icmp_error(arrived(p, {{mbt::PLAIN, 20}, {mbt::PLAIN, static_cast<int>(p.size()) - 20}}), ICMP_UNREACH, 1,
                       0, 0, nullptr, 0),
            0);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(icmpstat.icps_oldicmp, 1u);
  // The same in one buffer does get its error, and a route through a reject
  // next hop none.
  EXPECT_EQ(icmp_error(arrived(p), ICMP_UNREACH, 1, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(g_sent.size(), 1u);
  dgram rejected;
  rejected.src = kRejected;
  EXPECT_EQ(error_about(rejected), 0);
  EXPECT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(icmpstat.icps_error, 2u) << "counted before it is routed";
}

TEST_F(icmp, TheErrorQuotesHeaderAndEightBytes) {
  struct row {
    const char *what;
    int type, code;
    uint32_t arg;
    Bytes word;  // the ICMP header's second word
    uint8_t ttl;
  } rows[] = {
      {"port unreachable", ICMP_UNREACH, 3, 1234, {0, 0, 0, 0}, 255},
      {"need fragmentation", ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 0x12345dc, {0, 0, 0x45, 0xdc}, 255},
      {"redirect", ICMP_REDIRECT, 1, in_addr_from_bytes(kHop.data()), kHop, 1},
      {"parameter problem", ICMP_PARAMPROB, 0, 21, {21, 0, 0, 0}, 255},
      {"time exceeded", ICMP_TIMXCEED, 0, 99, {0, 0, 0, 0}, 255},
  };
  dgram d;
  d.payload = mbt::pattern(236);  // 256 bytes in all
  d.dst = kHop;
  Bytes p = d.build();
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    g_sent.clear();
    // In a chain cut inside the quoted part.
    EXPECT_EQ(icmp_error(arrived(p, {{mbt::PLAIN, 24}, {mbt::CLUSTER, 232}}), w.type, w.code, w.arg, 0, nullptr, 0),
              0);
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes &e = g_sent[0];
    ASSERT_EQ(e.size(), 20u + 8 + 28);
    EXPECT_EQ(e[0], 0x45);
    EXPECT_EQ(e[1], 0x10) << "TOS copied";
    EXPECT_EQ(get16(&e[2]), e.size());
    EXPECT_EQ(get16(&e[6]), IP_DF);
    EXPECT_EQ(e[8], w.ttl);
    EXPECT_EQ(e[9], 1);
    EXPECT_EQ(slice(e, 12, 4), kPrimary) << "the table's primary address";
    EXPECT_EQ(slice(e, 16, 4), kPeer);
    EXPECT_EQ(cksum(e.data(), 20), 0) << "header checksum";
    EXPECT_EQ(e[20], w.type);
    EXPECT_EQ(e[21], w.code);
    EXPECT_EQ(slice(e, 24, 4), w.word);
    EXPECT_EQ(cksum(e.data() + 20, e.size() - 20), 0);
    EXPECT_EQ(slice(e, 28, 28), slice(p, 0, 28));
  }
  EXPECT_EQ(icmpstat.icps_outhist[ICMP_UNREACH], 2u);
  EXPECT_EQ(icmpstat.icps_outhist[ICMP_REDIRECT], 1u);
  // A total length below header + 8 limits the quote; below 20 sends none.
  dgram shortlen;
  shortlen.total = 24;
  g_sent.clear();
  EXPECT_EQ(error_about(shortlen), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].size(), 20u + 8 + 24);
  shortlen.total = 19;
  EXPECT_EQ(error_about(shortlen), 0);
  EXPECT_EQ(g_sent.size(), 1u);
}

TEST_F(icmp, AnErrorAboutOurOwnPacketComesFromItsDestination) {
  dgram d;
  d.src = kOwn;
  d.dst = kHop;
  // The error comes back to us: through our own address's next hop, whose
  // output the test records.
  rnh_output_t deliver = own_->rnh_output;
  own_->rnh_output = record_output;
  EXPECT_EQ(error_about(d, ICMP_UNREACH, 1, 0, 1), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(slice(g_sent[0], 12, 4), kHop);
  EXPECT_EQ(slice(g_sent[0], 16, 4), kOwn);
  // Flags bit 1 leaves the packet to the caller.
  struct mbuf *m = arrived(d.build());
  EXPECT_EQ(icmp_error(m, ICMP_UNREACH, 1, 0, 2, nullptr, 0), 0);
  EXPECT_EQ(g_sent.size(), 2u);
  m_freem(m);
  own_->rnh_output = deliver;
}

TEST_F(icmp, AnExtensionFollowsA128ByteQuote) {
  dgram d;
  d.payload = mbt::pattern(100);
  Bytes p = d.build();
  const Bytes ext = {0x20, 0, 0xf8, 0x1c, 0, 0x08, 1, 1, 0, 1, 0x41, 0xff};
  EXPECT_EQ(icmp_error(arrived(p), ICMP_TIMXCEED, 0, 0, 0, ext.data(), static_cast<int>(ext.size())), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  const Bytes &e = g_sent[0];
  ASSERT_EQ(e.size(), 20u + 8 + 128 + ext.size());
  EXPECT_EQ(get16(&e[2]), e.size());
  EXPECT_EQ(slice(e, 28, 28), slice(p, 0, 28));
  EXPECT_EQ(slice(e, 56, 100), Bytes(100, 0)) << "zero padding";
  EXPECT_EQ(slice(e, 156, ext.size()), ext);
  EXPECT_EQ(cksum(e.data() + 20, e.size() - 20), 0) << "the checksum covers the extension";
  // An extension that would not fit the error's cluster sends nothing.
  const Bytes huge(MCLSIZE, 0x20);
  EXPECT_EQ(icmp_error(arrived(p), ICMP_TIMXCEED, 0, 0, 0, huge.data(), static_cast<int>(huge.size())), 0);
  EXPECT_EQ(g_sent.size(), 1u);
}

// ---- reversed source routes ----

TEST_F(icmp, TheReversedSourceRoute) {
  auto route = [](uint8_t kind, uint8_t len, uint8_t ptr, std::initializer_list<Bytes> hops) {
    Bytes o = {kind, len, ptr};
    for (const Bytes &h : hops) o.insert(o.end(), h.begin(), h.end());
    o.resize(static_cast<size_t>(len), 0);
    return o;
  };
  const Bytes h1 = {203, 0, 113, 5}, h3 = {203, 0, 113, 6};
  struct row {
    const char *what;
    Bytes opts;
    Bytes dst;
    int len;
    Bytes written;  // the options of the error
  } rows[] = {
      {"last hop ours: back to the first", route(IPOPT_LSRR, 11, 12, {h1, kOwn}), h1, 8,
       cat({{IPOPT_NOP, IPOPT_LSRR, 7, 4}, kPeer})},
      {"two foreign hops: the last, with the first before the sender", route(IPOPT_SSRR, 15, 12, {h1, h3}), h3, 12,
       cat({{IPOPT_NOP, IPOPT_SSRR, 11, 4}, h1, kPeer})},
      {"pointer beyond the option clamped", route(IPOPT_LSRR, 11, 40, {h1, h3}), h3, 12,
       cat({{IPOPT_NOP, IPOPT_LSRR, 11, 4}, h1, kPeer})},
      {"after a no-operation", cat({{IPOPT_NOP}, route(IPOPT_LSRR, 7, 8, {h1})}), h1, 8,
       cat({{IPOPT_NOP, IPOPT_LSRR, 7, 4}, kPeer})},
      {"nothing recorded", route(IPOPT_LSRR, 11, 4, {h1, h3}), kPeer, 0, {}},
      {"pointer not on a hop", route(IPOPT_LSRR, 11, 9, {h1, h3}), kPeer, 0, {}},
      {"too short", route(IPOPT_LSRR, 6, 8, {}), kPeer, 0, {}},
      {"every hop ours", route(IPOPT_LSRR, 7, 8, {kOwn}), kPeer, 0, {}},
      {"record route", route(IPOPT_RR, 7, 8, {h1}), kPeer, 0, {}},
      {"a length-0 option stops", cat({{IPOPT_RR, 0, 0, 0}, route(IPOPT_LSRR, 7, 8, {h1})}), kPeer, 0, {}},
      {"end of list stops", cat({{IPOPT_EOL, 0, 0, 0}, route(IPOPT_LSRR, 7, 8, {h1})}), kPeer, 0, {}},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    dgram d;
    d.opts = w.opts;
    Bytes p = d.build();
    auto *oip = reinterpret_cast<const struct ip *>(p.data());
    struct in_addr dst;
    const uint8_t *opt = nullptr;
    int len = icmp_error_optlen(oip, &dst, &opt, t_);
    EXPECT_EQ(len, w.len);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&dst), reinterpret_cast<uint8_t *>(&dst) + 4), w.dst);
    if (len == 0) continue;
    Bytes n(IP_HDR_MIN + static_cast<size_t>(len), 0xee);
    icmp_error_optcopy(oip, reinterpret_cast<struct ip *>(n.data()), len, opt);
    EXPECT_EQ(n[0], 0x40 | (5 + len / 4));
    EXPECT_EQ(slice(n, 20, static_cast<size_t>(len)), w.written);
  }
  // End to end: the error goes to the first hop, with the route back.
  dgram d;
  d.opts = route(IPOPT_LSRR, 11, 12, {h1, kOwn});
  EXPECT_EQ(error_about(d), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  const Bytes &e = g_sent[0];
  EXPECT_EQ(e[0], 0x47);
  EXPECT_EQ(slice(e, 16, 4), h1);
  EXPECT_EQ(slice(e, 20, 8), cat({{IPOPT_NOP, IPOPT_LSRR, 7, 4}, kPeer}));
  EXPECT_EQ(cksum(e.data() + 28, e.size() - 28), 0);
  EXPECT_EQ(slice(e, 36, 40), d.build()) << "header with options and 8 bytes";
}

// ---- input: requests ----

TEST_F(icmp, EchoIsAnsweredWithAnIncrementalChecksum) {
  // Identifiers and data whose request checksums sit at the carry edges.
  struct row {
    Bytes rest;
  } rows[] = {{{0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'}}, {{0xf7, 0xff, 0, 0}}, {{0, 0, 0, 0}}, {{0x08, 0x00, 0xff, 0xff}},
              {{0xff, 0xff, 0xff, 0xff, 0xf7, 0xfe}}};
  int n = 0;
  for (const row &w : rows) {
    Bytes msg = icmp_msg(ICMP_ECHO, 0, w.rest);
    SCOPED_TRACE("checksum " + std::to_string(get16(&msg[2])));
    g_sent.clear();
    input(icmp_dgram(msg));
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes &r = g_sent[0];
    EXPECT_EQ(slice(r, 12, 4), kOwn);
    EXPECT_EQ(slice(r, 16, 4), kPeer);
    EXPECT_EQ(r[8], 64) << "the default TTL";
    EXPECT_EQ(r[20], ICMP_ECHOREPLY);
    EXPECT_EQ(slice(r, 24, w.rest.size()), w.rest) << "identifier, sequence and data kept";
    EXPECT_EQ(cksum(r.data() + 20, r.size() - 20), 0);
    EXPECT_EQ(cksum(r.data(), 20), 0);
    n++;
  }
  EXPECT_EQ(icmpstat.icps_reflect, static_cast<uint32_t>(n));
  EXPECT_EQ(icmpstat.icps_outhist[ICMP_ECHOREPLY], static_cast<uint32_t>(n));
  EXPECT_EQ(icmpstat.icps_inhist[ICMP_ECHO], static_cast<uint32_t>(n));
  EXPECT_EQ(g_raw, 0);
}

TEST_F(icmp, RequestsToBroadcastsFollowBmcastecho) {
  struct row {
    const char *what;
    uint8_t type;
    Bytes dst;
    uint32_t mflags;
    int bmcastecho;
    bool answered;
    uint32_t icmpstat::*refused;
  } rows[] = {
      {"echo to 255.255.255.255", ICMP_ECHO, {255, 255, 255, 255}, kPktBcast, 1, true, &icmpstat::icps_bmcastecho},
      {"echo to 255.255.255.255, off", ICMP_ECHO, {255, 255, 255, 255}, kPktBcast, 0, false, &icmpstat::icps_bmcastecho},
      {"echo to a group, off", ICMP_ECHO, {224, 0, 0, 1}, 0, 0, false, &icmpstat::icps_bmcastecho},
      {"timestamp to a link broadcast, off", ICMP_TSTAMP, kOwn, kPktBcast, 0, false, &icmpstat::icps_bmcasttstamp},
      {"timestamp to a link broadcast", ICMP_TSTAMP, kOwn, kPktBcast, 1, true, &icmpstat::icps_bmcasttstamp},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    icmpstat = {};
    g_sent.clear();
    g_raw = 0;
    icmpbmcastecho = w.bmcastecho;
    dgram d = icmp_dgram(icmp_msg(w.type, 0, Bytes(16, 0)));
    d.dst = w.dst;
    Bytes p = d.build();
    struct mbuf *m = arrived(p);
    m->m_flags |= w.mflags;
    icmp_input(m, 20);
    EXPECT_EQ(g_sent.size(), w.answered ? 1u : 0u);
    EXPECT_EQ(icmpstat.*w.refused, w.answered ? 0u : 1u);
    EXPECT_EQ(g_raw, w.answered ? 0 : 1) << "refused requests go to raw delivery";
    if (w.answered && w.dst[0] == 255) EXPECT_EQ(slice(g_sent[0], 12, 4), kPrimary) << "a source of our own";
  }
}

TEST_F(icmp, TimestampRepliesCarryMillisecondsSinceMidnight) {
  g_walltime = {86400 * 3 + 3661, 250999};
  EXPECT_EQ(ntohl(iptime()), 3661250u);
  Bytes orig = {0, 1, 0, 2, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0};
  input(icmp_dgram(icmp_msg(ICMP_TSTAMP, 0, orig)));
  ASSERT_EQ(g_sent.size(), 1u);
  const Bytes &r = g_sent[0];
  EXPECT_EQ(r[20], ICMP_TSTAMPREPLY);
  EXPECT_EQ(slice(r, 24, 8), slice(orig, 0, 8)) << "identifier, sequence, originate time";
  const Bytes ms = {0x00, 0x37, 0xdd, 0xc2};  // 3661250
  EXPECT_EQ(slice(r, 32, 4), ms);
  EXPECT_EQ(slice(r, 36, 4), ms);
  EXPECT_EQ(cksum(r.data() + 20, r.size() - 20), 0);
  EXPECT_EQ(icmpstat.icps_outhist[ICMP_TSTAMPREPLY], 1u);
  // Too short for the three times.
  input(icmp_dgram(icmp_msg(ICMP_TSTAMP, 0, Bytes(8, 0))));
  EXPECT_EQ(icmpstat.icps_badlen, 1u);
  EXPECT_EQ(g_sent.size(), 1u);
}

TEST_F(icmp, MaskRequestsAreAnsweredOnlyWhenAsked) {
  Bytes req = icmp_msg(ICMP_MASKREQ, 0, Bytes(8, 0));
  input(icmp_dgram(req));
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_raw, 1);
  icmpmaskrepl = 1;
  input(icmp_dgram(req));
  ASSERT_EQ(g_sent.size(), 1u);
  const Bytes &r = g_sent[0];
  EXPECT_EQ(r[20], ICMP_MASKREPLY);
  EXPECT_EQ(slice(r, 28, 4), (Bytes{255, 255, 255, 0})) << "the prefix length of the address the route leaves by";
  EXPECT_EQ(slice(r, 12, 4), kOwn);
  EXPECT_EQ(slice(r, 16, 4), (Bytes{255, 255, 255, 255}));
  EXPECT_EQ(r[8], 1);
  EXPECT_EQ(cksum(r.data() + 20, r.size() - 20), 0);
  // No prefix length: raw delivery only.
  ifa_.ifa_plen = 0;
  input(icmp_dgram(req));
  EXPECT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_raw, 2);
}

TEST_F(icmp, RepliesDrawOnTheBucketAndNeedALocalUnit) {
  Bytes echo = icmp_msg(ICMP_ECHO, 0, Bytes(4, 0));
  icmp_tokens = 0;
  icmp_timestamp = mbt::uptime;
  input(icmp_dgram(echo));
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(icmpstat.icps_ratelimit, 1u);
  // A unit without a table has no local unit to answer from.
  mbt::uptime.tv_sec++;
  Bytes p = icmp_dgram(echo).build();
  icmp_input(arrived(p, {}, 77), 20);
  EXPECT_EQ(icmpstat.icps_nolocalifl, 1u);
  EXPECT_TRUE(g_sent.empty());
}

// ---- a real peer's reading ----

// What leaves, decoded by tshark: types, codes, both checksums, the
// next-hop MTU and the reversed route.
TEST_F(icmp, TsharkDecodesTheErrorsAndReplies) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is missing (scripts/setup installs it)";
  dgram big;
  big.payload = mbt::pattern(1480);
  big.off = IP_DF;
  EXPECT_EQ(error_about(big, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 1400), 0);
  dgram routed;
  routed.opts = {IPOPT_NOP, IPOPT_LSRR, 11, 12, 203, 0, 113, 5, 192, 0, 2, 7};
  EXPECT_EQ(error_about(routed, ICMP_UNREACH, 3), 0);
  dgram tcp;
  tcp.proto = 6;
  tcp.payload = {0x04, 0xd2, 0x00, 0x17, 1, 2, 3, 4, 0, 0, 0, 0, 0x50, 0x02, 0x20, 0, 0, 0, 0, 0};
  EXPECT_EQ(error_about(tcp, ICMP_TIMXCEED, 0), 0);
  input(icmp_dgram(icmp_msg(ICMP_ECHO, 0, {0x12, 0x34, 0, 7, 'h', 'a', 'l', 'v'})));
  g_walltime = {86400 * 20 + 45296, 789000};
  input(icmp_dgram(icmp_msg(ICMP_TSTAMP, 0, Bytes(16, 0))));
  icmpmaskrepl = 1;
  input(icmp_dgram(icmp_msg(ICMP_MASKREQ, 0, Bytes(8, 0))));
  ASSERT_EQ(g_sent.size(), 6u);
  std::string path = testing::TempDir() + "/icmp.pcap";
  ASSERT_TRUE(ipt::write_pcap(path, 101, g_sent));
  // The outer header's fields (tshark names a source route's final
  // destination, here the offending sender, as the destination).
  EXPECT_EQ(ipt::tshark_fields(path, "-o ip.check_checksum:TRUE -E occurrence=f",
                               "-e icmp.type -e icmp.code -e icmp.checksum.status -e ip.checksum.status -e icmp.mtu "
                               "-e ip.src -e ip.dst -e ip.cur_rt"),
            "3\t4\t1\t1\t1400\t192.0.2.1\t198.51.100.9\t\n"
            "3\t3\t1\t1\t\t192.0.2.1\t198.51.100.9\t203.0.113.5\n"
            "11\t0\t1\t1\t\t192.0.2.1\t198.51.100.9\t\n"
            "0\t0\t1\t1\t\t192.0.2.7\t198.51.100.9\t\n"
            "14\t0\t1\t1\t\t192.0.2.7\t198.51.100.9\t\n"
            "18\t0\t1\t1\t\t192.0.2.7\t255.255.255.255\t\n");
}

// ---- input: checks ----

TEST_F(icmp, MalformedMessagesAreCountedAndFreed) {
  Bytes echo = icmp_msg(ICMP_ECHO, 0, Bytes(4, 0));
  dgram seven = icmp_dgram({ICMP_ECHO, 0, 0xf7, 0xff, 0, 0, 0});
  dgram longer = icmp_dgram(echo);
  longer.total = 40;
  dgram zero = icmp_dgram(echo), bcast = icmp_dgram(echo), bad = icmp_dgram(echo);
  zero.src = {0, 0, 0, 0};
  bcast.src = {255, 255, 255, 255};
  bad.payload[2] ^= 1;
  dgram big = icmp_dgram(icmp_msg(41, 0, Bytes(4, 0)));
  struct row {
    const char *what;
    dgram d;
    uint32_t icmpstat::*counter;
    int raw;
  } rows[] = {
      {"seven bytes", seven, &icmpstat::icps_tooshort, 0},
      {"shorter than its total", longer, &icmpstat::icps_tooshort, 0},
      {"source 0", zero, &icmpstat::icps_badaddr, 0},
      {"source 255.255.255.255", bcast, &icmpstat::icps_badaddr, 0},
      {"bad checksum", bad, &icmpstat::icps_checksum, 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    icmpstat = {};
    g_raw = 0;
    input(w.d);
    EXPECT_EQ(icmpstat.*w.counter, 1u);
    EXPECT_EQ(g_raw, w.raw);
    EXPECT_TRUE(g_sent.empty());
  }
  icmpstat = {};
  input(big);
  EXPECT_EQ(g_raw, 1) << "a type above 40 goes straight to raw delivery";
  uint32_t sum = 0;
  for (uint32_t v : icmpstat.icps_inhist) sum += v;
  EXPECT_EQ(sum, 0u);
}

// ---- input: errors for the transports ----

struct ctl_call {
  int cmd;
  Bytes sa;
  Bytes quoted;  // the quoted header and 8 bytes, read through the pointer
  struct rtb *rtb;
  uint16_t mtu;
};
std::vector<ctl_call> g_ctl;
void record_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  auto *p = static_cast<struct icmp_ctlparam *>(arg);
  auto *q = reinterpret_cast<const uint8_t *>(p->icp_ip);
  size_t qlen = static_cast<size_t>((q[0] & 0xf) * 4 + 8);
  auto *s = reinterpret_cast<const uint8_t *>(sa);
  g_ctl.push_back({cmd, Bytes(s, s + 8), Bytes(q, q + qlen), p->icp_rtb, p->icp_mtu});
}

class icmp_notify : public icmp {
 protected:
  void SetUp() override {
    icmp::SetUp();
    g_ctl.clear();
    row_ = &inetsw[ip_protox[17]];
    saved_ = row_->pr_ctlinput;
    row_->pr_ctlinput = record_ctlinput;
  }
  void TearDown() override {
    row_->pr_ctlinput = saved_;
    icmp::TearDown();
  }
  // An error about a UDP datagram of ours to the peer, whose header
  // carries `qopts`.
  static dgram error_msg(uint8_t type, uint8_t code, const Bytes &qopts = {}, uint16_t mtu = 0) {
    dgram q;
    q.src = kOwn;
    q.dst = kPeer;
    q.opts = qopts;
    q.payload = {0x04, 0xd2, 0x00, 0x35, 0, 16, 0, 0, 'x', 'y'};
    Bytes quoted = q.build();
    quoted.resize(quoted.size() - 2);  // header and 8 bytes
    Bytes rest = {0, 0, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)};
    return icmp_dgram(icmp_msg(type, code, cat({rest, quoted})));
  }
  struct protosw *row_ = nullptr;
  void (*saved_)(int, struct sockaddr *, void *) = nullptr;
};

TEST_F(icmp_notify, ErrorsReachTheQuotedProtocolsControlInput) {
  struct row {
    uint8_t type, code;
    int cmd;  // 0: bad code
  } rows[] = {
      {ICMP_UNREACH, 0, 8},   {ICMP_UNREACH, 1, 9},       {ICMP_UNREACH, 2, 11},      {ICMP_UNREACH, 3, 11},
      {ICMP_UNREACH, 4, 5},   {ICMP_UNREACH, 5, 13},      {ICMP_UNREACH, 6, 14},      {ICMP_UNREACH, 7, 15},
      {ICMP_UNREACH, 8, 16},  {ICMP_UNREACH, 9, 21},      {ICMP_UNREACH, 10, 21},     {ICMP_UNREACH, 11, 19},
      {ICMP_UNREACH, 12, 20}, {ICMP_UNREACH, 13, 21},     {ICMP_UNREACH, 14, 22},     {ICMP_UNREACH, 15, 23},
      {ICMP_UNREACH, 16, 0},  {ICMP_SOURCEQUENCH, 0, 4},  {ICMP_SOURCEQUENCH, 1, 0},  {ICMP_TIMXCEED, 0, 18},
      {ICMP_TIMXCEED, 1, 19}, {ICMP_TIMXCEED, 2, 0},      {ICMP_PARAMPROB, 0, 20},    {ICMP_PARAMPROB, 1, 20},
      {ICMP_PARAMPROB, 2, 0},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::to_string(w.type) + "/" + std::to_string(w.code));
    g_ctl.clear();
    g_raw = 0;
    icmpstat = {};
    dgram d = error_msg(w.type, w.code, {}, 1400);
    input(d);
    EXPECT_EQ(g_raw, 1) << "raw delivery follows";
    EXPECT_EQ(icmpstat.icps_inhist[w.type], 1u);
    if (w.cmd == 0) {
      EXPECT_TRUE(g_ctl.empty());
      EXPECT_EQ(icmpstat.icps_badcode, 1u);
      continue;
    }
    ASSERT_EQ(g_ctl.size(), 1u);
    const ctl_call &c = g_ctl[0];
    EXPECT_EQ(c.cmd, w.cmd);
    EXPECT_EQ(c.sa, cat({{8, AF_INET_CODE, 0, 0}, kPeer}));
    EXPECT_EQ(c.quoted, slice(d.payload, 8, 28));
    EXPECT_EQ(c.rtb, t_);
    EXPECT_EQ(c.mtu, 1400);
  }
  // No notice about a multicast destination; too short a quote is a bad length.
  g_ctl.clear();
  dgram mc = error_msg(ICMP_UNREACH, 3);
  memcpy(&mc.payload[8 + 16], kFar.data(), 4);
  put16(&mc.payload[2], 0);
  put16(&mc.payload[2], cksum(mc.payload.data(), mc.payload.size()));
  input(mc);
  EXPECT_TRUE(g_ctl.empty());
  icmpstat = {};
  dgram cut = error_msg(ICMP_UNREACH, 3);
  cut.payload.resize(8 + 27);
  put16(&cut.payload[2], 0);
  put16(&cut.payload[2], cksum(cut.payload.data(), cut.payload.size()));
  input(cut);
  EXPECT_TRUE(g_ctl.empty());
  EXPECT_EQ(icmpstat.icps_badlen, 1u);
}

TEST_F(icmp_notify, AQuotedHeaderWithOptionsIsMadeContiguousFirst) {
  const Bytes qopts = {IPOPT_NOP, IPOPT_RR, 39, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                       20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
  dgram d = error_msg(ICMP_UNREACH, 3, qopts);
  Bytes p = d.build();
  ASSERT_EQ(p.size(), 20u + 8 + 60 + 8);
  // The first buffer holds the header and 36 bytes, as the length check
  // pulls up; the quoted header's options and its 8 bytes lie beyond.
  input(d, {{mbt::PLAIN, 20 + 36}, {mbt::PLAIN, static_cast<int>(p.size()) - 56}});
  ASSERT_EQ(g_ctl.size(), 1u);
  EXPECT_EQ(g_ctl[0].quoted, slice(p, 28, 68));
  // A message too short for its quoted header's length.
  icmpstat = {};
  g_ctl.clear();
  dgram cut = d;
  cut.payload.resize(cut.payload.size() - 1);
  put16(&cut.payload[2], 0);
  put16(&cut.payload[2], cksum(cut.payload.data(), cut.payload.size()));
  input(cut);
  EXPECT_TRUE(g_ctl.empty());
  EXPECT_EQ(icmpstat.icps_badlen, 1u);
  // The pull-up failing is a bad length too, and loses no buffer.
  icmpstat = {};
  // (A shared first buffer cannot be pulled up in place.)
  struct mbuf *m = arrived(p, {{mbt::SHARED, 20 + 36}, {mbt::PLAIN, static_cast<int>(p.size()) - 56}});
  mbt::fail_zone_nth(1);
  icmp_input(m, 20);
  mbt::fail_zone_nth(0);
  EXPECT_TRUE(g_ctl.empty());
  EXPECT_EQ(icmpstat.icps_badlen, 1u);
}

TEST_F(icmp_notify, RedirectsAreHostRedirectsAndIgnoredWhileForwarding) {
  dgram r = error_msg(ICMP_REDIRECT, 1);
  memcpy(&r.payload[4], kHop.data(), 4);
  put16(&r.payload[2], 0);
  put16(&r.payload[2], cksum(r.payload.data(), r.payload.size()));
  log_redirect = 1;
  g_console.clear();
  input(r);
  EXPECT_TRUE(g_redirects.empty()) << "forwarding";
  EXPECT_EQ(g_raw, 1);
  EXPECT_EQ(g_console, "icmp redirect from 198.51.100.9: 198.51.100.9 => 203.0.113.5\n") << "logged all the same";
  log_redirect = 0;
  ipforwarding = 0;
  drop_redirect = 1;
  input(r);
  EXPECT_TRUE(g_redirects.empty()) << "drop_redirect";
  drop_redirect = 0;
  input(r);
  ASSERT_EQ(g_redirects.size(), 1u);
  const redirect_call &c = g_redirects[0];
  EXPECT_EQ(c.plen, 32);
  EXPECT_EQ(c.dst, kPeer);
  EXPECT_EQ(c.gw, kHop);
  EXPECT_EQ(c.src, kPeer) << "the sender";
  EXPECT_EQ(c.rcvif, kRcv);
  EXPECT_EQ(g_raw, 3);
  EXPECT_TRUE(g_ctl.empty()) << "no notice for a redirect";
  // Code 4 is a bad code; the redirect is not applied.
  dgram bad = r;
  bad.payload[1] = 4;
  put16(&bad.payload[2], 0);
  put16(&bad.payload[2], cksum(bad.payload.data(), bad.payload.size()));
  input(bad);
  EXPECT_EQ(icmpstat.icps_badcode, 1u);
  EXPECT_EQ(g_redirects.size(), 1u);
}

// ---- plateaus ----

TEST(icmp_mtu, NextPlateau) {
  struct row {
    int mtu, dir, want;
  } rows[] = {{1500, -1, 2002}, {1500, 1, 1492}, {1280, 1, 1006}, {68, 1, 0},      {65535, -1, 65535},
              {65536, -1, 0},   {65536, 1, 65535}, {2002, -1, 4352}, {2002, 1, 1492}, {67, 1, 0},
              {67, -1, 68},     {0, 1, 0}};
  for (const row &w : rows) EXPECT_EQ(ip_next_mtu(w.mtu, w.dir), w.want) << w.mtu << " " << w.dir;
}

}  // namespace
