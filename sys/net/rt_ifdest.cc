// Interface-destination requests. A daemon that learns the state of a
// point-to-point peer flips the address's destination route between its two
// types, and with it the interface routes beneath it on the same unit and
// the flag of every address that shares the destination; it also reads the
// addresses by destination, one destination group after another.

#include "net/rt_ifdest.h"

#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netrtsock/rts_if_ifstate.h"
#include "sys/errno.h"

namespace {

constexpr int kOpChange = 2, kOpGet = 4, kOpGetNext = 5;
constexpr uint8_t kAfMax = 61, kAfInet6 = 28;
constexpr uint8_t kRtIfaddr = 7, kRtIfaddrOn = 10, kRtIfdest = 9, kRtIfdestOn = 12;

// The route's prefix read through the route layer's accessors, which the
// interface layer's readers of routes also use. Only the prefix's bits are
// compared: routes keep their prefixes masked, so a request naming the
// destination by an address inside it still finds it.
bool same_prefix(const rtentry_t *rt, uint16_t plen, const uint8_t *bytes) {
  auto *route = const_cast<rtentry_t *>(rt);
  if (rt == nullptr || rt_route_plen(route) != plen) return false;
  const uint8_t *p = rt_route_prefix(route);
  if (p == nullptr) return plen == 0;
  unsigned whole = plen / 8u;
  if (whole != 0 && __builtin_memcmp(p, bytes, whole) != 0) return false;
  if (plen % 8 == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff00u >> (plen % 8));
  return (p[whole] & mask) == (bytes[whole] & mask);
}

// Two addresses are of one destination group when their destination routes
// name the same prefix.
bool same_group(const ifa_t *a, const ifa_t *b) {
  rtentry_t *ra = ifa_dest_route(a), *rb = ifa_dest_route(b);
  return ra != nullptr && rb != nullptr && rt_route_prefix(ra) != nullptr &&
         same_prefix(rb, static_cast<uint16_t>(rt_route_plen(ra)), rt_route_prefix(ra));
}

int find_family(uint32_t ifl_index, uint16_t ifd_index, uint8_t namelen, const char *name, uint32_t unit,
                uint8_t af, iff_t **out) {
  if (ifl_index != 0) {
    *out = rt_iff_lookup(af, ifl_index);
    if (*out != nullptr) return 0;
    return rt_ifl_exists(ifl_index) ? EAFNOSUPPORT : ENOENT;
  }
  ifd_t *ifd = ifd_index != 0 ? ifd_lookup_index(ifd_index) : name != nullptr ? ifd_find(name, namelen) : nullptr;
  if (ifd == nullptr) return ENOENT;
  ifl_t *ifl = ifl_find(ifd, unit);
  if (ifl == nullptr) return ENOENT;
  *out = rt_iff_lookup(af, ifl->ifl_index);
  return *out != nullptr ? 0 : EAFNOSUPPORT;
}

void change_state(iff_t *iff, ifa_t *ifa, uint32_t state) {
  bool on = state & RT_IFDEST_STATE_ON;
  rtentry_t *rt = ifa_dest_route(ifa);
  struct rtb *rtb = rt_table_get(iff->iff_af, ifa->ifa_rtb_id);
  if (rtb != nullptr) {
    rt_retype(rtb, rt, on ? kRtIfaddrOn : kRtIfaddr);
    rt_ifdest_state_req req = {rtb, state};
    (void)rtb->rtb_ops->rn_walk(rtb, rt, RNW_IFROUTES, rt->rt_ifindex, nullptr, rt_change_ifdest_state, &req);
  }
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    if (!same_group(ifa, a)) continue;
    if (on)
      a->ifa_flags |= IFAF_IFDEST_ON;
    else
      a->ifa_flags &= static_cast<uint16_t>(~IFAF_IFDEST_ON);
    if (iff->iff_af == kAfInet6) in6_rt_ifdest_request_ifa(a, rtb, state);
    rts_ifa_ifstate_change(a, 0);
  }
}

}  // namespace

rtentry_t *ifa_dest_route(const struct ifa *ifa) {
  return ifa->ifa_nh[0] != nullptr ? static_cast<rtentry_t *>(rt_nh_route(ifa->ifa_nh[0])) : nullptr;
}

int rt_change_ifdest_state(void *arg, rtentry_t *rt) {
  auto *req = static_cast<rt_ifdest_state_req *>(arg);
  if (rt->rt_type == kRtIfdest || rt->rt_type == kRtIfdestOn)
    rt_retype(req->rdr_rtb, rt, (req->rdr_state & RT_IFDEST_STATE_ON) ? kRtIfdestOn : kRtIfdest);
  return 0;
}

int rt_ifdest_request(int op, uint32_t ifl_index, uint16_t ifd_index, uint8_t namelen, const char *name,
                      uint32_t unit, uint8_t af, uint32_t state, uint16_t dlen, const uint8_t *dest,
                      struct ifa **out) {
  *out = nullptr;
  if (af < 1 || af > kAfMax) return EINVAL;
  iff_t *iff = nullptr;
  if (int error = find_family(ifl_index, ifd_index, namelen, name, unit, af, &iff)) return error;
  ifa_t *ifa = nullptr;
  if (dlen == 0) {
    if (op != kOpGetNext) return EINVAL;
    ifa = iff->iff_addrs;
    if (ifa == nullptr) return ENOENT;
    *out = ifa;
    return 0;
  }
  if (dest == nullptr) return EINVAL;
  for (ifa_t *a = iff->iff_addrs; a != nullptr && ifa == nullptr; a = a->ifa_next)
    if (same_prefix(ifa_dest_route(a), dlen, dest)) ifa = a;
  if (ifa == nullptr) return ENOENT;
  switch (op) {
    case kOpChange:
      change_state(iff, ifa, state);
      *out = ifa;
      return 0;
    case kOpGet:
      *out = ifa;
      return 0;
    case kOpGetNext:
      for (ifa_t *a = ifa->ifa_next; a != nullptr; a = a->ifa_next)
        if (ifa_dest_route(a) != nullptr && !same_group(ifa, a)) {
          *out = a;
          return 0;
        }
      return ENOENT;
    default: return EOPNOTSUPP;
  }
}

// No layer of this system gives a route a secondary prefix record, so an
// address's local route never refers to one and address messages carry
// that prefix empty.
const uint8_t *rt_route_secondary_prefix(void *, unsigned *plen) {
  *plen = 0;
  return nullptr;
}
