// Neighbour discovery on the IPv6 families of Ethernet-like units: the
// per-family parameters set at attach, the unit's MAC filter for IPv6
// groups and extra unicast MACs, and the per-family sysctls.

#include "net/ether_link.h"
#include "net/if_802filter.h"
#include "net/if_family.h"
#include "net/if_pred.h"
#include "net/rt_resolve.h"
#include "net/route.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

struct nd6_iff *nd_family_list;

namespace {

constexpr uint8_t kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};
constexpr uint8_t kMediaEther = 3, kMediaEtherLike = 33;
constexpr uint32_t kBaseReachableMs = 30000, kRetransMs = 1000;
constexpr uint8_t kHopLimit = 64, kNdFlags = 3;
constexpr uint8_t kRttIf = 7, kRttHost = 9, kRttIfDown = 10, kRttHostDown = 12;
constexpr uint64_t kFamilyDown = 0x0c;

ifd_t *device_of(const iff_t *iff) { return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr; }

bool ether_like(const ifd_t *ifd) {
  return ifd != nullptr && (ifd->ifd_media.ifm_class == kMediaEther || ifd->ifd_media.ifm_class == kMediaEtherLike);
}

int filter_update(ifd_t *ifd, ifl_t *ifl, int op, uint16_t bits, const uint8_t *mac, const char *who) {
  return ifl_802_filter_update(ifd, ifl, op, bits, mac, who);
}

uint32_t uptime() {
  struct timeval tv;
  getmicrouptime(&tv);
  return uint32_t(tv.tv_sec);
}

// The subnet route of the group of addresses an address heads, or NULL.
rtentry_t *subnet_route(const ifa_t *ifa) {
  const auto *nh = static_cast<const rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH]);
  if (nh == nullptr || nh->rnh_rt == nullptr || nh->rnh_ifa != ifa) return nullptr;
  return nh->rnh_rt;
}

// Every host route of the unit below a subnet route.
template <typename F>
void walk_clones(struct rtb *rtb, rtentry_t *subnet, F fn) {
  struct walk {
    rtentry_t *subnet;
    F *fn;
  } w = {subnet, &fn};
  auto step = [](void *arg, rtentry_t *rt) {
    auto *x = static_cast<walk *>(arg);
    if (rt == x->subnet || rt->rt_plen != 128) return 0;
    return (*x->fn)(rt);
  };
  (void)rtb->rtb_ops->rn_walk(rtb, subnet, RNW_IFROUTES, subnet->rt_nh != nullptr ? subnet->rt_nh->rnh_ifl_index : 0,
                              nullptr, step, &w);
}

void link_tail(struct nd6_iff *ni) {
  ni->ni_nd.ndi_next = nullptr;
  ni->ni_nd.ndi_prev = nullptr;
  if (nd_family_list == nullptr) {
    nd_family_list = ni;
    return;
  }
  struct nd6_iff *t = nd_family_list;
  while (t->ni_nd.ndi_next != nullptr) t = t->ni_nd.ndi_next;
  t->ni_nd.ndi_next = ni;
  ni->ni_nd.ndi_prev = t;
}

void unlink(struct nd6_iff *ni) {
  if (ni->ni_nd.ndi_prev != nullptr)
    ni->ni_nd.ndi_prev->ni_nd.ndi_next = ni->ni_nd.ndi_next;
  else if (nd_family_list == ni)
    nd_family_list = ni->ni_nd.ndi_next;
  if (ni->ni_nd.ndi_next != nullptr) ni->ni_nd.ndi_next->ni_nd.ndi_prev = ni->ni_nd.ndi_prev;
  ni->ni_nd.ndi_next = ni->ni_nd.ndi_prev = nullptr;
}

}  // namespace

extern "C" {

struct nd_ifinfo *nd6_ifinfo(const iff_t *iff) {
  if (iff == nullptr || !(iff->iff_uflags & IFFU_ND6)) return nullptr;
  return &reinterpret_cast<struct nd6_iff *>(const_cast<iff_t *>(iff))->ni_nd;
}

uint32_t nd6_compute_reachable(uint32_t base) {
  return (base / 1024 * 512 + (uint32_t(random()) & base & ~0x3ffu)) / 1000;
}

int nd6_iffattach(ifl_t *ifl, iff_t *iff) {
  if (!nd6_init_done) nd6_init();
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  iff->iff_ifl = ifl;
  if (int e = filter_update(ifd, ifl, 1, 48, kAllNodesMac, nullptr); e != 0) return e;
  int e = ENOENT;
  struct rtb *rtb = nd6_rtb(iff);
  if (rtb != nullptr) e = iff_attach(ifl, iff);
  if (e == 0 && ifl->ifl_mcast_users[1] != 0) {
    uint16_t users = ifl->ifl_mcast_users[1];
    ifl->ifl_mcast_users[1] = 0;
    e = ip6_ifmulticast(rtb, iff, IFOP_ADD);
    ifl->ifl_mcast_users[1] = users;
    if (e != 0) iff_detach(iff);
  }
  if (e != 0) {
    (void)filter_update(ifd, ifl, 3, 48, kAllNodesMac, nullptr);
    return e;
  }
  auto *ni = reinterpret_cast<struct nd6_iff *>(iff);
  struct nd_ifinfo &nd = ni->ni_nd;
  nd.ndi_hlim = kHopLimit;
  nd.ndi_spare = 0;
  nd.ndi_basereachable = kBaseReachableMs;
  nd.ndi_reachable = nd6_compute_reachable(kBaseReachableMs);
  nd.ndi_chlim = kHopLimit;
  nd.ndi_retrans = kRetransMs;
  nd.ndi_flags = kNdFlags;
  nd.ndi_recalctm = nd6_recalc_reachtm_interval;
  link_tail(ni);
  iff->iff_uflags |= IFFU_ND6;
  return 0;
}

void nd6_iffdetach(iff_t *iff) {
  struct rtb *rtb = nd6_rtb(iff);
  if (rtb == nullptr) panic("nd6_iffdetach: NULL route table obtained \n");
  ifl_t *ifl = iff->iff_ifl;
  if (ifl != nullptr && ifl->ifl_mcast_users[1] != 0) {
    uint16_t users = ifl->ifl_mcast_users[1];
    ifl->ifl_mcast_users[1] = 1;
    (void)ip6_ifmulticast(rtb, iff, IFOP_DELETE);
    ifl->ifl_mcast_users[1] = users;
  }
  (void)filter_update(device_of(iff), ifl, 3, 48, kAllNodesMac, nullptr);
  if (iff->iff_uflags & IFFU_ND6) unlink(reinterpret_cast<struct nd6_iff *>(iff));
  iff->iff_uflags &= uint8_t(~IFFU_ND6);
  iff_detach(iff);
}

int nd6_change_state(int level, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  struct rtb *rtb = nh != nullptr ? nd6_rtb(nh->rnh_iff) : nullptr;
  if (rtb == nullptr) panic("nd6_change_state: NULL route table obtained \n");
  rt_retype(rtb, rt, level == 0 ? kRttHost : kRttHostDown);
  if (level < 2 || !nd6_is_neighbor_type(nh)) return 0;
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  if (nh->rnh_refcnt < 2) {
    nd6_free(nd, ND6_FREE_ROUTE);
    return 0;
  }
  nd6_remove_from_irb(nd);
  nd->nd_l2len = 0;
  nd->nd_state = ND6_LLINFO_NOSTATE;
  if (nh->rnh_type == RNH_REJECT) return 0;
  (void)nd6_flush(nd, 1);
  nh->rnh_type = RNH_REJECT;
  nh->rnh_output = nd6_wait_output;
  const struct iff_procs *p = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_procs : nullptr;
  if (p != nullptr && p->driver_nh != nullptr && p->driver_nh(2, nh) != 0) return 0;
  rnh_change(nh);
  nd->nd_expire = uptime() + uint32_t(nd6_delay);
  return 0;
}

int nd6_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2) {
  const bool was_down = (iff->iff_flags & kFamilyDown) != 0, is_down = (flags & kFamilyDown) != 0;
  iff->iff_mtu = mtu;
  iff->iff_flags = uint64_t{flags2} << 32 | flags;
  struct rtb *rtb = nd6_rtb(iff);
  if (was_down != is_down && rtb != nullptr) {
    int level = 0;
    if (is_down) {
      const ifl_t *ifl = iff->iff_ifl;
      const ifd_t *ifd = device_of(iff);
      level = (ifl != nullptr && (ifl->ifl_status & 0x3)) || (ifd != nullptr && (ifd->ifd_status & 0x3)) ? 2 : 1;
    }
    for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
      rtentry_t *subnet = subnet_route(a);
      if (subnet == nullptr) continue;
      rt_retype(rtb, subnet, level > 0 ? kRttIfDown : kRttIf);
      walk_clones(rtb, subnet, [level](rtentry_t *rt) { return nd6_change_state(level, rt); });
    }
  }
  iff_change(iff);
  return 0;
}

int nd6_rtchange(ifa_t *ifa, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr || nh->rnh_type == RNH_LOCAL || (nh->rnh_flags & 0x2) || nh->rnh_ifa == ifa) return 0;
  nh->rnh_ifa = ifa;
  const struct iff_procs *p = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_procs : nullptr;
  if (p != nullptr && p->driver_nh != nullptr) (void)p->driver_nh(2, nh);
  rnh_change(nh);
  return 0;
}

int nd6_rtdelete(rtentry_t *rt) {
  if (nd6_is_neighbor_type(rt->rt_nh)) nd6_free(reinterpret_cast<struct nd6nh *>(rt->rt_nh), ND6_FREE_ROUTE);
  return 0;
}

int nd6_newaddr(iff_t *iff, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr) return 0;
  const struct iff_procs *p = iff->iff_procs;
  if (nh->rnh_type == RNH_UNICAST) {
    const uint8_t *mac = ether_link::device_mac(device_of(iff));
    if (mac == nullptr) return 0;
    if (p != nullptr && p->setlocal != nullptr) p->setlocal(nh, mac);
    if (p != nullptr && p->driver_nh != nullptr) (void)p->driver_nh(2, nh);
    rnh_change(nh);
  } else if (nh->rnh_type == RNH_LOCAL && ip6_unsolicited_na) {
    static const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    nd6_na_output(iff, kAllNodes, reinterpret_cast<const uint8_t *>(rt->rt_prefix), 0x20 | (ip6_forwarding ? 0x80 : 0), ether_link::device_mac(device_of(iff)));
  }
  return 0;
}

void nd6_ifaddrchange(iff_t *iff) {
  struct rtb *rtb = nd6_rtb(iff);
  if (rtb == nullptr) return;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    rtentry_t *subnet = subnet_route(a);
    if (subnet == nullptr) continue;
    walk_clones(rtb, subnet, [iff](rtentry_t *rt) { return nd6_newaddr(iff, rt); });
  }
}

int nd6_mfilter(iff_t *iff, int op, uint16_t plen, const void *group) {
  const auto *g = static_cast<const uint8_t *>(group);
  if (plen < 8 || plen > 128 || g == nullptr || g[0] != 0xff) return EINVAL;
  if (op != 1 && op != 3) return EINVAL;
  uint8_t pattern[6] = {0x33, 0x33, 0, 0, 0, 0};
  uint16_t bits;
  if (plen == 128) {
    memcpy(pattern + 2, g + 12, 4);
    bits = 48;
  } else if (plen >= 96) {
    bits = uint16_t(plen - 80);
    memcpy(pattern + 2, g + 12, 4);
    if (bits % 8 != 0) pattern[bits / 8] &= uint8_t(0xff << (8 - bits % 8));
    for (unsigned i = (bits + 7) / 8; i < 6; i++) pattern[i] = 0;
  } else {
    bits = 16;
  }
  return filter_update(device_of(iff), iff->iff_ifl, op, bits, pattern, nullptr);
}

int nd6_add_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl) {
  if (!ether_like(ifd)) return 0;
  return filter_update(ifd, ifl, 1, 48, mac, "nd6_add_mac");
}

int nd6_delete_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl) {
  if (!ether_like(ifd)) return 0;
  return filter_update(ifd, ifl, 3, 48, mac, "nd6_delete_mac");
}

}  // extern "C"

// ---- the per-family sysctls: {unit index, value} in and the old value out ----

namespace {

enum class param { retrans, choplimit, basereachable };

// Moves the expiry of the family's dynamic neighbours by `delta` seconds:
// those not reachable, stale or unreachable, or only the
// reachable ones.
void shift_expiry(const iff_t *iff, int32_t delta, bool reachable_only) {
  if (delta == 0) return;
  for (struct nd6nh *nd = ndnh_lists[1].head; nd != nullptr; nd = nd->nd_next) {
    if (nd->nd_rnh.rnh_iff != iff) continue;
    int16_t s = nd->nd_state;
    bool take = reachable_only ? s == ND6_LLINFO_REACHABLE
                               : s != ND6_LLINFO_REACHABLE && s != ND6_LLINFO_STALE && s != ND6_LLINFO_NOSTATE;
    if (!take) continue;
    int64_t e = int64_t(nd->nd_expire) + delta;
    nd->nd_expire = e < 0 ? 0 : uint32_t(e);
  }
}

int nd6_param_sysctl(struct sysctl_req *req, param which) {
  uint32_t in[2] = {};
  if (req->newptr == nullptr || req->newlen != sizeof in) return EINVAL;
  if (int e = SYSCTL_IN(req, in, sizeof in); e != 0) return e;
  iff_t *iff = rt_iff_lookup(IF_AF_INET6, in[0]);
  struct nd_ifinfo *nd = nd6_ifinfo(iff);
  if (nd == nullptr || !nd6_need_cache(iff)) return EINVAL;
  uint32_t out[2] = {in[0], 0};
  const uint32_t v = in[1];
  switch (which) {
    case param::retrans:
      out[1] = nd->ndi_retrans;
      if (v != 0) {
        shift_expiry(iff, (int32_t(v) - int32_t(nd->ndi_retrans)) / 1000, false);
        nd->ndi_retrans = v;
      }
      break;
    case param::choplimit:
      out[1] = nd->ndi_chlim;
      if (v != 0) nd->ndi_chlim = uint8_t(v);
      break;
    case param::basereachable:
      out[1] = nd->ndi_basereachable;
      if (v != 0) {
        uint32_t old = nd->ndi_reachable;
        nd->ndi_basereachable = v;
        nd->ndi_reachable = nd6_compute_reachable(v);
        shift_expiry(iff, int32_t(nd->ndi_reachable) - int32_t(old), true);
      }
      break;
  }
  return SYSCTL_OUT(req, out, sizeof out);
}

int sysctl_nd6_retrans(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  return nd6_param_sysctl(req, param::retrans);
}
int sysctl_nd6_choplimit(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  return nd6_param_sysctl(req, param::choplimit);
}
int sysctl_nd6_basereachable(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  return nd6_param_sysctl(req, param::basereachable);
}

}  // namespace

SYSCTL_DECL(_net_inet6);
SYSCTL_PROC(_net_inet6, OID_AUTO, nd6_retrans, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_nd6_retrans, "",
            "retransmission time (ms) of a unit");
SYSCTL_PROC(_net_inet6, OID_AUTO, nd6_choplimit, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_nd6_choplimit, "",
            "current hop limit of a unit");
SYSCTL_PROC(_net_inet6, OID_AUTO, nd6_basereachable, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
            sysctl_nd6_basereachable, "", "base reachable time (ms) of a unit");
