// Interface statistics: the cache check, packet-list counts and the alarm
// carried in engine statistics TLVs.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kmem_hooks.h"
#include "net/if_stats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/mbuf.h"
#include "sys/time.h"

namespace {

struct timeval now;
uint8_t pfestati;

}  // namespace

extern "C" {
void __wrap_getmicrouptime(struct timeval *tv) { *tv = now; }
}

namespace {

// Stamps count tenths of a second. At 12.0 s the clock reads 120, so stamp 110 is 10 old, which
// equals the ageing time and still counts as current; at 12.1 s it is 11 old and needs a refresh.
TEST(ifnet_stats, RefreshBoundaryAndFreshQueries) {
  stats_agging_delta_time = 10;
  struct {
    const char *what;
    uint32_t stamp;
    long sec, usec;
    uint8_t query;
    bool refresh;
  } const rows[] = {
      {"never fetched", 0, 0, 0, 0, true},
      {"exactly the ageing time old", 110, 12, 0, 0, false},
      {"one tenth older", 110, 12, 100000, 0, true},
      {"younger", 115, 12, 0, 0, false},
      {"fresh counters asked for", 119, 12, 0, IFSTATS_QUERY_FRESH, true},
      // 999999 microseconds scale to 10 tenths, not 9.
      {"scaled microseconds", 120, 12, 999999, 0, false},
      {"scaled microseconds, one tenth on", 119, 12, 999999, 0, true},
  };
  for (auto &r : rows) {
    now = {r.sec, r.usec};
    pfestati = r.query;
    // The control block lives for one pass of the loop, so the current pointer is set back to null
    // at its end.
    struct rtcb rp {};
    rp.rtcb_pfestati = &pfestati;
    rts_set_current_rtcb(&rp);
    // The hit and miss counters run on from row to row, so each row checks differences.
    uint32_t hits = stats_cache_hit, misses = stats_cache_miss;
    EXPECT_EQ(stats_need_refresh(r.stamp), r.refresh) << r.what;
    // A stamp of 0 and a request for fresh counters both force a refresh and move neither counter.
    bool counted = r.stamp != 0 && r.query == 0;
    EXPECT_EQ(stats_cache_hit - hits, counted && !r.refresh ? 1u : 0u) << r.what;
    EXPECT_EQ(stats_cache_miss - misses, counted && r.refresh ? 1u : 0u) << r.what;
    rts_set_current_rtcb(nullptr);
  }
  pfestati = 0;
  // An ageing time of 0 still lets a value live within its own tenth: at 5.0 s the clock reads 50,
  // so stamp 50 is kept and 49 is refetched.
  stats_agging_delta_time = 0;
  now = {5, 0};
  EXPECT_FALSE(stats_need_refresh(50));
  EXPECT_TRUE(stats_need_refresh(49));
  stats_agging_delta_time = 10;
}

TEST(ifnet_stats, CountsAPacketList) {
  struct mbuf m[3];
  memset(m, 0, sizeof m);
  m[0].m_pkthdr.len = 60;
  m[1].m_pkthdr.len = 1500;
  m[2].m_pkthdr.len = 4;
  m[0].m_nextpkt = &m[1];
  m[1].m_nextpkt = &m[2];
  m[0].m_next = &m[2];  // buffers of one packet are not packets
  uint32_t bytes = 7, pkts = 7;
  // 60 + 1500 + 4 = 1564. Following m_next as well would add the last 4 bytes twice.
  EXPECT_EQ(ifget_pkt_counts_from_mbuf(m, &bytes, &pkts), 1564u);
  EXPECT_EQ(bytes, 1564u);
  EXPECT_EQ(pkts, 3u);
  EXPECT_EQ(ifget_pkt_counts_from_mbuf(nullptr, &bytes, &pkts), 0u);
  EXPECT_EQ(pkts, 0u);
  bytes = pkts = 7;
  // Without one of the outputs the call returns 0 and leaves the other as it was, unlike a null
  // list, which sets the packet count to 0.
  EXPECT_EQ(ifget_pkt_counts_from_mbuf(m, nullptr, &pkts), 0u);
  EXPECT_EQ(ifget_pkt_counts_from_mbuf(m, &bytes, nullptr), 0u);
  EXPECT_EQ(bytes, 7u);
  EXPECT_EQ(pkts, 7u);
}

// Engine statistics TLVs, built in host order.
struct tlvs {
  std::vector<uint8_t> b;
  // len_adjust changes only the length field, not the bytes. add(1, {0}, 12) claims 4 + 4 + 12 =
  // 20 bytes, and with the 8-byte TLV after it the buffer holds just 16.
  tlvs &add(uint16_t type, std::vector<uint32_t> words, int len_adjust = 0, int pad = -1) {
    uint16_t len = static_cast<uint16_t>(4 + 4 * words.size() + len_adjust);
    size_t at = b.size();
    b.resize(at + 4);
    memcpy(&b[at], &type, 2);
    memcpy(&b[at + 2], &len, 2);
    for (uint32_t w : words) {
      b.resize(b.size() + 4);
      memcpy(&b[b.size() - 4], &w, 4);
    }
    return *this;
  }
  // A type-11 list: a u16 count, then 204-byte entries whose alarm word is
  // at byte 8 of the value (entry i at 8 + 204 i).
  // A nonzero vlen cuts the value to that many bytes.
  tlvs &alarm_list(uint16_t count, std::vector<uint32_t> alarms, size_t vlen = 0) {
    std::vector<uint8_t> val(8 + 204 * alarms.size(), 0);
    memcpy(&val[0], &count, 2);
    for (size_t i = 0; i < alarms.size(); i++) memcpy(&val[8 + 204 * i], &alarms[i], 4);
    if (vlen != 0) val.resize(vlen);
    // The length is taken before padding: a value cut to 419 bytes gives length 423, while the
    // buffer grows to 424 to keep the next TLV aligned.
    uint16_t type = IFSTAT_TLV_ALARM_LIST, len = static_cast<uint16_t>(4 + val.size());
    size_t at = b.size();
    b.resize(at + 4);
    memcpy(&b[at], &type, 2);
    memcpy(&b[at + 2], &len, 2);
    b.insert(b.end(), val.begin(), val.end());
    b.resize((b.size() + 3) & ~size_t{3});
    return *this;
  }
};

TEST(ifnet_stats, FirstAlarmTlvDecides) {
  // kind tells which alarm TLV was found, 0 for none, and is set even when the word itself could
  // not be read, as in the rows that expect word 0 with kind 1 or 7.
  struct {
    const char *what;
    tlvs t;
    uint32_t word, kind;
  } rows[] = {
      {"no TLVs", tlvs{}, 0, 0},
      {"no alarm TLV", tlvs{}.add(5, {9}).add(7, {1, 2}), 0, 0},
      {"three list entries OR", tlvs{}.alarm_list(3, {0x1, 0x40, 0x1000}), 0x1041, 1},
      {"entries beyond the count", tlvs{}.alarm_list(1, {0x1, 0x40}), 0x1, 1},
      // The count says 3; the third entry's word (bytes 416-419) must lie
      // inside the value to be read.
      {"third word just inside", tlvs{}.alarm_list(3, {0x1, 0x40, 0x1000}, 420), 0x1041, 1},
      {"third word cut", tlvs{}.alarm_list(3, {0x1, 0x40, 0x1000}, 419), 0x41, 1},
      {"count larger than the entries", tlvs{}.alarm_list(60000, {0x1, 0x40}), 0x41, 1},
      {"no room for the count", tlvs{}.alarm_list(3, {0x1}, 1), 0, 1},
      {"type 28", tlvs{}.add(1, {0xff}).add(28, {0x8, 0x9}), 0x8, 2},
      {"type 34", tlvs{}.add(34, {0x3}), 0x3, 3},
      {"type 53", tlvs{}.add(53, {0x5}), 0x5, 4},
      {"type 98", tlvs{}.add(98, {0x6}), 0x6, 5},
      {"type 115", tlvs{}.add(115, {0x7}), 0x7, 6},
      {"type 129 is its second word", tlvs{}.add(129, {0x1, 0x22}), 0x22, 7},
      {"type 150", tlvs{}.add(150, {0x9}), 0x9, 9},
      {"the first of two decides", tlvs{}.add(34, {0x3}).add(28, {0x8}), 0x3, 3},
      {"zero length ends the walk", tlvs{}.add(1, {}, -4).add(28, {0x8}), 0, 0},
      {"a TLV longer than the rest ends it", tlvs{}.add(1, {0}, 12).add(28, {0x8}), 0, 0},
      {"an alarm TLV too short for its word", tlvs{}.add(129, {0x1}), 0, 7},
  };
  for (auto &r : rows) {
    // Markers that no row expects, so both outputs must be written even when there are no TLVs.
    uint32_t word = 0xdead, kind = 0xdead;
    ifdalarm_from_tlvs(r.t.b.empty() ? nullptr : r.t.b.data(), static_cast<uint32_t>(r.t.b.size()),
                       &word, &kind);
    EXPECT_EQ(word, r.word) << r.what;
    EXPECT_EQ(kind, r.kind) << r.what;
  }
}

}  // namespace
