// Flow routes of L2TP tunnels. The UDP packets of a tunnel (from the peer
// to the tunnel's local address and port) are steered to the services unit
// that terminates it by an 88-bit route of local address, remote address,
// protocol and local port in the route table of the unit's IPv4 family,
// whose next hop is a list of the services unit and the table's local
// unit. Tunnels with the same four values share the route; the count of
// its users lives in the route's own data, and the last user deletes it.

#include <cstddef>

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "libkern/itable.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

static_assert(offsetof(l2tp_rt_priv, rd) == 0, "the route layer's data leads");

namespace {

constexpr uint8_t kProtoUdp = 17;
constexpr int kFindTypes = 167;  // route types 10 and 7
constexpr uint8_t kRouteType = 7;
constexpr uint16_t kRouteFlags = 0x800;
constexpr uint8_t kMemberServices = RNH_UNICAST;
constexpr uint8_t kMemberLocal = RNH_LOCAL;

void put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// One member record of the list request.
void member(uint8_t *e, uint8_t type, uint32_t ifl_index, const rnh_t *nh) {
  unaligned::wr16(e + RNHL_E_LEN, RNHL_ENTRY_LEN);
  e[RNHL_E_TYPE] = type;
  unaligned::wr32(e + RNHL_E_IFL, ifl_index);
  unaligned::wr32(e + RNHL_E_NH, nh->rnh_index);
  unaligned::wr32(e + RNHL_E_GIVE, nh->rnh_subnh_index);
}

// The unit's family record of a code, from the family's index table.
struct iff *family_of(const ifl_t *ifl, uint8_t af) {
  if (af < 1 || af > RT_MAXAF || iftable[af] == nullptr) return nullptr;
  const uint32_t index = ifl->ifl_index;
  return static_cast<struct iff *>(itable32_lookup(iftable[af], &index));
}

l2tp_rt_priv *priv_of(rtentry_t *rt) { return reinterpret_cast<l2tp_rt_priv *>(rt->rt_data); }

void check_held(const l2tp_rt_priv *priv) {
  if (priv == nullptr || priv->refcnt == 0)
    rts_svc_assert_failed("priv->refcnt > 0", "netrtsock/rtsock_l2tp_route", __LINE__);
}

// A list next hop nothing holds goes again.
void release_unheld(rnh_t *nh) {
  if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

}  // namespace

extern "C" {

void l2tp_build_tun_rt_prefix(const struct l2tp_tun_node *tun, uint8_t *prefix, uint16_t *plen) {
  if (tun == nullptr || prefix == nullptr) return;
  put_be32(prefix, tun->local_addr);
  put_be32(prefix + 4, tun->remote_addr);
  prefix[8] = kProtoUdp;
  prefix[9] = static_cast<uint8_t>(tun->local_port >> 8);
  prefix[10] = static_cast<uint8_t>(tun->local_port);
  if (plen != nullptr) *plen = L2TP_FLOW_PREFIX_BITS;
}

int l2tp_tun_add_routes(struct l2tp_tun_node *tun, struct ifl *services) {
  // Steps 1-2: the services unit's family, its table and what the list is
  // made of must all be there.
  struct iff *iff = family_of(services, tun->af);
  struct rtb *rtb = iff != nullptr ? rt_table_get(tun->af, iff->iff_rtb_id) : nullptr;
  if (rtb == nullptr || rtb->rtb_ops == nullptr || !rt_iff_has_nhrequest(iff)) return ENOENT;
  rnh_t *own = iff_own_nexthop(iff, rtb);
  ifl_t *local = ifl_find(&ifd_local, rtb->rtb_id);
  rnh_t *table_nh = rtb->rtb_table_nh;
  if (own == nullptr || local == nullptr || table_nh == nullptr) return ENOENT;

  // Steps 3-4: a route for the same flow is shared.
  uint8_t prefix[L2TP_FLOW_PREFIX_LEN];
  uint16_t plen = 0;
  l2tp_build_tun_rt_prefix(tun, prefix, &plen);
  if (rtentry_t *rt = rtb->rtb_ops->rn_find(rtb, plen, prefix, kFindTypes, services->ifl_index, L2TP_RT_KIND, 0)) {
    l2tp_rt_priv *priv = priv_of(rt);
    check_held(priv);
    priv->refcnt++;
    tun->route = rt;
    return 0;
  }

  // Steps 5-7: the list of the services unit and the table's local unit,
  // and a route over it that keeps its count of users.
  uint8_t members[2 * RNHL_ENTRY_LEN] = {};
  member(members, kMemberServices, services->ifl_index, own);
  member(members + RNHL_ENTRY_LEN, kMemberLocal, local->ifl_index, table_nh);
  rnh_t *list = nullptr;
  if (int e = rnhlist_request(nullptr, RNH_DATA_KIND_UNILIST, sizeof members, members, null_nh_idx, tun->af, &list);
      e != 0)
    return e;
  auto *priv = static_cast<l2tp_rt_priv *>(malloc(sizeof(l2tp_rt_priv), M_L2TP, M_WAITOK | M_ZERO));
  priv->rd.rtd_kind = L2TP_RT_KIND;
  priv->refcnt = 1;
  rtentry_t *rt = rt_add(rtb, plen, prefix, 0, kRouteType, services->ifl_index, kRouteFlags, list, &priv->rd);
  if (rt == nullptr) {
    free(priv, M_L2TP);
    release_unheld(list);
    return ENOMEM;
  }
  priv->rd.rtd_rt = rt;
  tun->route = rt;
  return 0;
}

int l2tp_tun_delete_routes(struct l2tp_tun_node *tun) {
  if (tun == nullptr || tun->route == nullptr || tun->af != L2TP_AF_INET) return EINVAL;
  rtentry_t *rt = tun->route;
  l2tp_rt_priv *priv = priv_of(rt);
  check_held(priv);
  tun->route = nullptr;
  if (--priv->refcnt > 0) return 0;
  struct rtb *rtb = rt_table_get(L2TP_AF_INET, rt->rt_table_id);
  if (rtb == nullptr) rts_svc_assert_failed("rtb", "netrtsock/rtsock_l2tp_route", __LINE__);
  rt_delete(rtb, rt);
  free(priv, M_L2TP);
  return 0;
}

}  // extern "C"
