// IPv6 multicast groups the router listens to. Each group of a table is a
// /128 route of type 13 whose group next hop holds the units the group is
// joined on, in the member tree the IPv4 groups keep too. Routing daemons
// add and delete group routes through the routing socket; sockets join
// and leave groups on units, and the first join of a unit gives it the
// record MLD keeps its listener state in. A daemon can point a group at
// another next hop (its delegate), which then carries the group's traffic.

#include "netinet6/in6_mcast.h"

#include "libkern/itable.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in_rtb.h"
#include "netinet6/ip6_var.h"
#include "netrtsock/rts_rtlisteners.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
in6_ifmulti_ring in6_ifmulti_active, in6_ifmulti_inactive;
uint32_t in6_mgroup_nh_duplicate_delete;
}

namespace {

constexpr int kAf = AF_INET6_CODE;
constexpr int kOpAdd = 1, kOpDelete = 3, kOpGet = 4, kOpGetNext = 5;
constexpr uint8_t kGroupRouteType = 13;
constexpr uint16_t kFamilyInet6 = 28;
constexpr int kReportAdd = 1, kReportDelete = 3;
constexpr uint16_t kHostBits = 128;
constexpr uint16_t kAllGroupsLen = 8;
constexpr int kPastChain = 15;  // a route type past every chained one
constexpr int kOutReceived = 0x1;
constexpr uint32_t kPktMcast = 0x100;
constexpr uint32_t kIflDown = 0x40;
constexpr uint8_t kIfdDown = 0x40;

in6_mgroup_nh *as_group(rnh_t *nh) { return reinterpret_cast<in6_mgroup_nh *>(nh); }
bool is_group6(const rnh_t *nh) {
  return nh != nullptr && nh->rnh_type == RNH_MGROUP &&
         reinterpret_cast<const in_mgroup_nh *>(nh)->mg_family == kFamilyInet6;
}

void rings_init() {
  static bool done;
  if (done) return;
  in6_ifmulti_active.init();
  in6_ifmulti_inactive.init();
  done = true;
}

iff_t *local_family(const struct rtb *rtb) {
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  return ifl != nullptr ? in_ifl_family(kAf, ifl->ifl_index) : nullptr;
}

bool unit_down(const ifl_t *ifl) {
  return (ifl->ifl_status & kIflDown) || (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_status & kIfdDown));
}

int drop(struct mbuf *m, int error) {
  m_freem(m);
  return error;
}

void report(int op, rtentry_t *rt) {
  if (rts_mgrlisteners) rts_mgrreport(op, kFamilyInet6, rt);
}

void set_delegate(in_mgroup_nh *g, rnh_t *delegate) {
  rnh_t *old = g->mg_target;
  g->mg_target = delegate;
  rnh_unhold(old);
  rnh_hold(delegate);
}

// A new group next hop and its route; NULL with *error set on failure. A
// socket's join makes it private with the joining unit (unit given); a
// routing-socket add with the table's own unit.
in6_mgroup_nh *new_group(struct rtb *rtb, const uint8_t *group, nh_idx_t index, int *error,
                         const ifl_t *unit = nullptr) {
  iff_t *local = local_family(rtb);
  if (local == nullptr) {
    *error = ENOENT;
    return nullptr;
  }
  const ifl_t *owner = unit != nullptr ? unit : local->iff_ifl;
  bool priv = owner != nullptr && ifl_is_private(owner);
  auto *g = reinterpret_cast<in6_mgroup_nh *>(rnh_alloc2(sizeof(in6_mgroup_nh), index, priv));
  if (g == nullptr) {
    *error = ENOBUFS;
    return nullptr;
  }
  rnh_t *nh = &g->mg.mg_head;
  nh->rnh_type = RNH_MGROUP;
  nh->rnh_output = in6_mgroup_output;
  nh->rnh_iff = local;
  g->mg_sin6.sin6_len = sizeof g->mg_sin6;
  g->mg_sin6.sin6_family = AF_INET6_CODE;
  __builtin_memcpy(g->mg_sin6.sin6_addr.s6_addr, group, sizeof g->mg_sin6.sin6_addr.s6_addr);
  nh->rnh_addr = &g->mg_sin6;
  nh->rnh_rtb_id = rtb->rtb_id;
  nh->rnh_kflags |= RNHKF_RTB_REF;
  rtb->rtb_refcnt++;
  g->mg.mg_family = kFamilyInet6;
  g->mg.mg_rtd.rtd_clone_change = in6_mgroup_change;
  rnh_attach(nh);
  rtentry_t *rt = rt_add(rtb, kHostBits, group, 0, kGroupRouteType, 0, 0, nh, &g->mg.mg_rtd);
  if (rt == nullptr) {
    rnh_free(nh);
    *error = ENOBUFS;
    return nullptr;
  }
  nh->rnh_rt = rt;
  return g;
}

// The end of a group: its route goes, with its delegate, then its next
// hop. A group that was never announced (a join undone) is not reported.
void end_group(in6_mgroup_nh *g, bool announced = true) {
  rtentry_t *rt = g->mg.mg_head.rnh_rt;
  struct rtb *rtb = rt_table_get(kAf, rt->rt_table_id);
  if (rtb == nullptr) rtb = rt_table_get(kAf, g->mg.mg_head.rnh_rtb_id);
  if (announced) report(kReportDelete, rt);
  if (rt->rt_type == kGroupRouteType) (void)rt_clone_change(rtb, rt, nullptr);
  rt_delete(rtb, rt);
  set_delegate(&g->mg, nullptr);
  g->mg.mg_head.rnh_rt = nullptr;
  rnh_detach(&g->mg.mg_head);
}

in6_ifmulti *new_unit_record(uint32_t ifl_index, uint16_t rtb_id) {
  auto *r = static_cast<in6_ifmulti *>(malloc(sizeof(in6_ifmulti), M_IN6IFMULTI, M_NOWAIT | M_ZERO));
  if (r == nullptr) return nullptr;
  r->in6m_ifl_index = ifl_index;
  r->in6m_rtb_id = rtb_id;
  r->in6m_pending.init();
  r->in6m_idle.init();
  if (itable32_reference_dep(iftable_refs, &ifl_index) != 0) {
    free(r, M_IN6IFMULTI);
    return nullptr;
  }
  if (itable32_insert(in6_mtable, r, &ifl_index) != 0) {
    (void)itable32_dereference_dep(iftable_refs, &ifl_index);
    free(r, M_IN6IFMULTI);
    return nullptr;
  }
  in6_ifmulti_inactive.insert_tail(r);
  return r;
}

void free_unit_record(in6_ifmulti *r) {
  (r->in6m_active ? in6_ifmulti_active : in6_ifmulti_inactive).remove(r);
  uint32_t index = r->in6m_ifl_index;
  itable32_remove(in6_mtable, &index);
  (void)itable32_dereference_dep(iftable_refs, &index);
  free(r, M_IN6IFMULTI);
}

int call_mfilter(iff_t *iff, int op, const uint8_t *group) {
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->mfilter == nullptr) return 0;
  return iff->iff_procs->mfilter(iff, op, kHostBits, group);
}

in_grentry *member(in_mgroup_nh *g, uint32_t ifl_index) {
  return in_mgroup_lookup(&g->mg_head, ifl_index);
}

// A /128 route whose chain holds an IPv6 group route, from rt on.
rtentry_t *next_group_route(struct rtb *rtb, rtentry_t *rt) {
  for (; rt != nullptr; rt = rtb->rtb_ops->rn_getnext(rtb, rt, 1)) {
    if (rt->rt_plen != kHostBits) continue;
    for (rtentry_t *r = rt; r != nullptr; r = r->rt_chain)
      if (r->rt_type == kGroupRouteType && is_group6(r->rt_nh)) return r;
  }
  return nullptr;
}

int delete_group_route(struct rtb *rtb, const uint8_t *group) {
  nh_idx_t wanted = in_mgroup_replicated_index();
  rtentry_t *rt = in6_mgroup_find(rtb, group);
  rnh_t *nh = rt != nullptr ? rt->rt_nh : (wanted != 0 ? nhid_lookup_idx(wanted) : nullptr);
  if (nh == nullptr) return EADDRNOTAVAIL;
  if (!is_group6(nh)) return EINVAL;
  if (wanted != 0 && wanted != nh->rnh_index) {
    in6_mgroup_nh_duplicate_delete++;
    return 0;
  }
  return in6_rem_mgroup(nh);
}

}  // namespace

extern "C" {

int in6_mgroup(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out) {
  if (op != kOpAdd && op != kOpDelete && op != kOpGet && op != kOpGetNext) return EOPNOTSUPP;
  if (plen != kHostBits && !(op == kOpGetNext && plen == 0)) return EINVAL;
  rtentry_t *rt = nullptr;
  switch (op) {
    case kOpAdd: return in6_add_mgroup(rtb, group, out);
    case kOpDelete: return delete_group_route(rtb, group);
    case kOpGet: rt = in6_mgroup_find(rtb, group); break;
    default:
      rt = plen == 0
               ? rtb->rtb_ops->rn_findnext(rtb, kAllGroupsLen, in6addr_multicast_discard.s6_addr, 0, 0, 0, 0)
               : rtb->rtb_ops->rn_findnext(rtb, kHostBits, group, kPastChain, 0, 0, 0);
      rt = next_group_route(rtb, rt);
      break;
  }
  if (rt == nullptr) return ENOENT;
  *out = rt;
  return 0;
}

struct rtentry *in6_mgroup_find(struct rtb *rtb, const uint8_t *group) {
  for (rtentry_t *rt = rtb->rtb_ops->rn_find(rtb, kHostBits, group, kGroupRouteType, 0, 0, 0); rt != nullptr;
       rt = rt->rt_chain)
    if (rt->rt_type == kGroupRouteType && is_group6(rt->rt_nh)) return rt;
  return nullptr;
}

int in6_add_mgroup(struct rtb *rtb, const uint8_t *group, struct rtentry **out) {
  if (!in6_is_multicast(group)) return EADDRNOTAVAIL;
  if (rtb == nullptr) return ENOENT;
  if (rtentry_t *rt = in6_mgroup_find(rtb, group)) {
    *out = rt;
    return 0;
  }
  int error = 0;
  in6_mgroup_nh *g = new_group(rtb, group, in_mgroup_replicated_index(), &error);
  if (g == nullptr) return error;
  *out = g->mg.mg_head.rnh_rt;
  report(kReportAdd, *out);
  return 0;
}

int in6_rem_mgroup(rnh_t *nh) {
  in6_mgroup_nh *g = as_group(nh);
  if (g->mg.mg_members != 0) return EADDRINUSE;
  end_group(g);
  return 0;
}

int in6_addgroup(const struct in6_addr *group, uint32_t ifl_index, struct in_grentry **out) {
  const uint8_t *gb = group->s6_addr;
  if (!in6_is_multicast(gb)) return EADDRNOTAVAIL;
  iff_t *iff = in_ifl_family(kAf, ifl_index);
  if (iff == nullptr) return EDESTADDRREQ;
  struct rtb *rtb = rt_table_get(kAf, iff->iff_rtb_id);
  if (rtb == nullptr || local_family(rtb) == nullptr) return ENOENT;
  rings_init();

  rtentry_t *rt = in6_mgroup_find(rtb, gb);
  in6_mgroup_nh *g = rt != nullptr ? as_group(rt->rt_nh) : nullptr;
  if (g != nullptr)
    if (in_grentry *e = member(&g->mg, ifl_index)) {
      e->ge_uses++;
      *out = e;
      return 0;
    }

  int error = ENOBUFS;
  bool new_route = g == nullptr;
  in6_ifmulti *rec = in6_ifmulti_lookup(ifl_index);
  bool new_record = rec == nullptr;
  if (new_route && (g = new_group(rtb, gb, 0, &error, iff->iff_ifl)) == nullptr) return error;
  if (new_record) rec = new_unit_record(ifl_index, rtb->rtb_id);
  auto *e = static_cast<in_grentry *>(malloc(sizeof(in_grentry), M_IN6GRENTRY, M_NOWAIT | M_ZERO));
  error = rec == nullptr || e == nullptr ? ENOBUFS : call_mfilter(iff, IFOP_ADD, gb);
  if (error != 0) {
    if (e != nullptr) free(e, M_IN6GRENTRY);
    if (new_record && rec != nullptr) free_unit_record(rec);
    if (new_route) end_group(g, false);
    return error;
  }
  e->ge_key = ifl_index;
  e->ge_uses = 1;
  e->ge_nh = &g->mg.mg_head;
  in_mgroup_tree_insert(&g->mg.mg_head, e);
  g->mg.mg_members++;
  rec->in6m_members++;
  *out = e;
  mld6_start_listening(rec, e);
  if (new_route) report(kReportAdd, g->mg.mg_head.rnh_rt);
  return 0;
}

void in6_remgroup(struct in_grentry *ge) {
  if (ge->ge_uses > 1) {
    ge->ge_uses--;
    return;
  }
  in6_ifmulti *rec = in6_ifmulti_lookup(ge->ge_key);
  if (rec == nullptr) panic("in6_remgroup no m6if");
  mld6_stop_listening(rec, ge);
  in6_mgroup_nh *g = as_group(ge->ge_nh);
  (void)call_mfilter(in_ifl_family(kAf, ge->ge_key), IFOP_DELETE, g->mg_sin6.sin6_addr.s6_addr);
  in_grentry *root = g->mg.mg_tree;
  if (ge == root && ge->ge_right == ge && ge->ge_left == ge) {
    g->mg.mg_tree = nullptr;
    g->mg.mg_members = 0;
    end_group(g);
  } else {
    g->mg.mg_members--;
    if (!in_mgroup_tree_remove(&g->mg.mg_head, ge)) panic("in6_remgroup no entry");
  }
  free(ge, M_IN6GRENTRY);
  if (--rec->in6m_members == 0) free_unit_record(rec);
}

void in6_mgroup_free(rnh_t *nh) { in_mgroup_free(nh); }

int in6_mgroup_change(struct rtb *rtb, int op, struct rtentry *rt, rnh_t *target) {
  return in_mgroup_change(rtb, op, rt, target);
}

bool in6_dud_mgroup(const rnh_t *nh) { return is_group6(nh) && in_dud_mgroup(nh); }

int in6_mcast_check_iff(iff_t *iff, ifl_t *ifl) {
  if (iff == nullptr || ifl == nullptr || iff->iff_af != kAf || in6_mtable == nullptr) return 0;
  const in6_ifmulti *rec = in6_ifmulti_lookup(ifl->ifl_index);
  return rec != nullptr && rec->in6m_rtb_id != iff->iff_rtb_id ? EEXIST : 0;
}

int in6_mgroup_output(rnh_t *nh, struct mbuf *m, int flags) {
  in6_mgroup_nh *g = as_group(nh);
  if (rnh_t *delegate = g->mg.mg_target) return delegate->rnh_output(delegate, m, flags);
  if (flags & kOutReceived) {
    if (member(&g->mg, m->m_pkthdr.rcvif) == nullptr) return drop(m, EHOSTUNREACH);
    m->m_flags |= kPktMcast;
    return ip6_input(nh, m, kOutReceived);
  }
  uint32_t out = m->m_pkthdr.nh_idx;  // the output unit of a local packet
  iff_t *iff = out != 0 ? in_ifl_family(kAf, out) : nullptr;
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr || iff->iff_ifl == nullptr ||
      unit_down(iff->iff_ifl))
    return drop(m, EHOSTUNREACH);
  return iff->iff_procs->moutput(iff, m, nh);
}

struct in6_ifmulti *in6_ifmulti_lookup(uint32_t ifl_index) {
  if (in6_mtable == nullptr) return nullptr;
  return static_cast<in6_ifmulti *>(itable32_lookup(in6_mtable, &ifl_index));
}

}  // extern "C"
