// Route statistics requests: a daemon names one route (table, prefix,
// type and the route's keys) and reads its counters, either the kernel's
// own, answered at once, or the forwarding engines', answered when the
// engines' query completes. Either reply reuses the request's packet, so
// bytes the reply does not write keep what the request had there.

#include "netrtsock/rts_rtstatsreq.h"

#include "net/route.h"
#include "net/rt_request.h"
#include "netpfe/rt_pfestat.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr int kTypeRtStats = 4;
constexpr uint8_t kStatFamFirstLabel = 27;  // routes whose engines count twice
constexpr uint16_t kQueryAsync = 0x01;
constexpr uint16_t kQueryNeedsParam = 0x02;
constexpr uint16_t kQueryParamMask = 0x3ff;

uint32_t words(uint32_t bits) { return (bits + 31) / 32; }
uint32_t pad_words(uint32_t bytes) { return (bytes + 3) / 4; }

void stamp_uptime(struct rts_rtsm_block *b) {
  struct timeval tv;
  getmicrouptime(&tv);
  b->rb_sec = static_cast<uint32_t>(tv.tv_sec);
  b->rb_usec = static_cast<uint32_t>(tv.tv_usec);
}

// The request's first bytes as the reply starts from them.
void request_head(struct mbuf *m, uint8_t *head) {
  memset(head, 0, RTS_RTSM_FIXLEN);
  const int have = m->m_pkthdr.len < RTS_RTSM_FIXLEN ? m->m_pkthdr.len : RTS_RTSM_FIXLEN;
  m_copydata(m, 0, have, head);
}

// Builds the reply of `len` bytes in the packet taken from `reuse` (the
// request, whose first bytes are `head`): the packet, or NULL.
struct mbuf *put_reply(const uint8_t *head, int op, uint32_t seq, int af, int source, const struct rtentry *rt,
                       const struct rts_rtsm_block *blocks, int nblocks, struct mbuf *reuse) {
  const int len = rts_rtsmlen(rt, nblocks);
  auto *buf = static_cast<uint8_t *>(malloc(static_cast<unsigned long>(len), M_TEMP, M_NOWAIT));
  if (buf == nullptr) return nullptr;
  memcpy(buf, head, RTS_RTSM_FIXLEN);
  struct mbuf *m = rts_getbuf(len, reuse, M_NOWAIT);
  if (m != nullptr) {
    if (rts_rtsmput(op, seq, af, source, rt, blocks, nblocks, buf) != len) panic("rts_rtsmproc length mismatch");
    m_copyback(m, 0, len, buf);
  }
  free(buf, M_TEMP);
  return m;
}

}  // namespace

extern "C" int rts_rtsmlen(const struct rtentry *rt, int blocks) {
  return static_cast<int>(RTS_RTSM_FIXLEN + 4 * (words(rt->rt_plen) + 7 * static_cast<uint32_t>(blocks)));
}

extern "C" int rts_rtsmput(int op, uint32_t seq, int af, int source, const struct rtentry *rt,
                           const struct rts_rtsm_block *blocks, int nblocks, uint8_t *buf) {
  if (blocks == nullptr) nblocks = 0;
  struct rts_rtsm_msg r;
  memcpy(&r, buf, sizeof r);
  r.rtm_magic = 0;
  r.rtm_version = RTS_RTSM_VERSION;
  r.rtm_type = kTypeRtStats;
  r.rtm_op = static_cast<uint8_t>(op);
  r.rtm_flags = rt_is_private(rt) ? RTM_F_PRIVATE : 0;
  r.rtm_seq = seq;
  r.rtm_sender = 0;
  r.rtm_fixlen = RTS_RTSM_FIXLEN;
  r.rtm_pad = 0;
  r.rtsm_source = static_cast<uint8_t>(source);
  r.rtsm_pad24 = 0;
  r.rtsm_af = static_cast<uint8_t>(af);
  r.rtsm_rt_type = rt->rt_type;
  r.rtsm_key1 = rt->rt_data != nullptr ? rt->rt_data->rtd_kind : 0;
  r.rtsm_key2 = rt->rt_data != nullptr ? rt->rt_data->rtd_subkey : 0;
  r.rtsm_plen = rt->rt_plen;
  r.rtsm_value = rt->rt_ifindex;
  r.rtsm_len1 = static_cast<uint8_t>(RTS_RTSM_BLOCK * nblocks);
  r.rtsm_len2 = 0;
  uint8_t *p = buf + RTS_RTSM_FIXLEN;
  const uint32_t nw = words(rt->rt_plen);
  if (nw != 0) {
    memset(p + 4 * (nw - 1), 0, 4);
    memcpy(p, rt->rt_prefix, 4 * nw);
    p += 4 * nw;
  }
  if (nblocks > 0) {
    memcpy(p, blocks, static_cast<size_t>(RTS_RTSM_BLOCK) * static_cast<size_t>(nblocks));
    p += RTS_RTSM_BLOCK * nblocks;
  }
  r.rtm_len = static_cast<uint32_t>(p - buf);
  memcpy(buf, &r, sizeof r);
  return static_cast<int>(r.rtm_len);
}

extern "C" int rts_rtsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  uint8_t head[RTS_RTSM_FIXLEN];
  request_head(req, head);
  struct rts_rtsm_msg q;
  memcpy(&q, head, sizeof q);

  if (q.rtm_version >= RTS_RTSM_VERSION && q.rtm_len < RTS_RTSM_FIXLEN) return EMSGSIZE;
  if (q.rtm_len < q.rtm_fixlen) return EMSGSIZE;
  if (q.rtm_version >= RTS_RTSM_VERSION && q.rtm_fixlen < RTS_RTSM_FIXLEN) return EINVAL;
  if (q.rtm_fixlen < RTS_HDR_LEN) return EINVAL;
  const uint32_t pwords = words(q.rtsm_plen);
  const uint64_t need = uint64_t{q.rtm_fixlen} + 4 * (uint64_t{pwords} + pad_words(q.rtsm_len1) + pad_words(q.rtsm_len2));
  if (q.rtm_len < need || 4 * pwords > RTS_MAX_CONTIG ||
      static_cast<uint64_t>(req->m_pkthdr.len) < uint64_t{q.rtm_fixlen} + 4 * pwords)
    return EMSGSIZE;

  struct rtb *rtb = q.rtsm_af <= RT_MAXAF ? rt_table_get(q.rtsm_af, q.rtsm_table_id) : nullptr;
  if (rtb == nullptr) return ENOPROTOOPT;
  const int op = q.rtm_op;
  if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
  q.rtsm_qflags |= kQueryAsync;
  if ((q.rtsm_qflags & kQueryNeedsParam) && (q.rtsm_qparam & kQueryParamMask) == 0) return EINVAL;
  m_copyback(req, offsetof(struct rts_rtsm_msg, rtsm_qflags), sizeof q.rtsm_qflags, &q.rtsm_qflags);
  memcpy(head + offsetof(struct rts_rtsm_msg, rtsm_qflags), &q.rtsm_qflags, sizeof q.rtsm_qflags);

  // The prefix leaves the packet before the packet becomes the reply.
  uint8_t prefix[RTS_MAX_CONTIG];
  m_copydata(req, q.rtm_fixlen, static_cast<int>(4 * pwords), prefix);

  struct rtcb *saved = rtcb_enter(rp, kTypeRtStats, static_cast<uint8_t>(op));
  rp->rtcb_addi_valid = 0;
  KASSERT(rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
  struct rts_pfe_query query = {q.rtsm_qflags, q.rtsm_qparam, kTypeRtStats};
  rp->rtcb_pfestati = &query;

  struct rt_stats_rec rec = {};
  struct rtentry *rt = nullptr;
  int error = rt_getstats(&rec, op, rtb, q.rtsm_plen, prefix, q.rtsm_rt_type, q.rtsm_value, q.rtsm_key1,
                          q.rtsm_key2, q.rtsm_source, &rt);
  if (error < 0) {
    error = 0;  // the engines were asked; their answer brings the reply
  } else if (error == 0) {
    struct rts_rtsm_block block = {};
    block.rb_bytes = rec.rts_bytes;
    block.rb_packets = rec.rts_packets;
    block.rb_flags = rec.rts_valid;
    block.rb_source = rec.rts_source;
    stamp_uptime(&block);
    struct mbuf *m = put_reply(head, op, q.rtm_seq, rtb->rtb_af, q.rtsm_source, rt, &block, 1, *reply);
    if (m == nullptr) {
      error = ENOBUFS;
    } else {
      *reply = m;
      error = -1;
    }
  }
  rtcb_leave(rp, saved);
  return error;
}

extern "C" void rt_pfe_rts_reply(struct rtentry *rt, struct rt_pfestat_req *q) {
  if (q->rpr_so == nullptr || q->rpr_req == nullptr) return;
  struct mbuf *req = q->rpr_req;
  q->rpr_req = nullptr;
  uint8_t head[RTS_RTSM_FIXLEN];
  request_head(req, head);
  struct rts_rtsm_msg r;
  memcpy(&r, head, sizeof r);

  struct rts_rtsm_block blocks[2] = {};
  for (int i = 0; i < 2; i++) {
    blocks[i].rb_bytes = q->rpr_bytes[i];
    blocks[i].rb_packets = q->rpr_packets[i];
    blocks[i].rb_flags = q->rpr_flags | 0x02;
    blocks[i].rb_source = 3;
    stamp_uptime(&blocks[i]);
  }
  const int n = rt->rt_statfam == kStatFamFirstLabel ? 2 : 1;
  struct mbuf *m = put_reply(head, r.rtm_op, r.rtm_seq, r.rtsm_af, r.rtsm_source, rt, blocks, n, req);
  if (m == nullptr) {
    m_freem(req);
    return;
  }
  struct socket *so = q->rpr_so;
  struct sockbuf *sb = &so->so_rcv;
  SOCKBUF_LOCK(sb);
  if (sbspace(sb) < m->m_pkthdr.len) {
    SOCKBUF_UNLOCK(sb);
    m_freem(m);
    return;
  }
  m->m_flags |= M_EOR;
  sbappendrecord_locked(sb, m);
  sorwakeup_locked(so);
}
