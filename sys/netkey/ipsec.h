#pragma once
// What AH, ESP and the IPsec output glue share: the anti-replay window of an
// SA, the IPv4 and IPv6 IPsec statistics, the debug switches that gate every
// IPsec message, the texts that name a packet or an SA in those messages,
// and the check that a decapsulated packet came through a tunnel-mode SA.

#include "netkey/ipsec_sadb.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ip;
struct mbuf;

// Counted in the same layout for IPv4 (`ipsecstat`) and IPv6 (`ipsec6stat`).
struct ipsecstat {
  uint64_t in_success;
  uint64_t in_polvio;
  uint64_t in_nosa;
  uint64_t in_inval;
  uint64_t in_nomem;
  uint64_t in_badspi;
  uint64_t in_ahreplay;
  uint64_t in_espreplay;
  uint64_t in_ahauthsucc;
  uint64_t in_ahauthfail;
  uint64_t in_espauthsucc;
  uint64_t in_espauthfail;
  uint64_t in_esphist[256];
  uint64_t in_ahhist[256];
  uint64_t in_comphist[256];
  uint64_t out_success;
  uint64_t out_polvio;
  uint64_t out_nosa;
  uint64_t out_inval;
  uint64_t out_nomem;
  uint64_t out_noroute;
  uint64_t out_esphist[256];
  uint64_t out_ahhist[256];
  uint64_t out_comphist[256];
  uint64_t spdcachelookup;
  uint64_t spdcachemiss;
};
static_assert(sizeof(struct ipsecstat) == 12448, "the statistics record read through sysctl");

__BEGIN_DECLS
extern struct ipsecstat ipsecstat;
extern struct ipsecstat ipsec6stat;
extern int ipsec_debug;        // net.inet.ipsec.debug
extern int ipsec_debug_level;  // net.inet.ipsec.debug_level
extern int ip4_ah_cleartos;
extern int ip4_ah_offsetmask;
extern int ip4_ipsec_dfbit;
extern int ip4_ipsec_ecn;
extern int ip4_esp_randpad;
extern int ip6_ipsec_ecn;
extern int ip6_esp_randpad;

// A message of priority `pri`, written when the switches let it through.
void ipseclog(int pri, const char *fmt, ...) __printflike(2, 3);
// The same over an argument list (a va_list).
void ipseclogv(int pri, const char *fmt, __builtin_va_list ap) __printflike(2, 0);

// One message site of the noisy kinds (no SA for a packet, a tunnel-mode SA
// carrying transport traffic): its events, and when it last spoke.
struct ipsec_log_limit {
  uint32_t count;
  int64_t last;  // seconds
};
// Counts the event and offers the message to the switches on the site's
// first event and whenever 60 seconds have passed since the last offer.
void ipseclog_limited(struct ipsec_log_limit *site, int pri, const char *fmt, ...) __printflike(3, 4);

// 1 when `seq` (host order) may be accepted on the SA, 0 for a replay, a
// number too old for the window, or 0. Changes nothing.
int ipsec_chkreplay(uint32_t seq, struct ipsec_sa *sav);
// Records an authenticated packet: 0, or 1 when it is to be dropped as a
// replay or because the sequence counter is exhausted.
int ipsec_updatereplay(uint32_t seq, struct ipsec_sa *sav);
// Shifts a big-endian bit string `nbit` bits towards its first byte.
void vshiftl(uint8_t *bitmap, int nbit, int wsize);

// Texts for messages, each in a buffer of its own that the next call of the
// same function overwrites. `spi` as carried in the packet.
const char *ipsec4_logpacketstr(const struct ip *ip, uint32_t spi, uint32_t seq);
const char *ipsec6_logpacketstr(const uint8_t *ip6, uint32_t spi, uint32_t seq);
const char *ipsec_logsastr(const struct ip *ip, const struct ipsec_sa *sav);
const char *ipsec6_logsastr(const uint8_t *ip6, const struct ipsec_sa *sav);
void ipsec_dumpmbuf(const struct mbuf *m);

// 1 when the packet, whose inner header starts at `off`, came through the
// SA in tunnel mode.
int ipsec4_tunnel_validate(const struct mbuf *m, int off, unsigned nxt, const struct ipsec_sa *sav);
int ipsec6_tunnel_validate(const struct mbuf *m, int off, unsigned nxt, const struct ipsec_sa *sav);

int ipsec_invalpcbcacheall(void);
__END_DECLS
