#pragma once
// Interface statistics and alarms: the statistics requests of devices,
// units and families, their reply block, the MAC statistics and database
// requests, the alarm query, and the check of the statistics cache.

#include "sys/cdefs.h"
#include "sys/sysctl.h"
#include "sys/types.h"

struct mbuf;
struct ifd;
struct ifl;
struct iff;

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
  uint8_t *ias_tlv2;       // a second group of TLVs, when a driver writes one
  uint16_t ias_tlv2_len;
};

// Engine statistics TLVs that carry device alarms.
#define IFSTAT_TLV_ALARM_LIST 11  // entries of 204 bytes behind a u16 count
#define IFSTAT_ALARM_ENTRY_SIZE 204
#define IFSTAT_ALARM_ENTRY_WORD 8

// A device baseline: the counters with the clearing time in their last 8
// bytes, then the second and third counter blocks.
#define IFD_STATS_BASE_SIZE 212
#define IFD_STATS_BASE_TIME 132
#define IFD_STATS_BASE_2 140
#define IFD_STATS_BASE_3 188
#define IFL_POLSTATS_SIZE 88
#define IFF_STATS_REPLY_SIZE 76
#define IFF_STATS_FAMILY 50  // the one family code with statistics
// Bit 0x10 of the thirty-third word of a device's counters: they count the
// device only, not its units.
#define IFD_STATS_DEVICE_ONLY_WORD 32
#define IFD_STATS_DEVICE_ONLY 0x10
// Bit 0x20 of the sixth byte of a MAC-database reply: the index is a unit's.
#define IFMACDB_UNIT_BYTE 5
#define IFMACDB_UNIT_FLAG 0x20

// The 64-bit traffic counters at the head of a device's or unit's
// statistics record, by byte offset.
#define IFSTAT_IBYTES 0
#define IFSTAT_OBYTES 8
#define IFSTAT_IPACKETS 16
#define IFSTAT_OPACKETS 24
#define IFSTAT_IERRORS 32  // a unit's 64-bit input errors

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

// Adds what a link output sent to a unit's counters, when it keeps them.
void ifl_count_output(struct ifl *ifl, uint32_t bytes, uint32_t packets);
// Adds a received packet to a unit's input counters, when it keeps them.
void ifl_count_input(struct ifl *ifl, uint32_t bytes, uint32_t packets);
// Takes back input counted for a packet the unit did not keep.
void ifl_uncount_input(struct ifl *ifl, uint32_t bytes, uint32_t packets);

// Requests: ops 4 get, 5 get-next, 6 clear; 0 with the object in *out, or
// an errno (-1 where the kind asks for nothing this layer does).
[[nodiscard]] int ifd_getstats(int op, uint16_t index, unsigned namelen, const char *name,
                               int kind, struct ifallstats *reply, struct ifd **out);
[[nodiscard]] int ifl_getstats(int op, uint32_t ifl_index, uint16_t ifd_index, unsigned namelen,
                               const char *name, uint32_t unit, int kind, uint32_t sess_lo,
                               uint32_t sess_hi, struct ifallstats *reply, struct ifl **out);
[[nodiscard]] int iff_getstats(int op, uint32_t ifl_index, int kind, void *reply, unsigned af,
                               struct iff **out);
void ifd_release_ifallstats(struct ifallstats *reply);
void ifl_release_ifallstats(struct ifallstats *reply);
[[nodiscard]] int ifl_clearstats(struct ifd *ifd, int op, struct ifl *ifl, int kind);
[[nodiscard]] int ifl_clearpolstats(struct ifl *ifl);
[[nodiscard]] int ifd_getmacstats(int op, uint32_t ifl_index, int kind, void *reply,
                                  struct ifd **out);
[[nodiscard]] int ifd_getmacdb(int op, uint32_t index, unsigned namelen, const char *name,
                               int kind, void *reply, struct ifd **out);
[[nodiscard]] int ifd_clearmacstats(uint32_t index, unsigned namelen, const char *name,
                                    uint32_t unit, int devflag);
[[nodiscard]] int ifd_clearmacdb(uint32_t index, unsigned namelen, const char *name,
                                 uint32_t unit, uint32_t w1, uint32_t w2, uint8_t kind,
                                 int devflag);
[[nodiscard]] int ifdalarm_request(int op, uint16_t index, unsigned namelen, const char *name,
                                   uint32_t *word, uint32_t *kind, struct ifd **out);
void ifdalarm_change(struct ifd *ifd, uint32_t word, uint32_t word2, uint32_t extra);

// Of the forwarding-engine interface layer: the engine statistics block of
// a reply.
void *if_pfe_alloc_tlv_stat(struct ifd *ifd);
void *if_pfe_alloc_l_tlv_stat(struct ifl *ifl);
void if_pfe_free_tlv_stat(void *block);
void if_pfe_free_l_tlv_stat(void *block);
// Of the link layers: adds a unit's address-resolution counters to a reply
// (op 4, 5) or clears them (op 6, reply NULL).
void ifl_arp_stats_op(struct ifl *ifl, int op, struct ifallstats *reply);
// Of the spanning-tree layer: mode 2 says the device's counters were cleared.
void ifd_stp_traffic_stats_update(struct ifd *ifd, const uint32_t *words, int mode);
// Of the routing socket: the report of a device alarm change.
void rts_ifdalmreport(int op, struct ifd *ifd, uint32_t word, uint32_t word2, uint32_t extra);
__END_DECLS
