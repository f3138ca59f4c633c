// The source address and hop limit of an IPv6 socket's packets. The
// source is the bound address, the one the packet-info option names, an
// address of the unit a link-scope destination is reached on, or the
// address behind the forwarding next hop of the destination's route,
// followed through table next hops.

#include "net/if_var.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

int ip6_defhlim = 64;

namespace {

constexpr int kMatchUsable = 1, kMatchIfRoute = 5;
constexpr int kMaxTableHops = 16;

int table_id(uint16_t index) { return index != 0 ? index : IN_RTB_NO_ID; }

const uint8_t *fail(int *errorp, int error) {
  *errorp = error;
  return nullptr;
}

// Whether a link-local source may leave towards the destination: only
// within a scope not smaller than the destination's.
const uint8_t *checked(const uint8_t *a, const uint8_t *dst, int *errorp) {
  if (a == nullptr) return fail(errorp, EADDRNOTAVAIL);
  if (in6_is_unspecified(a)) return fail(errorp, EHOSTUNREACH);
  if (in6_is_linklocal(a) && scope6_in6_cmp_scope(a, dst) < 0) return fail(errorp, EHOSTUNREACH);
  return a;
}

}  // namespace

const uint8_t *in6_selectsrc(const struct sockaddr_in6 *dstsock, struct inpcb *inp, struct ip6_pktopts *opts,
                             int *errorp, uint16_t table_index) {
  *errorp = 0;
  const uint8_t *dst = dstsock->sin6_addr.s6_addr;
  if (opts == nullptr && inp != nullptr) opts = in6p(inp)->outputopts.p;
  if (inp != nullptr && !in6_is_unspecified(in6p_laddr(inp))) return in6p_laddr(inp);
  uint32_t ifindex = inp != nullptr ? inp->bound_ifl : 0;
  if (opts != nullptr && !in6_is_unspecified(opts->ip6po_pktinfo_addr)) {
    struct rtb *rtb = in_rtb_lookup(AF_INET6_CODE, inp, ifindex, table_id(table_index), 0);
    rtentry_t *rt = rtb != nullptr ? ip6_rtmatch(kMatchUsable, opts->ip6po_pktinfo_addr, 0, rtb) : nullptr;
    if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL &&
        scope6_in6_cmp_scope(opts->ip6po_pktinfo_addr, dst) >= 0)
      return opts->ip6po_pktinfo_addr;
  }
  if (opts != nullptr && opts->ip6po_ifindex != 0) {
    const uint8_t *a = in6_getsrc(in_ifl_family(AF_INET6_CODE, opts->ip6po_ifindex), dst);
    return a != nullptr ? a : fail(errorp, EADDRNOTAVAIL);
  }
  const bool mcast = in6_is_multicast(dst), linklocal = in6_is_linklocal(dst);
  if (linklocal || mcast) {
    iff_t *fam = nullptr;
    if (ifindex != 0) {
      fam = in_ifl_family(AF_INET6_CODE, ifindex);
      if (fam == nullptr) return fail(errorp, ENXIO);
    } else if (mcast && dst[1] == 0x01) {
      ifl_t *lo = lodev != nullptr ? ifl_find(lodev, 0) : nullptr;
      fam = lo != nullptr ? in_ifl_family(AF_INET6_CODE, lo->ifl_index) : nullptr;
      if (fam == nullptr) return fail(errorp, EADDRNOTAVAIL);
    }
    if (fam != nullptr) {
      const uint8_t *a = in6_getsrc(fam, dst);
      return a != nullptr ? a : fail(errorp, EADDRNOTAVAIL);
    }
  }
  struct socket *so = inp != nullptr ? inp->socket : nullptr;
  const bool dontroute = so != nullptr && (so->so_options & SO_DONTROUTE);
  struct rtb *rtb = in_rtb_lookup(AF_INET6_CODE, inp, ifindex, table_id(table_index),
                                  inp != nullptr ? tcp_pcb_arrival_ifl(inp) : 0);
  rtentry_t *rt = nullptr;
  if (!mcast) {
    rt = inp != nullptr ? inp->route : nullptr;
    if (rt == nullptr && rtb != nullptr)
      rt = ip6_rtmatch(dontroute || linklocal ? kMatchIfRoute : kMatchUsable, dst, ifindex, rtb);
    if (so != nullptr && (so->so_options & SO_TABLE_SRCADDR)) {
      if (rtb == nullptr || rtb->rtb_addr == nullptr) return fail(errorp, EADDRNOTAVAIL);
      return checked(reinterpret_cast<const struct sockaddr_in6 *>(rtb->rtb_addr)->sin6_addr.s6_addr, dst, errorp);
    }
  } else if (ifindex == 0) {
    // The table's multicast unit is that of its primary family, as the
    // unit choice of raw and UDP output (in6_get_dstif) takes it.
    struct rtb *def = rtb != nullptr ? rtb : lr_get_default_rtb(0, AF_INET6_CODE);
    iff_t *fam = def != nullptr ? *rtb_primary_iff(def) : nullptr;
    if (fam != nullptr && fam->iff_ifl != nullptr) {
      ifindex = fam->iff_ifl->ifl_index;
      if (inp != nullptr) inp->bound_ifl = ifindex;
    }
  }
  rnh_t *nh = rt != nullptr ? rt_get_final_nexthop(rt, 1, nullptr, rtb) : nullptr;
  for (int hops = 0; nh != nullptr && nh->rnh_type == RNH_TABLE; hops++) {
    if (hops == kMaxTableHops) return fail(errorp, EHOSTUNREACH);
    rtb = reinterpret_cast<struct rnh_table *>(nh)->rnht_rtb;
    rt = rtb != nullptr ? ip6_rtmatch(dontroute || linklocal ? kMatchIfRoute : kMatchUsable, dst, ifindex, rtb)
                        : nullptr;
    if (rt == nullptr) return fail(errorp, EHOSTUNREACH);
    nh = rt_get_final_nexthop(rt, 1, nullptr, rtb);
  }
  if (rtb == nullptr) return fail(errorp, EADDRNOTAVAIL);
  return checked(in6_primary(rtb, nh, ifindex, 0, dontroute, dst), dst, errorp);
}

int in6_selecthlim(const struct inpcb *inp, uint32_t ifl_index) {
  if (inp != nullptr && in6p(inp)->hlim >= 0) return in6p(inp)->hlim;
  iff_t *fam = ifl_index != 0 ? in_ifl_family(AF_INET6_CODE, ifl_index) : nullptr;
  if (nd6_need_cache(fam)) {
    // Set by configuration or, while that keeps the default, learnt from
    // router advertisements.
    const struct nd_ifinfo *nd = nd6_ifinfo(fam);
    if (nd != nullptr && nd->ndi_chlim != 0) return nd->ndi_chlim;
  }
  return ip6_defhlim;
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, hlim, CTLFLAG_RW, &ip6_defhlim, 0, "Default hop limit");
