// interim: the multi-peer request tracker, the forwarding contexts of the
// interface core and its platform hooks are not built yet.
// The tracker's stand-in hands out ids of slot and generation, keeps one
// mask of owing peers per expected kind of reply and completes a request
// when every mask is empty; a blocking wait that would have to sleep
// reports the time-out at once, since nothing here sleeps. The contexts
// are kept in lists beside their objects, and the hooks record what they
// were handed.

#include "netpfe/pfe_stat87b_interim.h"

#include "netpfe/if_pfe_qstats.h"
#include "netpfe/pfe_peer.h"
#include "net/if_var.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "netinet/in.h"

#include <initializer_list>

extern "C" int if_pfe_message_forward_to_master(struct pfe_peer *peer, struct ipc_msg_hdr *msg);

namespace {

constexpr int kSlots = 1024;
constexpr int kExpects = 16;
constexpr uint16_t kCreated = 0x10, kComplete = 0x20, kTimedOut = 0x40, kStateMask = 0xf0;

struct expect87 {
  uint16_t type, subtype;
  uint32_t uniq;
  uint64_t mask;
};

struct req87 {
  uint16_t id, cflags, flags, refcnt;
  uint16_t type, subtype, relay_id;
  int nexp;
  struct expect87 exp[kExpects];
  struct pfestat_callbacks cbs;
};
constexpr size_t kHead = (sizeof(struct req87) + 7) & ~size_t{7};

struct req87 *table[kSlots];
uint16_t last_slot;
uint8_t table_gen;

struct req87 *of(struct pfestat_req *r) { return reinterpret_cast<struct req87 *>(r); }
const struct req87 *of(const struct pfestat_req *r) { return reinterpret_cast<const struct req87 *>(r); }
struct pfestat_req *as_req(struct req87 *q) { return reinterpret_cast<struct pfestat_req *>(q); }

int table_add(struct req87 *q) {
  q->id = 0;
  uint16_t i = static_cast<uint16_t>(last_slot + 1);
  if ((i & 0x3ff) == 0) i = 1;
  while (i != last_slot) {
    if (table[i] == nullptr) {
      q->id = static_cast<uint16_t>(table_gen * 1024 + i);
      table_gen = static_cast<uint8_t>((table_gen + 1) % 63);
      last_slot = i;
      table[i] = q;
      return 0;
    }
    i = static_cast<uint16_t>(i + 1);
    if ((i & 0x3ff) == 0) i = 1;
  }
  return ENOMEM;
}

void finish(struct req87 *q) {
  struct pfestat_req *r = as_req(q);
  if ((q->flags & kStateMask) == kComplete && q->cbs.postprocess != nullptr) q->cbs.postprocess(r, nullptr);
  if (q->cbs.complete != nullptr) q->cbs.complete(r, nullptr);
  if (q->cflags & PFESTAT_CF_NOWAIT) pfestat_req_destroy(r);
}

}  // namespace

extern "C" {

void (*pfestat_stat87b_sleep)(struct pfestat_req *req);

__weak size_t pfestat_req_head_size(void) { return kHead; }

__weak struct pfestat_req *pfestat_req_create(size_t size, const struct pfestat_info *info,
                                              const struct pfestat_callbacks *cbs) {
  if (size < kHead) size = kHead;
  auto *q = static_cast<struct req87 *>(malloc(size, M_TEMP, M_NOWAIT | M_ZERO));
  if (q == nullptr) return nullptr;
  if (info != nullptr) {
    q->cflags = info->cflags;
    q->type = info->type;
    q->subtype = info->subtype;
    q->relay_id = (info->cflags & PFESTAT_CF_RELAY) ? info->relay_id : 0;
  }
  if (cbs != nullptr) q->cbs = *cbs;
  q->flags = kCreated;
  if (table_add(q) != 0) {
    kern_log(LOG_ERR, "%s: pfestat table out of ids\n", "pfestat_req_add");
    free(q, M_TEMP);
    return nullptr;
  }
  return as_req(q);
}

__weak int pfestat_req_expect(struct pfestat_req *r, uint16_t type, uint16_t subtype, uint32_t uniq,
                              uint32_t lo, uint32_t hi) {
  if (lo == 0 && hi == 0) return 0;
  struct req87 *q = of(r);
  q->flags &= static_cast<uint16_t>(~kCreated);
  const uint64_t mask = uint64_t{hi} << 32 | lo;
  for (int i = 0; i < q->nexp; i++)
    if (q->exp[i].type == type && q->exp[i].subtype == subtype && q->exp[i].uniq == uniq) {
      q->exp[i].mask |= mask;
      return 0;
    }
  if (q->nexp == kExpects) return ENOMEM;
  q->exp[q->nexp++] = {type, subtype, uniq, mask};
  return 0;
}

__weak int pfestat_req_receive(struct pfestat_req *r, uint32_t uniq, struct ipc_msg_hdr *reply,
                               uint32_t peer) {
  if (peer >= 64) return EINVAL;
  struct req87 *q = of(r);
  if ((q->flags & kStateMask) != 0 || q->nexp == 0) return ENOENT;
  uint16_t hdr[2];
  memcpy(hdr, reply, sizeof hdr);
  for (int i = 0; i < q->nexp; i++) {
    struct expect87 &e = q->exp[i];
    if (e.type != hdr[0] || e.subtype != hdr[1] || e.uniq != uniq) continue;
    const uint64_t bit = uint64_t{1} << peer;
    if (!(e.mask & bit)) return ENOENT;
    e.mask &= ~bit;
    if (e.mask != 0) return 0;
    q->exp[i] = q->exp[--q->nexp];
    if (q->nexp == 0) {
      q->flags = static_cast<uint16_t>((q->flags & ~kStateMask) | kComplete);
      finish(q);
    }
    return 0;
  }
  return ENOENT;
}

__weak int pfestat_req_wait(struct pfestat_req *r) {
  struct req87 *q = of(r);
  const bool nowait = q->cflags & PFESTAT_CF_NOWAIT;
  if ((q->flags & kStateMask) != 0) {
    const uint16_t state = q->flags & kStateMask;
    if (state == kCreated) {
      q->flags = static_cast<uint16_t>((q->flags & ~kStateMask) | kComplete);
      finish(q);
    }
    if (nowait) return EAGAIN;
    return state == kTimedOut ? ETIMEDOUT : 0;
  }
  if (nowait) return EAGAIN;
  // The sleep: whatever arrives meanwhile may complete the request.
  if (pfestat_stat87b_sleep != nullptr) pfestat_stat87b_sleep(r);
  if ((q->flags & kStateMask) == kComplete) return 0;
  q->flags = static_cast<uint16_t>((q->flags & ~kStateMask) | kTimedOut);
  return ETIMEDOUT;
}

__weak struct pfestat_req *pfestat_req_lookup(uint16_t id) {
  const uint32_t slot = id & 0x3ff;
  if (slot == 0 || table[slot] == nullptr || table[slot]->id != id) return nullptr;
  return as_req(table[slot]);
}

__weak int pfestat_req_get(uint16_t id, struct pfestat_req **out) {
  *out = nullptr;
  if ((id & 0x3ff) == 0) return EINVAL;
  struct pfestat_req *r = pfestat_req_lookup(id);
  if (r == nullptr) return ENOENT;
  if ((of(r)->flags & kStateMask) != 0) return ETIMEDOUT;
  *out = r;
  return 0;
}

__weak void pfestat_req_ref(struct pfestat_req *r) { of(r)->refcnt++; }

__weak void pfestat_req_unref(struct pfestat_req *r) {
  struct req87 *q = of(r);
  if (q->refcnt == 0 || --q->refcnt == 0) pfestat_req_destroy(r);
}

__weak void pfestat_req_destroy(struct pfestat_req *r) {
  struct req87 *q = of(r);
  if (q->cbs.destroy != nullptr) q->cbs.destroy(r, nullptr);
  const uint32_t slot = q->id & 0x3ff;
  if (slot != 0 && table[slot] == q) table[slot] = nullptr;
  free(q, M_TEMP);
}

__weak uint32_t pfestat_req_id(const struct pfestat_req *r) { return of(r)->id; }
__weak uint16_t pfestat_req_cflags(const struct pfestat_req *r) { return of(r)->cflags; }
__weak uint16_t pfestat_req_refcnt(const struct pfestat_req *r) { return of(r)->refcnt; }

__weak int pfestat_msg_relay(uint16_t *id16, uint16_t *peer16, uint32_t peer, struct ipc_msg_hdr *reply) {
  auto *id_field = reinterpret_cast<uint8_t *>(id16);
  auto *peer_field = reinterpret_cast<uint8_t *>(peer16);
  const uint16_t id = static_cast<uint16_t>(id_field[0] << 8 | id_field[1]);
  struct pfestat_req *r;
  if (int e = pfestat_req_get(id, &r); e != 0) return e;
  struct req87 *q = of(r);
  if (!(q->cflags & PFESTAT_CF_RELAY)) return 0;
  uint8_t saved_id[2] = {id_field[0], id_field[1]}, saved_peer[2] = {peer_field[0], peer_field[1]};
  id_field[0] = static_cast<uint8_t>(q->relay_id >> 8);
  id_field[1] = static_cast<uint8_t>(q->relay_id);
  peer_field[0] = static_cast<uint8_t>(peer >> 8);
  peer_field[1] = static_cast<uint8_t>(peer);
  (void)if_pfe_message_forward_to_master(pfe_listener_index_to_peer(static_cast<int>(peer)), reply);
  uint16_t *h = reinterpret_cast<uint16_t *>(reply);
  for (int i = 0; i < 3; i++) h[i] = ntohs(h[i]);
  memcpy(id_field, saved_id, 2);
  memcpy(peer_field, saved_peer, 2);
  return 0;
}

__weak int pfestat_info_current(struct pfestat_info *out) {
  struct rtcb *rp = current_rtcb;
  if (rp == nullptr || rp->rtcb_pfestati == nullptr || curthread == nullptr || curthread->td_intr_nesting_level != 0)
    return ENOMEM;
  const auto *q = static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati);
  *out = {q->pq_options, q->pq_selector, q->pq_msgtype, 0};
  return 0;
}

__weak void pfestat_stat87b_reset(void) {
  for (struct req87 *&q : table)
    if (q != nullptr) {
      free(q, M_TEMP);
      q = nullptr;
    }
  last_slot = 0;
  table_gen = 0;
}

}  // extern "C"

// ---- forwarding contexts ----

namespace {

struct if_pfe_ifd_ctx *ifd_ctxs;
struct if_pfe_ifl_ctx *ifl_ctxs;
struct if_pfe_iff_ctx *iff_ctxs;
struct if_pfe_ifvc_ctx *ifvc_ctxs;
struct if_pfe_ifvp_ctx *ifvp_ctxs;

template <typename T>
T *zalloc() {
  return static_cast<T *>(malloc(sizeof(T), M_IFSTAT, M_NOWAIT | M_ZERO));
}

template <typename T, typename O>
T *ctx_get(T *&head, O *obj, O *T::*key, T *T::*next) {
  if (obj == nullptr) return nullptr;
  for (T *c = head; c != nullptr; c = c->*next)
    if (c->*key == obj) return c;
  T *c = zalloc<T>();
  if (c == nullptr) return nullptr;
  c->*key = obj;
  c->*next = head;
  head = c;
  return c;
}

void release(void *p) {
  if (p != nullptr) free(p, M_IFSTAT);
}

}  // namespace

extern "C" {

__weak struct if_pfe_ifd_ctx *if_pfe_ifd_ctx_find(const struct ifd *ifd) {
  for (struct if_pfe_ifd_ctx *c = ifd_ctxs; c != nullptr; c = c->fc_next)
    if (c->fc_ifd == ifd) return c;
  return nullptr;
}
__weak struct if_pfe_ifd_ctx *if_pfe_ifd_ctx_get(struct ifd *ifd) {
  return ctx_get(ifd_ctxs, ifd, &if_pfe_ifd_ctx::fc_ifd, &if_pfe_ifd_ctx::fc_next);
}
__weak struct if_pfe_ifl_ctx *if_pfe_ifl_ctx_get(struct ifl *ifl) {
  return ctx_get(ifl_ctxs, ifl, &if_pfe_ifl_ctx::lc_ifl, &if_pfe_ifl_ctx::lc_next);
}
__weak struct if_pfe_iff_ctx *if_pfe_iff_ctx_get(struct iff *iff) {
  return ctx_get(iff_ctxs, iff, &if_pfe_iff_ctx::xc_iff, &if_pfe_iff_ctx::xc_next);
}
__weak struct if_pfe_ifvc_ctx *if_pfe_ifvc_ctx_get(struct ifvc *vc) {
  return ctx_get(ifvc_ctxs, vc, &if_pfe_ifvc_ctx::vc_ifvc, &if_pfe_ifvc_ctx::vc_next);
}
__weak struct if_pfe_ifvp_ctx *if_pfe_ifvp_ctx_get(struct ifvp *vp) {
  return ctx_get(ifvp_ctxs, vp, &if_pfe_ifvp_ctx::vp_ifvp, &if_pfe_ifvp_ctx::vp_next);
}

__weak void if_pfe_ctx_stat87b_reset(void) {
  while (struct if_pfe_ifd_ctx *c = ifd_ctxs) {
    ifd_ctxs = c->fc_next;
    release(c->fc_stats_inprog);
    release(c->fc_stats_resid);
    if_pfe_counters_free(c->fc_counters_inprog);
    if_pfe_counters_free(c->fc_counters);
    release(c);
  }
  while (struct if_pfe_ifl_ctx *c = ifl_ctxs) {
    ifl_ctxs = c->lc_next;
    release(c->lc_stats_inprog);
    release(c->lc_stats_resid);
    release(c->lc_q_egress);
    release(c->lc_q_ingress);
    release(c);
  }
  while (struct if_pfe_iff_ctx *c = iff_ctxs) {
    iff_ctxs = c->xc_next;
    release(c->xc_inprog);
    release(c->xc_published);
    release(c);
  }
  while (struct if_pfe_ifvc_ctx *c = ifvc_ctxs) {
    ifvc_ctxs = c->vc_next;
    release(c->vc_inprog);
    release(c->vc_resid);
    release(c->vc_published);
    release(c);
  }
  while (struct if_pfe_ifvp_ctx *c = ifvp_ctxs) {
    ifvp_ctxs = c->vp_next;
    release(c->vp_published);
    release(c);
  }
}

// ---- platform hooks ----

struct if_pfe_hook_call if_pfe_hook_calls[IF_PFE_HOOK_CALLS];
int if_pfe_hook_ncalls;
int if_pfe_driver_result_stat87b;
void (*if_pfe_ifd_stats_reply_callback)(struct ifd *, struct pfe_peer *, struct ipc_msg_hdr *, struct pfestat_req *);
void (*if_pfe_ifl_stats_reply_callback)(struct ifl *, struct pfe_peer *, const uint8_t *, struct pfestat_req *);
void (*if_pfe_ifvc_stats_reply_callback)(struct ifvc *, struct pfe_peer *, struct ipc_msg_hdr *);

void if_pfe_hook_record(const char *what, struct ifd *ifd, struct ifl *ifl, uint32_t arg, const void *payload,
                        size_t len, uint16_t subtype) {
  if (if_pfe_hook_ncalls == IF_PFE_HOOK_CALLS) return;
  struct if_pfe_hook_call &c = if_pfe_hook_calls[if_pfe_hook_ncalls++];
  c = {what, ifd, ifl, arg, subtype, {}};
  if (payload != nullptr) memcpy(c.payload, payload, len < sizeof c.payload ? len : sizeof c.payload);
}

int if_pfe_hook_count(const char *what) {
  int n = 0;
  for (int i = 0; i < if_pfe_hook_ncalls; i++) n += strcmp(if_pfe_hook_calls[i].what, what) == 0;
  return n;
}

namespace {
// Media types whose peers are PIC-class, addressed by slot * 4 + PIC.
bool pic_addressed(const struct ifd *ifd) {
  const uint8_t m = ifd->ifd_media_type;
  return m == 77 || m == 88 || m == 89 || (m >= 109 && m <= 115) || m == 123 || m == 124;
}
}  // namespace

__weak int get_peer_index_by_pic_type(struct ifd *ifd) {
  const int slot = ifd->ifd_media.ifm_fpc_slot;
  return pic_addressed(ifd) ? slot * 4 + ifd->ifd_media.ifm_pic : slot;
}
__weak int get_peer_class_mask(struct ifd *ifd, struct pfe_peer *peer) {
  if (peer != nullptr) return 1 << peer->peer_class;
  return pic_addressed(ifd) ? 4 : 1;
}
__weak int if_pfe_msg_ifd_present(struct ifd *ifd) { return ifd == nullptr ? ENOENT : 0; }
__weak int if_pfe_driver_ifdstat_ipc(struct ifd *ifd, struct ipc_msg_hdr *msg, int index) {
  if_pfe_hook_record("if_pfe_driver_ifdstat_ipc", ifd, nullptr, static_cast<uint32_t>(index),
                     reinterpret_cast<uint8_t *>(msg) + 8, reinterpret_cast<uint16_t *>(msg)[2],
                     reinterpret_cast<uint16_t *>(msg)[1]);
  return if_pfe_driver_result_stat87b;
}
__weak int if_pfe_driver_iflstat_ipc(struct ifd *ifd, struct ifl *ifl, struct ipc_msg_hdr *msg, int index) {
  if_pfe_hook_record("if_pfe_driver_iflstat_ipc", ifd, ifl, static_cast<uint32_t>(index),
                     reinterpret_cast<uint8_t *>(msg) + 8, reinterpret_cast<uint16_t *>(msg)[2],
                     reinterpret_cast<uint16_t *>(msg)[1]);
  return if_pfe_driver_result_stat87b;
}
__weak int if_pfe_driver_handles_ifd_q_stats(struct ifd *) { return 0; }
__weak int if_pfe_ifd_generic_q_stats_needed(struct ifd *ifd) {
  const struct if_pfe_ifd_ctx *c = if_pfe_ifd_ctx_find(ifd);
  return c != nullptr && c->fc_queues != 0;
}
__weak int if_pfe_ifl_generic_q_stats_needed(struct ifd *ifd, struct ifl *ifl) {
  if (!if_pfe_ifd_generic_q_stats_needed(ifd)) return 0;
  const struct if_pfe_ifl_ctx *c = if_pfe_ifl_ctx_get(ifl);
  return c != nullptr && c->lc_has_q;
}
__weak void if_pfe_copy_counters(struct ifd *ifd, struct if_pfe_counters *inprog, struct if_pfe_counters *) {
  struct if_pfe_ifd_ctx *c = if_pfe_ifd_ctx_get(ifd);
  if (c == nullptr || c->fc_counters_inprog != inprog) return;
  if_pfe_counters_free(c->fc_counters);
  c->fc_counters = inprog;
  c->fc_counters_inprog = nullptr;
}
__weak int if_pfe_counters_lsi_stats_alloc(struct if_pfe_counters *c) {
  if (c->pc_lsi != nullptr) return 0;
  c->pc_lsi = static_cast<struct if_pfe_counters_lsi_stats *>(
      malloc(sizeof(struct if_pfe_counters_lsi_stats), M_IFSTAT, M_NOWAIT | M_ZERO));
  return c->pc_lsi != nullptr ? 0 : ENOMEM;
}
__weak void if_pfe_ifd_change_post_callback(struct ifd *ifd, int code) {
  if_pfe_hook_record("if_pfe_ifd_change_post_callback", ifd, nullptr, static_cast<uint32_t>(code), nullptr, 0, 0);
}
__weak void if_pfe_ctlr_mup(struct ifd *ifd, struct pfe_peer *) {
  if_pfe_hook_record("if_pfe_ctlr_mup", ifd, nullptr, 0, nullptr, 0, 0);
}
__weak void if_pfe_ctlr_mdown(struct ifd *ifd, struct pfe_peer *) {
  if_pfe_hook_record("if_pfe_ctlr_mdown", ifd, nullptr, 0, nullptr, 0, 0);
}
__weak void if_pfe_services_health_status(struct ifd *ifd, const uint8_t *payload) {
  if_pfe_hook_record("if_pfe_services_health_status", ifd, nullptr, 0, payload, 8, 0);
}
__weak void ifd_data_ifl_updown(struct ifl *ifl, int *up) {
  if_pfe_hook_record("ifd_data_ifl_updown", ifl->ifl_dev, ifl, static_cast<uint32_t>(*up), nullptr, 0, 0);
}
__weak int if_pfe_peer_ifstats_alloc(uint32_t count, struct if_pfe_ifstats ***out) {
  *out = nullptr;
  if (count == 0) return 0;
  auto *slots = static_cast<struct if_pfe_ifstats **>(malloc(count * sizeof(void *), M_IFSTAT, M_NOWAIT | M_ZERO));
  if (slots == nullptr) return ENOMEM;
  for (uint32_t i = 0; i < count; i++) {
    slots[i] = static_cast<struct if_pfe_ifstats *>(malloc(sizeof(struct if_pfe_ifstats), M_IFSTAT, M_NOWAIT | M_ZERO));
    if (slots[i] == nullptr) {
      for (uint32_t j = 0; j < i; j++) free(slots[j], M_IFSTAT);
      free(slots, M_IFSTAT);
      return ENOMEM;
    }
  }
  *out = slots;
  return 0;
}
__weak uint32_t if_pfe_platform_nstats_peer_count(void) { return 2; }

}  // extern "C"
