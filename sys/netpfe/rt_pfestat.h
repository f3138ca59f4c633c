#pragma once
// What the forwarding-engine statistics layer keeps of one query for the
// routing socket: the requester's socket and request, the flags of the
// answer and the two counter pairs the engines returned.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct socket;

struct rt_pfestat_req {
  struct socket *rpr_so;   // NULL once the requester has gone
  struct mbuf *rpr_req;    // a copy of the request packet
  uint8_t rpr_flags;
  uint64_t rpr_bytes[2];
  uint64_t rpr_packets[2];
};

struct iff;
struct rnh;

// Route-class answers: packets linked by m_nextpkt, each a whole number of
// records of this size with the class index at byte 4 and 24 bytes of
// counters at byte 142.
#define RTCS_ANSWER_REC 168
#define RTCS_ANSWER_INDEX 4
#define RTCS_ANSWER_COUNTERS 142

__BEGIN_DECLS
// Route-class counters of a unit's family in the forwarding engines
// (code 9 source classes, 10 destination classes, 11 reverse-path checks):
// 0 with the answer in *answer, EAGAIN when it follows later, or an errno.
int dfw_pfe_rt_stats_get(int code, uint16_t class_index, uint32_t ifl_index, uint8_t af, uint8_t flags,
                         struct mbuf **answer, struct iff *iff);
int dfw_pfe_rt_stats_clear(int code, uint16_t class_index, uint32_t ifl_index, uint8_t af, struct iff *iff);
// Counters of the listed next hops in the forwarding engines; the
// kernel's own counts travel with the query. 0 when the query went out
// (its answer reaches rts_rnhsm_reply), or an errno.
int rt_pfe_nh_get_stats(struct socket *so, uint32_t seq, uint32_t count, struct rnh *first,
                        const uint32_t *indexes, uint64_t packets, uint64_t bytes);
__END_DECLS
