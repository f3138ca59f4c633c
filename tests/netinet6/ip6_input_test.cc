// IPv6 input over the started family: a unit with an IPv6 family in table
// 0, whose permanent routes give the next hops (ff02::1 the link multicast
// next hop that delivers to the router, the default route the reject next
// hop). The drains are run by hand; the software interrupts and the net
// interrupt's scheduling are recorded; the filter glue is a fixture.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../env/console_capture.h"
#include "../mbuf/mbuf_zones.h"
#include "../route/route_start.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_request.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_upper_record.h"
#include "icmp6_error_record.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6_recv.h"
#include "netinet6/ip6_var.h"
#include "netinet6/in6_ifa.h"
#include "netinet/in_pcb.h"
#include "sys/socket.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"

namespace {

constexpr int kInet6 = 28;
constexpr uint32_t kUnit = 71;
int g_swi_sched, g_netisr_sched, g_rate_exceeded;
// Steers and counts the wrapped filter: result is returned as it stands, instance is the name
// written into the record for result 3, and calls shows how often the filter was consulted.
struct filter_fixture {
  int result;
  const char *instance;
  int calls;
} g_filter;

}  // namespace

namespace {
time_t g_uptime = 1000;  // the test's clock, in seconds
}

extern "C" {
// Time moves only when a test changes g_uptime, so the per-second rations give the same counts on
// every run.
void __wrap_getmicrouptime(struct timeval *tv) {
  tv->tv_sec = g_uptime;
  tv->tv_usec = 0;
}
// Scheduling is only counted. The queued work runs when a test or drain() calls the handler, which
// lets a test look at the queues in between.
void __wrap_swi_sched(void *, int) { g_swi_sched++; }
void __wrap_netisr_schedule(int num) {
  if (num == NETISR_IPV6) g_netisr_sched++;
}
void __wrap_netisr_rate_exceeded(int num) {
  if (num == NETISR_IPV6) g_rate_exceeded++;
}
int g_mismatch_reports;
void __wrap_if_mismatch_notify(int af, struct mbuf *) {
  if (af == 28) g_mismatch_reports++;
}
// Result 2 means the filter has consumed the packet, so it is freed here and the caller must not
// touch it again; with the other results the packet stays with the caller. Result 3 marks byte 0
// of the record and puts the instance name behind it.
int __wrap_in6_dfw_match(uint16_t, struct mbuf *m, iff_t *, uint8_t *record, int) {
  g_filter.calls++;
  if (g_filter.result == 3 && record != nullptr) {
    record[0] = 1;
    strncpy(reinterpret_cast<char *>(record + 1), g_filter.instance, 7);
  }
  if (g_filter.result == 2) m_freem(m);
  return g_filter.result;
}
}

// TCP is the upper layer these cases deliver to; the record keeps what it got.
extern "C" int __wrap_tcp6_input(struct mbuf **mp, int *offp, int proto) { return ip6_upper_record_input(mp, offp, proto); }

namespace {

// The device, the unit and its IPv6 family, linked by SetUp. The interface tables point into this
// object, so its entries have to be removed before the fixture goes away.
struct unit6 {
  ifd_t dev;
  ifl_t ifl;
  iff_t fam;
};

using bytes = std::vector<uint8_t>;

// An IPv6 packet: next header, hop limit, source and destination by their
// first and last bytes, then the payload.
bytes ip6(uint8_t nxt, const bytes &payload, uint8_t dst0 = 0xff, uint8_t dst1 = 0x02, uint8_t dst15 = 1,
          uint8_t src0 = 0x20, uint8_t hlim = 64) {
  // With the defaults the packet goes from 2001::2 to ff02::1, which a permanent route delivers to
  // the router. A destination of 0x20, 0x01, 1 makes it 2001::1, a unicast address that by default
  // falls to the rejecting default route.
  bytes p(40 + payload.size());
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = nxt;
  p[7] = hlim;
  p[8] = src0;
  p[9] = 0x01;
  p[23] = 2;
  p[24] = dst0;
  p[25] = dst1;
  p[39] = dst15;
  memcpy(p.data() + 40, payload.data(), payload.size());
  return p;
}

// An extension header of 8 bytes naming `next`, with the options given.
bytes ext(uint8_t next, bytes opts = {1, 4, 0, 0, 0, 0}) {
  bytes h{next, 0};
  h.insert(h.end(), opts.begin(), opts.end());
  while (h.size() % 8) h.push_back(0);
  // The length field counts 8-byte units beyond the first. Six option bytes make an 8-byte header
  // and a 0 here; seven make 9 bytes, padded to 16, and a 1.
  h[1] = static_cast<uint8_t>(h.size() / 8 - 1);
  return h;
}

bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Starts the routing layer and the mbuf zones, sets the counters and tunables the cases depend on,
// and registers one unit with an IPv6 family. Queues and permanent next hops are global and
// outlive a test, so a case that changes their limits, flags or drop counts puts them back itself.
class ip6_input_test : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);
    mbuf_zones_start();
    memset(&ip6stat, 0, sizeof ip6stat);
    ip6_upper_last = {};
    ip6_icmp6_last = {};
    g_filter = {};
    g_swi_sched = g_netisr_sched = g_rate_exceeded = 0;
    netisr_direct = 0;
    // High enough that the ration stays out of the way; the cases about rationing lower it
    // themselves.
    ipv6_option_rate = 10000;
    g_uptime += 2;  // every test starts with full rations
    ip6_hlim_zero_reject = 1;
    ip6_hdrnestlimit = 50;
    ip6_rthdr0_allowed = 0;
    u_.ifl.ifl_index = kUnit;
    u_.ifl.ifl_dev = &u_.dev;
    uint32_t index = kUnit;
    // The unit goes into table 0 and its family into the table of its address family, both under
    // the same index. Input knows only the arrival index, so an index that is not entered, such as
    // 99, has no IPv6 family.
    ASSERT_EQ(itable32_insert(iftable[0], &u_.ifl, &index), 0);
    u_.fam.iff_af = kInet6;
    u_.fam.iff_ifl = &u_.ifl;
    u_.ifl.ifl_iffs = &u_.fam;
    ASSERT_EQ(itable32_insert(iftable[kInet6], &u_.fam, &index), 0);
  }
  void TearDown() override {
    // Packets still queued hold next-hop references and name this unit, so they are worked off
    // before its table entries go.
    drain();
    uint32_t index = kUnit;
    itable32_remove(iftable[kInet6], &index);
    itable32_remove(iftable[0], &index);
  }
  // The interrupt queue needs a loop because one run may stop at its limit with packets left. The
  // option handler and the mismatch handler are each run once.
  static void drain() {
    while (ip6intr_Q.ifq_head != nullptr) ip6intr(nullptr);
    swi_ip6opt(nullptr);
    swi_ip6mismatch(nullptr);
  }
  static struct mbuf *mbuf_of(const bytes &p, uint32_t rcvif = kUnit) {
    struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, rcvif, nullptr);
    EXPECT_NE(m, nullptr);
    m->m_pkthdr.rcvif = rcvif;
    return m;
  }
  static void input(const bytes &p, uint32_t rcvif = kUnit) { ip6_recv_input(mbuf_of(p, rcvif)); }
  unit6 u_{};
};

// The record is exported whole through sysctl, so moving a field would change what a reader finds
// at a given offset. The fixed numbers make such a move fail here.
TEST_F(ip6_input_test, TheStatisticsRecordIsExportedWithItsLayout) {
  EXPECT_EQ(sizeof(struct ip6stat), 3076u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_tooshort), 8u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_reassembled), 104u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_badoptions), 136u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_noroute), 144u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_badvers), 152u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_badscope), 168u);
  // The histogram holds one 8-byte counter for each of the 256 next header values: 184 + 256 * 8 =
  // 2232, where the next field begins.
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_nxthist), 184u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_exthdrtoolong), 2232u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_toomanyhdr), 2248u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_mnhdrop), 3048u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_deadnh), 3052u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_optratedrop), 3056u);
  EXPECT_EQ(offsetof(struct ip6stat, ip6s_notaken), 3064u);
  ip6stat.ip6s_badscope = 5;
  struct ip6stat copy{};
  // The length is passed in as the room available and comes back as the size copied.
  size_t len = sizeof copy;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.stats", &copy, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(len, 3076u);
  EXPECT_EQ(copy.ip6s_badscope, 5u);
}

TEST_F(ip6_input_test, ReceiveChecksCountTheirOffsetsInOrder) {
  bytes udp(8, 0);
  bytes badver = ip6(6, udp);
  // Version 4 in the upper four bits instead of 6.
  badver[0] = 0x40;
  bytes longer = ip6(6, udp);
  longer[5] = 9;  // payload beyond the data
  bytes mcast_src = ip6(6, udp, 0xff, 0x02, 1, 0xff);
  bytes mcast_src_icmp = ip6(58, udp, 0xff, 0x02, 1, 0xff);
  bytes unspec = ip6(6, udp, 0, 0, 0);
  bytes loop = ip6(6, udp, 0, 0, 1);
  bytes mapped = ip6(6, udp, 0, 0, 1);
  // Bytes 10 and 11 of the destination become ff, which turns ::1 into the v4-mapped
  // ::ffff:0.0.0.1.
  mapped[34] = mapped[35] = 0xff;
  bytes other_ll = ip6(6, udp, 0xfe, 0x80, 9);
  const struct {
    const char *name;
    // The last row binds this reference to a temporary; brace initialisation of the aggregate
    // keeps that temporary alive as long as the array.
    const bytes &p;
    uint32_t rcvif;
    // A byte offset into ip6stat, as pinned by the layout test; 0 means that no error counter is
    // checked.
    size_t off;  // the counter that moves
    bool delivered;
  } cases[] = {
      {"bad version", badver, kUnit, 152, false},
      {"too short", longer, kUnit, 8, false},
      {"multicast source", mcast_src, kUnit, 168, false},
      {"multicast source of ICMPv6", mcast_src_icmp, kUnit, 0, true},
      {"unspecified destination", unspec, kUnit, 168, false},
      {"loopback destination", loop, kUnit, 168, false},
      {"v4-mapped destination", mapped, kUnit, 168, false},
      {"another unit's link-local", other_ll, kUnit, 144, false},
      {"no IPv6 family", ip6(6, udp), 99, 144, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    memset(&ip6stat, 0, sizeof ip6stat);
    memset(&icmp6stat, 0, sizeof icmp6stat);
    ip6_upper_last = {};
    input(c.p, c.rcvif);
    drain();
    uint64_t v;
    // The counter is read by offset rather than by name, so one loop can serve rows that move
    // different counters.
    memcpy(&v, reinterpret_cast<const uint8_t *>(&ip6stat) + c.off, 8);
    EXPECT_EQ(ip6stat.ip6s_total, 1u);
    if (c.off != 0) EXPECT_EQ(v, 1u);
    // ICMPv6 reaches its own input, which finds the zero checksum wrong.
    EXPECT_EQ(ip6_upper_last.count + icmp6stat.icp6s_checksum, c.delivered ? 1u : 0u);
  }
}

TEST_F(ip6_input_test, HopLimitZeroIsAnsweredOnlyWhileRejected) {
  // No drain comes before the checks: the time exceeded answer is made on receipt, not when the
  // interrupt takes the packet.
  input(ip6(6, bytes(8), 0xff, 0x02, 1, 0x20, 0));
  EXPECT_EQ(ip6_icmp6_last.count, 1u);
  EXPECT_EQ(ip6_icmp6_last.type, 3);
  EXPECT_EQ(ip6_icmp6_last.code, 0);
  ip6_hlim_zero_reject = 0;
  input(ip6(6, bytes(8), 0xff, 0x02, 1, 0x20, 0));
  drain();
  // The record was not cleared in between, so a count still at 1 means the second packet drew no
  // answer. It was delivered instead.
  EXPECT_EQ(ip6_icmp6_last.count, 1u);
  EXPECT_EQ(ip6_upper_last.count, 1u);
}

TEST_F(ip6_input_test, ExcessIsTrimmedAndLocalPacketsReachTheirRowWithTheExactBytes) {
  bytes payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  bytes p = ip6(6, payload);
  // The link hands up 80 bytes, but a payload length of 10 accounts for only 50. The queue must
  // therefore show 50 bytes and the upper layer exactly 10.
  p.insert(p.end(), 30, 0xee);  // link padding
  p[5] = 10;
  input(p);
  EXPECT_EQ(ip6intr_Q.ifq_npkts, 1u);
  EXPECT_EQ(ip6intr_Q.ifq_len, 50);
  drain();
  ASSERT_EQ(ip6_upper_last.count, 1u);
  EXPECT_EQ(ip6_upper_last.proto, 6);
  EXPECT_EQ(ip6_upper_last.off, 40);
  ASSERT_EQ(ip6_upper_last.len, 10);
  EXPECT_EQ(memcmp(ip6_upper_last.data, payload.data(), 10), 0);
  EXPECT_EQ(ip6stat.ip6s_delivered, 1u);
  EXPECT_EQ(ip6stat.ip6s_nxthist[6], 1u);
}

TEST_F(ip6_input_test, ExtensionHeadersGoToTheOptionQueueAndNoNextHeaderToTheInterrupt) {
  const struct {
    uint8_t nxt;
    bool options;
  } cases[] = {{0, true}, {43, true}, {44, true}, {50, true}, {51, true}, {60, true}, {59, false}, {17, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.nxt));
    // A next header of 59 says that nothing follows, hence its empty payload. The other rows carry
    // one 8-byte block, and only the queue chosen for it matters.
    input(ip6(c.nxt, c.nxt == 59 ? bytes{} : ext(59)));
    EXPECT_EQ(ip6_optionsQ.ifq_npkts, c.options ? 1u : 0u);
    EXPECT_EQ(ip6intr_Q.ifq_npkts, c.options ? 0u : 1u);
    // Empties both queues, so the counts of the next row start from zero.
    drain();
  }
}

TEST_F(ip6_input_test, TheInterruptDrains501AndReschedulesAndReferencesComeBack) {
  rnh_t *nh = rt_table_perm_nh(rt_table_get(kInet6, 0), RNH_MCAST_LINK);
  ASSERT_NE(nh, nullptr);
  uint32_t refs = nh->rnh_refcnt;
  for (int i = 0; i < 600; i++) input(ip6(6, bytes(8)));
  // Each queued packet holds its own reference on the next hop, which keeps the next hop alive
  // until the drain is done with the packet.
  EXPECT_EQ(nh->rnh_refcnt, refs + 600);
  EXPECT_EQ(g_netisr_sched, 600);
  // One run takes 501 of the 600 packets and reports that it stopped at its limit. The second run
  // takes the remaining 99, finds the queue empty and reports nothing.
  ip6intr(nullptr);
  EXPECT_EQ(ip6_upper_last.count, 501u);
  EXPECT_EQ(g_rate_exceeded, 1);
  ip6intr(nullptr);
  EXPECT_EQ(ip6_upper_last.count, 600u);
  EXPECT_EQ(g_rate_exceeded, 1) << "an emptied queue ends the run";
  EXPECT_EQ(nh->rnh_refcnt, refs);
}

// A byte count that goes negative as a drain takes a packet is reported
// once per packet, in the queue's own words.
TEST_F(ip6_input_test, ANegativeByteCountIsReportedOnceAsTheDrainTakesThePacket) {
  const struct {
    const char *what;
    bytes packet;
    struct ifqueue *q;
    // The lambdas capture nothing, so they convert to plain function pointers, and a row can name
    // the one handler that empties its queue.
    void (*drain)();
  } cases[] = {
      {"interrupt", ip6(59, {}), &ip6intr_Q, [] { ip6intr(nullptr); }},
      {"options", ip6(60, ext(59)), &ip6_optionsQ, [] { swi_ip6opt(nullptr); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    input(c.packet);
    ASSERT_EQ(c.q->ifq_npkts, 1u);
    // The 40-byte packet leaves a count of 40 - 100 = -60, and taking it off brings that to -100.
    // The 48-byte one goes from -52 to -100 as well, so both rows expect the same text.
    c.q->ifq_len -= 100;  // as a packet that shrank while it waited
    console_capture_begin();
    c.drain();
    EXPECT_EQ(console_capture_end(), "ifq_len? -100");
    // The queue is global: a count left below zero would upset the byte counts of later cases.
    c.q->ifq_len = 0;
  }
}

TEST_F(ip6_input_test, AFullQueueCountsItsDropAndReleasesTheReference) {
  rnh_t *nh = rt_table_perm_nh(rt_table_get(kInet6, 0), RNH_MCAST_LINK);
  uint32_t refs = nh->rnh_refcnt;
  // The queue holds 200 packets, so the last of the 201 is dropped. Its reference must be given
  // back at once, which leaves 200 more than before and not 201.
  for (int i = 0; i < 201; i++) input(ip6(60, ext(59)));
  EXPECT_EQ(ip6_optionsQ.ifq_npkts, 200u);
  EXPECT_EQ(ip6_optionsQ.ifq_drops, 1u);
  EXPECT_EQ(nh->rnh_refcnt, refs + 200);
  ipv6_option_rate = 0;
  swi_ip6opt(nullptr);
  EXPECT_EQ(ip6stat.ip6s_optratedrop, 200u) << "a rate of 0 drops every option packet";
  EXPECT_EQ(nh->rnh_refcnt, refs);
  // SetUp does not clear the drop counter of this global queue.
  ip6_optionsQ.ifq_drops = 0;
}

TEST_F(ip6_input_test, TheOptionRationRunsOutWithinASecond) {
  ipv6_option_rate = 2;
  // A new second makes the handler refill its ration, now at the lowered rate of 2.
  g_uptime++;
  for (int i = 0; i < 5; i++) input(ip6(60, ext(6, {1, 4, 0, 0, 0, 0})));
  EXPECT_EQ(ip6_upper_last.count, 0u) << "queued, not yet drained";
  swi_ip6opt(nullptr);
  // Two of the five pass and three are dropped. The sixth finds the ration still spent, and the
  // next second lets one more through, for a total of three.
  EXPECT_EQ(ip6_upper_last.count, 2u);
  EXPECT_EQ(ip6stat.ip6s_optratedrop, 3u);
  input(ip6(60, ext(6, {1, 4, 0, 0, 0, 0})));
  swi_ip6opt(nullptr);
  EXPECT_EQ(ip6stat.ip6s_optratedrop, 4u) << "the ration is refilled only once a second";
  g_uptime++;
  input(ip6(60, ext(6, {1, 4, 0, 0, 0, 0})));
  swi_ip6opt(nullptr);
  EXPECT_EQ(ip6_upper_last.count, 3u);
}

TEST_F(ip6_input_test, FilterResults) {
  u_.fam.iff_filter.iffl_u16[IFF_FILTER_INPUT] = 7;
  // Result 0 accepts, 1 and 2 drop, and 3 depends on the name in the record: "default" leads to
  // delivery, while a name that matches no instance drops the packet.
  const struct {
    int result;
    const char *instance;
    bool delivered;
  } cases[] = {{0, "", true}, {1, "", false}, {2, "", false}, {3, "nosuch", false}, {3, "default", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.result);
    // Assigning the whole fixture also sets its call count to zero, so each row expects exactly
    // one consultation.
    g_filter = {c.result, c.instance, 0};
    ip6_upper_last = {};
    input(ip6(6, bytes(8)));
    drain();
    EXPECT_EQ(g_filter.calls, 1);
    EXPECT_EQ(ip6_upper_last.count, c.delivered ? 1u : 0u);
  }
}

TEST_F(ip6_input_test, OptionPathErrorsAndSilentDrops) {
  // The packet starts with destination options whose first byte names hop-by-hop options. That
  // byte lies at offset 40, and the parameter problem points to it.
  bytes hbh_second = ip6(60, cat(ext(0), ext(59)));
  // Hop-by-hop options are processed for transit packets too.
  bytes unknown10 = ip6(0, ext(59, {0x85, 4, 0, 0, 0, 0}), 0x20, 0x01, 1);
  // The two upper bits of an unknown option's type choose the treatment. 10 (0x85) drops and
  // answers even to multicast, 11 (0xc5) answers only for a unicast destination, and 01 (0x45)
  // drops in silence.
  bytes unknown10_mc = ip6(0, ext(59, {0x85, 4, 0, 0, 0, 0}));
  bytes unknown11_mc = ip6(0, ext(59, {0xc5, 4, 0, 0, 0, 0}));
  bytes unknown11_uc = ip6(0, ext(59, {0xc5, 4, 0, 0, 0, 0}), 0x20, 0x01, 1);
  bytes unknown01 = ip6(0, ext(59, {0x45, 4, 0, 0, 0, 0}), 0x20, 0x01, 1);
  // The seven option bytes make this header 16 bytes long. The option is complete, so its length
  // of 3 is the only thing wrong with it.
  bytes alert_bad = ip6(0, ext(59, {5, 3, 0, 0, 0, 1, 0}), 0x20, 0x01, 1);
  // A PadN that claims 9 bytes of data needs 11 in all, but an 8-byte header has room for 6 bytes
  // of options.
  bytes truncated = ip6(0, ext(59, {1, 9, 0, 0, 0, 0}), 0x20, 0x01, 1);
  bytes jumbo_bad = ip6(0, ext(59, {0xc2, 3, 0, 1, 0, 0, 0}), 0x20, 0x01, 1);
  // A known option of the wrong length is answered but not counted as a bad
  // option; an unrecognised one and a misplaced header are both.
  const struct {
    const char *name;
    const bytes &p;
    int type, code;
    // Counted from the start of the IPv6 header: 40 plus the two bytes of the options header gives
    // 42, the option's type, and 43 is its length byte.
    uint32_t pointer;
    uint64_t badoptions;
  } cases[] = {
      {"hop-by-hop not first", hbh_second, 4, 1, 40, 1},
      {"unknown option 10", unknown10, 4, 2, 42, 1},
      {"unknown option 10 to multicast", unknown10_mc, 4, 2, 42, 1},
      {"unknown option 11 to multicast", unknown11_mc, 0, 0, 0, 0},
      {"unknown option 11 to unicast", unknown11_uc, 4, 2, 42, 1},
      {"unknown option 01", unknown01, 0, 0, 0, 0},
      {"router alert of length 3", alert_bad, 4, 0, 43, 0},
      {"jumbo payload of length 3", jumbo_bad, 4, 0, 43, 0},
      {"option past the header", truncated, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ip6_icmp6_last = {};
    ip6_upper_last = {};
    ip6stat.ip6s_badoptions = 0;
    input(c.p);
    drain();
    EXPECT_EQ(ip6_upper_last.count, 0u);
    EXPECT_EQ(ip6_icmp6_last.count, c.type != 0 ? 1u : 0u);
    EXPECT_EQ(ip6stat.ip6s_badoptions, c.badoptions);
    if (c.type != 0) {
      EXPECT_EQ(ip6_icmp6_last.type, c.type);
      EXPECT_EQ(ip6_icmp6_last.code, c.code);
      EXPECT_EQ(ip6_icmp6_last.param, c.pointer);
    }
  }
}

TEST_F(ip6_input_test, JumboPayloadNeedsMoreThan65535) {
  // Input trims a packet to its payload length, so these reach the option
  // path directly.
  struct mbuf *z = mbuf_of(ip6(0, ext(59)));
  // A payload length of zero promises a jumbo option. There is none here, so the answer points at
  // offset 4, the length field itself.
  z->m_data[4] = z->m_data[5] = 0;
  ip6_dooptions(rt_table_perm_nh(rt_table_get(kInet6, 0), RNH_MCAST_LINK), z, 1);
  EXPECT_EQ(ip6_icmp6_last.count, 1u);
  EXPECT_EQ(ip6_icmp6_last.code, 0);
  EXPECT_EQ(ip6_icmp6_last.param, 4u) << "payload 0 without a jumbo option";
  ip6_icmp6_last = {};
  // The option's value is 0x0000ffff, or 65535, which an ordinary length field could still hold.
  // The type is at 42 and the length at 43, so the value at fault starts at 44.
  struct mbuf *m = mbuf_of(ip6(0, ext(59, {0xc2, 4, 0, 0, 0xff, 0xff})));
  m->m_data[4] = m->m_data[5] = 0;
  rnh_t *nh = rt_table_perm_nh(rt_table_get(kInet6, 0), RNH_MCAST_LINK);
  ip6_dooptions(nh, m, 1);
  EXPECT_EQ(ip6_icmp6_last.count, 1u);
  EXPECT_EQ(ip6_icmp6_last.param, 44u) << "the value";
  // The value 0x00010000 is 65536, the smallest one accepted. The error record is not cleared
  // first, so a count still at 1 means no further answer.
  m = mbuf_of(ip6(0, ext(59, {0xc2, 4, 0, 1, 0, 0})));
  m->m_data[4] = m->m_data[5] = 0;
  ip6_dooptions(nh, m, 1);
  EXPECT_EQ(ip6_icmp6_last.count, 1u) << "65536 is taken";
}

TEST_F(ip6_input_test, TheNestingLimitDropsTheHeaderOverIt) {
  // A limit of 0 switches the check off, so the chain that is dropped at 50 is delivered.
  for (int limit : {50, 0}) {
    SCOPED_TRACE(limit);
    ip6_hdrnestlimit = limit;
    memset(&ip6stat, 0, sizeof ip6stat);
    ip6_upper_last = {};
    bytes chain;
    for (int i = 0; i < 50; i++) chain = cat(chain, ext(60));
    // Fifty headers name another 60 and this one names the upper layer. That makes 51 extension
    // headers, one over the limit.
    chain = cat(chain, ext(6));
    chain = cat(chain, bytes(8));
    input(ip6(60, chain));
    drain();
    EXPECT_EQ(ip6stat.ip6s_toomanyhdr, limit ? 1u : 0u);
    EXPECT_EQ(ip6_upper_last.count, limit ? 0u : 1u);
  }
}

TEST_F(ip6_input_test, DestinationOptionsAndRoutingHeaders) {
  // Two single-byte Pad1 options, then a PadN with two bytes of data, which together fill the six
  // bytes exactly.
  bytes pads = ext(6, {0, 0, 1, 2, 0, 0});
  // The first two bytes are the routing type and the segments left. An unknown type with segments
  // left is answered with a pointer to the type byte, 40 + 2 = 42; with none left the header is
  // skipped.
  bytes type2_left1 = ext(6, {2, 1, 0, 0, 0, 0});
  bytes type2_left0 = ext(6, {2, 0, 0, 0, 0, 0});
  bytes type0 = ext(6, {0, 0, 0, 0, 0, 0});
  const struct {
    const char *name;
    uint8_t first;
    const bytes &h;
    bool delivered;
    uint32_t pointer;  // of a parameter problem, 0 none
  } cases[] = {
      {"Pad1 and PadN skipped", 60, pads, true, 0},
      {"type 2 with a segment left", 43, type2_left1, false, 42},
      {"type 2 with none left", 43, type2_left0, true, 0},
      {"type 0 not allowed", 43, type0, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ip6_upper_last = {};
    ip6_icmp6_last = {};
    input(ip6(c.first, cat(c.h, bytes(8))));
    drain();
    EXPECT_EQ(ip6_upper_last.count, c.delivered ? 1u : 0u);
    // The upper layer starts behind the fixed header and one 8-byte extension header: 40 + 8.
    if (c.delivered) EXPECT_EQ(ip6_upper_last.off, 48);
    EXPECT_EQ(ip6_icmp6_last.count, c.pointer ? 1u : 0u);
    if (c.pointer) EXPECT_EQ(ip6_icmp6_last.param, c.pointer);
  }
}

TEST_F(ip6_input_test, EachRoutingHeaderReplacesTheNextHopAndEveryReferenceComesBack) {
  // To 2001::a (the table's local next hop) through 2001::b (a second local
  // next hop) and back to 2001::c (the table's again): two next-hop changes
  // in one packet.
  rtb *t = rt_table_get(kInet6, 0);
  rnh_t *local = rt_table_perm_nh(t, RNH_LOCAL);
  ASSERT_NE(local, nullptr);
  // A next hop of the test's own, on the stack, which borrows the output routine of the table's
  // local one. Having its own count, it shows whether the reference taken for the middle hop is
  // given back.
  rnh_t other{};
  other.rnh_type = RNH_LOCAL;
  other.rnh_output = local->rnh_output;
  other.rnh_refcnt = 1;
  auto addr = [](uint8_t last) {
    bytes a(16);
    a[0] = 0x20;
    a[1] = 0x01;
    a[15] = last;
    return a;
  };
  rtentry_t *rts[] = {rt_add(t, 128, addr(0xa).data(), 0, RTT_USER, 0, 0, local, nullptr),
                      rt_add(t, 128, addr(0xb).data(), 0, RTT_USER, 0, 0, &other, nullptr),
                      rt_add(t, 128, addr(0xc).data(), 0, RTT_USER, 0, 0, local, nullptr)};
  for (rtentry_t *rt : rts) ASSERT_NE(rt, nullptr);
  // A type 0 header with one address: length 2 stands for 16 bytes beyond the first 8, one segment
  // is left, and four reserved bytes precede the address. It takes 24 bytes.
  auto rthdr0 = [&](uint8_t next, uint8_t last) { return cat(bytes{next, 2, 0, 1, 0, 0, 0, 0}, addr(last)); };
  ip6_rthdr0_allowed = 1;
  // Read after the routes are added, so that references the routes may hold are already part of
  // the baseline.
  uint32_t local_refs = local->rnh_refcnt, other_refs = other.rnh_refcnt;
  input(ip6(43, cat(cat(rthdr0(43, 0xb), rthdr0(6, 0xc)), bytes(8)), 0x20, 0x01, 0xa));
  drain();
  EXPECT_EQ(ip6_upper_last.count, 1u);
  // Two routing headers of 24 bytes lie behind the fixed header: 40 + 24 + 24 = 88.
  EXPECT_EQ(ip6_upper_last.off, 88);
  EXPECT_EQ(local->rnh_refcnt, local_refs);
  EXPECT_EQ(other.rnh_refcnt, other_refs) << "the first replacement is released by the second";
  // The routes have to go before the function returns, since one of them points to the next hop on
  // this stack.
  for (rtentry_t *rt : rts) rt_delete(t, rt);
}

TEST_F(ip6_input_test, ATransitPacketLeavesByItsNextHop) {
  input(ip6(6, bytes(8), 0x20, 0x01, 1));
  drain();
  EXPECT_EQ(ip6_upper_last.count, 0u);
  EXPECT_EQ(ip6_icmp6_last.count, 1u) << "the default route rejects";
  // Type 1 is destination unreachable, the answer of the reject next hop.
  EXPECT_EQ(ip6_icmp6_last.type, 1);
}

TEST_F(ip6_input_test, ADetachedNextHopDropsItsQueuedPackets) {
  rnh_t *nh = rt_table_perm_nh(rt_table_get(kInet6, 0), RNH_MCAST_LINK);
  uint32_t refs = nh->rnh_refcnt;
  input(ip6(6, bytes(8)));
  // The flag is set only after the packet is queued, so the drop shows that the drain checks the
  // next hop again.
  nh->rnh_flags |= RNHF_DETACHED;
  drain();
  // The next hop is a permanent one that other cases use too, so it must not stay detached.
  nh->rnh_flags &= ~RNHF_DETACHED;
  EXPECT_EQ(ip6stat.ip6s_deadnh, 1u);
  EXPECT_EQ(nh->rnh_refcnt, refs);
  EXPECT_EQ(ip6_upper_last.count, 0u);
}

}  // namespace

namespace {

TEST_F(ip6_input_test, TheWalkersFollowTheChain) {
  // hop-by-hop (8), AH of length 2 (16), fragment (8, offset 0), UDP.
  bytes ah{44, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bytes frag{6, 0, 0, 0, 0, 0, 0, 1};
  struct mbuf *m = mbuf_of(ip6(0, cat(cat(cat(ext(51), ah), frag), bytes(8))));
  int nxt = -1;
  // Starting at offset 0 with protocol 41 means the fixed header itself, whose next header always
  // begins at 40.
  EXPECT_EQ(ip6_nexthdr(m, 0, 41, &nxt), 40);
  EXPECT_EQ(nxt, 0);
  EXPECT_EQ(ip6_nexthdr(m, 40, 0, &nxt), 48);
  EXPECT_EQ(nxt, 51);
  // The authentication header counts its length in 4-byte units less two: (2 + 2) * 4 = 16 bytes,
  // so the step goes from 48 to 64. Reading it in 8-byte units would land elsewhere.
  EXPECT_EQ(ip6_nexthdr(m, 48, 51, &nxt), 64);
  EXPECT_EQ(nxt, 44);
  EXPECT_EQ(ip6_nexthdr(m, 64, 44, &nxt), 72);
  EXPECT_EQ(nxt, 6);
  // Reset so that the 6 left by the last step cannot pass for the result of the full walk.
  nxt = -1;
  EXPECT_EQ(ip6_lasthdr(m, 0, 41, &nxt), 72);
  EXPECT_EQ(nxt, 6);
  // The result points at the byte that names the header at the given offset. For the first
  // extension header that is byte 6 of the IPv6 header.
  EXPECT_EQ(ip6_get_prevhdr(m, 40), mtod(m, uint8_t *) + 6);
  EXPECT_EQ(ip6_get_prevhdr(m, 64), mtod(m, uint8_t *) + 48) << "the AH names the fragment header";
  // No header can begin inside the 40 bytes of the fixed one.
  EXPECT_EQ(ip6_get_prevhdr(m, 39), nullptr);
  // These bytes are the offset field of the fragment header at 64; 0x0008 means an offset of 8
  // bytes. What follows is then payload from the middle of a packet, so the walker must stop
  // rather than read it as a header.
  m->m_data[66] = 0;
  m->m_data[67] = 8;  // a later fragment
  EXPECT_EQ(ip6_nexthdr(m, 64, 44, &nxt), -1);
  m_freem(m);
}

TEST_F(ip6_input_test, TheAuxRecordIsMadeOnceAndRefusesRoutingHeaders) {
  struct mbuf *m = mbuf_of(ip6(43, cat(ext(6, {2, 0, 0, 0, 0, 0}), bytes(8))));
  EXPECT_EQ(ip6_findaux(m), nullptr);
  auto *aux = static_cast<uint32_t *>(ip6_addaux(m));
  ASSERT_NE(aux, nullptr);
  // A second call returns the record already attached, so flags set by an earlier caller are kept.
  EXPECT_EQ(ip6_addaux(m), aux);
  EXPECT_EQ(aux[0], 0u);
  // The flag alone causes the refusal: the header is a type 2 with no segments left, which is
  // otherwise skipped. The packet is consumed, and the caller's pointer is cleared to show it.
  aux[0] = IP6_AUX_NORTHDR;
  int off = 40;
  EXPECT_EQ(route6_input(&m, &off, 43), IP6_PROTO_FAILED);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(ip6stat.ip6s_badoptions, 1u);
}

TEST_F(ip6_input_test, LoopedBackPacketsQueueWithTheirFlagAndAFullQueueSaysNoBuffers) {
  rnh_t *nh = rt_table_perm_nh(rt_table_get(kInet6, 0), RNH_LOCAL);
  ASSERT_NE(nh, nullptr);
  uint32_t refs = nh->rnh_refcnt;
  struct mbuf *m = mbuf_of(ip6(6, bytes(8)));
  EXPECT_EQ(ip6_input(nh, m, 2), 0);
  ASSERT_EQ(ip6intr_Q.ifq_npkts, 1u);
  EXPECT_TRUE(ip6intr_Q.ifq_head->m_flags & IP6_M_LOOPED);
  // The packet carries the index of its next hop and a reference on it, so the drain can find that
  // next hop again.
  EXPECT_EQ(ip6intr_Q.ifq_head->m_pkthdr.nh_idx, nh->rnh_index);
  EXPECT_EQ(nh->rnh_refcnt, refs + 1);
  uint32_t limit = ip6intr_Q.ifq_maxpkts;
  // One packet is already waiting, so a limit of 1 makes the next one fail. The refused packet
  // must keep no reference, and the count stays at one above the start.
  ip6intr_Q.ifq_maxpkts = 1;
  EXPECT_EQ(ip6_local_input(mbuf_of(ip6(6, bytes(8))), nh), ENOBUFS);
  EXPECT_EQ(nh->rnh_refcnt, refs + 1);
  ip6intr_Q.ifq_maxpkts = limit;
  ip6intr_Q.ifq_drops = 0;
  drain();
  EXPECT_EQ(nh->rnh_refcnt, refs);
  EXPECT_EQ(ip6_upper_last.count, 1u);
}

TEST_F(ip6_input_test, DeliveryToATentativeAddressIsRefused) {
  // The address's state says tentative or duplicated; its record flags (a
  // request for the preferred role, a type-12 host route) do not.
  const struct {
    const char *name;
    uint32_t state;
    uint16_t flags;
    int result;
    uint32_t delivered;
  } cases[] = {
      {"tentative", IN6_IFF_TENTATIVE, 0, EADDRNOTAVAIL, 0},
      {"duplicated", IN6_IFF_DUPLICATED, 0, EADDRNOTAVAIL, 0},
      {"usable, flags that share the bits", 0, IN6_IFAF_WANT_PREFERRED | IN6_IFAF_ROUTE12, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ip6_upper_last = {};
    struct in6_ifaddr ia{};
    ia.ia6_state = c.state;
    ia.ia_ifa.ifa_flags = c.flags;
    // This next hop is in no table: delivery finds the address through it directly.
    rnh_t nh{};
    nh.rnh_type = RNH_LOCAL;
    nh.rnh_ifa = &ia.ia_ifa;
    // With this flag the packet is delivered within the call, so the result and the upper layer's
    // count can be checked without a drain.
    EXPECT_EQ(ip6_input(&nh, mbuf_of(ip6(6, bytes(8))), 1), c.result);
    EXPECT_EQ(ip6_upper_last.count, c.delivered);
  }
}

TEST_F(ip6_input_test, IPv6InIPv6ToTheRouterHasNoRow) {
  input(ip6(41, bytes(40)));
  drain();
  EXPECT_EQ(ip6_icmp6_last.count, 1u);
  EXPECT_EQ(ip6_icmp6_last.type, 4);
  EXPECT_EQ(ip6_icmp6_last.code, 1);
  // The pointer is 6, the next header field of the IPv6 header, because the protocol named there
  // is the one that has no handler.
  EXPECT_EQ(ip6_icmp6_last.param, 6u);
}

TEST_F(ip6_input_test, TheDeliverLocallyTagNeedsTheFamilysTable) {
  u_.fam.iff_rtb_id = 77;  // a table that does not exist
  struct mbuf *m = mbuf_of(ip6(6, bytes(8), 0x20, 0x01, 1));
  struct m_tag *t = m_tag_alloc(0, IP6_TAG_DELIVER_LOCALLY, 0, M_NOWAIT);
  // The tag is linked by hand at the head of the packet's list. It asks for local delivery, which
  // needs the family's table, and with table 77 missing the packet counts as having no route.
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  ip6_recv_input(m);
  EXPECT_EQ(ip6stat.ip6s_noroute, 1u);
  u_.fam.iff_rtb_id = 0;
}

TEST_F(ip6_input_test, RouterAlertGoesToTheReceiveNextHopOnlyWithAListener) {
  // To a unicast address whose route rejects: only the listener's packets
  // reach the upper layer.
  bytes p = ip6(0, cat(ext(6, {5, 2, 0, 0, 1, 0}), bytes(8)), 0x20, 0x01, 1);
  input(p);
  drain();
  EXPECT_EQ(ip6_upper_last.count, 0u);
  EXPECT_EQ(ip6_icmp6_last.type, 1) << "forwarded as usual";
  // The flag is set for protocol 6, the one that follows the options. The same packet now goes to
  // the listener's path, and the error count stays at 1.
  ip6_recv_hopopts[6] = 1;
  input(p);
  drain();
  // The listener table is global and is not reset by SetUp.
  ip6_recv_hopopts[6] = 0;
  EXPECT_EQ(ip6_icmp6_last.count, 1u);
}

}  // namespace

namespace {

struct cmsg_item {
  int level, type;
  bytes data;
};

// Each buffer of the chain holds one control item, a cmsghdr and its data. The data is copied out,
// so the chain can be freed before the items are checked.
std::vector<cmsg_item> items(struct mbuf *c) {
  std::vector<cmsg_item> out;
  for (; c != nullptr; c = c->m_next) {
    const auto *h = mtod(c, const struct cmsghdr *);
    const uint8_t *d = mtod(c, const uint8_t *) + sizeof(struct cmsghdr);
    out.push_back({h->cmsg_level, h->cmsg_type, bytes(d, d + (h->cmsg_len - sizeof(struct cmsghdr)))});
  }
  return out;
}

TEST_F(ip6_input_test, SavedControlItemsInTheirOrderAndTypesInBothModes) {
  // hop-by-hop, routing (type 2, none left), destination options, UDP.
  bytes hbh = ext(43);
  bytes rh = ext(60, {2, 0, 0, 0, 0, 0});
  bytes dst = ext(6, {1, 4, 0, 0, 0, 0});
  bytes p = ip6(0, cat(cat(cat(hbh, rh), dst), bytes(8)));
  // The class 0x0a spans two bytes: its upper half, 0, stays in byte 0 beside the version, and its
  // lower half is the upper half of this byte.
  p[1] = 0xa0;  // traffic class 0x0a
  struct mbuf *m = mbuf_of(p);
  for (bool rfc2292 : {false, true}) {
    SCOPED_TRACE(rfc2292);
    struct inpcb inp{};
    // Eight request bits ask for the eight items wanted below. The additional bit of the second
    // round only changes the numbering of some of them.
    inp.flags = 0x20000 | 0x40000 | 0x800000 | 0x80000 | 0x100000 | 0x200000 | 0x8000000 | 0x80000000u |
                (rfc2292 ? 0x2000000 : 0);
    struct mbuf *c = nullptr;
    // The packet is only read: both rounds use the same one, and it is freed after the loop.
    ip6_savecontrol(&inp, m, &c);
    std::vector<cmsg_item> got = items(c);
    m_freem(c);
    // The items at positions 2, 6 and 7 have the same type in both modes; the other five change
    // their number.
    const int want[] = {rfc2292 ? 19 : 46, rfc2292 ? 20 : 47, 61, rfc2292 ? 22 : 49, rfc2292 ? 23 : 50,
                        rfc2292 ? 24 : 51, 67, 72};
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].level, 41);
      EXPECT_EQ(got[i].type, want[i]) << i;
    }
    // A 16-byte address followed by the 4-byte index of the arrival unit.
    EXPECT_EQ(got[0].data.size(), 20u);
    EXPECT_EQ(got[0].data[0], 0xff) << "the destination";
    uint32_t unit;
    memcpy(&unit, got[0].data.data() + 16, 4);
    EXPECT_EQ(unit, kUnit);
    int32_t v;
    memcpy(&v, got[1].data.data(), 4);
    EXPECT_EQ(v, 64);
    memcpy(&v, got[2].data.data(), 4);
    EXPECT_EQ(v, 0x0a);
    EXPECT_EQ(got[3].data, hbh);
    // The order of the items is fixed and not that of the packet: destination options are handed
    // up before the routing header, although they follow it on the wire.
    EXPECT_EQ(got[4].data, dst);
    EXPECT_EQ(got[5].data, rh);
    memcpy(&v, got[6].data.data(), 4);
    EXPECT_EQ(v, 0) << "table 0";
    EXPECT_EQ(got[7].data, bytes{0});
  }
  m_freem(m);
}

}  // namespace

namespace {

TEST_F(ip6_input_test, MismatchedPacketsAreReportedUnderTheirRationAndFreed) {
  // A route without a next hop stands for one bound to another unit.
  const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  rtb *t = rt_table_get(kInet6, 0);
  rtentry_t *rt = rt_add(t, 32, prefix, 0, RTT_USER, 0, 0, nullptr, nullptr);
  ASSERT_NE(rt, nullptr);
  g_mismatch_reports = 0;
  g_uptime++;
  bytes p = ip6(6, bytes(8), 0x20, 0x01, 1);
  // With these two bytes the destination becomes 2001:db8::1, which the new /32 route covers.
  p[26] = 0x0d;
  p[27] = 0xb8;
  for (int i = 0; i < 12; i++) input(p);
  EXPECT_EQ(ip6mismatch_Q.ifq_npkts, 12u);
  EXPECT_EQ(ip6mismatch_Q.ifq_head->m_pkthdr.nh_idx, 0u) << "no next hop";
  swi_ip6mismatch(nullptr);
  // All twelve packets leave the queue, but only as many are reported as one second's ration
  // allows. This check needs ipv6_mismatch_rate to be 12 or less.
  EXPECT_EQ(g_mismatch_reports, ipv6_mismatch_rate);
  EXPECT_EQ(ip6mismatch_Q.ifq_npkts, 0u);
  rt_delete(t, rt);
}

TEST_F(ip6_input_test, ARouteBoundToAnotherUnitQueuesAMismatchWithoutAReference) {
  const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  rtb *t = rt_table_get(kInet6, 0);
  rnh_t *local = rt_table_perm_nh(t, RNH_LOCAL);
  uint32_t refs = local->rnh_refcnt;
  // The route is good and has a next hop, but it is bound to the neighbouring index, so packets
  // from this unit do not match it.
  rtentry_t *rt = rt_add(t, 32, prefix, 0, RTT_USER, kUnit + 1, RTF_IFBOUND, local, nullptr);
  ASSERT_NE(rt, nullptr);
  // Read again because adding the route may itself take a reference; the baseline has to include
  // it.
  refs = local->rnh_refcnt;
  g_mismatch_reports = 0;
  g_uptime++;
  bytes p = ip6(6, bytes(8), 0x20, 0x01, 1);
  p[26] = 0x0d;
  p[27] = 0xb8;
  input(p);
  EXPECT_EQ(ip6stat.ip6s_noroute, 0u);
  ASSERT_EQ(ip6mismatch_Q.ifq_npkts, 1u);
  EXPECT_EQ(ip6mismatch_Q.ifq_head->m_pkthdr.nh_idx, 0u);
  EXPECT_EQ(local->rnh_refcnt, refs);
  swi_ip6mismatch(nullptr);
  EXPECT_EQ(g_mismatch_reports, 1);
  // Binding the route to the arrival unit in place lets the same packet through, so the index
  // alone made the difference.
  rt->rt_ifindex = kUnit;
  input(p);
  EXPECT_EQ(ip6mismatch_Q.ifq_npkts, 0u) << "its own unit's packet is delivered";
  drain();
  EXPECT_EQ(ip6_upper_last.count, 1u);
  EXPECT_EQ(local->rnh_refcnt, refs);
  rt_delete(t, rt);
}

}  // namespace

// What the socket layer and the taps are handed, recorded.
namespace {
// What the wrapped append was given. Setting answer to 0 plays a full receive buffer; assigning {}
// brings back the default of 1 along with the zero counts.
struct appended {
  int calls, wakeups;
  bytes from;
  std::vector<cmsg_item> control;
  int answer = 1;
} g_append;
struct tapped {
  int unit_calls, dev_calls, direction;
  bytes head;
  uint32_t rcvif, nh_idx;
  int32_t len;
  // Kept only to compare addresses; the packet may be gone by the time a test looks, so it must
  // not be read through this.
  const struct mbuf *packet;
} g_tap;
// The taps get a small buffer holding the family, with the packet chained behind it. The head is
// copied at once, because that buffer need not outlive the call.
void keep_tap(struct mbuf *h, int direction) {
  g_tap.direction = direction;
  g_tap.head = bytes(mtod(h, const uint8_t *), mtod(h, const uint8_t *) + h->m_len);
  g_tap.rcvif = h->m_pkthdr.rcvif;
  g_tap.nh_idx = h->m_pkthdr.nh_idx;
  g_tap.len = h->m_pkthdr.len;
  g_tap.packet = h->m_next;
}
}  // namespace

extern "C" {
int __wrap_sbappendaddr(struct sockbuf *, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control) {
  g_append.calls++;
  const auto *a = reinterpret_cast<const uint8_t *>(asa);
  // The first byte of a socket address is its length, so this copies exactly the address given.
  g_append.from = bytes(a, a + a[0]);
  // The items are copied before the chain is freed below. The record travels as control data
  // alone, hence the check that there is no packet.
  g_append.control = items(control);
  EXPECT_EQ(m0, nullptr);
  if (g_append.answer == 0) return 0;  // the caller keeps the control
  m_freem(control);
  return 1;
}
void __wrap_sorwakeup(struct socket *) { g_append.wakeups++; }
void __wrap_bpf_iflmtap(ifl_t *, struct mbuf *m, int direction) {
  g_tap.unit_calls++;
  keep_tap(m, direction);
}
void __wrap_bpf_ifdmtap(ifd_t *, struct mbuf *m, int direction) {
  g_tap.dev_calls++;
  keep_tap(m, direction);
}
}

namespace {

TEST_F(ip6_input_test, ThePathMtuRecordIsTheDestinationAndTheMtuIn32Bytes) {
  struct socket so{};
  struct inpcb inp{};
  inp.socket = &so;
  struct sockaddr_in6 dst{};
  // The address takes 28 bytes, and the 4-byte MTU behind it makes up the 32 of the record.
  dst.sin6_len = sizeof dst;
  dst.sin6_family = kInet6;
  dst.sin6_port = 0x3412;
  dst.sin6_addr.s6_addr[0] = 0x20;
  dst.sin6_addr.s6_addr[15] = 9;
  dst.sin6_scope_id = 3;
  const uint32_t mtu = 1280;
  g_append = {};
  ip6_notify_pmtu(&inp, &dst, &mtu);
  ASSERT_EQ(g_append.calls, 1);
  EXPECT_EQ(g_append.wakeups, 1);
  const auto *d = reinterpret_cast<const uint8_t *>(&dst);
  EXPECT_EQ(g_append.from, bytes(d, d + sizeof dst)) << "from the destination";
  ASSERT_EQ(g_append.control.size(), 1u);
  EXPECT_EQ(g_append.control[0].level, 41);
  EXPECT_EQ(g_append.control[0].type, 44);
  bytes want(d, d + sizeof dst);
  const auto *u = reinterpret_cast<const uint8_t *>(&mtu);
  want.insert(want.end(), u, u + 4);
  EXPECT_EQ(g_append.control[0].data, want);
  // A full receive buffer: no wake-up, the record freed (the leak check).
  g_append = {};
  g_append.answer = 0;
  ip6_notify_pmtu(&inp, &dst, &mtu);
  EXPECT_EQ(g_append.calls, 1);
  EXPECT_EQ(g_append.wakeups, 0);
  // No MTU or no socket: nothing.
  g_append = {};
  ip6_notify_pmtu(&inp, &dst, nullptr);
  // The MTU is given again, so the missing socket is now the only reason to do nothing.
  inp.socket = nullptr;
  ip6_notify_pmtu(&inp, &dst, &mtu);
  EXPECT_EQ(g_append.calls, 0);
}

TEST_F(ip6_input_test, LoopedBackPacketsAreShownToTheTapsBehindFamilyHeader6) {
  // A loopback device of the test's when none has attached.
  ifd_t own_lo{};
  ifd_t *saved_lo = lodev;
  if (lodev == nullptr) lodev = &own_lo;
  rtb *t = rt_table_get(kInet6, 0);
  rnh_t *nh = rt_table_perm_nh(t, RNH_LOCAL);
  iff_t *lo = rt_table_local_iff(t, kInet6);
  // Only its address is used: any non-null value in a tap field makes the device or unit count as
  // tapped.
  int dummy;
  const bytes p = ip6(6, bytes(8));
  // No tap on the device or the unit: nothing is shown.
  g_tap = {};
  ASSERT_EQ(ip6_local_input(mbuf_of(p), nh), 0);
  EXPECT_EQ(g_tap.unit_calls + g_tap.dev_calls, 0);
  // The device's tap.
  void *dev_saved = lodev->ifd_bpf;
  lodev->ifd_bpf = &dummy;
  g_tap = {};
  ASSERT_EQ(ip6_local_input(mbuf_of(p), nh), 0);
  // Put back before the checks, so that a failed one cannot leave the device pointing at a local
  // variable.
  lodev->ifd_bpf = dev_saved;
  ASSERT_EQ(g_tap.dev_calls, 1);
  // The tap header is this value in the machine's own byte order, four bytes long, so the recorded
  // head is compared with the variable's bytes.
  const uint32_t family = 6;
  const auto *f = reinterpret_cast<const uint8_t *>(&family);
  EXPECT_EQ(g_tap.head, bytes(f, f + 4));
  EXPECT_EQ(g_tap.direction, 3);
  // The length shown covers the header too: 48 bytes of packet and 4 of family make 52.
  EXPECT_EQ(g_tap.len, static_cast<int32_t>(p.size() + 4));
  EXPECT_EQ(g_tap.nh_idx, nh->rnh_index);
  EXPECT_EQ(g_tap.packet, ip6intr_Q.ifq_tail) << "the queued packet itself";
  // The tap of the unit of the table's local family comes first.
  ifl_t *unit = lo != nullptr ? lo->iff_ifl : nullptr;
  if (unit != nullptr) {
    void *unit_saved = unit->ifl_bpf;
    unit->ifl_bpf = &dummy;
    // Both taps are set this time, so one unit call and no device call prove that the unit's tap
    // replaces the device's and does not add to it.
    lodev->ifd_bpf = &dummy;
    g_tap = {};
    EXPECT_EQ(ip6_local_input(mbuf_of(p), nh), 0);
    unit->ifl_bpf = unit_saved;
    lodev->ifd_bpf = dev_saved;
  }
  drain();
  // The device may be the local one made above, so the global is restored before the ASSERT below
  // can leave the function.
  lodev = saved_lo;
  ASSERT_NE(unit, nullptr) << "the table's local family has its unit";
  EXPECT_EQ(g_tap.unit_calls, 1);
  EXPECT_EQ(g_tap.dev_calls, 0);
  EXPECT_EQ(g_tap.rcvif, unit->ifl_index);
  EXPECT_EQ(g_tap.head, bytes(f, f + 4));
}

}  // namespace
