// Local next hops of IPv4 addresses and the output routines of the special
// next hops. A local next hop stands for one address in one route table:
// families of that table that configure the address share it, and it hangs
// on the table's local unit with an address record of its own and a /32
// route. The table keeps its local next hops in a tree keyed by address.

#include "netinet/in_nhlocal.h"

#include "libkern/patricia.h"
#include "net/if_family.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in.h"
#include "netinet/in_dfw.h"
#include "netinet/in_mcast.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "nettag/tag_nh.h"
#include "nettnp/tnp.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Hands out counted local next hops and implements what happens to packets sent to the special
// ones. in_nhlocal_generic looks the address up in its table's tree and only on a miss builds the
// next hop, address record, route and tree node together; in_nhfree takes them apart again when
// the last use goes. The output routines split on kOutForwarded: received packets climb to
// ip_input or are refused, while locally originated ones are refused or leave through a family's
// moutput. An output routine owns the mbuf it is given, so every path frees it or passes it on.
constexpr uint8_t kRtTypeIfDest = 7;
constexpr int kLocalTree = 0;  // rtb_affields slot of the local-address tree
constexpr uint32_t kPktBcast = 0x100;
constexpr int kOutForwarded = 0x1;
constexpr uint32_t kIfaLocalKind = 1;
constexpr uint32_t kIflNoBcast = 0x40;
constexpr uint8_t kIfdNoMcast = 0x40;
constexpr int kIcmpUnreach = 3, kIcmpTimeExceeded = 11;
constexpr int kUnreachHost = 1, kUnreachProhibited = 13;

struct local_nh {
  struct rnh ln_head;
  struct patnode ln_node;  // key: the address in ln_sin
  struct sockaddr_in ln_sin;
  uint32_t ln_uses;
  uint8_t ln_state;
};
// The tree finds a key by its distance from the end of the node. With ln_sin directly behind
// ln_node and sin_addr 4 bytes into a sockaddr_in, this comes to 4; a field placed between the two
// would move it.
constexpr uint8_t kKeyOff = offsetof(local_nh, ln_sin.sin_addr) - offsetof(local_nh, ln_node) - sizeof(patnode);

// The cast holds only because ln_head is the first member, and only for next hops allocated here
// as local_nh.
local_nh *as_local(rnh_t *nh) { return reinterpret_cast<local_nh *>(nh); }
local_nh *of_node(struct patnode *n) {
  return n != nullptr ? reinterpret_cast<local_nh *>(reinterpret_cast<char *>(n) - offsetof(local_nh, ln_node))
                      : nullptr;
}

// The slot stays null until the first address is added, so a lookup passes create as false and
// must accept a null result.
struct patroot *local_tree(struct rtb *rtb, bool create) {
  auto *&slot = reinterpret_cast<struct patroot *&>(rtb->rtb_affields[kLocalTree]);
  if (slot == nullptr && create) slot = patricia_root_init(nullptr, 0, INADDR_LEN, kKeyOff);
  return slot;
}

// 128+c.0.0.1 and 10.C.0.1, the internal addresses of this chassis.
bool internal_address(const uint8_t *a) {
  bool first = a[0] == 128 + tnp_chassis_id % 64 && a[1] == 0;
  bool second = a[0] == 10 && a[1] == tnp_chassis_id;
  return (first || second) && a[2] == 0 && a[3] == 1;
}

// Returns 0 when no index is prescribed, which includes a family without a unit or device. For n =
// 10, devices 2 and 7 get 30 + 7 + 240 = 277, and devices 3 and 8 get 278.
nh_idx_t reserved_index(const uint8_t *addr, const iff_t *iff, const struct rtb *rtb) {
  if (!qrv_cap_p->lcc_master_mc || rtb->rtb_id != 1 || !internal_address(addr)) return 0;
  const ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  unsigned n = rt_table_max_af_with_reserved_nexthops();
  switch (ifd != nullptr ? ifd->ifd_index : 0) {
    case 2:
    case 7: return IN_NHLOCAL_RESERVED_A(n);
    case 3:
    case 8: return IN_NHLOCAL_RESERVED_B(n);
    default: return 0;
  }
}

// The route of a next hop's prefix that carries the receiving unit, among
// the routes of the same prefix after it; NULL when none does.
rnh_t *receiving_unit_nh(rtentry_t *rt, uint32_t rcvif) {
  for (rtentry_t *r = rt->rt_chain; r != nullptr; r = r->rt_chain) {
    rnh_t *nh = r->rt_nh;
    if (r->rt_ifindex == rcvif && nh != nullptr &&
        (nh->rnh_type == RNH_RECEIVE || nh->rnh_type == RNH_BCAST || nh->rnh_type == RNH_MCAST_LINK))
      return nh;
  }
  return nullptr;
}

// Frees the packet and passes the error through, so that a caller can refuse a packet in a single
// return statement.
int drop(struct mbuf *m, int error) {
  m_freem(m);
  return error;
}

// A received broadcast-form packet: through the route of the receiving
// unit when the next hop's route names another one, then up the stack.
int deliver_received(rnh_t *nh, struct mbuf *m) {
  rtentry_t *rt = nh->rnh_rt;
  uint32_t rcvif = m->m_pkthdr.rcvif;
  // A route with rt_ifindex 0 is tied to no unit, so its next hop serves any receiving unit as it
  // is.
  if (rt != nullptr && rt->rt_ifindex != 0 && rt->rt_ifindex != rcvif) {
    nh = receiving_unit_nh(rt, rcvif);
    if (nh == nullptr) return drop(m, EHOSTUNREACH);
  }
  // The mark travels with the packet: in_reject_output tests it and then answers without an ICMP
  // error.
  m->m_flags |= kPktBcast;
  return ip_input(nh, m, kOutForwarded);
}

// A family with a missing unit or device counts as local. bmcast_family relies on this when it
// follows iff_ifl without a check of its own.
bool on_local_device(const iff_t *iff) {
  return iff == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr ||
         iff->iff_ifl->ifl_dev->ifd_index == 0;
}

// The family a locally originated broadcast or multicast packet leaves
// through; NULL with *error set when the packet's unit does not fit.
iff_t *bmcast_family(rnh_t *nh, struct mbuf *m, int *error) {
  uint32_t out = m->m_pkthdr.nh_idx;  // the output unit of a local packet
  *error = 0;
  // The sources are tried in order: the next hop's own family, the unit of its route, the packet's
  // unit, then the primary family of the default table. In the first two cases a packet that names
  // a different unit is refused, not redirected.
  if (!on_local_device(nh->rnh_iff)) {
    if (out != 0 && out != nh->rnh_iff->iff_ifl->ifl_index) {
      *error = EHOSTUNREACH;
      return nullptr;
    }
    return nh->rnh_iff;
  }
  rtentry_t *rt = nh->rnh_rt;
  if (rt != nullptr && rt->rt_ifindex != 0) {
    if (out != 0 && out != rt->rt_ifindex) {
      *error = EHOSTUNREACH;
      return nullptr;
    }
    // A null family can come back from here on with *error still 0; send_moutput then drops the
    // packet with the caller's error_without.
    return in_ifl_family(IF_AF_INET, rt->rt_ifindex);
  }
  if (out != 0) return in_ifl_family(IF_AF_INET, out);
  struct rtb *def = lr_get_default_rtb(0, AF_INET_CODE);
  return def != nullptr ? *rtb_primary_iff(def) : nullptr;
}

// error_without is used just for a null family; a family that has no moutput gives EHOSTUNREACH.
int send_moutput(iff_t *iff, rnh_t *nh, struct mbuf *m, int error_without) {
  if (iff == nullptr) return drop(m, error_without);
  if (iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr) return drop(m, EHOSTUNREACH);
  return iff->iff_procs->moutput(iff, m, nh);
}

// A locally originated packet of a multicast-discard or group next hop:
// out of the packet's unit when it can send multicast.
int send_to_output_unit(rnh_t *nh, struct mbuf *m) {
  iff_t *iff = m->m_pkthdr.nh_idx != 0 ? in_ifl_family(IF_AF_INET, m->m_pkthdr.nh_idx) : nullptr;
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  if (ifl == nullptr || (ifl->ifl_status & kIflNoBcast) ||
      (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_status & kIfdNoMcast)))
    return drop(m, EHOSTUNREACH);
  return send_moutput(iff, nh, m, EHOSTUNREACH);
}

// The TTL is byte 8 of the IPv4 header. A packet of 8 bytes or fewer reads as TTL 0, which
// in_reject_output treats as expired.
uint8_t ip_ttl(const struct mbuf *m) {
  uint8_t ttl = 0;
  if (m->m_pkthdr.len > 8) m_copydata(m, 8, 1, &ttl);
  return ttl;
}

// Accepts whichever parts exist and skips null ones. The route goes before the next hop it points
// to. The tree is not touched, because callers get here only while the node is not in it.
void undo_local(struct rtb *rtb, local_nh *ln, ifa_t *ifa, rtentry_t *rt) {
  if (rt != nullptr) rt_delete(rtb, rt);
  if (ln != nullptr) rnh_free(&ln->ln_head);
  if (ifa != nullptr) free(ifa, M_IFADDR);
}

}  // namespace

iff_t *in_rtb_local_iff(const struct rtb *rtb) {
  // The unit number on the local device equals the table id, so each table finds its own unit.
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  return ifl != nullptr ? in_ifl_family(IF_AF_INET, ifl->ifl_index) : nullptr;
}

int in_nhlocal(const void *addr, iff_t *iff, rnh_t **out) {
  return in_nhlocal_generic(addr, iff, out, 0, ip_input, 0);
}

// A replicated request with address data dictates the index; otherwise reserved_index decides.
// *out stays 0 when neither prescribes one.
void in_nhlocal_getnhidx(const void *addr, const iff_t *iff, nh_idx_t *out, const struct rtb *rtb) {
  *out = 0;
  struct rt_request_view *rq = rt_current_request();
  if (rt_is_replicated() && rq != nullptr && rq->addi_valid) {
    if (rq->addi == nullptr || rq->type != RTCB_TYPE_IFA)
      panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 8", __FILE__,
            __LINE__);
    // If several entries match, the last one wins; with no match the index remains 0 and
    // reserved_index is not consulted.
    for (unsigned i = 0; i < rq->naddi; i++)
      if (rq->addi[i].kind == kIfaLocalKind && rq->addi[i].slot == IFA_NH_LOCAL) *out = rq->addi[i].value;
    return;
  }
  *out = reserved_index(static_cast<const uint8_t *>(addr), iff, rtb);
}

// On success the caller holds one use and gives it back with in_nhfree. rt_flags, output and state
// shape only a new next hop; when the address already has one, they are ignored.
int in_nhlocal_generic(const void *addr, iff_t *iff, rnh_t **out, uint16_t rt_flags, rnh_output_t output,
                       uint8_t state) {
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET_CODE, iff->iff_rtb_id) : nullptr;
  if (rtb == nullptr) return ENOENT;
  if (rnh_t *nh = in_nhlocal_lookup(rtb, addr)) {
    as_local(nh)->ln_uses++;
    *out = nh;
    return 0;
  }
  nh_idx_t index;
  in_nhlocal_getnhidx(addr, iff, &index, rtb);
  iff_t *local = in_rtb_local_iff(rtb);
  if (local == nullptr) {
    kern_log(LOG_ERR, "%s(): local iff not found for route table %u\n", "in_nhlocal_generic", rtb->rtb_id);
    return ENOENT;
  }
  struct patroot *tree = local_tree(rtb, true);
  auto *ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
  bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  auto *ln = reinterpret_cast<local_nh *>(rnh_alloc2(sizeof(local_nh), index, priv));
  // All allocations are tested together, which works because undo_local ignores the null ones.
  if (tree == nullptr || ifa == nullptr || ln == nullptr) {
    undo_local(rtb, ln, ifa, nullptr);
    return ENOMEM;
  }
  rnh_t *nh = &ln->ln_head;
  nh->rnh_type = RNH_LOCAL;
  nh->rnh_output = output;
  nh->rnh_iff = local;
  in_sockaddr_set(&ln->ln_sin, addr);
  nh->rnh_addr = &ln->ln_sin;
  nh->rnh_ifa = ifa;
  nh->rnh_rtb_id = rtb->rtb_id;
  ln->ln_state = state;
  ln->ln_uses = 1;
  ifa->ifa_iff = local;
  // Record and next hop point at each other, and in_nhfree panics if this link no longer holds.
  ifa->ifa_nh[IFA_NH_LOCAL] = nh;
  ifa->ifa_plen = IN_HOST_BITS;
  ifa->ifa_rtb_id = rtb->rtb_id;
  rtentry_t *rt = rt_add(rtb, IN_HOST_BITS, addr, 0, kRtTypeIfDest, 0, rt_flags, nh, nullptr);
  // The node needs its key length before it is inserted. Insertion is the last step that can fail,
  // and it is skipped if the route was not added, so undo never has to remove a node.
  patricia_node_init_length(&ln->ln_node, INADDR_LEN);
  if (rt == nullptr || !patricia_add(tree, &ln->ln_node)) {
    undo_local(rtb, ln, ifa, rt);
    return ENOMEM;
  }
  nh->rnh_rt = rt;
  rnh_attach(nh);
  (void)in_ifaadd(local, ifa);
  ifal_attached(ifa);
  *out = nh;
  return 0;
}

void in_nhfree(rnh_t *nh) {
  local_nh *ln = as_local(nh);
  // With three users the count goes 3, 2, 1 and the call returns; only the call that finds 1 goes
  // on to tear everything down.
  if (ln->ln_uses >= 2) {
    ln->ln_uses--;
    return;
  }
  ifa_t *ifa = nh->rnh_ifa;
  if (ifa == nullptr || ifa->ifa_nh[IFA_NH_LOCAL] != nh) panic("in_nhfree()- ifa/rnh mismatch?");
  ifal_detaching(ifa);
  // The route names the table while there is one; the id stored in the next hop is the fallback.
  struct rtb *rtb = nh->rnh_rt != nullptr ? rt_table_get(AF_INET_CODE, nh->rnh_rt->rt_table_id) : nullptr;
  if (rtb == nullptr) rtb = rt_table_get(AF_INET_CODE, nh->rnh_rtb_id);
  if (rtb == nullptr) panic("Assertion %s (file %s, line %d) failed!", "rtb", __FILE__, __LINE__);
  struct patroot *tree = local_tree(rtb, false);
  if (tree == nullptr || !patricia_delete(tree, &ln->ln_node)) panic("in_nhfree not in tree");
  // When the last address leaves, the root is released and the slot cleared, so the next
  // in_nhlocal_generic starts a fresh tree.
  if (tree->pr_top == nullptr) {
    patricia_root_delete(tree);
    rtb->rtb_affields[kLocalTree] = nullptr;
  }
  (void)in_ifadelete(ifa->ifa_iff, ifa);
  if (nh->rnh_rt != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  free(ifa, M_IFADDR);
  nh->rnh_ifa = nullptr;
  // The tag detach needs rnh_index, so it comes before the next hop itself is given up.
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

const void *in_nhlocal_addr(const rnh_t *nh) {
  return &reinterpret_cast<const local_nh *>(nh)->ln_sin.sin_addr;
}

uint32_t in_nhlocal_uses(const rnh_t *nh) { return reinterpret_cast<const local_nh *>(nh)->ln_uses; }

// Takes no use, so the result stays valid only while somebody else holds one.
rnh_t *in_nhlocal_lookup(struct rtb *rtb, const void *addr) {
  struct patroot *tree = local_tree(rtb, false);
  local_nh *ln = tree != nullptr ? of_node(patricia_get(tree, INADDR_LEN, addr)) : nullptr;
  return ln != nullptr ? &ln->ln_head : nullptr;
}

// ---- output routines of the special next hops ----

int in_recv_output(rnh_t *nh, struct mbuf *m, int flags) {
  // These next hops only receive: a locally originated packet has nowhere to go.
  if (!(flags & kOutForwarded)) return drop(m, EADDRNOTAVAIL);
  return deliver_received(nh, m);
}

int in_bmcast_output(rnh_t *nh, struct mbuf *m, int flags) {
  if (flags & kOutForwarded) return deliver_received(nh, m);
  int error;
  iff_t *iff = bmcast_family(nh, m, &error);
  if (error != 0) return drop(m, error);
  return send_moutput(iff, nh, m, EDESTADDRREQ);
}

int in_mdiscard_output(rnh_t *nh, struct mbuf *m, int flags) {
  if (flags & kOutForwarded) return drop(m, EHOSTUNREACH);
  return send_to_output_unit(nh, m);
}

int in_mgroup_output(rnh_t *nh, struct mbuf *m, int flags) {
  // A group with a target hands over the packet before the direction is looked at, so the target's
  // routine applies its own rules to the flags.
  if (rnh_t *target = in_mgroup_target(nh)) return target->rnh_output(target, m, flags);
  if (!(flags & kOutForwarded)) return send_to_output_unit(nh, m);
  // Without a target, a received packet is delivered only if its receiving unit is a member of the
  // group.
  if (!in_mgroup_member(nh, m->m_pkthdr.rcvif)) return drop(m, EHOSTUNREACH);
  m->m_flags |= kPktBcast;
  return ip_input(nh, m, flags);
}

int in_reject_output(rnh_t *nh, struct mbuf *m, int flags) {
  // Local senders learn of the refusal from the return value, and broadcast-marked packets must
  // not trigger ICMP, so both are just freed.
  if (!(flags & kOutForwarded) || (m->m_flags & kPktBcast)) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  // Expiry is tested first: a packet with TTL 1 gets time exceeded, one with TTL 2 gets
  // unreachable. icmp_error takes the packet over, hence no free here.
  if (ip_ttl(m) < 2)
    (void)icmp_error(m, kIcmpTimeExceeded, 0, 0, 0, nullptr, 0);
  else
    (void)icmp_error(m, kIcmpUnreach, nh->rnh_type == RNH_DENY ? kUnreachProhibited : kUnreachHost, 0, 0, nullptr,
                     0);
  return EHOSTUNREACH;
}
