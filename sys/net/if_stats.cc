// Interface statistics and alarms. Counters live in the device and unit
// records, in the forwarding engines (asked through the device's stat slot)
// and in the MAC tables of Ethernet-like devices. Clearing copies the
// counters into a baseline that readers subtract; nothing is ever zeroed.

#include "net/if_stats.h"

#include "netrtsock/rts_if_interim.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

int stats_agging_delta_time = 10;
uint32_t stats_cache_hit, stats_cache_miss;

SYSCTL_NODE(_net, OID_AUTO, pfe, CTLFLAG_RW, nullptr, "PFE statistics");
SYSCTL_INT(_net_pfe, OID_AUTO, d_stats_agging_tsecs, CTLFLAG_RW, &stats_agging_delta_time, 0,
           "Age in tenths of a second after which cached statistics are fetched again");
SYSCTL_UINT(_net_pfe, OID_AUTO, d_cache_hits, CTLFLAG_RD, &stats_cache_hit, 0,
            "Statistics answered from the cache");
SYSCTL_UINT(_net_pfe, OID_AUTO, d_cache_miss, CTLFLAG_RD, &stats_cache_miss, 0,
            "Statistics fetched again");

namespace {

// Engine statistics arrive in host byte order, at any alignment.
uint16_t ld16(const uint8_t *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Uptime in tenths of a second; the microseconds are scaled by
// (u + u/4 + u/16) / 2^17, close to u / 100000 without a division.
uint32_t uptime_tenths() {
  struct timeval tv;
  getmicrouptime(&tv);
  uint32_t u = static_cast<uint32_t>(tv.tv_usec);
  return static_cast<uint32_t>(tv.tv_sec) * 10 + ((u + u / 4 + u / 16) >> 17);
}

struct alarm_tlv {
  uint16_t type;
  uint32_t kind;
  uint8_t word;  // index of the 32-bit word of the value that holds the alarm
};
constexpr alarm_tlv kAlarmTlvs[] = {
    {IFSTAT_TLV_ALARM_LIST, 1, 0}, {28, 2, 0}, {34, 3, 0}, {53, 4, 0},
    {98, 5, 0},  {115, 6, 0}, {129, 7, 1}, {150, 9, 0},
};

// The OR of the entries' alarm words. Engine data is outside input: only
// entries whose word lies inside the value are read.
uint32_t alarm_list_word(const uint8_t *val, uint32_t vlen) {
  if (vlen < 2) return 0;
  uint32_t n = ld16(val), word = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t off = IFSTAT_ALARM_ENTRY_WORD + IFSTAT_ALARM_ENTRY_SIZE * i;
    if (off + 4 > vlen) break;
    word |= ld32(val + off);
  }
  return word;
}

}  // namespace

extern "C" bool stats_need_refresh(uint32_t stamp) {
  if (stamp == 0) return true;
  if (current_rtcb != nullptr && current_rtcb->rtcb_pfestati != nullptr &&
      (*static_cast<const uint8_t *>(current_rtcb->rtcb_pfestati) & IFSTATS_QUERY_FRESH))
    return true;
  if (stamp + static_cast<uint32_t>(stats_agging_delta_time) >= uptime_tenths()) {
    stats_cache_hit++;
    return false;
  }
  stats_cache_miss++;
  return true;
}

extern "C" uint32_t ifget_pkt_counts_from_mbuf(struct mbuf *m, uint32_t *bytes, uint32_t *pkts) {
  if (bytes == nullptr || pkts == nullptr) return 0;
  uint32_t b = 0, n = 0;
  for (; m != nullptr; m = m->m_nextpkt) {
    b += static_cast<uint32_t>(m->m_pkthdr.len);
    n++;
  }
  *bytes = b;
  *pkts = n;
  return b;
}

extern "C" void ifdalarm_from_tlvs(const uint8_t *tlv, uint32_t len, uint32_t *word,
                                   uint32_t *kind) {
  *word = 0;
  *kind = 0;
  // A TLV whose length is 0, shorter than its head or longer than what
  // remains ends the walk.
  while (tlv != nullptr && len >= 4) {
    uint16_t type = ld16(tlv), tlen = ld16(tlv + 2);
    if (tlen < 4 || tlen > len) return;
    const uint8_t *val = tlv + 4;
    uint32_t vlen = tlen - 4u;
    for (const alarm_tlv &a : kAlarmTlvs) {
      if (a.type != type) continue;
      *kind = a.kind;
      if (type == IFSTAT_TLV_ALARM_LIST)
        *word = alarm_list_word(val, vlen);
      else if (vlen >= 4u * (a.word + 1u))
        *word = ld32(val + 4u * a.word);
      return;
    }
    uint32_t step = (tlen + 3u) & ~3u;
    if (step >= len) return;
    tlv += step;
    len -= step;
  }
}
