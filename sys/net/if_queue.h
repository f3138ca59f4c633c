#pragma once
// Bounded packet queues: packets chained through their next-packet link,
// limited both in bytes and in packets.

#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/types.h"

struct mbuf;

struct ifqueue {
  // Guarded by ifq_mtx.
  struct mbuf *ifq_head;
  struct mbuf *ifq_tail;
  int32_t ifq_len;       // bytes queued: the sum of the packets' header lengths
  uint32_t ifq_maxlen;   // byte limit
  uint32_t ifq_drops;    // packets refused because the queue was full
  uint32_t ifq_npkts;
  uint32_t ifq_maxpkts;
  uint32_t ifq_rate;     // packets a pass handles before the queue counts as rate-limited
  struct mtx ifq_mtx;
};

__BEGIN_DECLS
// Appends m unless the queue is at one of its limits: 0, or ENOBUFS with m
// left to the caller.
[[nodiscard]] int ifq_enqueue(struct ifqueue *ifq, struct mbuf *m);
// The first packet, or NULL.
struct mbuf *ifq_dequeue(struct ifqueue *ifq);
__END_DECLS
