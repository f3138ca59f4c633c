// Bounded packet queues.

#include "net/if_queue.h"

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Keeps packets in a chain from head to tail, with byte and packet counts that change along with
// it under ifq_mtx. The plain calls take the mutex and use the _locked ones. Only ifq_enqueue
// applies the limits.
extern "C" bool ifq_full(const struct ifqueue *ifq) {
  return static_cast<uint32_t>(ifq->ifq_len) >= ifq->ifq_maxlen || ifq->ifq_npkts >= ifq->ifq_maxpkts;
}

extern "C" int ifq_enqueue(struct ifqueue *ifq, struct mbuf *m) {
  mtx_guard g(&ifq->ifq_mtx);
  // The new packet's size is not considered: with a limit of 1500 bytes, a queue holding 1499
  // still accepts 1000 and ends at 2499.
  if (ifq_full(ifq)) return ENOBUFS;
  ifq_append_locked(ifq, m);
  return 0;
}

extern "C" void ifq_append(struct ifqueue *ifq, struct mbuf *m) {
  mtx_guard g(&ifq->ifq_mtx);
  ifq_append_locked(ifq, m);
}

extern "C" void ifq_append_locked(struct ifqueue *ifq, struct mbuf *m) {
  m->m_nextpkt = nullptr;
  if (ifq->ifq_tail != nullptr)
    ifq->ifq_tail->m_nextpkt = m;
  else
    ifq->ifq_head = m;
  ifq->ifq_tail = m;
  ifq->ifq_len += m->m_pkthdr.len;
  ifq->ifq_npkts++;
}

extern "C" void ifq_prepend(struct ifqueue *ifq, struct mbuf *m) {
  mtx_guard g(&ifq->ifq_mtx);
  ifq_prepend_locked(ifq, m);
}

extern "C" void ifq_prepend_locked(struct ifqueue *ifq, struct mbuf *m) {
  m->m_nextpkt = ifq->ifq_head;
  if (ifq->ifq_tail == nullptr) ifq->ifq_tail = m;
  ifq->ifq_head = m;
  ifq->ifq_len += m->m_pkthdr.len;
  ifq->ifq_npkts++;
}

extern "C" struct mbuf *ifq_dequeue(struct ifqueue *ifq) {
  mtx_guard g(&ifq->ifq_mtx);
  return ifq_dequeue_locked(ifq);
}

extern "C" struct mbuf *ifq_dequeue_locked(struct ifqueue *ifq) {
  struct mbuf *m = ifq->ifq_head;
  if (m == nullptr) return nullptr;
  ifq->ifq_head = m->m_nextpkt;
  // Otherwise the next append would link behind the packet just removed.
  if (ifq->ifq_head == nullptr) ifq->ifq_tail = nullptr;
  m->m_nextpkt = nullptr;
  // The header length must not change while queued, or the byte count drifts.
  ifq->ifq_len -= m->m_pkthdr.len;
  ifq->ifq_npkts--;
  if (ifq->ifq_len < 0) printf("ifq_len? %d", ifq->ifq_len);
  return m;
}
