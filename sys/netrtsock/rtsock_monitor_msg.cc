// Monitoring interfaces through the routing socket: configuration
// requests go to the monitoring layer and get or get-next answer one
// object; state requests go to the engines, whose answers reach the
// sockets subscribed to monitoring state. Names and strings are sized up
// to their NUL everywhere a message is measured or written, so that what
// a daemon stored can never make the two disagree.

#include "netrtsock/rtsock_monitor_msg.h"

#include "netpfe/pfe_monitor.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// Both kinds take a longer fixed part and refuse a shorter one whatever
// the request's version.
constexpr struct rts_svc_msgtype kMonType = {"rts_monitormproc", RTM_MON, 99, MON_FIXLEN, RTS_SVC_FIXLEN_MIN};
constexpr struct rts_svc_msgtype kStateType = {"rts_mon_statemproc", RTM_MON_STATE, 97, MON_STATE_FIXLEN,
                                               RTS_SVC_FIXLEN_MIN};

// The length checks of both kinds: EMSGSIZE for a short request (a short
// total only from the type's current version on), then EINVAL for a fixed
// part shorter than the type's.
int check_fixed(const struct rts_svc_msgtype *mt, const struct rts_hdr_legacy *h) {
  if (int e = rts_svc_check_len(mt, h, h->rtm_len); e != 0) return e;
  return h->rtm_fixlen < mt->fixlen ? EINVAL : 0;
}
constexpr uint8_t kStateSecLen[5] = {24, 40, 48, 48, 24};

rts_listener_registry<int, struct mon_obj *> rts_mon_listeners;
rts_listener_registry<int, const struct mon_state_answer *> rts_mon_state_listeners;

uint32_t text_len(const char *s, uint16_t stored, size_t max) { return stored == 0 ? 0 : strnlen(s, max - 1) + 1; }
uint32_t bits_bytes(uint32_t bits, uint32_t max) {
  const uint32_t n = roundup2(bits, 32u) / 8;
  return n > max ? max : n;
}

// Writes n bytes of text and pads them to a word.
uint32_t put_text(uint8_t *buf, uint32_t at, const char *s, uint32_t n) {
  const uint32_t padded = roundup2(n, 4u);
  if (buf != nullptr && padded != 0) {
    memset(buf + at, 0, padded);
    memcpy(buf + at, s, n - 1);
  }
  return at + padded;
}
uint32_t put_bits(uint8_t *buf, uint32_t at, const uint8_t *src, uint32_t bits, uint32_t max) {
  const uint32_t n = bits_bytes(bits, max);
  if (buf != nullptr && n != 0) {
    memset(buf + at, 0, n);
    memcpy(buf + at, src, (bits + 7) / 8 < n ? (bits + 7) / 8 : n);
  }
  return at + n;
}

int mon_step(struct rts_svc_req *r) {
  mon_obj *o = nullptr;
  return pfe_monitor_request(r->data, r->len, &o);
}

int mon_get(struct rts_svc_req *r) {
  mon_obj *o = nullptr;
  if (int e = pfe_monitor_request(r->data, r->len, &o); e != 0) return e;
  const int op = r->op;
  const uint32_t seq = r->seq;
  const uint32_t len = static_cast<uint16_t>(mon_msg_len(o));
  return rts_svc_reply(r, len, [&](uint8_t *b) { return rts_mon_mput(op, seq, o, b); });
}

int state_check(struct rts_svc_req *r) {
  if (r->data[39] != 0 || r->data[40] != 0) return EINVAL;
  if (rts_svc_get<uint32_t>(r->data, 32) == 0) return EINVAL;
  return 0;
}

constexpr struct rts_svc_ops kMonOps = {nullptr, mon_step, mon_step, mon_step, mon_get};

int mon_kind_reg(int flag, struct rts_list *list) { return rts_mon_register(flag, rts_mon_reporter, list); }
int state_kind_reg(int flag, struct rts_list *list) {
  return rts_mon_state_register(flag, rts_mon_state_reporter, list);
}

}  // namespace

extern "C" {

uint32_t rts_mon_params_put(uint8_t *b, const struct mon_params *p, int del) {
  const uint32_t name_n = text_len(p->name, p->namelen, MON_NAME_MAX + 1);
  const uint32_t str_n = text_len(p->str, p->strlen, MON_STRING_MAX);
  const uint32_t n = del ? 0 : (p->nentries > MON_ENTRIES ? MON_ENTRIES : p->nentries);
  const uint16_t bmbits = p->bmbits > 128 ? 128 : p->bmbits;
  if (b != nullptr) {
    b[22] = p->attr22;
    rts_svc_set<uint32_t>(b, 28, p->unit);
    rts_svc_set<uint16_t>(b, 32, p->attr32);
    rts_svc_set<uint16_t>(b, 34, p->gi);
    rts_svc_set<uint16_t>(b, 36, p->at);
    rts_svc_set<uint16_t>(b, 38, p->iat);
    rts_svc_set<uint16_t>(b, 40, p->tft);
    rts_svc_set<uint16_t>(b, 42, p->aei);
    b[45] = p->attr45;
    b[46] = p->et;
    b[47] = p->eid;
    for (int i = 0; i < (del ? 2 : 6); i++) rts_svc_set<uint32_t>(b, 48 + 4 * i, p->params[i]);
    rts_svc_set<uint32_t>(b, 72, p->attr72);
    if (!del) {
      rts_svc_set<uint32_t>(b, 76, p->attr76);
      rts_svc_set<uint32_t>(b, 80, n);
      for (uint32_t i = 0; i < n; i++) {
        rts_svc_set<uint32_t>(b, 216 + 4 * i, p->ebits[i]);
        rts_svc_set<uint16_t>(b, 248 + 2 * i, p->ewords[i]);
        b[264 + i] = p->ebytes[i];
      }
    }
    rts_svc_set<uint16_t>(b, 84, static_cast<uint16_t>(name_n));
    rts_svc_set<uint16_t>(b, 272, bmbits);
    rts_svc_set<uint16_t>(b, 274, static_cast<uint16_t>(str_n));
  }
  uint32_t at = put_text(b, MON_FIXLEN, p->name, name_n);
  for (uint32_t i = 0; i < n; i++) at = put_bits(b, at, p->entries[i], p->ebits[i], MON_ENTRY_LEN);
  at = put_bits(b, at, p->bitmap, bmbits, MON_BITMAP_LEN);
  return put_text(b, at, p->str, str_n);
}

uint32_t mon_msg_len(const struct mon_obj *o) { return get_monitoring_params(nullptr, o); }
uint32_t rts_mon_mlen(const struct mon_obj *o) { return mon_msg_len(o); }

uint32_t rts_mon_mput(int op, uint32_t seq, const struct mon_obj *o, uint8_t *b) {
  const uint32_t len = mon_msg_len(o);
  memset(b, 0, MON_FIXLEN);
  rts_svc_hdr(b, 99, RTM_MON, op, seq, len, MON_FIXLEN);
  return get_monitoring_params(b, o);
}

uint32_t mon_state_msg_len(const struct mon_state_answer *a) {
  uint32_t len = MON_STATE_FIXLEN;
  for (int i = 0; i < 5; i++)
    if (a->flags & (1u << i)) len += kStateSecLen[i];
  return len;
}

void mon_state_set_len(uint8_t *b, const struct mon_state_answer *a) {
  rts_svc_set<uint16_t>(b, 20, MON_STATE_FIXLEN);
  for (int i = 0; i < 5; i++) b[39 + i] = (a->flags & (1u << i)) ? kStateSecLen[i] : 0;
}

int rts_monitormproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  if (int e = check_fixed(&kMonType, mtod(m, const struct rts_hdr_legacy *)); e != 0) return e;
  return rts_svc_mproc(&kMonType, &kMonOps, m, reply, rp);
}

int rts_mon_statemproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  auto *h = mtod(m, struct rts_hdr_legacy *);
  if (int e = check_fixed(&kStateType, h); e != 0) return e;
  if (static_cast<uint32_t>(m->m_len) < MON_STATE_FIXLEN || h->rtm_len < MON_STATE_FIXLEN) return EMSGSIZE;
  struct rts_svc_req r = {};
  r.hdr = h;
  r.data = mtod(m, uint8_t *);
  if (int e = state_check(&r); e != 0) return e;
  struct rtcb *saved = rtcb_enter(rp, RTM_MON_STATE, h->rtm_op);
  // Get (4) and clear (6) go to the engines; their answer comes later.
  const int error = h->rtm_op == RTM_OP_GET || h->rtm_op == 6 ? pfe_monitor_state_request(r.data, rp, m) : EOPNOTSUPP;
  rtcb_leave(rp, saved);
  return error;
}

int rts_mon_register(int flag, rts_mon_reporter_t fn, void *arg) { return rts_mon_listeners.reg(flag, fn, arg); }
int rts_mon_report(int op, struct mon_obj *o) { return rts_mon_listeners.report(op, o); }
int rts_mon_reporter(void *list, int op, struct mon_obj *o) {
  return rts_svc_report(list, RTM_MON, mon_msg_len(o), "rts_mon_reporter",
                        [&](uint8_t *b) { return rts_mon_mput(op, 0, o, b); });
}

int rts_mon_state_register(int flag, rts_mon_state_reporter_t fn, void *arg) {
  return rts_mon_state_listeners.reg(flag, fn, arg);
}
int rts_mon_state_report(int op, const struct mon_state_answer *a) { return rts_mon_state_listeners.report(op, a); }
int rts_mon_state_reporter(void *list, int op, const struct mon_state_answer *a) {
  const uint32_t len = mon_state_msg_len(a);
  return rts_svc_report(list, RTM_MON_STATE, len, "rts_mon_state_reporter", [&](uint8_t *b) {
    memset(b, 0, MON_STATE_FIXLEN);
    rts_svc_hdr(b, 97, RTM_MON_STATE, op, 0, len, MON_STATE_FIXLEN);
    mon_state_set_len(b, a);
    const uint32_t n = rts_mon_state_mput(op, 0, a, b);
    if (n != len) panic("%s() length mismatch: %u != %u; returned msg %p", "rts_mon_state_reporter", n, len, b);
    return n;
  });
}

void rts_monitor_msg_init(void *) {
  rts_mon_listeners = {};
  rts_mon_state_listeners = {};
  rts_kind_reg_set(RTS_KIND_MON, mon_kind_reg);
  rts_kind_reg_set(RTS_KIND_MON_STATE, state_kind_reg);
}

}  // extern "C"

SYSINIT(rts_monitor_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_monitor_msg_init, nullptr);
