// CLNP segmentation into link frames and reassembly of the segments,
// whatever order they arrive in, with the slow timer ageing what never
// completes; every shortage leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "kmem_hooks.h"
#include "mbuf_support.h"
#include "netiso/clnp.h"
#include "netiso/iso_chksum.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

using mbt::bytes;
using mbt::PLAIN;

// A data PDU: 10-octet addresses, the segmentation part, padding to hlen.
std::vector<uint8_t> pdu(int hlen, int datalen, uint8_t type = CNF_SEG_OK | CNF_ERR_OK | CLNP_DT, uint8_t ttl = 30,
                         uint16_t id = 0x1234) {
  std::vector<uint8_t> p(hlen + datalen);
  p[0] = ISO8473_CLNP;
  p[1] = static_cast<uint8_t>(hlen);
  p[2] = 1;
  p[3] = ttl;
  p[4] = type;
  p[5] = static_cast<uint8_t>((hlen + datalen) >> 8);
  p[6] = static_cast<uint8_t>(hlen + datalen);
  p[9] = 10;
  for (int i = 0; i < 10; i++) p[10 + i] = static_cast<uint8_t>(0x49 + i);
  p[20] = 10;
  for (int i = 0; i < 10; i++) p[21 + i] = static_cast<uint8_t>(0x39 + i);
  p[31] = static_cast<uint8_t>(id >> 8);
  p[32] = static_cast<uint8_t>(id);
  p[35] = static_cast<uint8_t>((hlen + datalen) >> 8);
  p[36] = static_cast<uint8_t>(hlen + datalen);
  if (hlen > 37) {  // padding option
    p[37] = 0xcc;
    p[38] = static_cast<uint8_t>(hlen - 39);
  }
  auto data = mbt::pattern(datalen, 11);
  std::copy(data.begin(), data.end(), p.begin() + hlen);
  return p;
}

constexpr int kSegOff = 33;  // segment offset field in the headers above

int get16(const std::vector<uint8_t> &b, int at) { return b[at] << 8 | b[at + 1]; }

iso_addr addr_at(const std::vector<uint8_t> &p, int at) {
  iso_addr a{};
  a.isoa_len = p[at];
  std::memcpy(a.isoa_genaddr, &p[at + 1], a.isoa_len);
  return a;
}

struct frame {
  std::vector<uint8_t> b;
};

std::vector<frame> frames_of(mbuf *list) {
  std::vector<frame> out;
  for (mbuf *m = list; m != nullptr; m = m->m_nextpkt) out.push_back({bytes(m)});
  return out;
}

void free_frames(mbuf *list) {
  while (list != nullptr) {
    mbuf *next = list->m_nextpkt;
    list->m_nextpkt = nullptr;
    m_freem(list);
    list = next;
  }
}

class clnp_segments : public mbt::MbufTest {
 protected:
  int64_t temp_start_ = 0;
  uint32_t stat_start_[CLNP_STAT_COUNT];
  void SetUp() override {
    mbt::MbufTest::SetUp();
    temp_start_ = kmem::blocks(M_TEMP);
    std::memcpy(stat_start_, clnp_stat, sizeof(clnp_stat));
  }
  void TearDown() override {
    clnp_drain();
    EXPECT_EQ(kmem::blocks(M_TEMP), temp_start_);
    mbt::MbufTest::TearDown();
  }
  uint32_t moved(int i) const { return clnp_stat[i] - stat_start_[i]; }

  // A received segment: a frame of the list without its link header.
  static mbuf *segment(const std::vector<uint8_t> &b, int strip) {
    std::vector<uint8_t> s(b.begin() + strip, b.end());
    return mbt::build({{PLAIN, static_cast<int>(s.size())}}, s);
  }
  static mbuf *reass(mbuf *m) {
    auto b = bytes(m);
    iso_addr dst = addr_at(b, 9), src = addr_at(b, 20);
    clnp_segment seg{static_cast<uint16_t>(get16(b, 31)), static_cast<uint16_t>(get16(b, 33)),
                     static_cast<uint16_t>(get16(b, 35))};
    return clnp_reass(m, &src, &dst, &seg);
  }
};

const uint8_t kLink[3] = {0xfe, 0xfe, 0x03};

TEST_F(clnp_segments, Mtu60Header40MakesSevenSegmentsThatReassemble) {
  auto p = pdu(40, 100);
  // The data lies in a cluster and a plain buffer, cut inside a segment.
  mbuf *m = mbt::build({{PLAIN, 50}, {mbt::CLUSTER, 50}, {PLAIN, 40}}, p);
  m->m_pkthdr.nh_idx = 77;
  mbuf *list = nullptr;
  ASSERT_EQ(clnp_fragment(m, 0, 60, 3, kLink, &list), 0);
  auto fr = frames_of(list);
  ASSERT_EQ(fr.size(), 7u);
  for (size_t i = 0; i < fr.size(); i++) {
    auto &b = fr[i].b;
    int data = i < 6 ? 16 : 4;
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 3), std::vector<uint8_t>(kLink, kLink + 3));
    ASSERT_EQ(b.size(), 3u + 40 + data);
    std::vector<uint8_t> h(b.begin() + 3, b.begin() + 43);
    EXPECT_EQ(get16(h, CLNP_SEGLEN), 40 + data);
    EXPECT_EQ(get16(h, kSegOff), static_cast<int>(16 * i));
    EXPECT_EQ(get16(h, 35), 140);  // the total length stays
    EXPECT_EQ((h[CLNP_TYPE] & CNF_MORE_SEGS) != 0, i < 6);
    mbuf *hm = mbt::build({{PLAIN, 40}}, h);
    EXPECT_EQ(iso_check_csum(hm, 40), 0);
    m_freem(hm);
    EXPECT_TRUE(std::equal(b.begin() + 43, b.end(), p.begin() + 40 + 16 * i));
  }
  for (mbuf *f = list; f != nullptr; f = f->m_nextpkt) EXPECT_EQ(f->m_pkthdr.nh_idx, 77u);
  EXPECT_EQ(moved(cns_fragmented), 1u);
  EXPECT_EQ(moved(cns_fragments), 7u);

  // Back together in reverse order: the header is the first seen one's
  // (the last segment's), with the total length as its segment length.
  mbuf *whole = nullptr;
  for (int i = 6; i >= 0; i--) {
    ASSERT_EQ(whole, nullptr);
    whole = reass(segment(fr[i].b, 3));
  }
  ASSERT_NE(whole, nullptr);
  auto r = bytes(whole);
  ASSERT_EQ(r.size(), 140u);
  EXPECT_EQ(whole->m_pkthdr.len, 140);
  EXPECT_EQ(get16(r, CLNP_SEGLEN), 140);
  EXPECT_EQ(get16(r, kSegOff), 96);
  EXPECT_EQ(r[CLNP_TYPE] & CNF_MORE_SEGS, 0);
  EXPECT_TRUE(std::equal(r.begin() + 40, r.end(), p.begin() + 40));
  EXPECT_EQ(moved(cns_reassembled), 0u) << "local delivery counts the whole PDU, not the reassembly";
  m_freem(whole);
  free_frames(list);
}

TEST_F(clnp_segments, FlagsAndRefusals) {
  // Checksum 0 on request; no link header.
  auto p = pdu(40, 40);
  mbuf *list = nullptr;
  ASSERT_EQ(clnp_fragment(mbt::build({{PLAIN, 80}}, p), CLNP_NO_CKSUM, 60, 0, nullptr, &list), 0);
  auto fr = frames_of(list);
  ASSERT_EQ(fr.size(), 3u);
  for (auto &f : fr) EXPECT_EQ(get16(f.b, CLNP_CKSUM), 0);
  free_frames(list);

  // A PDU that fits goes out whole as one frame.
  auto small = pdu(40, 16);
  ASSERT_EQ(clnp_fragment(mbt::build({{PLAIN, 56}}, small), 0, 60, 3, kLink, &list), 0);
  fr = frames_of(list);
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(fr[0].b.begin() + 3, fr[0].b.begin() + 3 + CLNP_CKSUM),
            std::vector<uint8_t>(small.begin(), small.begin() + CLNP_CKSUM));
  EXPECT_EQ(fr[0].b.size(), 3u + 56);
  free_frames(list);

  struct {
    const char *what;
    std::vector<uint8_t> p;
    int mtu;
  } refused[] = {
      {"SP clear", pdu(40, 100, CNF_ERR_OK | CLNP_DT), 60},
      {"header not below the MTU", pdu(40, 100), 40},
      {"data size 7 or less", pdu(40, 100), 47},
  };
  for (auto &c : refused) {
    uint32_t before = clnp_stat[cns_cantfrag];
    list = reinterpret_cast<mbuf *>(1);
    EXPECT_EQ(clnp_fragment(mbt::build({{PLAIN, static_cast<int>(c.p.size())}}, c.p), 0, c.mtu, 3, kLink, &list),
              EMSGSIZE)
        << c.what;
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(clnp_stat[cns_cantfrag], before + 1) << c.what;
  }
}

TEST_F(clnp_segments, EveryShortageFreesEverything) {
  auto p = pdu(40, 300);
  for (int nth = 1;; nth++) {
    mbuf *m = mbt::build({{PLAIN, 100}, {mbt::CLUSTER, 240}}, p);
    mbuf *list = nullptr;
    mbt::fail_zone_nth(nth);
    int error = clnp_fragment(m, 0, 100, 14, std::vector<uint8_t>(14, 0xaa).data(), &list);
    int seen = mbt::zone_nowait_seen();
    mbt::fail_zone_nth(0);
    if (error == 0) {
      EXPECT_EQ(frames_of(list).size(), 6u);
      free_frames(list);
      ASSERT_LT(seen, nth);
      break;
    }
    EXPECT_EQ(error, ENOBUFS) << nth;
    EXPECT_EQ(list, nullptr);
    ASSERT_LT(nth, 50);
  }
}

TEST_F(clnp_segments, FlushStopsAtTheFirstFailure) {
  auto p = pdu(40, 100);
  mbuf *list = nullptr;
  ASSERT_EQ(clnp_fragment(mbt::build({{PLAIN, 140}}, p), 0, 60, 3, kLink, &list), 0);
  struct sink {
    std::vector<std::vector<uint8_t>> got;
    int fail_at;
  } s{{}, 3};
  auto out = [](void *dev, mbuf *m) -> int {
    auto *k = static_cast<sink *>(dev);
    k->got.push_back(bytes(m));
    m_freem(m);
    return static_cast<int>(k->got.size()) == k->fail_at ? ENOBUFS : 0;
  };
  EXPECT_EQ(clnp_flush(list, 3, out, &s), ENOBUFS);
  ASSERT_EQ(s.got.size(), 3u);
  EXPECT_EQ(s.got[0][0], ISO8473_CLNP);  // the link header went
  EXPECT_EQ(s.got[1].size(), 56u);
}

// Segments of a 40-octet header and 64 data octets, given as [first, last]
// data ranges, the header's MS flag following the range's end.
mbuf *seg_of(const std::vector<uint8_t> &p, int first, int last, uint16_t id = 0x1234, uint8_t ttl = 30) {
  std::vector<uint8_t> s(p.begin(), p.begin() + 40);
  s.insert(s.end(), p.begin() + 40 + first, p.begin() + 40 + last + 1);
  s[3] = ttl;
  s[5] = static_cast<uint8_t>(s.size() >> 8);
  s[6] = static_cast<uint8_t>(s.size());
  s[31] = static_cast<uint8_t>(id >> 8);
  s[32] = static_cast<uint8_t>(id);
  s[33] = static_cast<uint8_t>(first >> 8);
  s[34] = static_cast<uint8_t>(first);
  if (last == 63) s[4] &= static_cast<uint8_t>(~CNF_MORE_SEGS);
  else s[4] |= CNF_MORE_SEGS;
  return mbt::build({{PLAIN, static_cast<int>(s.size())}}, s);
}

TEST_F(clnp_segments, OverlapsCoveredSegmentsAndTouchingEnds) {
  auto p = pdu(40, 64);
  struct {
    const char *what;
    std::vector<std::pair<int, int>> ranges;  // the last one completes the PDU
  } cases[] = {
      {"in order", {{0, 15}, {16, 31}, {32, 63}}},
      {"a covered segment is dropped", {{0, 31}, {8, 15}, {32, 63}}},
      {"starts on the previous one's last octet", {{0, 15}, {15, 30}, {31, 63}}},
      {"ends on the following one's first octet", {{32, 63}, {0, 32}}},
      {"overlaps on both sides", {{0, 20}, {40, 63}, {10, 50}}},
      {"covers a later one wholly", {{24, 31}, {40, 47}, {0, 63}}},
      {"holds all of its predecessor", {{0, 7}, {0, 40}, {41, 63}}},
      {"the same one twice", {{0, 31}, {0, 31}, {32, 63}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    mbuf *whole = nullptr;
    for (size_t i = 0; i < c.ranges.size(); i++) {
      ASSERT_EQ(whole, nullptr) << "complete before segment " << i;
      whole = reass(seg_of(p, c.ranges[i].first, c.ranges[i].second));
    }
    ASSERT_NE(whole, nullptr);
    auto r = bytes(whole);
    ASSERT_EQ(r.size(), 104u);
    EXPECT_TRUE(std::equal(r.begin() + 40, r.end(), p.begin() + 40));
    m_freem(whole);
  }
}

TEST_F(clnp_segments, LifetimeAgesOutAndDrainCountsNoTimeout) {
  auto p = pdu(40, 64);
  EXPECT_EQ(reass(seg_of(p, 0, 15, 1, 4)), nullptr);
  EXPECT_EQ(reass(seg_of(p, 32, 47, 1, 9)), nullptr);
  // Another identifier is another PDU.
  EXPECT_EQ(reass(seg_of(p, 16, 31, 2, 30)), nullptr);
  for (int tick = 1; tick <= 3; tick++) clnp_slowtimo();
  EXPECT_EQ(moved(cns_fragtimeout), 0u);
  clnp_slowtimo();
  EXPECT_EQ(moved(cns_fragtimeout), 1u);
  EXPECT_EQ(moved(cns_fragdropped), 3u);  // two segments and the header copy
  // The one left is PDU 2; PDU 1 starts afresh.
  EXPECT_EQ(reass(seg_of(p, 0, 63, 1, 30)), nullptr);
  clnp_drain();
  EXPECT_EQ(moved(cns_fragtimeout), 1u);
  EXPECT_EQ(moved(cns_fragdropped), 7u);
}

TEST_F(clnp_segments, ShortageOfTheRecordDropsTheSegment) {
  auto p = pdu(40, 64);
  kmem::fail_from(1);
  EXPECT_EQ(reass(seg_of(p, 0, 15)), nullptr);
  kmem::fail_from(0);
  EXPECT_EQ(moved(cns_fragdropped), 1u);
  // The record made, its segment's own one fails: the segment goes alone.
  kmem::fail_from(2);
  EXPECT_EQ(reass(seg_of(p, 32, 47)), nullptr);
  kmem::fail_from(0);
  EXPECT_EQ(moved(cns_fragdropped), 2u);
  clnp_drain();
  // A segment past the total length, or one without data, is refused.
  EXPECT_EQ(reass(seg_of(p, 0, 15)), nullptr);
  std::vector<uint8_t> past(p.begin(), p.begin() + 56);
  past[5] = 0;
  past[6] = 56;
  past[33] = 0;
  past[34] = 56;  // data 56..71 of a 64-octet PDU
  EXPECT_EQ(reass(mbt::build({{PLAIN, 56}}, past)), nullptr);
  mbuf *whole = reass(seg_of(p, 16, 63));
  ASSERT_NE(whole, nullptr);
  m_freem(whole);
}

TEST_F(clnp_segments, ReassemblyTraces) {
  auto p = pdu(40, 64);
  iso_debug[D_REASS] = iso_debug[D_REASS_PDU] = 1;
  console_capture cap;
  EXPECT_EQ(reass(seg_of(p, 32, 63)), nullptr);
  mbuf *whole = reass(seg_of(p, 0, 31));
  iso_debug[D_REASS] = iso_debug[D_REASS_PDU] = 0;
  ASSERT_NE(whole, nullptr);
  std::string want = "clnp_reass: new packet!\nclnp_reass: found packet\nclnp_comp_pdu: pdu is:\n";
  for (mbuf *b = whole; b != nullptr; b = b->m_next) {
    char line[64];
    std::snprintf(line, sizeof line, "mbuf %p, m_len %d\n", static_cast<void *>(b), b->m_len);
    want += line;
  }
  EXPECT_EQ(cap.text(), want);
  m_freem(whole);
}

}  // namespace
