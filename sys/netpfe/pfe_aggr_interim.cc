// interim: the services-card peer layer is not written yet; test cards answer aggregator queries at once, later or never
// Stand-in for the flow-aggregator cards: a query waits until every card
// asked has answered (their counters summed word by word, the names taken
// from the last answer), or, for a non-blocking socket, until the
// stand-in's time-out is called.

#include "netpfe/pfe_aggr.h"

#include "netpfe/pfe_asker_interim.h"
#include "netrtsock/rtsock_fagg_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

extern "C" {
int (*pfe_test_aggr_ncards)(const ifd_t *ifd);
void (*pfe_test_aggr_ask)(const ifd_t *ifd, const uint8_t *msg, uint32_t id);
}

namespace {

constexpr int kSlots = 8;
constexpr uint32_t kCounters = AGGR_STATS_INST_NAME / 4;

struct aggr_query {
  struct pfe_asker asker;  // the routing socket the answer goes to
  struct mbuf *req;
  uint32_t id;
  uint32_t waiting;
  uint8_t sum[AGGR_STATS_BLOCK];
};
aggr_query queries[kSlots];
uint32_t next_id = 1;

aggr_query *find(uint32_t id) {
  for (auto &q : queries)
    if (q.req != nullptr && q.id == id) return &q;
  return nullptr;
}

void release(aggr_query *q) {
  if (q->req != nullptr) m_freem(q->req);
  pfe_asker_drop(&q->asker);
  *q = {};
}

}  // namespace

extern "C" int aggr_inst_stats_query_proc(ifd_t *ifd, struct socket *so, struct mbuf *req, const uint8_t *msg) {
  aggr_query *q = nullptr;
  for (auto &s : queries)
    if (s.req == nullptr) {
      q = &s;
      break;
    }
  if (q == nullptr) return EBUSY;
  struct mbuf *copy = m_dup(req, M_NOWAIT);
  if (copy == nullptr) return ENOBUFS;
  *q = {};
  pfe_asker_hold(&q->asker, so != nullptr ? static_cast<struct rtcb *>(so->so_pcb) : nullptr);
  q->req = copy;
  q->id = next_id++;
  const uint32_t id = q->id;
  const int n = pfe_test_aggr_ncards != nullptr ? pfe_test_aggr_ncards(ifd) : 0;
  if (n <= 0) {
    release(q);
    return n < 0 ? -n : ENXIO;
  }
  q->waiting = static_cast<uint32_t>(n);
  if (pfe_test_aggr_ask != nullptr) pfe_test_aggr_ask(ifd, msg, id);
  if ((q = find(id)) == nullptr) return 0;  // every card answered
  if (so != nullptr && (so->so_state & SS_NBIO)) return 0;
  release(q);
  return ETIMEDOUT;
}

extern "C" int aggr_pfe_msg_handler(uint32_t id, const uint8_t *block) {
  aggr_query *q = find(id);
  if (q == nullptr) return ENOENT;
  for (uint32_t i = 0; i < kCounters; i++) {
    uint32_t a, b;
    memcpy(&a, q->sum + 4 * i, 4);
    memcpy(&b, block + 4 * i, 4);
    a += b;
    memcpy(q->sum + 4 * i, &a, 4);
  }
  memcpy(q->sum + AGGR_STATS_INST_NAME, block + AGGR_STATS_INST_NAME, AGGR_STATS_BLOCK - AGGR_STATS_INST_NAME);
  if (--q->waiting != 0) return 0;
  struct mbuf *req = q->req;
  struct rtcb *rp = q->asker.rp;
  uint8_t sum[AGGR_STATS_BLOCK];
  memcpy(sum, q->sum, sizeof sum);
  q->req = nullptr;
  release(q);
  aggr_inst_stats_reply(rp, req, sum);
  return 0;
}

extern "C" int pfe_test_aggr_pending(void) {
  int n = 0;
  for (auto &q : queries) n += q.req != nullptr;
  return n;
}

extern "C" void pfe_test_aggr_expire(void) {
  for (auto &q : queries)
    if (q.req != nullptr) release(&q);
}
