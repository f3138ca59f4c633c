// Multicast groups the router listens to. Each group of a table is a /32
// route of type 13 whose group next hop holds the units the group is
// joined on, in a PATRICIA tree keyed by unit index whose entries are both
// inner nodes and leaves. Routing daemons add and delete group routes
// through the routing socket; sockets join and leave groups on units, and
// the first join of a unit gives it the record IGMP keeps its reports in.
// A group route is a clone: when a daemon's multicast route covers it, the
// route layer hands that route's next hop to the group as its target, and
// group traffic goes there instead of up the stack.

#include "netinet/in_mcast.h"

#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/igmp.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_rtb.h"
#include "netinet/ip_var.h"
#include "netrtsock/rts_rtlisteners.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

extern "C" {
in_ifmulti_ring in_ifmulti_active, in_ifmulti_inactive;
uint32_t in_mgroup_nh_duplicate_delete;
}

namespace {

constexpr int kOpAdd = 1, kOpDelete = 3, kOpGet = 4, kOpGetNext = 5;
constexpr uint8_t kGroupRouteType = 13;
constexpr uint16_t kFamilyInet = 2;
constexpr uint8_t kRtcbTypeGroup = 13;
constexpr int kReportAdd = 1, kReportDelete = 3;
constexpr uint16_t kHostBits = 32;
constexpr uint8_t kAllGroupsStart[4] = {224, 0, 0, 0};
constexpr uint16_t kAllGroupsLen = 4;
// A route type above every chained one: a find-next for it starts past
// the given prefix's whole chain.
constexpr int kPastChain = 15;

bool class_d(const uint8_t *g) { return g[0] >= 224 && g[0] <= 239; }
bool all_systems(const uint8_t *g) { return g[0] == 224 && g[1] == 0 && g[2] == 0 && g[3] == 1; }

in_mgroup_nh *as_group(rnh_t *nh) { return reinterpret_cast<in_mgroup_nh *>(nh); }
bool is_group(const rnh_t *nh) { return nh != nullptr && nh->rnh_type == RNH_MGROUP; }

void rings_init() {
  static bool done;
  if (done) return;
  in_ifmulti_active.init();
  in_ifmulti_inactive.init();
  done = true;
}

iff_t *unit_family(uint32_t ifl_index) { return in_ifl_family(AF_INET_CODE, ifl_index); }

// ---- the member tree ----

in_grentry *&side(in_grentry *e, uint32_t key) { return (key & e->ge_mask) ? e->ge_right : e->ge_left; }

// The entry a lookup of key ends at: the first link that does not lead to
// a lower bit.
in_grentry *tree_reach(in_grentry *root, uint32_t key) {
  in_grentry *cur = root, *next = side(root, key);
  while (next->ge_mask < cur->ge_mask) {
    cur = next;
    next = side(next, key);
  }
  return next;
}

// The highest bit in which two keys differ, from the top byte down.
uint32_t first_difference(uint32_t a, uint32_t b) {
  uint32_t d = a ^ b;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (uint8_t byte = static_cast<uint8_t>(d >> shift)) return uint32_t{prf_maskbit[byte]} << shift;
  return 0;
}

void tree_insert(in_mgroup_nh *g, in_grentry *e) {
  if (g->mg_tree == nullptr) {
    e->ge_mask = IN_MGROUP_ROOT_MASK;
    e->ge_left = e->ge_right = e;
    g->mg_tree = e;
    return;
  }
  uint32_t key = e->ge_key;
  e->ge_mask = first_difference(key, tree_reach(g->mg_tree, key)->ge_key);
  in_grentry *above = g->mg_tree, *below = side(above, key);
  while (below->ge_mask < above->ge_mask && below->ge_mask > e->ge_mask) {
    above = below;
    below = side(below, key);
  }
  if (key & e->ge_mask) {
    e->ge_right = e;
    e->ge_left = below;
  } else {
    e->ge_left = e;
    e->ge_right = below;
  }
  side(above, key) = e;
}

// Deletion of an entry that is not the last: the entry whose link led
// back up to it leaves its own inner place and takes over the removed
// entry's mask and links.
bool tree_remove(in_mgroup_nh *g, in_grentry *d) {
  uint32_t key = d->ge_key;
  in_grentry *grand = nullptr, *up = g->mg_tree, *x = side(up, key);
  in_grentry *d_above = nullptr;  // the entry whose downward link leads to d
  while (x->ge_mask < up->ge_mask) {
    if (x == d) d_above = up;
    grand = up;
    up = x;
    x = side(x, key);
  }
  if (x != d || grand == nullptr) return false;
  if (up == d) {
    // d points at itself: its other link replaces it under its parent.
    in_grentry *other = (key & d->ge_mask) ? d->ge_left : d->ge_right;
    side(grand, key) = other;
    return true;
  }
  // up leaves its inner place for its other subtree...
  in_grentry *rest = (key & up->ge_mask) ? up->ge_left : up->ge_right;
  side(grand, key) = rest;
  // ...and takes d's place, mask and links.
  up->ge_mask = d->ge_mask;
  up->ge_left = d->ge_left == d ? up : d->ge_left;
  up->ge_right = d->ge_right == d ? up : d->ge_right;
  if (d == g->mg_tree)
    g->mg_tree = up;
  else
    side(d_above, key) = up;
  return true;
}

// ---- group next hops and routes ----

// The next-hop index a replicated group request carries, 0 elsewhere.
nh_idx_t replicated_index() {
  struct rtcb *rp = current_rtcb;
  if (!rt_is_replicated() || rp == nullptr || !rp->rtcb_addi_valid) return 0;
  if (rp->rtcb_addi == nullptr || rp->rtcb_type != kRtcbTypeGroup)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 13", __FILE__,
          __LINE__);
  return static_cast<const struct if_idx_obj *>(rp->rtcb_addi)[0].io_value;
}

void set_target(in_mgroup_nh *g, rnh_t *target) {
  rnh_t *old = g->mg_target;
  g->mg_target = target;
  rnh_unhold(old);
  rnh_hold(target);
}

// A new group next hop and its route; NULL with *error set on failure.
in_mgroup_nh *new_group(struct rtb *rtb, const uint8_t *group, nh_idx_t index, int *error) {
  iff_t *local = in_rtb_local_iff(rtb);
  if (local == nullptr) {
    *error = ENOENT;
    return nullptr;
  }
  bool priv = local->iff_ifl != nullptr && ifl_is_private(local->iff_ifl);
  auto *g = reinterpret_cast<in_mgroup_nh *>(rnh_alloc2(sizeof(in_mgroup_nh), index, priv));
  if (g == nullptr) {
    *error = ENOBUFS;
    return nullptr;
  }
  rnh_t *nh = &g->mg_head;
  nh->rnh_type = RNH_MGROUP;
  nh->rnh_output = in_mgroup_output;
  nh->rnh_iff = local;
  in_sockaddr_set(&g->mg_sin, group);
  nh->rnh_addr = &g->mg_sin;
  nh->rnh_rtb_id = rtb->rtb_id;
  nh->rnh_kflags |= RNHKF_RTB_REF;
  rtb->rtb_refcnt++;
  g->mg_family = kFamilyInet;
  g->mg_rtd.rtd_clone_change = in_mgroup_change;
  rnh_attach(nh);
  rtentry_t *rt = rt_add(rtb, kHostBits, group, 0, kGroupRouteType, 0, 0, nh, &g->mg_rtd);
  if (rt == nullptr) {
    rnh_free(nh);
    *error = ENOBUFS;
    return nullptr;
  }
  nh->rnh_rt = rt;
  return g;
}

void report(int op, rtentry_t *rt) {
  if (rts_mgrlisteners) rts_mgrreport(op, kFamilyInet, rt);
}

// The end of a group: its route goes, with its target, then its next hop.
// A group that was never announced (a join undone) is not reported.
void end_group(in_mgroup_nh *g, bool announced = true) {
  rtentry_t *rt = g->mg_head.rnh_rt;
  struct rtb *rtb = rt_table_get(AF_INET_CODE, rt->rt_table_id);
  if (rtb == nullptr) rtb = rt_table_get(AF_INET_CODE, g->mg_head.rnh_rtb_id);
  if (announced) report(kReportDelete, rt);
  if (rt->rt_type == kGroupRouteType) (void)rt_clone_change(rtb, rt, nullptr);
  rt_delete(rtb, rt);
  set_target(g, nullptr);
  g->mg_head.rnh_rt = nullptr;
  rnh_detach(&g->mg_head);
}

// ---- per-unit records ----

in_ifmulti *new_unit_record(uint32_t ifl_index, uint16_t rtb_id) {
  auto *inm = static_cast<in_ifmulti *>(malloc(sizeof(in_ifmulti), M_INIFMULTI, M_NOWAIT | M_ZERO));
  if (inm == nullptr) return nullptr;
  inm->inm_ifl_index = ifl_index;
  inm->inm_rtb_id = rtb_id;
  inm->inm_pending.init();
  inm->inm_idle.init();
  if (itable32_reference_dep(iftable_refs, &ifl_index) != 0) {
    free(inm, M_INIFMULTI);
    return nullptr;
  }
  if (itable32_insert(in_mtable, inm, &ifl_index) != 0) {
    (void)itable32_dereference_dep(iftable_refs, &ifl_index);
    free(inm, M_INIFMULTI);
    return nullptr;
  }
  in_ifmulti_inactive.insert_tail(inm);
  return inm;
}

void free_unit_record(in_ifmulti *inm) {
  (inm->inm_active ? in_ifmulti_active : in_ifmulti_inactive).remove(inm);
  uint32_t index = inm->inm_ifl_index;
  itable32_remove(in_mtable, &index);
  (void)itable32_dereference_dep(iftable_refs, &index);
  free(inm, M_INIFMULTI);
}

int call_mfilter(iff_t *iff, int op, const uint8_t *group) {
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->mfilter == nullptr) return 0;
  return iff->iff_procs->mfilter(iff, op, kHostBits, group);
}

// A /32 route whose chain holds a group route, from rt on.
rtentry_t *next_group_route(struct rtb *rtb, rtentry_t *rt) {
  for (; rt != nullptr; rt = rtb->rtb_ops->rn_getnext(rtb, rt, 1)) {
    if (rt->rt_plen != kHostBits) continue;
    for (rtentry_t *r = rt; r != nullptr; r = r->rt_chain)
      if (r->rt_type == kGroupRouteType && is_group(r->rt_nh) && as_group(r->rt_nh)->mg_family == kFamilyInet)
        return r;
  }
  return nullptr;
}

int delete_group_route(struct rtb *rtb, const uint8_t *group) {
  rtentry_t *rt = in_mgroup_find(rtb, group);
  if (rt == nullptr) return EADDRNOTAVAIL;
  nh_idx_t wanted = replicated_index();
  if (wanted != 0 && wanted != rt->rt_nh->rnh_index) {
    in_mgroup_nh_duplicate_delete++;
    return 0;
  }
  return in_rem_mgroup(rt->rt_nh);
}

}  // namespace

extern "C" {

int in_mgroup(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out) {
  if (op != kOpAdd && op != kOpDelete && op != kOpGet && op != kOpGetNext) return EOPNOTSUPP;
  if (plen != kHostBits && !(op == kOpGetNext && plen == 0)) return EINVAL;
  rtentry_t *rt = nullptr;
  switch (op) {
    case kOpAdd: return in_add_mgroup(rtb, group, out);
    case kOpDelete: return delete_group_route(rtb, group);
    case kOpGet: rt = in_mgroup_find(rtb, group); break;
    default:
      rt = plen == 0 ? rtb->rtb_ops->rn_findnext(rtb, kAllGroupsLen, kAllGroupsStart, 0, 0, 0, 0)
                     : rtb->rtb_ops->rn_findnext(rtb, kHostBits, group, kPastChain, 0, 0, 0);
      rt = next_group_route(rtb, rt);
      break;
  }
  if (rt == nullptr) return ENOENT;
  *out = rt;
  return 0;
}

struct rtentry *in_mgroup_find(struct rtb *rtb, const uint8_t *group) {
  for (rtentry_t *rt = rtb->rtb_ops->rn_find(rtb, kHostBits, group, kGroupRouteType, 0, 0, 0); rt != nullptr;
       rt = rt->rt_chain)
    if (rt->rt_type == kGroupRouteType && is_group(rt->rt_nh)) return rt;
  return nullptr;
}

int in_add_mgroup(struct rtb *rtb, const uint8_t *group, struct rtentry **out) {
  if (!class_d(group)) return EADDRNOTAVAIL;
  if (all_systems(group)) return EADDRINUSE;
  if (rtb == nullptr) return ENOENT;
  if (rtentry_t *rt = in_mgroup_find(rtb, group)) {
    *out = rt;
    return 0;
  }
  int error = 0;
  in_mgroup_nh *g = new_group(rtb, group, replicated_index(), &error);
  if (g == nullptr) return error;
  *out = g->mg_head.rnh_rt;
  report(kReportAdd, *out);
  return 0;
}

int in_rem_mgroup(rnh_t *nh) {
  in_mgroup_nh *g = as_group(nh);
  if (g->mg_members != 0) return EADDRINUSE;
  end_group(g);
  return 0;
}

int in_addgroup(struct in_addr group, uint32_t ifl_index, struct in_grentry **out) {
  const auto *gb = reinterpret_cast<const uint8_t *>(&group.s_addr);
  if (!class_d(gb)) return EADDRNOTAVAIL;
  if (all_systems(gb)) return EADDRINUSE;
  iff_t *iff = unit_family(ifl_index);
  if (iff == nullptr) return EDESTADDRREQ;
  struct rtb *rtb = rt_table_get(AF_INET_CODE, iff->iff_rtb_id);
  if (rtb == nullptr || in_rtb_local_iff(rtb) == nullptr) return ENOENT;
  rings_init();

  rtentry_t *rt = in_mgroup_find(rtb, gb);
  in_mgroup_nh *g = rt != nullptr ? as_group(rt->rt_nh) : nullptr;
  if (g != nullptr && g->mg_tree != nullptr)
    if (in_grentry *e = tree_reach(g->mg_tree, ifl_index); e->ge_key == ifl_index) {
      e->ge_uses++;
      *out = e;
      return 0;
    }

  int error = ENOBUFS;
  bool new_route = g == nullptr;
  in_ifmulti *inm = in_ifmulti_lookup(ifl_index);
  bool new_record = inm == nullptr;
  if (new_route && (g = new_group(rtb, gb, 0, &error)) == nullptr) return error;
  if (new_record) inm = new_unit_record(ifl_index, rtb->rtb_id);
  auto *e = static_cast<in_grentry *>(malloc(sizeof(in_grentry), M_INGRENTRY, M_NOWAIT | M_ZERO));
  error = inm == nullptr || e == nullptr ? ENOBUFS : call_mfilter(iff, IFOP_ADD, gb);
  if (error != 0) {
    if (e != nullptr) free(e, M_INGRENTRY);
    if (new_record && inm != nullptr) free_unit_record(inm);
    if (new_route) end_group(g, false);
    return error;
  }
  e->ge_key = ifl_index;
  e->ge_uses = 1;
  e->ge_nh = &g->mg_head;
  tree_insert(g, e);
  g->mg_members++;
  *out = e;
  igmp_joingroup(inm, e);
  if (new_route) report(kReportAdd, g->mg_head.rnh_rt);
  return 0;
}

void in_remgroup(struct in_grentry *ge) {
  if (ge->ge_uses > 1) {
    ge->ge_uses--;
    return;
  }
  in_ifmulti *inm = in_ifmulti_lookup(ge->ge_key);
  if (inm == nullptr) panic("in_remgroup no mif");
  igmp_leavegroup(inm, ge);
  in_mgroup_nh *g = as_group(ge->ge_nh);
  struct in_addr group = in_mgroup_addr(&g->mg_head);
  (void)call_mfilter(unit_family(ge->ge_key), IFOP_DELETE, reinterpret_cast<const uint8_t *>(&group.s_addr));
  if (ge == g->mg_tree && ge->ge_right == ge && ge->ge_left == ge) {
    g->mg_tree = nullptr;
    g->mg_members = 0;
    end_group(g);
  } else {
    g->mg_members--;
    if (!tree_remove(g, ge)) panic("in_remgroup no entry");
  }
  free(ge, M_INGRENTRY);
  if (inm->inm_pending.empty() && inm->inm_idle.empty()) free_unit_record(inm);
}

int in_mgroup_change(struct rtb *, int, struct rtentry *rt, rnh_t *target) {
  in_mgroup_nh *g = as_group(rt->rt_nh);
  if (target == g->mg_target) return 1;
  set_target(g, target != nullptr && target->rnh_type == RNH_MDISCARD ? nullptr : target);
  rnh_change(&g->mg_head);
  return 1;
}

void in_mgroup_free(rnh_t *nh) {
  in_mgroup_nh *g = as_group(nh);
  if (g->mg_members != 0) return;
  set_target(g, nullptr);
  rnh_free(nh);
}

int in_dud_mgroup(const struct rnh *nh) {
  if (!is_group(nh)) return 0;
  const rnh_t *target = reinterpret_cast<const in_mgroup_nh *>(nh)->mg_target;
  return target != nullptr && target->rnh_type == RNH_RESOLVE;
}

int in_mcast_check_iff(iff_t *iff, ifl_t *ifl) {
  if (iff == nullptr || ifl == nullptr || in_mtable == nullptr) return 0;
  const in_ifmulti *inm = in_ifmulti_lookup(ifl->ifl_index);
  return inm != nullptr && inm->inm_rtb_id != iff->iff_rtb_id ? EEXIST : 0;
}

int in_remove_clone(void *arg, rtentry_t *rt) {
  auto *rtb = static_cast<struct rtb *>(arg);
  if (rt->rt_type < kGroupRouteType) return 0;
  if (is_group(rt->rt_nh)) {
    if (rt_is_replicated() && rt->rt_nh->rnh_refcnt == 0) in_mgroup_free(rt->rt_nh);
    return 0;
  }
  if (rt_clone_change(rtb, rt, nullptr) != 2) rt_delete(rtb, rt);
  return 0;
}

rnh_t *in_mgroup_target(rnh_t *nh) { return as_group(nh)->mg_target; }

nh_idx_t in_mgroup_replicated_index(void) { return replicated_index(); }

void in_mgroup_tree_insert(rnh_t *nh, struct in_grentry *ge) { tree_insert(as_group(nh), ge); }

bool in_mgroup_tree_remove(rnh_t *nh, struct in_grentry *ge) { return tree_remove(as_group(nh), ge); }

bool in_mgroup_member(rnh_t *nh, uint32_t ifl_index) { return in_mgroup_lookup(nh, ifl_index) != nullptr; }

struct in_grentry *in_mgroup_lookup(rnh_t *nh, uint32_t ifl_index) {
  in_mgroup_nh *g = as_group(nh);
  if (g->mg_tree == nullptr) return nullptr;
  in_grentry *e = tree_reach(g->mg_tree, ifl_index);
  return e->ge_key == ifl_index ? e : nullptr;
}

struct in_addr in_mgroup_addr(const rnh_t *nh) { return reinterpret_cast<const in_mgroup_nh *>(nh)->mg_sin.sin_addr; }

struct in_ifmulti *in_ifmulti_lookup(uint32_t ifl_index) {
  if (in_mtable == nullptr) return nullptr;
  return static_cast<in_ifmulti *>(itable32_lookup(in_mtable, &ifl_index));
}

}  // extern "C"
