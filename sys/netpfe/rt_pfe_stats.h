#pragma once
// The kernel's statistics requests towards the forwarding engines for one
// prefix and for a list of next hops, and the handlers of the engines'
// counter replies.

#include "netpfe/pfestat.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct mbuf;
struct rtb;
struct rtcb;

// A prefix's counters: the engines' second pair of each reply goes into the
// first sums, their first pair into the second sums.
struct rt_pfe_prefix_req {
  struct pfestat_req rpq_head;
  struct rtb *rpq_rtb;
  uint16_t rpq_plen;
  uint8_t rpq_prefix[32];
  uint64_t rpq_first[2];
  uint64_t rpq_second[2];
  uint8_t rpq_flags;     // copied from the asker's counters
  uint32_t rpq_msgid;    // the asking socket's message id
  struct mbuf *rpq_req;  // a copy of the asking request
};

// A list of next hops' counters: two totals and the last message sent.
struct rt_pfe_nh_req {
  struct pfestat_req rnq_head;
  uint32_t rnq_index;
  struct rtcb *rnq_rtcb;
  uint32_t rnq_value;
  uint64_t rnq_totals[2];
  uint16_t rnq_last_seq;
};

__BEGIN_DECLS
// Major 9 from engines: prefix counter replies and refusals. EINVAL for a
// reply shorter than its 40-byte body, ENOENT for one naming no request.
int rt_pfe_prefix_msg_handler(struct ipc_msg_hdr *msg, int index);
// Major 6 subtype 30: EINVAL for a reply shorter than 32 + 24 per entry,
// ENOENT for one naming no request; replies out of sequence add nothing.
int rt_pfe_nh_stats_reply(struct ipc_msg_hdr *msg, int index);
__END_DECLS
