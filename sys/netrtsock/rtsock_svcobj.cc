// The shared frame of the service-object kinds. Each kind's request
// handler runs the same checks and bracket; every change is told twice,
// at once to the subscribed sockets by a report, and lastingly through
// the object's interface-state record, which outlives the object (with
// the key a delete message needs) until every client has read the delete.

#include "netrtsock/rtsock_svcobj.h"

#include "idl/rts_idl.h"
#include "netrtsock/rts_dispatch.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_async.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kNoWaitAllLr = 255;

// The longest fixed part a reply keeps from its request when the buffer
// has to move.
constexpr uint32_t kKeepMax = 512;

// A put that wrote another length than computed: the kind's own message
// (name, computed length, written length), or the common one.
[[noreturn]] void length_mismatch(const char *fmt, const char *name, uint32_t len, uint32_t n) {
  if (fmt != nullptr) panic(fmt, name, static_cast<int>(len), static_cast<int>(n));
  panic("%s length mismatch", name);
}

}  // namespace

extern "C" int rts_svc_check_len(const struct rts_svc_msgtype *mt, const struct rts_hdr_legacy *h, uint32_t len) {
  const bool current = h->rtm_version >= mt->version;
  if (current && len < mt->fixlen) return EMSGSIZE;
  if (len < h->rtm_fixlen) return EMSGSIZE;
  if (current && (mt->flags & RTS_SVC_FIXLEN_MIN ? h->rtm_fixlen < mt->fixlen : h->rtm_fixlen != mt->fixlen))
    return EINVAL;
  if (!current && h->rtm_fixlen < RTS_HDR_LEN) return EINVAL;
  return 0;
}

extern "C" int rts_svc_check_entries(uint32_t count, uint32_t bytes, uint32_t size) {
  return static_cast<uint64_t>(count) * size == bytes ? 0 : EINVAL;
}

extern "C" int rts_svc_mproc(const struct rts_svc_msgtype *mt, const struct rts_svc_ops *ops, struct mbuf *m,
                             struct mbuf **reply, struct rtcb *rp) {
  struct rts_svc_req r = {};
  r.mt = mt;
  r.m = m;
  r.reply = reply;
  r.rp = rp;
  r.hdr = mtod(m, struct rts_hdr_legacy *);
  r.data = mtod(m, uint8_t *);
  r.len = r.hdr->rtm_len;
  r.current = r.hdr->rtm_version >= mt->version;
  r.op = r.hdr->rtm_op;
  r.seq = r.hdr->rtm_seq;
  if (int e = rts_svc_check_len(mt, r.hdr, r.len); e != 0) return e;
  // The body a type reads must be in the request, whatever it declared.
  if (static_cast<uint32_t>(m->m_len) < mt->fixlen || r.len < mt->fixlen) return EMSGSIZE;
  if (ops->check != nullptr)
    if (int e = ops->check(&r); e != 0) return e;

  const bool bracket = !(mt->flags & RTS_SVC_NO_BRACKET);
  struct rtcb *saved = bracket ? rtcb_enter(rp, mt->type, r.op) : nullptr;
  int (*step)(struct rts_svc_req *) = nullptr;
  switch (r.op) {
    case RTM_OP_ADD:
      step = ops->add;
      break;
    case RTM_OP_CHANGE:
      step = ops->change;
      break;
    case RTM_OP_DELETE:
      step = ops->del;
      break;
    case RTM_OP_GET:
    case RTM_OP_GETNEXT:
      step = ops->get;
      break;
    case RTM_OP_CLEAR:
    case RTM_OP_DELETEALL:
    case RTM_OP_ADDGET:
    case RTM_OP_CHANGEGET:
      step = ops->extra;
      break;
    default:
      break;
  }
  const int error = step != nullptr ? step(&r) : EOPNOTSUPP;
  if (bracket) rtcb_leave(rp, saved);
  return error;
}

extern "C" uint32_t rts_svc_put(struct mbuf *m, uint32_t len, uint32_t (*put)(const void *, uint8_t *),
                                const void *ctx) {
  if (m->m_next == nullptr && static_cast<uint32_t>(m->m_len) >= len) return put(ctx, mtod(m, uint8_t *));
  auto *tmp = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
  if (tmp == nullptr) return 0;
  m_copydata(m, 0, static_cast<int>(len), tmp);
  uint32_t n = put(ctx, tmp);
  m_copyback(m, 0, static_cast<int>(len), tmp);
  free(tmp, M_TEMP);
  return n;
}

int rts_svc_reply_raw(struct rts_svc_req *r, uint32_t len, uint32_t (*put)(const void *, uint8_t *),
                      const void *ctx) {
  // The request's fixed part, for a reply whose buffer moves.
  uint8_t keep[kKeepMax];
  uint32_t kept = r->mt->fixlen;
  if (kept > r->len) kept = r->len;
  if (kept > len) kept = len;
  if (kept > kKeepMax) kept = kKeepMax;
  memcpy(keep, r->data, kept);

  struct mbuf *m = rts_getbuf(static_cast<int>(len), r->m, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  m_copyback(m, 0, static_cast<int>(kept), keep);
  r->data = mtod(m, uint8_t *);
  r->hdr = mtod(m, struct rts_hdr_legacy *);
  const uint32_t n = rts_svc_put(m, len, put, ctx);
  if (n != len) kern_log(LOG_ERR, "%s: length mismatch: len=%d, put=%d", r->mt->proc, len, n);
  *r->reply = m;
  return -1;
}

int rts_svc_report_raw(struct rts_list *list, int type, uint32_t len, const char *reporter,
                       uint32_t (*put)(const void *, uint8_t *), const void *ctx, int fkind, void *obj,
                       const char *mismatch) {
  if (!rts_list_wants(list, 0, type)) return 0;
  struct mbuf *m = rts_getbuf(static_cast<int>(len), nullptr, M_NOWAIT);
  if (m == nullptr) {
    rts_bumpseq(list, 0, type);
    return 0;
  }
  const uint32_t n = rts_svc_put(m, len, put, ctx);
  if (n != len) length_mismatch(mismatch, reporter, len, n);
  return rts_input(m, 0, list, kNoWaitAllLr, fkind, obj);
}

void rts_svc_answer_later_raw(struct rtcb *rp, struct mbuf *req, uint16_t fixlen, uint32_t len, const char *name,
                              uint32_t (*put)(const void *, int, uint32_t, uint8_t *), const void *ctx) {
  if (req == nullptr) return;
  if (rp == nullptr || req->m_len < RTS_HDR_LEN) {
    m_freem(req);
    return;
  }
  auto *h = mtod(req, struct rts_hdr_legacy *);
  struct {
    uint32_t (*put)(const void *, int, uint32_t, uint8_t *);
    const void *ctx;
    int op;
    uint32_t seq;
  } a = {put, ctx, h->rtm_op, h->rtm_seq};
  h->rtm_fixlen = fixlen;
  h->rtm_len = len;
  struct mbuf *m = rts_getbuf(static_cast<int>(len), req, M_NOWAIT);
  if (m == nullptr) {
    m_freem(req);
    return;
  }
  const uint32_t n = rts_svc_put(
      m, len,
      [](const void *c, uint8_t *b) {
        const auto *x = static_cast<const decltype(a) *>(c);
        return x->put(x->ctx, x->op, x->seq, b);
      },
      &a);
  if (n != len) panic("%s(): length mismatch", name);
  if (rts_input_checkspace(rp, static_cast<int>(len)) != 0) {
    m_freem(m);
    return;
  }
  m->m_flags |= M_EOR;
  rts_append_record(rp, m);
}

// ---- interface-state glue ----

void rts_svc_assert_failed(const char *what, const char *source, int line) {
  panic("Assertion %s (file %s, line %d) failed!", what, source, line);
}

void rts_svc_ifs_stamp(struct ifs_ident *ident) {
  if (ident == nullptr) return;
  ident->pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ident->rtsid = rts_ifstate_sender_rtsid();
}

struct rts_ifstate *rts_svc_ifs_new(size_t size, uint8_t type, struct rts_ifstate **slot, int how) {
  auto *ifs = static_cast<struct rts_ifstate *>(malloc(size, M_IFSTATE, how | M_ZERO));
  if (ifs == nullptr) return nullptr;
  struct ifs_ident *ident = nullptr;
  rts_ifstate_new(ifs, type, slot, &ident, 0, IFS_ENQ_TAIL);
  rts_svc_ifs_stamp(ident != nullptr ? ident : &ifs->rts_ifs_ident);
  return ifs;
}

void rts_svc_ifs_chg(struct rts_ifstate *ifs) {
  struct ifs_ident *ident = nullptr;
  rts_ifstate_chg(ifs, &ident, 0);
  rts_svc_ifs_stamp(ident != nullptr ? ident : &ifs->rts_ifs_ident);
}

void rts_svc_ifs_del(struct rts_ifstate *ifs, void **keyslot, const void *key, size_t keylen) {
  if (keylen != 0 && keyslot != nullptr) {
    // Waiting is allowed here: the delete message needs the key.
    void *k = malloc(keylen, M_IFSTATE, M_WAITOK | M_ZERO);
    memcpy(k, key, keylen);
    *keyslot = k;
  }
  rts_svc_ifs_stamp(&ifs->rts_ifs_ident);
  rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

void rts_svc_ifs_free(struct rts_ifstate *ifs, void *savedkey) {
  if (savedkey != nullptr) free(savedkey, M_IFSTATE);
  free(ifs, M_IFSTATE);
}

int rts_svc_ifs_send_raw(struct ifs_ident *ident, struct rts_ifcl **owner, uint32_t len, const char *putname,
                         uint32_t (*put)(const void *, uint8_t *), const void *ctx, const char *mismatch) {
  struct mbuf *m = rts_getbuf(static_cast<int>(len), nullptr, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  const uint32_t n = rts_svc_put(m, len, put, ctx);
  if (n != len) length_mismatch(mismatch, putname, len, n);
  // The routing socket releases the buffer itself when it cannot take it.
  return rts_inputifstate(m, rts_ifstate_of(ident), rtcb_of_owner(owner));
}

struct rts_ifstate *rts_svc_pending(struct rts_ifcl *client, struct rts_ifstate *ifs, int adds_only) {
  if (ifs == nullptr) return nullptr;
  return rts_ifstate_chk_if_interesting(client, ifs, adds_only);
}

void rts_svc_hdr(uint8_t *b, uint8_t version, uint8_t type, int op, uint32_t seq, uint32_t len, uint16_t fixlen) {
  auto *h = reinterpret_cast<struct rts_hdr_legacy *>(b);
  h->rtm_version = version;
  h->rtm_type = type;
  h->rtm_op = static_cast<uint8_t>(op);
  h->rtm_flags = 0;
  h->rtm_len = len;
  h->rtm_seq = seq;
  h->rtm_sender = 0;
  h->rtm_fixlen = fixlen;
  h->rtm_pad = 0;
}

// ---- encoded (IDL) messages ----

void *rts_svc_idl_new(struct mbuf **m, uint32_t size, uint8_t version, uint8_t type, int op, uint32_t seq,
                      uint32_t len, uint16_t fixlen) {
  *m = nullptr;
  void *rec = rtsm_mbuf_alloc(m, size, RTSM_F_PKTHDR);
  if (rec == nullptr) {
    if (*m != nullptr) rtsm_mbuf_free(*m);
    *m = nullptr;
    return nullptr;
  }
  memset(rec, 0, size);
  auto *h = static_cast<struct rts_hdr *>(rec);
  h->version = version;
  h->type = type;
  h->op = static_cast<uint8_t>(op);
  h->msglen = len;
  h->seqno = seq;
  h->reserved9 = fixlen;
  return rec;
}

void rts_svc_idl_append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}

uint8_t *rts_svc_idl_string(struct mbuf **m, const char *s, size_t max, uint32_t *len) {
  const uint32_t n = static_cast<uint32_t>(strnlen(s, max - 1)) + 1;
  auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(m, n, 0));
  *len = p != nullptr ? n : 0;
  if (p != nullptr) {
    memcpy(p, s, n - 1);
    p[n - 1] = 0;
  }
  return p;
}

void rts_svc_ifs_selective_chg(struct rts_ifstate *ifs, uint64_t client_mask, uint8_t type) {
  struct ifs_ident *ident = nullptr;
  rts_ifstate_selective_chg(ifs, &ident, client_mask, 0, type);
  rts_svc_ifs_stamp(ident != nullptr ? ident : &ifs->rts_ifs_ident);
}

int rts_svc_report_idl_raw(struct rts_list *list, int family, int type, int lrid, int fkind, void *obj,
                           const char *reporter, int (*build)(const void *, struct mbuf **), const void *ctx) {
  if (!rts_list_wants(list, family, type)) return 0;
  struct mbuf *m = nullptr;
  if (int error = build(ctx, &m); error != 0) {
    if (reporter == nullptr) {
      // Subscribers learn from the gap in their sequence that a report was lost.
      rts_bumpseq(list, family, type);
      return 0;
    }
    kern_log(LOG_ERR, "%s: Could'nt build message!\n", reporter);
    return error;
  }
  return rts_input_idl(m, family, list, lrid, fkind, obj);
}
