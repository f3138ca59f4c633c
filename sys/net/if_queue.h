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
// Whether the queue is at one of its limits; exact only with ifq_mtx held.
bool ifq_full(const struct ifqueue *ifq);
// Appends m unless the queue is at one of its limits: 0, or ENOBUFS with m
// left to the caller.
[[nodiscard]] int ifq_enqueue(struct ifqueue *ifq, struct mbuf *m);
// Appends m whatever the limits, for callers that apply their own drop rule
// first; the _locked form with ifq_mtx held.
void ifq_append(struct ifqueue *ifq, struct mbuf *m);
void ifq_append_locked(struct ifqueue *ifq, struct mbuf *m);
// Puts m back in front of the queue, whatever the limits: a packet taken off
// that could not be sent yet. The _locked form with ifq_mtx held.
void ifq_prepend(struct ifqueue *ifq, struct mbuf *m);
void ifq_prepend_locked(struct ifqueue *ifq, struct mbuf *m);
// The first packet, or NULL; the _locked form with ifq_mtx held.
struct mbuf *ifq_dequeue(struct ifqueue *ifq);
struct mbuf *ifq_dequeue_locked(struct ifqueue *ifq);
__END_DECLS
