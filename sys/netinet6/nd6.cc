// The IPv6 neighbour cache of Ethernet-like links. Every neighbour is a
// next hop under a /128 route cloned from its subnet's resolve next hop; it
// keeps the neighbour's reachability state, the link header that frames
// packets to it and the packets held while it is being resolved. Dynamic
// entries sit on list 1, which a one-second timer walks to run the state
// machine; static entries sit on list 0 and are never aged. Since any
// host on a link can make entries and make us hold replies, the dynamic
// list is bounded (a new neighbour reclaims the oldest stale entry, else
// the oldest unresolved one) and so are the packets all entries hold
// together. Times are seconds of uptime.

#include "netinet6/nd6.h"

#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6_snd.h"
#include "netpfe/rt_pfe_cont.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "nettag/tag_nh.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Entries are made by nd6_clone(), reached from route resolution, from output over a label, or
// from a learnt address, and the caller then puts them on a list. Packets enter through
// nd6_output(), which holds them and solicits until the neighbour is resolved. Received messages
// reach nd6_cache_lladdr() and nd6_na_update(), which store the link address, switch the entry to
// the link's output and flush what was held. The one-second timer moves expired entries on through
// timer_entry(). The list links, nd_expire, nd_asked and the hold pool are shared by these paths,
// so the order of updates matters in each.
int nd6_prune = 1;
int nd6_delay = 5;
int nd6_umaxtries = 3;
int nd6_mmaxtries = 3;
int nd6_useloopback = 1;
int nd6_maxnudhint = 0;
int nd6_debug = 0;
int nd6_secure_mode = 0;
int nd6_gctimer = 1200;
int nd6_holdpkts = 5;
int nd6_recalc_reachtm_interval = 7200;
int nd6_cache_size_threshold;
int nd6_maxheld;
struct m_holdpool nd6_holdpool;
struct nd6_list ndnh_lists[2];
struct nd6_stats nd6_stats;
struct callout_handle nd6_timer_handle, nd6_slowtimo_handle;

namespace {

constexpr uint8_t kRttHost = 9, kRttHostDown = 12;
constexpr uint16_t kRtLinkLocal = 0x400;
constexpr uint16_t kIfaSubnetDown = 0x4;
constexpr uint32_t kRetransMs = 1000, kReachableSec = 30;
constexpr int kSlowtimoSec = 3600;
constexpr uint16_t kRtPublished = 0x80, kRtMacAdded = 0x10;
constexpr uint8_t kIcmp6Unreach = 1, kUnreachAddr = 3;
constexpr uint8_t kMediaEther = 3, kMediaEtherLike = 33;
constexpr uint16_t kDevNoCache = 0x20;  // device flag: an Ethernet device without a neighbour cache
constexpr int kHeldPerCluster = 16;  // all held packets together: a sixteenth of the clusters

// Gives NULL for a missing family, so the slot wrappers below need a single test before they look
// at a procedure.
const struct iff_procs *procs_of(const iff_t *iff) { return iff != nullptr ? iff->iff_procs : nullptr; }

// A held packet given up: freed and counted.
void drop_held(struct mbuf *m) {
  m_freem(m);
  nd6_stats.hold_drops++;
}

// Takes the held packets off an entry, for the caller to send or free.
struct mbuf *take_held(struct nd6nh *nd) { return m_hold_take(&nd6_holdpool, &nd->nd_hold); }

uint32_t now() {
  struct timeval tv;
  getmicrouptime(&tv);
  return uint32_t(tv.tv_sec);
}

uint32_t ifindex_of(const iff_t *iff) { return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

// The retransmission and reachable times of a family, the defaults on a
// family not attached to neighbour discovery.
uint32_t retrans_sec(const iff_t *iff) {
  const struct nd_ifinfo *nd = nd6_ifinfo(iff);
  // Turns milliseconds into whole seconds by truncation, as entry times have no finer unit: 1000
  // gives 1 and 2500 gives 2.
  return (nd != nullptr ? nd->ndi_retrans : kRetransMs) / 1000;
}
uint32_t reachable_sec(const iff_t *iff) {
  const struct nd_ifinfo *nd = nd6_ifinfo(iff);
  return nd != nullptr ? nd->ndi_reachable : kReachableSec;
}
bool performs_nud(const iff_t *iff) {
  const struct nd_ifinfo *nd = nd6_ifinfo(iff);
  // Families without neighbour-discovery state count as performing unreachability detection, so
  // their entries go from DELAY to PROBE rather than back to STALE.
  return nd == nullptr || (nd->ndi_flags & 1) != 0;
}

// Neighbour discovery switched off on the family: bit 7 of its
// neighbour-discovery flags (bit 0 of which is unreachability detection).
// Bit 7 of the family's own flags marks the primary family of its table.
bool nd_disabled(const iff_t *iff) {
  const struct nd_ifinfo *nd = nd6_ifinfo(iff);
  return nd != nullptr && (nd->ndi_flags & 0x80) != 0;
}

// Whether this kernel may itself age, solicit and free the entry. It always may when routes are
// not replicated; when they are, only for entries on private units. The callers that test it leave
// other entries' state to be changed elsewhere.
bool local_decision(const struct nd6nh *nd) {
  if (!rt_is_replicated()) return true;
  const iff_t *iff = nd->nd_rnh.rnh_iff;
  return iff != nullptr && iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
}

bool linklocal(const uint8_t a[16]) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

// Passes a next hop to the family's driver slot. The callers here use operation 1 before a new
// entry is routed, 2 after a change and 3 on removal. A family without the slot counts as success
// (0), so nonzero always means the driver refused.
int driver_nh(int op, struct nd6nh *nd) {
  const struct iff_procs *p = procs_of(nd->nd_rnh.rnh_iff);
  return p != nullptr && p->driver_nh != nullptr ? p->driver_nh(op, &nd->nd_rnh) : 0;
}

rnh_output_t link_output(const iff_t *iff) {
  const struct iff_procs *p = procs_of(iff);
  return p != nullptr && p->output != nullptr ? p->output : ifoutput_discard;
}

uint32_t header_room(iff_t *iff) {
  const struct iff_procs *p = procs_of(iff);
  int l2 = p != nullptr && p->getl2len != nullptr ? p->getl2len(iff) : 0;
  // Room for at least a bare MAC, which set_header() stores when the link has no rewrite slot. A
  // header length of 14 gives 14, and 0 gives 6. Entries are allocated with this many bytes behind
  // the structure.
  return uint32_t(l2 < 6 ? 6 : l2);
}

// A published entry's MAC leaves the device filter.
void unpublish(struct nd6nh *nd, bool mac_added) {
  // The MAC is read from inside the stored link header, so this has to run before the entry is
  // freed or its nd_l2len cleared. Without a stored address nothing is taken out of the filter.
  const uint8_t *mac = nd->nd_l2len != 0 ? nd->nd_l2hdr + nd->nd_l2dstoff : nullptr;
  ifl_t *ifl = nd->nd_rnh.rnh_iff != nullptr ? nd->nd_rnh.rnh_iff->iff_ifl : nullptr;
  if (mac_added && mac != nullptr) (void)nd6_delete_mac(ifl != nullptr ? ifl->ifl_dev : nullptr, mac, ifl);
}

// The link header through the family's setrewrite slot; a link without
// one keeps the bare MAC. Whether the header changed.
bool set_header(struct nd6nh *nd, const uint8_t *mac) {
  iff_t *iff = nd->nd_rnh.rnh_iff;
  const struct iff_procs *p = procs_of(iff);
  if (p != nullptr && p->setrewrite != nullptr)
    return p->setrewrite(iff, &nd->nd_rnh, mac, iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr) != 0;
  // The comparison has to come before the copy that overwrites the old address. The offset is set
  // to 0 because the bare MAC starts the buffer; readers find it at nd_l2hdr + nd_l2dstoff in
  // either layout.
  bool changed = nd->nd_l2len != 6 || memcmp(nd->nd_l2hdr, mac, 6) != 0;
  memcpy(nd->nd_l2hdr, mac, 6);
  nd->nd_l2len = 6;
  nd->nd_l2dstoff = 0;
  return changed;
}

// Announces a changed entry: first the driver, then the route's change message when the entry has
// a route, then the next hop's own change. The driver's answer is not used here, unlike in
// na_resolve().
void report(struct nd6nh *nd) {
  (void)driver_nh(2, nd);
  if (struct rtb *rtb = nd6_rtb(nd->nd_rnh.rnh_iff); rtb != nullptr && nd->nd_rnh.rnh_rt != nullptr)
    rts_rt_ifstate_change_for_type(rtb, nd->nd_rnh.rnh_rt, 1);
  rnh_change(&nd->nd_rnh);
}

// ---- the two lists ----

void list_insert(struct nd6nh *nd, int which) {
  // Taking the entry off its present list first makes this a move as well as an insert. New
  // entries go to the tail, so the head is the one inserted longest ago, the order
  // oldest_reclaimable() depends on.
  nd6_list_remove(nd);
  struct nd6_list &l = ndnh_lists[which];
  nd->nd_prev = l.tail;
  nd->nd_next = nullptr;
  if (l.tail != nullptr)
    l.tail->nd_next = nd;
  else
    l.head = nd;
  l.tail = nd;
  l.count++;
  nd->nd_list = uint8_t(which);
}

// ---- the state changes ----

void become_stale(struct nd6nh *nd) {
  nd->nd_state = ND6_LLINFO_STALE;
  // With the default nd6_gctimer of 1200, an entry stale from second 5000 stays untouched until
  // 6200, when timer_entry() begins to probe it.
  nd->nd_expire = now() + uint32_t(nd6_gctimer);
}

// The grace period after a stale entry is used: traffic goes on with the known address while
// nd6_nud_hint() or an advertisement may still confirm it. If neither does within nd6_delay
// seconds, the timer starts probing.
void become_delay(struct nd6nh *nd) {
  nd->nd_asked = 0;
  nd->nd_state = ND6_LLINFO_DELAY;
  nd->nd_expire = now() + uint32_t(nd6_delay);
}

// Called for entries whose nd_expire has passed. That matters, since nd6_send_ns() sends nothing
// while nd_expire lies in the future. Clearing nd_asked gives the probe its full number of tries.
void start_probe(struct nd6nh *nd) {
  nd->nd_asked = 0;
  nd->nd_state = ND6_LLINFO_PROBE;
  nd6_send_ns(nd, 1);
}

// Resolution failed: a single-reference entry goes, any other stays as a
// reject entry that is solicited again later. False when the walk must
// stop (the driver refused the change).
bool resolution_failed(struct nd6nh *nd) {
  // With no reference beyond its own, the entry can go along with its route. With more, others
  // still point at it, so it has to stay in place and is turned into a reject entry below.
  if (local_decision(nd) && nd->nd_rnh.rnh_refcnt <= 1) {
    nd6_free(nd, ND6_FREE_ROUTE);
    return true;
  }
  (void)nd6_flush(nd, 1);
  nd6_remove_from_irb(nd);
  // Forgetting the link address makes the next address learnt count as new, even if it is the same
  // one, so the entry is brought back to forwarding.
  nd->nd_l2len = 0;
  nd->nd_state = ND6_LLINFO_NOSTATE;
  nd->nd_asked = 0;
  nd->nd_expire = now() + uint32_t(nd6_delay);
  nd->nd_rnh.rnh_type = RNH_REJECT;
  // Packets sent to the reject entry are held, not lost. Through nd6_output() they also call
  // nd6_send_ns(), which moves the entry back to INCOMPLETE and so begins a new resolution.
  nd->nd_rnh.rnh_output = nd6_wait_output;
  if (driver_nh(2, nd) != 0) return false;
  if (struct rtb *rtb = nd6_rtb(nd->nd_rnh.rnh_iff); rtb != nullptr && nd->nd_rnh.rnh_rt != nullptr)
    rts_rt_ifstate_change_for_type(rtb, nd->nd_rnh.rnh_rt, 1);
  rnh_change(&nd->nd_rnh);
  return true;
}

// The first held packet is answered with address unreachable, the others
// are freed.
void answer_unreachable(struct nd6nh *nd) {
  struct mbuf *first = take_held(nd);
  if (first == nullptr) return;
  // take_held() returns the whole chain. The first packet is cut from it before the rest is freed,
  // because it goes on to icmp6_error(), which takes it over.
  struct mbuf *rest = first->m_nextpkt;
  first->m_nextpkt = nullptr;
  m_freem_list(rest);
  icmp6_error(first, kIcmp6Unreach, kUnreachAddr, 0);
}

// One expired entry of list 1; false stops the walk.
bool timer_entry(struct nd6nh *nd) {
  // An unresolved entry that nd6_mark() selects is dropped whatever tries it has left. After
  // nd6_drop() the entry must not be touched, hence the immediate return.
  if (local_decision(nd) && nd6_mark(nd)) {
    nd6_drop(nd);
    return true;
  }
  switch (nd->nd_state) {
    case ND6_LLINFO_INCOMPLETE:
      // With the default of three tries one second apart, solicitations at seconds 0, 1 and 2
      // without an answer lead to failure at about second 3.
      if (nd->nd_asked < uint32_t(nd6_mmaxtries)) {
        nd6_send_ns(nd, 0);
        return true;
      }
      // The sender must be answered before resolution_failed(), which frees the packets still held
      // on the entry.
      if (local_decision(nd)) answer_unreachable(nd);
      return resolution_failed(nd);
    case ND6_LLINFO_REACHABLE: become_stale(nd); return true;
    case ND6_LLINFO_STALE:
      if (local_decision(nd)) start_probe(nd);
      return true;
    case ND6_LLINFO_DELAY:
      // Without unreachability detection the entry goes back to STALE and keeps its address for
      // another nd6_gctimer seconds, with no probe sent.
      if (!performs_nud(nd->nd_rnh.rnh_iff))
        become_stale(nd);
      else
        start_probe(nd);
      return true;
    case ND6_LLINFO_PROBE:
      if (nd->nd_asked < uint32_t(nd6_umaxtries)) {
        nd6_send_ns(nd, 1);
        return true;
      }
      return resolution_failed(nd);
    case ND6_LLINFO_NOSTATE:
      // The entry was kept after a failure because others referred to it. Once those references
      // are gone it is freed with its route.
      if (local_decision(nd) && nd->nd_rnh.rnh_refcnt <= 1) {
        nd6_free(nd, ND6_FREE_ROUTE);
        return true;
      }
      // Still unreachable: one solicitation every nd6_delay seconds until
      // an answer, or output to it, starts a new resolution.
      nd->nd_expire = now() + uint32_t(nd6_delay);
      nd6_ns_output(nd->nd_rnh.rnh_iff, &nd->nd_rnh, nullptr, nd->nd_dst.sin6_addr.s6_addr, 0, nullptr);
      return true;
    default: return true;
  }
}


}  // namespace

struct rtb *nd6_rtb(const iff_t *iff) { return iff != nullptr ? rt_table_get(IF_AF_INET6, iff->iff_rtb_id) : nullptr; }

void nd6_list_remove(struct nd6nh *nd) {
  // Does nothing for an entry on no list, so nd6_drop(), nd6_free() and list_insert() can each
  // call it without knowing whether it was done already. Both links and nd_list are reset for the
  // same reason.
  if (nd->nd_list == ND6_NOLIST) return;
  struct nd6_list &l = ndnh_lists[nd->nd_list];
  if (nd->nd_prev != nullptr)
    nd->nd_prev->nd_next = nd->nd_next;
  else
    l.head = nd->nd_next;
  if (nd->nd_next != nullptr)
    nd->nd_next->nd_prev = nd->nd_prev;
  else
    l.tail = nd->nd_prev;
  nd->nd_prev = nd->nd_next = nullptr;
  nd->nd_list = ND6_NOLIST;
  if (l.count > 0) l.count--;
}

void nd6_list_insert(struct nd6nh *nd, int which) { list_insert(nd, which); }

// True for two media classes, the first only if its device is not flagged as having no cache. A
// family without unit or device gives false, so such next hops are not treated as cache entries.
bool nd6_need_cache(const iff_t *iff) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr) return false;
  const uint8_t media = ifd->ifd_media.ifm_class;
  return (media == kMediaEther && !(ifd->ifd_flags & kDevNoCache)) || media == kMediaEtherLike;
}

bool nd6_is_neighbor_type(const rnh_t *nh) {
  return nh != nullptr && (nh->rnh_type == RNH_DISCARD || nh->rnh_type == RNH_REJECT ||
                           nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD);
}

bool nd6_is_entry(const rnh_t *nh) {
  // An entry names its neighbour by the address it carries in itself.
  return nd6_is_neighbor_type(nh) && nd6_need_cache(nh->rnh_iff) &&
         nh->rnh_addr == &reinterpret_cast<const struct nd6nh *>(nh)->nd_dst;
}

// ---- entries ----

namespace {

constexpr uint8_t kLabelled = 0x84;

// Both bits of the mask must be set; one of them alone does not mark a label clone.
bool labelled(const struct nd6nh *nd) { return (nd->nd_rnh.rnh_flags & kLabelled) == kLabelled; }

// A label clone lets go of its neighbour.
void under_unref(struct nd6nh *nd) {
  // The pointer is cleared before the count is lowered, so a second call finds nothing and cannot
  // release the same reference twice.
  struct nd6nh *under = nd->nd_under;
  nd->nd_under = nullptr;
  if (under != nullptr && under->nd_rnh.rnh_refcnt > 0) under->nd_rnh.rnh_refcnt--;
}

void nhunref_cb(rnh_t *nh) { nd6_nhunref(nh); }

// The labelled next hop of a label over a neighbour, or over a subnet's
// resolve next hop (the neighbour then cloned and solicited first): found
// in the label table or made, holding a reference on the neighbour; NULL
// when none can be had.
rnh_t *label_clone(rnh_t *parent, const uint8_t addr[16], uint8_t flags, const uint8_t *label, uint32_t l2ifl) {
  // A neighbour the address already has is the one labelled: a second
  // entry for it would shadow the first.
  if (!nd6_is_neighbor_type(parent) && parent->rnh_iff != nullptr)
    if (struct rtb *rtb = nd6_rtb(parent->rnh_iff)) {
      rtentry_t *rt = ip6_rtfind(addr, kRttHostDown * 16 + kRttHost, ifindex_of(parent->rnh_iff), 0, 0, rtb);
      if (rt != nullptr && rt->rt_plen == 128 && nd6_is_neighbor_type(rt->rt_nh)) parent = rt->rt_nh;
    }
  // The table is keyed by label and next hop index. An entry that already has its next hop is
  // returned as it is, so one label over one neighbour shares one clone.
  if (void *e = tag_nhfind(label, parent->rnh_index, 0)) {
    if (rnh_t *old = tag_entry_nh(e)) return old;
  }
  iff_t *iff = parent->rnh_iff;
  if (iff == nullptr) return nullptr;
  nh_idx_t index = 0;
  if (rt_is_replicated()) {
    uint32_t aux = 0;
    rnh_addi_get_nhindex(&index, &aux);
  }
  uint32_t len = uint32_t(sizeof(struct nd6nh)) + header_room(iff);
  auto *nd = reinterpret_cast<struct nd6nh *>(rnh_alloc2_with_tag(len, index, rnh_is_private(parent), 0));
  if (nd == nullptr) return nullptr;
  memset(reinterpret_cast<uint8_t *>(nd) + sizeof(rnh_t), 0, len - sizeof(rnh_t));
  rnh_t *nh = &nd->nd_rnh;
  nh->rnh_iff = iff;
  nh->rnh_ifl_index = ifindex_of(iff);
  nh->rnh_af = IF_AF_INET6;
  nh->rnh_flags = uint8_t(flags | ND6F_CLONED | kLabelled);
  nd->nd_dst.sin6_len = sizeof nd->nd_dst;
  nd->nd_dst.sin6_family = IF_AF_INET6;
  memcpy(nd->nd_dst.sin6_addr.s6_addr, addr, 16);
  nh->rnh_addr = &nd->nd_dst;
  nd->nd_list = ND6_NOLIST;
  nd->nd_state = ND6_LLINFO_NEW;
  rnh_set_tag(nh, label);
  struct nd6nh *under = nullptr;
  bool cloned = false;
  if (nd6_is_neighbor_type(parent)) {
    under = reinterpret_cast<struct nd6nh *>(parent);
    // A clone over an unresolved neighbour starts as a hold next hop that discards. When the
    // neighbour resolves, na_resolve() calls tag_rnh_resolve() with its index, for the labelled
    // next hops above it.
    nh->rnh_type = parent->rnh_type == RNH_HOLD ? RNH_HOLD : RNH_UNICAST;
    nh->rnh_output = parent->rnh_type == RNH_HOLD ? ifoutput_discard : tag_output;
  } else {
    // No neighbour exists yet, so a plain entry is cloned first, with a route and without a link
    // address. It is then solicited and put on the dynamic list like any other, and the label is
    // laid over it.
    rnh_t *plain = nd6_clone(iff, parent->rnh_ifa, rnh_is_private(parent), addr, 0, nullptr, 0, 1, l2ifl);
    if (plain == nullptr) {
      nd6_nh_free(nd);
      return nullptr;
    }
    under = reinterpret_cast<struct nd6nh *>(plain);
    under->nd_nudhint = 0;
    // The new entry's nd_expire is still zero, so with the count at 0 nd6_send_ns() sends the
    // first solicitation at once.
    under->nd_asked = 0;
    nd6_send_ns(under, 0);
    list_insert(under, 1);
    cloned = true;
    nh->rnh_type = RNH_HOLD;
    nh->rnh_output = ifoutput_discard;
  }
  // Keyed by the neighbour's index and not by parent's: when parent is the subnet's resolve next
  // hop, a later call finds the neighbour's host route first and then looks the label up under
  // that same index.
  void *e = tag_nhinsert(label, under->nd_rnh.rnh_index, 0);
  if (e == nullptr) {
    if (cloned) nd6_free(under, ND6_FREE_ROUTE);
    nd6_nh_free(nd);
    return nullptr;
  }
  // The reference keeps the neighbour from being reclaimed or freed as unused while the label
  // points at it. under_unref() gives it back.
  under->nd_rnh.rnh_refcnt++;
  nd->nd_under = under;
  tag_entry_set_nh(e, nh);
  // On failure the steps are undone in turn: table entry, reference, the neighbour if it was made
  // here, then the clone. A neighbour that existed before the call is left alone.
  if (rnh_attach(nh) != 0) {
    tag_nhdelete(e);
    under_unref(nd);
    if (cloned) nd6_free(under, ND6_FREE_ROUTE);
    nd6_nh_free(nd);
    return nullptr;
  }
  return nh;
}

}  // namespace

// Run by tag_rnh_walker() for the label clones above a neighbour that is going away: the clone
// gives back its reference and is then detached.
void nd6_nhunref(rnh_t *nh) {
  under_unref(reinterpret_cast<struct nd6nh *>(nh));
  rnh_detach(nh);
}

// Chooses between the two kinds of clone. With a label, lladdr, published and addroute are not
// used, since label_clone() makes its neighbour unresolved, unpublished and with a route.
rnh_t *nd6_rtclone(rnh_t *parent, const uint8_t addr[16], uint8_t flags, const uint8_t *lladdr, const uint8_t *label,
                   int published, int addroute, uint32_t l2ifl) {
  if (label != nullptr) return label_clone(parent, addr, flags, label, l2ifl);
  return nd6_clone(parent->rnh_iff, parent->rnh_ifa, rnh_is_private(parent), addr, flags, lladdr, published, addroute,
                   l2ifl);
}

// Makes an entry and, if asked, its host route. The link address picks its kind: none gives a hold
// entry that queues packets, one that is published gives a discard entry whose MAC is added to the
// device, and any other gives a forwarding entry that starts out stale. The entry is returned on
// no list, so the caller has to insert it for the timer to see it. NULL means that nothing was
// left behind.
rnh_t *nd6_clone(iff_t *iff, ifa_t *ifa, int priv, const uint8_t addr[16], uint8_t flags, const uint8_t *lladdr,
                 int published, int addroute, uint32_t l2ifl) {
  nh_idx_t index = 0;
  if (rt_is_replicated()) {
    uint32_t aux = 0;
    rnh_addi_get_nhindex(&index, &aux);
  }
  uint32_t len = uint32_t(sizeof(struct nd6nh)) + header_room(iff);
  auto *nd = reinterpret_cast<struct nd6nh *>(rnh_alloc2_with_tag(len, index, priv, 0));
  if (nd == nullptr) return nullptr;
  // Clears the entry's own part and the link header room behind it, but not the leading rnh_t,
  // which the allocator has already set up.
  memset(reinterpret_cast<uint8_t *>(nd) + sizeof(rnh_t), 0, len - sizeof(rnh_t));
  rnh_t *nh = &nd->nd_rnh;
  nh->rnh_iff = iff;
  nh->rnh_ifa = ifa;
  nh->rnh_ifl_index = ifindex_of(iff);
  nh->rnh_af = IF_AF_INET6;
  nh->rnh_flags = uint8_t(flags | ND6F_CLONED);
  nd->nd_dst.sin6_len = sizeof nd->nd_dst;
  nd->nd_dst.sin6_family = IF_AF_INET6;
  memcpy(nd->nd_dst.sin6_addr.s6_addr, addr, 16);
  nh->rnh_addr = &nd->nd_dst;
  // The cleared field would read as list 0, and nd6_list_remove() would then unlink the entry from
  // a list it was never on.
  nd->nd_list = ND6_NOLIST;
  nd->nd_state = ND6_LLINFO_NEW;
  // In secure mode 2 a link-local neighbour is secured from birth, so nd6_cache_lladdr() and
  // na_secure_check() refuse unsecured updates to it.
  if (nd6_secure_mode == 2 && linklocal(addr)) nd->nd_secured = 1;
  if (lladdr == nullptr) {
    nh->rnh_type = RNH_HOLD;
    nh->rnh_output = nd6_wait_output;
  } else {
    (void)set_header(nd, lladdr);
    if (published) {
      nh->rnh_type = RNH_DISCARD;
      nh->rnh_output = ifoutput_discard;
      nd->nd_state = ND6_LLINFO_REACHABLE;
      ifl_t *ifl = iff->iff_ifl;
      if (nd6_add_mac(ifl != nullptr ? ifl->ifl_dev : nullptr, lladdr, ifl) != 0) {
        nd6_nh_free(nd);
        return nullptr;
      }
    } else {
      nh->rnh_type = RNH_UNICAST;
      nh->rnh_output = link_output(iff);
      // An address supplied by the caller is usable but unconfirmed, so the entry starts as STALE;
      // the first packet through nd6_output() moves it to DELAY.
      become_stale(nd);
    }
  }
  // Without a route there is no driver call and no route record, so a failed attach has only the
  // published MAC and the memory to undo.
  if (!addroute) {
    if (rnh_attach(nh) != 0) {
      unpublish(nd, published && lladdr != nullptr);
      nd6_nh_free(nd);
      return nullptr;
    }
    nd6_add_to_irb(nd, l2ifl);
    return nh;
  }
  struct rtb *rtb = nd6_rtb(iff);
  struct rt_data *rd = nullptr;
  const bool mac_added = published && lladdr != nullptr;
  if (rtb != nullptr && published) rd = nd6_ndrtd_alloc(rtb, iff, addr);
  // The driver is told before the route exists, so a refusal needs no route removed. A published
  // entry also needs its route record, and failing to get one ends the attempt before the driver
  // is asked.
  if (rtb == nullptr || (published && rd == nullptr) || driver_nh(1, nd) != 0) {
    nd6_ndrtd_free(rd);
    unpublish(nd, mac_added);
    nd6_nh_free(nd);
    return nullptr;
  }
  // The host route takes the "down" type when the subnet's address is flagged as down, so it
  // starts in the same condition as its subnet.
  uint8_t type = ifa != nullptr && (ifa->ifa_flags & kIfaSubnetDown) ? kRttHostDown : kRttHost;
  rtentry_t *rt = rt_add(rtb, 128, addr, 0, type, ifindex_of(iff), linklocal(addr) ? kRtLinkLocal : 0, nh, rd);
  if (rt != nullptr && published) rt->rt_xflags |= kRtPublished | (mac_added ? kRtMacAdded : 0);
  if (rt == nullptr) {
    nd6_ndrtd_free(rd);
    unpublish(nd, mac_added);
    (void)driver_nh(3, nd);
    nd6_nh_free(nd);
    return nullptr;
  }
  nh->rnh_rt = rt;
  if (rnh_attach(nh) != 0) {
    // Without its record the neighbour cannot be had: its route goes again.
    nh->rnh_rt = nullptr;
    // The route and its record are unlinked from each other before the route is deleted, as the
    // record is freed separately just below.
    rt->rt_data = nullptr;
    if (rd != nullptr) rd->rtd_rt = nullptr;
    rt_delete(rtb, rt);
    nd6_ndrtd_free(rd);
    unpublish(nd, mac_added);
    (void)driver_nh(3, nd);
    nd6_nh_free(nd);
    return nullptr;
  }
  nd6_add_to_irb(nd, l2ifl);
  return nh;
}

void nd6_nh_free(struct nd6nh *nd) { rnh_free(&nd->nd_rnh); }

uint32_t nd6_header_room(iff_t *iff) { return header_room(iff); }

int nd6_resolve(void *, rnh_t *resolve, uint32_t, uint16_t plen, const uint8_t *addr, struct rtentry **out) {
  iff_t *iff = resolve->rnh_iff;
  if (iff == nullptr || nd_disabled(iff)) return EOPNOTSUPP;
  if (rt_is_replicated() && !(iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl))) return EOPNOTSUPP;
  if (plen != 128) panic("nd6_resolve prefix length");
  // Room is made before cloning: the new entry is not on the list yet, so it is neither counted
  // nor a candidate for reclaiming.
  if (!nd6_cache_room()) return ENOMEM;
  rnh_t *nh = nd6_rtclone(resolve, addr, 0, nullptr, nullptr, 0, 1, 0);
  if (nh == nullptr) return ENOMEM;
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  nd->nd_asked = 0;
  nd->nd_state = ND6_LLINFO_INCOMPLETE;
  // Checked while the entry is on no list. If nd6_mark() selects it, it is dropped together with
  // its new route and the caller sees the same ENOMEM as for a failed allocation.
  if (nd6_mark(nd)) {
    nd6_drop(nd);
    return ENOMEM;
  }
  list_insert(nd, 1);
  if (out != nullptr) *out = nh->rnh_rt;
  return 0;
}

// Like nd6_resolve(), but it hands back the next hop, accepts a label, and returns EINVAL for a
// prefix other than /128 where nd6_resolve() panics.
int nd6_nhresolve(struct rtb *, rnh_t *resolve, uint16_t plen, const void *addr, rnh_t **out, const uint8_t *label) {
  iff_t *iff = resolve->rnh_iff;
  if (iff == nullptr || nd_disabled(iff)) return EOPNOTSUPP;
  if (rt_is_replicated() && !(iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl))) return EOPNOTSUPP;
  if (plen != 128) return EINVAL;
  if (!nd6_cache_room()) return ENOMEM;
  rnh_t *nh = nd6_rtclone(resolve, static_cast<const uint8_t *>(addr), 0, nullptr, label, 0, 1, 0);
  if (nh == nullptr) return ENOMEM;
  // A label clone has no resolution of its own: label_clone() has already solicited and listed the
  // neighbour beneath it, so only a plain entry is started here.
  if (label == nullptr) {
    auto *nd = reinterpret_cast<struct nd6nh *>(nh);
    nd->nd_asked = 0;
    nd->nd_state = ND6_LLINFO_INCOMPLETE;
    if (nd6_mark(nd)) {
      nd6_drop(nd);
      return ENOMEM;
    }
    // Solicits at once, without waiting for a packet. nd6_resolve() sends none, so there the first
    // solicitation comes from nd6_output() or the timer.
    nd6_send_ns(nd, 0);
    list_insert(nd, 1);
  }
  *out = nh;
  return 0;
}

int nd6_output(iff_t *, rnh_t *nh, struct mbuf *m, int flags) {
  // Only a neighbour entry of the cache has a state to drive. Anything
  // else a route leads to goes through its own output: the subnet's
  // resolve next hop clones the neighbour and holds the packet on it, a
  // configured discard or reject next hop does what it says.
  if (!nd6_is_entry(nh)) return nh->rnh_output(nh, m, flags);
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  // The first packet after a quiet spell starts the DELAY period and is still sent with the known
  // address. States below REACHABLE have no usable address, so those packets are held and the
  // neighbour is solicited.
  if (nd->nd_state == ND6_LLINFO_STALE) become_delay(nd);
  if (nd->nd_state < ND6_LLINFO_REACHABLE) {
    (void)nd6_wait_output(nh, m, flags);
    nd6_send_ns(nd, 0);
    return 0;
  }
  return nh->rnh_output(nh, m, flags);
}

int nd6_wait_output(rnh_t *nh, struct mbuf *m, int flags) {
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  // Bit 0 of flags asks for the forwarding check before a packet is held. nd6_flush() resends with
  // flag 2, so a packet that was held is not checked a second time here.
  if ((flags & 1) && !ip6_forward_check(nh, m, 1, nullptr)) return 0;
  // Packets held for neighbours that never answer would pin the buffer
  // pool: all entries together hold at most nd6_maxheld. Past it, a packet
  // that would add to the total takes the place of the longest-waiting
  // other entry's oldest rather than being refused, so that replies held
  // for silent sources cannot keep a real neighbour's first packets out
  // while it resolves.
  if (!m_hold_append(&nd6_holdpool, &nd->nd_hold, m, nd6_holdpkts, nd6_maxheld, drop_held)) nd6_stats.held_full++;
  return 0;
}

void nd6_send_ns(struct nd6nh *nd, int unicast) {
  if (!local_decision(nd)) return;
  // Done before the limits below are tested. Output to an entry in NOSTATE thereby returns it to
  // INCOMPLETE even if no solicitation may go out yet, and the timer carries on from there.
  if (nd->nd_state < 0) nd->nd_state = ND6_LLINFO_INCOMPLETE;
  uint32_t limit = uint32_t(unicast ? nd6_umaxtries : nd6_mmaxtries);
  uint32_t t = now();
  // nd_expire doubles as the rate limit. With a one-second retransmission time, a solicitation at
  // second 100 blocks others until 101, however many packets arrive in between.
  if (nd->nd_asked >= limit || nd->nd_expire > t) return;
  nd->nd_asked++;
  nd->nd_expire = t + retrans_sec(nd->nd_rnh.rnh_iff);
  const uint8_t *target = nd->nd_dst.sin6_addr.s6_addr;
  // A probe goes to the neighbour's own address. For an unresolved neighbour the destination is
  // passed as NULL and only the target names it.
  nd6_ns_output(nd->nd_rnh.rnh_iff, &nd->nd_rnh, unicast ? target : nullptr, target, 0, nullptr);
}

int nd6_flush(struct nd6nh *nd, int drop) {
  if (!local_decision(nd)) return 0;
  // The chain is taken off the entry before anything is sent. Should output hold a packet again,
  // it lands on a fresh chain and not on the one being walked.
  struct mbuf *m = take_held(nd);
  if (drop) {
    m_freem_list(m);
    return 0;
  }
  int sent = 0;
  while (m != nullptr) {
    struct mbuf *next = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    (void)nd->nd_rnh.rnh_output(&nd->nd_rnh, m, 2);
    sent = 1;
    m = next;
  }
  // Tells whether packets went out; nd6_cache_lladdr() uses this to move a freshly stale entry to
  // DELAY.
  return sent;
}

void nd6_timer(void *) {
  nd6_timer_handle = timeout(nd6_timer, nullptr, nd6_prune * hz);
  uint32_t t = now();
  for (struct nd6nh *nd = ndnh_lists[1].head; nd != nullptr;) {
    // Read before the entry is handled, because timer_entry() may free it. When timer_entry()
    // returns false after a driver refusal, the walk ends and the remaining entries wait for the
    // next run.
    struct nd6nh *next = nd->nd_next;
    if (nd->nd_expire <= t && !timer_entry(nd)) break;
    nd = next;
  }
}

void nd6_slowtimo(void *) {
  nd6_slowtimo_handle = timeout(nd6_slowtimo, nullptr, kSlowtimoSec * hz);
  for (struct nd6_iff *ni = nd_family_list; ni != nullptr; ni = ni->ni_nd.ndi_next) {
    struct nd_ifinfo &nd = ni->ni_nd;
    if (nd.ndi_basereachable == 0) continue;
    // Runs hourly and counts the interval down. With the default of 7200 it falls to 3600 and then
    // to 0, so the reachable time is computed anew on every second run. Families with a base time
    // of 0 are passed over.
    nd.ndi_recalctm -= kSlowtimoSec;
    if (nd.ndi_recalctm > 0) continue;
    nd.ndi_recalctm = nd6_recalc_reachtm_interval;
    nd.ndi_reachable = nd6_compute_reachable(nd.ndi_basereachable);
  }
}

int nd6_init_done;

void nd6_init(void) {
  // A second run would start a second pair of timers, each rearming itself, so repeated calls are
  // only logged.
  if (nd6_init_done) {
    kern_log(LOG_NOTICE, "nd6_init called more than once(ignored)\n");
    return;
  }
  nd6_init_done = 1;
  // Peers' messages make entries and our replies to peers hold packets:
  // both are bounded by what the board has, as ARP's cache and TCP's
  // reassembly are.
  nd6_cache_size_threshold = int(rnh_neighbour_cache_limit());
  // Set here because it depends on the configured number of clusters: 32768 clusters allow 2048
  // held packets over all entries.
  nd6_maxheld = nmbclusters / kHeldPerCluster;
  nd6_timer_handle = timeout(nd6_timer, nullptr, hz);
  nd6_slowtimo_handle = timeout(nd6_slowtimo, nullptr, kSlowtimoSec * hz);
}

void nd6_purge(iff_t *) {}

namespace {

// The oldest entry of the dynamic list that only its route holds and that
// may go here, among the resolved stale ones, or else among the
// unresolved ones.
struct nd6nh *oldest_reclaimable(bool resolved) {
  for (struct nd6nh *nd = ndnh_lists[1].head; nd != nullptr; nd = nd->nd_next) {
    // A count above 1 means something besides the route uses the entry, so it is passed over, as
    // are entries this kernel may not decide about.
    if (nd->nd_rnh.rnh_refcnt > 1 || !local_decision(nd)) continue;
    if (resolved ? nd->nd_state == ND6_LLINFO_STALE && nd->nd_rnh.rnh_type == RNH_UNICAST
                 : nd->nd_state <= ND6_LLINFO_INCOMPLETE &&
                       (nd->nd_rnh.rnh_type == RNH_HOLD || nd->nd_rnh.rnh_type == RNH_REJECT))
      return nd;
  }
  return nullptr;
}

}  // namespace

bool nd6_cache_room(void) {
  if (nd6_cache_size_threshold <= 0) return true;
  // Loops because the threshold can be lowered at run time. With 10 entries and a threshold of 8
  // it drops three, leaving 7 and a place for the new one. Each nd6_drop() takes an entry off the
  // list, so the loop ends. Stale entries go first, unresolved ones next, and if neither is found
  // the newcomer is refused.
  while (ndnh_lists[1].count >= uint32_t(nd6_cache_size_threshold)) {
    struct nd6nh *nd = oldest_reclaimable(true);
    if (nd == nullptr) nd = oldest_reclaimable(false);
    if (nd == nullptr) {
      nd6_stats.cache_full++;
      return false;
    }
    nd6_stats.reclaimed++;
    nd6_drop(nd);
  }
  return true;
}

bool nd6_mark(const struct nd6nh *nd) {
  // Only unresolved entries with fewer than two references are candidates; for the others the
  // usage check is not consulted at all.
  if (nd->nd_rnh.rnh_type != RNH_HOLD || nd->nd_rnh.rnh_refcnt >= 2) return false;
  return rnh_rusage_red_mark(RNH_HOLD) != 0;
}

void nd6_drop(struct nd6nh *nd) {
  nd6_list_remove(nd);
  nd6_free(nd, ND6_FREE_ROUTE);
}

// Takes an entry apart: layer-2 unit, driver, device filter, route, list, held packets, label
// clones, and last the next hop itself. A family without a routing table is a panic, even if the
// route is to be kept. The entry must not be used after the call.
void nd6_free(struct nd6nh *nd, int flags) {
  rnh_t *nh = &nd->nd_rnh;
  struct rtb *rtb = nd6_rtb(nh->rnh_iff);
  if (rtb == nullptr) panic("nd6_free: rtb is NULL\n");
  nd6_remove_from_irb(nd);
  (void)driver_nh(3, nd);
  // Discard entries are the published ones, whose MAC was added to the device. This must happen
  // while the stored link header is still there.
  if (nh->rnh_type == RNH_DISCARD) unpublish(nd, true);
  if ((flags & ND6_FREE_ROUTE) && nh->rnh_rt != nullptr) {
    rtentry_t *rt = nh->rnh_rt;
    nh->rnh_rt = nullptr;
    // Only a record of neighbour discovery's own kind is detached from the route and freed here; a
    // record of another kind stays with the route.
    struct rt_data *rd = rt->rt_data != nullptr && rt->rt_data->rtd_kind == ND6_RTD_KIND ? rt->rt_data : nullptr;
    if (rd != nullptr) {
      rt->rt_data = nullptr;
      rd->rtd_rt = nullptr;
    }
    rt_delete(rtb, rt);
    nd6_ndrtd_free(rd);
  }
  if (nd6_is_neighbor_type(nh)) {
    if (!(flags & ND6_FREE_KEEP_LEARNT)) nd6_learnt_unlink(nd);
    nd6_list_remove(nd);
    (void)nd6_flush(nd, 1);
    // nd6_flush() returns early for entries not decided here and leaves their packets queued, so
    // whatever remains is freed now. After a completed flush the chain is empty.
    m_freem_list(take_held(nd));
  }
  tag_rnh_walker(nh->rnh_index, nhunref_cb, 1);
  rnh_detach(nh);
}

void nd6_nhfree(rnh_t *nh) {
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  m_freem_list(take_held(nd));
  if (labelled(nd)) {
    // A labelled next hop that is still shared only loses one reference; its table entry and
    // neighbour stay as they are.
    if (nh->rnh_refcnt >= 2) {
      nh->rnh_refcnt--;
      return;
    }
    if (struct nd6nh *under = nd->nd_under) {
      void *e = tag_nhfind(nd->nd_tag, under->nd_rnh.rnh_index, 0);
      // The table entry is removed only if it still names this next hop. It may have been given
      // another one since, which must not be lost.
      if (e != nullptr && tag_entry_nh(e) == nh) tag_nhdelete(e);
    }
    under_unref(nd);
    (void)driver_nh(3, nd);
    rnh_detach(nh);
    return;
  }
  nd6_list_remove(nd);
  nd6_remove_from_irb(nd);
  (void)driver_nh(3, nd);
  tag_rnh_walker(nh->rnh_index, nhunref_cb, 1);
  rnh_detach(nh);
}

void nd6_nud_hint(struct rtentry *rt, const uint8_t addr[16], int forced) {
  if (rt == nullptr && addr != nullptr) {
    rt = ip6_rtmatch(IP6_RTM_LONGEST, addr, 0, rt_table_get(IF_AF_INET6, 0));
    // Only a host route of the neighbour type will do. A match on the subnet's prefix would lead
    // to its resolve next hop, which has no neighbour state.
    if (rt != nullptr && (rt->rt_plen != 128 || rt->rt_type != kRttHost)) rt = nullptr;
  }
  if (rt == nullptr || !nd6_is_neighbor_type(rt->rt_nh)) return;
  auto *nd = reinterpret_cast<struct nd6nh *>(rt->rt_nh);
  if (!nd6_need_cache(nd->nd_rnh.rnh_iff) || nd->nd_state < ND6_LLINFO_REACHABLE) return;
  if (!forced) {
    nd->nd_nudhint++;
    // Unforced hints are limited between confirmations: with nd6_maxnudhint at 2, two hints
    // refresh the entry and the third is ignored, until become_reachable() resets the count. The
    // default of 0 ignores every unforced hint.
    if (nd->nd_nudhint > uint32_t(nd6_maxnudhint)) return;
  }
  nd->nd_state = ND6_LLINFO_REACHABLE;
  nd->nd_expire = now() + reachable_sec(nd->nd_rnh.rnh_iff);
}

int nd6_getrewrite(rnh_t *nh, int kind, void **out) {
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  *out = nullptr;
  // A label clone stores no link header of its own, so the neighbour beneath it answers.
  if (labelled(nd) && nd->nd_under != nullptr) {
    nd = nd->nd_under;
    nh = &nd->nd_rnh;
  }
  if (kind == 3) {
    kern_log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", "nd6_getrewrite");
    return 0;
  }
  // Returns length 0 and a NULL pointer for an unresolved entry. Otherwise the pointer leads into
  // the entry itself, so it is good only as long as the entry and its header stay unchanged.
  if (!nd6_is_neighbor_type(nh) || nd->nd_state <= 0 || nd->nd_l2len == 0) return 0;
  switch (kind) {
    case 0: *out = nd->nd_l2hdr; return nd->nd_l2len;
    case 2: *out = nd->nd_l2hdr + nd->nd_l2dstoff; return 6;
    default: return 0;
  }
}

rnh_t *nd6_nhalloc(int type, iff_t *iff, const uint8_t addr[16], uint16_t plen, int req_type, int slot) {
  if (type == RNH_UNICAST) {
    kern_log(LOG_ERR, "%s: tried to allocate nexthop of type RNH_UNICAST", "nd6_nhalloc");
    return nullptr;
  }
  // Makes the host's own receive and broadcast next hops. These are not neighbours: they have no
  // resolution state and are not put on the cache lists.
  if (type != RNH_RECEIVE && type != RNH_BCAST) return nullptr;
  nh_idx_t index = 0;
  // Only a replicated request names the index; without one (a private
  // unit's own configuration) it is allocated.
  if (struct rt_request_view *rq = rt_is_replicated() ? rt_current_request() : nullptr; rq != nullptr && rq->addi_valid) {
    if (rq->addi == nullptr || rq->type != req_type || int(rq->naddi) <= slot)
      panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == msg_type", __FILE__,
            __LINE__);
    index = rq->addi[slot].value;
  }
  bool priv = iff != nullptr && iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  struct local_nh {
    rnh_t head;
    struct sockaddr_in6 sa;
  };
  static_assert(sizeof(local_nh) <= ND6_NHALLOC_LEN);
  rnh_t *nh = rnh_alloc2(ND6_NHALLOC_LEN, index, priv);
  if (nh == nullptr) return nullptr;
  auto *l = reinterpret_cast<local_nh *>(nh);
  memset(&l->sa, 0, sizeof l->sa);
  l->sa.sin6_len = sizeof l->sa;
  l->sa.sin6_family = IF_AF_INET6;
  // Copies only the bytes the prefix covers, rounded up and capped at 16: a /64 copies 8 bytes, a
  // /10 copies 2. The rest of the address stays zero from the memset.
  memcpy(l->sa.sin6_addr.s6_addr, addr, (plen + 7u) / 8u > 16 ? 16 : (plen + 7u) / 8u);
  nh->rnh_addr = &l->sa;
  nh->rnh_iff = iff;
  nh->rnh_af = IF_AF_INET6;
  nh->rnh_type = uint8_t(type);
  nh->rnh_output = type == RNH_RECEIVE ? in6_recv_output : discard_output;
  const struct iff_procs *p = procs_of(iff);
  if (p != nullptr && p->driver_nh != nullptr && p->driver_nh(1, nh) != 0) {
    rnh_free(nh);
    return nullptr;
  }
  rnh_attach(nh);
  return nh;
}

// ---- learning ----

int nd6_cache_lladdr(iff_t *iff, const uint8_t *to, const uint8_t *from, const uint8_t *lladdr, int lllen, int type,
                     int code, uint32_t l2ifl, int secured) {
  if (iff == nullptr) {
    kern_log(LOG_ERR, "%s: iff argument is NULL", "nd6_cache_lladdr");
    return 0;
  }
  if (from == nullptr) {
    kern_log(LOG_ERR, "%s: from argument is NULL", "nd6_cache_lladdr");
    return 0;
  }
  static const uint8_t kAny[16] = {};
  // An unspecified source has no address to learn from. That is not an error, so the caller gets
  // 1.
  if (memcmp(from, kAny, 16) == 0) return 1;
  struct rtb *rtb = nd6_rtb(iff);
  rtentry_t *rt = rtb != nullptr ? ip6_rtmatch(IP6_RTM_IFROUTE, from, ifindex_of(iff), rtb) : nullptr;
  if (rt == nullptr) {
    if (to == nullptr) {
      kern_log(LOG_ERR, "%s: to argument is NULL", "nd6_cache_lladdr");
      return 0;
    }
    if (to[0] == 0xff) {
      kern_log(LOG_ERR, "nd6_cache_lladdr: no route to src %s dst=%s received on ifl %u\n", ip6_sprintf(from),
               ip6_sprintf(to), ifindex_of(iff));
      return 0;
    }
    // The source is not covered by a route on this interface. With a link address and a unicast
    // destination, an interface route to it may be added; otherwise the message is logged, counted
    // and not learnt from.
    if (lladdr == nullptr || nd6_intf_rtadd(from, lladdr, to, iff) == nullptr) {
      kern_log(LOG_ERR, "nd6_cache_lladdr: NS with no route to source: src=%s received on ifl %u\n",
               ip6_sprintf(from), ifindex_of(iff));
      nd6_stats.no_route++;
      return 0;
    }
    return 1;
  }
  if (rt->rt_flags & 0x1) return 0;
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr || (!nd6_is_neighbor_type(nh) && nh->rnh_type != RNH_RESOLVE)) {
    nd6_stats.bad_nh_type++;
    return 0;
  }
  const ifl_t *ifl = iff->iff_ifl;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (lladdr == nullptr && ifd != nullptr && ifd->ifd_addrs[0] != nullptr) return 1;
  bool is_new = false;
  struct nd6nh *nd;
  if (nh->rnh_type == RNH_RESOLVE) {
    if (lladdr == nullptr) return 1;
    // A source known only through its subnet gets a new entry, and the bound applies here as for
    // resolution: with no room nothing is learnt. Existing entries are updated without this check.
    if (!nd6_cache_room()) return 0;
    rnh_t *c = nd6_rtclone(nh, from, 0, lladdr, nullptr, 0, 1, l2ifl);
    if (c == nullptr) {
      nd6_stats.clone_fail++;
      return 0;
    }
    nd = reinterpret_cast<struct nd6nh *>(c);
    list_insert(nd, 1);
    is_new = true;
  } else {
    nd = reinterpret_cast<struct nd6nh *>(nh);
    // A secured entry in mode 2 rejects unsecured information before any field is changed.
    if (nd6_secure_mode == 2 && nd->nd_secured && !secured) return 0;
    if (nd6_secure_mode == 1 && secured)
      nd->nd_secured = 1;
    else if (nd6_secure_mode != 2 && nd6_secure_mode != 1)
      nd->nd_secured = 0;
    // A unit index of 0 means the caller does not know the layer-2 unit, and is not taken as a
    // move.
    bool moved = l2ifl != 0 && nd->nd_l2ifl != l2ifl;
    // A neighbour that moves to another layer-2 unit leaves the container
    // table of the forwarding engines; its record goes once every client
    // has read the move.
    struct rt_pfe_nh_cont_info *old_cont = nullptr;
    if (moved && rt_pfe_nh_cont_info_get_frm_cont_table(nd->nd_rnh.rnh_index) != nullptr)
      old_cont = rt_pfe_nh_remove_frm_cont_table(nd->nd_rnh.rnh_index);
    if (l2ifl != 0) (void)nd6_set_underlying_iflindex(nd, l2ifl);
    const uint8_t *known = nd->nd_l2len != 0 ? nd->nd_l2hdr + nd->nd_l2dstoff : nullptr;
    // An unchanged address is not an update, so repeated messages from a neighbour do not reset
    // its state. An entry in NOSTATE is the exception: any address revives it.
    bool update = lladdr != nullptr && (known == nullptr || memcmp(known, lladdr, 6) != 0 ||
                                        nd->nd_state == ND6_LLINFO_NOSTATE);
    if (update) {
      // known points into the stored header, so the comparison has to be made before set_header()
      // overwrites it.
      if (known == nullptr || memcmp(known, lladdr, 6) != 0) nd6_update_irb_mac(nd, lladdr);
      (void)set_header(nd, lladdr);
      become_stale(nd);
      nd->nd_rnh.rnh_type = RNH_UNICAST;
      nd->nd_rnh.rnh_output = link_output(iff);
      // If held packets have just gone out, the address is in use but unconfirmed, so confirmation
      // is due after nd6_delay seconds and not after the long stale period.
      if (nd6_flush(nd, 0)) become_delay(nd);
    } else if (moved && lladdr != nullptr) {
      (void)set_header(nd, lladdr);
    }
    if (update || moved) {
      report(nd);
      rtentry_t *nrt = nd->nd_rnh.rnh_rt;
      rt_delay_irb_cnh_unref(nrt != nullptr ? nrt->rt_ifstate : nullptr, old_cont, nullptr);
    }
  }
  (void)lllen;
  // The ICMPv6 type decides the router flag. A router advertisement sets it, or without a link
  // address only keeps it; a router solicitation clears it; a neighbour solicitation clears it on
  // new entries only; a redirect sets it with code 1 and otherwise clears it on new entries.
  switch (type) {
    case 134:
      if (lladdr != nullptr || nd->nd_isrouter) nd->nd_isrouter = 1;
      break;
    case 133: nd->nd_isrouter = 0; break;
    case 135:
      if (is_new) nd->nd_isrouter = 0;
      break;
    case 137:
      if (code == 1)
        nd->nd_isrouter = 1;
      else if (is_new)
        nd->nd_isrouter = 0;
      break;
  }
  return 1;
}

namespace {

// The secure check of a solicited advertisement: false when a secured
// entry must not take it.
bool na_secure_check(struct nd6nh *nd, int secured) {
  if (nd6_secure_mode == 2) return !nd->nd_secured || secured;
  if (nd6_secure_mode == 1) {
    if (secured) nd->nd_secured = 1;
  } else {
    nd->nd_secured = 0;
  }
  return true;
}

void become_reachable(struct nd6nh *nd) {
  nd->nd_state = ND6_LLINFO_REACHABLE;
  nd->nd_nudhint = 0;
  nd->nd_expire = now() + reachable_sec(nd->nd_rnh.rnh_iff);
}

// A neighbour that now has its link-layer address: it forwards from here
// on. False when the driver refused it: nothing is announced.
bool na_resolve(struct nd6nh *nd) {
  nd->nd_rnh.rnh_type = RNH_UNICAST;
  nd->nd_rnh.rnh_output = link_output(nd->nd_rnh.rnh_iff);
  // The type and output are switched before the driver is told, so it sees the entry in its
  // forwarding form. Only after it accepts do the route message, the next hop change and the label
  // clones follow.
  if (driver_nh(2, nd) != 0) return false;
  if (struct rtb *rtb = nd6_rtb(nd->nd_rnh.rnh_iff); rtb != nullptr && nd->nd_rnh.rnh_rt != nullptr)
    rts_rt_ifstate_change_for_type(rtb, nd->nd_rnh.rnh_rt, 1);
  rnh_change(&nd->nd_rnh);
  tag_rnh_resolve(nd->nd_rnh.rnh_index);
  return true;
}

// Lets go of a neighbour's container record once every client has read
// its move (none: nothing).
void release_cont(struct nd6nh *nd, struct rt_pfe_nh_cont_info *cont) {
  rtentry_t *rt = nd->nd_rnh.rnh_rt;
  rt_delay_irb_cnh_unref(rt != nullptr ? rt->rt_ifstate : nullptr, cont, nullptr);
}

}  // namespace

int nd6_na_update(struct nd6nh *nd, const uint8_t *mac, uint32_t l2ifl, int flags, int secured) {
  bool solicited = flags & ND6_NA_SOLICITED, override = flags & ND6_NA_OVERRIDE;
  iff_t *iff = nd->nd_rnh.rnh_iff;
  if (nd->nd_state == ND6_LLINFO_INCOMPLETE) {
    const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
    const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
    // On a device that has addresses, an advertisement without a link address cannot complete a
    // resolution, so the entry goes on waiting.
    if (mac == nullptr && ifd != nullptr && ifd->ifd_addrs[0] != nullptr) return 0;
    // Only a solicited advertisement proves that the neighbour can be reached in both directions.
    // An unsolicited one supplies an address but leaves the entry STALE.
    if (solicited) {
      if (!na_secure_check(nd, secured)) return 1;
      become_reachable(nd);
    } else {
      become_stale(nd);
    }
    nd->nd_isrouter = (flags & ND6_NA_ROUTER) != 0;
    if (mac != nullptr) {
      if (l2ifl != 0) (void)nd6_set_underlying_iflindex(nd, l2ifl);
      // The address is stored before na_resolve(), which opens the entry for forwarding and needs
      // the header in place.
      nd6_update_irb_mac(nd, mac);
      (void)set_header(nd, mac);
    }
    // A refused resolution keeps what waits for the neighbour.
    if (!na_resolve(nd)) return 0;
  } else {
    const uint8_t *known = nd->nd_l2len != 0 ? nd->nd_l2hdr + nd->nd_l2dstoff : nullptr;
    bool changed = mac != nullptr && (known == nullptr || memcmp(known, mac, 6) != 0);
    bool moved = l2ifl != 0 && nd->nd_l2ifl != l2ifl;
    // A neighbour that moves to another layer-2 unit leaves the container
    // table of the forwarding engines.
    struct rt_pfe_nh_cont_info *old_cont = nullptr;
    if (moved && rt_pfe_nh_cont_info_get_frm_cont_table(nd->nd_rnh.rnh_index) != nullptr)
      old_cont = rt_pfe_nh_remove_frm_cont_table(nd->nd_rnh.rnh_index);
    if (l2ifl != 0) (void)nd6_set_underlying_iflindex(nd, l2ifl);
    // Without the override flag a different address must not replace the known one. It does cast
    // doubt on it, so a REACHABLE entry falls to STALE and is checked again when used.
    if (!override && changed) {
      if (nd->nd_state == ND6_LLINFO_REACHABLE) become_stale(nd);
      release_cont(nd, old_cont);  // taken out, its record is not kept
      return 0;
    }
    if (mac != nullptr) {
      if (changed) nd6_update_irb_mac(nd, mac);
      (void)set_header(nd, mac);
    }
    if (solicited) {
      if (!na_secure_check(nd, secured)) return 1;
      become_reachable(nd);
      if (struct rtb *rtb = nd6_rtb(iff); rtb != nullptr && nd->nd_rnh.rnh_rt != nullptr)
        rts_rt_ifstate_change_for_type(rtb, nd->nd_rnh.rnh_rt, 1);
    } else if (changed) {
      become_stale(nd);
    }
    // A forwarding entry is announced only if an address came with the message or the neighbour
    // moved. An entry of another type, such as a reject entry, goes through na_resolve() and
    // begins to forward again.
    if (nd->nd_rnh.rnh_type == RNH_UNICAST) {
      if (mac != nullptr || moved) {
        if (driver_nh(2, nd) != 0) {
          release_cont(nd, old_cont);  // taken out, its record is not kept
          return 0;
        }
        if (struct rtb *rtb = nd6_rtb(iff); rtb != nullptr && nd->nd_rnh.rnh_rt != nullptr)
          rts_rt_ifstate_change_for_type(rtb, nd->nd_rnh.rnh_rt, 1);
        rnh_change(&nd->nd_rnh);
        release_cont(nd, old_cont);
        tag_rnh_resolve(nd->nd_rnh.rnh_index);
      }
    } else {
      release_cont(nd, old_cont);
      if (!na_resolve(nd)) return 0;
    }
    nd->nd_isrouter = (flags & ND6_NA_ROUTER) != 0;
  }
  // The neighbour has answered, so the tries start again from zero and the packets held for it are
  // sent through the output set above.
  nd->nd_asked = 0;
  (void)nd6_flush(nd, 0);
  return 0;
}

bool nd6_is_addr_neighbor(const struct sockaddr_in6 *sa, iff_t *iff) {
  if (sa == nullptr || iff == nullptr) return false;
  const uint8_t *a = sa->sin6_addr.s6_addr;
  // The family's own addresses count as neighbours. Otherwise the address needs a route on this
  // interface whose next hop is not the subnet's resolve one, which would mean that only the
  // prefix is known.
  if (in6_ifaget(iff, nullptr, 0, a, 128) != nullptr) return true;
  struct rtb *rtb = nd6_rtb(iff);
  rtentry_t *rt = rtb != nullptr ? ip6_rtmatch(IP6_RTM_IFROUTE, a, ifindex_of(iff), rtb) : nullptr;
  return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type != RNH_RESOLVE;
}

// ---- what the TNP neighbours and the messages read ----

void nd6_rnh_set_mac(rnh_t *nh, const uint8_t *mac) {
  if (nh == nullptr || nh->rnh_type != RNH_UNICAST) return;
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  const uint8_t *known = nd->nd_l2len != 0 ? nd->nd_l2hdr + nd->nd_l2dstoff : nullptr;
  if (mac != nullptr && (known == nullptr || memcmp(known, mac, 6) != 0)) nd6_update_irb_mac(nd, mac);
  // Announced only if the stored header really changed, so setting the same address again causes
  // no driver call and no route message.
  if (set_header(nd, mac)) report(nd);
}

const uint8_t *nd6_rnh_mac(const rnh_t *nh) {
  if (!nd6_is_neighbor_type(nh)) return nullptr;
  const auto *nd = reinterpret_cast<const struct nd6nh *>(nh);
  // The result points into the entry's own header, so a caller that needs it beyond the entry's
  // life has to copy it.
  return nd->nd_l2len != 0 ? nd->nd_l2hdr + nd->nd_l2dstoff : nullptr;
}

int nd6_nbrinfo_copy(int (*copyout)(void *arg, const void *rec, size_t len), void *arg) {
  uint32_t t = now();
  for (int which = 0; which < 2; which++)
    for (struct nd6nh *nd = ndnh_lists[which].head; nd != nullptr; nd = nd->nd_next) {
      struct nd6_nbrinfo r = {};
      r.nbr_nhindex = nd->nd_rnh.rnh_index;
      r.nbr_ifindex = ifindex_of(nd->nd_rnh.rnh_iff);
      r.nbr_addr = nd->nd_dst;
      r.nbr_asked = nd->nd_asked;
      // Exported as seconds left, not as uptime: an entry expiring at 1300 shows 100 at uptime
      // 1200, and one already past its time shows 0.
      r.nbr_expire = nd->nd_expire > t ? nd->nd_expire - t : 0;
      r.nbr_state = nd->nd_state;
      r.nbr_isrouter = nd->nd_isrouter;
      r.nbr_secured = nd->nd_secured;
      // The first error from copyout ends the walk and is returned, so the reader may already have
      // received some of the records.
      if (int e = copyout(arg, &r, sizeof r); e != 0) return e;
    }
  return 0;
}

// ---- sysctls ----

namespace {

int nbrinfo_out(void *arg, const void *rec, size_t len) { return SYSCTL_OUT(static_cast<struct sysctl_req *>(arg), rec, len); }

int sysctl_nd6_nbrinfo(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  return nd6_nbrinfo_copy(nbrinfo_out, req);
}

}  // namespace

SYSCTL_DECL(_net_inet6);
SYSCTL_NODE(_net_inet6, OID_AUTO, icmp6, CTLFLAG_RW, nullptr, "ICMP6");
// Takes effect from the next run, as nd6_timer() reads the period each time it rearms itself.
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_prune, CTLFLAG_RW, &nd6_prune, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_delay, CTLFLAG_RW, &nd6_delay, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_umaxtries, CTLFLAG_RW, &nd6_umaxtries, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_mmaxtries, CTLFLAG_RW, &nd6_mmaxtries, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_useloopback, CTLFLAG_RW, &nd6_useloopback, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_maxnudhint, CTLFLAG_RW, &nd6_maxnudhint, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_debug, CTLFLAG_RW, &nd6_debug, 0, "");
SYSCTL_INT(_net_inet6, OID_AUTO, nd6_secure_mode, CTLFLAG_RW, &nd6_secure_mode, 0, "");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_cache_size_threshold, CTLFLAG_RW, &nd6_cache_size_threshold, 0,
           "dynamic neighbour entries kept (0: no bound)");
// Exports the list's own counter, the same number nd6_cache_room() compares with the threshold, so
// the two values can be read side by side.
SYSCTL_UINT(_net_inet6_icmp6, OID_AUTO, nd6_cache_size, CTLFLAG_RD, &ndnh_lists[1].count, 0,
            "dynamic neighbour entries");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_maxheld, CTLFLAG_RW, &nd6_maxheld, 0,
           "packets all unresolved neighbours hold together (0: no bound)");
SYSCTL_UINT(_net_inet6_icmp6, OID_AUTO, nd6_held, CTLFLAG_RD, &nd6_holdpool.mp_held, 0, "packets held now");
SYSCTL_UINT(_net_inet6_icmp6, OID_AUTO, nd6_held_replaced, CTLFLAG_RD, &nd6_holdpool.mp_replaced, 0,
            "held packets given up for a new entry's");
SYSCTL_PROC(_net_inet6, OID_AUTO, nd6_nbrinfo, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_nd6_nbrinfo, "",
            "neighbour entries");
