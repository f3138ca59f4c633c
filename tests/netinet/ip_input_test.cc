// IPv4 input over the started family: a unit of its own on the default
// table, sink next hops that record what reaches them, and the packets'
// ways through the header check, the option scan, the filters (their
// verdicts set by a wrap), the route lookup and the four queues with their
// consumers. The clock is virtual; ICMP errors, mismatch reports, software
// interrupts and loopback taps are recorded by wraps. Every case ends with
// the queues empty and each next hop back at the references its routes
// hold.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "inet_start.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "libkern/patricia.h"
#include "net/dfw.h"
#include "net/if_local.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_request.h"
#include "netinet/in_dfw.h"
#include "netinet/ip_recv.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "kernel_names.h"

using bytes = std::vector<uint8_t>;

namespace {

// ---- what the wraps see ----

int64_t g_now_us = 5'000'000;
struct icmp_call {
  int type, code;
};
std::vector<icmp_call> g_icmp;
int g_mismatch_reports;
int g_swi_scheds;
struct tap_call {
  uint32_t af;
  uint32_t rcvif, nh_idx;
  int len, direction;
  bool on_unit;
};
std::vector<tap_call> g_taps;

// Filter verdicts by index, and the indexes run.
struct filter_rule {
  uint32_t index;
  uint32_t verdict;
  const char *table;  // verdict 3: the table named
};
std::vector<filter_rule> g_rules;
std::vector<uint32_t> g_filters_run;
dfw_routing_instance g_ri;

}  // namespace

extern "C" void __wrap_getmicrouptime(struct timeval *tv) {
  tv->tv_sec = g_now_us / 1000000;
  tv->tv_usec = g_now_us % 1000000;
}
extern "C" int __wrap_icmp_error(struct mbuf *m, int type, int code, uint32_t, int, const uint8_t *, int) {
  g_icmp.push_back({type, code});
  m_freem(m);
  return 0;
}
extern "C" void __wrap_if_mismatch_notify(int af, struct mbuf *) {
  if (af == 2) g_mismatch_reports++;
}
extern "C" void __wrap_swi_sched(void *, int) { g_swi_scheds++; }
extern "C" uint32_t __wrap_in_dfw_match(uint32_t index, struct mbuf *m, const uint8_t *,
                                        const struct dfw_routing_instance **ri, int) {
  g_filters_run.push_back(index);
  for (const filter_rule &r : g_rules) {
    if (r.index != index) continue;
    if (r.verdict == 2) m_freem(m);  // the filter took it
    if (r.verdict == 3 && ri != nullptr) {
      memset(&g_ri, 0, sizeof g_ri);
      strncpy(g_ri.dri_name, r.table, sizeof g_ri.dri_name);
      *ri = &g_ri;
    }
    return r.verdict;
  }
  return 0;
}
static void record_tap(ifd_t *, ifl_t *ifl, struct mbuf *h, int direction) {
  tap_call c{};
  memcpy(&c.af, h->m_data, 4);
  c.rcvif = h->m_pkthdr.rcvif;
  c.nh_idx = h->m_pkthdr.nh_idx;
  c.len = h->m_pkthdr.len;
  c.direction = direction;
  c.on_unit = ifl != nullptr;
  EXPECT_EQ(h->m_len, 4);
  EXPECT_NE(h->m_next, nullptr) << "the packet follows the header";
  g_taps.push_back(c);
}
extern "C" void __wrap_bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int direction) { record_tap(ifd, nullptr, m, direction); }
extern "C" void __wrap_bpf_iflmtap(ifl_t *ifl, struct mbuf *m, int direction) { record_tap(nullptr, ifl, m, direction); }

namespace {

constexpr uint32_t kUnit = 7001;
constexpr int kInet = 2;
const uint8_t kSrc[4] = {192, 0, 2, 1};

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void seal(bytes &p, int hlen) {
  put16(&p[10], 0);
  uint32_t sum = 0;
  for (int i = 0; i < hlen; i += 2) sum += get16(&p[static_cast<size_t>(i)]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(&p[10], ~sum & 0xffff);
}

// A sealed datagram to 198.51.100.`host` with options and `data` bytes.
bytes datagram(uint8_t host, const bytes &opts = {}, int data = 8, uint8_t ttl = 64, uint8_t proto = 17) {
  int hlen = 20 + static_cast<int>(opts.size());
  bytes p(static_cast<size_t>(hlen), 0);
  p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
  put16(&p[2], static_cast<unsigned>(hlen + data));
  put16(&p[4], 0x4242);
  p[8] = ttl;
  p[9] = proto;
  memcpy(&p[12], kSrc, 4);
  const uint8_t dst[4] = {198, 51, 100, host};
  memcpy(&p[16], dst, 4);
  std::copy(opts.begin(), opts.end(), p.begin() + 20);
  seal(p, hlen);
  for (int i = 0; i < data; i++) p.push_back(static_cast<uint8_t>(0xa0 + i));
  return p;
}

struct mbuf *chain(const bytes &b, uint32_t rcvif = kUnit) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m->m_len = 0;
  m->m_pkthdr.len = 0;
  EXPECT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
  m->m_pkthdr.rcvif = rcvif;
  return m;
}

void add_tag(struct mbuf *m, int type) {
  struct m_tag *t = m_tag_alloc(0, type, 0, M_NOWAIT);
  ASSERT_NE(t, nullptr);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
}

// What a next hop's output routine was given.
struct out_call {
  rnh_t *nh;
  int flags;
  int len;
  uint32_t mflags;
  uint32_t nh_idx;
};
std::vector<out_call> g_out;
int sink_output(rnh_t *nh, struct mbuf *m, int flags) {
  g_out.push_back({nh, flags, m->m_pkthdr.len, m->m_flags, m->m_pkthdr.nh_idx});
  m_freem(m);
  return 0;
}

uint32_t stat_at(int i) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t *>(&ipstat) + 4 * i, 4);
  return v;
}

int queued(const struct ifqueue *q) { return static_cast<int>(q->ifq_npkts); }

class ip_recv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mbuf_zones_start();
    inet_start();
    memset(&unit_, 0, sizeof unit_);
    unit_.ifl_index = kUnit;
    memset(&fam_, 0, sizeof fam_);
    fam_.iff_af = kInet;
    fam_.iff_ifl = &unit_;
    uint32_t index = kUnit;
    ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], &fam_, &index), 0);
  }
  void SetUp() override {
    table_ = rt_table_get(kInet, 0);
    ASSERT_NE(table_, nullptr);
    memset(&ipstat, 0, sizeof ipstat);
    g_out.clear();
    g_icmp.clear();
    g_taps.clear();
    g_rules.clear();
    g_filters_run.clear();
    g_mismatch_reports = 0;
    g_swi_scheds = 0;
    g_now_us += 2'000'000;  // the rations start afresh
    fam_.iff_rtb_id = 0;
    memset(&fam_.iff_filter, 0, sizeof fam_.iff_filter);
    kmem::log().clear();
  }
  void TearDown() override {
    drain();
    EXPECT_EQ(queued(&splnet_Q) + queued(&option_Q) + queued(&splfwd_Q) + queued(&mismatch_Q), 0);
    for (sink &s : sinks_) {
      EXPECT_EQ(s.nh->rnh_refcnt, s.rt != nullptr ? 1u : 0u) << "next hop " << s.nh->rnh_index;
      if (s.rt != nullptr) rt_delete(s.table, s.rt);
      s.nh->rnh_flags = 0;
      rnh_free(s.nh);
    }
    for (rtentry_t *rt : bare_routes_) rt_delete(table_, rt);
    table_->rtb_repl[0] = 0;
    netisr_direct = 0;
    ip_ttl_zero_reject = 1;
    option_rate = 10000;
    mismatch_rate = 10;
    memset(ip_recv_all, 0, sizeof ip_recv_all);
    rt_pfe_transit_host = 1;
  }

  struct sink {
    rnh_t *nh;
    rtentry_t *rt;
    struct rtb *table;
  };
  // A next hop that records what it is given, routed from 198.51.100.host.
  rnh_t *route_to_sink(uint8_t host, uint8_t flags = 0, struct rtb *t = nullptr) {
    if (t == nullptr) t = table_;
    rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 1);
    EXPECT_NE(nh, nullptr);
    nh->rnh_output = sink_output;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_flags = flags;
    const uint8_t dst[4] = {198, 51, 100, host};
    rtentry_t *rt = rt_add(t, 32, dst, 0, RTT_USER, 0, 0, nh, nullptr);
    EXPECT_NE(rt, nullptr);
    sinks_.push_back({nh, rt, t});
    return nh;
  }
  void route_without_nh(uint8_t host) {
    const uint8_t dst[4] = {198, 51, 100, host};
    rtentry_t *rt = rt_add(table_, 32, dst, 0, RTT_USER, 0, 0, nullptr, nullptr);
    ASSERT_NE(rt, nullptr);
    bare_routes_.push_back(rt);
  }
  // The consumers, as their threads and the network interrupt run them.
  static void drain() {
    swi_ipopt(nullptr);
    swi_ipfwd(nullptr);
    swi_ipmismatch(nullptr);
    while (struct mbuf *m = ifq_dequeue(&splnet_Q)) ipintr(m);
  }
  static void in(const bytes &b) { ip_recv_input(chain(b)); }

  static ifl_t unit_;
  static iff_t fam_;
  struct rtb *table_ = nullptr;
  std::vector<sink> sinks_;
  std::vector<rtentry_t *> bare_routes_;
};
ifl_t ip_recv::unit_;
iff_t ip_recv::fam_;

// Each header fault at its own counter of the 172-byte record; the good
// ones reach their next hop whole or trimmed to their total length.
TEST_F(ip_recv, HeadersAreCheckedEachFaultAtItsCounter) {
  rnh_t *nh = route_to_sink(10);
  auto with = [](bytes p, auto edit) {
    edit(p);
    return p;
  };
  bytes big = datagram(10, {}, 1480);  // 1500 bytes
  const struct {
    const char *what;
    bytes pkt;
    int counter;    // ipstat index, -1: none
    int delivered;  // length at the next hop, 0: none
    bool options;
  } cases[] = {
      {"plain 0x45", datagram(10), -1, 28, false},
      {"0x46: the general path", datagram(10, {1, 1, 1, 1}), -1, 32, true},
      {"version 5", with(datagram(10), [](bytes &p) { p[0] = 0x55; }), 22, 0, false},
      {"shorter than a header", with(datagram(10), [](bytes &p) { p.resize(12); }), 2, 0, false},
      {"header length 16", with(datagram(10), [](bytes &p) { p[0] = 0x44; }), 4, 0, false},
      {"header longer than the packet", with(datagram(10, {}, 0), [](bytes &p) { p[0] = 0x47; }), 2, 0, false},
      {"bad checksum", with(datagram(10), [](bytes &p) { p[10] ^= 0x01; }), 1, 0, false},
      {"total below the header", with(datagram(10), [](bytes &p) { put16(&p[2], 16), seal(p, 20); }), 5, 0, false},
      {"1500 bytes, total 1400", with(big, [](bytes &p) { put16(&p[2], 1400), seal(p, 20); }), -1, 1400, false},
      {"1500 bytes, total 1600", with(big, [](bytes &p) { put16(&p[2], 1600), seal(p, 20); }), 2, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(&ipstat, 0, sizeof ipstat);
    g_out.clear();
    in(c.pkt);
    for (int i = 1; i < 43; i++) EXPECT_EQ(stat_at(i), i == c.counter ? 1u : 0u) << "counter " << i;
    EXPECT_EQ(stat_at(0), 1u);
    struct ifqueue *q = c.options ? &option_Q : &splnet_Q;
    if (c.delivered == 0) {
      EXPECT_EQ(queued(&splnet_Q) + queued(&option_Q), 0);
      continue;
    }
    ASSERT_EQ(queued(q), 1);
    EXPECT_EQ(q->ifq_head->m_pkthdr.len, c.delivered);
    EXPECT_EQ(q->ifq_head->m_pkthdr.nh_idx, nh->rnh_index);
    if (c.options) {
      drain();
      continue;
    }
    drain();
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0].nh, nh);
    EXPECT_EQ(g_out[0].len, c.delivered);
    EXPECT_EQ(g_out[0].flags, 1) << "received, forwarded";
  }
  // The record as the sysctl exports it.
  uint8_t rec[200];
  size_t len = sizeof rec;
  size_t got = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.ip.stats", rec, &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, 172u);
  EXPECT_EQ(memcmp(rec, &ipstat, 172), 0);
  // The two option-free packets, and the 0x46 one sent on by option
  // processing.
  EXPECT_EQ(nh->rnh_opackets, 3u);
  EXPECT_EQ(nh->rnh_obytes, 28u + 32u + 1400u);
}

// A header split over buffers is made contiguous; the key holds what the
// route layer and the filters read.
TEST_F(ip_recv, TheKeyOfAPacketWhoseHeaderIsSplit) {
  route_to_sink(11);
  bytes p = datagram(11, {}, 20, 64, 6);
  p[1] = 0x2e;
  put16(&p[6], 0x4000);
  seal(p, 20);
  p[20] = 0x1f, p[21] = 0x90, p[22] = 0x00, p[23] = 0x50;
  p[33] = 0x12;  // the TCP flags byte
  struct mbuf *m = chain(bytes(p.begin(), p.begin() + 7));
  struct mbuf *rest = m_getone(M_NOWAIT, MT_DATA);
  rest->m_len = 0;
  memcpy(rest->m_data, p.data() + 7, p.size() - 7);
  rest->m_len = static_cast<int32_t>(p.size() - 7);
  m->m_next = rest;
  m->m_pkthdr.len = static_cast<int32_t>(p.size());
  fam_.iff_filter.iffl_u8 = 0x5a;
  uint8_t key[IP_KEY_LEN];
  rnh_t *nh = nullptr;
  uint32_t opts = 99;
  ip_recv_input_work(m, 1, key, &nh, &opts);
  uint8_t want[IP_KEY_LEN] = {0, 0x5a, 0, 40, 0, 0, 0, 0};
  uint32_t unit = htonl(kUnit);
  memcpy(want + 8, &unit, 4);
  const uint8_t rest_of_key[] = {198, 51, 100, 11, 192, 0, 2, 1, 6, 0x1f, 0x90, 0x00, 0x50, 0x2e, 0x40, 0x00, 0x12};
  memcpy(want + 12, rest_of_key, sizeof rest_of_key);
  EXPECT_EQ(bytes(key, key + IP_KEY_LEN), bytes(want, want + IP_KEY_LEN));
  EXPECT_EQ(nh, sinks_[0].nh);
  EXPECT_EQ(opts, 0u);
  EXPECT_TRUE(g_out.empty()) << "a check only frees the packet";
  EXPECT_EQ(queued(&splnet_Q), 0);
}

TEST_F(ip_recv, TtlZeroIsAnsweredOnlyWhenTheSettingAsks) {
  rnh_t *nh = route_to_sink(12);
  in(datagram(12, {}, 8, 0));
  drain();
  ASSERT_EQ(g_icmp.size(), 1u);
  EXPECT_EQ(g_icmp[0].type, 11);
  EXPECT_EQ(g_icmp[0].code, 0);
  EXPECT_TRUE(g_out.empty());
  const int off = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.ip.ip_ttl_zero_reject", nullptr, nullptr, &off, sizeof off,
                                nullptr, 0),
            0);
  in(datagram(12, {}, 8, 0));
  drain();
  EXPECT_EQ(g_icmp.size(), 1u);
  ASSERT_EQ(g_out.size(), 1u);
  EXPECT_EQ(g_out[0].nh, nh);
}

// The options present end up in the packet flags, shifted by 11; a list
// the scan cannot follow stops it without refusing the packet.
TEST_F(ip_recv, OptionKindsBecomePacketFlags) {
  route_to_sink(13);
  const struct {
    const char *what;
    bytes opts;
    uint32_t flags;
  } cases[] = {
      {"loose source route", {131, 7, 4, 0, 0, 0, 0, 0}, 0x01},
      {"strict source route", {137, 7, 4, 0, 0, 0, 0, 0}, 0x02},
      {"record route", {7, 7, 4, 0, 0, 0, 0, 0}, 0x04},
      {"timestamp", {68, 4, 5, 0}, 0x08},
      {"router alert", {148, 4, 0, 0}, 0x10},
      {"security", {130, 4, 0, 0}, 0x20},
      {"stream identifier", {136, 4, 0, 0}, 0x40},
      {"padding, then two kinds", {1, 1, 148, 4, 0, 0, 7, 3, 4, 0, 0, 0}, 0x14},
      {"end of list hides what follows", {0, 0, 0, 0, 148, 4, 0, 0}, 0},
      {"length 0 stops the scan", {148, 0, 7, 3, 0, 0, 0, 0}, 0},
      {"length past the header", {148, 4, 0, 0, 7, 9, 0, 0}, 0x10},
      {"a lone kind byte at the end", {1, 1, 1, 7}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t opts = 0xffff;
    ip_recv_input_work(chain(datagram(13, c.opts)), 1, nullptr, nullptr, &opts);
    EXPECT_EQ(opts, c.flags);
    in(datagram(13, c.opts));
    ASSERT_EQ(queued(&option_Q), 1) << "every header above 20 bytes goes to the option thread";
    EXPECT_EQ(option_Q.ifq_head->m_flags & (0x7fu << 11), c.flags << 11);
    EXPECT_EQ(ipstat.ips_badoptions, 0u) << "the scan reports nothing; option processing judges the list";
    drain();
    ipstat.ips_badoptions = 0;
  }
}

// Option packets are rationed per second of the virtual clock.
TEST_F(ip_recv, TheOptionRationRefillsOncePerSecond) {
  rnh_t *nh = route_to_sink(14);
  option_rate = 3;
  g_now_us += 2'000'000;
  for (int i = 0; i < 5; i++) in(datagram(14, {148, 4, 0, 0}));
  EXPECT_EQ(queued(&option_Q), 5);
  EXPECT_EQ(nh->rnh_refcnt, 6u) << "the route's and one per queued packet";
  swi_ipopt(nullptr);
  EXPECT_EQ(ipstat.ips_optratedrop, 2u);
  EXPECT_EQ(nh->rnh_refcnt, 1u);
  g_now_us += 900'000;  // the same second
  in(datagram(14, {148, 4, 0, 0}));
  swi_ipopt(nullptr);
  EXPECT_EQ(ipstat.ips_optratedrop, 3u);
  g_now_us += 100'000;  // a whole second since the refill
  for (int i = 0; i < 3; i++) in(datagram(14, {148, 4, 0, 0}));
  swi_ipopt(nullptr);
  EXPECT_EQ(ipstat.ips_optratedrop, 3u);
  EXPECT_EQ(nh->rnh_refcnt, 1u);
}

// Routes without next hop: the mismatch queue, reported at most
// mismatch_rate times a second, freed always.
TEST_F(ip_recv, MismatchesAreReportedUnderTheirRate) {
  route_without_nh(15);
  const int rate = 4;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.ip.mismatch_rate", nullptr, nullptr, &rate, sizeof rate,
                                nullptr, 0),
            0);
  g_now_us += 2'000'000;
  for (int i = 0; i < 7; i++) in(datagram(15));
  EXPECT_EQ(queued(&mismatch_Q), 7);
  EXPECT_GT(g_swi_scheds, 0);
  swi_ipmismatch(nullptr);
  EXPECT_EQ(g_mismatch_reports, 4);
  EXPECT_EQ(queued(&mismatch_Q), 0);
  g_now_us += 1'000'000;
  for (int i = 0; i < 7; i++) in(datagram(15));
  swi_ipmismatch(nullptr);
  EXPECT_EQ(g_mismatch_reports, 8);
  // A check only reports nothing and queues nothing.
  ip_recv_input_work(chain(datagram(15)), 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(queued(&mismatch_Q), 0);
  // A full queue counts its drop.
  uint32_t limit = mismatch_Q.ifq_maxpkts;
  mismatch_Q.ifq_maxpkts = 2;
  uint32_t drops = mismatch_Q.ifq_drops;
  for (int i = 0; i < 3; i++) in(datagram(15));
  EXPECT_EQ(mismatch_Q.ifq_drops, drops + 1);
  mismatch_Q.ifq_maxpkts = limit;
  EXPECT_TRUE(g_out.empty());
}

// A route bound to another unit refuses the packet: it is a mismatch like
// a route without next hop, and takes the system down no longer.
TEST_F(ip_recv, ARouteBoundToAnotherUnitQueuesAMismatch) {
  rnh_t *nh = route_to_sink(17);
  sinks_.back().rt->rt_flags |= RTF_IFBOUND;
  sinks_.back().rt->rt_ifindex = kUnit + 1;
  in(datagram(17));
  EXPECT_EQ(queued(&mismatch_Q), 1);
  EXPECT_EQ(nh->rnh_refcnt, 1u) << "a mismatch holds no reference";
  swi_ipmismatch(nullptr);
  EXPECT_EQ(g_mismatch_reports, 1);
  sinks_.back().rt->rt_ifindex = kUnit;
  in(datagram(17));
  drain();
  EXPECT_EQ(g_out.size(), 1u) << "its own unit's packet goes on";
}

// Dead next hops: counted; a plain packet is freed, an option packet goes
// on to the option thread under the table's discard next hop; a next hop
// that dies while its packets wait is counted by their consumer.
TEST_F(ip_recv, DeadNextHopsAreCounted) {
  rnh_t *nh = route_to_sink(16, 0x02);
  in(datagram(16));
  EXPECT_EQ(ipstat.ips_deadnh, 1u);
  EXPECT_EQ(queued(&splnet_Q), 0);
  in(datagram(16, {148, 4, 0, 0}));
  EXPECT_EQ(ipstat.ips_deadnh, 2u);
  ASSERT_EQ(queued(&option_Q), 1);
  rnh_t *discard = rt_table_perm_nh(table_, RNH_DISCARD);
  EXPECT_EQ(option_Q.ifq_head->m_pkthdr.nh_idx, discard->rnh_index);
  drain();
  EXPECT_TRUE(g_out.empty());
  EXPECT_EQ(nh->rnh_refcnt, 1u);

  rnh_t *fwd = route_to_sink(17, 0x01);
  rnh_t *plain = route_to_sink(18);
  in(datagram(17));
  in(datagram(18));
  in(datagram(18, {148, 4, 0, 0}));
  EXPECT_EQ(queued(&splfwd_Q), 1);
  EXPECT_EQ(queued(&splnet_Q), 1);
  EXPECT_EQ(queued(&option_Q), 1);
  fwd->rnh_flags |= 0x02;
  plain->rnh_flags |= 0x02;
  memset(&ipstat, 0, sizeof ipstat);
  drain();
  EXPECT_EQ(ipstat.ips_deadnh, 2u) << "the forwarding and option threads count it";
  EXPECT_TRUE(g_out.empty());
}

// The queue a packet takes, with its next-hop reference, and its consumer.
TEST_F(ip_recv, EachQueueHoldsItsPacketsNextHop) {
  rnh_t *net = route_to_sink(20);
  rnh_t *fwd = route_to_sink(21, 0x01);
  in(datagram(20));
  in(datagram(21));
  in(datagram(21, {148, 4, 0, 0}));
  EXPECT_EQ(queued(&splnet_Q), 1);
  EXPECT_EQ(queued(&splfwd_Q), 1);
  EXPECT_EQ(queued(&option_Q), 1);
  EXPECT_EQ(net->rnh_refcnt, 2u);
  EXPECT_EQ(fwd->rnh_refcnt, 3u);
  swi_ipfwd(nullptr);
  while (struct mbuf *m = ifq_dequeue(&splnet_Q)) ipintr(m);
  ASSERT_EQ(g_out.size(), 2u);
  EXPECT_EQ(g_out[0].nh, fwd);
  EXPECT_EQ(g_out[1].nh, net);
  for (const out_call &c : g_out) EXPECT_EQ(c.flags, 1);
  drain();
  EXPECT_EQ(net->rnh_refcnt, 1u);
  EXPECT_EQ(fwd->rnh_refcnt, 1u);
  // A software-forwarded next hop of a protocol whose receive-all switch
  // is on keeps packets of TTL 1 on the net queue, and the net interrupt
  // delivers them locally.
  g_out.clear();
  ip_recv_all[47] = 1;
  in(datagram(21, {}, 8, 1, 47));
  EXPECT_EQ(queued(&splnet_Q), 1);
  in(datagram(21, {}, 8, 2, 47));
  EXPECT_EQ(queued(&splfwd_Q), 1);
  memset(&ipstat, 0, sizeof ipstat);
  drain();
  // Delivered to raw IP, where no socket takes it: an unknown protocol.
  EXPECT_EQ(ipstat.ips_delivered, 0u);
  EXPECT_EQ(ipstat.ips_noproto, 1u);
  ASSERT_EQ(g_out.size(), 1u) << "TTL 2 is forwarded";
  // Full queues count their drops and let go of the reference.
  const struct {
    struct ifqueue *q;
    bytes pkt;
  } full[] = {{&splnet_Q, datagram(20)}, {&splfwd_Q, datagram(21)}, {&option_Q, datagram(20, {148, 4, 0, 0})}};
  for (const auto &f : full) {
    uint32_t limit = f.q->ifq_maxpkts, drops = f.q->ifq_drops;
    f.q->ifq_maxpkts = 0;
    in(f.pkt);
    EXPECT_EQ(f.q->ifq_drops, drops + 1);
    f.q->ifq_maxpkts = limit;
  }
  EXPECT_EQ(net->rnh_refcnt, 1u);
  EXPECT_EQ(fwd->rnh_refcnt, 1u);
  // The net queue is served by the network daemon while IPv4 input is
  // rate-limited and the daemon runs below priority 3.
  int prio = netdaemon_prio;
  const struct {
    int prio;
    bool limited;
    bool daemon;
  } serve[] = {{2, true, true}, {3, true, false}, {2, false, false}};
  for (const auto &w : serve) {
    netdaemon_prio = w.prio;
    netratelimit = w.limited ? 1u << NETISR_IP : 0;
    netisr = netdaemon_isr = 0;
    in(datagram(20));
    EXPECT_EQ((netdaemon_isr >> NETISR_IP) & 1, w.daemon ? 1u : 0u) << w.prio << w.limited;
    EXPECT_EQ((netisr >> NETISR_IP) & 1, w.daemon ? 0u : 1u) << w.prio << w.limited;
  }
  netdaemon_prio = prio;
  netratelimit = netisr = netdaemon_isr = 0;
}

TEST_F(ip_recv, DirectDispatchRunsOnTheCallersThread) {
  rnh_t *net = route_to_sink(22);
  route_to_sink(23, 0x01);
  route_without_nh(24);
  netisr_direct = 1;
  uint32_t flags = netisrs[NETISR_IP].ni_flags;
  netisrs[NETISR_IP].ni_flags |= NETISR_MPSAFE;
  g_now_us += 2'000'000;
  const uint8_t hosts[] = {22, 23, 22, 24};
  const bytes opts[] = {{}, {}, {148, 4, 0, 0}, {}};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    size_t before = g_out.size();
    int reports = g_mismatch_reports;
    in(datagram(hosts[i], opts[i]));
    EXPECT_EQ(queued(&splnet_Q) + queued(&splfwd_Q) + queued(&option_Q) + queued(&mismatch_Q), 0);
    if (opts[i].empty()) EXPECT_EQ(g_out.size() + static_cast<size_t>(g_mismatch_reports - reports), before + 1);
  }
  EXPECT_EQ(g_swi_scheds, 0) << "nothing is left for a thread";
  netisrs[NETISR_IP].ni_flags = flags;
  // Where the network interrupt would queue anyway, so does input.
  in(datagram(22));
  EXPECT_EQ(queued(&splnet_Q), 1);
  EXPECT_EQ(net->rnh_refcnt, 2u);
}

// Filters: the family's, then the table's (unless reserved); result 3
// moves the packet to the table it names.
TEST_F(ip_recv, FilterResultsDecideThePacketsWay) {
  struct rt_table_req r{};
  r.rtr_af = kInet;
  r.rtr_id = RT_TABLE_ID_BY_NAME;
  r.rtr_name = "ip-input-blue";
  r.rtr_namelen = static_cast<uint32_t>(strlen(r.rtr_name) + 1);
  r.rtr_options = 1;
  r.rtr_def_nh_type = RNH_REJECT;
  struct rtb *blue = rt_table_get(kInet, 0);
  if (rt_table_name_find(kInet, 0, r.rtr_name) == nullptr) ASSERT_EQ(rt_table_request(1, &r, &blue, nullptr), 0);
  blue = rt_table_name_find(kInet, 0, r.rtr_name);
  ASSERT_NE(blue, nullptr);
  rnh_t *here = route_to_sink(30);
  rnh_t *there = route_to_sink(30, 0, blue);
  fam_.iff_filter.iffl_u16[IFF_FILTER_INPUT] = 11;
  const struct {
    const char *what;
    uint32_t family_verdict;
    const char *table;
    uint16_t table_filter;
    uint32_t table_verdict;
    rnh_t *reached;  // none: the filter freed or took it
    std::vector<uint32_t> run;
  } cases[] = {
      {"both go on", 0, nullptr, 12, 0, here, {11, 12}},
      {"the family's filter takes it", 2, nullptr, 12, 0, nullptr, {11}},
      {"the family's filter drops it", 1, nullptr, 12, 0, nullptr, {11}},
      {"a known table", 3, "ip-input-blue", 0, 0, there, {11}},
      {"an unknown table", 3, "ip-input-nowhere", 12, 0, nullptr, {11}},
      {"the table's filter takes it", 0, nullptr, 12, 2, nullptr, {11, 12}},
      {"the table's filter drops it", 0, nullptr, 12, 6, nullptr, {11, 12}},
      {"a reserved table filter is not run", 0, nullptr, 0xfe10, 1, here, {11}},
      {"the table's filter names another table", 0, nullptr, 12, 3, there, {11, 12}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_rules = {{11, c.family_verdict, c.table}, {c.table_filter, c.table_verdict, "ip-input-blue"}};
    table_->rtb_repl[0] = c.table_filter;
    g_filters_run.clear();
    g_out.clear();
    in(datagram(30));
    drain();
    EXPECT_EQ(g_filters_run, c.run);
    if (c.reached == nullptr) {
      EXPECT_TRUE(g_out.empty());
    } else {
      ASSERT_EQ(g_out.size(), 1u);
      EXPECT_EQ(g_out[0].nh, c.reached);
    }
  }
  blue->rtb_repl[0] = 0;
}

// Tag 33 goes to the table's local next hop without a lookup; tag 45 is
// refused on an engine's next hop when the host may not forward transit.
TEST_F(ip_recv, TagsForLocalDeliveryAndEngineTransit) {
  rnh_t *sink = route_to_sink(40);
  uint8_t key[IP_KEY_LEN];
  rnh_t *nh = nullptr;
  struct mbuf *m = chain(datagram(40));
  add_tag(m, 33);
  ip_recv_input_work(m, 1, key, &nh, nullptr);
  EXPECT_EQ(nh, rt_table_perm_nh(table_, RNH_LOCAL));
  m = chain(datagram(40));
  add_tag(m, 33);
  memset(&ipstat, 0, sizeof ipstat);
  ip_recv_input(m);
  drain();
  EXPECT_TRUE(g_out.empty());
  EXPECT_EQ(ipstat.ips_delivered, 1u) << "the local next hop delivers it";

  // An engine's next hop: its family's unit sits on an engine's device.
  ifd_t dev{};
  dev.ifd_porttype = 1;
  dev.ifd_media.ifm_fpc_slot = 0;
  ifl_t ifl{};
  ifl.ifl_dev = &dev;
  iff_t iff{};
  iff.iff_ifl = &ifl;
  sink->rnh_iff = &iff;
  const struct {
    int transit_host;
    bool tagged;
    bool refused;
  } cases[] = {{1, true, false}, {0, false, false}, {0, true, true}};
  for (const auto &c : cases) {
    rt_pfe_transit_host = c.transit_host;
    memset(&ipstat, 0, sizeof ipstat);
    g_out.clear();
    m = chain(datagram(40));
    if (c.tagged) add_tag(m, 45);
    ip_recv_input(m);
    drain();
    EXPECT_EQ(ipstat.ips_pfetransit, c.refused ? 1u : 0u);
    EXPECT_EQ(g_out.size(), c.refused ? 0u : 1u);
  }
  sink->rnh_iff = nullptr;
}

TEST_F(ip_recv, PacketsWithoutFamilyOrTableHaveNoRoute) {
  route_to_sink(41);
  ip_recv_input(chain(datagram(41), kUnit + 1));
  EXPECT_EQ(ipstat.ips_noroute, 1u);
  fam_.iff_rtb_id = 4000;
  in(datagram(41));
  EXPECT_EQ(ipstat.ips_noroute, 2u);
  EXPECT_EQ(ipstat.ips_badsum, 0u);
  EXPECT_TRUE(g_out.empty());
}

using ip_recv_DeathTest = ip_recv;
TEST_F(ip_recv_DeathTest, ALookupWithoutRouteStopsTheSystem) {
  EXPECT_DEATH(
      {
        static rn_table_ops ops;
        ops = *table_->rtb_ops;
        ops.rn_lookup = [](struct rtb *, const void *) -> rtentry_t * { return nullptr; };
        table_->rtb_ops = &ops;
        in(datagram(42));
      },
      "no route in ip_recv_input!");
}

// A locally originated packet for the host: counted on the loopback
// device, queued under its next hop, shown to the device's taps behind a
// 4-byte header.
TEST_F(ip_recv, LocalInputCountsQueuesAndTaps) {
  ifd_t lo{};
  patricia_root_init(&lo.ifd_ifls, 0, 4, 0);
  ifd_t *saved = lodev;
  lodev = &lo;
  rnh_t *local = rt_table_perm_nh(table_, RNH_LOCAL);
  uint32_t refs = local->rnh_refcnt;
  struct mbuf *m = chain(datagram(43), 0);
  EXPECT_EQ(ip_input(local, m, 2), 0);
  uint64_t v;
  memcpy(&v, lo.ifd_stats + IFSTAT_IPACKETS, 8);
  EXPECT_EQ(v, 1u);
  memcpy(&v, lo.ifd_stats + IFSTAT_OBYTES, 8);
  EXPECT_EQ(v, 28u);
  ASSERT_EQ(queued(&splnet_Q), 1);
  EXPECT_EQ(splnet_Q.ifq_head->m_pkthdr.nh_idx, local->rnh_index);
  EXPECT_EQ(local->rnh_refcnt, refs + 1);
  EXPECT_TRUE(g_taps.empty()) << "no tap open";
  lo.ifd_bpf = &lo;  // a tap is open
  EXPECT_EQ(ip_local_input(chain(datagram(43), 0), local), 0);
  ASSERT_EQ(g_taps.size(), 1u);
  EXPECT_EQ(g_taps[0].af, 2u);
  EXPECT_EQ(g_taps[0].nh_idx, local->rnh_index);
  EXPECT_EQ(g_taps[0].len, 4 + 28);
  EXPECT_EQ(g_taps[0].direction, 3);
  EXPECT_FALSE(g_taps[0].on_unit);
  // No buffer for the header: logged, the packet still queued.
  m = chain(datagram(43), 0);
  mbuf_zones_fail_nth(1, zone_mbuf);
  EXPECT_EQ(ip_local_input(m, local), 0);
  mbuf_zones_fail_nth(0);
  EXPECT_EQ(g_taps.size(), 1u);
  bool logged = false;
  for (const auto &line : kmem::log())
    logged |= line.second == "ip_local_input(): couldn't obtain mbuf for bpf encapsulation header\n";
  EXPECT_TRUE(logged);
  EXPECT_EQ(queued(&splnet_Q), 3);
  // A full net queue refuses with ENOBUFS and keeps no reference.
  uint32_t limit = splnet_Q.ifq_maxpkts;
  splnet_Q.ifq_maxpkts = 3;
  EXPECT_EQ(ip_local_input(chain(datagram(43), 0), local), ENOBUFS);
  splnet_Q.ifq_maxpkts = limit;
  EXPECT_EQ(local->rnh_refcnt, refs + 3);
  memset(&ipstat, 0, sizeof ipstat);
  drain();
  EXPECT_EQ(ipstat.ips_delivered, 3u) << "the net interrupt delivers them to the host";
  EXPECT_EQ(local->rnh_refcnt, refs);
  lodev = saved;
}

// Local delivery runs the filter of the table's loopback family once the
// loopback device has its first unit; the host's own packets, which came
// in on no unit, take their next hop's table.
TEST_F(ip_recv, LocalDeliveryRunsTheLoopbackFilter) {
  ifd_t lo{};
  patricia_root_init(&lo.ifd_ifls, 0, 4, 0);
  ifl_t lo0{};
  lo0.ifl_subunit = 0;
  ifl_add(&lo, &lo0);
  iff_t lofam{};
  lofam.iff_af = kInet;
  lofam.iff_ifl = &lo0;
  lofam.iff_filter.iffl_u16[IFF_FILTER_INPUT] = 77;
  ifa_t loaddr{};
  loaddr.ifa_iff = &lofam;
  ifd_t *saved = lodev;
  lodev = &lo;
  ifa_t *saved_ifa = table_->rtb_primary_ifa;
  uint8_t saved_lo = table_->rtb_primary_loopback;
  table_->rtb_primary_ifa = &loaddr;
  table_->rtb_primary_loopback = 1;
  rnh_t *local = rt_table_perm_nh(table_, RNH_LOCAL);
  const struct {
    const char *what;
    uint32_t rcvif;
    uint32_t verdict;
    int result;
    bool delivered;
    bool filtered;
  } cases[] = {
      {"the filter lets it through", kUnit, 0, 0, true, true},
      {"the filter takes it", kUnit, 2, 1, false, true},
      {"the filter drops it", kUnit, 1, 1, false, true},
      {"a unit without IPv4 family", kUnit + 1, 0, 1, false, false},
      {"the host's own packet", 0, 0, 0, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_rules = {{77, c.verdict, nullptr}};
    g_filters_run.clear();
    memset(&ipstat, 0, sizeof ipstat);
    EXPECT_EQ(ip_input(local, chain(datagram(44), c.rcvif), 1), c.result);
    EXPECT_EQ(ipstat.ips_delivered, c.delivered ? 1u : 0u);
    EXPECT_EQ(g_filters_run, c.filtered ? std::vector<uint32_t>{77} : std::vector<uint32_t>{});
  }
  // Without the loopback unit nothing is filtered.
  ifl_remove(&lo0);
  g_filters_run.clear();
  EXPECT_EQ(ip_input(local, chain(datagram(44)), 1), 0);
  EXPECT_TRUE(g_filters_run.empty());
  table_->rtb_primary_ifa = saved_ifa;
  table_->rtb_primary_loopback = saved_lo;
  lodev = saved;
}

}  // namespace
