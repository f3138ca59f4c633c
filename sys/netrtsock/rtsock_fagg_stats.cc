// Flow-aggregator instance statistics (type 78): the request names an
// instance by id, by name or as the one after an id, and optionally the
// card to ask; the cards' summed answer is queued on the asking socket
// later, not through the routing socket's reply.

#include "libkern/itable.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/pfe_aggr.h"
#include "netrtsock/rts_dispatch.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_fagg_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr struct rts_svc_msgtype kStatsType = {"rts_aggr_statsmproc", RTM_AGGR_STATS, 97, AGGR_STATS_FIXLEN,
                                               RTS_SVC_FIXLEN_MIN};
constexpr uint32_t kIfNameMax = 60;
constexpr uint32_t kCardNameMax = 60;

uint32_t pad4(uint32_t n) { return roundup2(n, 4u); }

// The names a request carries must lie within it.
int stats_check(struct rts_svc_req *r) {
  const uint32_t nl = rts_svc_get<uint32_t>(r->data, 32), il = rts_svc_get<uint32_t>(r->data, 36);
  const uint64_t end = static_cast<uint64_t>(AGGR_STATS_FIXLEN) + pad4(nl) + il;
  if (end > r->len || end > static_cast<uint32_t>(r->m->m_len)) return EMSGSIZE;
  return 0;
}

// The instance the request names: by name, by id, or the one after an id.
aggr_inst *find_inst(const struct rts_svc_req *r) {
  if (aggr_inst_table == nullptr) return nullptr;
  const uint32_t id = rts_svc_get<uint32_t>(r->data, 28);
  if (r->op == RTM_OP_GETNEXT)
    return static_cast<aggr_inst *>(itable32_getnext(aggr_inst_table, &id, nullptr, ITABLE_WALK_ALL));
  const uint32_t nl = rts_svc_get<uint32_t>(r->data, 32);
  if (nl == 0) return static_cast<aggr_inst *>(itable32_lookup(aggr_inst_table, &id));
  char name[AGGR_NAME_ROOM + 1] = {};
  memcpy(name, r->data + AGGR_STATS_FIXLEN, strnlen(reinterpret_cast<const char *>(r->data) + AGGR_STATS_FIXLEN,
                                                    nl < sizeof name ? nl : sizeof name - 1));
  uint32_t at = 0;
  for (auto *i = static_cast<aggr_inst *>(itable32_getnext(aggr_inst_table, nullptr, &at, ITABLE_WALK_ALL));
       i != nullptr; i = static_cast<aggr_inst *>(itable32_getnext(aggr_inst_table, &at, &at, ITABLE_WALK_ALL)))
    if (strcmp(i->name, name) == 0) return i;
  return nullptr;
}

int rts_inst_stats(ifd_t *ifd, struct socket *so, struct mbuf *m, const struct rts_svc_req *r) {
  if (find_inst(r) == nullptr) return EINVAL;
  const int e = aggr_inst_stats_query_proc(ifd, so, m, r->data);
  kern_log(LOG_DEBUG, "%s(): stats query returning error %d\n", "rts_inst_stats", e);
  return e;
}

int stats_get(struct rts_svc_req *r) {
  if (!(rts_svc_get<uint32_t>(r->data, 24) & 1)) return 0;
  // The card to ask, if the request names one; no match is no card.
  ifd_t *ifd = nullptr;
  const uint32_t nl = rts_svc_get<uint32_t>(r->data, 32), il = rts_svc_get<uint32_t>(r->data, 36);
  if (il > 1 && il - 1 <= kIfNameMax) {
    const char *name = reinterpret_cast<const char *>(r->data) + AGGR_STATS_FIXLEN + pad4(nl);
    const size_t n = strnlen(name, il - 1);
    if (n != 0) ifd = ifd_find(name, static_cast<unsigned>(n));
  }
  return rts_inst_stats(ifd, r->rp->rtcb_socket, r->m, r);
}

constexpr struct rts_svc_ops kStatsOps = {stats_check, nullptr, nullptr, nullptr, stats_get, nullptr};

uint32_t name_field(const uint8_t *stats, uint32_t off, uint32_t max) {
  return static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(stats) + off, max)) + 1;
}

}  // namespace

extern "C" {

int rts_aggr_statsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  *reply = nullptr;
  return rts_svc_mproc(&kStatsType, &kStatsOps, m, reply, rp);
}

uint32_t rts_aggr_inst_statsmlen(const uint8_t *s) {
  return AGGR_STATS_FIXLEN + pad4(name_field(s, AGGR_STATS_INST_NAME, AGGR_NAME_ROOM)) +
         pad4(name_field(s, AGGR_STATS_CARD_NAME, kCardNameMax)) + AGGR_STATS_BLOCK;
}

uint32_t rts_aggr_inst_statsmput(int op, uint32_t seq, const uint8_t *s, uint8_t *b) {
  const uint32_t len = rts_aggr_inst_statsmlen(s);
  memset(b, 0, len);
  rts_svc_hdr(b, 97, RTM_AGGR_STATS, op, seq, len, AGGR_STATS_FIXLEN);
  const uint32_t nl = name_field(s, AGGR_STATS_INST_NAME, AGGR_NAME_ROOM);
  const uint32_t cl = name_field(s, AGGR_STATS_CARD_NAME, kCardNameMax);
  rts_svc_set<uint32_t>(b, 32, nl);
  rts_svc_set<uint32_t>(b, 36, cl);
  rts_svc_set<uint32_t>(b, 40, AGGR_STATS_BLOCK);
  uint32_t at = AGGR_STATS_FIXLEN;
  memcpy(b + at, s + AGGR_STATS_INST_NAME, nl - 1);
  at += pad4(nl);
  memcpy(b + at, s + AGGR_STATS_CARD_NAME, cl - 1);
  at += pad4(cl);
  memcpy(b + at, s, AGGR_STATS_BLOCK);
  return at + AGGR_STATS_BLOCK;
}

void aggr_inst_stats_reply(struct rtcb *rp, struct mbuf *req, const uint8_t *stats) {
  rts_svc_answer_later(rp, req, AGGR_STATS_FIXLEN, rts_aggr_inst_statsmlen(stats), "aggr_inst_stats_reply",
                       [&](int op, uint32_t seq, uint8_t *b) { return rts_aggr_inst_statsmput(op, seq, stats, b); });
}

}  // extern "C"
