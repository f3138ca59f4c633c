// IPv6 over PPPoE units. The PPPoE layer builds the complete session
// header (with PPP protocol 0x0057) into the family as a template; every
// unicast next hop of the family keeps a copy for the forwarding engine,
// and a session change puts the new template into all of them. An address
// keeps up to three next hops: its destination's, and with a second prefix
// length the two /128 routes of in6_pppoe.h.

#include "netinet6/in6_pppoe.h"

#include "net/if_family.h"
#include "net/if_ml.h"
#include "net/if_spppsubr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_sppp.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/in6_sppp.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_nh.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

// Attaches IPv6 to a PPPoE unit, gives its addresses their routes and next hops, and sends packets
// behind the session header. in6_pppoe_iffconfig creates and destroys the family record, while
// in6_pppoe_procs exposes the address, next-hop, output and session-change handlers. The record
// holds the master template: pppoe_add builds it, unicast next hops copy it when they are made,
// and in6_pppoe_ifchange rebuilds it and refreshes those copies. Output frames from the record in
// session_send, not from the next hop's copy. Deletion withdraws the addresses before freeing the
// record, since their next hops point back at it.
const uint8_t pppoe_ip6_header[2] = {0x00, 0x57};

const struct iff_procs in6_pppoe_procs = {
    .nhrequest = in6_pppoe_unnum_nexthop,
    .moutput = in6_pppoe_moutput,
    .ifarequest = in6_pppoe_ifarequest,
    .nhfree = in6_pppoe_nhfree,
    .getrewrite = in6_pppoe_getrewrite,
    .ifchange = in6_pppoe_ifchange,
};

namespace {

using namespace in_pseudo;

constexpr uint32_t kSessionChanged = 0x2;
constexpr uint16_t kHostBits = 128;
constexpr uint8_t kRttHost = 9;
constexpr int kIfRouteTypes = kRttIfDown << 4 | kRttIf;  // both, packed for a table find
// The address's next hops: its destination's, the receive and the
// multicast /128 ones.
constexpr int kNhDest = IN6_IFA_SUBNET_NH, kNhRecv = 2, kNhGroup = 3;

// The common next hop must stay the first member, because pnh_of casts an rnh_t pointer straight
// to this type. The cast also needs the larger allocation, which is why in6_pppoe_nhalloc and
// in6_pppoe_unnum_nexthop pass sizeof(pppoe6_nh). pn_gw is the storage behind rnh_addr, so that
// address lives as long as its next hop.
struct pppoe6_nh {
  rnh_t pn_rnh;
  struct pppoe_rewrite pn_tmpl;
  struct sockaddr_in6 pn_gw;
};

// Valid because pi_iff is the first member of in6_pppoe_iff; the delete path relies on the same
// layout when it hands this pointer to free.
in6_pppoe_iff *rec_of(iff_t *iff) { return reinterpret_cast<in6_pppoe_iff *>(iff); }
pppoe6_nh *pnh_of(rnh_t *nh) { return reinterpret_cast<pppoe6_nh *>(nh); }
ifl_t *unit_of(const iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }
struct rtb *table6_of(const iff_t *iff) { return rt_table_get(AF_INET6_CODE, iff->iff_rtb_id); }

void copy_template(rnh_t *nh, const in6_pppoe_iff *rec) { pnh_of(nh)->pn_tmpl = rec->pi_tmpl; }

int build_template(ifl_t *ifl, in6_pppoe_iff *rec) {
  return pppoe_setrewrite(ifl, &rec->pi_tmpl, pppoe_ip6_header, sizeof pppoe_ip6_header, 0);
}

// The requested size is passed to the check by pointer, so callers store the value left in mtu and
// not ifr_mtu. The unused family argument keeps the signature that in_ppp::family_change takes as
// its callback.
int family_mtu(ifl_t *ifl, iff_t *, const struct iffconfig_req *req, uint32_t *mtu) {
  *mtu = req->ifr_mtu;
  return pppoe_check_inet_mtu(ifl, mtu, pppoe_getrewrite_len(ifl), req->ifr_flags[0]);
}

// Frames the packet with the session header and sends it. A unit that
// wants its current source MAC in every header gets a copy with it; when
// none can be made the packet is dropped, never sent behind a header
// half built.
int session_send(iff_t *iff, struct mbuf *m, int flags) {
  // hdr may point at this stack copy, so it must not outlive the call.
  struct pppoe_rewrite copy;
  const struct pppoe_rewrite *hdr = pppoe_send_header(iff->iff_ifl, &rec_of(iff)->pi_tmpl, &copy);
  if (hdr == nullptr) return drop(iff, m, ENOBUFS, true);
  // An empty template means there is no session header to put in front, so the packet is dropped
  // with ENETDOWN and not sent unframed.
  if (hdr->pr_len == 0) return drop(iff, m, ENETDOWN, false);
  return in6_link_send(iff, m, flags, hdr->pr_data, hdr->pr_len);
}

// Reports a rewritten next hop, then runs rnh_change over what tag_rnh_walker finds for its index.
// Call it after copy_template, so that the new header is in place when the change is seen.
void announce(rnh_t *nh) {
  rnh_change(nh);
  tag_rnh_walker(nh->rnh_index, rnh_change, 0);
}

// Copies the first plen bits of addr and zeroes the rest. With plen 61, bytes 0 to 6 are copied
// whole and byte 7 has 5 bits left, so its mask is 0xff << 3 and the top five bits stay. A plen of
// 0 gives all zeros.
void masked(const uint8_t *addr, uint16_t plen, uint8_t out[16]) {
  memset(out, 0, 16);
  for (uint16_t i = 0; i < 16 && i * 8 < plen; i++) {
    int bits = plen - i * 8;
    out[i] = static_cast<uint8_t>(addr[i] & (bits >= 8 ? 0xff : 0xff << (8 - bits)));
  }
}

// Undoes add_route: the route goes first, so that the table does not lead to a detached next hop.
// A null next hop is accepted, which lets callers run through slots that were not filled.
void release_nh(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr && rtb != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

// Takes an address off the family and frees it, so ifa must not be touched afterwards. The local
// next hop came from in6_nhlocal and goes back through in6_nhfree; the other three came from
// add_route and have a route to remove as well.
void withdraw(iff_t *iff, ifa_t *ifa) {
  struct rtb *rtb = table6_of(iff);
  (void)in6_ifadelete(iff, ifa);
  if (auto *local = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_LOCAL_NH])) (void)in6_nhfree(local, iff);
  for (int slot : {kNhDest, kNhRecv, kNhGroup}) {
    release_nh(rtb, static_cast<rnh_t *>(ifa->ifa_nh[slot]));
    ifa->ifa_nh[slot] = nullptr;
  }
  in6_ifa_free(reinterpret_cast<struct in6_ifaddr *>(ifa));
}

// A next hop of its kind and its route; false without memory.
// A replicated request names each next hop's index in the slot of its
// kind: 0 the destination's, 2 the multicast one, 3 the receive one.
bool add_route(struct rtb *rtb, iff_t *iff, ifa_t *ifa, int slot, int kind, uint16_t plen, const uint8_t *prefix,
               uint8_t rt_type) {
  // These numbers run crosswise to the ifa_nh slots: the receive next hop has request index 3 but
  // sits in slot 2, and the multicast one has request index 2 but sits in slot 3. Do not use one
  // in place of the other.
  uint32_t replicated = kind == RNH_UNICAST ? 0 : kind == RNH_BCAST ? 2 : 3;
  rnh_t *nh = in6_pppoe_nhalloc(kind, iff, prefix, ifa_slot_index(replicated), ifa);
  if (nh == nullptr) return false;
  rtentry_t *rt = rt_add(rtb, plen, prefix, 0, rt_type, unit_of(iff)->ifl_index, 0, nh, nullptr);
  if (rt == nullptr) {
    // Not attached yet, so it is freed directly; release_nh is for next hops that have passed
    // rnh_attach.
    rnh_free(nh);
    return false;
  }
  nh->rnh_rt = rt;
  rnh_attach(nh);
  ifa->ifa_nh[slot] = nh;
  return true;
}

// Prepares the whole address first and links it with in6_ifaadd at the end, so a failure has
// nothing to unlink from the family. found is the caller's lookup of the same key, and a hit gives
// EEXIST. A null dst or local means that side was not given, and its next hop is not made.
int ifa_add(iff_t *iff, ifa_t *found, uint16_t dlen, const uint8_t *dst, uint16_t llen, const uint8_t *local,
            uint16_t second, uint16_t plen, uint16_t flags, ifa_t **out) {
  if (found != nullptr) return EEXIST;
  struct rtb *rtb = table6_of(iff);
  if (rtb == nullptr) return ENOENT;
  bool on_loopback = lodev != nullptr && unit_of(iff) != nullptr && unit_of(iff)->ifl_dev == lodev;
  if (int e = in6_chkaddrs(IN6_IFCLASS_P2P, nullptr, plen, dlen, dst, llen, local, on_loopback); e != 0) return e;
  struct in6_ifaddr *ia = in6_ifa_alloc();
  if (ia == nullptr) return ENOMEM;
  ifa_t *ifa = &ia->ia_ifa;
  ifa->ifa_flags = static_cast<uint16_t>(flags & IN6_IFAF_REQUEST_MASK);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  ifa->ifa_iff = iff;
  // The second prefix length only decides the two /128 routes below;
  // nothing reads it afterwards, so the record keeps the configured one.
  ifa->ifa_plen = plen;
  int error = 0;
  if (local != nullptr) {
    rnh_t *lnh = nullptr;
    if ((error = in6_nhlocal(local, iff, &lnh)) == 0) ifa->ifa_nh[IN6_IFA_LOCAL_NH] = lnh;
  }
  if (error == 0 && dst != nullptr) {
    uint8_t prefix[16];
    // Host bits are cleared so that the conflict search and the new route use the same key.
    masked(dst, dlen, prefix);
    // Only an interface route of the prefix (type 7 or 10) on the unit
    // stands in the way.
    if (rtb->rtb_ops->rn_find(rtb, dlen, prefix, kIfRouteTypes, unit_of(iff)->ifl_index, 0, 0) != nullptr)
      error = EADDRINUSE;
    else if (!add_route(rtb, iff, ifa, kNhDest, RNH_UNICAST, dlen, prefix, kRttIf)) error = ENOMEM;
    // A /128 destination gets no extra routes: it has no host part, so its anycast address would
    // be the destination itself.
    if (error == 0 && dlen >= 1 && dlen < kHostBits && second != 0) {
      // The subnet-router anycast address, and the local address's
      // solicited-node group (the destination's when there is no local).
      const uint8_t *who = local != nullptr ? local : dst;
      uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
      // Bytes 13 to 15 of the group come from the address: one ending in 12 34 56 gives a group
      // ending in ff 12 34 56.
      memcpy(group + 13, who + 13, 3);
      if (!add_route(rtb, iff, ifa, kNhRecv, RNH_RECEIVE, kHostBits, prefix, kRttHost) ||
          !add_route(rtb, iff, ifa, kNhGroup, RNH_BCAST, kHostBits, group, kRttHost))
        error = ENOMEM;
    }
  }
  // Whatever was built is taken down here, including a destination route whose /128 companions
  // failed. withdraw is not used because the address is not on the family's list yet.
  if (error != 0) {
    if (auto *lnh = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_LOCAL_NH])) (void)in6_nhfree(lnh, iff);
    for (int slot : {kNhDest, kNhRecv, kNhGroup}) release_nh(rtb, static_cast<rnh_t *>(ifa->ifa_nh[slot]));
    in6_ifa_free(ia);
    return error;
  }
  (void)in6_ifaadd(iff, ifa);
  *out = ifa;
  return 0;
}

int pppoe_add(ifl_t *ifl, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out) {
  uint32_t mtu = 0;
  // Checked before the allocation, so a refused size leaves nothing to free.
  if (int e = family_mtu(ifl, nullptr, req, &mtu); e != 0) return e;
  auto *rec = static_cast<in6_pppoe_iff *>(malloc(sizeof(in6_pppoe_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (rec == nullptr) return ENOMEM;
  iff_t *iff = &rec->pi_iff;
  int error = build_template(ifl, rec);
  if (error == 0) {
    iff->iff_procs = &in6_pppoe_procs;
    iff->iff_mtu = mtu;
    iff->iff_flags = request_flags(req, 0);
    if (!qrv_cap_p->replica) iff->iff_flags |= IFFF_HARDDOWN;
    iff->iff_af = AF_INET6_CODE;
    iff->iff_rtb_id = req->ifr_rtb_id;
    iff->iff_ifl = ifl;
    bool changed = false;
    error = filter != nullptr ? iff_copy_filter(iff, filter, &changed) : 0;
    // Attaching comes after the record is filled in, because from then on the unit can reach it.
    // If the handle TLVs fail, the family is detached again before its filter and memory are freed
    // below.
    if (error == 0 && (error = iff_attach(ifl, iff)) == 0 && (error = uppp_iff_add_handle_tlvs(ifl, iff, req)) != 0)
      iff_detach(iff);
    if (error != 0) iff_free_filter(iff);
  }
  if (error != 0) {
    free(rec, M_IFFAMILY);
    return error;
  }
  *out = iff;
  return 0;
}

}  // namespace

int in6_pppoe_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  // The checks receive the packet by address and may replace it, so m must be read again after
  // this call. A non-zero result means the packet's handling ended there.
  if (int result; in6_tun_checks_end(nh, iff, &m, flags, true, &result)) return result;
  return session_send(iff, m, flags);
}

// Sends without a next hop, which the checks are told by the null pointer and the false argument.
int in6_pppoe_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if (int result; in6_tun_checks_end(nullptr, iff, &m, 0, false, &result)) return result;
  return session_send(iff, m, 0);
}

int in6_pppoe_unnum_nexthop(struct rtb *, iff_t *iff, int type, uint8_t nh_flags, uint8_t, const void *,
                            uint32_t index, uint32_t, uint8_t, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  if (nh_flags != 0) return EINVAL;
  if (type != RNH_UNICAST) return EPFNOSUPPORT;
  // Must be read before in_ppp::shared runs, since a next hop made there becomes the family's own.
  // A reused one already has its template, which in6_pppoe_ifchange keeps current.
  bool fresh = iff->iff_own_nh == nullptr;
  int error = 0;
  rnh_t *nh = in_ppp::shared(iff, index, in6_pppoe_rnhoutput, false, sizeof(pppoe6_nh), &error);
  if (nh == nullptr) return error;
  if (fresh) {
    copy_template(nh, rec_of(iff));
    nh->rnh_flags = 4;
  }
  *out = nh;
  return 0;
}

// Makes an address next hop but neither attaches it nor gives it a route; add_route does both.
rnh_t *in6_pppoe_nhalloc(int kind, iff_t *iff, const uint8_t addr[16], nh_idx_t index, ifa_t *ifa) {
  rnh_output_t output;
  switch (kind) {
    case RNH_UNICAST: output = in6_pppoe_rnhoutput; break;
    case RNH_RECEIVE: output = in6_recv_output; break;
    case RNH_BCAST: output = in6_mcast_output; break;
    default: return nullptr;
  }
  rnh_t *nh = rnh_alloc2(sizeof(pppoe6_nh), index, ifl_is_private(unit_of(iff)));
  if (nh == nullptr) return nullptr;
  pppoe6_nh *p = pnh_of(nh);
  p->pn_gw.sin6_len = sizeof p->pn_gw;
  p->pn_gw.sin6_family = AF_INET6_CODE;
  memcpy(p->pn_gw.sin6_addr.s6_addr, addr, 16);
  nh->rnh_type = static_cast<uint8_t>(kind);
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  nh->rnh_ifa = ifa;
  // A set rnh_addr also marks this as an address next hop: in6_pppoe_nhfree clears iff_own_nh just
  // for one without it.
  nh->rnh_addr = &p->pn_gw;
  if (kind == RNH_UNICAST) copy_template(nh, rec_of(iff));
  return nh;
}

void in6_pppoe_nhfree(rnh_t *nh) {
  iff_t *iff = nh->rnh_iff;
  // Forgetting the family's own next hop makes the next in6_pppoe_unnum_nexthop call treat its
  // result as fresh and copy the template in.
  if (nh->rnh_addr == nullptr && iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

// Hands out a pointer into the next hop itself, not a copy, so it is good only while the next hop
// exists. The return value is the header length, and 0 means no header.
int in6_pppoe_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op == 3) {
    kern_log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", "in6_pppoe_getrewrite");
    return 0;
  }
  if ((op != 0 && op != 2) || nh->rnh_type != RNH_UNICAST) return 0;
  *out = pnh_of(nh)->pn_tmpl.pr_data;
  return pnh_of(nh)->pn_tmpl.pr_len;
}

// A zero length turns its key into null, whatever pointer came with it. The lookup runs ahead of
// the switch for every operation: add refuses a hit, while delete and get need one.
int in6_pppoe_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                         void *, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                         ifa_t **out) {
  *out = nullptr;
  if ((len4 != 0 && p4 != nullptr) || (len5 != 0 && p5 != nullptr)) return EINVAL;
  if (dlen > kHostBits || llen > kHostBits) return EINVAL;
  auto *d = dlen != 0 ? static_cast<const uint8_t *>(dst) : nullptr;
  auto *l = llen != 0 ? static_cast<const uint8_t *>(local) : nullptr;
  ifa_t *ifa = in6_ifaget(iff, d, dlen, l, llen);
  int error = EOPNOTSUPP;
  switch (op) {
    case IFOP_ADD: error = ifa_add(iff, ifa, dlen, d, llen, l, len3, plen, flags, out); break;
    case IFOP_DELETE:
      error = ifa != nullptr ? 0 : ENOENT;
      if (ifa != nullptr) withdraw(iff, ifa);
      break;
    case IFOP_GET:
    case IFOP_GETNEXT:
      *out = op == IFOP_GET ? ifa : in6_ifagetnext(iff, d, dlen, l, llen);
      error = *out != nullptr ? 0 : ENOENT;
      break;
    default: break;
  }
  if (ppp_debug) in6_ppp_ifa_log(iff, op, dlen, d, llen, l, plen, error);
  return error;
}

// Acts on the session bit alone. If the rebuild fails, the function returns before any next hop is
// touched, so they keep their earlier copies. Receive and multicast next hops are passed over
// because they carry no template.
int in6_pppoe_ifchange(iff_t *iff, uint32_t, uint32_t ifl_change) {
  if (!(ifl_change & kSessionChanged)) return 0;
  in6_pppoe_iff *rec = rec_of(iff);
  if (int e = build_template(iff->iff_ifl, rec); e != 0) return e;
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next)
    if (auto *nh = static_cast<rnh_t *>(ifa->ifa_nh[kNhDest])) {
      copy_template(nh, rec);
      announce(nh);
    }
  if (rnh_t *nh = iff->iff_own_nh) {
    copy_template(nh, rec);
    announce(nh);
  }
  return 0;
}

int in6_pppoe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter) {
  // A filter given by the caller wins over the one in the request. Deletion skips this, and may
  // come with no request.
  if (op != IFOP_DELETE && req != nullptr && filter == nullptr) filter = req->ifr_filter;
  switch (op) {
    case IFOP_ADD:
      *out = nullptr;
      return pppoe_add(ifl, req, filter, out);
    case IFOP_CHANGE:
      *out = iff;
      return in_ppp::family_change(ifl, iff, req, filter, true, family_mtu);
    case IFOP_DELETE:
      *out = nullptr;
      // The record is freed last because every step before it still uses iff. The address loop
      // depends on withdraw taking the head off iff_addrs each time round.
      in_ppp::drop(iff, false);
      while (ifa_t *a = iff->iff_addrs) withdraw(iff, a);
      tag_iff_nhdelete(iff);
      uppp_iff_cleanup(iff);
      iff_detach(iff);
      iff_free_filter(iff);
      free(rec_of(iff), M_IFFAMILY);
      return 0;
    default: return EOPNOTSUPP;
  }
}
