// The address requests of IPv6 families on ATM and frame-relay units, and
// the static neighbour routes of their multipoint units: an address with
// a destination gets the subnet's next hop and interface route (rejecting
// on multipoint units, the family's header on point-to-point ones), shares
// them with the other addresses of the subnet, and takes the neighbours
// under the subnet along when it goes.

#include "netinet6/in6_circuit.h"

#include "net/if_family.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in_pseudo.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_lookup.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/socket.h"

namespace {

// Serves add, delete, get and get-next requests for the IPv6 addresses of a circuit unit and keeps
// the subnet routes in step with them. in6_circuit_ifarequest checks the request, finds the
// routing table and hands over to ifa_add or ifa_delete; what depends on the link goes through the
// in6_circuit_ops callbacks. Addresses of one subnet hold the same next hop pointer, and sharers
// are found by scanning iff_addrs. The next hop's rnh_ifa must name an address that still exists,
// so new_owner moves it when the holder leaves.
constexpr uint8_t kRttIf = 7, kRttHost = 9, kRttHostDown = 12;
constexpr uint16_t kIfaRequestFlags = 0x0d03;
constexpr uint16_t kHostBits = 128;

ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }

}  // namespace

bool in6_circuit_multipoint(const ifl_t *ifl) { return (ifl->ifl_status & IFLS_P2P) == 0; }

int in6_circuit_output_refused(const iff_t *iff) {
  // Each step may be null, and a family without a unit or device counts as down.
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr) return ENETDOWN;
  if (ifd->ifd_flags & IFDF_TXBLOCKED) return ENOBUFS;
  if ((ifd->ifd_status & 0xb) || (ifl->ifl_status & 0x3)) return ENETDOWN;
  return 0;
}

bool in6_circuit_is_neighbour(const struct in6_circuit_ops *ops, const rtentry_t *rt) {
  return rt->rt_plen == kHostBits && (rt->rt_type == kRttHost || rt->rt_type == kRttHostDown) &&
         rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_UNICAST && rt->rt_nh->rnh_output == ops->co_output;
}

rtentry_t *in6_circuit_host_route(struct rtb *rtb, const uint8_t *addr, uint32_t ifindex) {
  // The lookup can answer with a shorter covering prefix, so the length test makes this an exact
  // match. The next hop is not looked at, which is why ifa_add also asks in6_circuit_is_neighbour.
  rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, kHostBits, addr, 0);
  return rt != nullptr && rt->rt_plen == kHostBits && rt->rt_ifindex == ifindex &&
                 (rt->rt_type == kRttHost || rt->rt_type == kRttHostDown)
             ? rt
             : nullptr;
}

bool in6_circuit_group_has_local(iff_t *iff, const rnh_t *subnet, const uint8_t *addr) {
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    // ifa_add passes the covering route's next hop; when that route has none, the whole family is
    // compared.
    if (subnet != nullptr && a->ifa_nh[IN6_IFA_SUBNET_NH] != subnet) continue;
    const uint8_t *l = in6_ifa_local(a);
    if (l != nullptr && memcmp(l, addr, 16) == 0) return true;
  }
  return false;
}


namespace {

// Every /128 route of the unit under a subnet route.
struct host_walk {
  const struct in6_circuit_ops *ops;
  rtentry_t *subnet;
  // arg must have the type fn casts it to: the ifl_t for rtdelete_cb, the new holder's ifa_t for
  // rtchange_cb.
  void (*fn)(const struct in6_circuit_ops *ops, void *arg, rtentry_t *rt);
  void *arg;
};
int host_walk_step(void *arg, rtentry_t *rt) {
  auto *w = static_cast<host_walk *>(arg);
  // The subnet route may itself be a /128 and is passed over. fn may delete rt, so nothing here
  // reads it afterwards.
  if (rt != w->subnet && in6_circuit_is_neighbour(w->ops, rt)) w->fn(w->ops, w->arg, rt);
  return 0;
}
void walk_neighbours(const struct in6_circuit_ops *ops, struct rtb *rtb, rtentry_t *subnet, uint32_t ifindex,
                     void (*fn)(const struct in6_circuit_ops *, void *, rtentry_t *), void *arg) {
  host_walk w = {ops, subnet, fn, arg};
  (void)rtb->rtb_ops->rn_walk(rtb, subnet, RNW_IFROUTES, ifindex, nullptr, host_walk_step, &w);
}
void rtdelete_cb(const struct in6_circuit_ops *ops, void *arg, rtentry_t *rt) {
  ops->co_rtdelete(static_cast<ifl_t *>(arg), rt);
}
void rtchange_cb(const struct in6_circuit_ops *ops, void *arg, rtentry_t *rt) {
  ops->co_rtchange(static_cast<ifa_t *>(arg), rt);
}


// Copies the first plen bits and zeroes the rest. With plen 20, bytes 0 and 1 are copied whole,
// byte 2 has 4 bits left and is masked with 0xf0, and the loop stops at byte 3 because 24 is not
// below 20.
void masked(const uint8_t *addr, uint16_t plen, uint8_t out[16]) {
  memset(out, 0, 16);
  for (uint16_t i = 0; i < 16 && i * 8 < plen; i++) {
    int bits = plen - i * 8;
    out[i] = static_cast<uint8_t>(addr[i] & (bits >= 8 ? 0xff : 0xff << (8 - bits)));
  }
}

rnh_t *subnet_nh(const ifa_t *a) { return static_cast<rnh_t *>(a->ifa_nh[IN6_IFA_SUBNET_NH]); }

// The address of the family whose subnet route is the prefix.
ifa_t *group_of(const iff_t *iff, uint16_t dlen, const uint8_t prefix[16]) {
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    rnh_t *d = subnet_nh(a);
    // Compares up to the byte holding the last prefix bit, 3 bytes for a /20, which relies on the
    // caller having masked the prefix.
    if (d != nullptr && d->rnh_rt != nullptr && d->rnh_rt->rt_plen == dlen &&
        memcmp(d->rnh_rt->rt_prefix, prefix, (dlen + 7u) / 8u) == 0)
      return a;
  }
  return nullptr;
}

bool shares(const iff_t *iff, const ifa_t *except, const rnh_t *nh) {
  for (const ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
    if (a != except && nh != nullptr && a->ifa_nh[IN6_IFA_SUBNET_NH] == nh) return true;
  return false;
}

void release_nh(const struct in6_circuit_ops *ops, struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  // The route refers to the next hop, so it goes before the next hop is freed.
  if (nh->rnh_rt != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  ops->co_nhfree(nh);
}

// A new holder of the subnet: its next hop names it, and on multipoint
// units so do the neighbours under it.
void new_owner(const struct in6_circuit_ops *ops, struct rtb *rtb, iff_t *iff, rnh_t *dest, ifa_t *owner) {
  // Ends here when the holder is unchanged, as when ifa_add has just made the next hop for that
  // same address.
  if (dest == nullptr || owner == nullptr || dest->rnh_ifa == owner) return;
  if (in6_circuit_multipoint(unit_of(iff)) && dest->rnh_rt != nullptr)
    walk_neighbours(ops, rtb, dest->rnh_rt, unit_of(iff)->ifl_index, rtchange_cb, owner);
  dest->rnh_ifa = owner;
  rnh_change(dest);
}

int ifa_add(const struct in6_circuit_ops *ops, struct rtb *rtb, iff_t *iff, uint16_t dlen, const uint8_t *dst, uint16_t llen, const uint8_t *local,
            uint16_t plen, uint16_t flags, ifa_t **out) {
  ifl_t *ifl = unit_of(iff);
  bool mp = in6_circuit_multipoint(ifl);
  uint32_t ifindex = ifl->ifl_index;
  uint8_t prefix[16] = {};
  if (dst != nullptr) masked(dst, dlen, prefix);
  // A /128 destination needs a route of its own, so an existing /128 in the table refuses it,
  // whatever unit or type that route has.
  if (dst != nullptr && dlen == kHostBits) {
    rtentry_t *have = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, kHostBits, prefix, 0);
    if (have != nullptr && have->rt_plen == kHostBits) return EADDRINUSE;
  } else if (dst != nullptr && local != nullptr) {
    if (rtentry_t *cover = ip6_rtmatch(IP6_RTM_IFROUTE, local, ifindex, rtb)) {
      // A /128 through a unicast next hop passes this test: it may be a static neighbour, which is
      // removed further down once the address is sure to be added.
      if (cover->rt_plen == kHostBits && (cover->rt_nh == nullptr || cover->rt_nh->rnh_type != RNH_UNICAST))
        return EADDRINUSE;
      if (in6_circuit_group_has_local(iff, cover->rt_nh, local)) return EADDRINUSE;
    }
  }
  ifa_t *group = dst != nullptr ? group_of(iff, dlen, prefix) : nullptr;
  // Runs before anything is allocated, so a refusal has nothing to undo.
  if (int e = in6_chkaddrs(mp ? IN6_IFCLASS_MULTIPOINT : IN6_IFCLASS_P2P, group, plen, dlen, dst, llen, local, false))
    return e;
  struct in6_ifaddr *ia = in6_ifa_alloc();
  if (ia == nullptr) return ENOMEM;
  ifa_t *ifa = &ia->ia_ifa;
  ifa->ifa_plen = plen;
  // Request bits outside the mask are dropped silently: 0xffff is stored as 0x0d03.
  ifa->ifa_flags = static_cast<uint16_t>(flags & kIfaRequestFlags);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  ifa->ifa_iff = iff;
  rnh_t *lnh = nullptr;
  if (local != nullptr) {
    if (int e = in6_nhlocal(local, iff, &lnh)) {
      in6_ifa_free(ia);
      return e;
    }
    ifa->ifa_nh[IN6_IFA_LOCAL_NH] = lnh;
  }
  // The subnet already has its route, so the new address takes over the next hop pointer and the
  // group's IN6_IFAF_ROUTE12 bits.
  if (group != nullptr) {
    ifa->ifa_flags = static_cast<uint16_t>(ifa->ifa_flags | (group->ifa_flags & IN6_IFAF_ROUTE12));
    ifa->ifa_nh[IN6_IFA_SUBNET_NH] = group->ifa_nh[IN6_IFA_SUBNET_NH];
  } else if (dst != nullptr) {
    rnh_t *nh = ops->co_nhalloc(mp ? RNH_REJECT : RNH_UNICAST, iff, prefix, dlen, in_pseudo::ifa_dest_index());
    rtentry_t *rt = nullptr;
    if (nh != nullptr) {
      // The next hop gets its address, output and header before rt_add puts a route to it in the
      // table.
      nh->rnh_ifa = ifa;
      if (!mp) {
        nh->rnh_output = ops->co_output;
        ops->co_p2p_dest(iff, nh);
      }
      rt = rt_add(rtb, dlen, prefix, 0, kRttIf, ifindex, 0, nh, nullptr);
    }
    // Reached with a null rt when either the next hop or the route could not be made. The address
    // is not on the family's list yet, so freeing the pieces is enough.
    if (rt == nullptr) {
      if (nh != nullptr) ops->co_nhfree(nh);
      if (lnh != nullptr) (void)in6_nhfree(lnh, iff);
      in6_ifa_free(ia);
      return ENOMEM;
    }
    // group_of recognises the subnet by this back pointer, and release_nh deletes the route
    // through it.
    nh->rnh_rt = rt;
    rnh_attach(nh);
    ifa->ifa_nh[IN6_IFA_SUBNET_NH] = nh;
  }
  // A static neighbour on the new local address goes.
  if (local != nullptr)
    if (rtentry_t *nrt = in6_circuit_host_route(rtb, local, ifindex); nrt != nullptr && in6_circuit_is_neighbour(ops, nrt))
      ops->co_rtdelete(ifl, nrt);
  // The returned holder can differ from the new address; new_owner then moves the next hop to it.
  ifa_t *owner = in6_ifaadd(iff, ifa);
  if (owner != nullptr) new_owner(ops, rtb, iff, subnet_nh(ifa), owner);
  *out = ifa;
  return 0;
}

int ifa_delete(const struct in6_circuit_ops *ops, struct rtb *rtb, iff_t *iff, ifa_t *ifa) {
  if (ifa == nullptr) return EINVAL;
  // Takes the address off the family but leaves it readable: its next hops are still needed below,
  // and it is freed last.
  ifa_t *owner = in6_ifadelete(iff, ifa);
  rnh_t *dest = subnet_nh(ifa);
  // With no other address on the subnet, the neighbours are deleted first, since the walk starts
  // from the subnet route that release_nh removes.
  if (dest != nullptr && !shares(iff, ifa, dest)) {
    if (in6_circuit_multipoint(unit_of(iff)) && dest->rnh_rt != nullptr)
      walk_neighbours(ops, rtb, dest->rnh_rt, unit_of(iff)->ifl_index, rtdelete_cb, unit_of(iff));
    release_nh(ops, rtb, dest);
  } else if (dest != nullptr) {
    // When no other holder was named, the first remaining address with the same next hop is
    // chosen. Without a new holder rnh_ifa would point at the address freed below.
    if (owner == nullptr || owner == ifa)
      for (ifa_t *a = iff->iff_addrs; a != nullptr && (owner == nullptr || owner == ifa); a = a->ifa_next)
        if (a != ifa && a->ifa_nh[IN6_IFA_SUBNET_NH] == dest) owner = a;
    new_owner(ops, rtb, iff, dest, owner);
  }
  if (auto *l = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_LOCAL_NH])) (void)in6_nhfree(l, iff);
  // The cast holds only while ia_ifa is the first member of in6_ifaddr.
  in6_ifa_free(reinterpret_cast<struct in6_ifaddr *>(ifa));
  return 0;
}

}  // namespace

// Clears *out first, so failures and deletes leave it null. A third address is refused with
// EINVAL.
int in6_circuit_ifarequest(const struct in6_circuit_ops *ops, iff_t *iff, int op, uint16_t dlen, void *dst,
                           uint16_t llen, void *local, uint16_t len3, void *p3, uint16_t plen, uint16_t flags,
                           ifa_t **out) {
  *out = nullptr;
  if (len3 != 0 || p3 != nullptr) return EINVAL;
  if (dlen > kHostBits || llen > kHostBits) return EINVAL;
  struct rtb *rtb = rt_table_get(AF_INET6_CODE, iff->iff_rtb_id);
  if (rtb == nullptr) return EINVAL;
  // A zero length means the address is absent, even if a pointer came with it.
  auto *d = dlen != 0 ? static_cast<const uint8_t *>(dst) : nullptr;
  auto *l = llen != 0 ? static_cast<const uint8_t *>(local) : nullptr;
  switch (op) {
    case IFOP_ADD: return ifa_add(ops, rtb, iff, dlen, d, llen, l, plen, flags, out);
    case IFOP_DELETE: return ifa_delete(ops, rtb, iff, in6_ifaget(iff, d, dlen, l, llen));
    case IFOP_GET:
    case IFOP_GETNEXT:
      *out = op == IFOP_GET ? in6_ifaget(iff, d, dlen, l, llen) : in6_ifagetnext(iff, d, dlen, l, llen);
      return *out != nullptr ? 0 : ENOENT;
    default: return EOPNOTSUPP;
  }
}
