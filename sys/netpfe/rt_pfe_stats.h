#pragma once
// The kernel's statistics requests towards the forwarding engines for one
// prefix and for a list of next hops, and the handlers of the engines'
// counter replies.

#include "netpfe/pfestat.h"
#include "netpfe/rt_pfestat.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct mbuf;
struct rtb;
struct rtcb;
struct rtentry;
struct rts_ifstate;

// The longest prefix a counter request carries, in bytes.
#define RT_PFE_STATS_PREFIX_MAX 32

// A prefix's counters. The answer part is what the routing socket's reply
// reads: the asking socket, the copy of its request, the flags of the
// kernel's counters and the two sum pairs (bytes, packets), each pair
// started from the kernel's counts. The engines' second pair of each reply
// goes into the byte sums, their first pair into the packet sums.
struct rt_pfe_prefix_req {
  struct pfestat_req rpq_head;
  // The route asked about, found again by its table and identity when the
  // answer is built: the table may go while the engines count.
  uint8_t rpq_af;
  uint16_t rpq_table_id;
  uint16_t rpq_plen;
  uint8_t rpq_prefix[RT_PFE_STATS_PREFIX_MAX];
  uint8_t rpq_type;
  uint32_t rpq_ifindex;
  uint16_t rpq_key1, rpq_key2;
  uint32_t rpq_msgid;  // the asking socket's message id
  struct rt_pfestat_req rpq_answer;
};

// A list of next hops' counters: the first next hop, the asker, the value
// its answer carries, two totals and the last message sent.
struct rt_pfe_nh_req {
  struct pfestat_req rnq_head;
  uint32_t rnq_index;
  struct rtcb *rnq_rtcb;
  uint32_t rnq_value;
  uint64_t rnq_totals[2];
  uint16_t rnq_last_seq;
};

__BEGIN_DECLS
// A prefix's counters in the engines for the routing-socket request being
// served, the table's statistics routine: `stats` holds the kernel's counts
// (struct rt_stats_rec). 0 when the request went out (its answer reaches
// the asking socket), or an errno.
int rt_pfe_prefix_get_stats(struct rtb *rtb, struct rtentry *rt, void *stats);
// The request of the routing-socket request being served: 0 with it in
// *out, EINVAL outside such a request, ENOMEM.
int rt_pfestats_req_alloc(struct rt_pfe_prefix_req **out);
void rt_pfestat_postprocess(struct pfestat_req *req, void *arg);
void rt_pfestat_destroy(struct pfestat_req *req, void *arg);
int nh_pfestats_req_alloc(struct rt_pfe_nh_req **out);
void rnh_pfestat_postprocess(struct pfestat_req *req, void *arg);
void rnh_pfestat_destroy(struct pfestat_req *req, void *arg);
// The next-hop indexes a bulk request message carries at most.
uint32_t rt_pfe_nh_stats_per_msg(void);

// Major 9 from engines: prefix counter replies and refusals. EINVAL for a
// reply shorter than its 40-byte body, ENOENT for one naming no request.
int rt_pfe_prefix_msg_handler(struct ipc_msg_hdr *msg, int index);
// Major 6 subtype 30: EINVAL for a reply shorter than 32 + 24 per entry,
// ENOENT for one naming no request; replies out of sequence add nothing.
int rt_pfe_nh_stats_reply(struct ipc_msg_hdr *msg, int index);
__END_DECLS
