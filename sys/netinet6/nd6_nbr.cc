// Neighbours that daemons configure through the routing socket: the
// host-route requests of the rtrequest slot for static and dynamic
// entries. A static entry is reachable on list 0 and never aged; deleting
// one that other next hops still use turns it back into a dynamic entry
// that is solicited again. Neighbours that solicit a router address from
// outside every subnet become learnt entries linked under that address.

#include "netinet6/nd6.h"

#include "libkern/patricia.h"
#include "net/if_irb.h"
#include "net/if_tree.h"
#include "net/nh_request.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kRttHost = 9, kRttHostDown = 12;
// Two route types packed one per nibble: 12 * 16 + 9 is 201, or 0xc9, with kRttHostDown in the
// high nibble and kRttHost in the low one. A lookup with it therefore still finds an entry whose
// route was retyped because its layer-2 unit went down.
constexpr int kHostTypes = 12 * 16 + 9;  // ip6_rtfind: type 9 or 12
constexpr uint16_t kPrivateTableId = 1;
constexpr uint16_t kIrbKind = 80;

// One request's arguments, passed to the step functions below. mac points into the caller's socket
// address rather than at a copy, so it holds only for the duration of the call. It is still null
// when request_delete runs, because the address is parsed after the delete branch.
struct request {
  struct rtb *rtb;
  int op;
  const uint8_t *addr;
  uint32_t ifindex;
  uint8_t nhtype, nhflags;
  const uint8_t *mac;
  iff_t *iff;
  uint32_t l2ifl;  // the layer-2 unit an IRB request names, 0 none
};

// The MAC of a link-layer socket address: 0, or the errno. The address
// holds as many bytes as its length byte says: no field past it is read.
int parse_lladdr(const uint8_t *sdl, const uint8_t **mac) {
  *mac = nullptr;
  if (sdl == nullptr) return 0;
  // The floor of 18 covers the 12 fixed bytes and a 6-byte MAC, so the reads of bytes 1, 8, 9 and
  // 10 below stay inside the address.
  if (sdl[0] < 18) return EINVAL;
  if (sdl[1] != 18) return EADDRNOTAVAIL;
  switch (sdl[8]) {
    case 6: case 7: case 8: case 9: case 15: break;
    default: return EADDRNOTAVAIL;
  }
  // Byte 9 is the length of the part that sits between the fixed bytes and the MAC. With 4 there,
  // the MAC occupies bytes 16 to 21 and the address must be at least 22 bytes long.
  if (sdl[0] < 18 || sdl[10] != 6 || sdl[0] < 18 + sdl[9]) return EINVAL;
  *mac = sdl + 12 + sdl[9];
  return 0;
}

// Seconds since boot, not wall time, so setting the clock doesn't move the expiry times built from
// it.
uint32_t now() {
  struct timeval tv;
  getmicrouptime(&tv);
  return uint32_t(tv.tv_sec);
}

// Passes a changed entry on: to the driver, then to the routing socket if the entry has a route,
// then to the next hops that depend on it. The driver's result is ignored, so a refusal there
// doesn't hold back the other two.
void announce(struct nd6nh *nd, struct rtb *rtb) {
  const struct iff_procs *p = nd->nd_rnh.rnh_iff != nullptr ? nd->nd_rnh.rnh_iff->iff_procs : nullptr;
  if (p != nullptr && p->driver_nh != nullptr) (void)p->driver_nh(2, &nd->nd_rnh);
  if (nd->nd_rnh.rnh_rt != nullptr) rts_rt_ifstate_change_for_type(rtb, nd->nd_rnh.rnh_rt, 1);
  rnh_change(&nd->nd_rnh);
}

// Falls back to ifoutput_discard, so the result can be stored in rnh_output without a null check.
rnh_output_t link_output(const iff_t *iff) {
  const struct iff_procs *p = iff != nullptr ? iff->iff_procs : nullptr;
  return p != nullptr && p->output != nullptr ? p->output : ifoutput_discard;
}

// Where a configured entry lives: a static one reachable on list 0, a
// dynamic one reachable for the family's reachable time on list 1.
void place(struct nd6nh *nd) {
  if (nd->nd_rnh.rnh_flags & ND6F_STATIC) {
    nd->nd_state = ND6_LLINFO_REACHABLE;
    nd->nd_expire = 0;
    nd6_list_insert(nd, 0);
  } else {
    nd->nd_state = ND6_LLINFO_REACHABLE;
    // At uptime 100 the entry expires at 130.
    nd->nd_expire = now() + 30;
    nd6_list_insert(nd, 1);
  }
}

// Step 5.
int request_delete(const request &r, rtentry_t *rt) {
  if (rt == nullptr || !nd6_is_neighbor_type(rt->rt_nh)) return EADDRNOTAVAIL;
  auto *nd = reinterpret_cast<struct nd6nh *>(rt->rt_nh);
  rnh_t *nh = &nd->nd_rnh;
  // On a replicated engine the references held by adders don't count as use. With two adders a
  // count of 3 is still free to go, since 3 <= 1 + 2, while a count of 4 means another user and
  // the entry is kept.
  bool adders_only = rt_is_replicated() && !rnh_is_private(nh) && (nh->rnh_kflags & RNHKF_ADDERS) &&
                     nh->rnh_refcnt <= 1 + count_nh_adders(nh);
  if (nh->rnh_refcnt < 2 || rt->rt_table_id == kPrivateTableId || r.rtb->rtb_id == kPrivateTableId || adders_only) {
    nd6_free(nd, ND6_FREE_ROUTE);
    return 0;
  }
  // Saved before the bits are cleared, because the announcement at the end is made only if one of
  // them was set.
  uint8_t was = nh->rnh_flags & (ND6F_STATIC | ND6F_PUBLISHED);
  nd6_remove_from_irb(nd);
  nh->rnh_flags &= uint8_t(~(ND6F_STATIC | ND6F_PUBLISHED));
  nd6_list_insert(nd, 1);
  // A stale entry is made due at once instead of waiting out its old expiry.
  if (nd->nd_state == ND6_LLINFO_STALE) nd->nd_expire = now();
  nd6_send_ns(nd, 0);
  if (was != 0) announce(nd, r.rtb);
  return 0;
}

// Step 7, for an entry that is not published.
int request_change(const request &r, struct nd6nh *nd) {
  rnh_t *nh = &nd->nd_rnh;
  uint8_t flags = r.nhflags & (ND6F_STATIC | ND6F_PUBLISHED);
  uint8_t had = nh->rnh_flags & (ND6F_STATIC | ND6F_PUBLISHED);
  // With no MAC and the static bit unchanged there is nothing to rewrite: the entry keeps its
  // list, state and expiry, and nobody is told.
  if (r.mac == nullptr && ((flags ^ had) & ~ND6F_PUBLISHED) == 0) {
    nh->rnh_flags = uint8_t((nh->rnh_flags & ~ND6F_PUBLISHED) | (flags & ND6F_PUBLISHED));
    return 0;
  }
  nd6_list_remove(nd);
  // Must come before the header is rewritten, because the old MAC is read from the entry's header
  // to find its index entry. Passing null removes that one without adding another.
  nd6_update_irb_mac(nd, nullptr);
  bool changed = false;
  if (r.mac != nullptr) {
    if (r.l2ifl != 0) (void)nd6_set_underlying_iflindex(nd, r.l2ifl);
    const struct iff_procs *p = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_procs : nullptr;
    if (p != nullptr && p->setrewrite != nullptr) {
      ifl_t *ifl = nh->rnh_iff->iff_ifl;
      changed = p->setrewrite(nh->rnh_iff, nh, r.mac, ifl != nullptr ? ifl->ifl_dev : nullptr) != 0;
    } else {
      // The comparison has to precede the copy, or a new MAC would never count as a change.
      changed = nd->nd_l2len != 6 || memcmp(nd->nd_l2hdr, r.mac, 6) != 0;
      memcpy(nd->nd_l2hdr, r.mac, 6);
      nd->nd_l2len = 6;
      nd->nd_l2dstoff = 0;
    }
  }
  // An entry on hold for want of a MAC can forward once it has a header, so it gets the unicast
  // type and the unit's output routine.
  if (nh->rnh_type == RNH_HOLD && nd->nd_l2len != 0) {
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = link_output(nh->rnh_iff);
    changed = true;
  }
  (void)nd6_flush(nd, 0);
  bool static_cleared = (had & ND6F_STATIC) && !(flags & ND6F_STATIC);
  nh->rnh_flags = uint8_t((nh->rnh_flags & ~(ND6F_STATIC | ND6F_PUBLISHED)) | flags);
  // Runs after the type and flags are set, because nd6_add_to_irb indexes the MAC only for a
  // unicast entry that isn't static. The 0 leaves the layer-2 unit chosen above as it is.
  if (r.mac != nullptr) nd6_add_to_irb(nd, 0);
  // When a static entry turns dynamic without a new MAC, its configured MAC is no longer taken as
  // proof of reachability: the state starts over and the neighbour is solicited. A reject entry is
  // retried the same way, even if the request brought a MAC.
  if ((static_cleared && r.mac == nullptr) || nh->rnh_type == RNH_REJECT) {
    nd->nd_state = ND6_LLINFO_NOSTATE;
    nd->nd_asked = 0;
    nd->nd_expire = 0;
    nd6_list_insert(nd, 1);
    nd6_send_ns(nd, 0);
  } else {
    place(nd);
  }
  if (changed || flags != had) announce(nd, r.rtb);
  return 0;
}

constexpr uint8_t kAllNodesLocal[16] = {0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr int kRttReject = 1;
constexpr uint16_t kRtPublished = 0x80, kRtMacAdded = 0x10;

// A published entry is a proxy: static on list 0, advertised once.
void publish(struct nd6nh *nd) {
  nd->nd_state = ND6_LLINFO_REACHABLE;
  nd->nd_expire = 0;
  nd6_list_insert(nd, 0);
  nd6_advertise(nd->nd_rnh.rnh_iff, kAllNodesLocal, nd->nd_dst.sin6_addr.s6_addr, nd6_rnh_mac(&nd->nd_rnh));
}

// Step 7 for a published request: the existing entry is replaced by a
// published clone under a new route.
int request_publish_existing(const request &r, rtentry_t *rt, struct rtentry **out) {
  auto *old = reinterpret_cast<struct nd6nh *>(rt->rt_nh);
  if (old->nd_rnh.rnh_kflags & 0x200) return EADDRNOTAVAIL;
  if (rt->rt_data != nullptr && rt->rt_data->rtd_kind != ND6_RTD_KIND) return EINVAL;
  const uint8_t *mac = r.mac != nullptr ? r.mac : nd6_rnh_mac(&old->nd_rnh);
  if (mac == nullptr) return EDESTADDRREQ;
  // Copied because the MAC may have come from the old entry, which is freed further down.
  uint8_t macbuf[6];
  memcpy(macbuf, mac, 6);
  rnh_t *nh = nd6_clone(r.iff, old->nd_rnh.rnh_ifa, rnh_is_private(&old->nd_rnh), r.addr, r.nhflags, macbuf, 1, 0,
                        0);
  if (nh == nullptr) return ENOMEM;
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  // Route data left by an earlier publication is reused, so the solicited-node group is set up
  // once per route.
  if (rt->rt_data == nullptr) {
    struct rt_data *rd = nd6_ndrtd_alloc(r.rtb, r.iff, r.addr);
    if (rd == nullptr) {
      nd6_free(nd, 0);
      return ENOMEM;
    }
    rt->rt_data = rd;
    rd->rtd_rt = rt;
  }
  rtentry_t *nrt = rt_change(r.rtb, rt, nh);
  if (nrt == nullptr) {
    nd6_free(nd, 0);
    return EINVAL;
  }
  nrt->rt_xflags |= kRtPublished | kRtMacAdded;
  // The new entry takes over the route, and the old one loses its pointer before nd6_free sees it,
  // so freeing the old entry can't reach the route now in use.
  nh->rnh_rt = nrt;
  old->nd_rnh.rnh_rt = nullptr;
  nd6_free(old, 0);
  rts_rt_ifstate_detach(r.rtb, rt);
  rt_free(rt);
  const struct iff_procs *p = r.iff->iff_procs;
  if (p != nullptr && p->driver_nh != nullptr && p->driver_nh(1, nh) != 0) {
    // From here on the clone owns the new route, so undoing it passes ND6_FREE_ROUTE, unlike the
    // earlier failures.
    nd6_free(nd, ND6_FREE_ROUTE);
    return EINVAL;
  }
  announce(nd, r.rtb);
  publish(nd);
  if (out != nullptr) *out = nrt;
  return 0;
}

// Step 8 for a published request.
int request_publish_new(const request &r, rtentry_t *cover, struct rtentry **out) {
  if (ip6_rtfind(r.addr, kRttReject, r.ifindex, 0, 0, r.rtb) != nullptr) return EADDRNOTAVAIL;
  rnh_t *nh = nd6_rtclone(cover->rt_nh, r.addr, r.nhflags, r.mac, nullptr, 1, 1, 0);
  if (nh == nullptr) return ENOMEM;
  publish(reinterpret_cast<struct nd6nh *>(nh));
  if (out != nullptr) *out = nh->rnh_rt;
  return 0;
}

// Step 8, for an entry that is not published.
int request_add(const request &r, struct rtentry **out) {
  // A backup could make a missing covering route as a learnt entry
  // (nd6_intf_rtadd) from the unit's router address, but no replicated
  // route request carries that address: without a covering route the
  // request is refused on either engine.
  rtentry_t *cover = ip6_rtmatch(IP6_RTM_IFROUTE, r.addr, r.ifindex, r.rtb);
  // A new neighbour is cloned from the interface route that covers its address, and that route
  // must have a resolving next hop. An address outside every such route is refused.
  if (cover == nullptr || cover->rt_nh == nullptr || cover->rt_nh->rnh_type != RNH_RESOLVE) return EADDRNOTAVAIL;
  // Just a replicated engine may add an entry that has no MAC yet. It goes on list 1 below without
  // a solicitation being sent.
  if (r.mac == nullptr && !rt_is_replicated()) return EDESTADDRREQ;
  if (r.nhflags & ND6F_PUBLISHED) return request_publish_new(r, cover, out);
  rnh_t *nh = nd6_rtclone(cover->rt_nh, r.addr, r.nhflags, r.mac, nullptr, 0, 1, r.l2ifl);
  if (nh == nullptr) return ENOMEM;
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  if (r.mac == nullptr) {
    nd6_list_insert(nd, 1);
  } else if (!(r.nhflags & ND6F_STATIC)) {
    nd6_list_insert(nd, 1);
    nd6_send_ns(nd, 0);
  } else {
    place(nd);
  }
  // The master found the neighbour unreachable: the backup's copy rejects
  // as the master's does, and sends nothing of its own.
  if (rt_is_replicated() && r.nhtype == RNH_REJECT) {
    nd->nd_rnh.rnh_type = RNH_REJECT;
    nd->nd_state = ND6_LLINFO_NOSTATE;
    announce(nd, r.rtb);
  }
  if (out != nullptr) *out = nh->rnh_rt;
  return 0;
}

}  // namespace

// Entry point for host-route requests: op 1 and 2 both add or change, op 3 deletes. It checks the
// request, finds any existing route, and hands over to one of the step functions. Returns 0 or an
// errno, and *out is written only when an add or change succeeds.
int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t rtype, uint32_t ifindex,
                  uint8_t nhtype, uint8_t nhflags, const void *lladdr, struct rtentry **out) {
  if (plen != 128 || (rtype != kRttHost && rtype != kRttHostDown) || nhtype > RNH_UNICAST) return EADDRNOTAVAIL;
  ifl_t *ifl = ifl_lookup_index(ifindex);
  iff_t *iff = ifl != nullptr ? iff_find(ifl, IF_AF_INET6) : nullptr;
  if (iff == nullptr || rtb == nullptr) {
    kern_log(LOG_ERR, "%s: could not find iff corresponding to ifindex %u", "nd6_rtrequest", ifindex);
    return EINVAL;
  }
  if (!rt_is_replicated() && !nd6_need_cache(iff)) return EOPNOTSUPP;
  // Only the static and published bits are the request's to set: the
  // others of the entry's flag byte belong to the next-hop layer.
  nhflags &= ND6F_STATIC | ND6F_PUBLISHED;
  bool published = nhtype == RNH_DISCARD || (nhflags & ND6F_PUBLISHED);
  // 0x60 is the static and published bits together, so a published request that isn't also static
  // is refused. A replicated delete is exempt.
  if (published && !(op == 3 && rt_is_replicated()) && (nhflags & (ND6F_STATIC | ND6F_PUBLISHED)) != 0x60)
    return EINVAL;
  request r{rtb, op, static_cast<const uint8_t *>(addr), ifindex, nhtype, nhflags, nullptr, iff, 0};
  if (lladdr != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == kIrbKind)
    r.l2ifl = irb_get_l2idx_from_sockaddr(static_cast<const struct sockaddr *>(lladdr));
  // A published request prefers the route that already carries published-address data and falls
  // back to a plain host route, which request_publish_existing then converts.
  rtentry_t *rt = published ? ip6_rtfind(addr, kHostTypes, ifindex, ND6_RTD_KIND, 0, rtb) : nullptr;
  if (rt == nullptr) rt = ip6_rtfind(addr, kHostTypes, ifindex, 0, 0, rtb);
  switch (op) {
    case 3: return request_delete(r, rt);
    case 1:
    case 2: break;
    default: return EOPNOTSUPP;
  }
  if (int e = parse_lladdr(static_cast<const uint8_t *>(lladdr), &r.mac); e != 0) return e;
  if (rt != nullptr) {
    if (!nd6_is_neighbor_type(rt->rt_nh)) return EADDRNOTAVAIL;
    if (published) return request_publish_existing(r, rt, out);
    auto *nd = reinterpret_cast<struct nd6nh *>(rt->rt_nh);
    // A static entry needs a MAC from somewhere: the request may leave it out if the entry already
    // has a header.
    if (r.mac == nullptr && (nhflags & ND6F_STATIC) && nd->nd_l2len == 0) return EDESTADDRREQ;
    int e = request_change(r, nd);
    if (e == 0 && out != nullptr) *out = rt;
    return e;
  }
  if (r.mac == nullptr && (nhflags & ND6F_STATIC)) return EDESTADDRREQ;
  return request_add(r, out);
}

// ---- the route data of published addresses ----

namespace {

// Appends the last three bytes of the address to the fixed 13-byte prefix: 2001:db8::aa:bbcc gives
// ff02::1:ffaa:bbcc.
void solicited_node(const uint8_t addr[16], uint8_t group[16]) {
  static const uint8_t prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
  memcpy(group, prefix, 13);
  memcpy(group + 13, addr + 13, 3);
}

constexpr uint8_t kRttGroup = 7;
constexpr uint16_t kRtGroupState = 0x40;
constexpr int kReqRoute = 2, kSlotGroup = 40;

}  // namespace

// Makes the published address's solicited-node group receivable: a receive next hop, a route to
// the group and an entry in the unit's multicast filter. Returns null with everything undone if a
// step fails. The caller attaches the result to its route and sets rtd_rt.
struct rt_data *nd6_ndrtd_alloc(struct rtb *rtb, iff_t *iff, const uint8_t addr[16]) {
  auto *nr = static_cast<struct nd6_ndrtd *>(malloc(sizeof(struct nd6_ndrtd), M_RTDATA, M_NOWAIT | M_ZERO));
  if (nr == nullptr) return nullptr;
  nr->nr_data.rtd_kind = ND6_RTD_KIND;
  uint8_t group[16];
  solicited_node(addr, group);
  rnh_t *nh = nd6_nhalloc(RNH_RECEIVE, iff, group, 128, kReqRoute, kSlotGroup);
  if (nh == nullptr) {
    free(nr, M_RTDATA);
    return nullptr;
  }
  uint32_t ifindex = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  rtentry_t *rt = rt_add(rtb, 128, group, 0, kRttGroup, ifindex, 0, nh, nullptr);
  if (rt != nullptr) {
    rt->rt_xflags |= kRtGroupState;
    nh->rnh_rt = rt;
    if (nd6_mfilter(iff, 1, 128, group) == 0) {
      nr->nr_group = nh;
      return &nr->nr_data;
    }
    // The next hop drops its route pointer before the route is deleted, then leaves the driver and
    // is detached. nd6_ndrtd_free takes things down in the same order.
    nh->rnh_rt = nullptr;
    rt_delete(rtb, rt);
  }
  const struct iff_procs *p = iff->iff_procs;
  if (p != nullptr && p->driver_nh != nullptr) (void)p->driver_nh(3, nh);
  rnh_detach(nh);
  free(nr, M_RTDATA);
  return nullptr;
}

// Undoes nd6_ndrtd_alloc. Null and route data of another kind are ignored. The cast back relies on
// nr_data being the first member of nd6_ndrtd.
void nd6_ndrtd_free(struct rt_data *rd) {
  if (rd == nullptr || rd->rtd_kind != ND6_RTD_KIND) return;
  auto *nr = reinterpret_cast<struct nd6_ndrtd *>(rd);
  if (rnh_t *nh = nr->nr_group; nh != nullptr) {
    iff_t *iff = nh->rnh_iff;
    // The group address lives in the next hop, so the filter entry has to be removed before the
    // next hop is detached.
    const auto *sa = static_cast<const struct sockaddr_in6 *>(nh->rnh_addr);
    (void)nd6_mfilter(iff, 3, 128, sa->sin6_addr.s6_addr);
    if (rtentry_t *rt = nh->rnh_rt; rt != nullptr) {
      nh->rnh_rt = nullptr;
      if (struct rtb *rtb = nd6_rtb(iff); rtb != nullptr) rt_delete(rtb, rt);
    }
    const struct iff_procs *p = iff != nullptr ? iff->iff_procs : nullptr;
    if (p != nullptr && p->driver_nh != nullptr) (void)p->driver_nh(3, nh);
    rnh_detach(nh);
  }
  // Cleared only if the route still points at this data, so data attached since then is left
  // alone.
  if (rd->rtd_rt != nullptr && rd->rtd_rt->rt_data == rd) rd->rtd_rt->rt_data = nullptr;
  free(nr, M_RTDATA);
}

// Sends an unsolicited advertisement: 0x20 is the override flag, and 0x80 marks a router and is
// added when forwarding is on, giving 0xa0. The solicited flag, 0x40, stays clear.
void nd6_advertise(iff_t *iff, const uint8_t *dst, const uint8_t target[16], const uint8_t *mac) {
  nd6_na_output(iff, dst, target, 0x20 | (ip6_forwarding ? 0x80 : 0), 1, mac);
}

// ---- learnt neighbours of off-link solicitors ----

struct nd6_learnt_node;
// Ties one learnt entry to its router's node. ll_prevp holds the address of whichever pointer
// leads to this link, the node's ln_links or the previous link's ll_next, so a link can be removed
// without walking the list.
struct nd6_learnt_link {
  struct nd6nh *ll_nd;
  struct nd6_learnt_link *ll_next;
  struct nd6_learnt_link **ll_prevp;
  struct nd6_learnt_node *ll_owner;
};

// One router address and the entries learnt through it. A node lives only as long as it has a
// link.
struct nd6_learnt_node {
  struct patnode ln_node;
  uint8_t ln_key[16];  // the router address; follows the node header
  struct nd6_learnt_link *ln_links;
};

namespace {

struct patroot intfnh_tree;
// Null until the first learnt entry is added, which node_of reads as an empty tree.
struct patroot *intfnh_root;

struct nd6_learnt_node *node_of(const uint8_t router[16]) {
  if (intfnh_root == nullptr) return nullptr;
  return reinterpret_cast<struct nd6_learnt_node *>(patricia_get(intfnh_root, 16, router));
}

// May free the node, so callers must not touch it afterwards.
void drop_node_if_empty(struct nd6_learnt_node *n) {
  if (n->ln_links != nullptr) return;
  if (!patricia_delete(intfnh_root, &n->ln_node)) panic("nd6_intf: node not in its tree");
  free(n, M_ND6INTFNH);
}

}  // namespace

// Links the entry under the router address, making the node on first use. Returns 0, or -1 with
// nothing left behind. The entry must not be linked already, since nd_learnt holds a single link.
int nd6_intf_add_learntnh(const uint8_t router[16], struct nd6nh *nd) {
  if (router == nullptr || nd == nullptr) return -1;
  if (intfnh_root == nullptr) intfnh_root = patricia_root_init(&intfnh_tree, 0, 16, 0);
  struct nd6_learnt_node *n = node_of(router);
  if (n == nullptr) {
    n = static_cast<struct nd6_learnt_node *>(malloc(sizeof *n, M_ND6INTFNH, M_NOWAIT | M_ZERO));
    if (n == nullptr) return -1;
    patricia_node_init_length(&n->ln_node, 16);
    // The key must be in place before patricia_add, which files the node by it.
    memcpy(n->ln_key, router, 16);
    if (!patricia_add(intfnh_root, &n->ln_node)) {
      free(n, M_ND6INTFNH);
      return -1;
    }
  }
  auto *l = static_cast<struct nd6_learnt_link *>(malloc(sizeof(struct nd6_learnt_link), M_ND6INTFNH, M_NOWAIT | M_ZERO));
  if (l == nullptr) {
    // A node made just now for this link would stay in the tree empty. One that already had links
    // is kept.
    drop_node_if_empty(n);
    return -1;
  }
  l->ll_nd = nd;
  l->ll_owner = n;
  l->ll_next = n->ln_links;
  // The new link goes in at the head. Adding B before A makes A's ll_prevp point at B's ll_next,
  // B's at ln_links, and the head B.
  if (l->ll_next != nullptr) l->ll_next->ll_prevp = &l->ll_next;
  l->ll_prevp = &n->ln_links;
  n->ln_links = l;
  nd->nd_learnt = l;
  return 0;
}

// Does nothing for an entry that isn't linked, so a second call is harmless. The owner is read
// before the link is freed, and the node goes too if this was its last link.
void nd6_learnt_unlink(struct nd6nh *nd) {
  struct nd6_learnt_link *l = nd->nd_learnt;
  if (l == nullptr) return;
  nd->nd_learnt = nullptr;
  *l->ll_prevp = l->ll_next;
  if (l->ll_next != nullptr) l->ll_next->ll_prevp = l->ll_prevp;
  struct nd6_learnt_node *n = l->ll_owner;
  free(l, M_ND6INTFNH);
  drop_node_if_empty(n);
}

// Unlinks one entry, or all of the router's entries when nd is null. With keep set they are only
// unlinked and live on; otherwise each is freed with its route. An unknown router is not an error.
int nd6_intf_del_learntnh(const uint8_t router[16], struct nd6nh *nd, int keep) {
  struct nd6_learnt_node *n = router != nullptr ? node_of(router) : nullptr;
  if (n == nullptr) return 0;
  for (struct nd6_learnt_link *l = n->ln_links; l != nullptr;) {
    // Read now because the unlink below frees l.
    struct nd6_learnt_link *next = l->ll_next;
    if (nd == nullptr || l->ll_nd == nd) {
      struct nd6nh *victim = l->ll_nd;
      // The node goes with its last link: stop once it is gone.
      bool last = n->ln_links == l && next == nullptr;
      nd6_learnt_unlink(victim);
      if (!keep) nd6_free(victim, ND6_FREE_ROUTE | ND6_FREE_KEEP_LEARNT);
      if (last) break;
    }
    l = next;
  }
  return 0;
}

// Makes a neighbour entry for a solicitor that no subnet covers, borrowing the interface address
// that matches the router address exactly. Returns its route, or null if an argument is missing,
// the address isn't on the unit, the cache is full or the clone fails.
struct rtentry *nd6_intf_rtadd(const uint8_t nbr[16], const uint8_t *mac, const uint8_t router[16], iff_t *iff) {
  if (nbr == nullptr || mac == nullptr || router == nullptr || iff == nullptr) return nullptr;
  ifa_t *ifa = in6_ifaget(iff, nullptr, 0, router, 128);
  if (ifa == nullptr) return nullptr;
  if (nd6_rtb(iff) == nullptr) panic("nd6_intf_rtadd: rtb is NULL\n");
  bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  if (!nd6_cache_room()) return nullptr;
  rnh_t *nh = nd6_clone(iff, ifa, priv, nbr, 0, mac, 0, 1, 0);
  if (nh == nullptr) return nullptr;
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  // A failed link is logged and the entry is kept. It still goes on list 1, but
  // nd6_intf_del_learntnh won't find it by router address.
  if (nd6_intf_add_learntnh(router, nd) != 0) kern_log(LOG_ERR, "%s: failed to add learnt next hop", "nd6_intf_rtadd");
  nd6_list_insert(nd, 1);
  return nh->rnh_rt;
}
