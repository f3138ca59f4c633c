// Resolve and hold next hops. A resolve next hop asks its owner (a family's
// neighbour resolution, or a daemon) for a host next hop; while the answer
// is pending a hold next hop under a host clone route queues the host's
// packets, on a list of timed holds ordered by expiry with one kernel
// timeout for the earliest.

#include "net/rt_resolve.h"

#include "net/rt_neighbours.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

uint32_t rtr_hold_discard;
uint32_t rtr_timeout_time;
int sctl_enable_iri_arp;
struct rt_data rtr_data = {nullptr, rtr_clone_change, RTR_KIND, 0};

SYSCTL_INT(_debug, OID_AUTO, enable_iri_arp, CTLFLAG_RW, &sctl_enable_iri_arp, 0,
           "Enable ARP on IRI");

namespace {

using rtr_list = tailq<rtr_hold, &rtr_hold::rnhh_link>;
rtr_list rtr_timeout_list;
bool list_ready;
rtr_list &timed() {
  if (!list_ready) {
    rtr_timeout_list.init();
    list_ready = true;
  }
  return rtr_timeout_list;
}
struct callout_handle rtr_thandle;

constexpr int kOutRcvif = 5;
constexpr int kOutPlain = 2;
constexpr size_t kMaxPrefix = 20;  // bytes: the longest family key

inline struct rnh_resolve *as_resolve(rnh_t *nh) { return reinterpret_cast<struct rnh_resolve *>(nh); }
inline struct rtr_hold *as_hold(rnh_t *nh) { return reinterpret_cast<struct rtr_hold *>(nh); }

void drop(struct mbuf *m) {
  if (m != nullptr) m_freem(m);
  rtr_hold_discard++;
}

// Drops the held packets (each counted).
void free_packets(struct rtr_hold *h) {
  m_freem_list(h->rnhh_first, drop);
  h->rnhh_first = h->rnhh_last = nullptr;
  h->rnhh_count = 0;
}

void arm(uint32_t expiry, unsigned seconds) {
  rtr_timeout_time = expiry;
  rtr_thandle = timeout(rtr_do_timeout, nullptr, static_cast<int>(seconds) * hz);
}

void untime(struct rtr_hold *h) {
  if (h->rnhh_expiry == 0) return;
  timed().remove(h);
  h->rnhh_expiry = 0;
}

struct rtr_hold *hold_alloc(struct rnh_resolve *r) {
  bool priv = rnh_is_private(&r->rnhr_head);
  auto *h = reinterpret_cast<struct rtr_hold *>(rnh_alloc2(sizeof(struct rtr_hold), 0, priv));
  if (h == nullptr) return nullptr;
  h->rnhh_head.rnh_output = rtr_hold_output;
  // A hold leaves through no unit: it names its family's interface of
  // index 0; its table is the resolve next hop's.
  h->rnhh_head.rnh_iff = rt_iff_lookup(r->rnhr_rtb->rtb_af, 0);
  h->rnhh_head.rnh_type = RNH_HOLD;
  h->rnhh_head.rnh_flags = RNHF_CREATOR;
  h->rnhh_head.rnh_rtb_id = r->rnhr_head.rnh_rtb_id;
  h->rnhh_resolve = r;
  h->rnhh_rtb = r->rnhr_rtb;
  h->rnhh_limit = r->rnhr_params.rtrp_qlimit;
  return h;
}

// Hangs a new hold next hop under its host clone route and times it.
rtentry_t *hold_route(struct rtr_hold *h, uint16_t plen, const uint8_t *prefix) {
  rnh_attach(&h->rnhh_head);
  rtentry_t *rt = rt_clone_add(h->rnhh_rtb, plen, prefix, RTT_CLONE, 0, &rtr_data);
  if (rt == nullptr) return nullptr;
  rnh_hold(&h->rnhh_head);
  rt->rt_nh = &h->rnhh_head;
  h->rnhh_head.rnh_rt = rt;
  rtr_timeout(h, h->rnhh_resolve->rnhr_params.rtrp_timeout);
  return rt;
}

}  // namespace

struct rnh_resolve *rtr_nhalloc(struct rtb *rtb, struct iff *iff, struct ifa *ifa, nh_idx_t index,
                                uint8_t flags, const struct rtr_parameters *params,
                                rtr_callback_t callback, void *arg) {
  auto *r = reinterpret_cast<struct rnh_resolve *>(
      rnh_alloc2(sizeof(struct rnh_resolve), index, rt_iff_private(iff)));
  if (r == nullptr) return nullptr;
  r->rnhr_head.rnh_output = rtr_output;
  r->rnhr_head.rnh_iff = iff;
  r->rnhr_head.rnh_ifa = ifa;
  r->rnhr_head.rnh_type = RNH_RESOLVE;
  r->rnhr_head.rnh_rtb_id = rtb->rtb_id;
  r->rnhr_head.rnh_flags = flags;
  r->rnhr_params = *params;
  r->rnhr_callback = callback;
  r->rnhr_arg = arg;
  r->rnhr_rtb = rtb;
  rnh_attach(&r->rnhr_head);
  return r;
}

int rtr_nhrequest(struct rtb *rtb, uint16_t plen, const void *, int type, uint8_t, const void *,
                  nh_idx_t index, uint8_t detail_kind, const void *detail, rnh_t **out) {
  if (detail_kind != RTR_DETAIL_KIND || detail == nullptr) return EINVAL;
  struct rtr_parameters p;
  __builtin_memcpy(&p, detail, sizeof p);
  if (plen >= p.rtrp_host_plen) return EINVAL;
  struct iff *iff = rt_table_local_iff(rtb, rtb->rtb_af);
  if (iff == nullptr) return ENOPROTOOPT;
  if (rt_is_replicated() && index != 0) {
    rnh_t *nh = nhid_lookup_idx(index);
    if (nh != nullptr && nh->rnh_type == type && nh->rnh_rtb_id == rtb->rtb_id) {
      *out = nh;
      return 0;
    }
  }
  struct rnh_resolve *r =
      rtr_nhalloc(rtb, iff, nullptr, index, RNHF_RELEASE, &p, rts_rtr_resolve, current_rtcb);
  if (r == nullptr) return ENOMEM;
  *out = &r->rnhr_head;
  return 0;
}

rtentry_t *rtr_add(struct rtb *rtb, uint16_t plen, const void *prefix, uint32_t ifl_index,
                   uint8_t rt_type, uint8_t nh_flags, struct ifa *ifa,
                   const struct rtr_parameters *params, rtr_callback_t callback, void *arg) {
  struct iff *iff = rt_iff_lookup(rtb->rtb_af, ifl_index);
  if (iff == nullptr) return nullptr;
  if (plen >= params->rtrp_host_plen) panic("rtr_add parameter plen");
  nh_idx_t index = 0;
  struct rt_request_view *rq = rt_current_request();
  if (rt_is_replicated() && rq != nullptr && rq->addi_valid) {
    if (rq->addi == nullptr || rq->type != 8 || rq->naddi < 1)
      panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 8",
            __FILE__, __LINE__);
    index = rq->addi[0].value;
  }
  struct rtr_parameters p = *params;
  if (p.rtrp_timeout == 0) p.rtrp_timeout = RTR_DEFAULT_TIMEOUT;
  struct rnh_resolve *r = rtr_nhalloc(rtb, iff, ifa, index, nh_flags, &p, callback, arg);
  if (r == nullptr) return nullptr;
  rtentry_t *rt = rt_add(rtb, plen, prefix, 0, rt_type, ifl_index, 0, &r->rnhr_head, nullptr);
  if (rt == nullptr) {
    rnh_free(&r->rnhr_head);
    return nullptr;
  }
  r->rnhr_head.rnh_rt = rt;
  if (!(nh_flags & RNHF_RELEASE)) rnh_change(&r->rnhr_head);
  return rt;
}

rtentry_t *rtr_resolve(struct rnh_resolve *r, uint32_t rcvif, uint16_t plen, const uint8_t *dst) {
  // The seventh capability word: this engine makes no host routes of its own.
  if (plen != r->rnhr_params.rtrp_host_plen || qrv_cap_p->lcc_master_mc != 0) return nullptr;
  struct rtb *rtb = r->rnhr_rtb;
  rtentry_t *m = rtb->rtb_ops->rn_match(rtb, RNM_CLONABLE, plen, dst, 0);
  if (m == nullptr || m->rt_nh != &r->rnhr_head) return nullptr;
  rtentry_t *rt = nullptr;
  if (r->rnhr_callback(r->rnhr_arg, &r->rnhr_head, rcvif, plen, dst, &rt) != 0) return nullptr;
  if (rt != nullptr) return rt;
  struct rtr_hold *h = hold_alloc(r);
  if (h == nullptr) return nullptr;
  rt = hold_route(h, plen, dst);
  if (rt == nullptr) rnh_detach(&h->rnhh_head);
  return rt;
}

int rtr_output(rnh_t *nh, struct mbuf *m, int flags) {
  struct rnh_resolve *r = as_resolve(nh);
  struct rtb *rtb = r->rnhr_rtb;
  if (rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_getprefix == nullptr) {
    drop(m);
    return ENOPROTOOPT;
  }
  if (rtb->rtb_id == 1 && !sctl_enable_iri_arp && rtb->rtb_af != 55) {
    drop(m);
    return EHOSTUNREACH;
  }
  uint16_t plen = r->rnhr_params.rtrp_host_plen;
  uint8_t prefix[kMaxPrefix] = {};
  if (plen > kMaxPrefix * 8) {
    drop(m);
    return EINVAL;
  }
  if (int error = rtb->rtb_procs->rp_getprefix(rtb, m, plen, prefix)) {
    drop(m);
    return error;
  }
  uint32_t rcvif = m->m_pkthdr.rcvif;
  rtentry_t *rt = nullptr;
  rtentry_t *match = (flags & RTR_OUT_NO_MATCH) ? nullptr
                                                : rtb->rtb_ops->rn_match(rtb, RNM_CLONABLE, plen, prefix, 0);
  if (match != nullptr && match->rt_nh != nh) {
    rt = match;
  } else if (int error = r->rnhr_callback(r->rnhr_arg, nh, rcvif, plen, prefix, &rt)) {
    drop(m);
    return error;
  }
  if (rt != nullptr) {
    if (!(rt->rt_flags & RTF_IFBOUND) || rt->rt_ifindex == rcvif)
      return rt->rt_nh->rnh_output(rt->rt_nh, m, flags);
    drop(m);
    return 0;
  }
  struct rtr_hold *h = hold_alloc(r);
  if (h == nullptr) {
    drop(m);
    return ENOMEM;
  }
  if (h->rnhh_limit > 0) {
    m->m_nextpkt = nullptr;
    h->rnhh_first = h->rnhh_last = m;
    h->rnhh_count = 1;
  } else {
    drop(m);
  }
  if (hold_route(h, plen, prefix) == nullptr) {
    free_packets(h);
    rnh_detach(&h->rnhh_head);
    return ENOMEM;
  }
  return 0;
}

int rtr_hold_output(rnh_t *nh, struct mbuf *m, int) {
  struct rtr_hold *h = as_hold(nh);
  m->m_nextpkt = nullptr;
  if (h->rnhh_first == nullptr) {
    if (h->rnhh_limit == 0) {
      drop(m);
      return 0;
    }
    h->rnhh_first = h->rnhh_last = m;
    h->rnhh_count = 1;
    return 0;
  }
  h->rnhh_last->m_nextpkt = m;
  h->rnhh_last = m;
  if (h->rnhh_count >= h->rnhh_limit) {
    struct mbuf *old = h->rnhh_first;
    h->rnhh_first = old->m_nextpkt;
    old->m_nextpkt = nullptr;
    drop(old);
  } else {
    h->rnhh_count++;
  }
  return 0;
}

void rtr_timeout(struct rtr_hold *h, unsigned seconds) {
  h->rnhh_expiry = static_cast<uint32_t>(time_uptime) + seconds;
  if (rtr_timeout_time != 0) {
    struct rtr_hold *after = timed().empty() ? nullptr : timed().last();
    while (after != nullptr && after->rnhh_expiry > h->rnhh_expiry)
      after = after == timed().first() ? nullptr : rtr_list::prev(after);
    if (after != nullptr) {
      timed().insert_after(after, h);
      return;
    }
    timed().insert_head(h);
    if (h->rnhh_expiry < rtr_timeout_time - 1) {
      untimeout(rtr_do_timeout, nullptr, rtr_thandle);
      arm(h->rnhh_expiry, seconds);
    }
    return;
  }
  timed().insert_head(h);
  arm(h->rnhh_expiry, seconds);
}

void rtr_do_timeout(void *) {
  uint32_t now = static_cast<uint32_t>(time_uptime);
  struct rtr_hold *h;
  while ((h = timed().first()) != nullptr && h->rnhh_expiry <= now) {
    untime(h);
    if (rtentry_t *rt = h->rnhh_head.rnh_rt) rt_delete(h->rnhh_rtb, rt);
    free_packets(h);
    rnh_detach(&h->rnhh_head);
  }
  rtr_timeout_time = 0;
  if ((h = timed().first()) != nullptr) {
    uint32_t wait = h->rnhh_expiry > now ? h->rnhh_expiry - now : 1;
    arm(h->rnhh_expiry > now ? h->rnhh_expiry : now + 1, wait);
  }
}

int rtr_clone_change(struct rtb *rtb, int, rtentry_t *host, rnh_t *nh) {
  rnh_t *cur = host->rt_nh;
  if (cur == nullptr || cur->rnh_type != RNH_HOLD)
    return nh != nullptr && nh->rnh_type == RNH_RESOLVE ? 1 : 0;
  struct rtr_hold *h = as_hold(cur);
  if (nh == &h->rnhh_resolve->rnhr_head) return 1;
  if (nh != nullptr) (void)rts_rnh_resolve_ifstate_attach(host, nh, h->rnhh_resolve->rnhr_head.rnh_index, nullptr);
  rt_delete(rtb, host);
  untime(h);
  struct mbuf *m = h->rnhh_first;
  h->rnhh_first = h->rnhh_last = nullptr;
  h->rnhh_count = 0;
  while (m != nullptr) {
    struct mbuf *next = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    if (nh != nullptr && nh->rnh_output != nullptr)
      (void)nh->rnh_output(nh, m, m->m_pkthdr.rcvif != 0 ? kOutRcvif : kOutPlain);
    else
      drop(m);
    m = next;
  }
  rnh_detach(&h->rnhh_head);
  return 2;
}

void rtr_delete_before_timeout(rtentry_t *rt) {
  if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_HOLD) return;
  struct rtr_hold *h = as_hold(rt->rt_nh);
  struct rtb *rtb = h->rnhh_rtb;
  if (rtb == nullptr) panic("%s(): rtb is NULL\n", "rtr_delete_before_timeout");
  rt_delete(rtb, rt);
  untime(h);
  free_packets(h);
  rnh_detach(&h->rnhh_head);
}

void rtr_delete(struct rtb *rtb, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  rt_delete(rtb, rt);
  if (nh != nullptr && !(nh->rnh_flags & RNHF_RELEASE)) rnh_detach(nh);
}

void rtr_user_delete(rtentry_t *rt) {
  if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_RESOLVE) return;
  struct rnh_resolve *r = as_resolve(rt->rt_nh);
  rtentry_t *none = nullptr;
  if (r->rnhr_callback != nullptr)
    (void)r->rnhr_callback(r->rnhr_arg, &r->rnhr_head, 0, 0, nullptr, &none);
}

void rtr_detach_nh_ident(rtentry_t *rt) {
  if (!rt_is_replicated() || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_RESOLVE) return;
  as_resolve(rt->rt_nh)->rnhr_arg = nullptr;
}
