// The multi-peer request tracker. A question asked of several peers gets a
// request in a table of 1024 slots; its 16-bit id (slot and generation)
// travels in every query and comes back in every reply. Each kind of reply
// still owed keeps the 64-bit mask of the peers that owe it, and the
// request completes when every mask is empty. Everything here runs under
// Giant: a creator sends its queries and records its expectations without
// giving it up, so no reply is seen before its expectation exists.

#include "netpfe/pfestat.h"

#include "netpfe/pfe_peer.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/re_msg.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_ifstats.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
struct pfestat_req *pfestat_table[PFESTAT_TABLE_SIZE];
uint16_t pfestat_table_last;
uint8_t pfestat_table_gen;
struct pfestat_stats pfestat_stats;
int pfestat_log_enable;
int pfestat_timo_lifetime = 10;
unsigned pfestat_num_stale_lookup;
unsigned pfestat_num_blocking_timeo;
unsigned pfestat_num_nonblocking_timeo;
int pfestat_req_timeout(struct pfestat_req *req);
void pfestat_req_timeout_func(void *arg);
void pfestat_req_done(struct pfestat_req *req);
int pfestat_table_add(struct pfestat_req *req);
int pfestat_table_remove(struct pfestat_req *req);
}

SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, pfestat_log_enable, CTLFLAG_RW, &pfestat_log_enable, 0,
           "trace every step of the multi-peer requests");
SYSCTL_INT(_net_pfe, OID_AUTO, pfestat_timo_lifetime, CTLFLAG_RW, &pfestat_timo_lifetime, 0,
           "lifetime of a multi-peer request in seconds");
SYSCTL_UINT(_net_pfe, OID_AUTO, pfestat_num_stale_lookup, CTLFLAG_RD, &pfestat_num_stale_lookup, 0,
            "lookups of an id of another generation");
SYSCTL_UINT(_net_pfe, OID_AUTO, pfestat_num_blocking_timeo, CTLFLAG_RD, &pfestat_num_blocking_timeo, 0,
            "blocking requests that timed out");
SYSCTL_UINT(_net_pfe, OID_AUTO, pfestat_num_nonblocking_timeo, CTLFLAG_RD, &pfestat_num_nonblocking_timeo, 0,
            "no-wait requests that timed out");

namespace {

#define PFESTAT_TRACE(...)                                     \
  do {                                                         \
    if (pfestat_log_enable) kern_log(LOG_DEBUG, __VA_ARGS__);  \
  } while (0)

uint16_t state_of(const struct pfestat_req *req) { return req->flags & PFESTAT_STATE_MASK; }
void set_state(struct pfestat_req *req, uint16_t state) {
  req->flags = static_cast<uint16_t>((req->flags & ~PFESTAT_STATE_MASK) | state);
}
uint64_t mask_of(const struct pfestat_expect *e) { return uint64_t{e->sendmask_hi} << 32 | e->sendmask_lo; }
void set_mask(struct pfestat_expect *e, uint64_t m) {
  e->sendmask_lo = static_cast<uint32_t>(m);
  e->sendmask_hi = static_cast<uint32_t>(m >> 32);
}

struct pfestat_expect *expect_find(struct pfestat_req *req, uint16_t type, uint16_t subtype, uint32_t uniq) {
  for (struct pfestat_expect *e = req->expect_head; e != nullptr; e = e->next)
    if (e->ipc_type == type && e->subtype == subtype && e->uniquifier == uniq) return e;
  return nullptr;
}

void expect_unlink(struct pfestat_req *req, struct pfestat_expect *e) {
  if (e->prev != nullptr) e->prev->next = e->next;
  else req->expect_head = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  else req->expect_tail = e->prev;
  req->sendmask_inuse--;
  free(e, M_PFESTAT);
}

void trace_open_entries(const struct pfestat_req *req, const char *what) {
  if (!pfestat_log_enable) return;
  for (const struct pfestat_expect *e = req->expect_head; e != nullptr; e = e->next)
    kern_log(LOG_DEBUG, "pfestat: %s req id %d type %d ipc type %d subtype %d uniq %d sendmask 0x%llx\n", what,
             req->id, req->type, e->ipc_type, e->subtype, static_cast<int>(e->uniquifier),
             static_cast<unsigned long long>(mask_of(e)));
}

void so_link_release(struct rtcb_release *rr, struct rtcb *) {
  auto *req = reinterpret_cast<struct pfestat_req *>(reinterpret_cast<char *>(rr) - offsetof(struct pfestat_req, so_link));
  // The control block goes away with its list: nothing may point at it.
  req->flags &= ~PFESTAT_F_LISTED;
  req->so_rtcb = nullptr;
  req->abort(req);
}

}  // namespace

extern "C" void pfestat_init(void *) {
  memset(pfestat_table, 0, sizeof(pfestat_table));
  pfestat_table_last = 0;
  pfestat_table_gen = 0;
  pfestat_stats = {};
}
SYSINIT(pfestat, SI_SUB_KTHREAD_LATE, SI_ORDER_ANY, pfestat_init, nullptr);

// ---- the table ----

extern "C" int pfestat_table_add(struct pfestat_req *req) {
  req->id = 0;
  auto next = [](uint32_t i) { return (i & PFESTAT_SLOT_MASK) == 0 ? 1u : i; };
  uint32_t i = next(pfestat_table_last + 1u);
  while (i != pfestat_table_last) {
    if (pfestat_table[i] == nullptr) {
      req->id = static_cast<uint16_t>(pfestat_table_gen << PFESTAT_SLOT_BITS | i);
      pfestat_table_gen = static_cast<uint8_t>((pfestat_table_gen + 1) % PFESTAT_GENERATIONS);
      pfestat_table_last = static_cast<uint16_t>(i);
      pfestat_table[i] = req;
      pfestat_stats.in_table++;
      return 0;
    }
    i = next(i + 1);
  }
  return ENOMEM;
}

extern "C" int pfestat_table_remove(struct pfestat_req *req) {
  const uint32_t slot = req->id & PFESTAT_SLOT_MASK;
  if (slot == 0) return EINVAL;
  if (pfestat_table[slot] != req) return ENOENT;
  pfestat_table[slot] = nullptr;
  req->id = 0;
  pfestat_stats.in_table--;
  return 0;
}

// ---- creation and lookup ----

extern "C" struct pfestat_req *pfestat_req_alloc(size_t size) {
  if (size < sizeof(struct pfestat_req)) size = sizeof(struct pfestat_req);
  return static_cast<struct pfestat_req *>(malloc(size, M_PFESTAT, M_WAITOK | M_ZERO));
}

extern "C" void pfestat_req_free(struct pfestat_req *req) { free(req, M_PFESTAT); }

extern "C" int pfestat_req_add(struct pfestat_req *req, const struct pfestat_info *info,
                               const struct pfestat_callbacks *cb) {
  if (info != nullptr) {
    req->cflags = info->cflags;
    req->type = info->type;
    req->subtype = info->subtype;
    req->relay_id = (info->cflags & PFESTAT_CF_RELAY) ? info->relay_id : 0;
  }
  if (cb != nullptr) req->cb = *cb;
  req->expect_head = req->expect_tail = nullptr;
  req->sendmask_inuse = 0;
  set_state(req, PFESTAT_STATE_CREATED);
  if (pfestat_table_add(req) != 0) {
    kern_log(LOG_ERR, "%s: pfestat table out of ids\n", "pfestat_req_add");
    return ENOMEM;
  }
  pfestat_stats.added++;
  return 0;
}

extern "C" struct pfestat_req *pfestat_req_create(size_t size, const struct pfestat_info *info,
                                                  const struct pfestat_callbacks *cb) {
  struct pfestat_req *req = pfestat_req_alloc(size);
  if (req == nullptr) return nullptr;
  if (pfestat_req_add(req, info, cb) != 0) {
    pfestat_req_free(req);
    return nullptr;
  }
  req->abort = pfestat_req_abort;
  PFESTAT_TRACE("%s: req id %d type %d subtype %d cflags 0x%x relay_id %d\n", "pfestat_req_create", req->id,
                req->type, req->subtype, req->cflags, req->relay_id);
  return req;
}

extern "C" struct pfestat_req *pfestat_req_lookup(uint16_t id) {
  const uint32_t slot = id & PFESTAT_SLOT_MASK;
  if (slot == 0) return nullptr;
  struct pfestat_req *req = pfestat_table[slot];
  if (req == nullptr) return nullptr;
  if (req->id != id) {
    pfestat_num_stale_lookup++;
    kern_log(LOG_DEBUG, "%s: Lookup done with stale id. Got 0x%04X, expected 0x%04X\n", "pfestat_req_lookup", id,
             req->id);
    return nullptr;
  }
  return req;
}

extern "C" int pfestat_req_get(uint16_t id, struct pfestat_req **out) {
  *out = nullptr;
  if ((id & PFESTAT_SLOT_MASK) == 0) return EINVAL;
  struct pfestat_req *req = pfestat_req_lookup(id);
  if (req == nullptr) return ENOENT;
  if (state_of(req) != PFESTAT_STATE_INPROGRESS) return ETIMEDOUT;
  *out = req;
  return 0;
}

extern "C" bool pfestat_req_awaits(struct pfestat_req *req, uint16_t ipc_type, uint16_t subtype, uint32_t uniquifier,
                                   uint32_t peer_index) {
  if (peer_index >= PFESTAT_MAX_PEERS || state_of(req) != PFESTAT_STATE_INPROGRESS) return false;
  const struct pfestat_expect *e = expect_find(req, ipc_type, subtype, uniquifier);
  return e != nullptr && (mask_of(e) >> peer_index & 1) != 0;
}

extern "C" uint32_t pfestat_req_id(const struct pfestat_req *req) { return req->id; }
extern "C" int pfestat_req_type(const struct pfestat_req *req) { return req->type; }

extern "C" int pfestat_info_current(struct pfestat_info *out) {
  struct rtcb *rp = current_rtcb;
  if (rp == nullptr || rp->rtcb_pfestati == nullptr || curthread == nullptr || curthread->td_intr_nesting_level != 0)
    return ENOMEM;
  const auto *q = static_cast<const struct rts_pfe_query *>(rp->rtcb_pfestati);
  *out = {q->pq_options, q->pq_selector, q->pq_msgtype, 0};
  return 0;
}

// ---- expectations and replies ----

extern "C" int pfestat_req_expect(struct pfestat_req *req, uint16_t ipc_type, uint16_t subtype, uint32_t uniquifier,
                                  uint32_t mask_lo, uint32_t mask_hi) {
  if (mask_lo == 0 && mask_hi == 0) return 0;
  if (state_of(req) == PFESTAT_STATE_CREATED) set_state(req, PFESTAT_STATE_INPROGRESS);
  struct pfestat_expect *e = expect_find(req, ipc_type, subtype, uniquifier);
  if (e == nullptr) {
    e = static_cast<struct pfestat_expect *>(malloc(sizeof *e, M_PFESTAT, M_WAITOK | M_ZERO));
    e->ipc_type = ipc_type;
    e->subtype = subtype;
    e->uniquifier = uniquifier;
    e->next = req->expect_head;
    if (req->expect_head != nullptr) req->expect_head->prev = e;
    else req->expect_tail = e;
    req->expect_head = e;
    req->sendmask_inuse++;
    pfestat_stats.expects++;
  }
  const uint64_t add = uint64_t{mask_hi} << 32 | mask_lo;
  if (mask_of(e) != 0)
    kern_log(LOG_ERR, "%s: ipc type %d subtype %d uniquifier %d overwriting sendmask mask 0x%llx new 0x%llx\n",
             "pfestat_req_expect", ipc_type, subtype, static_cast<int>(uniquifier),
             static_cast<unsigned long long>(mask_of(e)), static_cast<unsigned long long>(add));
  set_mask(e, mask_of(e) | add);
  PFESTAT_TRACE("pfestat: expect req id %d ipc type %d subtype %d uniq %d sendmask 0x%llx\n", req->id, ipc_type,
                subtype, static_cast<int>(uniquifier), static_cast<unsigned long long>(mask_of(e)));
  return 0;
}

extern "C" int pfestat_req_receive(struct pfestat_req *req, uint32_t uniquifier, struct ipc_msg_hdr *reply,
                                   uint32_t peer_index) {
  if (peer_index >= PFESTAT_MAX_PEERS) {
    kern_log(LOG_ERR, "%s: peer index %d out of range\n", "pfestat_req_receive", static_cast<int>(peer_index));
    return EINVAL;
  }
  const uint64_t bit = uint64_t{1} << peer_index;
  const uint16_t type = reply->type, subtype = reply->subtype;
  if (state_of(req) != PFESTAT_STATE_INPROGRESS || req->sendmask_inuse == 0) {
    PFESTAT_TRACE("%s: request completed before all replies came in error=%d, inuse=%d\n", "pfestat_req_receive",
                  state_of(req) == PFESTAT_STATE_TIMEDOUT ? ETIMEDOUT : 0, req->sendmask_inuse);
    return ENOENT;
  }
  if (req->cb.reply != nullptr) {
    struct pfestat_reply r = {peer_index, reply};
    req->cb.reply(req, &r);
  }
  struct pfestat_expect *e = expect_find(req, type, subtype, uniquifier);
  if (e == nullptr) {
    PFESTAT_TRACE("pfestat: receive req id %d type %d rel_id %d ipc type %d subtype %d uniq %d peer %d no sendmask\n",
                  req->id, req->type, req->relay_id, type, subtype, static_cast<int>(uniquifier),
                  static_cast<int>(peer_index));
    return ENOENT;
  }
  if (!(mask_of(e) & bit)) {
    kern_log(LOG_ERR,
             "%s: request type %d did not expect ipc reply type %d subtype %d uniquifier %d from peermask 0x%llx "
             "sendmask 0x%llx ",
             "pfestat_req_receive", req->type, type, subtype, static_cast<int>(uniquifier),
             static_cast<unsigned long long>(bit), static_cast<unsigned long long>(mask_of(e)));
    return ENOENT;
  }
  set_mask(e, mask_of(e) & ~bit);
  if (mask_of(e) != 0) return 0;
  pfestat_stats.expects_answered++;
  expect_unlink(req, e);
  if (req->sendmask_inuse == 0) {
    set_state(req, PFESTAT_STATE_COMPLETE);
    pfestat_req_done(req);
  }
  return 0;
}

// ---- waiting, time-outs and the end ----

extern "C" int pfestat_req_wait(struct pfestat_req *req) {
  const bool nowait = req->cflags & PFESTAT_CF_NOWAIT;
  if (state_of(req) != PFESTAT_STATE_INPROGRESS) {
    const uint16_t state = state_of(req);
    if (state == PFESTAT_STATE_CREATED) {
      set_state(req, PFESTAT_STATE_COMPLETE);
      pfestat_req_done(req);
    }
    if (nowait) return EAGAIN;
    return state == PFESTAT_STATE_TIMEDOUT ? ETIMEDOUT : 0;
  }
  if (nowait) {
    (void)pfestat_req_timeout(req);
    return EAGAIN;
  }
  PFESTAT_TRACE("pfestat: sleep req id %d type %d\n", req->id, req->type);
  (void)pfestat_req_sleep(req, pfestat_timo_lifetime * hz);
  // Only the finish step wakes the sleeper; a request still in progress has
  // slept its time out.
  if (state_of(req) != PFESTAT_STATE_INPROGRESS) return 0;
  pfestat_num_blocking_timeo++;
  set_state(req, PFESTAT_STATE_TIMEDOUT);
  trace_open_entries(req, "overslept");
  return ETIMEDOUT;
}

extern "C" int pfestat_req_timeout(struct pfestat_req *req) {
  if (!(req->cflags & PFESTAT_CF_NOWAIT)) return EINVAL;
  if (req->timeout_armed) untimeout(pfestat_req_timeout_func, req, req->timeout);
  req->timeout = timeout(pfestat_req_timeout_func, req, pfestat_timo_lifetime * hz);
  req->timeout_armed = 1;
  return 0;
}

extern "C" void pfestat_req_timeout_func(void *arg) {
  auto *req = static_cast<struct pfestat_req *>(arg);
  req->timeout_armed = 0;
  set_state(req, PFESTAT_STATE_TIMEDOUT);
  pfestat_num_nonblocking_timeo++;
  trace_open_entries(req, "timedout");
  pfestat_req_done(req);
}

extern "C" void pfestat_req_done(struct pfestat_req *req) {
  PFESTAT_TRACE("pfestat: done req id %d type %d cflags %0x flags 0x%x ref %d\n", req->id, req->type, req->cflags,
                req->flags, req->refcnt);
  if (state_of(req) == PFESTAT_STATE_COMPLETE) {
    if (req->cflags & PFESTAT_CF_RELAY) (void)re_msg_pfestat_close(req);
    if (req->cb.postprocess != nullptr) req->cb.postprocess(req, nullptr);
  }
  if (req->cb.complete != nullptr) req->cb.complete(req, nullptr);
  if (!(req->cflags & PFESTAT_CF_NOWAIT)) pfestat_req_wakeup(req);
  else pfestat_req_destroy(req);
}

extern "C" void pfestat_req_abort(struct pfestat_req *req) {
  set_state(req, PFESTAT_STATE_ABORTED);
  pfestat_req_done(req);
}

extern "C" void pfestat_req_ref(struct pfestat_req *req) { req->refcnt++; }

extern "C" void pfestat_req_unref(struct pfestat_req *req) {
  if (req->refcnt == 0 || --req->refcnt == 0) pfestat_req_destroy(req);
}

extern "C" void pfestat_req_remove(struct pfestat_req *req) {
  (void)pfestat_table_remove(req);
  if (req->timeout_armed) {
    untimeout(pfestat_req_timeout_func, req, req->timeout);
    req->timeout_armed = 0;
  }
  while (req->expect_head != nullptr) expect_unlink(req, req->expect_head);
  switch (state_of(req)) {
    case PFESTAT_STATE_COMPLETE: pfestat_stats.complete++; break;
    case PFESTAT_STATE_TIMEDOUT: pfestat_stats.timedout++; break;
    case PFESTAT_STATE_ABORTED: pfestat_stats.aborted++; break;
    default: break;
  }
}

extern "C" void pfestat_req_destroy(struct pfestat_req *req) {
  PFESTAT_TRACE("pfestat: destroyed req id %d type %d subtype %d\n", req->id, req->type, req->subtype);
  if (req->refcnt != 0)
    kern_log(LOG_ERR, "%s: req id %d type %d subtype %d has non-zero refcnt %d\n", "pfestat_req_destroy", req->id,
             req->type, req->subtype, req->refcnt);
  pfestat_req_delist(req);
  if (req->cb.destroy != nullptr) req->cb.destroy(req, nullptr);
  pfestat_req_remove(req);
  pfestat_req_free(req);
}

// ---- the asking socket ----

extern "C" void pfestat_req_track_socket(struct pfestat_req *req, struct socket *so) {
  if (so == nullptr) return;
  auto *rp = static_cast<struct rtcb *>(so->so_pcb);
  if (rp == nullptr) {
    kern_log(LOG_ERR,
             "%s: sotoroutecb(socket = %p) returned NULL. req: id = %d, cflags = 0x%x, flags = 0x%x, refcnt = %d, "
             "sendmask_inuse = 0x%x, type = %d, subtype = %d, relay_id = %d",
             "pfestat_req_track_socket", static_cast<void *>(so), req->id, req->cflags, req->flags, req->refcnt,
             req->sendmask_inuse, req->type, req->subtype, req->relay_id);
    return;
  }
  if (req->flags & PFESTAT_F_LISTED) pfestat_req_delist(req);
  req->flags |= PFESTAT_F_LISTED;
  req->so_rtcb = rp;
  req->so_link.rr_release = so_link_release;
  req->so_link.rr_next = rp->rtcb_release;
  rp->rtcb_release = &req->so_link;
}

extern "C" void pfestat_req_delist(struct pfestat_req *req) {
  if (!(req->flags & PFESTAT_F_LISTED)) return;
  for (struct rtcb_release **pp = &req->so_rtcb->rtcb_release; *pp != nullptr; pp = &(*pp)->rr_next)
    if (*pp == &req->so_link) {
      *pp = req->so_link.rr_next;
      break;
    }
  req->so_rtcb = nullptr;
  req->flags &= ~PFESTAT_F_LISTED;
}

// ---- relays to the master chassis ----

extern "C" uint32_t pfestat_list_idx_to_unique_idx(uint32_t index) {
  if (!qrv_cap_p->sys_re && list_idx_to_unique_idx != nullptr) return list_idx_to_unique_idx(index);
  return index;
}

extern "C" int pfestat_msg_relay(uint16_t *id_field, uint16_t *peer_field, uint32_t peer_index,
                                 struct ipc_msg_hdr *reply) {
  struct pfestat_req *req = nullptr;
  if (int error = pfestat_req_get(ntohs(*id_field), &req); error != 0) return error;
  if (!(req->cflags & PFESTAT_CF_RELAY)) return 0;
  const uint16_t id_saved = *id_field, peer_saved = *peer_field;
  const uint32_t unique = pfestat_list_idx_to_unique_idx(peer_index);
  *id_field = htons(req->relay_id);
  *peer_field = htons(static_cast<uint16_t>(unique));
  PFESTAT_TRACE("pfestat: relay req id %d relay_id %d ipc_type %d  subtype %d peer %d glob peer %d\n", req->id,
                req->relay_id, reply->type, reply->subtype, static_cast<int>(peer_index), static_cast<int>(unique));
  // The forward turns the header to network order only once it has a
  // frame to send; the local handler gets it back as it was either way.
  const struct ipc_msg_hdr head = *reply;
  (void)if_pfe_message_forward_to_scc(pfe_listener_index_to_peer(static_cast<int>(peer_index)), reply,
                                      static_cast<int>(peer_index));
  *reply = head;
  *id_field = id_saved;
  *peer_field = peer_saved;
  return 0;
}
