// IPv6 multicast socket options and the MLD listener over the started
// family: units A and B with IPv6 families in table 0 whose multicast
// output records what they are given, each with the link-local address
// fe80::<unit> (the address lookup is the test's). The clock is the mbuf
// fixture's uptime, advanced together with the callout wheel tick by tick;
// local delivery of the looped copies is recorded. Every case ends with
// the buffers it started with and no group left joined.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "../route/route_start.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_mcast.h"
#include "netinet/in_pcb.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_mcast.h"
#include "netinet6/ip6_upper_record.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "virtual_clock.h"

using bytes = std::vector<uint8_t>;

namespace {

constexpr int kInet6 = 28;
constexpr uint32_t kUnitA = 51, kUnitB = 52, kNoFamily = 53, kNoMcast = 54, kMissing = 59;

struct sent_msg {
  uint32_t out_unit;
  bytes b;
  uint32_t at;  // tenths of a second of uptime
};
std::vector<sent_msg> g_sent;
std::vector<bytes> g_looped;

uint32_t tenths() { return vclock::tenths(mbt::uptime); }

int record_moutput(iff_t *, struct mbuf *m, rnh_t *nh) {
  EXPECT_EQ(nh->rnh_type, RNH_MCAST_LINK);
  g_sent.push_back({m->m_pkthdr.nh_idx, mbt::bytes(m), tenths()});
  m_freem(m);
  return 0;
}
int accept_mfilter(iff_t *, int, uint16_t, const void *) { return 0; }

const struct iff_procs kProcs = [] {
  struct iff_procs p{};
  p.moutput = record_moutput;
  p.mfilter = accept_mfilter;
  return p;
}();

uint8_t g_linklocal[64][16];

}  // namespace

extern "C" {
// Raw ICMPv6 delivery only counts.
void __wrap_icmp6_rip6_input(struct mbuf *m, int) {
  ip6_nd_input_last.rip6++;
  m_freem(m);
}
const uint8_t *__wrap_in6_get_linklocal(iff_t *iff) {
  if (iff == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_index >= 64) return nullptr;
  uint8_t *a = g_linklocal[iff->iff_ifl->ifl_index];
  return a[0] == 0xfe ? a : nullptr;
}
int __wrap_ip6_local_input(struct mbuf *m, rnh_t *nh) {
  EXPECT_EQ(nh->rnh_type, RNH_MCAST_LINK);
  g_looped.push_back(mbt::bytes(m));
  m_freem(m);
  return 0;
}
}

namespace {

struct unit6 {
  ifd_t dev;
  ifl_t ifl;
  iff_t fam;
};

void attach(unit6 &u, uint32_t index, bool family = true) {
  memset(&u, 0, sizeof u);
  u.ifl.ifl_index = index;
  u.ifl.ifl_dev = &u.dev;
  ASSERT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
  uint8_t *ll = g_linklocal[index];
  memset(ll, 0, 16);
  ll[0] = 0xfe;
  ll[1] = 0x80;
  ll[15] = static_cast<uint8_t>(index);
  if (!family) return;
  u.fam.iff_af = kInet6;
  u.fam.iff_ifl = &u.ifl;
  u.fam.iff_procs = &kProcs;
  u.ifl.ifl_iffs = &u.fam;
  ASSERT_EQ(itable32_insert(iftable[kInet6], &u.fam, &index), 0);
}
void detach(unit6 &u) {
  uint32_t index = u.ifl.ifl_index;
  if (u.ifl.ifl_iffs != nullptr) itable32_remove(iftable[kInet6], &index);
  itable32_remove(iftable[0], &index);
}

struct in6_addr group(uint16_t last, uint8_t scope = 0x0e) {
  struct in6_addr a{};
  a.s6_addr[0] = 0xff;
  a.s6_addr[1] = scope;
  a.s6_addr[14] = static_cast<uint8_t>(last >> 8);
  a.s6_addr[15] = static_cast<uint8_t>(last);
  return a;
}
bytes addr_bytes(const struct in6_addr &a) { return bytes(a.s6_addr, a.s6_addr + 16); }
bytes mreq(const struct in6_addr &g, uint32_t index) {
  bytes v = addr_bytes(g);
  v.resize(20);
  memcpy(v.data() + 16, &index, 4);
  return v;
}
template <typename T>
bytes raw(const T &v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  return bytes(p, p + sizeof v);
}

void advance_tenths(uint32_t n) { vclock::advance_tenths(mbt::uptime, n); }

// Test sockets with their credentials and bare PCBs; each PCB's
// memberships are released at the end.
struct world {
  std::deque<socket> sockets;
  std::deque<ucred> creds;
  std::deque<inpcb> pcbs;
  inpcb *pcb(uid_t uid = 0) {
    socket &so = sockets.emplace_back();
    ucred &c = creds.emplace_back();
    c.cr_uid = uid;
    so.so_cred = &c;
    inpcb &inp = pcbs.emplace_back();
    inp.socket = &so;
    mtx_init(&inp.mtx, "inp", nullptr, MTX_DEF);
    return &inp;
  }
  ~world() {
    for (inpcb &inp : pcbs) {
      ip6_freemoptions(inp.in6_mships);
      mtx_destroy(&inp.mtx);
    }
  }
};

int set(inpcb *inp, int name, const bytes &v) {
  bytes copy = v;
  sockopt s{SOPT_SET, 41, name, copy.empty() ? nullptr : copy.data(), static_cast<u_int>(copy.size()), nullptr};
  return ip6_setmoptions(&s, inp, &inp->in6_mships);
}

// The buffers of a membership list: {slot count, used count} each.
std::vector<std::pair<int, int>> buffers(const inpcb *inp) {
  std::vector<std::pair<int, int>> out;
  for (const struct mbuf *m = inp->in6_mships; m != nullptr; m = m->m_next) {
    const auto *w = mtod(m, const uint16_t *);
    out.push_back({w[0], w[1]});
  }
  return out;
}

// What a sent message says.
struct parsed {
  uint8_t version, nxt, hlim, type, code;
  uint16_t plen;
  bytes src, dst, hbh, group;
  bool sum_good;
};

bool checksum_good(const bytes &b) {
  struct mbuf *m = mbt::build({{mbt::PLAIN, static_cast<int>(b.size())}}, b);
  bool ok = in6_cksum(m, 58, 48, 24) == 0;
  m_freem(m);
  return ok;
}

parsed parse(const bytes &b) {
  parsed p{};
  EXPECT_EQ(b.size(), 72u);
  if (b.size() < 72) return p;
  p.version = b[0];
  p.plen = static_cast<uint16_t>(b[4] << 8 | b[5]);
  p.nxt = b[6];
  p.hlim = b[7];
  p.src.assign(b.begin() + 8, b.begin() + 24);
  p.dst.assign(b.begin() + 24, b.begin() + 40);
  p.hbh.assign(b.begin() + 40, b.begin() + 48);
  p.type = b[48];
  p.code = b[49];
  p.group.assign(b.begin() + 56, b.begin() + 72);
  p.sum_good = checksum_good(b);
  return p;
}

// A received MLD message on a unit: IPv6 header, the message (24 bytes
// unless cut), its ICMPv6 checksum filled.
struct mbuf *mld_packet(uint32_t rcvif, const bytes &src, const bytes &dst, uint8_t type, uint16_t delay_ms,
                        const bytes &grp, size_t plen_cut = 0) {
  bytes p(40 + 24, 0);
  p[0] = 0x60;
  size_t plen = 24 - plen_cut;
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen);
  p[6] = 58;
  p[7] = 1;
  memcpy(&p[8], src.data(), 16);
  memcpy(&p[24], dst.data(), 16);
  p[40] = type;
  p[44] = static_cast<uint8_t>(delay_ms >> 8);
  p[45] = static_cast<uint8_t>(delay_ms);
  memcpy(&p[48], grp.data(), 16);
  struct mbuf *m = mbt::build({{mbt::PLAIN, static_cast<int>(p.size())}}, p);
  uint16_t sum = in6_cksum(m, 58, 40, 24);
  memcpy(mtod(m, uint8_t *) + 42, &sum, 2);
  m->m_pkthdr.rcvif = rcvif;
  return m;
}

const bytes kPeer = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
const bytes kAllNodes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const bytes kAllRouters = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const bytes kAny(16, 0);

class mld6 : public mbt::MbufTest {
 protected:
  void SetUp() override {
    route_layer_start(true);
    static_locks_start();
    mbt::MbufTest::SetUp();
    if (hz == 0) hz = 100;
    mld6_init();
    g_sent.clear();
    g_looped.clear();
    t_ = rt_table_get(kInet6, 0);
    ASSERT_NE(t_, nullptr);
    attach(a_, kUnitA);
    attach(b_, kUnitB);
    attach(bare_, kNoFamily, false);
    attach(nomcast_, kNoMcast);
    nomcast_.dev.ifd_status |= IFDS_NOMCAST;
  }
  void TearDown() override {
    EXPECT_EQ(in6_ifmulti_lookup(kUnitA), nullptr);
    EXPECT_EQ(in6_ifmulti_lookup(kUnitB), nullptr);
    detach(a_);
    detach(b_);
    detach(bare_);
    detach(nomcast_);
    // A timer armed for what the case left pending goes with it.
    if (mld6_next_time != 0) untimeout(mld6_timeout, nullptr, mld6_timeout_thandle);
    mld6_next_time = 0;
    mbt::MbufTest::TearDown();
  }
  std::vector<sent_msg> take_sent() {
    std::vector<sent_msg> s;
    s.swap(g_sent);
    return s;
  }
  in_grentry *member(const struct in6_addr &g, uint32_t unit) {
    rtentry_t *rt = in6_mgroup_find(t_, g.s6_addr);
    return rt != nullptr ? in_mgroup_lookup(rt->rt_nh, unit) : nullptr;
  }
  struct rtb *t_ = nullptr;
  unit6 a_, b_, bare_, nomcast_;
};

// ---- the options ----

TEST_F(mld6, OptionValuesAndTheirErrors) {
  world w;
  inpcb *p = w.pcb(), *user = w.pcb(1000);
  const struct in6_addr g = group(0x101);
  const struct in6_addr unicast = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const struct in6_addr any{};
  struct row {
    const char *what;
    inpcb *who;
    int name;
    bytes value;
    int error;
  } rows[] = {
      {"interface: a unit that serves multicast", p, 9, raw(kUnitA), 0},
      {"interface: no such unit", p, 9, raw(kMissing), EADDRNOTAVAIL},
      {"interface: a unit marked not to serve multicast", p, 9, raw(kNoMcast), EADDRNOTAVAIL},
      {"interface: a short value", p, 9, bytes{1, 0}, EINVAL},
      {"hops: -1 is the default", p, 10, raw(-1), 0},
      {"hops: 255", p, 10, raw(255), 0},
      {"hops: -2", p, 10, raw(-2), EINVAL},
      {"hops: 256", p, 10, raw(256), EINVAL},
      {"loop: 1", p, 11, raw(1u), 0},
      {"loop: 0", p, 11, raw(0u), 0},
      {"loop: 2", p, 11, raw(2u), EINVAL},
      {"join: not a group", p, 12, mreq(unicast, kUnitA), EINVAL},
      {"join: the unspecified group without privilege", user, 12, mreq(any, kUnitA), EACCES},
      {"join: no such unit", p, 12, mreq(g, kMissing), ENXIO},
      {"join: a unit without IPv6", p, 12, mreq(g, kNoFamily), EADDRNOTAVAIL},
      {"join: a unit marked not to serve multicast", p, 12, mreq(g, kNoMcast), EADDRNOTAVAIL},
      {"join: index 0 while unit 0 has no IPv6 family", p, 12, mreq(g, 0), EADDRNOTAVAIL},
      {"join: a short request", p, 12, bytes(16, 0xff), EINVAL},
      {"leave: nothing joined yet", p, 13, mreq(g, kUnitA), EADDRNOTAVAIL},
      {"an option that is no multicast one", p, 14, raw(1), EOPNOTSUPP},
  };
  for (const row &r : rows) EXPECT_EQ(set(r.who, r.name, r.value), r.error) << r.what;
  EXPECT_EQ(p->bound_ifl, kUnitA);
  EXPECT_EQ(in6_pcb_mcast_ifindex(p), kUnitA);
  EXPECT_EQ(p->flags & PCBF_MCAST_LOOP, 0u);
  EXPECT_EQ(in6_pcb_mcast_hlim(p), 255);
  EXPECT_EQ(p->in6_mships, nullptr) << "no refused join left a buffer";
  EXPECT_TRUE(take_sent().empty());

  // The hop limit: unset sends with the default, -1 stores it, 0 stays 0.
  inpcb *fresh = w.pcb();
  EXPECT_EQ(in6_pcb_mcast_hlim(fresh), ip6_defmcasthlim);
  ASSERT_EQ(set(fresh, 10, raw(0)), 0);
  EXPECT_EQ(in6_pcb_mcast_hlim(fresh), 0);
  ASSERT_EQ(set(fresh, 10, raw(-1)), 0);
  EXPECT_EQ(in6_pcb_mcast_hlim(fresh), ip6_defmcasthlim);
  ASSERT_EQ(set(fresh, 11, raw(1u)), 0);
  EXPECT_NE(fresh->flags & PCBF_MCAST_LOOP, 0u);

  // Once joined, leaving what was never joined is refused too.
  ASSERT_EQ(set(p, 12, mreq(g, kUnitA)), 0);
  EXPECT_EQ(set(p, 13, mreq(group(0x102), kUnitA)), EADDRNOTAVAIL);
  EXPECT_EQ(set(p, 13, mreq(g, kUnitB)), EADDRNOTAVAIL);
  EXPECT_EQ(set(p, 13, mreq(unicast, kUnitA)), EINVAL);
  EXPECT_EQ(set(user, 13, mreq(any, kUnitA)), EADDRNOTAVAIL) << "no list yet";
  EXPECT_EQ(set(p, 13, mreq(g, kUnitA)), 0);
}

TEST_F(mld6, JoinsFromOneAndFromTwoSockets) {
  world w;
  inpcb *p = w.pcb(), *q = w.pcb();
  const struct in6_addr g = group(0x201);
  ASSERT_EQ(set(p, 12, mreq(g, kUnitA)), 0);
  EXPECT_EQ(set(p, 12, mreq(g, kUnitA)), EADDRINUSE);
  in_grentry *e = member(g, kUnitA);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ge_uses, 1u);
  ASSERT_EQ(set(q, 12, mreq(g, kUnitA)), 0);
  EXPECT_EQ(e->ge_uses, 2u);
  ASSERT_EQ(set(p, 12, mreq(g, kUnitB)), 0) << "the same group on another unit is another membership";
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{2, 2}}));

  EXPECT_EQ(set(p, 13, mreq(g, kUnitA)), 0);
  EXPECT_EQ(e->ge_uses, 1u);
  EXPECT_EQ(set(p, 13, mreq(g, kUnitA)), EADDRNOTAVAIL);
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{2, 1}})) << "a cleared slot before the last stays counted";
  // The second socket's list goes when its PCB does: the last use ends
  // the membership and with it the unit's record.
  ip6_freemoptions(q->in6_mships);
  q->in6_mships = nullptr;
  EXPECT_EQ(member(g, kUnitA), nullptr);
  EXPECT_EQ(in6_ifmulti_lookup(kUnitA), nullptr);
  EXPECT_EQ(set(p, 13, mreq(g, kUnitB)), 0);
  EXPECT_EQ(p->in6_mships, nullptr) << "the emptied buffer was freed";
  EXPECT_EQ(in6_mgroup_find(t_, g.s6_addr), nullptr);
}

TEST_F(mld6, FiftyEightMembershipsOpenASecondBufferAtTheHead) {
  world w;
  inpcb *p = w.pcb();
  for (uint16_t i = 0; i < 57; i++) ASSERT_EQ(set(p, 12, mreq(group(0x1000 + i), kUnitA)), 0) << i;
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{57, 57}}));
  struct mbuf *first = p->in6_mships;
  ASSERT_EQ(set(p, 12, mreq(group(0x1000 + 57), kUnitA)), 0);
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{1, 1}, {57, 57}}));
  EXPECT_EQ(p->in6_mships->m_next, first) << "the new buffer is at the head";
  EXPECT_EQ(p->in6_mships->m_type, 10);

  // A hole in the full buffer is filled before the head's next slot.
  ASSERT_EQ(set(p, 13, mreq(group(0x1000 + 3), kUnitA)), 0);
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{1, 1}, {57, 56}}));
  ASSERT_EQ(set(p, 12, mreq(group(0x2000), kUnitA)), 0);
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{2, 2}, {57, 56}})) << "the head comes first in the chain";

  // Leaving the last slot shrinks past the empty slots before it.
  ASSERT_EQ(set(p, 13, mreq(group(0x1000 + 55), kUnitA)), 0);
  ASSERT_EQ(set(p, 13, mreq(group(0x1000 + 54), kUnitA)), 0);
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{2, 2}, {57, 54}}));
  ASSERT_EQ(set(p, 13, mreq(group(0x1000 + 56), kUnitA)), 0);
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{2, 2}, {54, 53}}));
  // The head empties and is unlinked and freed.
  ASSERT_EQ(set(p, 13, mreq(group(0x2000), kUnitA)), 0);
  ASSERT_EQ(set(p, 13, mreq(group(0x1000 + 57), kUnitA)), 0);
  EXPECT_EQ(buffers(p), (std::vector<std::pair<int, int>>{{54, 53}}));
  EXPECT_EQ(p->in6_mships, first);
  ip6_freemoptions(p->in6_mships);
  p->in6_mships = nullptr;
  EXPECT_EQ(in6_ifmulti_lookup(kUnitA), nullptr);
}

TEST_F(mld6, ABackupJoinsOnlyOnItsOwnUnits) {
  world w;
  inpcb *p = w.pcb();
  const struct in6_addr g = group(0x301);
  ASSERT_EQ(set(p, 12, mreq(g, kUnitA)), 0);
  qrv_cap_p->replica = 1;
  EXPECT_EQ(set(p, 12, mreq(g, kUnitB)), ENOENT);
  EXPECT_EQ(set(p, 13, mreq(g, kUnitA)), ENOENT);
  b_.ifl.ifl_kflags |= IFLK_PRIVATE;
  EXPECT_EQ(set(p, 12, mreq(g, kUnitB)), 0);
  EXPECT_EQ(set(p, 13, mreq(g, kUnitB)), 0);
  qrv_cap_p->replica = 0;
  EXPECT_EQ(set(p, 13, mreq(g, kUnitA)), 0);
}

// ---- MLD ----

TEST_F(mld6, AJoinReportsAtOnceAndOnceMoreWithinTenSeconds) {
  world w;
  inpcb *p = w.pcb();
  const struct in6_addr g = group(0x401);
  uint64_t out = icmp6stat.icp6s_outhist[131];
  uint32_t start = tenths();
  ASSERT_EQ(set(p, 12, mreq(g, kUnitA)), 0);
  std::vector<sent_msg> s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  parsed m = parse(s[0].b);
  EXPECT_EQ(m.version, 0x60);
  EXPECT_EQ(m.plen, 32);
  EXPECT_EQ(m.nxt, 0) << "hop-by-hop options first";
  EXPECT_EQ(m.hlim, 1);
  EXPECT_EQ(m.hbh, (bytes{58, 0, 1, 0, 5, 2, 0, 0})) << "PadN and Router Alert for MLD";
  EXPECT_EQ(m.type, 131);
  EXPECT_EQ(m.code, 0);
  EXPECT_EQ(m.src, bytes(g_linklocal[kUnitA], g_linklocal[kUnitA] + 16));
  EXPECT_EQ(m.dst, addr_bytes(g));
  EXPECT_EQ(m.group, addr_bytes(g));
  EXPECT_TRUE(m.sum_good);
  EXPECT_EQ(s[0].out_unit, kUnitA);
  ASSERT_EQ(g_looped.size(), 1u) << "a copy is looped in";
  EXPECT_EQ(g_looped[0], s[0].b);
  EXPECT_EQ(icmp6stat.icp6s_outhist[131], out + 1);

  in_grentry *e = member(g, kUnitA);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->ge_time, 0u);
  EXPECT_NE(mld6_next_time, 0u);
  advance_tenths(101);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(parse(s[0].b).type, 131);
  EXPECT_LE(s[0].at, start + 101);
  EXPECT_EQ(e->ge_time, 0u);
  EXPECT_EQ(mld6_next_time, 0u) << "nothing is pending any more";
  advance_tenths(300);
  EXPECT_TRUE(take_sent().empty());

  ASSERT_EQ(set(p, 13, mreq(g, kUnitA)), 0);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  m = parse(s[0].b);
  EXPECT_EQ(m.type, 132);
  EXPECT_EQ(m.dst, kAllRouters);
  EXPECT_EQ(m.group, addr_bytes(g));
  EXPECT_TRUE(m.sum_good);
}

TEST_F(mld6, AUnitWithoutALinkLocalAddressSendsNothing) {
  world w;
  inpcb *p = w.pcb();
  g_linklocal[kUnitA][0] = 0;
  ASSERT_EQ(set(p, 12, mreq(group(0x402), kUnitA)), 0);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(g_looped.empty());
  ASSERT_EQ(set(p, 13, mreq(group(0x402), kUnitA)), 0);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(mld6, QueriesRescheduleOnlyWhatIsDueLater) {
  world w;
  inpcb *p = w.pcb();
  const struct in6_addr g1 = group(0x501), g2 = group(0x502), g3 = group(0x503);
  ASSERT_EQ(set(p, 12, mreq(g1, kUnitA)), 0);
  advance_tenths(101);
  in_grentry *idle = member(g1, kUnitA);
  ASSERT_EQ(idle->ge_time, 0u);
  ASSERT_EQ(set(p, 12, mreq(g2, kUnitA)), 0);
  ASSERT_EQ(set(p, 12, mreq(g3, kUnitA)), 0);
  in_grentry *pending = member(g2, kUnitA), *other = member(g3, kUnitA);
  take_sent();

  // A query for one group whose report is due sooner than the delay
  // leaves that report alone.
  uint32_t was = pending->ge_time;
  mld6_input(mld_packet(kUnitA, kPeer, addr_bytes(g2), 130, 60000, addr_bytes(g2)), 40);
  EXPECT_EQ(pending->ge_time, was);
  // A specific query with a short delay brings it forward, within it.
  uint32_t n = tenths();
  mld6_input(mld_packet(kUnitA, kPeer, addr_bytes(g2), 130, 50, addr_bytes(g2)), 40);
  EXPECT_EQ(pending->ge_time, was < n + 1 ? was : n + 1);
  // A query for a group the unit has not joined changes nothing.
  uint32_t other_was = other->ge_time;
  mld6_input(mld_packet(kUnitA, kPeer, kAllNodes, 130, 0, addr_bytes(group(0x5ff))), 40);
  EXPECT_EQ(other->ge_time, other_was);
  EXPECT_EQ(idle->ge_time, 0u);

  // A general query with delay 0 makes every membership due now; a timer
  // already armed within the slack of two tenths stays, so they all leave
  // within three.
  n = tenths();
  mld6_input(mld_packet(kUnitA, kPeer, kAllNodes, 130, 0, kAny), 40);
  EXPECT_EQ(idle->ge_time, n);
  EXPECT_EQ(other->ge_time, n);
  EXPECT_EQ(in6_ifmulti_lookup(kUnitA)->in6m_idle_count, 0u);
  advance_tenths(3);
  std::vector<sent_msg> s = take_sent();
  ASSERT_EQ(s.size(), 3u);
  std::vector<bytes> groups;
  for (const sent_msg &m : s) {
    EXPECT_EQ(parse(m.b).type, 131);
    groups.push_back(parse(m.b).group);
  }
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<bytes>{addr_bytes(g1), addr_bytes(g2), addr_bytes(g3)}));
  EXPECT_EQ(in6_ifmulti_lookup(kUnitA)->in6m_idle_count, 3u);

  // A general query with a delay spreads the reports within it.
  n = tenths();
  mld6_input(mld_packet(kUnitA, kPeer, kAllNodes, 130, 2000, kAny), 40);
  for (in_grentry *e : {idle, pending, other}) {
    EXPECT_GT(e->ge_time, n);
    EXPECT_LE(e->ge_time, n + 20);
  }
  advance_tenths(21);
  EXPECT_EQ(take_sent().size(), 3u);
  ip6_freemoptions(p->in6_mships);
  p->in6_mships = nullptr;
}

TEST_F(mld6, AnotherHostsReportSuppressesOursAndTheDone) {
  world w;
  inpcb *p = w.pcb();
  const struct in6_addr g = group(0x601);
  ASSERT_EQ(set(p, 12, mreq(g, kUnitA)), 0);
  in_grentry *e = member(g, kUnitA);
  take_sent();
  ASSERT_NE(e->ge_time, 0u);
  // Our own report looped back, or one heard on unit 0, cancels nothing.
  const bytes own(g_linklocal[kUnitA], g_linklocal[kUnitA] + 16);
  a_.fam.iff_addrs = nullptr;
  mld6_input(mld_packet(0, own, addr_bytes(g), 131, 0, addr_bytes(g)), 40);
  EXPECT_NE(e->ge_time, 0u);
  EXPECT_EQ(e->ge_reported, 0u);
  for (uint8_t type : {131, 143, 206}) {
    e->ge_reported = 0;
    mld6_input(mld_packet(kUnitA, kPeer, addr_bytes(g), type, 0, addr_bytes(g)), 40);
    EXPECT_EQ(e->ge_reported, 1u) << int(type);
    EXPECT_EQ(e->ge_time, 0u) << int(type);
  }
  advance_tenths(101);
  EXPECT_TRUE(take_sent().empty()) << "the pending report was cancelled";
  // A general query schedules our report again; until it is sent the
  // other listener is still the last to have reported.
  mld6_input(mld_packet(kUnitA, kPeer, kAllNodes, 130, 10000, kAny), 40);
  EXPECT_NE(e->ge_time, 0u);
  EXPECT_EQ(e->ge_reported, 1u);
  ASSERT_EQ(set(p, 13, mreq(g, kUnitA)), 0);
  EXPECT_TRUE(take_sent().empty()) << "another listener reported last: no Done";
}

TEST_F(mld6, MessagesThatFailTheirChecksAreDropped) {
  world w;
  inpcb *p = w.pcb();
  const struct in6_addr g = group(0x701);
  ASSERT_EQ(set(p, 12, mreq(g, kUnitA)), 0);
  in_grentry *e = member(g, kUnitA);
  take_sent();
  const bytes global = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  uint64_t tooshort = icmp6stat.icp6s_tooshort;
  // Not link-local: logged and dropped.
  mld6_input(mld_packet(kUnitA, global, addr_bytes(g), 131, 0, addr_bytes(g)), 40);
  EXPECT_EQ(e->ge_reported, 0u);
  // A payload length short of the message.
  mld6_input(mld_packet(kUnitA, kPeer, addr_bytes(g), 131, 0, addr_bytes(g), 1), 40);
  EXPECT_EQ(e->ge_reported, 0u);
  EXPECT_EQ(icmp6stat.icp6s_tooshort, tooshort + 1);
  // A first buffer that ends inside the message of a chain.
  {
    struct mbuf *m = mld_packet(kUnitA, kPeer, addr_bytes(g), 131, 0, addr_bytes(g));
    bytes b = mbt::bytes(m);
    m_freem(m);
    m = mbt::build({{mbt::PLAIN, 50}, {mbt::PLAIN, 14}}, b);
    m->m_pkthdr.rcvif = kUnitA;
    mld6_input(m, 40);
    EXPECT_EQ(e->ge_reported, 0u);
  }
  // A report whose group is no multicast one, and one on a unit without
  // memberships.
  mld6_input(mld_packet(kUnitA, kPeer, addr_bytes(g), 131, 0, global), 40);
  mld6_input(mld_packet(kUnitB, kPeer, addr_bytes(g), 131, 0, addr_bytes(g)), 40);
  EXPECT_EQ(e->ge_reported, 0u);
  // A query on a loopback family is ignored.
  a_.fam.iff_flags |= 0x08;
  uint32_t was = e->ge_time;
  mld6_input(mld_packet(kUnitA, kPeer, kAllNodes, 130, 0, kAny), 40);
  EXPECT_EQ(e->ge_time, was);
  a_.fam.iff_flags &= ~0x08ull;
  EXPECT_EQ(set(p, 13, mreq(g, kUnitA)), 0);
}

TEST_F(mld6, AUnitReceivingAllMulticastStaysSilent) {
  world w;
  inpcb *p = w.pcb();
  const struct in6_addr g1 = group(0x801), g2 = group(0x802);
  ASSERT_EQ(set(p, 12, mreq(g1, kUnitA)), 0);
  in_grentry *e1 = member(g1, kUnitA);
  take_sent();
  a_.ifl.ifl_mcast_users[1] = 1;
  mld6_ifchange(&a_.fam);
  EXPECT_EQ(e1->ge_time, 0u) << "the pending report is dropped";
  ASSERT_EQ(set(p, 12, mreq(g2, kUnitA)), 0);
  EXPECT_EQ(member(g2, kUnitA)->ge_time, 0u);
  EXPECT_TRUE(take_sent().empty()) << "no report on a join";
  advance_tenths(101);
  EXPECT_TRUE(take_sent().empty());
  ASSERT_EQ(set(p, 13, mreq(g2, kUnitA)), 0);
  EXPECT_TRUE(take_sent().empty()) << "no Done on a leave";

  // Leaving the mode reports every idle membership at once and again later.
  a_.ifl.ifl_mcast_users[1] = 0;
  mld6_ifchange(&a_.fam);
  std::vector<sent_msg> s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(parse(s[0].b).group, addr_bytes(g1));
  EXPECT_NE(e1->ge_time, 0u);
  advance_tenths(101);
  EXPECT_EQ(take_sent().size(), 1u);
  // The other family's all-multicast count does not silence MLD.
  a_.ifl.ifl_mcast_users[0] = 1;
  ASSERT_EQ(set(p, 13, mreq(g1, kUnitA)), 0);
  EXPECT_EQ(take_sent().size(), 1u);
  a_.ifl.ifl_mcast_users[0] = 0;
}

// ICMPv6 input hands MLD messages to the listener and still gives them to
// the raw sockets.
TEST_F(mld6, IcmpInputHandsQueriesToTheListener) {
  world w;
  inpcb *p = w.pcb();
  const struct in6_addr g = group(0x901);
  ASSERT_EQ(set(p, 12, mreq(g, kUnitA)), 0);
  advance_tenths(101);
  take_sent();
  in_grentry *e = member(g, kUnitA);
  ASSERT_EQ(e->ge_time, 0u);
  uint32_t raw_before = ip6_nd_input_last.rip6;
  struct mbuf *m = mld_packet(kUnitA, kPeer, kAllNodes, 130, 0, kAny);
  int off = 40;
  EXPECT_EQ(icmp6_input(&m, &off, 58), IP6_PROTO_DONE);
  EXPECT_EQ(e->ge_time, tenths());
  EXPECT_EQ(ip6_nd_input_last.rip6, raw_before + 1);
  advance_tenths(1);
  EXPECT_EQ(take_sent().size(), 1u);
  ASSERT_EQ(set(p, 13, mreq(g, kUnitA)), 0);
}

}  // namespace
