// IPv6 reassembly: datagrams rebuilt whatever the order of their fragments,
// overlaps and duplicates refused, the errors of malformed fragments with
// their pointers, the congestion-mark rules, time-outs, the limits and the
// low-memory drain.

#include <gtest/gtest.h>

#include <numeric>

#include "../route/route_start.h"
#include "ip6_frag_support.h"
#include "kmem_hooks.h"
#include "netinet6/ip6_var.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

MALLOC_DECLARE(M_FTABLE);

extern "C" void mb_reclaim(void *);

namespace {

using ip6t::bytes;
using ip6t::errors;

constexpr int kParamProb = 4, kTimeExceeded = 3;

struct frag_spec {
  int off;        // bytes
  int len;        // data bytes
  bool more;
  uint8_t tclass = 0;
  bool destopts = false;  // an 8-byte destination-options header before the fragment header
  uint32_t ident = 0x1234;
  uint8_t src = 1;
};

// The datagram's payload: len bytes, each its own offset's low byte plus 3.
bytes payload(int len) {
  bytes p(static_cast<size_t>(len));
  for (int i = 0; i < len; i++) p[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 3);
  return p;
}

bytes fragment(const frag_spec &s, const bytes &data) {
  int ext = s.destopts ? 8 : 0;
  bytes b = ip6t::header(s.destopts ? 60 : 44, 64, static_cast<uint16_t>(ext + 8 + s.len), s.tclass, s.src);
  if (s.destopts) b.insert(b.end(), {44, 0, 1, 4, 0, 0, 0, 0});  // PadN
  uint16_t offlg = static_cast<uint16_t>(s.off | (s.more ? 1 : 0));
  b.insert(b.end(), {17, 0, static_cast<uint8_t>(offlg >> 8), static_cast<uint8_t>(offlg),
                     static_cast<uint8_t>(s.ident >> 24), static_cast<uint8_t>(s.ident >> 16),
                     static_cast<uint8_t>(s.ident >> 8), static_cast<uint8_t>(s.ident)});
  b.insert(b.end(), data.begin() + s.off, data.begin() + s.off + s.len);
  return b;
}

struct result {
  int rc;
  mbuf *m;
  int off;
};

result feed(const frag_spec &s, const bytes &data, std::vector<int> split = {}) {
  mbuf *m = ip6t::chain(fragment(s, data), split);
  int off = s.destopts ? 48 : 40;
  int rc = frag6_input(&m, &off, 44);
  return {rc, rc < 256 ? m : nullptr, off};
}

class frag6 : public ::testing::Test {
 protected:
  void SetUp() override {
    route_layer_start(true);  // IPv6 start-up readies reassembly
    saved_ = {ip6_maxfragpackets, ip6_maxfrags};
    ip6_maxfragpackets = ip6_maxfrags = 1000;
    errors().clear();
    before_ = ip6stat;
  }
  void TearDown() override {
    frag6_drain();
    ip6_maxfragpackets = saved_.first;
    ip6_maxfrags = saved_.second;
    EXPECT_EQ(kmem::blocks(M_FTABLE), 0);
  }
  uint64_t delta(uint64_t ip6stat::*f) const { return ip6stat.*f - before_.*f; }
  std::pair<int, int> saved_;
  struct ip6stat before_;
};

// The three fragments of a 40-byte datagram (16 + 16 + 8) in every order,
// one of them split across buffers, with and without an unfragmentable
// header: each order rebuilds the same datagram.
struct order_case {
  const char *name;
  std::vector<int> order;
  bool destopts;
  std::vector<int> first_split;
};

class frag6_order : public frag6, public ::testing::WithParamInterface<order_case> {};

TEST_P(frag6_order, RebuildsTheDatagram) {
  const order_case &c = GetParam();
  bytes data = payload(40);
  std::vector<frag_spec> f = {{0, 16, true}, {16, 16, true}, {32, 8, false}};
  result r{};
  for (size_t i = 0; i < c.order.size(); i++) {
    frag_spec s = f[static_cast<size_t>(c.order[i])];
    s.destopts = c.destopts;
    r = feed(s, data, s.off == 0 ? c.first_split : std::vector<int>{});
    if (i + 1 < c.order.size()) ASSERT_EQ(r.rc, IP6_PROTO_HELD) << i;
  }
  ASSERT_EQ(r.rc, 17);
  int hdr = c.destopts ? 48 : 40;
  EXPECT_EQ(r.off, hdr);
  bytes got = ip6t::flat(r.m);
  ASSERT_EQ(got.size(), static_cast<size_t>(hdr + 40));
  EXPECT_EQ(r.m->m_pkthdr.len, hdr + 40);
  EXPECT_EQ(got[4] << 8 | got[5], hdr - 40 + 40);  // payload length
  EXPECT_EQ(got[6], c.destopts ? 60 : 17);
  if (c.destopts) EXPECT_EQ(got[40], 17);  // the byte that named the fragment header
  EXPECT_EQ(bytes(got.begin() + hdr, got.end()), data);
  EXPECT_EQ(delta(&ip6stat::ip6s_reassembled), 1u);
  EXPECT_EQ(delta(&ip6stat::ip6s_fragments), 3u);
  m_freem(r.m);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, frag6_order,
    ::testing::Values(order_case{"InOrder", {0, 1, 2}, false, {}}, order_case{"Reverse", {2, 1, 0}, false, {}},
                      order_case{"MiddleFirst", {1, 2, 0}, false, {}},
                      order_case{"FirstIsAChain", {2, 0, 1}, false, {50, 7}},
                      order_case{"ReverseWithDestOpts", {2, 1, 0}, true, {}},
                      order_case{"InOrderWithDestOpts", {0, 1, 2}, true, {60}}),
    [](const auto &i) { return std::string(i.param.name); });

// Fragments that overlap a held one, or repeat it, are dropped and the held
// ones stay: the datagram still completes from the right pieces.
TEST_F(frag6, OverlapsAndDuplicatesDrop) {
  struct overlap_case {
    const char *name;
    frag_spec bad;
  };
  const overlap_case cases[] = {
      {"duplicate of the middle", {16, 16, true}},
      {"reaches into the next", {16, 24, true}},
      {"starts inside the previous", {8, 16, true}},
      {"covers the first", {0, 24, true}},
  };
  bytes data = payload(48);
  for (const overlap_case &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t dropped = ip6stat.ip6s_fragdropped;
    ASSERT_EQ(feed({0, 16, true}, data).rc, IP6_PROTO_HELD);
    ASSERT_EQ(feed({16, 16, true}, data).rc, IP6_PROTO_HELD);
    EXPECT_EQ(feed(c.bad, data).rc, IP6_PROTO_FAILED);
    EXPECT_EQ(ip6stat.ip6s_fragdropped, dropped + 1);
    result r = feed({32, 16, false}, data);
    ASSERT_EQ(r.rc, 17);
    bytes got = ip6t::flat(r.m);
    EXPECT_EQ(bytes(got.begin() + 40, got.end()), data);
    m_freem(r.m);
    frag6_drain();
  }
  EXPECT_TRUE(errors().empty());
}

// The errors of malformed fragments, each with its pointer.
TEST_F(frag6, MalformedFragmentsAreAnsweredWithTheirPointers) {
  bytes big = payload(65600);
  // A last fragment that takes the datagram past 65535 bytes points at its
  // fragment-offset field (40 + 2).
  EXPECT_EQ(feed({65528, 8, false}, big).rc, IP6_PROTO_FAILED);
  // A non-last fragment not a multiple of 8 long points at the payload length.
  EXPECT_EQ(feed({0, 12, true}, big).rc, IP6_PROTO_FAILED);
  // A payload length of 0 points at the fragment header.
  mbuf *m = ip6t::chain(fragment({0, 8, true}, big));
  m->m_data[4] = m->m_data[5] = 0;
  int off = 40;
  EXPECT_EQ(frag6_input(&m, &off, 44), IP6_PROTO_FAILED);
  ASSERT_EQ(errors().size(), 3u);
  EXPECT_EQ(std::make_tuple(errors()[0].type, errors()[0].code, errors()[0].param), std::make_tuple(kParamProb, 0, 42u));
  EXPECT_EQ(std::make_tuple(errors()[1].type, errors()[1].code, errors()[1].param), std::make_tuple(kParamProb, 0, 4u));
  EXPECT_EQ(std::make_tuple(errors()[2].type, errors()[2].code, errors()[2].param), std::make_tuple(kParamProb, 0, 40u));
  // The longest datagram still fits: a last fragment ending at 65535 is held.
  EXPECT_EQ(feed({65520, 15, false}, big).rc, IP6_PROTO_HELD);
}

// A fragment held before the first one arrives is answered once the first
// shows that the unfragmentable part takes it past 65535 bytes.
TEST_F(frag6, FirstFragmentRevealsAnOverrun) {
  bytes big = payload(65600);
  ASSERT_EQ(feed({65512, 16, false}, big).rc, IP6_PROTO_HELD);  // 65528: fits while the part is unknown
  frag_spec first{0, 16, true};
  first.destopts = true;  // 8 bytes of unfragmentable part: 8 + 65528 > 65535
  EXPECT_EQ(feed(first, big).rc, IP6_PROTO_HELD);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].type, kParamProb);
  EXPECT_EQ(errors()[0].param, 42u);  // its data offset 48, less 6
}

// A datagram missing a piece times out after 120 slow ticks; only a held
// first fragment is answered (time exceeded, reassembly).
TEST_F(frag6, TimesOutAfter120Ticks) {
  bytes data = payload(32);
  ASSERT_EQ(feed({0, 16, true, 0, false, 1}, data).rc, IP6_PROTO_HELD);
  ASSERT_EQ(feed({16, 16, false, 0, false, 2}, data).rc, IP6_PROTO_HELD);
  for (int i = 0; i < 119; i++) frag6_slowtimo();
  EXPECT_EQ(delta(&ip6stat::ip6s_fragtimeout), 0u);
  frag6_slowtimo();
  EXPECT_EQ(delta(&ip6stat::ip6s_fragtimeout), 2u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].type, kTimeExceeded);
  EXPECT_EQ(errors()[0].code, 1);
  EXPECT_EQ(errors()[0].packet.size(), 40u + 8 + 16);
}

// Congestion marks: the first held fragment's field decides what joins.
TEST_F(frag6, CongestionMarkRules) {
  struct ecn_case {
    uint8_t first, next;
    bool joins;
    uint8_t result;  // ECN field of the rebuilt header
  };
  const ecn_case cases[] = {
      {0, 0, true, 0}, {0, 3, false, 0}, {1, 0, false, 1}, {2, 0, false, 2},
      {1, 3, true, 3}, {2, 3, true, 3},  {2, 1, true, 2},  {3, 0, false, 3},
  };
  bytes data = payload(24);
  for (const ecn_case &c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.first) << " then " << int(c.next));
    ASSERT_EQ(feed({0, 16, true, c.first}, data).rc, IP6_PROTO_HELD);
    result r = feed({16, 8, false, c.next}, data);
    if (!c.joins) {
      EXPECT_EQ(r.rc, IP6_PROTO_FAILED);
      frag6_drain();
      continue;
    }
    ASSERT_EQ(r.rc, 17);
    EXPECT_EQ((r.m->m_data[1] >> 4) & 3, c.result);
    m_freem(r.m);
  }
}

// The limits: 0 queues refuse every new datagram, -1 takes any number,
// and the slow timer brings the number down to the limit oldest first.
TEST_F(frag6, QueueLimits) {
  bytes data = payload(16);
  int zero = 0;
  size_t got = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.maxfragpackets", nullptr, nullptr, &zero, sizeof zero, &got, 0),
            0);
  ASSERT_EQ(ip6_maxfragpackets, 0);
  EXPECT_EQ(feed({0, 8, true}, data).rc, IP6_PROTO_FAILED);
  EXPECT_EQ(delta(&ip6stat::ip6s_fragdropped), 1u);

  ip6_maxfragpackets = -1;
  for (uint32_t id = 0; id < 300; id++) ASSERT_EQ(feed({0, 8, true, 0, false, id}, data).rc, IP6_PROTO_HELD);
  frag6_slowtimo();
  EXPECT_EQ(delta(&ip6stat::ip6s_fragoverflow), 0u);

  ip6_maxfragpackets = 2;
  frag6_slowtimo();
  EXPECT_EQ(delta(&ip6stat::ip6s_fragoverflow), 298u);
  // The two newest are the ones left: they complete.
  for (uint32_t id : {299u, 298u}) {
    result r = feed({8, 8, false, 0, false, id}, data);
    EXPECT_EQ(r.rc, 17) << id;
    m_freem(r.m);
  }
  ip6_maxfragpackets = 1000;
  ip6_maxfrags = 1;
  ASSERT_EQ(feed({0, 8, true}, data).rc, IP6_PROTO_HELD);
  EXPECT_EQ(feed({0, 8, true, 0, false, 9}, data).rc, IP6_PROTO_FAILED);
}

// The mbuf zones' low-memory reclaim reaches reassembly: every queue goes.
TEST_F(frag6, LowMemoryReclaimDrains) {
  bytes data = payload(16);
  for (uint32_t id = 0; id < 3; id++) ASSERT_EQ(feed({8, 8, false, 0, false, id}, data).rc, IP6_PROTO_HELD);
  mb_reclaim(nullptr);
  EXPECT_EQ(delta(&ip6stat::ip6s_fragdropped), 3u);
  EXPECT_EQ(kmem::blocks(M_FTABLE), 0);
}

// Allocation failures drop the fragment and count it.
TEST_F(frag6, AllocationFailuresDrop) {
  bytes data = payload(16);
  for (int nth : {1, 2}) {
    kmem::fail_once(nth);
    EXPECT_EQ(feed({0, 8, true}, data).rc, IP6_PROTO_FAILED) << nth;
    kmem::fail_once(0);
    frag6_drain();
  }
  EXPECT_GE(delta(&ip6stat::ip6s_fragdropped), 2u);
}

}  // namespace
