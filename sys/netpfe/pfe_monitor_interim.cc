// The monitoring layer as the routing socket drives it.
// interim: monitoring interfaces are not configured on the engines yet;
// this layer keeps the objects the daemons set, tells the routing socket
// of each change, and hands state requests to a stand-in for the engines
// that records them (their answers come through rts_mon_state_report).

#include "netpfe/pfe_monitor.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/param.h"

uint32_t pfe_monitor_state_last_id;

namespace {

struct mon_obj *objs;

int cmp(const mon_params &a, const char *name, uint32_t unit) {
  if (int c = strncmp(a.name, name, MON_NAME_MAX); c != 0) return c;
  return a.unit < unit ? -1 : a.unit > unit ? 1 : 0;
}

uint32_t bytes_of(uint32_t bits) { return roundup2(bits, 32u) / 8; }

// The request's parameters; EINVAL for counts or texts beyond their room
// or a variable part beyond the message.
int parse(const uint8_t *m, uint32_t len, mon_params *p) {
  memset(p, 0, sizeof *p);
  p->attr22 = m[22];
  p->unit = static_cast<uint16_t>(rts_svc_get<uint32_t>(m, 28));
  p->attr32 = rts_svc_get<uint16_t>(m, 32);
  p->gi = rts_svc_get<uint16_t>(m, 34);
  p->at = rts_svc_get<uint16_t>(m, 36);
  p->iat = rts_svc_get<uint16_t>(m, 38);
  p->tft = rts_svc_get<uint16_t>(m, 40);
  p->aei = rts_svc_get<uint16_t>(m, 42);
  p->attr45 = m[45];
  p->et = m[46];
  p->eid = m[47];
  for (int i = 0; i < 6; i++) p->params[i] = rts_svc_get<uint32_t>(m, 48 + 4 * i);
  p->attr72 = rts_svc_get<uint32_t>(m, 72);
  p->attr76 = rts_svc_get<uint32_t>(m, 76);
  p->nentries = rts_svc_get<uint32_t>(m, 80);
  const uint16_t namelen = rts_svc_get<uint16_t>(m, 84);
  p->bmbits = rts_svc_get<uint16_t>(m, 272);
  const uint16_t strl = rts_svc_get<uint16_t>(m, 274);
  if (p->nentries > MON_ENTRIES || namelen > MON_NAME_MAX + 1 || p->bmbits > 128 || strl > MON_STRING_MAX)
    return EINVAL;
  uint32_t at = MON_FIXLEN;
  auto take = [&](uint32_t n) -> const uint8_t * {
    if (at + n > len) return nullptr;
    const uint8_t *q = m + at;
    at += n;
    return q;
  };
  const uint8_t *q = take(roundup2(namelen, 4u));
  if (q == nullptr) return EINVAL;
  if (namelen != 0) {
    memcpy(p->name, q, namelen - 1 < MON_NAME_MAX ? namelen - 1 : MON_NAME_MAX);
    p->namelen = static_cast<uint16_t>(strnlen(p->name, MON_NAME_MAX) + 1);
  }
  for (uint32_t i = 0; i < p->nentries; i++) {
    p->ebits[i] = static_cast<uint16_t>(rts_svc_get<uint32_t>(m, 216 + 4 * i));
    p->ewords[i] = rts_svc_get<uint16_t>(m, 248 + 2 * i);
    p->ebytes[i] = m[264 + i];
    if (p->ebits[i] > 8 * MON_ENTRY_LEN || (q = take(bytes_of(p->ebits[i]))) == nullptr) return EINVAL;
    memcpy(p->entries[i], q, bytes_of(p->ebits[i]));
  }
  if ((q = take(bytes_of(p->bmbits))) == nullptr) return EINVAL;
  memcpy(p->bitmap, q, bytes_of(p->bmbits));
  if ((q = take(roundup2(strl, 4u))) == nullptr) return EINVAL;
  if (strl != 0) {
    memcpy(p->str, q, strl - 1);
    p->strlen = static_cast<uint16_t>(strnlen(p->str, MON_STRING_MAX - 1) + 1);
  }
  return 0;
}

}  // namespace

extern "C" {

struct mon_obj *pfe_monitor_first(void) { return objs; }

void pfe_monitor_clear(void) {
  while (mon_obj *o = objs) {
    objs = o->next;
    if (o->ifs != nullptr) o->ifs->rts_ifs_ptr = nullptr;
    free(o, M_TEMP);
  }
}

int pfe_monitor_request(const uint8_t *msg, uint32_t len, struct mon_obj **out) {
  mon_params p;
  if (int e = parse(msg, len, &p); e != 0) return e;
  mon_obj **at = &objs;
  while (*at != nullptr && cmp((*at)->p, p.name, p.unit) < 0) at = &(*at)->next;
  mon_obj *o = *at != nullptr && cmp((*at)->p, p.name, p.unit) == 0 ? *at : nullptr;
  switch (reinterpret_cast<const rts_hdr_legacy *>(msg)->rtm_op) {
    case RTM_OP_ADD:
      if (o != nullptr) return EEXIST;
      o = static_cast<mon_obj *>(malloc(sizeof *o, M_TEMP, M_NOWAIT | M_ZERO));
      if (o == nullptr) return ENOMEM;
      o->p = p;
      o->next = *at;
      *at = o;
      (void)rts_mon_report(RTM_OP_ADD, o);
      rts_monitor_ifstate_attach(o);
      break;
    case RTM_OP_CHANGE:
      if (o == nullptr) return ENOENT;
      o->p = p;
      (void)rts_mon_report(RTM_OP_CHANGE, o);
      rts_monitor_ifstate_change(o);
      break;
    case RTM_OP_DELETE:
      if (o == nullptr) return ENOENT;
      (void)rts_mon_report(RTM_OP_DELETE, o);
      rts_monitor_ifstate_detach(o);
      *at = o->next;
      free(o, M_TEMP);
      o = nullptr;
      break;
    case RTM_OP_GET:
      if (o == nullptr) return ENOENT;
      break;
    case RTM_OP_GETNEXT:
      o = o != nullptr ? o->next : *at;
      if (o == nullptr) return ENOENT;
      break;
    default:
      return EOPNOTSUPP;
  }
  *out = o;
  return 0;
}

uint32_t get_monitoring_params(uint8_t *buf, const struct mon_obj *obj) { return rts_mon_params_put(buf, &obj->p, 0); }

int pfe_monitor_state_request(const uint8_t *msg, struct rtcb *, struct mbuf *) {
  pfe_monitor_state_last_id = rts_svc_get<uint32_t>(msg, 32);
  return 0;
}

uint32_t rts_mon_state_mput(int, uint32_t, const struct mon_state_answer *a, uint8_t *b) {
  static constexpr uint8_t kLen[5] = {24, 40, 48, 48, 24};
  rts_svc_set<uint32_t>(b, 32, a->id);
  uint32_t at = MON_STATE_FIXLEN;
  for (int i = 0; i < 5; i++)
    if (a->flags & (1u << i)) {
      memcpy(b + at, a->sec[i], kLen[i]);
      at += kLen[i];
    }
  return at;
}

}  // extern "C"
