// The IPv4 options of received packets, the forwarding step, output of the
// router's own packets with the link outputs' shared steps, and multicast
// next-hop output, over the default table with two hand-made units (A on
// 192.0.2.0/24 with the router's address 192.0.2.1, B towards
// 198.51.100.0/24). What leaves is seen at the next hops' output routines
// and the families' multicast outputs; what goes up to the host at
// ip_input and ip_local_input; ICMP errors, filter verdicts, IPsec, service
// steering and configuration announcements through wraps; and every test
// ends with the packet buffers and tags it started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "icmp_record.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "libkern/itable.h"
#include "libkern/patricia.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_mcast.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "net/rt_nexthop.h"
#include "net/rt_red.h"
#include "net/rt_request.h"
#include "idl/sysconf_idl.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pcb.h"
#include "netinet/in_services.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_id.h"
#include "netinet/ip_var.h"
#include "netkey/ipsec_output.h"
#include "netrtsock/rtsock_sysconf.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

using Bytes = std::vector<uint8_t>;

namespace {

// What reached a next hop's output routine or a family's multicast output.
struct sent {
  // Address of the next hop or family, kept for comparison with the test's own objects; out_units
  // casts it back to a family, which is valid for entries made by record_moutput.
  const void *to;  // the next hop, or the family
  int flags;
  Bytes bytes;
  // Copied from the packet header at the moment of output, because the buffer is freed right
  // after.
  uint32_t rcvif, mflags, nh_idx;
};
std::vector<sent> g_sent;
int g_output_error;

// Copies everything the tests look at by value, so an entry stays readable after the recorder has
// freed the packet.
sent record(const void *to, struct mbuf *m, int flags) {
  return {to, flags, mbt::bytes(m), m->m_pkthdr.rcvif, m->m_flags, m->m_pkthdr.nh_idx};
}

// Takes ownership as an output routine does: the packet is freed even when g_output_error makes
// the call fail, so a caller that freed it again on error would free it twice.
int record_output(rnh_t *nh, struct mbuf *m, int flags) {
  g_sent.push_back(record(nh, m, flags));
  m_freem(m);
  return g_output_error;
}

// Records the family and not the next hop, since the multicast tests ask which units were sent to;
// flags are stored as 0 because this entry point receives none.
int record_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  g_sent.push_back(record(iff, m, 0));
  m_freem(m);
  return 0;
}

// What went up to the host.
struct up {
  int nh_type;
  Bytes bytes;
};
std::vector<up> g_up;

// As OutputFilters exercises it, 0 and 0x230000 let the packet through, 2 and 3 end in error 1,
// and 6 ends in error 85.
uint32_t g_verdict;  // what the filters answer
std::vector<uint32_t> g_filters_run;
int g_service_check;     // 0 no service; 1 steer to g_service; 2 the check consumed it
std::vector<int> g_announced;

// Points at a next hop on a test's stack, so it is meaningful only while that test runs and
// g_service_check is 1.
rnh_t *g_service;

}  // namespace

// The __wrap_ prefix is the naming convention of the linker's --wrap option, which sends calls to
// ip_input here. The packet is recorded and freed, so delivery to the host ends at this point.
extern "C" int __wrap_ip_input(rnh_t *nh, struct mbuf *m, int) {
  g_up.push_back({nh->rnh_type, mbt::bytes(m)});
  m_freem(m);
  return 0;
}

// Shares g_up with the ip_input wrap; the next hop's type is what lets a test tell a local
// delivery from a receive one.
extern "C" int __wrap_ip_local_input(struct mbuf *m, rnh_t *nh) {
  g_up.push_back({nh->rnh_type, mbt::bytes(m)});
  m_freem(m);
  return 0;
}

// A filter that takes the packet (verdict 2) keeps it: here it is freed.
extern "C" uint32_t __wrap_in_dfw_match(uint32_t index, struct mbuf *m, const uint8_t *,
                                        const struct dfw_routing_instance **, int) {
  // The index is noted before the verdict is applied, so a test can see which filters ran even for
  // packets that were refused.
  g_filters_run.push_back(index);
  if (g_verdict == 2) m_freem(m);
  return g_verdict;
}

// Ownership follows the answer: on 0 and 1 the packet stays with the caller, on 2 it is already
// freed here and the caller must not touch it.
extern "C" int __wrap_in_services_output_check(iff_t *, struct mbuf *m, rnh_t **service) {
  *service = g_service_check == 1 ? g_service : nullptr;
  if (g_service_check == 2) m_freem(m);
  return g_service_check;
}

// Steered packets land in the same g_sent list, with the service next hop as their destination and
// flags of 0.
extern "C" int __wrap_in_services_rnhoutput_internal(rnh_t *service, struct mbuf *m, int, int, iff_t *) {
  return record_output(service, m, 0);
}

extern "C" void __wrap_rts_sysconf_ifstate_change(int flags) { g_announced.push_back(flags); }

// IPsec: a socket attached to the packet, what its lookup answers and what
// the transform does.
struct socket *g_ipsec_socket;
int g_ipsec_may_send = 1;
struct ipsec_sa *g_ipsec_sa;
int g_ipsec_error;
int g_ipsec_transforms;

// Hands the socket out once and then forgets it, so one setting of g_ipsec_socket covers one
// lookup and later packets look unattached.
extern "C" struct socket *__wrap_ipsec_get_so_from_mbuf(struct mbuf *) {
  struct socket *so = g_ipsec_socket;
  g_ipsec_socket = nullptr;
  return so;
}

extern "C" struct ipsec_sa *__wrap_ipsec_find_sa_in_so(struct socket *, struct in_addr, struct in_addr, uint32_t,
                                                       uint16_t, int *may_send) {
  *may_send = g_ipsec_may_send;
  return g_ipsec_sa;
}

// The transform replaces the packet by a copy with TOS 0x28.
extern "C" int __wrap_ipsec4_output(struct mbuf **mp, struct rtentry *, struct ipsec_sa *) {
  // Counted before the error check, so a failing transform still shows as one attempt.
  g_ipsec_transforms++;
  // On failure the packet is freed and the caller's pointer is cleared, which leaves the caller
  // nothing to free.
  if (g_ipsec_error != 0) {
    m_freem(*mp);
    *mp = nullptr;
    return g_ipsec_error;
  }
  // Replacing the buffer, and not editing it in place, makes the caller pick up the new pointer
  // from *mp; one that went on with its old pointer would be using a freed packet.
  struct mbuf *c = m_dup(*mp, M_NOWAIT);
  m_freem(*mp);
  *mp = c;
  if (c == nullptr) return ENOBUFS;
  mtod(c, uint8_t *)[1] = 0x28;
  return 0;
}

namespace {

// The /24 of kNetA covers kOwnA, kGwA and kNeighbourA, which makes the neighbour a source that a
// redirect may be sent to.
constexpr uint8_t kOwnA[4] = {192, 0, 2, 1}, kGwA[4] = {192, 0, 2, 254}, kNetA[4] = {192, 0, 2, 0};
constexpr uint8_t kNeighbourA[4] = {192, 0, 2, 50};
constexpr uint8_t kNetB[4] = {198, 51, 100, 0}, kGwB[4] = {198, 51, 100, 254}, kHostB[4] = {198, 51, 100, 9};
constexpr uint8_t kHopB[4] = {198, 51, 100, 7};
// Routed through A's gateway in SetUp, so a packet from unit A to this network leaves by the unit
// it came in on.
constexpr uint8_t kNetC[4] = {203, 0, 113, 0}, kHostC[4] = {203, 0, 113, 5};
constexpr uint8_t kFar[4] = {10, 0, 0, 1};
constexpr uint32_t kUnitA = 801, kUnitB = 802;
// Bits of the flags argument passed to output routines: the first is given for packets being
// forwarded, the second is what ip_output passes for the router's own.
constexpr int kForwarded = 1, kLocal = 2;
// The options seen in a packet are kept as a five-bit group in m_flags starting at bit 11; the
// tests find 0x1 there for a loose source route and 0x8 for a timestamp.
constexpr int kOptShift = 11;

Bytes addr(const uint8_t *a) { return Bytes(a, a + 4); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Reads network byte order byte by byte, so it works at odd addresses and on hosts of either byte
// order.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// The one's-complement sum of a header: 0xffff when its checksum is good.
uint16_t header_sum(const uint8_t *p) {
  // The low nibble of the first byte counts 32-bit words: 0x47 gives 7 * 4 = 28 bytes, options
  // included.
  int hlen = (p[0] & 0xf) * 4;
  uint32_t sum = 0;
  for (int i = 0; i < hlen; i += 2) sum += get16(p + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
// The checksum field is part of the sum, so it must be zero while the sum is taken; storing the
// complement afterwards brings the whole header to 0xffff.
void seal(uint8_t *p) {
  put16(p + 10, 0);
  put16(p + 10, static_cast<uint16_t>(~header_sum(p)));
}
bool sealed(const Bytes &b) { return header_sum(b.data()) == 0xffff; }

// The defaults describe a plain transit packet: UDP from kFar to kHostB with TTL 64 and 8 data
// bytes, 28 bytes in all. Tests name just the fields that matter to them through designated
// initializers.
struct hdr {
  const uint8_t *dst = kHostB;
  const uint8_t *src = kFar;
  uint8_t ttl = 64;
  Bytes opts;
  int datalen = 8;
  uint8_t tos = 0;
  uint16_t off = 0;
  uint8_t proto = 17;
};

// Builds the wire bytes of h. Options are padded with end-of-list bytes to a multiple of four: a
// 7-byte route grows to 8, the header becomes 28 bytes and the first byte 0x47. Equal arguments
// must give equal bytes, since many tests build the expected packet with a second call.
Bytes datagram(const hdr &h) {
  Bytes opts = h.opts;
  while (opts.size() % 4) opts.push_back(IPOPT_EOL);
  int hlen = IP_HDR_MIN + static_cast<int>(opts.size());
  Bytes p(static_cast<size_t>(hlen), 0);
  p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
  p[1] = h.tos;
  put16(&p[2], static_cast<unsigned>(hlen + h.datalen));
  put16(&p[4], 0x1234);
  put16(&p[6], h.off);
  p[8] = h.ttl;
  p[9] = h.proto;
  memcpy(&p[12], h.src, 4);
  memcpy(&p[16], h.dst, 4);
  std::copy(opts.begin(), opts.end(), p.begin() + IP_HDR_MIN);
  // Sealed once the options are in place and before the data is added: the IPv4 checksum covers
  // the header alone.
  seal(p.data());
  Bytes d = mbt::pattern(static_cast<size_t>(h.datalen));
  p.insert(p.end(), d.begin(), d.end());
  return p;
}

// The default receiving unit makes the packet look received on A; tests of the router's own output
// pass 0 for no receiving unit. The caller owns the result until it hands it to the code under
// test.
struct mbuf *packet(const hdr &h, uint32_t rcvif = kUnitA) {
  Bytes p = datagram(h);
  // One header mbuf when the datagram fits it, else clusters.
  std::vector<mbt::seg> segs;
  if (p.size() + 16 <= MHDRLEN) {
    segs.push_back({mbt::PLAIN, static_cast<int>(p.size()), 16});
  } else {
    for (size_t at = 0; at < p.size();) {
      // The first cluster gives up 16 bytes of leading space and so holds 16 bytes less data; the
      // following ones are filled completely.
      const int lead = at == 0 ? 16 : 0;
      const size_t n = std::min(p.size() - at, static_cast<size_t>(MCLSIZE - lead));
      segs.push_back({mbt::CLUSTER, static_cast<int>(n), lead});
      at += n;
    }
  }
  struct mbuf *m = mbt::build(segs, p);
  m->m_pkthdr.rcvif = rcvif;
  return m;
}

struct sockaddr_in sin_of(const uint8_t *a) {
  struct sockaddr_in s{};
  s.sin_len = sizeof s;
  s.sin_family = AF_INET_CODE;
  memcpy(&s.sin_addr, a, 4);
  return s;
}

// Declared ahead of its body because the procedure table below needs its address.
int give_unicast(struct rtb *, iff_t *, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t,
                 void *, const uint8_t *, rnh_t **out);

// Procedures other than these two stay null. The table is shared by the attached units, so a test
// that wants a family without procedures changes the family's pointer and not this table.
const struct iff_procs kUnitProcs = [] {
  struct iff_procs p{};
  p.nhrequest = give_unicast;
  p.moutput = record_moutput;
  return p;
}();

// A unit with (or without) an IPv4 family bound to table 0, entered in the
// interface tables.
struct unit {
  // The three structures point at each other once attached, and the interface tables point at them
  // too, so a unit must not be copied or moved between attach and detach.
  ifd_t dev;
  ifl_t ifl;
  iff_t fam;
  bool has_family;
};

// Zeroes the unit first, so flags, counters, filters and iff_data start empty for each test. A
// failing assertion returns from this helper alone and not from the caller.
void attach(unit &u, uint32_t index, bool family, const struct iff_procs *procs = &kUnitProcs) {
  memset(&u, 0, sizeof u);
  u.ifl.ifl_index = index;
  u.ifl.ifl_dev = &u.dev;
  u.has_family = family;
  // Slot 0 holds units by index and the slot of the address family holds the families by the same
  // index; a unit entered here alone exists but has no IPv4.
  ASSERT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
  if (!family) return;
  u.fam.iff_af = AF_INET_CODE;
  u.fam.iff_ifl = &u.ifl;
  u.fam.iff_procs = procs;
  u.ifl.ifl_iffs = &u.fam;
  ASSERT_EQ(itable32_insert(iftable[AF_INET_CODE], &u.fam, &index), 0);
}

// Mirrors attach in reverse, and has_family keeps it from removing a family entry that was never
// inserted.
void detach(unit &u) {
  uint32_t index = u.ifl.ifl_index;
  if (u.has_family) itable32_remove(iftable[AF_INET_CODE], &index);
  itable32_remove(iftable[0], &index);
}

// Common ground of the tests: table 0 with one route out of each unit, recording next hops in
// place of link output, and the IP settings at known values. Tests that change a setting or a
// device field rely on SetUp or TearDown, or put it back themselves.
class ip_path : public mbt::MbufTest {
 protected:
  void SetUp() override {
    inet_start();
    static_locks_start();
    mbt::MbufTest::SetUp();
    g_sent.clear();
    g_up.clear();
    icmptest::calls().clear();
    g_filters_run.clear();
    g_announced.clear();
    g_output_error = 0;
    g_verdict = 0;
    g_service_check = 0;
    t_ = rt_table_get(AF_INET_CODE, 0);
    attach(a_, kUnitA, true);
    attach(b_, kUnitB, true);
    // Obtains the local next hop for the router's own address; TearDown gives it back with
    // in_nhfree.
    ASSERT_EQ(in_nhlocal(kOwnA, &a_.fam, &own_), 0);
    ifa_.ifa_nh[IFA_NH_LOCAL] = own_;
    ifa_.ifa_plen = 24;
    ifa_.ifa_iff = &a_.fam;
    gw_sin_[0] = sin_of(kGwA);
    gw_sin_[1] = sin_of(kGwB);
    // A's gateway next hop carries the interface address with its /24, which the redirect tests
    // depend on; B's has none.
    unicast(gwA_, &a_.fam, &gw_sin_[0], &ifa_);
    unicast(gwB_, &b_.fam, &gw_sin_[1], nullptr);
    // The order is relied on: routes_[0] leads to B and routes_[1] to A, and drop_case_routes
    // keeps these first two.
    routes_.push_back(rt_add(t_, 24, kNetB, 0, 7, 0, 0, &gwB_, nullptr));
    routes_.push_back(rt_add(t_, 24, kNetC, 0, 7, 0, 0, &gwA_, nullptr));
    for (rtentry_t *r : routes_) ASSERT_NE(r, nullptr);
    // The snapshot is taken after the setup work, so counted() reports what the test itself
    // caused.
    saved_ = ipstat;
    ipforwarding = 1;
    ipsendredirects = 1;
    ip_doopts = 1;
    ip_dosourceroute = ip_acceptsourceroute = 0;
  }
  // Routes go first and newest first, because they refer to next hops, which in turn refer to the
  // units detached below. Each route is deleted from the table it names, since tests also add
  // routes to tables of their own.
  void TearDown() override {
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) rt_delete(rt_table_get(AF_INET_CODE, (*it)->rt_table_id), *it);
    in_nhfree(own_);
    detach(a_);
    detach(b_);
    ipforwarding = ipsendredirects = ip_doopts = 1;
    ip_dosourceroute = ip_acceptsourceroute = 0;
    mbt::MbufTest::TearDown();
  }
  // Zeroing the next hop also resets its packet and byte counters, which several tests compare
  // with exact values.
  static void unicast(rnh_t &nh, iff_t *iff, struct sockaddr_in *gw, ifa_t *ifa) {
    memset(&nh, 0, sizeof nh);
    nh.rnh_type = RNH_UNICAST;
    nh.rnh_output = record_output;
    nh.rnh_iff = iff;
    nh.rnh_addr = gw;
    nh.rnh_ifa = ifa;
  }
  // Takes a pointer to the counter's member and returns its growth since SetUp; unsigned
  // subtraction stays right even if the counter wraps.
  uint32_t counted(uint32_t ipstat::*c) const { return ipstat.*c - saved_.*c; }
  static std::vector<icmptest::call> &icmp() { return icmptest::calls(); }
  // Forgets what earlier cases sent; the counters as they stand.
  static struct ipstat fresh() {
    g_sent.clear();
    g_up.clear();
    icmptest::calls().clear();
    return ipstat;
  }

  struct rtb *t_ = nullptr;
  unit a_, b_;
  rnh_t *own_ = nullptr;
  ifa_t ifa_{};
  // Storage for the gateway addresses: the next hops keep pointers into this array, so it has to
  // live as long as they do.
  struct sockaddr_in gw_sin_[2];
  rnh_t gwA_, gwB_;
  std::vector<rtentry_t *> routes_;
  struct ipstat saved_;
};

int give_unicast(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t,
                 void *, const uint8_t *, rnh_t **out) {
  // Answers with whatever the family's iff_data points at. ip_output_path sets that for unit A;
  // unit B's stays null from attach, so a request there gives ENOENT.
  if (type != RNH_UNICAST) return EINVAL;
  // The unit's own next hop: the test's unicast next hop of unit A.
  *out = static_cast<rnh_t *>(iff->iff_data);
  return *out != nullptr ? 0 : ENOENT;
}

// ---- options ---------------------------------------------------------------

using ip_options = ip_path;

// The destination is not one of the router's addresses, so the loose route is none of its
// business: the bytes, the pointer of 4 included, must come out as they went in and ips_lsrr must
// not move.
TEST_F(ip_options, ATransitLooseSourceRouteGoesOnUntouched) {
  Bytes want = datagram({.opts = cat({{IPOPT_LSRR, 7, 4}, addr(kFar)})});
  struct mbuf *m = packet({.opts = cat({{IPOPT_LSRR, 7, 4}, addr(kFar)})});
  ip_dooptions(&gwB_, m, kForwarded);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].to, &gwB_);
  EXPECT_EQ(g_sent[0].flags, kForwarded);
  EXPECT_EQ(g_sent[0].bytes, want);
  EXPECT_EQ((g_sent[0].mflags >> kOptShift) & 0x1f, 0x1u) << "loose source route seen";
  EXPECT_EQ(counted(&ipstat::ips_lsrr), 0u);
  EXPECT_EQ(counted(&ipstat::ips_optproc), 1u);
  EXPECT_EQ(gwB_.rnh_opackets, 1u);
}

// A source route to the router itself: its next entry becomes the
// destination and its slot records where the packet was.
TEST_F(ip_options, AHostSourceRouteFollowsTheSourceRouteSettings) {
  struct row {
    const char *what;
    uint8_t kind;
    Bytes route;
    int sourceroute, accept;
    const void *to;  // nullptr: an ICMP error
    std::vector<icmptest::call> icmp;
    Bytes want_dst, want_slots;
    uint8_t want_ptr;
  };
  // Each route has a single entry, which decides the outcome: it is forwarded to, delivered
  // locally, or refused with ICMP type 3 code 5 (source route failed). The accept setting matters
  // only where the route ends at the router itself, as in the two "ending here" rows.
  const row rows[] = {
      {"loose, forwarding source routes", IPOPT_LSRR, addr(kHopB), 1, 0, &gwB_, {}, addr(kHopB), addr(kOwnA), 8},
      {"strict, forwarding source routes", IPOPT_SSRR, addr(kHopB), 1, 0, &gwB_, {}, addr(kHopB), addr(kOwnA), 8},
      {"loose, not forwarding them", IPOPT_LSRR, addr(kHopB), 0, 0, nullptr, {{3, 5, 0}}, {}, {}, 0},
      {"strict, not forwarding them", IPOPT_SSRR, addr(kHopB), 0, 0, nullptr, {{3, 5, 0}}, {}, {}, 0},
      {"ending here, not accepted", IPOPT_LSRR, addr(kOwnA), 1, 0, nullptr, {{3, 5, 0}}, {}, {}, 0},
      {"ending here, accepted", IPOPT_LSRR, addr(kOwnA), 1, 1, own_, {}, addr(kOwnA), addr(kOwnA), 8},
      {"a multicast hop", IPOPT_LSRR, Bytes{224, 0, 0, 5}, 1, 0, nullptr, {{3, 5, 0}}, {}, {}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    g_up.clear();
    icmp().clear();
    ip_dosourceroute = r.sourceroute;
    ip_acceptsourceroute = r.accept;
    struct ipstat before = ipstat;
    // One address makes an option of 3 + 4 = 7 bytes, and the pointer 4 names its first slot as
    // the next one to use.
    Bytes opts = cat({{r.kind, static_cast<uint8_t>(3 + r.route.size()), 4}, r.route});
    ip_dooptions(own_, packet({.dst = kOwnA, .opts = opts}), kForwarded);
    EXPECT_EQ(icmp(), r.icmp);
    if (r.to == nullptr) {
      EXPECT_TRUE(g_sent.empty() && g_up.empty());
      EXPECT_EQ(ipstat.ips_badoptions - before.ips_badoptions, 1u);
      continue;
    }
    Bytes got;
    // The accepted route ends at the router, so the packet shows up in g_up through the host's
    // input wraps and not in g_sent.
    if (r.to == own_) {
      ASSERT_EQ(g_up.size(), 1u) << "delivered through the local next hop";
      got = g_up[0].bytes;
    } else {
      ASSERT_EQ(g_sent.size(), 1u);
      EXPECT_EQ(g_sent[0].to, r.to);
      got = g_sent[0].bytes;
    }
    // Options start at byte 20, so 22 is the pointer and 23 to 26 the slot. The pointer goes from
    // 4 to 8, just past the 7-byte option, and the slot now holds the router's address in place of
    // the hop that moved into the destination at 16 to 19.
    EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 20), r.want_dst);
    EXPECT_EQ(got[22], r.want_ptr);
    EXPECT_EQ(Bytes(got.begin() + 23, got.begin() + 27), r.want_slots);
    EXPECT_TRUE(sealed(got));
    auto &c = r.kind == IPOPT_LSRR ? ipstat.ips_lsrr : ipstat.ips_ssrr;
    auto &b = r.kind == IPOPT_LSRR ? before.ips_lsrr : before.ips_ssrr;
    EXPECT_EQ(c - b, 1u);
  }
}

// The expected address is asked of in_primary for the outgoing next hop and not written out, so
// the test follows the stack's own choice of address.
TEST_F(ip_options, RecordRoute) {
  struct in_addr me{};
  (void)in_primary(&me, t_, &gwB_, 0, 0, 0);
  const Bytes z(4, 0), mine(reinterpret_cast<uint8_t *>(&me), reinterpret_cast<uint8_t *>(&me) + 4);
  struct row {
    const char *what;
    Bytes opts, want_opts;  // want_opts empty: untouched
    uint32_t pointer;       // 0: forwarded
    uint32_t rr;
  };
  // Error pointers are offsets from the start of the header. With length 9 and pointer 8 a slot
  // would need bytes 8 to 11, so the pointer byte at 20 + 2 = 22 is blamed. A second record route
  // begins at 20 + 7 = 27 and is blamed at its type byte. A pointer past the length means full,
  // which is no error.
  const row rows[] = {
      {"a free slot", cat({{IPOPT_RR, 7, 4}, z}), cat({{IPOPT_RR, 7, 8}, mine}), 0, 1},
      {"full", cat({{IPOPT_RR, 7, 8}, z}), {}, 0, 0},
      {"pointer beyond its length", cat({{IPOPT_RR, 7, 12}, z}), {}, 0, 0},
      {"a slot cut short", cat({{IPOPT_RR, 9, 8}, z, {0, 0}}), {}, 22, 0},
      {"pointer below the first slot", cat({{IPOPT_RR, 7, 3}, z}), {}, 22, 0},
      {"a second record route", cat({{IPOPT_RR, 7, 8}, z, {IPOPT_RR, 7, 8}, z}), {}, 27, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct ipstat before = fresh();
    ip_dooptions(&gwB_, packet({.opts = r.opts}), kForwarded);
    if (r.pointer != 0) {
      EXPECT_EQ(icmp(), (std::vector<icmptest::call>{{12, 0, r.pointer}}));
      EXPECT_TRUE(g_sent.empty());
      continue;
    }
    ASSERT_EQ(g_sent.size(), 1u);
    // The expected packet is sealed again by datagram, so comparing all bytes also proves the
    // checksum was brought up to date after the slot was filled.
    Bytes want = datagram({.opts = r.want_opts.empty() ? r.opts : r.want_opts});
    EXPECT_EQ(g_sent[0].bytes, want) << "checksum included";
    EXPECT_EQ(ipstat.ips_rr - before.ips_rr, r.rr);
  }
}

TEST_F(ip_options, Timestamps) {
  const Bytes z(4, 0);
  struct row {
    const char *what;
    Bytes opts;
    uint32_t pointer;  // 0: forwarded
    uint8_t want_ptr, want_flags;
    // Null where the row expects no per-kind counter to be checked, as when the option was full
    // and nothing was stamped.
    uint32_t ipstat::*counter;
  };
  // A bare stamp takes 4 bytes, moving the pointer from 5 to 9; an address with its stamp takes 8,
  // moving it from 5 to 13. A full option adds one to the overflow count in the high nibble, 0x01
  // to 0x11; at 15 it cannot grow, so 0xf1 is refused at the flag byte, 20 + 3 = 23. A length of 3
  // leaves no flag byte and is refused at the length, 21.
  const row rows[] = {
      {"timestamps only", cat({{IPOPT_TS, 8, 5, 0x00}, z}), 0, 9, 0x00, &ipstat::ips_ts},
      {"addresses, full: overflow counted", cat({{IPOPT_TS, 12, 13, 0x01}, z, z}), 0, 13, 0x11, nullptr},
      {"addresses, full, overflow at 15", cat({{IPOPT_TS, 12, 13, 0xf1}, z, z}), 23, 0, 0, nullptr},
      {"addresses, a slot cut short", cat({{IPOPT_TS, 8, 5, 0x01}, z}), 22, 0, 0, nullptr},
      {"addresses with room", cat({{IPOPT_TS, 12, 5, 0x01}, z, z}), 0, 13, 0x01, &ipstat::ips_tsaddr},
      {"prespecified, own then foreign", cat({{IPOPT_TS, 20, 5, 0x03}, addr(kOwnA), z, addr(kFar), z}), 0, 13,
       0x03, &ipstat::ips_tsprespec},
      {"prespecified, a pair cut short", cat({{IPOPT_TS, 8, 5, 0x03}, addr(kOwnA)}), 22, 0, 0, nullptr},
      {"an unknown flag", cat({{IPOPT_TS, 8, 5, 0x02}, z}), 23, 0, 0, nullptr},
      {"pointer below the first slot", cat({{IPOPT_TS, 8, 4, 0x00}, z}), 22, 0, 0, nullptr},
      {"no room for the flag byte", Bytes{IPOPT_TS, 3, 5, IPOPT_NOP}, 21, 0, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct ipstat before = fresh();
    ip_dooptions(&gwB_, packet({.opts = r.opts}), kForwarded);
    if (r.pointer != 0) {
      EXPECT_EQ(icmp(), (std::vector<icmptest::call>{{12, 0, r.pointer}}));
      EXPECT_EQ(ipstat.ips_badoptions - before.ips_badoptions, 1u);
      continue;
    }
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes &got = g_sent[0].bytes;
    EXPECT_EQ(got[22], r.want_ptr);
    EXPECT_EQ(got[23], r.want_flags);
    EXPECT_TRUE(sealed(got));
    if (r.counter != nullptr) EXPECT_EQ(ipstat.*r.counter - before.*r.counter, 1u);
    // The timestamp bit is set for every forwarded row, the full option included: it says the
    // option was met and not that it was stamped.
    EXPECT_EQ((g_sent[0].mflags >> kOptShift) & 0x1f, 0x8u);
  }
  // The prespecified row stamped the own address only.
  ip_dooptions(&gwB_, packet({.opts = cat({{IPOPT_TS, 20, 5, 0x03}, addr(kOwnA), z, addr(kFar), z})}), kForwarded);
  const Bytes &got = g_sent.back().bytes;
  // The option's pairs start at 24: own address 24 to 27 and its time to 31, foreign address 32 to
  // 35 and its time 36 to 39. The 8 data bytes follow at 40, so this slice is exactly the foreign
  // time.
  EXPECT_EQ(Bytes(got.begin() + 36, got.end() - 8), z) << "the foreign pair keeps no time";
}

// The return value decides who has the packet next: 1 leaves it to be passed up to the host, 0
// says the handler has used it up and cleared the pointer.
int answer_local(struct mbuf **, int) { return 1; }
int consume(struct mbuf **mp, int) {
  m_freem(*mp);
  *mp = nullptr;
  return 0;
}

TEST_F(ip_options, RouterAlert) {
  const Bytes ra = {IPOPT_RA, 4, 0, 0};
  struct row {
    const char *what;
    Bytes opts;
    uint16_t all;
    ip_recv_ra_fn handler;
    uint32_t pointer;
    size_t sent, up;
  };
  // The alert is offered to whoever wants the protocol; with no taker it is forwarded like any
  // other packet. Taking it up or consuming it replaces forwarding, so no row has both a sent and
  // an up count. A length other than 4 is blamed at the length byte, 21.
  const row rows[] = {
      {"length 6", {IPOPT_RA, 6, 0, 0, 0, 0}, 0, nullptr, 21, 0, 0},
      {"no taker", ra, 0, nullptr, 0, 1, 0},
      {"the protocol's switch", ra, 1, nullptr, 0, 0, 1},
      {"a handler taking it up", ra, 0, answer_local, 0, 0, 1},
      {"a handler consuming it", ra, 0, consume, 0, 0, 0},
  };
  // UDP's own entries, which its start put there, come back after each row.
  const uint16_t udp_all = ip_recv_all[17];
  const ip_recv_ra_fn udp_handler = ip_recv_ra_pkt[17];
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    g_up.clear();
    icmp().clear();
    // Both arrays are indexed by IP protocol, and 17 is UDP, the default protocol of hdr.
    ip_recv_all[17] = r.all;
    ip_recv_ra_pkt[17] = r.handler;
    struct ipstat before = ipstat;
    ip_dooptions(&gwB_, packet({.opts = r.opts}), kForwarded);
    // Restored before the first assertion, because a failing ASSERT leaves the test at once and
    // would otherwise keep these entries in place for later tests.
    ip_recv_all[17] = udp_all;
    ip_recv_ra_pkt[17] = udp_handler;
    // The counter goes up in every row, the malformed one included, so it counts alerts met and
    // not alerts acted on.
    EXPECT_EQ(ipstat.ips_ra - before.ips_ra, 1u);
    std::vector<icmptest::call> want;
    if (r.pointer != 0) want.push_back({12, 0, r.pointer});
    EXPECT_EQ(icmp(), want);
    EXPECT_EQ(g_sent.size(), r.sent);
    ASSERT_EQ(g_up.size(), r.up);
    if (r.up) EXPECT_EQ(g_up[0].nh_type, RNH_RECEIVE) << "the table's receive next hop";
  }
}

TEST_F(ip_options, OptionLengthsAndTheProcessingSetting) {
  struct row {
    const char *what;
    int doopts;
    Bytes opts;
    std::vector<icmptest::call> icmp;
  };
  // The length byte of an option at 20 is 21. Three no-ops put the last option at 23, so its
  // missing length would be at 24, where the header ends. Length 9 runs to byte 29 of a 24-byte
  // header. With processing off, the record route's pointer of 1, otherwise an error, is not even
  // looked at.
  const row rows[] = {
      {"refusing options", 2, {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL}, {{3, 13, 0}}},
      {"a length of 1", 1, {IPOPT_SECURITY, 1, 0, 0}, {{12, 0, 21}}},
      {"a length past the header", 1, {IPOPT_SECURITY, 9, 0, 0}, {{12, 0, 21}}},
      {"no length byte", 1, {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_SECURITY}, {{12, 0, 24}}},
      {"off: even a bad option goes on untouched", 0, {IPOPT_RR, 7, 1, 0, 0, 0, 0}, {}},
      {"an unknown option is stepped over", 1, {IPOPT_SECURITY, 4, 0, 0}, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    icmp().clear();
    ip_doopts = r.doopts;
    struct ipstat before = ipstat;
    ip_dooptions(&gwB_, packet({.opts = r.opts}), kForwarded);
    EXPECT_EQ(icmp(), r.icmp);
    // A row has at most one ICMP error, so the size of the list doubles as the expected growth of
    // the bad-option counter.
    EXPECT_EQ(ipstat.ips_badoptions - before.ips_badoptions, r.icmp.size());
    if (r.icmp.empty()) {
      ASSERT_EQ(g_sent.size(), 1u);
      EXPECT_EQ(g_sent[0].bytes, datagram({.opts = r.opts}));
    }
  }
}

// Works on option bytes alone and needs no routes, units or packets, hence a plain test without
// the fixture.
TEST(ip_invertoptions, ReversesASourceRouteForTheReply) {
  const uint8_t a[4] = {1, 1, 1, 1}, b[4] = {2, 2, 2, 2}, c[4] = {3, 3, 3, 3};
  struct row {
    const char *what;
    Bytes opts, want;
    uint16_t first;
  };
  // The last recorded address becomes the reply's first hop and the others are reversed in front
  // of it: a, b, c turns into b, a, c with the pointer back at 4. ior_first is the offset of that
  // first hop, here 1 + 3 + 8 = 12. With length 12 the addresses end at the option's end, so the
  // pointer comes back to 5 and the first hop is at 8.
  const row rows[] = {
      {"three hops", cat({{IPOPT_NOP, IPOPT_LSRR, 15, 16}, addr(a), addr(b), addr(c)}),
       cat({{IPOPT_NOP, IPOPT_LSRR, 15, 4}, addr(b), addr(a), addr(c)}), 12},
      {"one hop", cat({{IPOPT_SSRR, 7, 8}, addr(a)}), cat({{IPOPT_SSRR, 7, 4}, addr(a)}), 3},
      {"a length not of 3 + 4n", cat({{IPOPT_LSRR, 12, 13, 0}, addr(a), addr(b)}),
       cat({{IPOPT_LSRR, 12, 5, 0}, addr(a), addr(b)}), 8},
      {"no source route", Bytes{IPOPT_RR, 3, 4, IPOPT_EOL}, Bytes{IPOPT_RR, 3, 4, IPOPT_EOL}, 0},
      {"a bad length ends the walk", cat({{IPOPT_SECURITY, 0, IPOPT_LSRR, 7, 8}, addr(a)}),
       cat({{IPOPT_SECURITY, 0, IPOPT_LSRR, 7, 8}, addr(a)}), 0},
      // A route of two bytes has no pointer: the byte after it is the
      // next option's.
      {"a two-byte route before a record route", Bytes{IPOPT_LSRR, 2, IPOPT_RR, 3, 4, IPOPT_EOL},
       Bytes{IPOPT_LSRR, 2, IPOPT_RR, 3, 4, IPOPT_EOL}, 0},
      {"a two-byte route at the end", Bytes{IPOPT_NOP, IPOPT_SSRR, 2}, Bytes{IPOPT_NOP, IPOPT_SSRR, 2}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    Bytes o = r.opts;
    // The 99 is a marker: rows without a usable source route expect 0, which shows that the
    // function writes the field even when it finds nothing to reverse.
    struct ip_optrec rec = {static_cast<uint16_t>(o.size()), 99};
    EXPECT_EQ(ip_invertoptions(&rec, o.data()), 0);
    EXPECT_EQ(o, r.want);
    EXPECT_EQ(rec.ior_first, r.first);
  }
}

// ---- the forwarding step ---------------------------------------------------

using ip_forward_step = ip_path;

TEST_F(ip_forward_step, TheSwitchAndTtlExpiry) {
  struct row {
    const char *what;
    int forwarding;
    uint8_t ttl;
    int result;
    std::vector<icmptest::call> icmp;
  };
  // A result of 0 means the packet is gone and the caller stops; 1 means it may go out with its
  // TTL already lowered. With forwarding off it goes without an ICMP error, while an expired TTL
  // reports type 11 code 0.
  const row rows[] = {
      {"forwarding off", 0, 64, 0, {}},
      {"ttl 1", 1, 1, 0, {{11, 0, 0}}},
      {"ttl 0", 1, 0, 0, {{11, 0, 0}}},
      {"ttl 2", 1, 2, 1, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    icmp().clear();
    ipforwarding = r.forwarding;
    struct ipstat before = ipstat;
    struct mbuf *m = packet({.ttl = r.ttl});
    EXPECT_EQ(ip_forward(&gwB_, m), r.result);
    EXPECT_EQ(icmp(), r.icmp);
    EXPECT_EQ(ipstat.ips_forward - before.ips_forward, static_cast<uint32_t>(r.result));
    // The packet still belongs to the test in this case alone; for result 0 a free here would be a
    // second one.
    if (r.result == 1) {
      Bytes got = mbt::bytes(m);
      // Only the row with TTL 2 gets here, so the lowered value is the constant 1.
      EXPECT_EQ(got[8], 1);
      EXPECT_TRUE(sealed(got));
      m_freem(m);
    }
  }
}

// The incremental update leaves a good checksum whatever the header.
TEST_F(ip_forward_step, TheIncrementalChecksumStaysGood) {
  // The fixed seed makes every run use the same headers, so a failure can be repeated. Random
  // addresses and TOS bytes give many different checksums, among them ones where adjusting the sum
  // carries over.
  std::mt19937 rng(82);
  for (int i = 0; i < 2000; i++) {
    hdr h;
    uint8_t src[4], dst[4];
    for (auto &x : src) x = static_cast<uint8_t>(rng());
    for (auto &x : dst) x = static_cast<uint8_t>(rng());
    h.src = src;
    h.dst = dst;
    // Yields 2 to 255: 0 and 1 would expire in ip_forward and take the packet away from the checks
    // below.
    h.ttl = static_cast<uint8_t>(2 + rng() % 254);
    h.tos = static_cast<uint8_t>(rng());
    struct mbuf *m = packet(h);
    ASSERT_EQ(ip_forward(&gwB_, m), 1);
    Bytes got = mbt::bytes(m);
    ASSERT_TRUE(sealed(got)) << "ttl " << int(h.ttl);
    ASSERT_EQ(got[8], h.ttl - 1);
    m_freem(m);
  }
}

TEST_F(ip_forward_step, ARedirectGoesToASourceOnTheOutgoingSubnet) {
  struct row {
    const char *what;
    hdr h;
    uint32_t rcvif;
    int sendredirects;
    uint64_t family_flags;
    bool redirect;
  };
  const row rows[] = {
      {"same unit, own subnet", {.dst = kHostC, .src = kNeighbourA}, kUnitA, 1, 0, true},
      {"redirects off", {.dst = kHostC, .src = kNeighbourA}, kUnitA, 0, 0, false},
      {"the family forbids them", {.dst = kHostC, .src = kNeighbourA}, kUnitA, 1, 0x2, false},
      {"a header with options", {.dst = kHostC, .src = kNeighbourA, .opts = {1, 1, 1, 1}}, kUnitA, 1, 0, false},
      {"a source elsewhere", {.dst = kHostC, .src = kFar}, kUnitA, 1, 0, false},
      {"arrived on another unit", {.dst = kHostC, .src = kNeighbourA}, kUnitB, 1, 0, false},
  };
  // Copied byte for byte, so the gateway stays in network order, the form in which the redirect
  // carries it.
  uint32_t gw;
  memcpy(&gw, kGwA, 4);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    icmp().clear();
    ipsendredirects = r.sendredirects;
    a_.fam.iff_flags = r.family_flags;
    struct ipstat before = ipstat;
    struct mbuf *m = packet(r.h, r.rcvif);
    // A redirect is advice sent besides the packet: in both outcomes the caller keeps the packet
    // and sends it on, with TTL 63 from 64.
    EXPECT_EQ(ip_forward(&gwA_, m), 1) << "the packet is still forwarded";
    EXPECT_EQ(mbt::bytes(m)[8], 63);
    m_freem(m);
    std::vector<icmptest::call> want;
    // Type 5 code 1 is a redirect for a single host, naming A's gateway as the better first hop.
    if (r.redirect) want.push_back({5, 1, gw, 0x2});
    EXPECT_EQ(icmp(), want);
    EXPECT_EQ(ipstat.ips_redirectsent - before.ips_redirectsent, r.redirect ? 1u : 0u);
  }
  a_.fam.iff_flags = 0;
}

// The setting can be written in two ways, by sysctl and by configuration message, and both must
// announce a change once and stay silent when the value is already in force.
TEST_F(ip_forward_step, TheRedirectSettingIsAnnouncedWhenItChanges) {
  int v = 0;
  size_t len = sizeof v;
  // SetUp leaves the setting at 1, so this first write of 0 is a change and the identical one that
  // follows is not.
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.ip.redirect", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(ipsendredirects, 0);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.ip.redirect", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(g_announced, std::vector<int>{SYSCONF_IP_REDIRECTS}) << "only a change is announced";
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.ip.redirect", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 0);

  struct rts_sysconf_msg msg{};
  msg.ip_redirects = 1;
  // The first call moves the setting from 0 back to 1 and adds the second announcement; the repeat
  // adds none, which leaves two in the list.
  in_sysconf_redirect_control_set(&msg);
  in_sysconf_redirect_control_set(&msg);
  EXPECT_EQ(ipsendredirects, 1);
  EXPECT_EQ(g_announced, (std::vector<int>{SYSCONF_IP_REDIRECTS, SYSCONF_IP_REDIRECTS}));
  // A value the setting never has, so the 1 read afterwards must have been stored by the get call.
  msg.ip_redirects = 7;
  in_sysconf_redirect_control_get(&msg);
  EXPECT_EQ(msg.ip_redirects, 1u);

  for (const char *name : {"net.inet.ip.forwarding", "net.inet.ip.process_options", "net.inet.ip.sourceroute",
                           "net.inet.ip.accept_sourceroute"}) {
    SCOPED_TRACE(name);
    len = sizeof v;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0), 0);
  }
}

// ---- output ---------------------------------------------------------------

class ip_output_path : public ip_path {
 protected:
  void SetUp() override {
    ip_path::SetUp();
    // Makes give_unicast answer for unit A, which don't-route output needs; unit B is left without
    // one on purpose of the failing cases.
    a_.fam.iff_data = &gwA_;
    saved_id_ = ip_id;
  }
  void TearDown() override {
    // These are globals that tests here switch on. A hook left in place would go on adding tags to
    // the packets of later tests.
    ip_output_platform_dependent_pfe_tag_handler = nullptr;
    ip_do_randomid = 0;
    lt_feature_status = 0;
    lt_dscp = 0;
    ip_path::TearDown();
  }
  // Creates an IPv4 table by name, with the terminating zero counted in the name length. Failures
  // are noted with EXPECT, since ASSERT cannot be used in a function that returns a value; callers
  // check the pointer themselves.
  static struct rtb *table(const char *name) {
    rt_table_req r{};
    r.rtr_af = AF_INET_CODE;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name;
    r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
    r.rtr_options = 1;
    r.rtr_def_nh_type = RNH_REJECT;
    struct rtb *t = nullptr;
    EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
    return t;
  }
  // Callers run drop_case_routes first, as the routes are deleted through a lookup of their table.
  static void drop_table(struct rtb *t) {
    rt_table_req r{};
    r.rtr_af = AF_INET_CODE;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = t->rtb_name;
    r.rtr_namelen = static_cast<uint32_t>(strlen(t->rtb_name) + 1);
    struct rtb *out = nullptr;
    EXPECT_EQ(rt_table_request(3, &r, &out, nullptr), 0);
  }
  // Adds a route and notes it in routes_, so TearDown can remove what a test did not. Null comes
  // back when the route could not be added.
  rtentry_t *route(struct rtb *t, uint16_t plen, const uint8_t *prefix, rnh_t *nh, uint16_t flags = 0,
                   uint32_t ifl = 0) {
    rtentry_t *rt = rt_add(t, plen, prefix, 0, 7, ifl, flags, nh, nullptr);
    EXPECT_NE(rt, nullptr);
    if (rt != nullptr) routes_.push_back(rt);
    return rt;
  }
  // Deletes the routes a case added, newest first: those through next hops
  // of the case's own go before the next hops do.
  void drop_case_routes(size_t keep = 2) {
    while (routes_.size() > keep) {
      rt_delete(rt_table_get(AF_INET_CODE, routes_.back()->rt_table_id), routes_.back());
      routes_.pop_back();
    }
  }
  // The recording output routine shows where a chain stops if ip_output hands a packet to the
  // table next hop itself. A null table is allowed and makes a dead end.
  static void table_nh(struct rnh_table &tn, struct rtb *to) {
    memset(&tn, 0, sizeof tn);
    tn.rnht_head.rnh_type = RNH_TABLE;
    tn.rnht_head.rnh_output = record_output;
    tn.rnht_rtb = to;
  }
  uint16_t saved_id_;
};

// Three ways of getting an identification: the counter, the header's own value for raw output, and
// random values. The raw packet keeps 0x1234 and uses up no number, so after three packets the
// counter stands at 0x4002.
TEST_F(ip_output_path, Identification) {
  ip_id = 0x4000;
  ASSERT_EQ(ip_output(packet({}, 0), nullptr, nullptr, 0, nullptr), 0);
  ASSERT_EQ(ip_output(packet({}, 0), nullptr, nullptr, 0, nullptr), 0);
  ASSERT_EQ(ip_output(packet({}, 0), nullptr, nullptr, IP_RAWOUTPUT, nullptr), 0);
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(get16(&g_sent[0].bytes[4]), 0x4000);
  EXPECT_EQ(get16(&g_sent[1].bytes[4]), 0x4001);
  EXPECT_EQ(get16(&g_sent[2].bytes[4]), 0x1234) << "a raw header keeps its own";
  EXPECT_EQ(ip_id, 0x4002);
  for (const sent &s : g_sent) {
    EXPECT_EQ(s.to, &gwB_);
    EXPECT_EQ(s.flags, kLocal);
    EXPECT_TRUE(sealed(s.bytes));
  }
  EXPECT_EQ(counted(&ipstat::ips_localout), 3u);

  g_sent.clear();
  ip_do_randomid = 1;
  // Eight packets form seven neighbouring pairs; the test asks only that not all seven go up by
  // one, as a random value may follow its neighbour by chance.
  int consecutive = 0;
  for (int i = 0; i < 8; i++) ASSERT_EQ(ip_output(packet({}, 0), nullptr, nullptr, 0, nullptr), 0);
  for (size_t i = 1; i < g_sent.size(); i++)
    consecutive += get16(&g_sent[i].bytes[4]) == static_cast<uint16_t>(get16(&g_sent[i - 1].bytes[4]) + 1);
  EXPECT_LT(consecutive, 7);
  EXPECT_EQ(ip_id, 0x4002) << "the counter rests while identifiers are random";

  struct ip h{};
  h.ip_vhl = 0x45;
  ip_id = 0x0102;
  // ip_check fills in the identification and the checksum and also returns the checksum. The raw
  // call below leaves the identification alone, so it gives the same sum and the counter has moved
  // by just one.
  uint16_t sum = ip_check(0, &h);
  EXPECT_EQ(h.ip_id, htons(0x0102));
  EXPECT_EQ(sum, h.ip_sum);
  EXPECT_EQ(header_sum(reinterpret_cast<uint8_t *>(&h)), 0xffff);
  EXPECT_EQ(ip_check(IP_RAWOUTPUT, &h), sum);
  EXPECT_EQ(ip_id, 0x0103);
}

// What the engine tag hook is given.
struct ip_output_tag_args g_tag_args;
int g_tag_calls;
int note_tag_args(struct mbuf *m, void *arg) {
  // Copied by value, as the test reads the arguments after ip_output has returned.
  g_tag_args = *static_cast<struct ip_output_tag_args *>(arg);
  g_tag_calls++;
  struct m_tag *t = m_tag_alloc(0, 36, 40, M_NOWAIT);
  if (t == nullptr) return 0;
  // Linked at the head of the packet's tag list, which from then on owns the tag; the return value
  // tells the caller whether one was added.
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return 1;
}

// A caller's route names its table; a marking socket's packets carry no
// cached link header; the engine tag hook sees the send and its tag goes
// out with the packet.
TEST_F(ip_output_path, TheCallersRouteSocketMarkAndEngineTag) {
  rtentry_t *rt = routes_[0];  // 198.51.100.0/24 through unit B
  struct inpcb pcb{};
  pcb.flags = PCBF_PKT_MARK;
  ip_output_platform_dependent_pfe_tag_handler = note_tag_args;
  g_tag_calls = 0;
  struct mbuf *m = packet({.dst = kHostB}, 0);
  // Cleared first, so finding the bit on the packet sent shows that the socket's mark put it
  // there.
  m->m_flags &= ~0x400u;
  // Static because the lambda below has to convert to a plain function pointer and therefore
  // cannot capture a local; it is reset by hand for repeated runs.
  static bool tagged;
  tagged = false;
  gwB_.rnh_output = [](rnh_t *nh, struct mbuf *mm, int flags) {
    // Looked up before record_output frees the packet and its tags with it.
    tagged = m_tag_locate(mm, 0, 36, nullptr) != nullptr;
    return record_output(nh, mm, flags);
  };
  // No table is passed, so the table seen by the hook must have been found from the route.
  EXPECT_EQ(ip_output(m, nullptr, rt, IP_RAWOUTPUT, &pcb), 0);
  gwB_.rnh_output = record_output;
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].to, &gwB_);
  EXPECT_TRUE(g_sent[0].mflags & 0x400u);
  EXPECT_TRUE(tagged);
  ASSERT_EQ(g_tag_calls, 1);
  EXPECT_EQ(g_tag_args.rtb, t_) << "the table the route belongs to";
  EXPECT_EQ(g_tag_args.rt, rt);
  EXPECT_EQ(g_tag_args.flags, IP_RAWOUTPUT);
  EXPECT_EQ(g_tag_args.pcb, &pcb);
  EXPECT_EQ(g_tag_args.af, AF_INET_CODE);
}

TEST_F(ip_output_path, IpsecOfTheSocket) {
  // Stand for a socket and an association by address alone; the IPsec wraps hand these pointers
  // round without looking inside.
  int sock_marker = 0, sa_marker = 0;
  auto *so = reinterpret_cast<struct socket *>(&sock_marker);
  auto *sa = reinterpret_cast<struct ipsec_sa *>(&sa_marker);
  // The first row offers an association but no socket and expects no transform, which shows that
  // the lookup depends on the socket. When none may be used the packet is refused with
  // ECONNREFUSED and not sent unprotected.
  struct row {
    const char *what;
    bool socket;
    int may_send;
    struct ipsec_sa *sav;
    int transform_error;
    int error;
    int transforms;
    uint8_t tos;  // of the packet sent; 0 none sent
  } rows[] = {
      {"no socket attached", false, 1, sa, 0, 0, 0, 0x10},
      {"no association", true, 1, nullptr, 0, 0, 0, 0x10},
      {"none may be used", true, 0, nullptr, 0, ECONNREFUSED, 0, 0},
      {"transformed", true, 1, sa, 0, 0, 1, 0x28},
      {"the transform fails", true, 1, sa, EINVAL, EINVAL, 1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    g_ipsec_socket = r.socket ? so : nullptr;
    g_ipsec_may_send = r.may_send;
    g_ipsec_sa = r.sav;
    g_ipsec_error = r.transform_error;
    g_ipsec_transforms = 0;
    EXPECT_EQ(ip_output(packet({.tos = 0x10}, 0), t_, nullptr, 0, nullptr), r.error);
    EXPECT_EQ(g_ipsec_transforms, r.transforms);
    ASSERT_EQ(g_sent.size(), r.tos != 0 ? 1u : 0u);
    if (r.tos != 0) EXPECT_EQ(g_sent[0].bytes[1], r.tos);
  }
  // The fixture does not reset the IPsec globals, so the test puts them back to their initial
  // values.
  g_ipsec_socket = nullptr;
  g_ipsec_may_send = 1;
  g_ipsec_sa = nullptr;
  g_ipsec_error = 0;
}

// Table next hops: a chain of three ends in the last table's route; a ring
// ends after 16 lookups at the table next hop the 16th one found.
TEST_F(ip_output_path, TableNextHops) {
  struct rtb *t1 = table("fw82-t1"), *t2 = table("fw82-t2"), *t3 = table("fw82-t3");
  ASSERT_TRUE(t1 && t2 && t3);
  // On the stack of the test, so the routes through them must be deleted before it returns.
  struct rnh_table n1, n2, n3;
  table_nh(n1, t1);
  table_nh(n2, t2);
  table_nh(n3, t3);
  const uint8_t chain[4] = {10, 1, 0, 0}, ring[4] = {10, 2, 0, 0};
  route(t_, 16, chain, &n1.rnht_head);
  route(t1, 16, chain, &n2.rnht_head);
  route(t2, 16, chain, &n3.rnht_head);
  route(t3, 16, chain, &gwB_);
  route(t_, 16, ring, &n1.rnht_head);
  route(t1, 16, ring, &n2.rnht_head);
  route(t2, 16, ring, &n3.rnht_head);
  route(t3, 16, ring, &n1.rnht_head);
  const uint8_t to_chain[4] = {10, 1, 2, 3}, to_ring[4] = {10, 2, 2, 3};
  EXPECT_EQ(ip_output(packet({.dst = to_chain}, 0), t_, nullptr, 0, nullptr), 0);
  // The route in the default table leads into t1, and lookups are counted from there: t1 gives n2,
  // t2 gives n3, t3 gives n1, and so on. As 16 = 5 * 3 + 1, the sixteenth is again in t1 and gives
  // n2, where the packet is output although it is still a table next hop.
  EXPECT_EQ(ip_output(packet({.dst = to_ring}, 0), t_, nullptr, 0, nullptr), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].to, &gwB_);
  EXPECT_EQ(g_sent[1].to, &n2.rnht_head) << "lookup 16 of the ring t1, t2, t3 lands on t2's next hop";
  EXPECT_EQ(g_sent[1].flags, kLocal);
  drop_case_routes();
  drop_table(t1);
  drop_table(t2);
  drop_table(t3);
}

TEST_F(ip_output_path, DontRouteSendsThroughTheOutputUnitsOwnNextHop) {
  struct mbuf *m = packet({.dst = kFar}, 0);
  m->m_pkthdr.nh_idx = kUnitA;  // the output unit
  EXPECT_EQ(ip_output(m, nullptr, nullptr, IP_ROUTETOIF, nullptr), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].to, &gwA_);
  EXPECT_EQ(g_sent[0].flags, kLocal);

  // A unit whose family cannot give one, and no unit: no route.
  b_.fam.iff_procs = nullptr;
  for (uint32_t hint : {kUnitB, 0u}) {
    SCOPED_TRACE(hint);
    m = packet({.dst = kFar}, 0);
    m->m_pkthdr.nh_idx = hint;
    EXPECT_EQ(ip_output(m, t_, nullptr, IP_ROUTETOIF, nullptr), EHOSTUNREACH);
  }
  b_.fam.iff_procs = &kUnitProcs;
  // Still the one packet sent at the start: neither failing case put anything out.
  EXPECT_EQ(g_sent.size(), 1u);
}

// A backup engine sends a don't-route packet only through a private unit.
TEST_F(ip_output_path, OnABackupDontRouteTakesOnlyAPrivateUnitsNextHop) {
  // Presents this engine as a backup through the shared capabilities structure, so it must be set
  // back to 0 at the end.
  qrv_cap_p->replica = 1;
  const struct {
    const char *what;
    uint32_t kflags, status;
    int err;
  } rows[] = {
      {"a private unit", IFLK_PRIVATE, 0, 0},
      {"a replicated unit", 0, 0, EHOSTUNREACH},
      {"a replicated unit with its hard-down bit", 0, IFF_HARDDOWN, EHOSTUNREACH},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    a_.ifl.ifl_kflags = r.kflags;
    a_.ifl.ifl_status = r.status;
    struct mbuf *m = packet({.dst = kFar}, 0);
    m->m_pkthdr.nh_idx = kUnitA;
    EXPECT_EQ(ip_output(m, t_, nullptr, IP_ROUTETOIF, nullptr), r.err);
    EXPECT_EQ(g_sent.size(), r.err == 0 ? 1u : 0u);
  }
  a_.ifl.ifl_kflags = 0;
  a_.ifl.ifl_status = 0;
  qrv_cap_p->replica = 0;
}

// The route is bound to unit A, so the packet received on B is refused although its destination
// matches.
TEST_F(ip_output_path, RouteCountersAndUnitBinding) {
  const uint8_t net[4] = {10, 66, 0, 0}, host[4] = {10, 66, 0, 1};
  rtentry_t *rt = route(t_, 16, net, &gwB_, RTF_COUNTERS | RTF_IFBOUND, kUnitA);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(ip_output(packet({.dst = host}, kUnitA), t_, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ip_output(packet({.dst = host}, kUnitB), t_, nullptr, 0, nullptr), EHOSTUNREACH);
  EXPECT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(counted(&ipstat::ips_noroute), 1u);
  uint64_t bytes = 0, packets = 0;
  // The route counts both packets, 2 * 28 bytes, because it is counted before the binding is
  // checked; the next hop counts just the one that really went out.
  rt_get_counters(rt, &bytes, &packets);
  EXPECT_EQ(packets, 2u);
  EXPECT_EQ(bytes, 2u * 28);
  EXPECT_EQ(gwB_.rnh_opackets, 1u);
  EXPECT_EQ(gwB_.rnh_obytes, 28u);
}

TEST_F(ip_output_path, LocalTrafficDscp) {
  lt_feature_status = 1;
  // The code point fills the upper six bits of the TOS byte and the lower two are kept: 46 << 2 is
  // 0xb8, and with 0x03 that makes 0xbb.
  lt_dscp = 46;
  EXPECT_EQ(ip_output(packet({.tos = 0x03}, 0), nullptr, nullptr, 0, nullptr), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].bytes[1], 0xbb);
  EXPECT_TRUE(sealed(g_sent[0].bytes));

  // A packet already marked as local traffic keeps its TOS, and so does
  // every packet with the rewrite off.
  struct mbuf *m = packet({.tos = 0x03});
  struct m_tag *t = m_tag_alloc(0, MTAG_LOCAL_TRAFFIC, 0, M_NOWAIT);
  ASSERT_NE(t, nullptr);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  set_local_traffic_ip4_dscp_bits(m, mtod(m, struct ip *));
  EXPECT_EQ(mtod(m, struct ip *)->ip_tos, 0x03);
  // With the mark gone, the second call depends on the switch alone, since lt_dscp is still 46.
  m_tag_delete(m, t);
  lt_feature_status = 0;
  set_local_traffic_ip4_dscp_bits(m, mtod(m, struct ip *));
  EXPECT_EQ(mtod(m, struct ip *)->ip_tos, 0x03);
  m_freem(m);
}

// The packet must appear to have come in on some unit before it goes up to the host. The next
// hop's table id decides which: id 0 finds the default table's local unit, and 999 names no table,
// so that packet fails with ENOENT.
TEST_F(ip_output_path, ALocalNextHopGetsTheTablesLocalUnitAsReceivingUnit) {
  rnh_t local{}, nowhere{};
  local.rnh_type = nowhere.rnh_type = RNH_LOCAL;
  local.rnh_output = nowhere.rnh_output = record_output;
  local.rnh_rtb_id = 0;
  nowhere.rnh_rtb_id = 999;
  const uint8_t a[4] = {10, 88, 0, 1}, b[4] = {10, 88, 0, 2};
  route(t_, 32, a, &local);
  route(t_, 32, b, &nowhere);
  iff_t *lf = rt_table_local_iff(t_, AF_INET_CODE);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(ip_output(packet({.dst = a}, 0), t_, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ip_output(packet({.dst = a}, kUnitB), t_, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ip_output(packet({.dst = b}, 0), t_, nullptr, 0, nullptr), ENOENT);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].rcvif, lf->iff_ifl->ifl_index);
  EXPECT_EQ(g_sent[1].rcvif, kUnitB) << "a receiving unit already set stays";
  EXPECT_EQ(counted(&ipstat::ips_noroute), 1u);
  // The next hops are locals of this test, so the routes to them must go before it returns.
  drop_case_routes();
}

// The engine tag hook of the products that have one.
int add_pfe_tag(struct mbuf *m, void *) {
  struct m_tag *t = m_tag_alloc(0, 36, 40, M_NOWAIT);
  if (t == nullptr) return 0;
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return 1;
}

// Every failure frees the packet and the tag given to it (the fixture
// counts buffers and tags).
TEST_F(ip_output_path, EveryFailureFreesThePacketAndItsTag) {
  // Each packet now carries a tag, so a failure path that drops a tag without freeing it shows in
  // the fixture's count as well.
  ip_output_platform_dependent_pfe_tag_handler = add_pfe_tag;
  struct rnh_table dead_end;
  table_nh(dead_end, nullptr);
  rnh_t nowhere{};
  nowhere.rnh_type = RNH_LOCAL;
  nowhere.rnh_output = record_output;
  nowhere.rnh_rtb_id = 999;
  const uint8_t bound[4] = {10, 66, 0, 0}, table_end[4] = {10, 67, 0, 0}, local_end[4] = {10, 68, 0, 0};
  route(t_, 16, bound, &gwB_, RTF_IFBOUND, kUnitA);
  route(t_, 16, table_end, &dead_end.rnht_head);
  route(t_, 16, local_end, &nowhere);
  const uint8_t class_e[4] = {240, 0, 0, 1};
  // Each row stops ip_output at a different stage: choosing the next hop, the route's unit
  // binding, following a table, finding the local unit, checking the destination of a source
  // route, and finally the output routine. The route prefixes serve as destinations too, since a
  // /16 covers its own first address.
  struct row {
    const char *what;
    hdr h;
    int flags;
    int error;
  } rows[] = {
      {"don't route, no route", {.dst = kFar}, IP_ROUTETOIF, EHOSTUNREACH},
      {"bound to another unit", {.dst = bound}, 0, EHOSTUNREACH},
      {"a table next hop without a table", {.dst = table_end}, 0, EHOSTUNREACH},
      {"a local next hop without a local unit", {.dst = local_end}, 0, ENOENT},
      {"a source route to class E",
       {.dst = class_e, .opts = cat({{IPOPT_LSRR, 7, 4}, addr(kHostB)})},
       0,
       EADDRNOTAVAIL},
      {"the output routine's own failure", {}, 0, ENOBUFS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The recorder fails in the last row alone, so the errors of the other rows must come from
    // ip_output itself.
    g_output_error = r.error == ENOBUFS ? ENOBUFS : 0;
    EXPECT_EQ(ip_output(packet(r.h, 0), t_, nullptr, r.flags, nullptr), r.error);
  }
  drop_case_routes();
}

// The loopback output filter of the table, and the family's own output
// filter in the link outputs' shared step.
TEST_F(ip_output_path, OutputFilters) {
  ifd_t lo{};
  ifl_t lo0{};
  iff_t lofam{};
  // The device's tree of units has to be set up before ifl_add enters one.
  patricia_root_init(&lo.ifd_ifls, 0, 4, 0);
  ifl_add(&lo, &lo0);
  lofam.iff_af = AF_INET_CODE;
  lofam.iff_ifl = &lo0;
  // Different indexes on the loopback family and on A's family show which of the two filters ran.
  lofam.iff_filter.iffl_u16[IFF_FILTER_OUTPUT] = 77;
  lo0.ifl_iffs = &lofam;
  ifd_t *saved_lodev = lodev;
  lodev = &lo;
  a_.fam.iff_filter.iffl_u16[IFF_FILTER_OUTPUT] = 78;
  // With verdict 2 the filter has already freed the packet, while with 3 and 6 it still exists and
  // the code under test has to free it; the fixture's buffer count notices a mistake either way.
  struct row {
    uint32_t verdict;
    int error;
    size_t sent;
  } rows[] = {{0, 0, 1}, {2, 1, 0}, {3, 1, 0}, {6, 85, 0}, {0x230000, 0, 1}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.verdict);
    g_sent.clear();
    g_filters_run.clear();
    g_verdict = r.verdict;
    EXPECT_EQ(ip_output(packet({}, 0), t_, nullptr, 0, nullptr), r.error);
    EXPECT_EQ(g_sent.size(), r.sent);
    // Just 77 at this point: the recording next hop does not go through the shared output step, so
    // A's own filter 78 runs only in the direct call below.
    EXPECT_EQ(g_filters_run, std::vector<uint32_t>{77});
    // Starts at a value the function does not use, so the 0 expected below must have been written
    // by it.
    int consumed = 9;
    struct mbuf *m = packet({});
    int error = ip_output_features(&a_.fam, m, 0, &consumed);
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(consumed, 0);
    // On error the packet is already gone; on success without steering it is still the caller's.
    if (error == 0) m_freem(m);
  }
  // The global and the unit are released before the local device structures go out of scope.
  lodev = saved_lodev;
  ifl_remove(&lo0);
  a_.fam.iff_filter.iffl_u16[IFF_FILTER_OUTPUT] = 0;
}

TEST_F(ip_output_path, ServiceSteering) {
  rnh_t service{};
  g_service = &service;
  int consumed = 0;
  g_service_check = 1;
  // Steering returns 0 with consumed set: no error, but the packet has gone to the service and the
  // caller must not send it again.
  EXPECT_EQ(ip_output_features(&a_.fam, packet({}, kUnitB), 0, &consumed), 0);
  EXPECT_EQ(consumed, 1);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].to, &service);
  EXPECT_EQ(g_sent[0].nh_idx, kUnitA) << "the packet names the family's unit as its output unit";
  g_service_check = 2;
  // When the check itself took the packet the result is 1 and consumed stays 0, so a caller has to
  // look at both values to know whether it still has a packet.
  EXPECT_EQ(ip_output_features(&a_.fam, packet({}), 0, &consumed), 1);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(g_sent.size(), 1u);
}

struct flush_sink {
  std::vector<Bytes> sent;
  // Counts from 1, so 0 never matches and nothing fails.
  int fail_at;
};
int flush_send(void *arg, struct mbuf *m) {
  auto *s = static_cast<flush_sink *>(arg);
  s->sent.push_back(mbt::bytes(m));
  m_freem(m);
  // The packet is recorded and freed before the failure is reported, so a failed packet is counted
  // among those sent.
  return static_cast<int>(s->sent.size()) == s->fail_at ? ENOBUFS : 0;
}

TEST_F(ip_output_path, FlushStopsAtTheFirstFailure) {
  // A failure at the second packet leaves two recorded and the third freed unsent. Each 40-byte
  // frame lies in two buffers of 20, so a trim of 30 uses up the first and takes 10 from the
  // second, while -5 cuts the last five bytes.
  struct row {
    const char *what;
    int trim, fail_at;
    size_t sent;
    int error;
  } rows[] = {
      {"all sent", 0, 0, 3, 0},
      {"the second fails", 0, 2, 2, ENOBUFS},
      {"trimmed in place", 4, 0, 3, 0},
      {"trimmed past the first buffer", 30, 0, 3, 0},
      {"trimmed from the tail", -5, 0, 3, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    Bytes frame = mbt::pattern(40);
    // tail points at the link to be filled next, which chains the packets in the order they are
    // built.
    struct mbuf *list = nullptr, **tail = &list;
    for (int i = 0; i < 3; i++) {
      *tail = mbt::build({{mbt::PLAIN, 20}, {mbt::PLAIN, 20}}, frame);
      tail = &(*tail)->m_nextpkt;
    }
    flush_sink sink{{}, r.fail_at};
    EXPECT_EQ(ip_flush(list, r.trim, flush_send, &sink), r.error);
    ASSERT_EQ(sink.sent.size(), r.sent);
    // A positive trim drops bytes from the front, a negative one from the end.
    Bytes want = r.trim >= 0 ? Bytes(frame.begin() + r.trim, frame.end()) : Bytes(frame.begin(), frame.end() + r.trim);
    for (const Bytes &b : sink.sent) EXPECT_EQ(b, want);
  }
}

TEST_F(ip_output_path, LayerThreeOutputHook) {
  rnh_t nh{};
  nh.rnh_iff = &a_.fam;
  // The mark needs both the device's attribute and a suitable protocol: with the attribute set UDP
  // (17) gets it and ICMP (1) does not.
  struct row {
    uint16_t attr;
    uint8_t proto;
    bool marked;
  } rows[] = {{0, 17, false}, {1, 17, true}, {1, 1, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.proto);
    a_.dev.ifd_l3_fwd = r.attr;
    struct mbuf *m = packet({.proto = r.proto});
    m->m_flags &= ~0x400u;
    (void)ip_l3output_required(m, &nh);
    EXPECT_EQ((m->m_flags & 0x400u) != 0, r.marked);
    m_freem(m);
  }
  a_.dev.ifd_l3_fwd = 0;
}

// A link output cutting to a 1400-byte MTU, as the link families do.
int fragmenting_output(rnh_t *nh, struct mbuf *m, int flags) {
  // Forwarding comes first because it may use up the packet, on an expired TTL for example;
  // returning 0 then tells the caller there is no error left to handle.
  if ((flags & kForwarded) && !ip_forward(nh, m)) return 0;
  int consumed = 0;
  // A nonzero result means the packet has already been disposed of, so it is just passed on.
  if (int error = ip_output_features(nh->rnh_iff, m, 0, &consumed)) return error;
  struct mbuf *list = nullptr;
  // The choice decides who hears about an unfragmentable packet: the forwarding flag leads to an
  // ICMP error to the source, the local one only to the error code.
  int frag_flags = (flags & kForwarded) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL;
  if (int error = ip_fragment(m, frag_flags, 1400, 0, nullptr, &list)) return error;
  return ip_flush(list, 0, [](void *to, struct mbuf *f) { return record_output(static_cast<rnh_t *>(to), f, 0); },
                  nh);
}

TEST_F(ip_output_path, DontFragmentForwardedAndLocal) {
  gwB_.rnh_output = fragmenting_output;
  // 1480 data bytes and a 20-byte header make 1500, over the 1400-byte MTU, with fragmenting
  // forbidden.
  hdr df{.datalen = 1480, .off = IP_DF};
  EXPECT_EQ(gwB_.rnh_output(&gwB_, packet(df), kForwarded), EMSGSIZE);
  // Type 3 code 4, fragmentation needed, carrying the MTU that would have fitted.
  EXPECT_EQ(icmp(), (std::vector<icmptest::call>{{3, 4, 1400}}));
  EXPECT_EQ(ip_output(packet(df, 0), t_, nullptr, 0, nullptr), EMSGSIZE);
  EXPECT_EQ(icmp().size(), 1u) << "a packet of our own is dropped silently";
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(ip_output(packet({.datalen = 1480}, 0), t_, nullptr, 0, nullptr), 0);
  // The first fragment has room for 1380 data bytes, cut to 1376 as offsets count in units of 8;
  // the remaining 104 go in the second.
  EXPECT_EQ(g_sent.size(), 2u);
  gwB_.rnh_output = record_output;
}

// ---- multicast next hops ---------------------------------------------------

class ip_mnh_output : public ip_path {
 protected:
  void SetUp() override {
    ip_path::SetUp();
    attach(u5_, 5, true);
    // Exists as a unit but has no IPv4 family, for the case where a list names a unit that cannot
    // send.
    attach(u6_, 6, false);
    attach(u7_, 7, true);
    memset(&mnh_, 0, sizeof mnh_);
    mnh_.mnh_rnh.rnh_type = RNH_MULTIRT;
    mnh_.mnh_rnh.rnh_output = ip_multirt_output;
    mnh_.mnh_rnh.rnh_iff = &b_.fam;
  }
  void TearDown() override {
    detach(u5_);
    detach(u6_);
    detach(u7_);
    ip_path::TearDown();
  }
  // The member list and, when given, the list of members a forwarding
  // engine does not reach.
  void members(std::vector<uint32_t> main, std::vector<uint32_t> alt = {}, bool with_alt = false) {
    // Both lists end in an array of indexes, so they are laid out by hand in vectors sized for the
    // members. The vectors own the memory and the next hop points into it; each call replaces the
    // earlier lists.
    list_.assign((sizeof(struct iflist) + 4 * main.size() + 3) / 4 + 1, 0);
    auto *l = reinterpret_cast<struct iflist *>(list_.data());
    l->ifle_count = static_cast<uint16_t>(main.size());
    std::copy(main.begin(), main.end(), l->ifle_members);
    fwd_.assign(1 + alt.size(), 0);
    auto *f = reinterpret_cast<struct ifle_fwd *>(fwd_.data());
    f->iff_count = static_cast<uint32_t>(alt.size());
    std::copy(alt.begin(), alt.end(), f->iff_index);
    // Without the second list the pointer stays null, which is different from having an empty one.
    l->ifle_fwd = with_alt ? f : nullptr;
    mnh_.mnh_iflist = l;
  }
  std::vector<uint32_t> out_units() const {
    std::vector<uint32_t> v;
    // Valid because the multicast recorder stores the family as the destination; entries made by
    // next-hop output must not be in the list.
    for (const sent &s : g_sent) v.push_back(static_cast<const iff_t *>(s.to)->iff_ifl->ifl_index);
    return v;
  }
  unit u5_, u6_, u7_;
  struct mnh mnh_;
  std::vector<uint32_t> list_, fwd_;
};

TEST_F(ip_mnh_output, MembersAndTheHostCopy) {
  struct row {
    const char *what;
    std::vector<uint32_t> list;
    uint8_t ttl;
    int flags;
    std::vector<uint32_t> out;
    size_t up;
    std::vector<icmptest::call> icmp;
  };
  // Index 0 in a list stands for the host and the others are units. The host gets its copy even
  // when the TTL is too low for forwarding, as in the row with TTL 1, where no unit is sent to and
  // the source gets a type 11 error.
  const row rows[] = {
      {"the host alone", {0}, 64, 0, {}, 1, {}},
      {"host and two units", {0, 5, 7}, 64, 0, {5, 7}, 1, {}},
      {"a member without the family is skipped", {5, 6, 7}, 64, 0, {5, 7}, 0, {}},
      {"no usable member", {6}, 64, 0, {}, 0, {}},
      {"forwarded at ttl 1", {0, 5}, 1, kForwarded, {}, 1, {{11, 0, 0}}},
      {"forwarded at ttl 2", {0, 5}, 2, kForwarded, {5}, 1, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    g_up.clear();
    icmp().clear();
    members(r.list);
    const uint8_t group[4] = {232, 1, 1, 1};
    Bytes want = datagram({.dst = group, .ttl = r.ttl});
    EXPECT_EQ(ip_multirt_output(&mnh_.mnh_rnh, packet({.dst = group, .ttl = r.ttl}), r.flags), 0);
    EXPECT_EQ(out_units(), r.out);
    EXPECT_EQ(icmp(), r.icmp);
    ASSERT_EQ(g_up.size(), r.up);
    if (r.up) {
      EXPECT_EQ(g_up[0].nh_type, RNH_LOCAL);
      EXPECT_EQ(g_up[0].bytes, want) << "the host's copy is taken before forwarding";
    }
    for (const sent &s : g_sent) {
      // Only forwarding lowers the TTL, and the copies to all units carry the same lowered value.
      EXPECT_EQ(s.bytes[8], (r.flags & kForwarded) ? r.ttl - 1 : r.ttl);
      EXPECT_TRUE(sealed(s.bytes));
    }
  }
}

TEST_F(ip_mnh_output, TheListOfALayerThreeForwardedDevice) {
  struct row {
    const char *what;
    uint16_t attr;
    bool with_alt;
    Bytes opts;
    int flags;
    std::vector<uint32_t> out;
    uint32_t dropped;
  };
  // The attribute is that of the receiving device. With it set, unit 5 is left to the forwarding
  // engine and the second list, {7}, is used; asking for the main list with flag 0x4, or a header
  // with options, brings back {5, 7}. If the second list is missing, the packet is dropped and
  // counted.
  const row rows[] = {
      {"an ordinary device", 0, true, {}, 0, {5, 7}, 0},
      {"forwarded at layer 3", 1, true, {}, 0, {7}, 0},
      {"forwarded at layer 3, main list asked", 1, true, {}, 0x4, {5, 7}, 0},
      {"forwarded at layer 3, options", 1, true, {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP}, 0, {5, 7}, 0},
      {"forwarded at layer 3, no second list", 1, false, {}, 0, {}, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    // Set on A's device because the packets are built as received on unit A; the multicast next
    // hop itself belongs to B.
    a_.dev.ifd_l3_fwd = r.attr;
    members({5, 7}, {7}, r.with_alt);
    struct ipstat before = ipstat;
    EXPECT_EQ(ip_multirt_output(&mnh_.mnh_rnh, packet({.opts = r.opts}, kUnitA), r.flags), 0);
    EXPECT_EQ(out_units(), r.out);
    EXPECT_EQ(ipstat.ips_mnhdrop - before.ips_mnhdrop, r.dropped);
  }
  a_.dev.ifd_l3_fwd = 0;
  // No unit has index 999, so the receiving device cannot be found. The packet is dropped with
  // result 0, and together with the last row above that makes two drops.
  EXPECT_EQ(ip_multirt_output(&mnh_.mnh_rnh, packet({}, 999), 0), 0);
  EXPECT_EQ(counted(&ipstat::ips_mnhdrop), 2u) << "and one without a receiving unit";
}

}  // namespace
