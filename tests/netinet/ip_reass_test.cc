// IPv4 reassembly: fragments in and out of order, overlapping and
// duplicated, in buffers of every shape; the fragment and queue limits, the
// queue-limit sysctl, expiry by the slow timer, the drain and the too-long
// datagram. Every case ends with no queue and no buffer left over.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "inet_start.h"
#include "kmem_hooks.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "vm/uma_int.h"

namespace {

using bytes = std::vector<uint8_t>;

// How a fragment's bytes are laid out in buffers, as different drivers and
// link layers leave them.
enum class shape { plain, roomy, cluster, pieces };
constexpr shape kShapes[] = {shape::plain, shape::roomy, shape::cluster, shape::pieces};

int64_t buffers_held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust); }

struct mbuf *buffer(bool head, bool cluster) {
  struct mbuf *m = head ? m_gethead(M_NOWAIT, MT_DATA) : m_getone(M_NOWAIT, MT_DATA);
  if (cluster) m_addclust(m, M_NOWAIT);
  if (head) m->m_pkthdr.len = 0;
  m->m_len = 0;
  return m;
}

int capacity(struct mbuf *m) {
  return (m->m_flags & M_EXT) ? static_cast<int>(m->m_ext.ext_buf + m->m_ext.ext_size - m->m_data)
                              : static_cast<int>(M_DATAEND(m) - m->m_data);
}

struct mbuf *to_chain(const bytes &b, shape s) {
  struct mbuf *top = buffer(true, s == shape::cluster);
  if (s == shape::roomy) top->m_data += 64;
  struct mbuf *m = top;
  size_t at = 0;
  while (at < b.size()) {
    int room = capacity(m) - m->m_len;
    if (s == shape::pieces) room = std::min(room, 20 + static_cast<int>(at % 13));
    if (room <= 0) {
      m->m_next = buffer(false, s == shape::cluster || b.size() - at > 200);
      m = m->m_next;
      continue;
    }
    int n = std::min(room, static_cast<int>(b.size() - at));
    memcpy(m->m_data + m->m_len, b.data() + at, static_cast<size_t>(n));
    m->m_len += n;
    at += static_cast<size_t>(n);
    if (s == shape::pieces && at < b.size()) {
      m->m_next = buffer(false, false);
      m = m->m_next;
    }
  }
  top->m_pkthdr.len = static_cast<int32_t>(b.size());
  return top;
}

bytes from_chain(struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  EXPECT_EQ(m_length(m, nullptr), b.size());
  return b;
}

// A datagram: header (20 bytes, or 24 with a no-op option row) and data.
struct datagram {
  bytes hdr;
  bytes data;
  // The datagram as reassembly gives it back: whole length, no fragment field.
  bytes whole() const {
    bytes w = hdr;
    w.insert(w.end(), data.begin(), data.end());
    size_t total = w.size();
    w[2] = static_cast<uint8_t>(total >> 8);
    w[3] = static_cast<uint8_t>(total);
    w[6] = w[7] = 0;
    return w;
  }
};

datagram make_datagram(uint16_t id, uint8_t proto, size_t len, uint32_t seed, int hlen = 20) {
  datagram d;
  d.hdr.assign(static_cast<size_t>(hlen), 0);
  d.hdr[0] = static_cast<uint8_t>(0x40 | hlen / 4);
  d.hdr[4] = static_cast<uint8_t>(id >> 8);
  d.hdr[5] = static_cast<uint8_t>(id);
  d.hdr[8] = 64;
  d.hdr[9] = proto;
  const uint8_t addrs[8] = {192, 0, 2, 1, 198, 51, 100, 7};
  memcpy(d.hdr.data() + 12, addrs, 8);
  for (int i = 20; i < hlen; i++) d.hdr[static_cast<size_t>(i)] = 1;
  std::mt19937 rng(seed);
  for (size_t i = 0; i < len; i++) d.data.push_back(static_cast<uint8_t>(rng()));
  return d;
}

// The fragment of `d` carrying data bytes [off, off + len); the first
// keeps the datagram's options, later ones carry a 20-byte header.
struct mbuf *fragment(const datagram &d, size_t off, size_t len, shape s = shape::plain) {
  bytes f(d.hdr.begin(), off == 0 ? d.hdr.end() : d.hdr.begin() + 20);
  if (off != 0) f[0] = 0x45;
  f.insert(f.end(), d.data.begin() + static_cast<long>(off), d.data.begin() + static_cast<long>(off + len));
  size_t total = f.size();
  f[2] = static_cast<uint8_t>(total >> 8);
  f[3] = static_cast<uint8_t>(total);
  uint16_t field = static_cast<uint16_t>(off / 8 | (off + len < d.data.size() ? 0x2000 : 0));
  f[6] = static_cast<uint8_t>(field >> 8);
  f[7] = static_cast<uint8_t>(field);
  return to_chain(f, s);
}

int header_len(struct mbuf *m) {
  uint8_t b;
  m_copydata(m, 0, 1, &b);
  return (b & 0xf) * 4;
}

// Hands a fragment to reassembly; the datagram's bytes when it completes.
bool feed(struct mbuf *m, bytes *out = nullptr) {
  struct mbuf *r = ip_reass(m, header_len(m));
  if (r == nullptr) return false;
  if (out != nullptr) *out = from_chain(r);
  m_freem(r);
  return true;
}

int sysctl_int(const char *name, int *old, const int *set) {
  size_t len = sizeof *old;
  return kernel_sysctlbyname(nullptr, name, old, old != nullptr ? &len : nullptr, const_cast<int *>(set),
                             set != nullptr ? sizeof *set : 0, nullptr, 0);
}

class ip_reass : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    saved_max_ = maxnipq;
    saved_per_ = maxfragsperpacket;
    saved_frags_ = ip_maxfrags;
    maxnipq = 64;
    maxfragsperpacket = 16;
    maxnipq_update();
    memset(&ipstat, 0, sizeof ipstat);
    held_ = buffers_held();
    queues_ = uma_zone_in_use(ipq_zone);
  }
  void TearDown() override {
    ip_drain();
    EXPECT_EQ(nipq, 0);
    EXPECT_EQ(uma_zone_in_use(ipq_zone), queues_);
    EXPECT_EQ(buffers_held(), held_) << "buffers left over";
    maxnipq = saved_max_;
    EXPECT_EQ(ip_nfrags, 0);
    maxfragsperpacket = saved_per_;
    ip_maxfrags = saved_frags_;
    maxnipq_update();
  }
  int saved_max_ = 0, saved_per_ = 0, saved_frags_ = 0;
  int64_t held_ = 0, queues_ = 0;
};

TEST_F(ip_reass, ReverseOrderCompletesOnTheLastMergeInEveryBufferShape) {
  for (shape s : kShapes) {
    for (int hlen : {20, 24}) {
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(s) << " header " << hlen);
      memset(&ipstat, 0, sizeof ipstat);
      datagram d = make_datagram(0x1234, 17, 3000, 7, hlen);
      bytes out;
      const size_t cuts[] = {0, 1480, 2960, 3000};
      for (int i = 2; i > 0; i--) {
        EXPECT_FALSE(feed(fragment(d, cuts[i], cuts[i + 1] - cuts[i], s)));
        EXPECT_EQ(nipq, 1);
      }
      ASSERT_TRUE(feed(fragment(d, 0, 1480, s), &out));
      EXPECT_EQ(out, d.whole());
      EXPECT_EQ(nipq, 0);
      EXPECT_EQ(ipstat.ips_fragments, 3u);
      EXPECT_EQ(ipstat.ips_reassembled, 1u);
      EXPECT_EQ(ipstat.ips_fragdropped, 0u);
    }
  }
}

TEST_F(ip_reass, CoveredDuplicatesAreDroppedAndOverlapsTrimmed) {
  datagram d = make_datagram(7, 6, 64, 3);
  EXPECT_FALSE(feed(fragment(d, 0, 32)));
  EXPECT_FALSE(feed(fragment(d, 8, 16)));  // wholly inside the first block
  EXPECT_EQ(ipstat.ips_fragdropped, 1u);
  EXPECT_FALSE(feed(fragment(d, 48, 8)));
  // Overlaps the first block's end and runs into the second: both merge.
  EXPECT_FALSE(feed(fragment(d, 24, 32)));
  bytes out;
  ASSERT_TRUE(feed(fragment(d, 40, 24), &out));
  EXPECT_EQ(out, d.whole());
  EXPECT_EQ(ipstat.ips_fragdropped, 1u);
  EXPECT_EQ(ipstat.ips_fragments, 5u);
}

TEST_F(ip_reass, OnlyTheFirstFragmentsTagsTravelWithTheDatagram) {
  int64_t tags0 = kmem::bytes(M_PACKET_TAGS);
  datagram d = make_datagram(8, 17, 48, 9);
  auto tagged = [](struct mbuf *m, int type) {
    struct m_tag *t = m_tag_alloc(0, type, 4, M_NOWAIT);
    t->mt_next = m->m_pkthdr.tags;
    m->m_pkthdr.tags = t;
    return m;
  };
  EXPECT_FALSE(feed(tagged(fragment(d, 16, 16), 2)));
  EXPECT_FALSE(feed(tagged(fragment(d, 0, 16), 1)));
  struct mbuf *m = ::ip_reass(tagged(fragment(d, 32, 16, shape::roomy), 3), 20);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m_tag_locate(m, 0, 1, nullptr), nullptr);
  EXPECT_EQ(m_tag_locate(m, 0, 2, nullptr), nullptr);
  EXPECT_EQ(m_tag_locate(m, 0, 3, nullptr), nullptr);
  m_freem(m);
  EXPECT_EQ(kmem::bytes(M_PACKET_TAGS), tags0);
}

TEST_F(ip_reass, ARepeatedFirstFragmentGivesTheHeader) {
  datagram d = make_datagram(9, 17, 40, 5, 24);
  EXPECT_FALSE(feed(fragment(d, 0, 16)));
  datagram again = d;
  again.hdr[8] = 33;  // a later copy, with a different TTL and no options
  again.hdr.resize(20);
  again.hdr[0] = 0x45;
  EXPECT_FALSE(feed(fragment(again, 0, 24)));
  bytes out;
  ASSERT_TRUE(feed(fragment(d, 24, 16), &out));
  EXPECT_EQ(out, again.whole());
}

TEST_F(ip_reass, FragmentsWithoutUsableDataAreDropped) {
  struct row {
    const char *what;
    size_t data;
    bool more;
    bool dropped;
  };
  const row rows[] = {
      {"1001 bytes, more to come", 1001, true, true},
      {"no data", 0, true, true},
      {"no data, last", 0, false, true},
      {"1001 bytes, last", 1001, false, false},
      {"1000 bytes, more to come", 1000, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    memset(&ipstat, 0, sizeof ipstat);
    datagram d = make_datagram(11, 17, 2008, 1);
    // A later piece, so that nothing completes.
    struct mbuf *m = fragment(d, 8, r.data);
    uint8_t field[2] = {static_cast<uint8_t>(r.more ? 0x20 : 0), 1};
    m_copyback(m, 6, 2, field);
    EXPECT_FALSE(feed(m));
    EXPECT_EQ(ipstat.ips_fragments, 1u);
    EXPECT_EQ(ipstat.ips_fragdropped, r.dropped ? 1u : 0u);
    EXPECT_EQ(nipq, r.dropped ? 0 : 1);
    ip_drain();
  }
}

TEST_F(ip_reass, TheFragmentAboveTheLimitDropsTheDatagram) {
  datagram d = make_datagram(21, 17, 8 * 40, 2);
  for (int i = 0; i < 16; i++) EXPECT_FALSE(feed(fragment(d, 16 * static_cast<size_t>(i) + 8, 8)));
  EXPECT_EQ(nipq, 1);
  EXPECT_EQ(ipstat.ips_fragdropped, 0u);
  EXPECT_FALSE(feed(fragment(d, 16 * 16 + 8, 8)));
  EXPECT_EQ(nipq, 0);
  EXPECT_EQ(ipstat.ips_fragdropped, 17u);
  // Pieces that join a block count as well: 17 in order make one block,
  // and yet the 17th drops the datagram, which would otherwise hold any
  // number of buffers without ever completing.
  memset(&ipstat, 0, sizeof ipstat);
  for (int i = 1; i < 17; i++) EXPECT_FALSE(feed(fragment(d, 8 * static_cast<size_t>(i), 8)));
  EXPECT_EQ(nipq, 1);
  EXPECT_EQ(ip_nfrags, 16);
  EXPECT_EQ(ipstat.ips_fragdropped, 0u);
  EXPECT_FALSE(feed(fragment(d, 8 * 17, 8)));
  EXPECT_EQ(nipq, 0);
  EXPECT_EQ(ip_nfrags, 0);
  EXPECT_EQ(ipstat.ips_fragdropped, 17u);
  // Fragments swallowed whole by a merge no longer count: at limit 4, two
  // fragments covered by a third leave one, and the six that follow the
  // first two complete the datagram.
  maxfragsperpacket = 4;
  memset(&ipstat, 0, sizeof ipstat);
  EXPECT_FALSE(feed(fragment(d, 8, 8)));
  EXPECT_FALSE(feed(fragment(d, 32, 8)));
  EXPECT_FALSE(feed(fragment(d, 0, 48)));
  EXPECT_FALSE(feed(fragment(d, 64, 8)));
  EXPECT_FALSE(feed(fragment(d, 56, 8)));
  EXPECT_EQ(nipq, 1);
  EXPECT_TRUE(feed(fragment(d, 48, d.data.size() - 48)));
  EXPECT_EQ(ipstat.ips_fragdropped, 0u);
  EXPECT_EQ(ipstat.ips_reassembled, 1u);
}

TEST_F(ip_reass, MaxfragpacketsZeroDropsEveryFragmentMinusOneLiftsTheLimit) {
  int old = 0;
  const int zero = 0, unlimited = -1, bad = -2, some = 40;
  ASSERT_EQ(sysctl_int("net.inet.ip.maxfragpackets", &old, &zero), 0);
  EXPECT_EQ(old, 64);
  datagram d = make_datagram(31, 17, 64, 4);
  EXPECT_EQ(ip_input(nullptr, fragment(d, 0, 32), 0), 0);
  EXPECT_EQ(nipq, 0);
  EXPECT_EQ(ipstat.ips_fragments, 1u);
  EXPECT_EQ(ipstat.ips_fragdropped, 1u);

  EXPECT_EQ(sysctl_int("net.inet.ip.maxfragpackets", nullptr, &bad), EINVAL);
  EXPECT_EQ(maxnipq, 0);
  ASSERT_EQ(sysctl_int("net.inet.ip.maxfragpackets", nullptr, &unlimited), 0);
  EXPECT_EQ(maxnipq, -1);
  for (uint16_t id = 0; id < 300; id++) EXPECT_FALSE(feed(fragment(make_datagram(id, 17, 64, id), 0, 32)));
  EXPECT_EQ(nipq, 300);
  EXPECT_EQ(ipstat.ips_fragqdrop, 0u);
  int count = 0;
  ASSERT_EQ(sysctl_int("net.inet.ip.fragpackets", &count, nullptr), 0);
  EXPECT_EQ(count, 300);
  ip_slowtimo();  // no limit to trim to
  EXPECT_EQ(nipq, 300);
  ASSERT_EQ(sysctl_int("net.inet.ip.maxfragpackets", nullptr, &some), 0);
  ip_slowtimo();
  EXPECT_EQ(nipq, 40);
  EXPECT_EQ(ipstat.ips_fragdropped, 1u + 260u);
}

TEST_F(ip_reass, TheOldestQueueMakesRoomAboveTheLimit) {
  maxnipq = 3;
  maxnipq_update();
  for (uint16_t id = 1; id <= 5; id++) EXPECT_FALSE(feed(fragment(make_datagram(id, 17, 64, id), 0, 32)));
  // The fourth queue takes nipq above 3; the fifth evicts the first.
  EXPECT_EQ(ipstat.ips_fragqdrop, 1u);
  EXPECT_EQ(nipq, 4);
  EXPECT_FALSE(feed(fragment(make_datagram(1, 17, 64, 1), 32, 32)));  // its first half is gone
  EXPECT_TRUE(feed(fragment(make_datagram(5, 17, 64, 5), 32, 32)));
  EXPECT_EQ(ipstat.ips_fragqdrop, 2u);
}

TEST_F(ip_reass, AQueueExpiresOnceSixtySecondsAfterItsCreation) {
  time_t saved = time_uptime;
  time_uptime = 1000;
  datagram d = make_datagram(41, 17, 64, 6);
  EXPECT_FALSE(feed(fragment(d, 0, 32)));
  time_uptime = 1030;
  EXPECT_FALSE(feed(fragment(make_datagram(42, 17, 64, 6), 0, 32)));
  time_uptime = 1059;
  ip_slowtimo();
  EXPECT_EQ(nipq, 2);
  time_uptime = 1060;
  ip_slowtimo();
  EXPECT_EQ(nipq, 1);
  EXPECT_EQ(ipstat.ips_fragtimeout, 1u);
  ip_slowtimo();
  EXPECT_EQ(ipstat.ips_fragtimeout, 1u);
  // The late piece starts a fresh queue instead of completing the old one.
  EXPECT_FALSE(feed(fragment(d, 32, 32)));
  time_uptime = 1090;
  ip_slowtimo();
  EXPECT_EQ(ipstat.ips_fragtimeout, 2u);
  EXPECT_EQ(nipq, 1);
  EXPECT_EQ(ipstat.ips_fragdropped, 0u);
  time_uptime = saved;
}

// A fragment that ends past 65535 bytes can belong to no datagram: it is
// refused on arrival instead of being held until the datagram completes.
// One that ends at 65535 is taken.
TEST_F(ip_reass, AFragmentEndingPast65535BytesIsRefusedOnArrival) {
  datagram d = make_datagram(51, 17, 65512 + 104, 8);
  EXPECT_FALSE(feed(fragment(d, 65512, 104, shape::cluster)));
  EXPECT_EQ(nipq, 0) << "nothing held";
  EXPECT_EQ(ipstat.ips_fragdropped, 1u);
  EXPECT_FALSE(feed(fragment(d, 0, 65512, shape::cluster)));
  EXPECT_EQ(nipq, 1);
  ip_drain();
  memset(&ipstat, 0, sizeof ipstat);
  datagram most = make_datagram(52, 17, 65535 - 20, 9);
  maxfragsperpacket = 100;
  for (size_t off = 0; off < most.data.size(); off += 1480)
    if (off + 1480 < most.data.size()) EXPECT_FALSE(feed(fragment(most, off, 1480, shape::cluster)));
  bytes out;
  const size_t last = most.data.size() / 1480 * 1480;
  ASSERT_TRUE(feed(fragment(most, last, most.data.size() - last, shape::cluster), &out));
  EXPECT_EQ(out, most.whole());
  EXPECT_EQ(ipstat.ips_fragdropped, 0u);
}

// All queues together hold at most net.inet.ip.maxfrags fragments: past
// it a fragment is refused and counted, whichever datagram it belongs to,
// until completions, the drain or expiry give room back. -1 lifts the bound.
TEST_F(ip_reass, AllQueuesTogetherHoldAtMostMaxfragsFragments) {
  int old = 0;
  const int four = 4, unlimited = -1;
  ASSERT_EQ(sysctl_int("net.inet.ip.maxfrags", &old, &four), 0);
  EXPECT_GT(old, 0) << "a bound by default";
  datagram a = make_datagram(61, 17, 64, 1), b = make_datagram(62, 17, 64, 2);
  EXPECT_FALSE(feed(fragment(a, 0, 8)));
  EXPECT_FALSE(feed(fragment(a, 16, 8)));
  EXPECT_FALSE(feed(fragment(b, 0, 8)));
  EXPECT_FALSE(feed(fragment(b, 16, 8)));
  int held = 0;
  ASSERT_EQ(sysctl_int("net.inet.ip.frags", &held, nullptr), 0);
  EXPECT_EQ(held, 4);
  EXPECT_FALSE(feed(fragment(b, 8, 8)));
  EXPECT_FALSE(feed(fragment(make_datagram(63, 17, 64, 3), 0, 8)));
  EXPECT_EQ(ipstat.ips_fragdropped, 2u);
  EXPECT_EQ(nipq, 2) << "a refused fragment makes no queue";
  ip_drain();
  EXPECT_EQ(ip_nfrags, 0);
  bytes out;
  EXPECT_FALSE(feed(fragment(a, 0, 32)));
  EXPECT_TRUE(feed(fragment(a, 32, 32), &out)) << "room again";
  EXPECT_EQ(out, a.whole());
  ASSERT_EQ(sysctl_int("net.inet.ip.maxfrags", nullptr, &unlimited), 0);
  maxfragsperpacket = 100;
  for (size_t off = 0; off < 56; off += 8) EXPECT_FALSE(feed(fragment(b, off, 8)));
  EXPECT_EQ(ip_nfrags, 7);
}

// A fragment of a few bytes that arrived in a cluster does not keep it
// while it waits: 16 queues of such fragments hold no cluster at all, and
// the datagrams still come out whole.
TEST_F(ip_reass, SmallFragmentsGiveTheirClustersBack) {
  std::vector<datagram> dgs;
  const int64_t clusters = uma_zone_in_use(zone_clust);
  for (uint16_t id = 0; id < 16; id++) {
    dgs.push_back(make_datagram(static_cast<uint16_t>(70 + id), 17, 48, id));
    EXPECT_FALSE(feed(fragment(dgs.back(), 0, 16, shape::cluster)));
    EXPECT_FALSE(feed(fragment(dgs.back(), 32, 16, shape::cluster)));
  }
  EXPECT_EQ(uma_zone_in_use(zone_clust), clusters);
  for (datagram &d : dgs) {
    bytes out;
    ASSERT_TRUE(feed(fragment(d, 16, 16, shape::cluster), &out));
    EXPECT_EQ(out, d.whole());
  }
}

TEST_F(ip_reass, TheDrainFreesEveryQueueCountingItsBlocks) {
  for (uint16_t id = 1; id <= 4; id++) {
    datagram d = make_datagram(id, 6, 64, id);
    EXPECT_FALSE(feed(fragment(d, 0, 8)));
    EXPECT_FALSE(feed(fragment(d, 24, 8)));
  }
  EXPECT_EQ(nipq, 4);
  ip_drain();
  EXPECT_EQ(nipq, 0);
  EXPECT_EQ(ipstat.ips_fragdropped, 8u);
}

// Several datagrams at once, sharing identifications across protocols, each
// cut into random overlapping pieces that cover it, the pieces of all shuffled
// together: every datagram comes out whole, once, with its own bytes.
TEST_F(ip_reass, RandomPiecesInRandomOrderReassembleToTheSameBytes) {
  maxfragsperpacket = 1000;
  std::mt19937 rng(20261218);
  for (int round = 0; round < 40; round++) {
    struct piece {
      size_t dg, off, len;
    };
    std::vector<datagram> dgs;
    std::vector<piece> pieces;
    for (size_t k = 0; k < 6; k++) {
      size_t len = 1 + rng() % 5000;
      dgs.push_back(make_datagram(static_cast<uint16_t>(round), static_cast<uint8_t>(k), len,
                                  static_cast<uint32_t>(rng()), rng() % 2 ? 20 : 24));
      // Cover [0, len) with pieces starting on 8-byte bounds, some
      // overlapping their neighbours, plus a few duplicates.
      size_t at = 0;
      while (at < len) {
        size_t back = at >= 8 && rng() % 3 == 0 ? 8 * (1 + rng() % std::min<size_t>(at / 8, 4)) : 0;
        size_t start = at - back;
        size_t n = 8 * (1 + rng() % 200);
        if (start + n >= len) n = len - start;
        pieces.push_back({k, start, n});
        if (rng() % 8 == 0) pieces.push_back({k, start, n});
        at = start + n;
      }
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    std::vector<int> done(dgs.size(), 0);
    for (const piece &p : pieces) {
      bytes out;
      shape s = kShapes[rng() % 4];
      if (!feed(fragment(dgs[p.dg], p.off, p.len, s), &out)) continue;
      done[p.dg]++;
      ASSERT_EQ(out, dgs[p.dg].whole()) << "round " << round << " datagram " << p.dg;
    }
    // Pieces left after a completion opened queues of their own.
    ip_drain();
    for (size_t k = 0; k < dgs.size(); k++) EXPECT_GE(done[k], 1) << "round " << round << " datagram " << k;
  }
}

}  // namespace
