#pragma once
// The SYN cache: half-open connections of listening sockets, kept in small
// hashed entries until the handshake's ACK makes them connections.

#include "netinet/tcp_var.h"
#include "sys/callout.h"
#include "sys/queue.h"
#include "sys/types.h"

#define SYNCACHE_NQUEUES 4  // timer queues: SYN-ACK retransmissions so far

// Bits of syncache::sc_flags.
#define SCF_NOOPT 0x01
#define SCF_WINSCALE 0x02
#define SCF_TIMESTAMP 0x04
#define SCF_UNREACH 0x10
#define SCF_SACK 0x80

struct syncache {
  uint64_t sc_gen;  // the listener PCB's generation when made or refreshed
  struct tcpcb *sc_tp;
  struct tcp_connkey sc_key;
  uint32_t sc_tsrecent;
  uint32_t sc_flowlabel;
  uint32_t sc_irs;
  uint32_t sc_iss;
  uint32_t sc_rxttime;  // tick at which its timer queue handles it next
  uint16_t sc_rxtslot;
  uint16_t sc_peer_mss;
  uint16_t sc_wnd;
  uint8_t sc_scales;  // low nibble the peer's shift, high nibble ours
  uint8_t sc_flags;
  tailq_entry<syncache> sc_hash;
  tailq_entry<syncache> sc_timerq;
  void *sc_sig_sa;
  uint32_t sc_arrival_ifl;
  uint8_t sc_use_arrival_ifl;
  uint16_t sc_tcpmss;
};

using syncache_bucket_list = tailq<syncache, &syncache::sc_hash>;
using syncache_timer_list = tailq<syncache, &syncache::sc_timerq>;

struct syncache_head {
  tailq_head<syncache> sch_bucket;
  uint32_t sch_length;
};

// The cache, one for the kernel; under the TCP registry lock.
struct tcp_syncache_state {
  struct syncache_head *hashbase;
  struct uma_zone *zone;
  uint32_t hashsize;
  uint32_t hashmask;
  uint32_t bucket_limit;
  uint32_t cache_count;
  uint32_t cache_limit;
  uint32_t rexmt_limit;
  uint32_t hash_secret;
  tailq_head<syncache> timerq[SYNCACHE_NQUEUES];
  struct callout tt_timerq[SYNCACHE_NQUEUES];
};

extern struct tcp_syncache_state tcp_syncache;

// The SYN cookie's secrets: a slot for each half second of sixteen.
#define SYNCOOKIE_NSECRETS 32
struct tcp_secret_slot {
  uint32_t ts_secbits[4];
  uint32_t ts_expire;  // tick; 0: never drawn
};

struct syncache *syncache_lookup(const struct tcp_connkey *key, struct syncache_head **headp);
