// Statistics requests bound to one interface object: a tracker request
// carrying the object's index and generation, shared by queries that
// overlap in time, waited for while the object may be deleted or
// replaced, and post-processed into the object's counters when the last
// reply is in. The ifd form is the full one; the others differ in how
// the object is found again.

#include "netpfe/if_pfe_stats.h"

#include "net/if_atm.h"
#include "net/if_link_reply_calls.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netpfe/if_pfe_objctx.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>


namespace {

constexpr int kFamilies = 61;

// The creation record of the routing-socket request this thread serves.
bool current_info(struct pfestat_info *out) { return pfestat_info_current(out) == 0; }

// A query relayed for another routing engine never joins a pending one.
bool relayed_query() {
  struct pfestat_info info;
  return current_info(&info) && (info.cflags & PFESTAT_CF_RELAY);
}

bool pending(struct pfestat_req *p, struct pfestat_req **out) {
  *out = nullptr;
  if (p == nullptr || relayed_query()) return false;
  *out = p;
  return true;
}

constexpr struct pfestat_callbacks kIfdCbs = {nullptr, ifd_pfestat_postprocess, ifd_pfestat_complete,
                                        ifd_pfestat_destroy};
constexpr struct pfestat_callbacks kIflCbs = {nullptr, ifl_pfestat_postprocess, ifl_pfestat_complete,
                                        ifl_pfestat_destroy};
constexpr struct pfestat_callbacks kIffCbs = {nullptr, iff_pfestat_postprocess, iff_pfestat_complete, nullptr};
constexpr struct pfestat_callbacks kIfvcCbs = {nullptr, ifvc_pfestat_postprocess, nullptr, nullptr};
constexpr struct pfestat_callbacks kIfvpCbs = {nullptr, ifvp_pfestat_postprocess, nullptr, nullptr};

// Creates the request with the identity of its object.
int create(struct pfestat_req **out, size_t size, size_t min, const struct pfestat_callbacks *cbs, uint32_t index,
           uint32_t gen, uint32_t key) {
  *out = nullptr;
  if (size < min) return EINVAL;
  const size_t need = sizeof(struct pfestat_req) + sizeof(struct if_pfestat_ext);
  struct pfestat_info info;
  const bool have = current_info(&info);
  struct pfestat_req *r = pfestat_req_create(size > need ? size : need, have ? &info : nullptr, cbs);
  if (r == nullptr) return ENOMEM;
  struct if_pfestat_ext *x = if_pfestat_ext_of(r);
  *x = {};
  x->ps_index = index;
  x->ps_gen_lo = gen;
  x->ps_key = key;
  *out = r;
  return 0;
}

// The aggregated-Ethernet tail: the caller's destroy callback and one
// statistics slot per reporting peer.
int add_peer_slots(struct pfestat_req *r, pfestat_destroy_cb_t *destroy) {
  struct if_pfestat_ext *x = if_pfestat_ext_of(r);
  x->ps_destroy = destroy;
  x->ps_nslots = if_pfe_platform_nstats_peer_count();
  return if_pfe_peer_ifstats_alloc(x->ps_nslots, &x->ps_slots);
}

// Steps 4 and 5 of a wait once the object was looked up again: whether
// it is the one the request was made for, still pointing at it.
int rejoin(struct pfestat_req **pending, bool found, uint32_t gen, uint32_t noted_gen, uint16_t id,
           struct pfestat_req *req, int result, bool always_clear) {
  const bool match = found && gen == noted_gen && *pending != nullptr && pfestat_req_id(*pending) == id;
  if (!match) {
    pfestat_req_unref(req);
    return ENOENT;
  }
  if (always_clear || req->refcnt == 1) *pending = nullptr;
  pfestat_req_unref(req);
  return result;
}

// Step 1 of a wait: the object points at the request and holds it.
void hold(struct pfestat_req **pending, struct pfestat_req *req) {
  *pending = req;
  pfestat_req_ref(req);
}

ifd_t *ifd_again(uint32_t index) {
  ifd_t *ifd = ifd_lookup_index(index);
  return ifd != nullptr && ifd->ifd_index == index ? ifd : nullptr;
}

iff_t *iff_again(uint32_t ifl_index, uint8_t af) {
  if (af == 0 || af > kFamilies || iftable[af] == nullptr) return nullptr;
  return static_cast<iff_t *>(itable32_lookup(iftable[af], &ifl_index));
}

void trace_req(const ifd_t *ifd, const char *what, const char *fmt, struct pfestat_req *r) {
  if (!if_pfe_ifd_trace(ifd)) return;
  kern_log(LOG_DEBUG, fmt, what, static_cast<int>(pfestat_req_id(r)), r->relay_id, r->cflags);
}

}  // namespace

extern "C" {

struct if_pfestat_ext *if_pfestat_ext_of(struct pfestat_req *req) {
  return reinterpret_cast<struct if_pfestat_ext *>(reinterpret_cast<uint8_t *>(req) + sizeof(struct pfestat_req));
}

// ---- pending ----

bool ifd_pfestat_req_pending(ifd_t *ifd, struct pfestat_req **out) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  return pending(c != nullptr ? c->stats_req : nullptr, out);
}
bool ifd_ge_macstat_req_pending(ifd_t *ifd, struct pfestat_req **out) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  return pending(c != nullptr ? c->macstats_req : nullptr, out);
}
bool ifl_pfestat_req_pending(ifl_t *ifl, struct pfestat_req **out) {
  struct if_pfe_ifl_context *c = ifl->ifl_pfe;
  return pending(c != nullptr ? c->stats_req : nullptr, out);
}
bool iff_pfestat_req_pending(iff_t *iff, struct pfestat_req **out) {
  return pending(if_pfe_iff_ctx_get(iff)->xc_stats_req, out);
}
bool ifvc_pfestat_req_pending(struct ifvc *vc, struct pfestat_req **out) {
  return pending(if_pfe_ifvc_ctx_get(vc)->vc_stats_req, out);
}
bool ifvp_pfestat_req_pending(struct ifvp *vp, struct pfestat_req **out) {
  return pending(if_pfe_ifvp_ctx_get(vp)->vp_stats_req, out);
}

// ---- creation ----

int ifd_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value, ifd_pfestat_cb_t *postprocess,
                          ifd_t *ifd) {
  int e = create(out, size, IF_PFESTAT_MIN_SIZE, &kIfdCbs, ifd->ifd_index, ifd->ifd_gennum, value);
  if (e == 0) {
    if_pfestat_ext_of(*out)->ps_value = value;
    if_pfestat_ext_of(*out)->ps_postprocess.ifd = postprocess;
  }
  return e;
}

int ifd_ae_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value, ifd_pfestat_cb_t *postprocess,
                             pfestat_destroy_cb_t *destroy, ifd_t *ifd) {
  if (int e = ifd_pfestat_req_alloc(out, size, value, postprocess, ifd); e != 0) return e;
  return add_peer_slots(*out, destroy);
}

int ifd_ge_macstat_req_alloc(struct pfestat_req **out, size_t size, ifd_t *ifd) {
  return create(out, size, IF_PFESTAT_MIN_SIZE, nullptr, ifd->ifd_index, ifd->ifd_gennum, 0);
}

int ifl_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value, ifl_pfestat_cb_t *postprocess,
                          ifl_t *ifl) {
  int e = create(out, size, IF_PFESTAT_MIN_SIZE, &kIflCbs, ifl->ifl_index, ifl->ifl_gennum, value);
  if (e == 0) {
    if_pfestat_ext_of(*out)->ps_value = value;
    if_pfestat_ext_of(*out)->ps_postprocess.ifl = postprocess;
  }
  return e;
}

int ifl_ae_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value, ifl_pfestat_cb_t *postprocess,
                             pfestat_destroy_cb_t *destroy, ifl_t *ifl) {
  if (int e = ifl_pfestat_req_alloc(out, size, value, postprocess, ifl); e != 0) return e;
  return add_peer_slots(*out, destroy);
}

int iff_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t value, iff_pfestat_cb_t *postprocess,
                          iff_t *iff) {
  const uint32_t ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  int e = create(out, size, IF_PFESTAT_MIN_SIZE, &kIffCbs, ifl_index, iff->iff_gennum, iff->iff_af);
  if (e == 0) {
    if_pfestat_ext_of(*out)->ps_value = value;
    if_pfestat_ext_of(*out)->ps_postprocess.iff = postprocess;
  }
  return e;
}

int ifvc_pfestat_req_alloc(struct pfestat_req **out, size_t size, uint32_t circuit, struct ifvc *vc) {
  ifl_t *ifl = vc->ifvc_ifl;
  return create(out, size, IF_PFESTAT_VC_MIN_SIZE, &kIfvcCbs, ifl != nullptr ? ifl->ifl_index : 0,
                ifl != nullptr ? ifl->ifl_gennum : 0, circuit);
}

int ifvp_pfestat_req_alloc(struct pfestat_req **out, size_t size, struct ifvp *vp) {
  ifd_t *ifd = vp->ifvp_ifd;
  return create(out, size, IF_PFESTAT_VC_MIN_SIZE, &kIfvpCbs, ifd != nullptr ? ifd->ifd_index : 0,
                ifd != nullptr ? ifd->ifd_gennum : 0, vp->ifvp_avpi);
}

// ---- waiting ----

int ifd_pfestat_req_wait_internal(ifd_t *ifd, struct pfestat_req **pending, const char *, struct pfestat_req *req) {
  const bool nowait = req->cflags & PFESTAT_CF_NOWAIT;
  const uint32_t index = ifd->ifd_index, gen = ifd->ifd_gennum;
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  if (!nowait) hold(pending, req);
  int result = pfestat_req_wait(req);
  if (result == EAGAIN) return result;
  ifd_t *again = ifd_again(index);
  struct if_pfe_ifd_context *c = again != nullptr ? again->ifd_pfe : nullptr;
  struct pfestat_req **now = c != nullptr ? &c->stats_req : nullptr;
  const bool found = now != nullptr && again->ifd_gennum == gen;
  if (!found || *now == nullptr || pfestat_req_id(*now) != id) {
    if (c != nullptr && *now != nullptr)
      kern_log(LOG_DEBUG, "%s: ifd %s, stats_req %p, sreq_id %d, new sreq_id %d", "ifd_pfestat_req_wait",
               again->ifd_name, static_cast<void *>(req), id, static_cast<int>(pfestat_req_id(*now)));
    else
      kern_log(LOG_DEBUG, "%s: ifd %s ", "ifd_pfestat_req_wait", again != nullptr ? again->ifd_name : "");
  }
  return rejoin(found ? now : pending, found, gen, gen, id, req, result, false);
}

int ifd_pfestat_req_wait(ifd_t *ifd, const char *wmesg, struct pfestat_req *req) {
  return ifd_pfestat_req_wait_internal(ifd, &if_pfe_ifd_context_get(ifd)->stats_req, wmesg, req);
}

int ifd_ge_macstat_req_wait(ifd_t *ifd, struct pfestat_req *req) {
  struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(ifd);
  const bool nowait = req->cflags & PFESTAT_CF_NOWAIT;
  const uint32_t index = ifd->ifd_index, gen = ifd->ifd_gennum;
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  if (!nowait) hold(&c->macstats_req, req);
  int result = pfestat_req_wait(req);
  if (result == EAGAIN) return result;
  ifd_t *again = ifd_again(index);
  struct if_pfe_ifd_context *now = again != nullptr ? again->ifd_pfe : nullptr;
  return rejoin(now != nullptr ? &now->macstats_req : &c->macstats_req, now != nullptr,
                again != nullptr ? again->ifd_gennum : 0, gen, id, req, result, true);
}

int ifl_pfestat_req_wait(ifl_t *ifl, const char *, struct pfestat_req *req) {
  const bool nowait = req->cflags & PFESTAT_CF_NOWAIT;
  const uint32_t index = ifl->ifl_index, gen = ifl->ifl_gennum;
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  if (!nowait) hold(&if_pfe_ifl_context_get(ifl)->stats_req, req);
  int result = pfestat_req_wait(req);
  if (result == EAGAIN) return result;
  ifl_t *again = ifl_lookup_index(index);
  struct if_pfe_ifl_context *c = again != nullptr ? again->ifl_pfe : nullptr;
  struct pfestat_req **now = c != nullptr ? &c->stats_req : nullptr;
  if (again == nullptr || again->ifl_gennum != gen || now == nullptr || *now == nullptr || pfestat_req_id(*now) != id)
    kern_log(LOG_DEBUG, "%s: %s.%d, stats_req %p, sreq_id %d, new sreq_id %d", "ifl_pfestat_req_wait",
             again != nullptr && again->ifl_dev != nullptr ? again->ifl_dev->ifd_name : "",
             again != nullptr ? static_cast<int>(again->ifl_subunit) : -1, static_cast<void *>(req), id,
             now != nullptr && *now != nullptr ? static_cast<int>(pfestat_req_id(*now)) : 0);
  struct pfestat_req *none = nullptr;
  return rejoin(now != nullptr ? now : &none, now != nullptr, again != nullptr ? again->ifl_gennum : 0, gen, id,
                req, result, false);
}

int iff_pfestat_req_wait(iff_t *iff, const char *, struct pfestat_req *req) {
  const bool nowait = req->cflags & PFESTAT_CF_NOWAIT;
  const uint32_t ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  const uint32_t gen = iff->iff_gennum;
  const uint8_t af = iff->iff_af;
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  if (!nowait) hold(&if_pfe_iff_ctx_get(iff)->xc_stats_req, req);
  int result = pfestat_req_wait(req);
  if (result == EAGAIN) return result;
  iff_t *again = iff_again(ifl_index, af);
  struct pfestat_req **now = again != nullptr ? &if_pfe_iff_ctx_get(again)->xc_stats_req : nullptr;
  if (again == nullptr || again->iff_gennum != gen || *now == nullptr || pfestat_req_id(*now) != id) {
    const ifl_t *l = again != nullptr ? again->iff_ifl : nullptr;
    kern_log(LOG_DEBUG, "%s: %s.%d, stats_req %p, sreq_id %d, new sreq_id %d", "iff_pfestat_req_wait",
             l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "",
             l != nullptr ? static_cast<int>(l->ifl_subunit) : -1, static_cast<void *>(req), id,
             now != nullptr && *now != nullptr ? static_cast<int>(pfestat_req_id(*now)) : 0);
  }
  struct pfestat_req *none = nullptr;
  return rejoin(now != nullptr ? now : &none, now != nullptr, again != nullptr ? again->iff_gennum : 0, gen, id,
                req, result, false);
}

int ifvc_pfestat_req_wait(ifl_t *ifl, struct ifvc *vc, const char *, struct pfestat_req *req) {
  const bool nowait = req->cflags & PFESTAT_CF_NOWAIT;
  const uint32_t index = ifl->ifl_index, num = vc->ifvc_num;
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  if (!nowait) hold(&if_pfe_ifvc_ctx_get(vc)->vc_stats_req, req);
  int result = pfestat_req_wait(req);
  if (result == EAGAIN) return result;
  ifl_t *l = ifl_lookup_index(index);
  struct ifvc *again = l != nullptr ? ifvc_find(l, num) : nullptr;
  struct pfestat_req **now = again != nullptr ? &if_pfe_ifvc_ctx_get(again)->vc_stats_req : nullptr;
  if (result == ENOENT || again != vc || *now == nullptr || pfestat_req_id(*now) != id) {
    pfestat_req_unref(req);
    return ENOENT;
  }
  *now = nullptr;
  pfestat_req_unref(req);
  return result;
}

int ifvp_pfestat_req_wait(struct ifvp *vp, struct pfestat_req *req) {
  const bool nowait = req->cflags & PFESTAT_CF_NOWAIT;
  ifd_t *ifd = vp->ifvp_ifd;
  const uint32_t index = ifd != nullptr ? ifd->ifd_index : 0, gen = ifd != nullptr ? ifd->ifd_gennum : 0;
  const uint16_t vpi = vp->ifvp_avpi;
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  if (!nowait) hold(&if_pfe_ifvp_ctx_get(vp)->vp_stats_req, req);
  int result = pfestat_req_wait(req);
  if (result == EAGAIN) return result;
  ifd_t *d = ifd_again(index);
  struct ifvp *again = d != nullptr && d->ifd_gennum == gen ? atmvp_get(d, vpi) : nullptr;
  struct pfestat_req **now = again != nullptr ? &if_pfe_ifvp_ctx_get(again)->vp_stats_req : nullptr;
  if (now == nullptr || *now == nullptr || pfestat_req_id(*now) != id)
    kern_log(LOG_DEBUG, "%s: ifd %s, ifvp_num %d, stats_req %p\n", "ifvp_pfestat_req_wait",
             d != nullptr ? d->ifd_name : "", vpi, static_cast<void *>(req));
  struct pfestat_req *none = nullptr;
  return rejoin(now != nullptr ? now : &none, now != nullptr, gen, gen, id, req, result, true);
}

// ---- release after a failed send ----

void ifd_pfestat_req_free(struct pfestat_req *req, ifd_t *) { pfestat_req_destroy(req); }
void ifd_ge_macstat_req_free(struct pfestat_req *req, ifd_t *) { pfestat_req_destroy(req); }
void ifl_pfestat_req_free(struct pfestat_req *req, ifl_t *) { pfestat_req_destroy(req); }
void iff_pfestat_req_free(struct pfestat_req *req, iff_t *) { pfestat_req_destroy(req); }
void ifvc_pfestat_req_free(struct pfestat_req *req, struct ifvc *) { pfestat_req_destroy(req); }
void ifvp_pfestat_req_free(struct pfestat_req *req, struct ifvp *) { pfestat_req_destroy(req); }

// ---- tracker callbacks ----

void ifd_pfestat_postprocess(struct pfestat_req *req, void *) {
  if (req->cflags & PFESTAT_CF_RELAY) return;
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  ifd_t *ifd = ifd_again(x->ps_index);
  if (ifd == nullptr || ifd->ifd_gennum != x->ps_gen_lo || x->ps_gen_hi != 0) {
    kern_log(LOG_DEBUG, "%s: Cannot find ifd corresponding to req=%p,ifd_index=%d ifd_gen=%llu\n",
             "ifd_pfestat_postprocess", static_cast<void *>(req), x->ps_index,
             static_cast<unsigned long long>(x->ps_gen_lo));
    return;
  }
  trace_req(ifd, "ifd_pfestat_postprocess", "%s: Post process req id=%d relay id=%d cflags = %d\n", req);
  if_msg_ifd_stats_post_process(ifd);
  if (x->ps_postprocess.ifd != nullptr) x->ps_postprocess.ifd(ifd, req);
}

void ifd_pfestat_complete(struct pfestat_req *req, void *) {
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  ifd_t *ifd = ifd_again(x->ps_index);
  if (ifd != nullptr && ifd->ifd_gennum == x->ps_gen_lo)
    trace_req(ifd, "ifd_pfestat_complete", "%s: Completed req id=%d relay id=%d cflags = %d\n", req);
}

void ifd_pfestat_destroy(struct pfestat_req *req, void *) {
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  if (x->ps_destroy != nullptr) x->ps_destroy(req);
  // The per-peer slots go with the request that holds them.
  if (x->ps_slots != nullptr) {
    for (uint32_t i = 0; i < x->ps_nslots; i++) free(x->ps_slots[i], M_IFSTAT);
    free(x->ps_slots, M_IFSTAT);
    x->ps_slots = nullptr;
  }
}

void ifl_pfestat_postprocess(struct pfestat_req *req, void *) {
  if (req->cflags & PFESTAT_CF_RELAY) return;
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  ifl_t *ifl = ifl_lookup_index(x->ps_index);
  if (ifl == nullptr || ifl->ifl_gennum != x->ps_gen_lo || x->ps_gen_hi != 0) {
    kern_log(LOG_DEBUG, "%s: Cannot find ifl corresponding to req=%p,ifl_index=%d ifl_gen=%llu\n",
             "ifl_pfestat_postprocess", static_cast<void *>(req), x->ps_index,
             static_cast<unsigned long long>(x->ps_gen_lo));
    return;
  }
  trace_req(ifl->ifl_dev, "ifl_pfestat_postprocess", "%s: Post process req id=%d relay id=%d cflags = %d\n", req);
  if_msg_ifl_stats_post_process(ifl);
  if (x->ps_postprocess.ifl != nullptr) x->ps_postprocess.ifl(ifl, req);
}

void ifl_pfestat_complete(struct pfestat_req *req, void *) {
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  ifl_t *ifl = ifl_lookup_index(x->ps_index);
  if (ifl != nullptr && ifl->ifl_gennum == x->ps_gen_lo)
    trace_req(ifl->ifl_dev, "ifl_pfestat_complete", "%s: Done with req id=%d relay id=%d cflags = %d\n", req);
}

void ifl_pfestat_destroy(struct pfestat_req *req, void *arg) { ifd_pfestat_destroy(req, arg); }

void iff_pfestat_postprocess(struct pfestat_req *req, void *) {
  if (req->cflags & PFESTAT_CF_RELAY) return;
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  iff_t *iff = iff_again(x->ps_index, static_cast<uint8_t>(x->ps_key));
  if (iff == nullptr || iff->iff_gennum != x->ps_gen_lo || x->ps_gen_hi != 0) {
    kern_log(LOG_DEBUG, "%s: Cannot find iff corresponding to req=%p,iff_index=%d iff_af=%d iff_gen=%llu\n",
             "iff_pfestat_postprocess", static_cast<void *>(req), x->ps_index, x->ps_key,
             static_cast<unsigned long long>(x->ps_gen_lo));
    return;
  }
  ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  trace_req(ifd, "iff_pfestat_postprocess", "%s: Post process req id=%d relay id=%d cflags = %d\n", req);
  if_msg_iff_stats_post_process(iff);
  if (x->ps_postprocess.iff != nullptr) x->ps_postprocess.iff(iff);
}

void iff_pfestat_complete(struct pfestat_req *req, void *) {
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  iff_t *iff = iff_again(x->ps_index, static_cast<uint8_t>(x->ps_key));
  if (iff != nullptr && iff->iff_gennum == x->ps_gen_lo && iff->iff_ifl != nullptr)
    trace_req(iff->iff_ifl->ifl_dev, "iff_pfestat_complete", "%s: Done with req id=%d relay id=%d cflags = %d\n",
              req);
}

void ifvc_pfestat_postprocess(struct pfestat_req *req, void *) {
  if (req->cflags & PFESTAT_CF_RELAY) return;
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  ifl_t *ifl = ifl_lookup_index(x->ps_index);
  if (ifl == nullptr || ifl->ifl_gennum != x->ps_gen_lo || x->ps_gen_hi != 0) {
    kern_log(LOG_DEBUG, "%s: Cannot find ifl corresponding to req=%p,ifl_index=%d ifl_gen=%llu\n",
             "ifvc_pfestat_postprocess", static_cast<void *>(req), x->ps_index,
             static_cast<unsigned long long>(x->ps_gen_lo));
    return;
  }
  trace_req(ifl->ifl_dev, "ifvc_pfestat_postprocess", "%s: Post process req id=%d relay id=%d cflags = %d\n", req);
  struct ifvc *vc = ifvc_find(ifl, x->ps_key);
  if (vc == nullptr) {
    kern_log(LOG_DEBUG, "%s: Post process req id=%d relay id=%d cannot find ifvc 0x%x\n",
             "ifvc_pfestat_postprocess", static_cast<int>(pfestat_req_id(req)), req->relay_id, x->ps_key);
    return;
  }
  if_msg_ifvc_stats_post_process(vc);
}

void ifvp_pfestat_postprocess(struct pfestat_req *req, void *) {
  if (req->cflags & PFESTAT_CF_RELAY) return;
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  ifd_t *ifd = ifd_again(x->ps_index);
  if (ifd == nullptr || ifd->ifd_gennum != x->ps_gen_lo || x->ps_gen_hi != 0) {
    kern_log(LOG_DEBUG, "%s: Cannot find ifd corresponding to req=%p,ifd_index=%d ifd_gen=%llu\n",
             "ifvp_pfestat_postprocess", static_cast<void *>(req), x->ps_index,
             static_cast<unsigned long long>(x->ps_gen_lo));
    return;
  }
  trace_req(ifd, "ifvp_pfestat_postprocess", "%s: Post process req id=%d relay id=%d cflags = %d\n", req);
  struct ifvp *vp = atmvp_get(ifd, static_cast<uint16_t>(x->ps_key));
  if (vp == nullptr) {
    kern_log(LOG_DEBUG, "%s: Post process req id=%d relay id=%d cannot find ifvp 0x%x\n",
             "ifvp_pfestat_postprocess", static_cast<int>(pfestat_req_id(req)), req->relay_id, x->ps_key);
    return;
  }
  if_msg_ifvp_stats_post_process(vp);
}

// ---- the request of a reply ----

int if_pfestat_ntoh_get_and_relay(uint8_t *id_field, uint8_t *peer_field, int index, struct ipc_msg_hdr *reply,
                                  struct pfestat_req **out) {
  const uint16_t id = static_cast<uint16_t>(id_field[0] << 8 | id_field[1]);
  struct pfestat_req *r;
  int e = pfestat_req_get(id, &r);
  if (e != 0) return e;
  *out = r;
  (void)pfestat_msg_relay(reinterpret_cast<uint16_t *>(id_field), reinterpret_cast<uint16_t *>(peer_field),
                          static_cast<uint32_t>(index), reply);
  return 0;
}

}  // extern "C"
