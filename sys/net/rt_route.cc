// Routes: the record and the next-hop references it holds, the add,
// change, delete and retype operations every family uses, clones, the
// packet lookups and the resolution of a route to the next hop that
// forwards.

#include "net/route.h"

#include "net/route_table.h"
#include "net/rt_cos.h"
#include "net/rt_iflist.h"
#include "net/rt_resolve.h"
#include "net/nh_indirect.h"
#include "net/rt_neighbours.h"
#include "net/rt_red.h"
#include "net/rt_request.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kTableHops = 16;  // table next hops followed by one lookup

inline uint32_t prefix_words(uint16_t plen) { return plen == 0 ? 1 : (plen + 31u) / 32u; }

// The byte and packet counters after the prefix words; a prefix of an odd
// number of words leaves them 4-byte aligned only.
uint8_t *counters_of(rtentry_t *rt) { return reinterpret_cast<uint8_t *>(rt->rt_prefix + prefix_words(rt->rt_plen)); }

// Who hears of a route of this type.
void report(int op, struct rtb *rtb, rtentry_t *rt, rtentry_t *old) {
  switch (rt->rt_type) {
    case 5: case 6: case 8: case 11: return;
    case 9: case 12: rts_rtifreport(op, rtb, rt, old); return;
    case RTT_CLONE: case RTT_IFCLONE: rts_rtcreport(op, rtb, rt); return;
    default: rts_rtreport(op, rtb, rt, old); return;
  }
}

// Drops a next-hop reference held by a route.
void drop(rnh_t *nh) { rnh_unhold(nh); }

uint32_t be32_at(const void *record, unsigned off) {
  const uint8_t *p = static_cast<const uint8_t *>(record) + off;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16_at(const void *record, unsigned off) {
  const uint8_t *p = static_cast<const uint8_t *>(record) + off;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

rtentry_t *rt_alloc(uint16_t plen, const void *prefix, uint8_t type, uint32_t ifindex,
                    uint16_t flags, rnh_t *nh, struct rt_data *rd) {
  uint32_t words = prefix_words(plen);
  size_t len = sizeof(rtentry_t) + words * 4 + ((flags & RTF_COUNTERS) ? RT_COUNTERS_LEN : 0);
  auto *rt = static_cast<rtentry_t *>(malloc(len, M_RTABLE, M_NOWAIT | M_ZERO));
  if (rt == nullptr) return nullptr;
  rt->rt_plen = plen;
  rt->rt_type = type;
  rt->rt_ifindex = ifindex;
  rt->rt_flags = flags;
  auto *p = reinterpret_cast<uint8_t *>(rt->rt_prefix);
  unsigned bytes = (plen + 7u) / 8u;
  if (bytes != 0) __builtin_memcpy(p, prefix, bytes);
  if (plen % 8 != 0) p[bytes - 1] &= static_cast<uint8_t>(0xff00u >> (plen % 8));
  rt->rt_data = rd;
  if (rd != nullptr) rd->rtd_rt = rt;
  rt->rt_nh = nh;
  rnh_hold(nh);
  return rt;
}

void rt_free(rtentry_t *rt) {
  if (rt->rt_ifstate != nullptr) panic("Assertion %s failed!", "rt->rt_ifstate == NULL");
  if (struct rt_data *rd = rt->rt_data) {
    rd->rtd_rt = nullptr;
    if (rd->rtd_kind == RTD_KIND_OPAQUE) free(rd, M_RTDATA);
  }
  drop(rt->rt_nh);
  if (rt->rt_cos != nullptr) rt_cos_delete_rtdata(rt);
  drop(rt->rt_nh2);
  free(rt, M_RTABLE);
}

rtentry_t *rt_add(struct rtb *rtb, uint16_t plen, const void *prefix, uint32_t owner, uint8_t type,
                  uint32_t ifindex, uint16_t flags, rnh_t *nh, struct rt_data *rd) {
  rtentry_t *rt = rt_alloc(plen, prefix, type, ifindex, flags, nh, rd);
  if (rt == nullptr) return nullptr;
  rt->rt_owner = owner;
  if (ifindex != 0 && rt_iff_rpf_check(rt_iff_lookup(rtb->rtb_af, ifindex))) {
    rt->rt_table_id = rtb->rtb_id;
    (void)rt_rpf_info_update(1, rt, rtb->rtb_af, 0);
  }
  if (rtb->rtb_ops->rn_add(rtb, rt) != 0) {
    rt_free(rt);
    return nullptr;
  }
  report(1, rtb, rt, nullptr);
  if (rts_rt_ifstate_attach(rtb, rt) != 0) {
    // Not replicated, it cannot stand: it goes again as deleted.
    report(3, rtb, rt, nullptr);
    rtb->rtb_ops->rn_delete(rtb, rt);
    rt_free(rt);
    return nullptr;
  }
  return rt;
}

rtentry_t *rt_change(struct rtb *rtb, rtentry_t *old_rt, rnh_t *nh) {
  if (old_rt->rt_type > 12) panic("rt_change: just changed a clone!");
  rtentry_t *rt = rt_alloc(old_rt->rt_plen, old_rt->rt_prefix, old_rt->rt_type,
                           old_rt->rt_ifindex, old_rt->rt_flags & ~RTF_NOT_CARRIED, nh, nullptr);
  if (rt == nullptr) return nullptr;
  rt->rt_data = old_rt->rt_data;
  if (rt->rt_data != nullptr) rt->rt_data->rtd_rt = rt;
  old_rt->rt_data = nullptr;
  rt->rt_owner = old_rt->rt_owner;
  rt->rt_reqval[0] = old_rt->rt_reqval[0];
  rt->rt_reqval[1] = old_rt->rt_reqval[1];
  rt->rt_statfam = old_rt->rt_statfam;
  rt->rt_cos = old_rt->rt_cos;
  old_rt->rt_cos = nullptr;
  rt->rt_nh3 = old_rt->rt_nh3;
  if (old_rt->rt_nh != nullptr && old_rt->rt_nh->rnh_rt == old_rt && nh != nullptr)
    nh->rnh_rt = rt;
  rt->rt_xflags = old_rt->rt_xflags;
  // The reverse-path list goes with the route.
  if (old_rt->rt_nh2 != nullptr && old_rt->rt_nh2->rnh_type == RNH_IFLIST) {
    rt->rt_nh2 = old_rt->rt_nh2;
    old_rt->rt_nh2 = nullptr;
  }
  rtb->rtb_ops->rn_change(rtb, old_rt, rt);
  report(2, rtb, rt, old_rt);
  rts_rt_ifstate_change(rtb, rt, old_rt);  // moves the replication record to rt
  return rt;
}

void rt_delete(struct rtb *rtb, rtentry_t *rt) {
  report(3, rtb, rt, nullptr);
  rts_rt_ifstate_detach(rtb, rt);
  rtb->rtb_ops->rn_delete(rtb, rt);
  bool set_here = !(rtb->rtb_flags & RTBF_DONT_FREE);
  rtb->rtb_flags |= RTBF_DONT_FREE;
  if (rt->rt_nh != nullptr && rt->rt_nh->rnh_rt == rt) rt->rt_nh->rnh_rt = nullptr;
  if (rnh_is_indr_multirt(rt->rt_nh)) (void)rt_expand_oif(rtb, nullptr, rt, 0);
  if (rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_rt_delete != nullptr)
    rtb->rtb_procs->rp_rt_delete(rtb, rt);
  rt_free(rt);
  if (set_here) rtb->rtb_flags &= ~RTBF_DONT_FREE;
  nuke_rtb_if_required(rtb);
}

void nuke_rtb_if_required(struct rtb *rtb) {
  if (!(rtb->rtb_flags & RTBF_DELETED) || (rtb->rtb_flags & RTBF_DONT_FREE)) return;
  uint32_t plain = rtb->rtb_counters[RTB_CNT_ROUTES] - rtb->rtb_counters[RTB_CNT_CLONES] -
                   rtb->rtb_counters[RTB_CNT_IFCLONES];
  if (plain <= 5) (void)rt_table_unref(rtb);
}

void rt_retype(struct rtb *rtb, rtentry_t *rt, uint8_t type) {
  if (rt->rt_type == type) return;
  rtb->rtb_ops->rn_retype(rtb, rt, type);
  report(2, rtb, rt, rt);
  rts_rt_ifstate_change(rtb, rt, rt);
}

void rt_change_ifindex(rtentry_t *rt, uint32_t ifindex) {
  if (rt != nullptr) rt->rt_ifindex = ifindex;
}

void rt_change_flags(rtentry_t *rt, uint16_t flags) {
  if (rt != nullptr) rt->rt_flags = flags;
}

rtentry_t *rt_clone_add(struct rtb *rtb, uint16_t plen, const void *prefix, uint8_t type,
                        uint32_t ifindex, struct rt_data *rd) {
  rtentry_t *rt = rt_alloc(plen, prefix, type, ifindex, 0, nullptr, rd);
  if (rt == nullptr) return nullptr;
  if (rtb->rtb_ops->rn_add(rtb, rt) != 0) {
    rt_free(rt);
    return nullptr;
  }
  if (rt->rt_ifstate == nullptr) rts_rt_ifstate_attach(rtb, rt);
  return rt;
}

int rt_clone_change(struct rtb *rtb, rtentry_t *clone, rnh_t *nh) {
  int op = clone->rt_nh == nullptr ? 1 : (nh != nullptr ? 2 : 3);
  if (clone->rt_data != nullptr && clone->rt_data->rtd_clone_change != nullptr)
    if (int r = clone->rt_data->rtd_clone_change(rtb, op, clone, nh)) return r;
  if (clone->rt_nh == nh) return 0;
  rnh_t *old = clone->rt_nh;
  rnh_hold(nh);
  clone->rt_nh = nh;
  if (old != nullptr && --old->rnh_refcnt == 0 && (old->rnh_flags & RNHF_RELEASE)) rnh_free(old);
  rts_rtcreport(op, rtb, clone);
  if (op == 3)
    rts_rt_ifstate_detach(rtb, clone);
  else
    rts_rt_ifstate_change(rtb, clone, clone);
  return 0;
}

struct rt_data *rt_alloc_opaque_rtd(const void *block, uint32_t avail, uint16_t kind, int *error) {
  struct rt_opaque_hdr hdr;
  __builtin_memcpy(&hdr, block, sizeof hdr);
  uint32_t need = ((hdr.roh_len + 3u) & ~3u) + sizeof hdr;
  if (need > avail) {
    *error = EINVAL;
    return nullptr;
  }
  auto *rd = static_cast<struct rt_data_opaque *>(
      malloc(sizeof(struct rt_data_opaque) + hdr.roh_len, M_RTDATA, M_NOWAIT | M_ZERO));
  if (rd == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  rd->rdo_data.rtd_kind = kind;
  rd->rdo_hdr = hdr;
  __builtin_memcpy(rd->rdo_bytes, static_cast<const uint8_t *>(block) + sizeof hdr, hdr.roh_len);
  *error = 0;
  return &rd->rdo_data;
}

rnh_t *rt_lookup_internal(struct rtb *rtb, const void *record, rtentry_t **rtp) {
  for (int hop = 0; hop < kTableHops; hop++) {
    const uint8_t *key =
        static_cast<const uint8_t *>(record) + RT_LOOKUP_KEY_OFF + rtb->rtb_keyoff;
    rtentry_t *rt = rtb->rtb_ops->rn_lookup(rtb, key);
    if (rt == nullptr) return nullptr;
    if (rt->rt_flags & RTF_COUNTERS) rt_count_packet(rt, be16_at(record, RT_LOOKUP_LEN_OFF));
    // The route found is handed back even when it refuses the packet, so
    // that a route bound to another unit reads as a mismatch to the
    // packet inputs and not as a table without a route.
    if (rtp != nullptr) *rtp = rt;
    if ((rt->rt_flags & RTF_IFBOUND) && be32_at(record, RT_LOOKUP_IFINDEX_OFF) != rt->rt_ifindex)
      return nullptr;
    rnh_t *nh = rt->rt_nh;
    if (nh == nullptr || nh->rnh_type != RNH_TABLE) return nh;
    struct rtb *next = reinterpret_cast<struct rnh_table *>(nh)->rnht_rtb;
    if (next == rtb || next == nullptr) return rt_table_perm_nh(rtb, RNH_DISCARD);
    rtb = next;
  }
  // A loop of table next hops: nothing forwards.
  return nullptr;
}

rnh_t *rtb_rt_lookup(struct rtb *rtb, const void *record, rtentry_t **rtp) {
  if (rtb == nullptr) return nullptr;
  return rt_lookup_internal(rtb, record, rtp);
}

rnh_t *rt_lookup(const struct iff *iff, const void *record, rtentry_t **rtp) {
  struct rtb *rtb = rt_iff_lookup_table(iff);
  return rtb != nullptr ? rt_lookup_internal(rtb, record, rtp) : nullptr;
}

rnh_t *rt_get_final_nexthop(rtentry_t *rt, int follow, void *ctx, struct rtb *rtb) {
  if (rt == nullptr || rt->rt_nh == nullptr) return nullptr;
  rnh_t *nh = rt->rt_nh;
  bool members = rt->rt_flags & RTF_RESOLVE_MEMBERS;
  if ((nh->rnh_type == RNH_UNILIST && members) ||
      (nh->rnh_type == RNH_INDIRECT && (members || follow)))
    return rnh_get_final_nh(rt, nh, 0, rtb);
  if (nh->rnh_type == RNH_COMPOSITE && follow) return rnh_comp_get_final_nh(rt, nh, ctx, rtb);
  return nh;
}

rnh_t *rnh_get_final_nh(rtentry_t *rt, rnh_t *nh, int use_first, struct rtb *rtb) {
  for (int level = 0; level < 2 && nh != nullptr; level++) {
    if (nh->rnh_type == RNH_INDIRECT) {
      if (rnh_t *t = rnhindr_target(nh)) nh = t;
    }
    if (nh->rnh_type != RNH_UNILIST) return nh;
    rnh_t *m = rnhlist_get_final_nh(rt, nh, use_first, rtb);
    if (m == nullptr) {
      if (rt != nullptr && (rt->rt_flags & RTF_RESOLVE_MEMBERS)) return nullptr;
      if (!use_first) return nh;
      m = rnhlist_first_member(nh);
      if (m != nullptr && rt != nullptr) rt_update_used_first_nh_stats(rt->rt_statfam);
      if (m == nullptr) return nh;
    }
    nh = m;
  }
  return nh;
}

rnh_t *rt_get_minmtu_nexthop(rtentry_t *rt, struct mbuf *m) {
  rnh_t *nh = rt_get_final_nexthop(rt, 1, nullptr, nullptr);
  if (nh != nullptr && nh->rnh_minmtu != nullptr) return nh->rnh_minmtu(nh, m);
  return nh;
}

void rt_count_packet(rtentry_t *rt, uint32_t bytes) {
  uint8_t *c = counters_of(rt);
  uint64_t v[2];
  __builtin_memcpy(v, c, sizeof v);
  v[1]++;
  v[0] += bytes;
  __builtin_memcpy(c, v, sizeof v);
}

void rt_get_counters(const rtentry_t *rt, uint64_t *bytes, uint64_t *packets) {
  uint64_t v[2];
  __builtin_memcpy(v, counters_of(const_cast<rtentry_t *>(rt)), sizeof v);
  *bytes = v[0];
  *packets = v[1];
}

bool rt_is_private(const rtentry_t *rt) { return rt == nullptr || rnh_is_private(rt->rt_nh); }

int rt_do_other_refs(int af, rtentry_t *new_rt, rtentry_t *old_rt) {
  return af == 50 ? vpls_do_rt_based_refs(new_rt, old_rt) : 0;
}

bool rts_is_ifs_no_add_del_cancel(const rtentry_t *rt, int af) {
  return af == 50 && vpls_hw_mac_learning_on() && rt->rt_plen == 80;
}

namespace {

struct rpf_walk {
  int op;
  unsigned af;
  struct rts_ifstate *ifs;
};
int rt_rpf_info_update_work(int op, rtentry_t *rt, unsigned af, int walk, struct rts_ifstate *ifs);
int rpf_walk_one(void *arg, rtentry_t *rt) {
  auto *w = static_cast<rpf_walk *>(arg);
  return rt_rpf_info_update_work(w->op, rt, w->af, 0, w->ifs);
}

// A delete releases the route's list next hop once the readers of the
// given record (the family's) are past it, or at once without one.
int rt_rpf_info_update_work(int op, rtentry_t *rt, unsigned af, int walk, struct rts_ifstate *ifs) {
  struct rtb *rtb = rt_table_get(static_cast<int>(af), rt->rt_table_id);
  if (op == 3) {
    rnh_t *nh2 = rt->rt_nh2;
    rt->rt_nh2 = nullptr;
    if (nh2 != nullptr && ifs != nullptr)
      rnh_delay_ifs_unref(ifs, nh2, nullptr);
    else
      rnh_unhold(nh2);
  } else if (rt->rt_nh2 == nullptr) {
    uint32_t list_index, nh_index;
    rt_rpf_get_ifle_nhlist_index(nullptr, &list_index, &nh_index);
    struct iflist *l = nullptr;
    int error = iflt_find_idl(&rt->rt_ifindex, 1, IFLT_RPF, &l, static_cast<uint16_t>(list_index));
    if (error != 0) {
      kern_log(LOG_ERR, "%s:iflt_find failed for ifindex=%d, ifle_index=%d err = %d\n",
               "rt_rpf_info_update_work", rt->rt_ifindex, list_index, error);
      return error;
    }
    rnh_t *nh = nullptr;
    error = iflt_nhrequest(nh_index, 1, l, &nh, rtb != nullptr ? rtb->rtb_lrid : 0);
    if (error != 0) {
      kern_log(LOG_ERR, "%s:iflt_nhrequest failed for ifindex=%d, ifle_index=%d, nhlist_index=%d err=%d\n",
               "rt_rpf_info_update_work", rt->rt_ifindex, l->ifle_index, nh_index, error);
      iflt_free(l, IFLT_RPF);
      return error;
    }
    if (rt_is_replicated() && (list_index == 0 || nh_index == 0 || list_index != l->ifle_index ||
                               nh_index != nh->rnh_index))
      kern_log(LOG_ERR, "%s: Replicate got iflist %d nhlist %d  allocated iflist %d nhlist %d caller 0x%x\n",
               "rt_rpf_info_update_work", list_index, nh_index, l->ifle_index, nh->rnh_index, 0u);
    iflt_free(l, IFLT_RPF);
    rnh_hold(nh);
    rt->rt_nh2 = nh;
  }
  if (walk && rtb != nullptr && rt_iff_lookup(static_cast<int>(af), rt->rt_ifindex) != nullptr) {
    rpf_walk w{op, af, ifs};
    (void)rtb->rtb_ops->rn_walk(rtb, rt, RNW_IFROUTES, rt->rt_ifindex, nullptr, rpf_walk_one, &w);
    report(2, rtb, rt, rt);
    rts_rt_ifstate_change(rtb, rt, rt);
  }
  return 0;
}

}  // namespace

// The replicated list and next-hop indexes of a request on a backup, by
// the control-block type of the request; 0 and 0 otherwise.
void rt_rpf_get_ifle_nhlist_index(struct ifl *, uint32_t *list, uint32_t *nhlist) {
  *list = *nhlist = 0;
  struct rt_request_view *rq = rt_current_request();
  if (!rt_is_replicated() || rq == nullptr || !rq->addi_valid) return;
  unsigned a, b;
  const char *assertion;
  switch (rq->type) {
    case 7: a = 3, b = 4, assertion = "addi && current_rtcb->rtcb_type == 7"; break;
    case 8: a = 4, b = 5, assertion = "addi && current_rtcb->rtcb_type == 8"; break;
    case 2: a = 4, b = 5, assertion = "addi && current_rtcb->rtcb_type == 2"; break;
    default:
      kern_log(LOG_DEBUG, "%s: Came in %d context, returning iflist, nhlist as 0\n",
               "rt_rpf_get_ifle_nhlist_index", rq->type);
      return;
  }
  if (rq->addi == nullptr || rq->naddi <= b)
    panic("Assertion %s (file %s, line %d) failed!", assertion, __FILE__, __LINE__);
  *list = rq->addi[a].value;
  *nhlist = rq->addi[b].value;
}

int rt_rpf_info_update(int op, void *route, unsigned af, int walk) {
  auto *rt = static_cast<rtentry_t *>(route);
  struct rts_ifstate *ifs =
      op == 3 ? rt_iff_ifstate(rt_iff_lookup(static_cast<int>(af), rt->rt_ifindex)) : nullptr;
  return rt_rpf_info_update_work(op, rt, af, walk, ifs);
}

