// Flood next hops of VPLS instances. Each CE element of an instance has a
// flood next hop listing every VE, then every other CE (none with the
// instance's CE-exclusion flag), installed as the next hop of the CE's
// flood route; the all-CE flood next hop lists every CE and is the
// instance's default route. The products that learn in hardware share one
// CE flood next hop, which lists the CEs too, and an RE flood next hop.
// Every change builds a new component array; the route points at the new
// state before the old array is released. While `vpls_user_flood_nh_on` is
// set a daemon installs the flood next hops instead.

#include "netvpls/vpls_flood_nh.h"

#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_flood.h"
#include "net/nh_index.h"
#include "net/nh_rusage.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "net/if_irb.h"
#include "net/if_lsi.h"
#include "net/if_vt.h"
#include "netvpls/bridge_lc.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_media.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_stat.h"
#include "netvpls/vpls_token.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int vpls_user_flood_nh_on = 1;

namespace {

constexpr uint8_t kRtType = 3;
constexpr uint16_t kFloodFlags = 0x0020, kTokenFlags = 0x2020;
constexpr uint32_t kTokenKeyed = VRTB_F_TOKENS, kNoAllCe = VRTB_F_BD, kExclude = VRTB_F_ALL_CES;
constexpr int kModeAdd = 1, kModeChange = 2;

struct rnh_flood *as_flood(rnh_t *nh) { return reinterpret_cast<struct rnh_flood *>(nh); }

struct vpls_flood_state *state(struct vpls_rtb_aux *a) { return &a->vaux_flood; }

struct rtb *table_of(const struct vpls_rtb_aux *a) { return rt_table_get(AF_VPLS, a->table_id); }

uint32_t flags_of(const struct rtb *rtb) {
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  return v != nullptr ? v->vrtb_flags : 0;
}

bool all_ce_exists(uint32_t f) { return !(f & kNoAllCe) || (f & kExclude); }

uint32_t local_unit(const struct rtb *rtb) {
  const ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  return ifl != nullptr ? ifl->ifl_index : 0;
}

struct iff *local_family(const struct rtb *rtb) { return iff_find(ifl_find(&ifd_local, rtb->rtb_id), AF_VPLS); }

// A route key of the table: prefix length and bytes.
struct key {
  uint16_t plen;
  uint8_t bytes[8];
  uint32_t ifl;
};

key route_key(struct rtb *rtb, const struct vpls_ce_nh *ce, uint32_t token) {
  key k = {};
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (flags_of(rtb) & kTokenKeyed) {
    const uint32_t t = (token != 0 ? token : v->vrtb_default_token) << 5;
    k.plen = 51;
    k.bytes[4] = static_cast<uint8_t>(t >> 16);
    k.bytes[5] = static_cast<uint8_t>(t >> 8);
    k.bytes[6] = static_cast<uint8_t>(t);
    k.ifl = local_unit(rtb);
  } else if (ce != nullptr) {
    k.plen = 32;
    k.bytes[0] = static_cast<uint8_t>(ce->ifl >> 24);
    k.bytes[1] = static_cast<uint8_t>(ce->ifl >> 16);
    k.bytes[2] = static_cast<uint8_t>(ce->ifl >> 8);
    k.bytes[3] = static_cast<uint8_t>(ce->ifl);
    k.ifl = ce->ifl;
  } else {
    k.plen = 0;
    k.ifl = local_unit(rtb);
  }
  return k;
}

rtentry_t *exact(struct rtb *rtb, const key &k) {
  rtentry_t *rt = rn_lookup(rtb, k.bytes);
  return rt != nullptr && rt->rt_plen == k.plen ? rt : nullptr;
}

// Every slot of the instance naming route `old` names `now` instead: keys
// can coincide (token-keyed instances key every flood route by the
// instance's token), so a replaced or deleted route leaves no slot behind.
void fix_slots(struct rtb *rtb, rtentry_t *old, rtentry_t *now) {
  struct vpls_rtb_aux *a = rtb != nullptr ? get_vpls_rtb_aux(rtb->rtb_id) : nullptr;
  if (a == nullptr) return;
  struct vpls_flood_state *s = &a->vaux_flood;
  rtentry_t **slots[] = {&s->all_ce_rt, &s->ce_rt, &s->re_rt};
  for (rtentry_t **slot : slots)
    if (*slot == old) *slot = now;
  for (struct vpls_ce_nh *c = s->ces; c != nullptr; c = c->next)
    if (c->flood_rt == old) c->flood_rt = now;
}

// Whether a slot other than `except` names the route.
bool referenced(struct vpls_rtb_aux *a, const rtentry_t *rt, rtentry_t *const *except) {
  struct vpls_flood_state *s = &a->vaux_flood;
  // Without an RE list of its own the RE slots only mirror the shared ones.
  const bool re_own = s->re_nh != s->ce_nh;
  rtentry_t *const *slots[] = {&s->all_ce_rt, &s->ce_rt, re_own ? &s->re_rt : nullptr};
  for (rtentry_t *const *slot : slots)
    if (slot != nullptr && slot != except && *slot == rt) return true;
  for (struct vpls_ce_nh *c = s->ces; c != nullptr; c = c->next)
    if (&c->flood_rt != except && c->flood_rt == rt) return true;
  return false;
}

// The route of a key pointed at `nh`: replaced when there, else added.
rtentry_t *install(struct rtb *rtb, const key &k, rnh_t *nh) {
  const uint16_t flags = (flags_of(rtb) & kTokenKeyed) ? kTokenFlags : kFloodFlags;
  rtentry_t *old = exact(rtb, k);
  if (old == nullptr) return rt_add(rtb, k.plen, k.bytes, 0, kRtType, k.ifl, flags, nh, nullptr);
  if (old->rt_nh == nh) return old;
  rtentry_t *rt = rt_change(rtb, old, nh);
  if (rt != nullptr) {
    fix_slots(rtb, old, rt);
    rts_rt_ifstate_detach(rtb, old);
    rt_free(old);
  }
  return rt;
}

int vpls_get_flooding_op(int op, rnh_t *nh, int *mode) {
  switch (op) {
    case 1: *mode = nh->rnh_ifstate != nullptr ? kModeChange : kModeAdd; return 0;
    case 3:
      if (nh->rnh_ifstate == nullptr) return ENOENT;
      *mode = kModeChange;
      return 0;
    default: return EOPNOTSUPP;
  }
}

// Takes a flood next hop's components off it and releases them.
void release_components(rnh_t *nh) {
  struct rnh_flood *f = as_flood(nh);
  uint32_t *old = f->rnhf_members;
  const unsigned n = f->rnhf_count;
  f->rnhf_members = nullptr;
  f->rnhf_count = 0;
  if (old != nullptr) {
    if (n != 0) vpls_flood_component_walk(old, n, 0);
    free(old, M_RTNEXTHOP);
  }
}

// A flood next hop and its route gone (the route's delete releases it).
// The all-CE route is the table's default route, which stays: it goes
// back to the discard next hop.
void release(struct rtb *rtb, rnh_t **nh, rtentry_t **rt) {
  if (*nh != nullptr) release_components(*nh);
  rtentry_t *route = *rt;
  *nh = nullptr;
  *rt = nullptr;
  if (route == nullptr || rtb == nullptr) return;
  if (route->rt_plen != 0) {
    fix_slots(rtb, route, nullptr);
    rt_delete(rtb, route);
    return;
  }
  rnh_t *discard = nullptr;
  if (rt_table_getnh(rtb, RNH_DISCARD, &discard) == 0) (void)install(rtb, key{}, discard);
}

int update_CE_flood_NH(struct vpls_rtb_aux *a, struct vpls_ce_nh *ce, int op, rnh_t **nh_slot, rtentry_t **rt_slot,
                       bool include_self, bool exclude_ces, uint32_t token) {
  const char *fn = "update_CE_flood_NH";
  struct rtb *rtb = table_of(a);
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    return ENOENT;
  }
  struct vpls_flood_state *s = state(a);
  unsigned count = 0;
  if (ce != nullptr)
    for (struct vpls_ve_nh *ve = s->ves; ve != nullptr; ve = ve->next) count++;
  if (!exclude_ces)
    for (struct vpls_ce_nh *c = s->ces; c != nullptr; c = c->next)
      if (c != ce || include_self) count++;
  const key k = route_key(rtb, ce, token);
  uint32_t *old = nullptr;
  unsigned old_count = 0;
  if (*nh_slot != nullptr) {
    old = as_flood(*nh_slot)->rnhf_members;
    old_count = as_flood(*nh_slot)->rnhf_count;
    as_flood(*nh_slot)->rnhf_members = nullptr;
    as_flood(*nh_slot)->rnhf_count = 0;
  }
  auto release_old = [&] {
    if (old != nullptr) {
      if (old_count != 0) vpls_flood_component_walk(old, old_count, 0);
      free(old, M_RTNEXTHOP);
    }
  };
  int error = 0;
  if (count == 0 && ce != nullptr) {
    rnh_t *discard = nullptr;
    if ((error = rt_table_getnh(rtb, RNH_DISCARD, &discard)) != 0) {
      kern_log(LOG_ERR, "%s(): error (%s) in getting discard NH for rtb %s\n", fn, strerror(error), rtb->rtb_name);
      release_old();
      return error;
    }
    *nh_slot = nullptr;
    *rt_slot = install(rtb, k, discard);
    release_old();
    return 0;
  }
  if (*nh_slot == nullptr) {
    struct iff *iff = ce != nullptr ? rt_iff_lookup(AF_VPLS, ce->ifl) : local_family(rtb);
    if ((error = vpls_alloc_flood_nh(rtb, iff, nh_slot)) != 0) {
      kern_log(LOG_ERR, "%s(): error (%s) from allocating flood NH\n", fn, strerror(error));
      release_old();
      return error;
    }
  }
  rnh_t *nh = *nh_slot;
  int mode = 0;
  if ((error = vpls_get_flooding_op(op, nh, &mode)) != 0) {
    release_old();
    return error;
  }
  auto *members = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t) + 1, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
  if (members == nullptr) {
    release_old();
    return ENOMEM;
  }
  unsigned at = 0;
  if (ce != nullptr)
    for (struct vpls_ve_nh *ve = s->ves; ve != nullptr; ve = ve->next) members[at++] = ve->nh->rnh_index;
  if (!exclude_ces)
    for (struct vpls_ce_nh *c = s->ces; c != nullptr; c = c->next)
      if (c != ce || include_self) members[at++] = c->nh->rnh_index;
  if (count != 0) vpls_flood_component_walk(members, count, 1);
  as_flood(nh)->rnhf_members = members;
  as_flood(nh)->rnhf_count = static_cast<uint16_t>(count);
  // Announced once (an announced next hop carries its resource class).
  if (nh->rnh_ifstate == nullptr && nh->rnh_rusage_type != RNH_FLOOD) rnh_attach(nh);
  if (exact(rtb, k) != nullptr && mode == kModeChange) {
    if ((error = vpls_pfe_send_flood_NH(nh, 2)) != 0)
      kern_log(LOG_ERR, "%s(): error (%s) in sending changed flood NH %u to PFE\n", fn, strerror(error),
               nh->rnh_index);
  }
  // The shared flood route follows the first CE: a route left at another
  // key is withdrawn once no slot names it.
  rtentry_t *prev = *rt_slot;
  const bool moved = prev != nullptr && exact(rtb, k) != prev;
  *rt_slot = install(rtb, k, nh);
  if (moved && prev->rt_plen != 0 && prev->rt_nh == nh && !referenced(a, prev, rt_slot)) rt_delete(rtb, prev);
  release_old();
  return 0;
}

bool hw_product() { return vpls_hw_learning_product() != 0; }

int update_re_flood_nh(struct vpls_rtb_aux *a, int op) {
  struct vpls_flood_state *s = state(a);
  const uint32_t f = flags_of(table_of(a));
  if (!(f & kExclude)) {
    s->re_nh = s->ce_nh;
    s->re_rt = s->ce_rt;
    return 0;
  }
  if (s->ces == nullptr) return 0;
  const struct vpls_rtb *v = vpls_rtb_of(table_of(a));
  int error = update_CE_flood_NH(a, s->ces, op, &s->re_nh, &s->re_rt, true, false, v->vrtb_default_token);
  if (error == ENOENT && op == 3) return 0;
  if (error != 0)
    kern_log(LOG_ERR, "%s: error (%s) while updating RE flood NH for VPLS %s, ifl %u, op %d\n", "update_re_flood_nh",
             strerror(error), a->name, s->ces->ifl, op);
  return error;
}

// A CE flood next hop that could not be rebuilt at a VE or CE event.
void log_ce_flood_error(bool ve_event, int error, const struct vpls_rtb_aux *a, uint32_t ifl, uint32_t ce, int op) {
  if (ve_event)
    kern_log(LOG_ERR, "%s: error (%s) while updating CE flood NH for VPLS %s, VE ifl %u, CE %u, op %d\n",
             "vpls_update_flooding_at_VE_event", strerror(error), a->name, ifl, ce, op);
  else
    kern_log(LOG_ERR, "%s: error (%s) while updating CE flood NH for VPLS %s, CE ifl %u, op %d\n",
             "vpls_update_flooding_at_CE_event", strerror(error), a->name, ifl, op);
}

int at_event(struct vpls_rtb_aux *a, uint32_t ifl, int op, bool ve_event) {
  struct vpls_flood_state *s = state(a);
  const uint32_t f = flags_of(table_of(a));
  const bool exclude = (f & kExclude) != 0;
  if (!hw_product()) {
    for (struct vpls_ce_nh *c = s->ces; c != nullptr; c = c->next) {
      int error = update_CE_flood_NH(a, c, op, &c->flood_nh, &c->flood_rt, false, exclude, 0);
      if (error == 0 || (!ve_event && error == ENOENT && op == 3)) continue;
      log_ce_flood_error(ve_event, error, a, ifl, c->ifl, op);
      if (ve_event) return error;
    }
  } else {
    if (s->ces != nullptr) {
      int error = update_CE_flood_NH(a, s->ces, op, &s->ce_nh, &s->ce_rt, true, exclude, 0);
      if (error != 0 && !(error == ENOENT && op == 3)) log_ce_flood_error(ve_event, error, a, ifl, s->ces->ifl, op);
    }
    if (int error = update_re_flood_nh(a, op)) return error;
  }
  if (!ve_event && all_ce_exists(f)) {
    int error = update_CE_flood_NH(a, nullptr, op, &s->all_ce_nh, &s->all_ce_rt, true, false, 0);
    if (error != 0) {
      kern_log(LOG_ERR, "%s: error (%s) while updating all-CEs flood NH for VPLS %s, CE ifl %u, op %u\n",
               "vpls_update_flooding_at_CE_event", strerror(error), a->name, ifl, op);
      return error;
    }
  }
  return 0;
}

void release_shared(struct rtb *rtb, struct vpls_rtb_aux *a) {
  struct vpls_flood_state *s = state(a);
  const bool own_re = (flags_of(rtb) & kExclude) != 0;
  release(rtb, &s->ce_nh, &s->ce_rt);
  if (own_re) {
    release(rtb, &s->re_nh, &s->re_rt);
  } else {
    s->re_nh = nullptr;
    s->re_rt = nullptr;
  }
}

struct vpls_ce_nh *find_ce(struct vpls_flood_state *s, uint32_t ifl) {
  for (struct vpls_ce_nh *c = s->ces; c != nullptr; c = c->next)
    if (c->ifl == ifl) return c;
  return nullptr;
}

template <class T>
void push(T **head, T *e) {
  e->next = *head;
  e->prevp = head;
  if (*head != nullptr) (*head)->prevp = &e->next;
  *head = e;
}

template <class T>
void unlink(T *e) {
  *e->prevp = e->next;
  if (e->next != nullptr) e->next->prevp = e->prevp;
}

}  // namespace

extern "C" {

void vpls_flood_component_walk(const uint32_t *indexes, unsigned count, int take) {
  const char *fn = "vpls_flood_component_walk";
  if (indexes == nullptr || count == 0) {
    kern_log(LOG_ERR, "%s(): unexpected list (%p) or list-count %u\n", fn, static_cast<const void *>(indexes), count);
    return;
  }
  for (unsigned i = 0; i < count; i++) {
    rnh_t *nh = nhid_lookup_idx(indexes[i]);
    if (nh == nullptr) {
      kern_log(LOG_ERR, "%s(): error while trying to %s refcnt on component nexthop, nh id %u not found\n.", fn,
               take ? "increment" : "decrement", indexes[i]);
      continue;
    }
    if (take) rnh_hold(nh);
    else rnh_unhold(nh);
  }
}

int vpls_pfe_send_flood_NH(rnh_t *nh, int op) {
  if (nh == nullptr || nh->rnh_type != RNH_FLOOD) return EINVAL;
  if (op != 2) return EOPNOTSUPP;
  struct rnh_traverse_arg arg = {};
  arg.rta_af = AF_VPLS;
  arg.rta_rnh = nh;
  (void)rnh_flood_traverse(nh, &arg, rnh_set_pfe);
  rnh_change(nh);
  return 0;
}

int vpls_alloc_flood_nh(struct rtb *rtb, struct iff *iff, rnh_t **out) {
  if (rtb == nullptr || iff == nullptr || out == nullptr) return EINVAL;
  if (iff->iff_ifl == nullptr) return ENOENT;
  struct iff *local = local_family(rtb);
  if (local == nullptr) {
    vpls_stat.vps_noiff++;
    return ENOENT;
  }
  rnh_t *nh = rnh_alloc2(sizeof(struct rnh_flood), 0, ifl_is_private(iff->iff_ifl));
  if (nh == nullptr) {
    kern_log(LOG_ERR, "%s(): Unable to allocate flooding NH for CE-ifl %u\n", "vpls_alloc_flood_nh",
             iff->iff_ifl->ifl_index);
    return ENOMEM;
  }
  nh->rnh_type = RNH_FLOOD;
  nh->rnh_af = AF_VPLS;
  nh->rnh_output = discard_output;
  nh->rnh_flags |= RNHF_RELEASE;
  nh->rnh_rtb_id = rtb->rtb_id;
  nh->rnh_iff = local;
  rtb->rtb_refcnt++;  // the flood next hop refers to its table
  *out = nh;
  return 0;
}

int vpls_CE_nexthop_record(struct iff *iff, int op) {
  if (vpls_user_flood_nh_on) return 0;
  if (iff == nullptr || iff->iff_af != AF_VPLS || iff->iff_ifl == nullptr) return EINVAL;
  struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id);
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    return ENOENT;
  }
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
  if (a == nullptr) {
    vpls_stat.vps_noaux++;
    return ENOENT;
  }
  if (op < 1 || op > 3) return EOPNOTSUPP;
  struct vpls_flood_state *s = state(a);
  const uint32_t ifl = iff->iff_ifl->ifl_index;
  struct vpls_ce_nh *ce = find_ce(s, ifl);
  switch (op) {
    case 1: {
      if (ce != nullptr) return EEXIST;
      if (s->ces == nullptr && all_ce_exists(flags_of(rtb)) && s->all_ce_nh == nullptr)
        if (int error = vpls_alloc_flood_nh(rtb, iff, &s->all_ce_nh)) return error;
      ce = static_cast<struct vpls_ce_nh *>(malloc(sizeof *ce, M_IFFAMILY, M_WAITOK | M_ZERO));
      ce->ifl = ifl;
      uint32_t flags = 0;
      if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr ||
          iff->iff_procs->nhrequest(rtb, iff, 2, 0, 0, nullptr, 0, ifl, 0, &flags, nullptr, &ce->nh) != 0 ||
          ce->nh == nullptr) {
        free(ce, M_IFFAMILY);
        return EOPNOTSUPP;
      }
      push(&s->ces, ce);
      (void)at_event(a, ifl, 1, false);
      bridge_lc_flood_nexthop_record(iff);
      return 0;
    }
    case 2: return ce != nullptr ? 0 : ENOENT;
    default: {
      if (ce == nullptr) return ENOENT;
      unlink(ce);
      (void)at_event(a, ifl, 3, false);
      if (!hw_product()) release(rtb, &ce->flood_nh, &ce->flood_rt);
      else if (s->ces == nullptr) release_shared(rtb, a);
      free(ce, M_IFFAMILY);
      bridge_lc_flood_nexthop_remove(iff);
      if (s->ces == nullptr && all_ce_exists(flags_of(rtb))) release(rtb, &s->all_ce_nh, &s->all_ce_rt);
      return 0;
    }
  }
}

struct vpls_ve_nh *get_VE_le_in_aux(struct vpls_rtb_aux *a, uint32_t ifl) {
  if (a == nullptr) return nullptr;
  for (struct vpls_ve_nh *v = state(a)->ves; v != nullptr; v = v->next)
    if (v->ifl == ifl) return v;
  return nullptr;
}

struct vpls_ve_nh *get_vpls_VE_interface(uint16_t table_id, uint32_t ifl, struct vpls_rtb_aux **out) {
  struct vpls_rtb_aux *a = nullptr;
  struct vpls_ve_nh *ve = nullptr;
  if (table_id != 0) {
    a = get_vpls_rtb_aux(table_id);
    ve = get_VE_le_in_aux(a, ifl);
  } else {
    for (a = vpls_get_rtb_aux_least(); a != nullptr; a = vpls_get_rtb_aux_next(a))
      if ((ve = get_VE_le_in_aux(a, ifl)) != nullptr) break;
  }
  if (out != nullptr) *out = a;
  return ve;
}

int vpls_VE_nexthop_record(uint32_t ifl, rnh_t *nh, int op, uint32_t value) {
  if (vpls_user_flood_nh_on) return 0;
  struct iff *iff = rt_iff_lookup(AF_VPLS, ifl);
  if (op == 1 && iff == nullptr) return ENOENT;
  // A unit that has lost its family is looked for in every instance.
  struct vpls_rtb_aux *a = nullptr;
  struct vpls_ve_nh *ve = get_vpls_VE_interface(iff != nullptr ? iff->iff_rtb_id : 0, ifl, &a);
  if (a == nullptr) return ENOENT;
  struct vpls_flood_state *s = state(a);
  switch (op) {
    case 1:
      if (ve != nullptr) return EEXIST;
      ve = static_cast<struct vpls_ve_nh *>(malloc(sizeof *ve, M_IFFAMILY, M_WAITOK | M_ZERO));
      ve->ifl = ifl;
      ve->nh = nh;
      ve->value = value;
      push(&s->ves, ve);
      return at_event(a, ifl, 1, true);
    case 2: return ve != nullptr ? 0 : ENOENT;
    case 3: {
      if (ve == nullptr) return ENOENT;
      unlink(ve);
      const int error = at_event(a, ifl, 3, true);
      free(ve, M_IFFAMILY);
      return error;
    }
    default: return EOPNOTSUPP;
  }
}

int vpls_bridge_core_nexthop_record(struct iff *iff, int op) {
  if (vpls_user_flood_nh_on) return 0;
  if (iff == nullptr || iff->iff_ifl == nullptr) return EINVAL;
  struct rtb *rtb = rt_table_get(AF_VPLS, iff->iff_rtb_id);
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    return ENOENT;
  }
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
  if (a == nullptr && op == 1) return ENOENT;
  const uint32_t ifl = iff->iff_ifl->ifl_index;
  struct vpls_ve_nh *ve = get_VE_le_in_aux(a, ifl);
  switch (op) {
    case 1: {
      if (ve != nullptr) return EEXIST;
      rnh_t *nh = nullptr;
      uint32_t flags = 0;
      if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr ||
          iff->iff_procs->nhrequest(rtb, iff, 2, 0, 0, nullptr, 0, ifl, 0, &flags, nullptr, &nh) != 0 || nh == nullptr)
        return EOPNOTSUPP;
      if (vpls_VE_nexthop_record(ifl, nh, 1, 0) != 0) {
        (void)vpls_fix_token_rts_on_iff(rtb, iff, nh, 3, 0);
        if (nh == iff->iff_own_nh) vpls_family_release_nh(iff);
        return EOPNOTSUPP;
      }
      return 0;
    }
    case 2: return ve != nullptr ? 0 : ENOENT;
    case 3:
      if (ve == nullptr) return ENOENT;
      if (vpls_VE_nexthop_record(ifl, nullptr, 3, 0) != 0) return 0;
      if (hw_product() && state(a)->ces == nullptr) release_shared(rtb, a);
      return 0;
    default: return EOPNOTSUPP;
  }
}

void vpls_flood_state_free(struct vpls_rtb_aux *a) {
  struct vpls_flood_state *s = state(a);
  struct rtb *rtb = table_of(a);
  while (struct vpls_ce_nh *ce = s->ces) {
    unlink(ce);
    release(rtb, &ce->flood_nh, &ce->flood_rt);
    free(ce, M_IFFAMILY);
  }
  while (struct vpls_ve_nh *ve = s->ves) {
    unlink(ve);
    free(ve, M_IFFAMILY);
  }
  if (s->re_nh != s->ce_nh) release(rtb, &s->re_nh, &s->re_rt);
  s->re_nh = nullptr;
  s->re_rt = nullptr;
  release(rtb, &s->ce_nh, &s->ce_rt);
  release(rtb, &s->all_ce_nh, &s->all_ce_rt);
  bridge_lc_instance_free(a);
}

void vpls_rtb_forget_flood_nh(struct rtb *rtb, rnh_t *flood) {
  struct vpls_rtb_aux *a = rtb != nullptr ? get_vpls_rtb_aux(rtb->rtb_id) : nullptr;
  if (a == nullptr) return;
  struct vpls_flood_state *s = state(a);
  rnh_t **slots[] = {&s->all_ce_nh, &s->ce_nh, &s->re_nh};
  for (rnh_t **slot : slots)
    if (*slot == flood) *slot = nullptr;
  for (struct vpls_ce_nh *c = s->ces; c != nullptr; c = c->next)
    if (c->flood_nh == flood) c->flood_nh = nullptr;
}

}  // extern "C"

SYSCTL_DECL(_net_vpls);
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_user_flood_nh_on, CTLFLAG_RW, &vpls_user_flood_nh_on, 0, "uvpls");

// ---- the route watcher ----

namespace {

constexpr uint8_t kAfLabel = 37;
constexpr uint16_t kNotLearned = 0x0020;

bool pseudowire_tag(rnh_t *nh) {
  if (nh == nullptr || !(nh->rnh_kflags & RNHKF_IS_TAG)) return false;
  const uint8_t *tag = rnh_get_tag(nh);
  if (tag == nullptr) return false;
  switch (tag[0]) {
    case 2: case 3: case 4: case 6: case 7: return true;
    default: return false;
  }
}

uint32_t be32(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

// A VE unit's membership changed: its tunnel or label-switched unit tells
// the multicast next hops it is part of.
void report_membership(struct iff *iff) {
  ifl_t *ifl = iff->iff_ifl;
  if (ifl == nullptr) return;
  if (ifl->ifl_link_type == VT_LINK_TYPE) vpn_tun_report_membership_change(ifl, 0);
  else if (ifl->ifl_link_type == LSI_LINK_TYPE) lsi_report_membership_change(ifl, 0);
}

// The unit's token unicast route, kept through its pseudowire next hop:
// op 1 adds it, 2 points it at the current pseudowire (ENOENT when there is
// none), 3 removes it. Nothing without the unit's instance.
int token_route(struct iff *iff, int op) {
  if (rt_table_get(AF_VPLS, iff->iff_rtb_id) == nullptr) return 0;
  return vpls_if_aux_token_ucast_rt_op(iff, op);
}

void ve_route(struct rtb *rtb, int op, rtentry_t *rt) {
  const char *fn = "vpls_route_watcher";
  if (rt->rt_plen != 32 || !pseudowire_tag(rt_get_final_nexthop(rt, 0, nullptr, rtb))) return;
  const uint32_t ifl = be32(rt->rt_prefix);
  struct iff *iff = rt_iff_lookup(AF_VPLS, ifl);
  if (iff == nullptr) {
    vpls_stat.vps_noiff++;
    return;
  }
  struct vpls_iff_aux *aux = vpls_iff_aux_table(ifl);
  if (aux == nullptr) {
    kern_log(LOG_ERR, "%s(): could not find iff-aux data when processing route\n", fn);
    return;
  }
  if (aux->viff_ce_facing) {
    kern_log(LOG_ERR, "%s(): processing route with non-VE ifl\n", fn);
    return;
  }
  if (op == 3) {
    if (int error = token_route(iff, 3); error != 0)
      kern_log(LOG_ERR, "%s:(): error %s while deleting token unicast CE route for ifl %d\n", fn, strerror(error),
               ifl);
    irb_mpls_route_watcher(3, aux);
    if (int error = vpls_VE_nexthop_record(ifl, nullptr, 3, 0); error != 0)
      kern_log(LOG_ERR, "%s(): error %s while unregistering VE route\n", fn, strerror(error));
    if (vpls_iff_set_interface_nh(ifl, nullptr, 0) != 0) {
      kern_log(LOG_ERR, "%s:Failed to set NULL for ifl %d\n", fn, ifl);
      return;
    }
    struct rtb *inst = rt_table_get(AF_VPLS, iff->iff_rtb_id);
    if (inst != nullptr && get_vpls_rtb_aux(inst->rtb_id) != nullptr) (void)vpls_learn_iff_delete(iff);
    return;
  }
  if (vpls_iff_set_interface_nh(ifl, rt->rt_nh, rt->rt_flags) != 0) {
    kern_log(LOG_ERR, "%s:Failed to set rnh for ifl %d\n", fn, ifl);
    return;
  }
  // A change first moves the token route to the new pseudowire, and so
  // does an add that finds one (the unit keeps a single token route); a
  // unit without one gets it once its VE element is in place.
  int moved = ENOENT;
  if (op == 2 || aux->viff_token_rt != nullptr) moved = token_route(iff, 2);
  if (op == 2) (void)vpls_VE_nexthop_record(ifl, nullptr, 3, 0);
  if (int error = vpls_VE_nexthop_record(ifl, rt->rt_nh, 1, rt->rt_flags); error != 0)
    kern_log(LOG_ERR, "%s(): error %s while registering VE route\n", fn, strerror(error));
  if (moved == ENOENT) (void)token_route(iff, 1);
  if (op == 2) {
    struct rtb *inst = rt_table_get(AF_VPLS, iff->iff_rtb_id);
    if (inst != nullptr && !(flags_of(inst) & kTokenKeyed))
      for (struct learn_l2addr *e = aux->viff_learnt, *next; e != nullptr; e = next) {
        next = e->la_next;
        (void)change_learn_l2addr(e, rt->rt_nh, rt->rt_flags);
      }
    irb_mpls_route_watcher(2, aux);
  }
  report_membership(iff);
}

}  // namespace

extern "C" int vpls_route_watcher(void *, struct rtb *rtb, int op, rtentry_t *rt, rtentry_t *old, const void *) {
  if (op < 1 || op > 3) {
    kern_log(LOG_ERR, "%s(): Unhandled op %u\n", "vpls_route_watcher", static_cast<unsigned>(op));
    return 0;
  }
  if (rtb == nullptr || rt == nullptr) return 0;
  if (rtb->rtb_af == kAfLabel && (rt->rt_flags & kNotLearned)) {
    ve_route(rtb, op, rt);
  } else if (rtb->rtb_af == AF_VPLS && !(rt->rt_flags & kNotLearned)) {
    irb_route_watcher(op, rt);
    vpls_mac_learn_watcher(rtb, op, rt, old);
  }
  return 0;
}
