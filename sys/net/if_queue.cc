// Bounded packet queues.

#include "net/if_queue.h"

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" int ifq_enqueue(struct ifqueue *ifq, struct mbuf *m) {
  mtx_guard g(&ifq->ifq_mtx);
  if (static_cast<uint32_t>(ifq->ifq_len) >= ifq->ifq_maxlen || ifq->ifq_npkts >= ifq->ifq_maxpkts)
    return ENOBUFS;
  m->m_nextpkt = nullptr;
  if (ifq->ifq_tail != nullptr)
    ifq->ifq_tail->m_nextpkt = m;
  else
    ifq->ifq_head = m;
  ifq->ifq_tail = m;
  ifq->ifq_len += m->m_pkthdr.len;
  ifq->ifq_npkts++;
  return 0;
}

extern "C" struct mbuf *ifq_dequeue(struct ifqueue *ifq) {
  mtx_guard g(&ifq->ifq_mtx);
  struct mbuf *m = ifq->ifq_head;
  if (m == nullptr) return nullptr;
  ifq->ifq_head = m->m_nextpkt;
  if (ifq->ifq_head == nullptr) ifq->ifq_tail = nullptr;
  m->m_nextpkt = nullptr;
  ifq->ifq_len -= m->m_pkthdr.len;
  ifq->ifq_npkts--;
  if (ifq->ifq_len < 0) printf("ifq_len? %d\n", ifq->ifq_len);
  return m;
}
