#pragma once
// Interface statistics and alarms: the statistics requests of devices,
// units and families, their reply block, the MAC statistics and database
// requests, the alarm query, and the check of the statistics cache.

#include "sys/cdefs.h"
#include "sys/sysctl.h"
#include "sys/types.h"

struct mbuf;

// Statistics kinds of a request.
#define IFSTATS_ALL 0
#define IFSTATS_TRAFFIC 1   // a unit's own traffic counters only; for clears: traffic
#define IFSTATS_DEVICE 2    // the device must handle it; for unit clears: policers
#define IFSTATS_FIRST 3     // the first counter block only

// First byte of a routing socket's statistics query: fresh counters wanted.
#define IFSTATS_QUERY_FRESH 0x2

// The reply of a statistics request (zeroed by the request handler).
struct ifallstats {
  uint8_t ias_local_only;  // the device did not answer: kernel counters only
  uint16_t ias_tlv_len;    // bytes of engine statistics TLVs at ias_tlv
  const uint8_t *ias_counters;
  const uint8_t *ias_counters_base;
  const uint8_t *ias_counters2;
  const uint8_t *ias_counters2_base;
  const uint8_t *ias_counters3;
  const uint8_t *ias_counters3_base;
  uint8_t *ias_tlv;  // TLVs: u16 type, u16 length with the head, padded to 4
  void *ias_block;   // engine statistics block, released with the reply
};

// Engine statistics TLVs that carry device alarms.
#define IFSTAT_TLV_ALARM_LIST 11  // entries of 204 bytes behind a u16 count
#define IFSTAT_ALARM_ENTRY_SIZE 204
#define IFSTAT_ALARM_ENTRY_WORD 8

SYSCTL_DECL(_net_pfe);

__BEGIN_DECLS
extern int stats_agging_delta_time;  // tenths of a second
extern uint32_t stats_cache_hit, stats_cache_miss;

// True when counters stamped at `stamp` (tenths of a second of uptime) are
// too old to be answered from the cache.
bool stats_need_refresh(uint32_t stamp);
// Sums the header lengths of a packet list: bytes, and packets in *pkts.
uint32_t ifget_pkt_counts_from_mbuf(struct mbuf *m, uint32_t *bytes, uint32_t *pkts);
// The alarm that the engine statistics TLVs report: kind 0 and word 0 when
// none of them is an alarm TLV.
void ifdalarm_from_tlvs(const uint8_t *tlv, uint32_t len, uint32_t *word, uint32_t *kind);
__END_DECLS
