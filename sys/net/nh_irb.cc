// IRB expansion of multicast outgoing lists. When a bridge domain snoops
// multicast membership, sending a group to its IRB unit as a whole is
// replaced by sending to the domain's own outgoing units for that group.
// The expanded list of a route gets an indirect multicast next hop of its
// own, kept in the route's second next-hop field; routes whose lists
// expand alike share it.

#include "net/nh_irb.h"

#include "net/if_var.h"
#include "net/nh_indirect.h"
#include "net/nh_mcast.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "net/rt_request.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netvpls/vpls_bd.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kAfInet = 2, kAfInet6 = 28, kAfVpls = 50;
constexpr unsigned kHeadEntries = MHDRLEN / 4;  // indexes in a header mbuf (51)
constexpr unsigned kGroupKeyBits = 64;
constexpr unsigned kBridgeKeyOff = 6;
constexpr uint8_t kMcastListKind = 1;  // request detail: the multicast interface list

unsigned entries(const struct mbuf *m) { return m != nullptr ? m->m_pkthdr.len / 4 : 0; }

const uint8_t *prefix_bytes(const rtentry_t *rt) {
  return reinterpret_cast<const uint8_t *>(rt->rt_prefix);
}

// A buffer with room for `n` more indexes.
struct mbuf *new_buffer(unsigned n, bool head) {
  struct mbuf *m = head ? m_gethead(M_NOWAIT, MT_DATA) : m_getone(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  if (n > kHeadEntries) {
    m_addclust(m, M_NOWAIT);
    if (!(m->m_flags & M_EXT)) {
      m_freem(m);
      return nullptr;
    }
  }
  if (head) m->m_pkthdr.len = 0;
  m->m_len = 0;
  return m;
}

// The route's second next hop loses the route's reference; the last route
// of an expanded next hop also drops the reference it was created with.
void release_nh2_ref(rnh_t *nh2) {
  bool creation = nh2->rnh_refcnt == 2 && (nh2->rnh_kflags & RNHKF_INDR_MNH);
  rnh_unhold(nh2);
  if (creation) rnh_unhold(nh2);
}

void release_nh2(rtentry_t *rt) {
  rnh_t *nh2 = rt->rt_nh2;
  if (nh2 == nullptr) return;
  rt->rt_nh2 = nullptr;
  if (rt_is_replicated()) nh2->rnh_kflags &= ~RNHKF_INDR_MNH;
  release_nh2_ref(nh2);
}

// Step 6: install the expanded list's next hop in `rt` (taking it over
// from `old` where possible). Consumes `m`.
void install_expanded(struct rtb *rtb, rtentry_t *rt, rtentry_t *old, struct mbuf *m) {
  struct iflist *list = nullptr;
  if (entries(m) != 0 && (list = rt_alloc_new_ifle(m)) == nullptr) {
    kern_log(LOG_ERR, "%s Could not locate an iflist! Duplicate indices in L2OIF, perhaps?\n",
             "rt_expand_oif");
    // A prefix of 32 bits or less has no second word to show.
    kern_log(LOG_ERR, "%s L3 add Prefix %x %x Nexthop %d\n", "rt_expand_oif", rt->rt_prefix[0],
             rt->rt_plen > 32 ? rt->rt_prefix[1] : 0u,
             rt->rt_nh != nullptr ? static_cast<int>(rt->rt_nh->rnh_index) : 0);
    m_freem(m);
    return;
  }
  rnh_t *inh = rt_locate_inh(rtb->rtb_af, list, m);
  if (inh == nullptr) inh = rt_alloc_new_indr_mnh(rtb, rt->rt_nh, m, 1, nullptr);
  // The multicast next hop holds the list itself; this lookup's reference goes.
  if (list != nullptr) iflt_free(list, list->ifle_table);
  m_freem(m);
  if (inh == nullptr) return;
  if (rt->rt_nh2 == inh) {
    if (old != nullptr) release_nh2(old);
    return;
  }
  if (old != nullptr && old->rt_nh2 == inh) {
    rnh_t *prev = rt->rt_nh2;
    rt->rt_nh2 = inh;
    old->rt_nh2 = nullptr;
    if (prev != nullptr) release_nh2_ref(prev);
    return;
  }
  rtentry_t *holder = old != nullptr ? old : rt;
  rnh_t *replaced = holder->rt_nh2;
  holder->rt_nh2 = nullptr;
  if (old != nullptr && rt->rt_nh2 != nullptr) release_nh2(rt);
  rt->rt_nh2 = inh;
  rnh_hold(inh);
  if (replaced == nullptr) return;
  if (rnh_is_indr_multirt(replaced)) {
    rts_rt_ifstate_change_for_type(rtb, rt, 1);
    if (rt->rt_flags & 0x80) rts_rt_ifstate_change_for_type(rtb, rt, 2);
    rnh_delay_ifs_unref_op(rt->rt_ifstate, replaced, rnh_indr_delay_unref_op_done);
  } else {
    release_nh2_ref(replaced);
  }
}

// The interface list of the multicast next hop behind a route's indirect
// next hop, or NULL.
const struct iflist *route_list(const rtentry_t *rt) {
  if (rt == nullptr || !rnh_is_indr_multirt(rt->rt_nh)) return nullptr;
  return mnh_iflist(rnhindr_get_fwd_nh(rt->rt_nh));
}

}  // namespace

bool ifl_is_irb(const struct ifl *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == IRB_DEVICE_KIND;
}

namespace {
struct rtb *irb_table(const struct ifl *ifl, int af) {
  if (!ifl_is_irb(ifl)) return nullptr;
  uint16_t id = irb_ifl_get_table(ifl);
  return id == 0xffff ? nullptr : rt_table_get(af, id);
}
}  // namespace

struct rtb *rtb_irb_vpls(const struct ifl *ifl) { return irb_table(ifl, kAfVpls); }
struct rtb *rtb_irb_inet(const struct ifl *ifl) { return irb_table(ifl, kAfInet); }

bool irb_is_snooped(const struct ifl *ifl) {
  struct rtb *vpls = rtb_irb_vpls(ifl);
  return vpls != nullptr && (vpls_rtb_flags(vpls) & VPLS_RTB_SNOOPING);
}

bool rtb_is_bridge(const struct rtb *rtb) {
  return rtb != nullptr && (rtb->rtb_options & RTB_OPT_BRIDGE);
}

struct bridge_domain *rt_prefix_to_bd(const struct rtb *rtb, const struct rtentry *rt) {
  if (rtb == nullptr || rtb->rtb_af != kAfInet || rt == nullptr || rt->rt_plen < 16) return nullptr;
  const uint8_t *p = prefix_bytes(rt);
  return bd_lookup_index(static_cast<uint16_t>(p[0] << 8 | p[1]));
}

struct ifl *bd_irb_ifl(const struct bridge_domain *bd) {
  return bd != nullptr && bd->bd_irb != 0 ? ifl_lookup_index(bd->bd_irb) : nullptr;
}

int get_bridge_prefix(const struct ifl *ifl, uint8_t *out, const void *key, unsigned bits,
                      unsigned *len) {
  struct bridge_domain *bd = ifl != nullptr ? irb_ifl_get_bd(ifl) : nullptr;
  if (bd == nullptr) return -1;
  out[0] = static_cast<uint8_t>(bd->bd_index >> 8);
  out[1] = static_cast<uint8_t>(bd->bd_index);
  out[2] = 0x00;
  out[3] = 0x01;
  out[4] = out[5] = 0;
  __builtin_memcpy(out + kBridgeKeyOff, key, bits / 8);
  *len = bits + 48;
  return 0;
}

struct mbuf *rt_make_new_list(const struct iflist *list) {
  return new_buffer(list != nullptr ? list->ifle_count : 0, true);
}

struct mbuf *rt_append_list(struct mbuf *m, const uint32_t *idx, unsigned count) {
  struct mbuf *last = m;
  while (last->m_next != nullptr) last = last->m_next;
  for (unsigned i = 0; i < count; i++) {
    if (m_trailingspace(last) < 4) {
      struct mbuf *n = new_buffer(count - i, false);
      if (n == nullptr) return nullptr;
      last->m_next = n;
      last = n;
    }
    __builtin_memcpy(mtod(last, uint8_t *) + last->m_len, &idx[i], 4);
    last->m_len += 4;
    m->m_pkthdr.len += 4;
  }
  return m;
}

struct iflist *rt_alloc_new_ifle(struct mbuf *m) {
  struct iflist *list = nullptr;
  unsigned table = IFLT_IPV4_MCAST;
  if (iflt_find(m, m->m_pkthdr.len, 0, table, &list, 0) != 0) return nullptr;
  return list;
}

rnh_t *rt_locate_inh(int af, const struct iflist *list, const struct mbuf *m) {
  if (entries(m) == 0 || list == nullptr) return nullptr;
  return mnh_getinh(list->ifle_index, af);
}

rnh_t *rt_alloc_new_indr_mnh(struct rtb *rtb, rnh_t *nh, struct mbuf *m, int, void *) {
  if (rt_is_replicated()) panic("Assertion %s failed!", "!IS_REPLICATED()");
  if (rtb->rtb_af != kAfInet && rtb->rtb_af != kAfInet6) {
    kern_log(LOG_ERR, "%s Family not supported\n", "rt_alloc_new_indr_mnh");
    return nullptr;
  }
  struct mnh_req mr = {nullptr, 0};
  if (entries(m) != 0 &&
      rts_rnhmproc_iflist(nullptr, entries(m), m, rtb->rtb_af == kAfInet ? IFLT_IPV4_MCAST : IFLT_IPV6_MCAST,
                          &mr, nullptr) != 0)
    return nullptr;
  struct iflist *list = mr.mnhr_list;
  struct rnh_req_ext ext = {};
  ext.rnhm_kflags = RNHM_KF_INDR_MNH;
  rnh_t *result = nullptr;
  struct rnh_req req = {};
  req.rnhr_op = 1;
  req.rnhr_type = RNH_INDIRECT;
  req.rnhr_af = rtb->rtb_af;
  req.rnhr_rtb_id = rtb->rtb_id;
  req.rnhr_target_type = list != nullptr ? RNH_MULTIRT : RNH_MDISCARD;
  req.rnhr_flags = nh != nullptr ? static_cast<uint8_t>(nh->rnh_flags & 0xe0) : 0;
  // The family that makes the multicast next hop: the one of the route's
  // first outgoing unit.
  const struct iflist *rl = mnh_iflist(rnhindr_get_fwd_nh(nh));
  req.rnhr_ifl_index = rl != nullptr && rl->ifle_count != 0 ? rl->ifle_members[0] : 0;
  if (list != nullptr) {
    req.rnhr_data = &mr;
    req.rnhr_data_kind = kMcastListKind;
  }
  req.rnhr_result = &result;
  req.rnhr_ext = &ext;
  int error = rnhindr_request(&req, nullptr);
  if (list != nullptr) iflt_free(list, list->ifle_table);
  if (error != 0 && error != EACCES) return nullptr;
  if (result != nullptr) {
    result->rnh_kflags |= RNHKF_INDR_MNH;
    rts_rnh_ifstate_set_marker(result, 1);
  }
  return result;
}

struct mbuf *rt_expand_all_irbs_in_oif(const void *key, unsigned bits, const struct iflist *list,
                                       int) {
  if (list == nullptr) return nullptr;
  struct mbuf *m = rt_make_new_list(list);
  if (m == nullptr) return nullptr;
  bool expanded = false;
  uint8_t bprefix[kBridgeKeyOff + 32];
  for (unsigned i = 0; i < list->ifle_count; i++) {
    uint32_t idx = list->ifle_members[i];
    ifl_t *ifl = ifl_lookup_index(idx);
    const struct iflist *members = nullptr;
    if (ifl_is_irb(ifl) && irb_is_snooped(ifl)) {
      expanded = true;
      struct rtb *bt = rtb_irb_inet(ifl);
      unsigned blen;
      if (bt == nullptr || bits > 8 * (sizeof bprefix - kBridgeKeyOff) ||
          get_bridge_prefix(ifl, bprefix, key, bits, &blen) != 0)
        continue;
      members = route_list(rn_match(bt, RNM_CLONABLE, static_cast<uint16_t>(blen), bprefix, 0));
    }
    struct mbuf *r = members != nullptr ? rt_append_list(m, members->ifle_members, members->ifle_count)
                                        : rt_append_list(m, &idx, 1);
    if (r == nullptr) {
      m_freem(m);
      return nullptr;
    }
  }
  if (!expanded) {
    m_freem(m);
    return nullptr;
  }
  return m;
}

void rnh_indr_delay_unref_op_done(rnh_t *nh) {
  if (nh->rnh_refcnt < 1) panic("Assertion %s failed!", "refcnt >= 1");
  release_nh2_ref(nh);
  rts_ifs_stats.rnh_delayed_unref_done++;
}

int rt_expand_oif(struct rtb *rtb, rtentry_t *new_rt, rtentry_t *old_rt, nh_idx_t index) {
  bool del = new_rt == nullptr;
  rtentry_t *rt = del ? old_rt : new_rt;
  if (rtb == nullptr || rt == nullptr) return 0;
  if (rt_is_replicated() && !del) {
    if (index == 0) return 0;
    rnh_t *nh = nhid_lookup_idx(index);
    if (nh == nullptr || nh->rnh_type != RNH_INDIRECT) {
      kern_log(LOG_ERR, "%s Nexthop not found for %d\n", "rt_expand_oif", static_cast<int>(index));
      return 0;
    }
    rnh_t *fwd = rnhindr_get_fwd_nh(nh);
    if (fwd != nullptr && (fwd->rnh_type == RNH_MULTIRT || fwd->rnh_type == RNH_MDISCARD) &&
        new_rt->rt_nh2 != nh) {
      rnh_t *prev = new_rt->rt_nh2;
      new_rt->rt_nh2 = nh;
      rnh_hold(nh);
      if (prev != nullptr) release_nh2_ref(prev);
    }
    return 0;
  }
  if (rtb->rtb_af != kAfInet) return 0;
  if (rtb_is_bridge(rtb)) {
    struct bridge_domain *bd = rt_prefix_to_bd(rtb, rt);
    if (bd == nullptr) {
      kern_log(LOG_ERR, "%s Could not locate the BD\n", "rt_expand_oif");
      return 0;
    }
    ifl_t *irb = bd_irb_ifl(bd);
    if (irb == nullptr) return 0;
    struct iff *iff = rt_iff_lookup(kAfInet, irb->ifl_index);
    struct rtb *l3 = iff != nullptr ? rt_table_get(kAfInet, iff->iff_rtb_id) : nullptr;
    if (l3 == nullptr) {
      kern_log(LOG_ERR, "%s Could not locate VRF for irb ifl %d\n", "rt_expand_oif",
               static_cast<int>(irb->ifl_index));
      return 0;
    }
    if (rt->rt_plen < (kBridgeKeyOff * 8) + kGroupKeyBits) return 0;
    const uint8_t *group = prefix_bytes(rt) + kBridgeKeyOff;
    rtentry_t *l3rt = rn_match(l3, RNM_CLONABLE, kGroupKeyBits, group, 0);
    const struct iflist *list = route_list(l3rt);
    if (list == nullptr) return 0;
    struct mbuf *m = rt_expand_all_irbs_in_oif(group, kGroupKeyBits, list, 0);
    if (m == nullptr) {
      if (rnh_is_indr_multirt(l3rt->rt_nh2)) release_nh2(l3rt);
      return 0;
    }
    install_expanded(l3, l3rt, nullptr, m);
    return 0;
  }
  if (del) {
    release_nh2(rt);
    return 0;
  }
  rnh_t *fwd = rnhindr_get_fwd_nh(new_rt->rt_nh);
  if (fwd == nullptr || fwd->rnh_type != RNH_MULTIRT)
    panic("Assertion %s failed!", "fwd_nh->rnh_type == RNH_MULTIRT");
  struct mbuf *m = rt_expand_all_irbs_in_oif(new_rt->rt_prefix, new_rt->rt_plen, mnh_iflist(fwd), 0);
  if (m == nullptr) {
    if (old_rt != nullptr) release_nh2(old_rt);
    return 0;
  }
  install_expanded(rtb, new_rt, old_rt, m);
  return 0;
}
