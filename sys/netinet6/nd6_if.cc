// Neighbour discovery on the IPv6 families of Ethernet-like units: the
// per-family parameters set at attach, the unit's MAC filter for IPv6
// groups and extra unicast MACs, and the per-family sysctls.

#include "net/ether_link.h"
#include "net/if_802filter.h"
#include "net/if_family.h"
#include "net/if_pred.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netrtsock/rts_ifamsg.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Ties IPv6 families to the unit's multicast and MAC filter, to their subnet and neighbour routes,
// and to the list headed here. Attach fills in the parameters and sets IFFU_ND6, which nd6_ifinfo
// checks before handing them out; detach undoes this in reverse. State and MAC changes walk from a
// family's addresses to their subnet routes and on to the host routes below. Address requests
// enter through nd6_ifarequest: an add builds next hops, routes and filters step by step, with
// undo_add as the way back, and starts duplicate detection last. A delete cancels detection before
// it frees the address.
struct nd6_iff *nd_family_list;

namespace {

constexpr uint8_t kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};
constexpr uint8_t kMediaEther = 3, kMediaEtherLike = 33;
constexpr uint32_t kBaseReachableMs = 30000, kRetransMs = 1000;
constexpr uint8_t kHopLimit = 64, kNdFlags = 3;
constexpr uint8_t kRttIf = 7, kRttHost = 9, kRttIfDown = 10, kRttHostDown = 12;
// Tested against the low 32 bits of iff_flags, the half nd6_iffchange fills from its flags
// argument.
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
  // Addresses sharing a subnet share its next hop, but that names one of them. Returning NULL for
  // the others makes a loop over the family's addresses visit the subnet route once.
  if (nh == nullptr || nh->rnh_rt == nullptr || nh->rnh_ifa != ifa) return nullptr;
  return nh->rnh_rt;
}

// Every host route of the unit below a subnet route.
template <typename F>
void walk_clones(struct rtb *rtb, rtentry_t *subnet, F fn) {
  // The walk callback has no captures and gets one void pointer, so the route and the callable
  // travel in this struct. It lives on the stack and is valid only until rn_walk returns.
  struct walk {
    rtentry_t *subnet;
    F *fn;
  } w = {subnet, &fn};
  auto step = [](void *arg, rtentry_t *rt) {
    auto *x = static_cast<walk *>(arg);
    // Skips the subnet route itself, prefixes shorter than 128 and routes of other units. The 0
    // returned for them is the same value the callables passed in this file return.
    if (rt == x->subnet || rt->rt_plen != 128 || rt->rt_ifindex != x->subnet->rt_ifindex) return 0;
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
  // New families go to the end, so the list keeps attach order.
  struct nd6_iff *t = nd_family_list;
  while (t->ni_nd.ndi_next != nullptr) t = t->ni_nd.ndi_next;
  t->ni_nd.ndi_next = ni;
  ni->ni_nd.ndi_prev = t;
}

void unlink(struct nd6_iff *ni) {
  // Without a predecessor, the head moves only if it really points at this family, so a family
  // that was never linked leaves the list as it was.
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
  // The flag vouches that the family is embedded in a struct nd6_iff, which the cast below relies
  // on. Callers get NULL for a family without the flag and for a NULL family.
  if (iff == nullptr || !(iff->iff_uflags & IFFU_ND6)) return nullptr;
  return &reinterpret_cast<struct nd6_iff *>(const_cast<iff_t *>(iff))->ni_nd;
}

// Takes milliseconds and returns seconds, spread at random around the base. For 30000 the fixed
// part is 29 * 512 = 14848 and the random part is at most 29696, so the result lies between 14 and
// 44. A base below 1024 gives 0.
uint32_t nd6_compute_reachable(uint32_t base) {
  return (base / 1024 * 512 + (uint32_t(random()) & base & ~0x3ffu)) / 1000;
}

int nd6_iffattach(ifl_t *ifl, iff_t *iff) {
  if (!nd6_init_done) nd6_init();
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  iff->iff_ifl = ifl;
  // The all-nodes group is let through before the family is attached; the failure path further
  // down takes it out again.
  if (int e = filter_update(ifd, ifl, 1, 48, kAllNodesMac, nullptr); e != 0) return e;
  int e = ENOENT;
  struct rtb *rtb = nd6_rtb(iff);
  if (rtb != nullptr) e = iff_attach(ifl, iff);
  if (e == 0 && ifl->ifl_mcast_users[1] != 0) {
    // The call runs with the user count at 0 and the saved count is put back whether it succeeds
    // or not, so an edit made to the count meanwhile does not last.
    uint16_t users = ifl->ifl_mcast_users[1];
    ifl->ifl_mcast_users[1] = 0;
    e = ip6_ifmulticast(rtb, iff, IFOP_ADD);
    ifl->ifl_mcast_users[1] = users;
    // The family was already attached when the multicast setup failed, so it is detached before
    // the filter entry is dropped below.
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
  // Set once the parameters are filled in and the family is linked, since this bit makes
  // nd6_ifinfo hand them out.
  iff->iff_uflags |= IFFU_ND6;
  return 0;
}

void nd6_iffdetach(iff_t *iff) {
  struct rtb *rtb = nd6_rtb(iff);
  if (rtb == nullptr) panic("nd6_iffdetach: NULL route table obtained \n");
  ifl_t *ifl = iff->iff_ifl;
  if (ifl != nullptr && ifl->ifl_mcast_users[1] != 0) {
    uint16_t users = ifl->ifl_mcast_users[1];
    // As in attach, the call sees a stand-alone value, here 1, and the real count is restored
    // afterwards.
    ifl->ifl_mcast_users[1] = 1;
    (void)ip6_ifmulticast(rtb, iff, IFOP_DELETE);
    ifl->ifl_mcast_users[1] = users;
  }
  (void)filter_update(device_of(iff), ifl, 3, 48, kAllNodesMac, nullptr);
  // Unlinking has to precede iff_detach, after which the family should no longer be reachable from
  // nd_family_list.
  if (iff->iff_uflags & IFFU_ND6) unlink(reinterpret_cast<struct nd6_iff *>(iff));
  iff->iff_uflags &= uint8_t(~IFFU_ND6);
  iff_detach(iff);
}

// Applies a level chosen by nd6_iffchange to one host route: 0 is up, 1 means the family alone is
// down, 2 means the unit or device is down. Levels 0 and 1 just change the route type, so learned
// neighbours survive them; level 2 also drops or resets neighbour entries. A route of a local
// address stops after the retype too, its next hop not being a neighbour.
int nd6_change_state(int level, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  struct rtb *rtb = nh != nullptr ? nd6_rtb(nh->rnh_iff) : nullptr;
  if (rtb == nullptr) panic("nd6_change_state: NULL route table obtained \n");
  rt_retype(rtb, rt, level == 0 ? kRttHost : kRttHostDown);
  if (level < 2 || !nd6_is_neighbor_type(nh)) return 0;
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  // With fewer than two references the neighbour goes together with its route. Otherwise the next
  // hop has to stay in place for its other users and is turned into an unresolved one below.
  if (nh->rnh_refcnt < 2) {
    nd6_free(nd, ND6_FREE_ROUTE);
    return 0;
  }
  nd6_remove_from_irb(nd);
  nd->nd_l2len = 0;
  nd->nd_state = ND6_LLINFO_NOSTATE;
  // The link address and state are already cleared, and a next hop that rejects needs no further
  // change.
  if (nh->rnh_type == RNH_REJECT) return 0;
  (void)nd6_flush(nd, 1);
  nh->rnh_type = RNH_REJECT;
  // Packets sent to this next hop from now on go to the waiting output routine instead of the old
  // MAC.
  nh->rnh_output = nd6_wait_output;
  const struct iff_procs *p = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_procs : nullptr;
  if (p != nullptr && p->driver_nh != nullptr && p->driver_nh(2, nh) != 0) return 0;
  rnh_change(nh);
  // Expiry is kept in seconds of uptime, the unit uptime() returns.
  nd->nd_expire = uptime() + uint32_t(nd6_delay);
  return 0;
}

int nd6_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2) {
  // Both states are taken before iff_flags is overwritten below; the routes are touched only when
  // they differ.
  const bool was_down = (iff->iff_flags & kFamilyDown) != 0, is_down = (flags & kFamilyDown) != 0;
  iff->iff_mtu = mtu;
  // The second word fills the upper half: flags2 of 1 and flags of 0x4 give 0x100000004.
  iff->iff_flags = uint64_t{flags2} << 32 | flags;
  struct rtb *rtb = nd6_rtb(iff);
  if (was_down != is_down && rtb != nullptr) {
    int level = 0;
    if (is_down) {
      const ifl_t *ifl = iff->iff_ifl;
      const ifd_t *ifd = device_of(iff);
      // Either low status bit on the unit or on the device makes this level 2; with neither, just
      // the family went down and the level is 1.
      level = (ifl != nullptr && (ifl->ifl_status & 0x3)) || (ifd != nullptr && (ifd->ifd_status & 0x3)) ? 2 : 1;
    }
    for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
      rtentry_t *subnet = subnet_route(a);
      if (subnet == nullptr) continue;
      // The subnet route gets type 10 when down and 7 when up, while its host routes switch
      // between 12 and 9 in nd6_change_state.
      rt_retype(rtb, subnet, level > 0 ? kRttIfDown : kRttIf);
      walk_clones(rtb, subnet, [level](rtentry_t *rt) { return nd6_change_state(level, rt); });
    }
  }
  iff_change(iff);
  return 0;
}

int nd6_rtchange(ifa_t *ifa, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  // Local next hops keep the address they belong to, and a next hop that already names this one
  // needs no update to the driver or the engines.
  if (nh == nullptr || nh->rnh_type == RNH_LOCAL || (nh->rnh_flags & 0x2) || nh->rnh_ifa == ifa) return 0;
  nh->rnh_ifa = ifa;
  const struct iff_procs *p = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_procs : nullptr;
  if (p != nullptr && p->driver_nh != nullptr) (void)p->driver_nh(2, nh);
  rnh_change(nh);
  return 0;
}

int nd6_rtdelete(rtentry_t *rt) {
  // Other next hops, such as those of local addresses, are left to their own owners, so this can
  // be run over a whole subnet.
  if (nd6_is_neighbor_type(rt->rt_nh)) nd6_free(reinterpret_cast<struct nd6nh *>(rt->rt_nh), ND6_FREE_ROUTE);
  return 0;
}

namespace {

// The unsolicited advertisement of a local address after the device's MAC
// changed: to all nodes, overriding, as a router when forwarding.
void advertise_new_mac(iff_t *iff, const uint8_t *addr) {
  if (!ip6_unsolicited_na) return;
  static const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Hands over the device's current MAC; the call that ends duplicate detection passes a null MAC
  // instead.
  nd6_na_output(iff, kAllNodes, addr, 0x20 | (ip6_forwarding ? 0x80 : 0), 1, ether_link::device_mac(device_of(iff)));
}

}  // namespace

int nd6_newaddr(iff_t *iff, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr) return 0;
  const struct iff_procs *p = iff->iff_procs;
  // A resolved neighbour has the device's MAC rewritten in its next hop, then the driver and the
  // engines are told. A local address is advertised instead, so that other nodes learn the new
  // MAC.
  if (nh->rnh_type == RNH_UNICAST) {
    const uint8_t *mac = ether_link::device_mac(device_of(iff));
    if (mac == nullptr) return 0;
    if (p != nullptr && p->setlocal != nullptr) p->setlocal(nh, mac);
    if (p != nullptr && p->driver_nh != nullptr) (void)p->driver_nh(2, nh);
    rnh_change(nh);
  } else if (nh->rnh_type == RNH_LOCAL) {
    advertise_new_mac(iff, reinterpret_cast<const uint8_t *>(rt->rt_prefix));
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
  // The group must start with the multicast byte 0xff, and fewer than 8 prefix bits would not even
  // fix that byte.
  if (plen < 8 || plen > 128 || g == nullptr || g[0] != 0xff) return EINVAL;
  if (op != 1 && op != 3) return EINVAL;
  uint8_t pattern[6] = {0x33, 0x33, 0, 0, 0, 0};
  uint16_t bits;
  if (plen == 128) {
    // An IPv6 group maps to 33 33 followed by its last four bytes: a group ending in ff 12 34 56
    // gives 33 33 ff 12 34 56.
    memcpy(pattern + 2, g + 12, 4);
    bits = 48;
  } else if (plen >= 96) {
    // The first 96 group bits do not appear in the MAC while 33 33 takes 16, hence plen - 96 + 16.
    // For a plen of 108 that is 28 bits: byte 3 is masked with 0xf0 and bytes 4 and 5 are cleared.
    bits = uint16_t(plen - 80);
    memcpy(pattern + 2, g + 12, 4);
    if (bits % 8 != 0) pattern[bits / 8] &= uint8_t(0xff << (8 - bits % 8));
    for (unsigned i = (bits + 7) / 8; i < 6; i++) pattern[i] = 0;
  } else {
    // A shorter prefix fixes none of the group bits a MAC carries, so the filter matches all of 33
    // 33.
    bits = 16;
  }
  return filter_update(device_of(iff), iff->iff_ifl, op, bits, pattern, nullptr);
}

int nd6_add_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl) {
  // Other media have no such filter to update, so the request counts as done.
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
    // Worked out in 64 bits so that a negative shift larger than the expiry ends at 0 instead of
    // wrapping to a far future time.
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
  // An unknown unit index ends here as well, since nd6_ifinfo returns NULL for a NULL family.
  if (nd == nullptr || !nd6_need_cache(iff)) return EINVAL;
  uint32_t out[2] = {in[0], 0};
  // A value of 0 only reads: the cases below store the current setting in the reply first and skip
  // the change.
  const uint32_t v = in[1];
  switch (which) {
    case param::retrans:
      out[1] = nd->ndi_retrans;
      if (v != 0) {
        // The setting is in milliseconds and expiry in seconds. Going from 1000 to 5000 moves
        // expiry by 4, while 1000 to 1500 divides down to 0 and moves nothing.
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
        // The shift uses the randomised times, already in seconds, not the base values: from 20 to
        // 35, reachable neighbours last 15 seconds longer.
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

// ---- the address requests of the family ----

namespace {

constexpr uint16_t kHostBits = 128, kMacBits = 48;
constexpr int kAnycastNh = 2;  // ifa_nh slot of the subnet-router anycast next hop
constexpr uint16_t kRtSolicited = 0x40;
const struct rtr_parameters kNdRtrParams = {0x80, 0x05, 0x01};
constexpr uint16_t kRtdOwnMac = 7;
constexpr uint16_t kIfaSecureNd = 0x800;  // the address takes part in secure ND
constexpr uint16_t kIfaMasterOnly = 0x100;  // a change only the master engine may make

// The route data of a local address with a MAC of its own, on its host
// route.
struct own_mac_rtd {
  // Must stay the first member: the route points at this header, and the code casts it back to the
  // whole struct after checking rtd_kind.
  struct rt_data om_data;
  uint16_t om_kind;
  uint16_t om_bits;
  uint8_t om_mac[6];
};

// Keeps the first plen bits and zeroes the rest. With 61 bits, byte 7 has 5 left and is masked
// with 0xf8. The output must not overlap the input, because it is cleared first.
void masked(const uint8_t *addr, uint16_t plen, uint8_t out[16]) {
  memset(out, 0, 16);
  for (uint16_t i = 0; i < 16 && i * 8 < plen; i++) {
    int bits = plen - i * 8;
    out[i] = static_cast<uint8_t>(addr[i] & (bits >= 8 ? 0xff : 0xff << (8 - bits)));
  }
}

void solicited_group(const uint8_t *addr, uint8_t out[16]) {
  static const uint8_t kHead[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
  memcpy(out, kHead, sizeof kHead);
  // An address ending in 12 34 56 gets the group ending in ff 12 34 56.
  memcpy(out + 13, addr + 13, 3);
}

rnh_t *nh_at(const ifa_t *ifa, int slot) { return static_cast<rnh_t *>(ifa->ifa_nh[slot]); }

// A next hop the request made, with its route.
void release_nh(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  // The route refers to the next hop, so it is removed before the next hop is let go.
  if (nh->rnh_rt != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  rnh_detach(nh);
}

bool prefix_covers(const uint8_t *prefix, uint16_t plen, const uint8_t *addr) {
  uint8_t a[16], b[16];
  masked(prefix, plen, a);
  masked(addr, plen, b);
  return memcmp(a, b, 16) == 0;
}

// A new preferred address of a subnet: its next hop names it, the driver
// and the engines hear of it, the neighbours under it follow.
int new_preferred(struct rtb *rtb, iff_t *iff, rnh_t *subnet, ifa_t *owner) {
  // Covers an address without a subnet and a subnet whose preferred address stays the same;
  // callers need not check for either.
  if (subnet == nullptr || owner == nullptr || subnet->rnh_ifa == owner) return 0;
  ifa_t *before = subnet->rnh_ifa;
  subnet->rnh_ifa = owner;
  const struct iff_procs *p = iff->iff_procs;
  if (p != nullptr && p->driver_nh != nullptr)
    if (int e = p->driver_nh(2, subnet); e != 0) {
      // On refusal the old name is put back before the engines or neighbours have heard of the new
      // one, so the caller sees the subnet unchanged.
      subnet->rnh_ifa = before;
      return e;
    }
  rnh_change(subnet);
  if (subnet->rnh_rt != nullptr)
    walk_clones(rtb, subnet->rnh_rt, [owner](rtentry_t *rt) { return nd6_rtchange(owner, rt); });
  return 0;
}

// Records what an add has made so far. A field is set once its step has succeeded, and undo_add
// reverses just the fields that are set, so a new step in ifa_add needs its own field or flag
// here.
struct add_state {
  struct in6_ifaddr *ia = nullptr;
  rnh_t *local = nullptr, *solicited = nullptr, *anycast = nullptr;
  rtentry_t *host = nullptr, *own = nullptr, *subnet = nullptr;
  bool mac_added = false, group_filtered = false;
  uint8_t mac[6] = {};
  uint8_t group[16] = {};
};

// Frees a host route's own-MAC data, the MAC first taken off the unit's
// filter when the unit is given.
void free_own_mac(rtentry_t *host, ifd_t *ifd, ifl_t *ifl) {
  struct rt_data *rd = host->rt_data;
  // The kind is checked because a host route may carry route data of another sort, which has to
  // stay.
  if (rd == nullptr || rd->rtd_kind != kRtdOwnMac) return;
  auto *om = reinterpret_cast<own_mac_rtd *>(rd);
  if (ifl != nullptr) (void)nd6_delete_mac(ifd, om->om_mac, ifl);
  host->rt_data = nullptr;
  free(om, M_RTDATA);
}

}  // namespace

// Returns a pointer into the host route's data, not a copy, so it must not be kept beyond the
// deletion of the address. NULL means that the address uses the device's MAC.
const uint8_t *nd6_ifa_virtual_mac(const ifa_t *ifa) {
  if (ifa == nullptr || !(ifa->ifa_flags & IN6_IFAF_OWN_LLADDR)) return nullptr;
  const rnh_t *local = static_cast<const rnh_t *>(ifa->ifa_nh[IN6_IFA_LOCAL_NH]);
  const rtentry_t *host = local != nullptr ? local->rnh_rt : nullptr;
  const struct rt_data *rd = host != nullptr ? host->rt_data : nullptr;
  if (rd == nullptr || rd->rtd_kind != kRtdOwnMac) return nullptr;
  return reinterpret_cast<const own_mac_rtd *>(rd)->om_mac;
}

namespace {

// A secure-ND link-local address takes its collision count (kept in both
// nibbles) and modifier from the routing-socket request being applied. A
// request that carries no record list is refused rather than trusted.
int read_snd_records(struct in6_ifaddr *ia, const uint8_t *local) {
  uint8_t col = 0, modifier[16];
  int has_col = 0, has_modifier = 0;
  if (rt_get_snd_tlvs_from_rtcb(&col, &has_col, modifier, &has_modifier) != 0) {
    kern_log(LOG_ERR, "%s: secure-ND address request without its records\n", "nd6_ifarequest");
    return EINVAL;
  }
  if (has_col) {
    // A count of 2 is stored as 0x22. When detection succeeds, nd6_dad_timer clears the low nibble
    // and leaves 0x20.
    ia->ia6_collisions = static_cast<uint8_t>((col & 0xf) << 4 | (col & 0xf));
    if (nd6_debug)
      kern_log(LOG_INFO, "%s: TLV:%d, has collision count %d for address:%s\n", "nd6_ifarequest", 0x9000001, col,
               ip6_sprintf(local));
  }
  if (has_modifier) {
    // The address owns this buffer; undo_add and ifa_delete free it.
    ia->ia6_modifier = static_cast<uint8_t *>(malloc(16, M_RTDATA, M_NOWAIT));
    if (ia->ia6_modifier == nullptr) return ENOMEM;
    memcpy(ia->ia6_modifier, modifier, 16);
  }
  return 0;
}

void undo_add(struct rtb *rtb, iff_t *iff, add_state &s) {
  ifl_t *ifl = iff->iff_ifl;
  // The subnet route goes first, while the address it was created with still exists.
  if (s.subnet != nullptr) rtr_delete(rtb, s.subnet);
  if (s.group_filtered) (void)nd6_mfilter(iff, 3, kHostBits, s.group);
  if (s.mac_added) (void)nd6_delete_mac(device_of(iff), s.mac, ifl);
  // Passing no unit leaves the filter alone, as the line above has already removed the MAC from
  // it.
  if (s.host != nullptr) free_own_mac(s.host, nullptr, nullptr);
  if (s.own != nullptr) rt_delete(rtb, s.own);
  if (s.local != nullptr) (void)in6_nhfree(s.local, iff);
  release_nh(rtb, s.solicited);
  release_nh(rtb, s.anycast);
  if (s.ia != nullptr) {
    // The modifier is a separate allocation and has to be freed while the address can still be
    // read.
    if (s.ia->ia6_modifier != nullptr) free(s.ia->ia6_modifier, M_RTDATA);
    in6_ifa_free(s.ia);
  }
}

int ifa_add(struct rtb *rtb, iff_t *iff, uint16_t dlen, const uint8_t *dst, const uint8_t *local, uint16_t maclen,
            const uint8_t *mac, uint16_t plen, uint16_t flags, ifa_t **out) {
  if (local == nullptr) return EINVAL;
  ifl_t *ifl = iff->iff_ifl;
  uint32_t ifindex = ifl->ifl_index;
  uint8_t prefix[16] = {};
  // The host bits are cleared here, so this same value serves as the subnet route's prefix and, at
  // full length, as the anycast address.
  if (dst != nullptr) masked(dst, dlen, prefix);
  // A subnet may not swallow the subnet of an address the family has.
  for (const ifa_t *a = iff->iff_addrs; a != nullptr && dst != nullptr; a = a->ifa_next) {
    uint8_t theirs[16];
    uint16_t their_len = 0;
    // A new /48 is refused when it contains a /64 already on the family. Equal lengths pass and
    // are handled as a shared subnet below.
    if (in6_ifa_subnet(a, theirs, &their_len) && dlen < their_len && prefix_covers(prefix, dlen, theirs))
      return EADDRNOTAVAIL;
  }
  rtentry_t *replace = nullptr;
  ifa_t *existing = nullptr;
  if (dst != nullptr) {
    // The unit's route to the local address: a neighbour entry there gives
    // way, another host route keeps it, a subnet route names the address
    // that holds the subnet (whose prefix length the new one must share).
    if (rtentry_t *cover = ip6_rtmatch(IP6_RTM_IFROUTE, local, ifindex, rtb)) {
      if (cover->rt_plen == kHostBits) {
        if (!nd6_is_neighbor_type(cover->rt_nh)) return EADDRINUSE;
        replace = cover;
      } else if (cover->rt_nh != nullptr) {
        for (ifa_t *a = iff->iff_addrs; a != nullptr && existing == nullptr; a = a->ifa_next)
          if (nh_at(a, IN6_IFA_SUBNET_NH) == cover->rt_nh) existing = a;
      }
    }
  }
  // Done before the allocation, so a refused address needs no undo.
  if (int e = in6_chkaddrs(IN6_IFCLASS_MULTIPOINT, existing, plen, dst != nullptr ? dlen : 0, dst, kHostBits, local,
                           false))
    return e;
  if (maclen != 0 && (maclen != kMacBits || mac == nullptr)) return ENOMEM;
  add_state s;
  if ((s.ia = in6_ifa_alloc()) == nullptr) return ENOMEM;
  ifa_t *ifa = &s.ia->ia_ifa;
  ifa->ifa_plen = plen;
  ifa->ifa_flags = static_cast<uint16_t>(flags & IN6_IFAF_REQUEST_MASK);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  ifa->ifa_iff = iff;
  // The records have to be read before the address enters the family, while undo_add can still
  // discard it.
  if ((ifa->ifa_flags & kIfaSecureNd) && in6_is_linklocal(local))
    if (int e = read_snd_records(s.ia, local); e != 0) return undo_add(rtb, iff, s), e;
  if (existing != nullptr) {
    // A further address in a subnet borrows the first one's next hop. The copied flag tells
    // whether the subnet is down and picks the type of the new host route below.
    ifa->ifa_nh[IN6_IFA_SUBNET_NH] = existing->ifa_nh[IN6_IFA_SUBNET_NH];
    ifa->ifa_flags = static_cast<uint16_t>(ifa->ifa_flags | (existing->ifa_flags & IN6_IFAF_ROUTE12));
  }
  int error = ENOMEM;
  if ((error = in6_nhlocal(local, iff, &s.local)) != 0) {
    // Makes sure undo_add does not free whatever the failed call left in the pointer.
    s.local = nullptr;
    undo_add(rtb, iff, s);
    return error;
  }
  error = ENOMEM;
  ifa->ifa_nh[IN6_IFA_LOCAL_NH] = s.local;
  solicited_group(local, s.group);
  s.solicited = nd6_nhalloc(RNH_RECEIVE, iff, s.group, kHostBits, RNH_LOCAL, IN6_IFA_SOLICITED_NH);
  if (s.solicited == nullptr) return undo_add(rtb, iff, s), ENOMEM;
  s.solicited->rnh_rtb_id = rtb->rtb_id;
  // The address's own host route on the unit, to its local next hop: route
  // type 12 while its subnet is down, else 9.
  s.own = rt_add(rtb, kHostBits, local, 0, (ifa->ifa_flags & IN6_IFAF_ROUTE12) ? kRttHostDown : kRttHost, ifindex, 0,
                 s.local, nullptr);
  if (s.own == nullptr) return undo_add(rtb, iff, s), ENOMEM;
  // An own MAC is kept on the local next hop's route.
  s.host = s.local->rnh_rt;
  if (s.host == nullptr) return undo_add(rtb, iff, s), ENOMEM;
  if (maclen == kMacBits) {
    memcpy(s.mac, mac, sizeof s.mac);
    if ((error = nd6_add_mac(device_of(iff), s.mac, ifl)) != 0) return undo_add(rtb, iff, s), error;
    // Noted directly after the filter accepted the MAC, so a failed allocation below takes it out
    // again.
    s.mac_added = true;
    ifa->ifa_flags |= IN6_IFAF_OWN_LLADDR;
  }
  if (s.mac_added) {
    auto *om = static_cast<own_mac_rtd *>(malloc(sizeof(own_mac_rtd), M_RTDATA, M_NOWAIT | M_ZERO));
    if (om == nullptr) return undo_add(rtb, iff, s), ENOMEM;
    om->om_data.rtd_kind = kRtdOwnMac;
    om->om_data.rtd_rt = s.host;
    om->om_kind = kRtdOwnMac;
    om->om_bits = kMacBits;
    memcpy(om->om_mac, s.mac, sizeof om->om_mac);
    s.host->rt_data = &om->om_data;
  }
  rtentry_t *grt = rt_add(rtb, kHostBits, s.group, 0, kRttIf, ifindex, 0, s.solicited, nullptr);
  if (grt == nullptr) return undo_add(rtb, iff, s), ENOMEM;
  grt->rt_xflags |= kRtSolicited;
  // From here release_nh removes the group's route along with its next hop.
  s.solicited->rnh_rt = grt;
  if ((error = nd6_mfilter(iff, 1, kHostBits, s.group)) != 0) return undo_add(rtb, iff, s), error;
  s.group_filtered = true;
  ifa->ifa_nh[IN6_IFA_SOLICITED_NH] = s.solicited;
  // The anycast address is the prefix with zero host bits. Lengths 127 and 128 get none, and
  // neither does a subnet for which the lookup already finds one.
  if (dst != nullptr && dlen < 127 && ip6_rtmatch_sraddr(iff, prefix) == nullptr) {
    s.anycast = nd6_nhalloc(RNH_RECEIVE, iff, prefix, kHostBits, RNH_LOCAL, 6);
    if (s.anycast == nullptr) return undo_add(rtb, iff, s), ENOMEM;
    s.anycast->rnh_ifa = ifa;
    rtentry_t *art = rt_add(rtb, kHostBits, prefix, 0, kRttIf, ifindex, 0, s.anycast, nullptr);
    if (art == nullptr) return undo_add(rtb, iff, s), ENOMEM;
    s.anycast->rnh_rt = art;
    ifa->ifa_nh[kAnycastNh] = s.anycast;
  } else {
    kern_log(LOG_INFO, "Subnet router anycast address not added for interface address %s prefix length %d",
             ip6_sprintf(local), dlen);
  }
  // Made just for the first address of a subnet; later ones took over the next hop above.
  // Destinations without a host route are passed to nd6_resolve.
  if (existing == nullptr && dst != nullptr && dlen != 0) {
    s.subnet = rtr_add(rtb, dlen, prefix, ifindex, kRttIf, 0, ifa, &kNdRtrParams, nd6_resolve, nullptr);
    if (s.subnet == nullptr) return undo_add(rtb, iff, s), ENOMEM;
    ifa->ifa_nh[IN6_IFA_SUBNET_NH] = s.subnet->rt_nh;
  }
  // Left until the new routes are in, so the failure returns above come before it. The type is
  // tested again because the cast depends on it.
  if (replace != nullptr && nd6_is_neighbor_type(replace->rt_nh))
    nd6_free(reinterpret_cast<struct nd6nh *>(replace->rt_nh), ND6_FREE_ROUTE);
  ifa_t *owner = in6_ifaadd(iff, ifa);
  // This is the last step that can fail. The address is already listed by then, so in6_ifadelete
  // has to take it off before undo_add frees it.
  if (int e = new_preferred(rtb, iff, nh_at(ifa, IN6_IFA_SUBNET_NH), owner); e != 0) {
    // The driver refused the subnet's new preferred address: the address
    // is not made.
    (void)in6_ifadelete(iff, ifa);
    undo_add(rtb, iff, s);
    return e;
  }
  // An address with its own MAC, or without a subnet, is usable immediately. The others wait for
  // detection, and the tentative bit must be set first because nd6_dad_start turns away an address
  // without it. Starting detection last means undo_add never has one to cancel.
  if (!(ifa->ifa_flags & IN6_IFAF_OWN_LLADDR) && dst != nullptr && dlen != 0) {
    s.ia->ia6_state |= IN6_IFF_TENTATIVE;
    s.ia->ia6_preferred = s.ia->ia6_valid = 0xffffffffu;
    nd6_dad_start(ifa, 2 * hz);
  }
  *out = ifa;
  return 0;
}

int ifa_delete(struct rtb *rtb, iff_t *iff, const uint8_t *local, uint16_t llen) {
  if (local == nullptr || llen != kHostBits) return EINVAL;
  ifl_t *ifl = iff->iff_ifl;
  // The address's own host route on the unit names its local next hop,
  // which a record of the family uses.
  rtentry_t *own = ip6_rtfind(local, kRttHostDown * 16 + kRttHost, ifl->ifl_index, 0, 0, rtb);
  rnh_t *lnh = own != nullptr ? own->rt_nh : nullptr;
  ifa_t *ifa = nullptr;
  for (ifa_t *a = iff->iff_addrs; a != nullptr && ifa == nullptr && lnh != nullptr && lnh->rnh_type == RNH_LOCAL;
       a = a->ifa_next)
    if (nh_at(a, IN6_IFA_LOCAL_NH) == lnh) ifa = a;
  if (ifa == nullptr) {
    kern_log(LOG_ERR, "%s: could not find ifa to delete", "nd6_ifarequest");
    return EINVAL;
  }
  // The MAC leaves the unit's filter and its data is freed while the local next hop's route is
  // still there to lead to it.
  if (rtentry_t *host = lnh->rnh_rt) free_own_mac(host, device_of(iff), ifl);
  rt_delete(rtb, own);
  rnh_t *subnet = nh_at(ifa, IN6_IFA_SUBNET_NH);
  // The address leaves the list here but its memory stays valid until the end, as the steps below
  // still read its slots.
  ifa_t *owner = in6_ifadelete(iff, ifa);
  if (subnet != nullptr) {
    ifa_t *other = nullptr, *plain = nullptr;
    for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
      if (a != ifa && nh_at(a, IN6_IFA_SUBNET_NH) == subnet) {
        if (other == nullptr) other = a;
        // An address on the device's own MAC is chosen as successor before one with a separate
        // MAC; other is the fallback when all that remain have one.
        if (plain == nullptr && !(a->ifa_flags & IN6_IFAF_OWN_LLADDR)) plain = a;
      }
    if (other == nullptr) {
      if (rtentry_t *srt = subnet->rnh_rt) {
        // The last address of the subnet is going, so the neighbours under it are removed before
        // the subnet route they hang from.
        walk_clones(rtb, srt, [](rtentry_t *rt) { return nd6_rtdelete(rt); });
        rtr_delete(rtb, srt);
      }
    } else if (owner != nullptr && owner != ifa) {
      (void)new_preferred(rtb, iff, subnet, owner);
    } else if (plain == nullptr || subnet->rnh_ifa == ifa) {
      (void)new_preferred(rtb, iff, subnet, plain != nullptr ? plain : other);
    }
  }
  (void)nd6_intf_del_learntnh(local, nullptr, 0);
  // Cancels a pending callout and drops the entry, both of which hold a pointer to this address.
  nd6_dad_delete(ifa);
  uint8_t group[16];
  solicited_group(local, group);
  (void)nd6_mfilter(iff, 3, kHostBits, group);
  release_nh(rtb, nh_at(ifa, IN6_IFA_SOLICITED_NH));
  release_nh(rtb, nh_at(ifa, kAnycastNh));
  auto *ia = reinterpret_cast<struct in6_ifaddr *>(ifa);
  if (ia->ia6_modifier != nullptr) free(ia->ia6_modifier, M_RTDATA);
  ia->ia6_modifier = nullptr;
  (void)in6_nhfree(nh_at(ifa, IN6_IFA_LOCAL_NH), iff);
  // Comes last, after the next hops reached through its slots have been released.
  in6_ifa_free(ia);
  return 0;
}

int ifa_change(iff_t *iff, const uint8_t *local, uint16_t llen, uint16_t flags) {
  if (local == nullptr) return EINVAL;
  ifa_t *ifa = in6_ifaget(iff, nullptr, 0, local, llen);
  if (ifa == nullptr) return ENOENT;
  // A replica engine acts on nothing but 0x200 newly set, the bit mark_duplicated sets on an
  // address, and ignores the other flag changes.
  if (qrv_cap_p->replica) {
    if ((flags & 0x200) && !(ifa->ifa_flags & 0x200)) nd6_dad_duplicated(ifa);
    return 0;
  }
  rnh_t *subnet = nh_at(ifa, IN6_IFA_SUBNET_NH);
  if (subnet == nullptr) return ENOENT;
  if ((flags & kIfaMasterOnly) && !rt_is_master()) return EOPNOTSUPP;
  uint16_t want = static_cast<uint16_t>(flags & IN6_IFAF_REQUEST_MASK);
  // Asking for the flags already set succeeds without a new owner election or a notification.
  if (want == (ifa->ifa_flags & IN6_IFAF_REQUEST_MASK)) return 0;
  // Bits outside the request mask belong to the kernel's own bookkeeping and keep their values.
  ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~IN6_IFAF_REQUEST_MASK) | want);
  ifa_t *owner = in6_ifachangef(iff, ifa);
  struct rtb *rtb = nd6_rtb(iff);
  // The flags may have changed which address is preferred; new_preferred does nothing if the
  // subnet already names the owner.
  if (rtb != nullptr) (void)new_preferred(rtb, iff, subnet, owner);
  ifa_changed(ifa);
  return 0;
}

}  // namespace

extern "C" int nd6_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t,
                              void *, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen,
                              uint16_t flags, ifa_t **out) {
  // Cleared before the checks, so a caller that gets an error does not read a stale address.
  if (out != nullptr) *out = nullptr;
  if (len5 != 0 || p5 != nullptr) return EINVAL;
  struct rtb *rtb = nd6_rtb(iff);
  if (rtb == nullptr) return ENOENT;
  // The lengths are in bits. Bounding them here lets the masking and comparing below stay within
  // 16 bytes.
  if (len1 > kHostBits || len2 > kHostBits) return EINVAL;
  // A zero length means that the argument is absent, whatever the pointer holds; for an add
  // without a destination, no subnet is made.
  const auto *dst = len1 != 0 ? static_cast<const uint8_t *>(p1) : nullptr;
  const auto *local = len2 != 0 ? static_cast<const uint8_t *>(p2) : nullptr;
  ifa_t *found = nullptr;
  switch (op) {
    case IFOP_ADD:
      // A new address has to be handed back to the caller, so an add insists on the pointer while
      // the lookups accept NULL.
      if (out == nullptr) return EINVAL;
      return ifa_add(rtb, iff, len1, dst, local, len4, static_cast<const uint8_t *>(p4), plen, flags, out);
    case IFOP_CHANGE: return ifa_change(iff, local, len2, flags);
    case IFOP_DELETE: return ifa_delete(rtb, iff, local, len2);
    case IFOP_GET:
    case IFOP_GETNEXT:
      found = op == IFOP_GET ? in6_ifaget(iff, dst, len1, local, len2) : in6_ifagetnext(iff, dst, len1, local, len2);
      if (out != nullptr) *out = found;
      return found != nullptr ? 0 : ENOENT;
    default: return EOPNOTSUPP;
  }
}
