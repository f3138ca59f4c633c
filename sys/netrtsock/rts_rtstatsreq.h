#pragma once
// Route statistics requests (legacy type 4): the handler, the reply
// builder and its exact length, and the reply of a query the forwarding
// engines answered later.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rtentry;
struct rt_pfestat_req;

#define RTS_RTSM_VERSION 99
#define RTS_RTSM_FIXLEN 48
#define RTS_RTSM_BLOCK 28

// The fixed part of request and reply (host byte order).
struct rts_rtsm_msg {
  uint32_t rtm_magic;
  uint8_t rtm_version;
  uint8_t rtm_type;
  uint8_t rtm_op;
  uint8_t rtm_flags;
  uint32_t rtm_len;
  uint32_t rtm_seq;
  uint32_t rtm_sender;
  uint16_t rtm_fixlen;
  uint8_t rtm_pad;
  uint8_t rtsm_source;
  uint16_t rtsm_pad24;
  uint16_t rtsm_table_id;
  uint8_t rtsm_af;
  uint8_t rtsm_rt_type;
  uint16_t rtsm_key1;
  uint16_t rtsm_key2;
  uint16_t rtsm_plen;
  uint32_t rtsm_value;
  uint8_t rtsm_len1;
  uint8_t rtsm_len2;
  uint16_t rtsm_qparam;
  uint16_t rtsm_qflags;
  uint16_t rtsm_pad46;
};
static_assert(sizeof(struct rts_rtsm_msg) == RTS_RTSM_FIXLEN);
static_assert(offsetof(struct rts_rtsm_msg, rtsm_value) == 36);
static_assert(offsetof(struct rts_rtsm_msg, rtsm_qflags) == 44);

// One statistics block of a reply.
struct rts_rtsm_block {
  uint64_t rb_bytes;
  uint64_t rb_packets;
  uint8_t rb_flags;    // 0x02: counted by the forwarding engines
  uint8_t rb_source;
  uint16_t rb_pad;
  uint32_t rb_sec;     // uptime when the block was made
  uint32_t rb_usec;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct rts_rtsm_block) == RTS_RTSM_BLOCK);

__BEGIN_DECLS
int rts_rtsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_rtsmlen(const struct rtentry *rt, int blocks);
int rts_rtsmput(int op, uint32_t seq, int af, int source, const struct rtentry *rt,
                const struct rts_rtsm_block *blocks, int nblocks, uint8_t *buf);
void rt_pfe_rts_reply(struct rtentry *rt, struct rt_pfestat_req *q);
__END_DECLS
