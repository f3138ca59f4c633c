// ARP host routes: every entry lives behind a /32 route in its family's
// table. This module builds the pair (arp_rtclone), serves the route
// requests of daemons for learned, static, published and own-address
// entries, and gives the per-route callbacks of a subnet walk.

#include "netinet/if_arp.h"

#include "net/nh_request.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netinet/in_var.h"
#include "netinet/ip_lookup.h"
#include "netrtsock/rts_rtreq.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kRttUser = 1;
constexpr uint8_t kRttHost = 9;
constexpr uint8_t kRttHostDown = 12;
constexpr int kArpHostTypes = 12 * 16 + 9;  // ip_rtfind: type 9 or 12
constexpr uint16_t kRtKernUnnumUser = 0x02;
constexpr uint16_t kRtKernOwn = 0x80 | 0x10;
constexpr uint16_t kRtfPfe = 0x80;
constexpr uint16_t kPrivateTableId = 1;

const struct iff_procs *procs_of(const iff_t *iff) { return iff != nullptr ? iff->iff_procs : nullptr; }


uint32_t ifl_index_of(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

struct in_addr in_of(const void *addr) {
  struct in_addr a;
  memcpy(&a, addr, 4);
  return a;
}

uint8_t host_type(const ifa_t *ifa) {
  return ifa != nullptr && (ifa->ifa_flags & IFAF_DEST_DOWN) ? kRttHostDown : kRttHost;
}

rnh_output_t link_output(const iff_t *iff) {
  const struct iff_procs *p = procs_of(iff);
  return p != nullptr && p->output != nullptr ? p->output : ifoutput_discard;
}

uint32_t rewrite_room(iff_t *iff) {
  const struct iff_procs *p = procs_of(iff);
  int l2 = p != nullptr && p->getl2len != nullptr ? p->getl2len(iff) : 0;
  return static_cast<uint32_t>(l2 < 6 ? 6 : l2);
}

void discard_new(struct arpnh *an) { arp_nh_free(an); }

// The ARP host route of an address on a unit, with its entry.
rtentry_t *host_route(struct rtb *rtb, const void *addr, uint32_t ifindex) {
  return ip_rtfind(addr, kArpHostTypes, ifindex, 0, 0, rtb);
}

bool arp_entry_type(const rnh_t *nh) {
  return nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD || nh->rnh_type == RNH_DISCARD);
}

// The hardware address of a link-layer socket address: 0, or the errno.
int parse_lladdr(const uint8_t *sdl, const uint8_t **mac) {
  *mac = nullptr;
  if (sdl == nullptr) return 0;
  if (sdl[1] != 18 && sdl[1] != 13) return EADDRNOTAVAIL;
  switch (sdl[8]) {
    case 6: case 7: case 8: case 9: case 15: case 37: break;
    default: return EADDRNOTAVAIL;
  }
  if (sdl[0] < 18 || sdl[10] != 6 || sdl[0] < sdl[9] + 18) return EINVAL;
  *mac = sdl + 12 + sdl[9];
  return 0;
}

// The labelled next hop of a tag over `base`; none on failure.
rnh_t *clone_labelled(rnh_t *base, iff_t *iff, const void *addr, uint8_t flags, const uint8_t *tag, uint32_t l2unit,
                      nh_idx_t index, uint16_t subkey) {
  if (void *e = tag_nhfind(tag, base->rnh_index, subkey)) {
    rnh_t *old = tag_entry_nh(e);
    if (index == 0 || old == nullptr || old->rnh_index == index) return old;
    auto *o = reinterpret_cast<struct arpnh *>(old);
    struct arpnh *obase = o->an_base;
    o->an_base = nullptr;
    old->rnh_kflags |= 0x1000;
    rnh_detach(old);
    tag_nhdelete(e);
    if (obase != nullptr && obase->an_rnh.rnh_refcnt > 0 && --obase->an_rnh.rnh_refcnt == 0 &&
        (obase->an_rnh.rnh_flags & ARPF_PARKED))
      rnh_noref(&obase->an_rnh);
  }
  if (tag_valid_pe_ce_op(base) ? iff == nullptr : base->rnh_iff == nullptr) return nullptr;
  struct arpnh *an = arp_nh_alloc(sizeof(struct arpnh) + rewrite_room(iff), index, rnh_is_private(base));
  if (an == nullptr) return nullptr;
  an->an_rnh.rnh_iff = iff;
  memcpy(&an->an_dst.sin_addr, addr, 4);
  an->an_dst.sin_len = sizeof an->an_dst;
  an->an_dst.sin_family = AF_INET;
  an->an_rnh.rnh_addr = &an->an_dst;
  an->an_rnh.rnh_flags = static_cast<uint8_t>(flags | ARPF_CLONED | ARPF_LABELLED | ARPF_PARKED);
  rnh_set_tag(&an->an_rnh, tag);
  if (l2unit != 0) arp_set_underlying_iflindex(an, l2unit);
  struct arpnh *b = nullptr;
  bool cloned_base = false;
  if (arp_entry_type(base)) {
    b = reinterpret_cast<struct arpnh *>(base);
    if (b->an_rnh.rnh_refcnt == 0 && (b->an_rnh.rnh_flags & ARPF_PARKED)) rnh_firstref(&b->an_rnh);
    b->an_rnh.rnh_refcnt++;
    an->an_rnh.rnh_type = b->an_rnh.rnh_type == RNH_HOLD ? RNH_HOLD : RNH_UNICAST;
    an->an_rnh.rnh_output = b->an_rnh.rnh_type == RNH_HOLD ? ifoutput_discard : tag_output;
  } else {
    an->an_rnh.rnh_type = RNH_HOLD;
    an->an_rnh.rnh_output = ifoutput_discard;
    rnh_t *plain = arp_rtclone(base, iff, base->rnh_ifa, addr, 0, nullptr, nullptr, 0, ARP_RTCLONE_ADD_ROUTE, l2unit,
                               0, nullptr);
    if (plain == nullptr) {
      discard_new(an);
      return nullptr;
    }
    b = reinterpret_cast<struct arpnh *>(plain);
    b->an_tries = static_cast<uint16_t>(arp_maxtries);
    arp_expire(b, ARPQ_RETRY);
    arprequest(b, iff);
    b->an_rnh.rnh_refcnt++;
    cloned_base = true;
  }
  an->an_base = b;
  void *e = tag_nhinsert(tag, b->an_rnh.rnh_index, subkey);
  if (e == nullptr) {
    an->an_base = nullptr;
    b->an_rnh.rnh_refcnt--;
    if (cloned_base) (void)arp_free(b, 1, 1);
    discard_new(an);
    return nullptr;
  }
  tag_entry_set_nh(e, &an->an_rnh);
  an->an_label_base = b->an_rnh.rnh_index;
  an->an_label_subkey = subkey;
  if (rnh_attach(&an->an_rnh) != 0) {
    tag_nhdelete(e);
    an->an_base = nullptr;
    b->an_rnh.rnh_refcnt--;
    if (cloned_base) (void)arp_free(b, 1, 1);
    discard_new(an);
    return nullptr;
  }
  return &an->an_rnh;
}

}  // namespace

int arp_setrewrite(iff_t *iff, struct arpnh *an, const uint8_t *lladdr) {
  const struct iff_procs *p = procs_of(iff);
  if (p != nullptr && p->setrewrite != nullptr) {
    const ifl_t *ifl = iff->iff_ifl;
    return p->setrewrite(iff, &an->an_rnh, lladdr, ifl != nullptr ? ifl->ifl_dev : nullptr);
  }
  // A link that frames nothing itself keeps the bare hardware address.
  bool changed = an->an_l2len != 6 || memcmp(an->an_rewrite, lladdr, 6) != 0;
  memcpy(an->an_rewrite, lladdr, 6);
  an->an_l2len = 6;
  an->an_macoff = 0;
  return changed ? 1 : 0;
}

rnh_t *arp_rtclone(rnh_t *base, iff_t *iff, ifa_t *ifa, const void *addr, uint8_t flags, const uint8_t *lladdr,
                   const uint8_t *tag, int own, int addroute, uint32_t l2unit, uint8_t rtype,
                   struct rtentry **out_route) {
  if (arp_cache_size_threshold != 0 && arp_cache_size > static_cast<uint32_t>(arp_cache_size_threshold))
    arp_purge_oldest();
  nh_idx_t index = 0;
  uint16_t subkey = 0;
  if (rt_is_replicated()) {
    uint32_t aux = 0;
    rnh_addi_get_nhindex(&index, &aux);
    subkey = static_cast<uint16_t>(aux);
  }
  if (tag != nullptr) return clone_labelled(base, iff, addr, flags, tag, l2unit, index, subkey);

  struct arpnh *an = arp_nh_alloc(sizeof(struct arpnh) + rewrite_room(iff), index, rnh_is_private(base));
  if (an == nullptr) return nullptr;
  rnh_t *nh = &an->an_rnh;
  nh->rnh_iff = iff;
  nh->rnh_ifa = ifa;
  nh->rnh_ifl_index = ifl_index_of(iff);
  an->an_dst.sin_len = sizeof an->an_dst;
  an->an_dst.sin_family = AF_INET;
  memcpy(&an->an_dst.sin_addr, addr, 4);
  nh->rnh_addr = &an->an_dst;
  nh->rnh_flags = static_cast<uint8_t>(flags | ARPF_CLONED);
  if (l2unit != 0) arp_set_underlying_iflindex(an, l2unit);
  if (lladdr == nullptr) {
    nh->rnh_type = RNH_HOLD;
    nh->rnh_output = arp_wait_output;
  } else {
    (void)arp_setrewrite(iff, an, lladdr);
    if (own) {
      nh->rnh_type = RNH_DISCARD;
      nh->rnh_output = ifoutput_discard;
      if (arp_add_mac(iff, lladdr) != 0) {
        discard_new(an);
        return nullptr;
      }
    } else {
      nh->rnh_type = RNH_UNICAST;
      nh->rnh_output = link_output(iff);
      if (l2unit != 0 && !(flags & ARPF_PERMANENT)) arp_add_to_irb_mac(an);
      if (rt_is_replicated()) (void)rt_set_arp_vrrp_from_tlv(nh);
    }
  }
  if (!(addroute & ARP_RTCLONE_ADD_ROUTE)) {
    if (rnh_attach(nh) != 0) {
      if (own) arp_delete_mac(iff, lladdr);
      discard_new(an);
      return nullptr;
    }
    return nh;
  }
  struct rtb *rtb = arp_rtb(iff);
  if (rtb == nullptr) panic("%s(): rtb is NULL\n", "arp_rtclone");
  auto undo = [&](rtentry_t *dest) {
    if (dest != nullptr) rt_delete(rtb, dest);
    if (own) arp_delete_mac(iff, lladdr);
    discard_new(an);
  };
  if (arp_driver_nh(1, an) != 0) {
    undo(nullptr);
    return nullptr;
  }
  uint8_t main_type = rtype != 0 ? rtype : host_type(ifa);
  uint32_t ifindex = ifl_index_of(iff);
  rtentry_t *dest = nullptr;
  if ((addroute & ARP_RTCLONE_ADD_DEST_ROUTE) && rtype == kRttUser) {
    dest = rt_add(rtb, IN_HOST_PLEN, addr, 0, host_type(ifa), ifindex, 0, nh, nullptr);
    if (dest == nullptr) {
      (void)arp_driver_nh(3, an);
      undo(nullptr);
      return nullptr;
    }
  }
  rtentry_t *rt = rt_add(rtb, IN_HOST_PLEN, addr, 0, main_type, ifindex, 0, nh, nullptr);
  if (rt == nullptr) {
    if (dest == nullptr && (addroute & ARP_RTCLONE_ADD_DEST_ROUTE) && rtype == kRttUser)
      panic("addroute & ARP_RTCLONE_ADD_DEST_ROUTE");
    (void)arp_driver_nh(3, an);
    undo(dest);
    return nullptr;
  }
  if ((iff->iff_flags & IFFF_UNNUMBERED) && rtype == kRttUser) rt->rt_xflags |= kRtKernUnnumUser;
  nh->rnh_rt = dest != nullptr ? dest : rt;
  if (own) rt->rt_xflags |= kRtKernOwn;
  if (rnh_attach(nh) != 0) {
    rt_delete(rtb, rt);
    (void)arp_driver_nh(3, an);
    undo(dest);
    return nullptr;
  }
  if (out_route != nullptr) *out_route = rt;
  return nh;
}

void arp_rnh_set_mac(rnh_t *nh, const uint8_t *mac) {
  if (nh == nullptr || nh->rnh_type != RNH_UNICAST) return;
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  if (arp_setrewrite(nh->rnh_iff, an, mac) != 0) {
    (void)arp_driver_nh(2, an);
    rnh_change(nh);
  }
}

void arp_rtdelete(void *, struct rtentry *rt) {
  if (rt != nullptr && arp_entry_type(rt->rt_nh)) (void)arp_free(reinterpret_cast<struct arpnh *>(rt->rt_nh), 1, 1);
}

void arp_rtchange(ifa_t *ifa, struct rtentry *rt) {
  rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
  if (nh == nullptr || nh->rnh_type == RNH_LOCAL || (nh->rnh_flags & 0x02) || nh->rnh_ifa == ifa) return;
  nh->rnh_ifa = ifa;
  (void)arp_driver_nh(2, reinterpret_cast<struct arpnh *>(nh));
  rnh_change(nh);
}

// ---- route requests -------------------------------------------------------------

namespace {

struct request {
  struct rtb *rtb;
  int op;
  const void *addr;
  uint8_t rtype;
  uint32_t ifindex;
  uint8_t nhtype;
  uint8_t nhflags;
  const uint8_t *mac;
  iff_t *iff;
  bool unnumbered;
  struct rtentry **out;
};

int request_delete(const request &r) {
  rtentry_t *rt = host_route(r.rtb, r.addr, r.ifindex);
  if (rt == nullptr || !arp_entry_type(rt->rt_nh)) return EADDRNOTAVAIL;
  auto *an = reinterpret_cast<struct arpnh *>(rt->rt_nh);
  rnh_t *nh = &an->an_rnh;
  bool adders_only = rt_is_replicated() && !rnh_is_private(nh) && (nh->rnh_kflags & RNHKF_ADDERS) &&
                     nh->rnh_refcnt <= 1 + count_nh_adders(nh);
  if (nh->rnh_refcnt < 2 || rt->rt_table_id == kPrivateTableId || r.rtb->rtb_id == kPrivateTableId ||
      adders_only) {
    if (nh->rnh_rt == nullptr || nh->rnh_rt->rt_type == kRttUser)
      panic("an->an_rnh.rnh_rt && an->an_rnh.rnh_rt->rt_type != RTT_USER");
    (void)arp_free(an, 1, 1);
    return 0;
  }
  // Still used by other next hops: the entry turns dynamic and re-resolves.
  uint8_t was = nh->rnh_flags & (ARPF_PERMANENT | ARPF_PUBLISH);
  arp_unqueue(an);
  arp_remove_from_irb(an);
  if (!(was & ARPF_PERMANENT)) an->an_tries = static_cast<uint16_t>(arp_maxtries);
  arp_expire(an, (was & ARPF_PERMANENT) ? ARPQ_REARP : ARPQ_RETRY);
  nh->rnh_flags &= static_cast<uint8_t>(~(ARPF_PERMANENT | ARPF_PUBLISH));
  arprequest(an, nh->rnh_iff);
  if (was != 0) {
    (void)arp_driver_nh(2, an);
    arp_report_route(an);
    rnh_change(nh);
  }
  return 0;
}

// A new entry where no host route exists yet.
int request_add_new(const request &r) {
  struct in_addr a = in_of(r.addr);
  if (r.nhtype == RNH_DISCARD && ip_rtfind(r.addr, kRttUser, 0, 0, 0, r.rtb) != nullptr) return EADDRNOTAVAIL;
  iff_t *fam = r.iff;
  rnh_t *base = nullptr;
  ifa_t *ifa = nullptr;
  rtentry_t *subnet = nullptr;
  if (!r.unnumbered) {
    subnet = ip_rtmatch(IP_RTM_IFROUTE, a, r.ifindex, r.rtb);
    if (subnet == nullptr || subnet->rt_nh == nullptr || subnet->rt_nh->rnh_type != RNH_RESOLVE)
      return EADDRNOTAVAIL;
    base = subnet->rt_nh;
    ifa = base->rnh_ifa;
    if (base->rnh_iff != nullptr) fam = base->rnh_iff;
  } else {
    iff_t *donor = arp_donor_iff(r.iff);
    uint32_t donor_index = donor->iff_ifl != nullptr ? donor->iff_ifl->ifl_index : 0;
    subnet = ip_rtmatch(IP_RTM_IFROUTE, a, donor_index, r.rtb);
    if (subnet != nullptr && subnet->rt_nh != nullptr) {
      base = subnet->rt_nh;
      ifa = base->rnh_ifa;
    } else {
      struct in_addr src{};
      for (ifa_t *d = donor->iff_addrs; d != nullptr && ifa == nullptr; d = d->ifa_next) {
        struct in_addr l;
        if (d->ifa_plen == IN_HOST_PLEN && (d->ifa_flags & IFAF_CURRENT_PRIMARY) && in_ifa_local(d, &l) &&
            (ntohl(l.s_addr) >> 24) != 127) {
          ifa = d;
          src = l;
        }
      }
      if (ifa == nullptr) return EADDRNOTAVAIL;
      rtentry_t *h = host_route(r.rtb, &src, donor_index);
      if (h == nullptr) h = ip_rtfind(&src, 0, donor_index, 0, 0, r.rtb);
      if (h == nullptr || h->rt_nh == nullptr) return EADDRNOTAVAIL;
      base = h->rt_nh;
    }
  }
  if (r.mac == nullptr && !rt_is_replicated() && !r.unnumbered) return EDESTADDRREQ;
  bool own = r.nhtype == RNH_DISCARD;
  rtentry_t *route = nullptr;
  rnh_t *nh = arp_rtclone(base, fam, ifa, r.addr, r.nhflags, r.mac, nullptr, own,
                          r.rtype == kRttUser ? ARP_RTCLONE_ADD_ROUTE | ARP_RTCLONE_ADD_DEST_ROUTE
                                              : ARP_RTCLONE_ADD_ROUTE,
                          0, r.rtype, &route);
  if (nh == nullptr) return ENOMEM;
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  if (r.mac == nullptr) {
    if (r.unnumbered) {
      an->an_tries = static_cast<uint16_t>(arp_maxtries);
      arprequest(an, fam);
    }
    arp_expire(an, ARPQ_RETRY);
  } else if (r.nhflags & ARPF_PERMANENT) {
    arp_perm_queue(an);
  } else {
    arp_expire(an, ARPQ_TIMEOUT);
  }
  if (own) {
    arprequest(an, fam);
  } else if (r.mac != nullptr) {
    if (rt_is_replicated()) {
      (void)rt_set_arp_vrrp_from_tlv(nh);
    } else if (uint8_t group = 0; arp_ifa_vrrp(ifa, &group) != 4) {
      an->an_vrrp_resolved = 1;
      an->an_vrid = group;
      if (arp_vrrp_aware && arp_ifa_vrrp(ifa, &group) == 1) {
        arp_set_vrrp_source(an, group);
        rnh_change(nh);
      }
      arp_report_route(an);
    }
  }
  if (route != nullptr && subnet != nullptr && (route->rt_flags & kRtfPfe) && (subnet->rt_flags & kRtfPfe))
    (void)rts_rnh_resolve_ifstate_attach(route, nh, subnet->rt_nh->rnh_index, nullptr);
  if (r.out != nullptr && *r.out == nullptr) *r.out = nh->rnh_rt;
  return 0;
}

// An own-address entry replacing the entry under an existing route.
int request_own_over(const request &r, rtentry_t *rt, struct arpnh *old) {
  if (old->an_rnh.rnh_kflags & RNHKF_ADDERS) return EADDRNOTAVAIL;
  if (r.mac == nullptr) return EDESTADDRREQ;
  rnh_t *nh = arp_rtclone(&old->an_rnh, old->an_rnh.rnh_iff, old->an_rnh.rnh_ifa, r.addr, r.nhflags, r.mac, nullptr,
                          1, 0, 0, 0, nullptr);
  if (nh == nullptr) return ENOMEM;
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  rtentry_t *nrt = rt_change(r.rtb, rt, nh);
  if (nrt == nullptr) {
    (void)arp_free(an, 0, 0);
    return EINVAL;
  }
  nrt->rt_xflags |= kRtKernOwn;
  nh->rnh_rt = nrt;
  old->an_rnh.rnh_rt = nullptr;
  (void)arp_free(old, 0, 1);
  rts_rt_ifstate_detach(r.rtb, rt);
  rt_free(rt);
  if (int error = arp_driver_nh(1, an)) {
    (void)arp_free(an, 1, 0);
    return error;
  }
  rnh_change(nh);
  arp_perm_queue(an);
  arprequest(an, an->an_rnh.rnh_iff);
  if (r.out != nullptr) *r.out = nrt;
  return 0;
}

int request_change_existing(const request &r, rtentry_t *rt) {
  if (!arp_entry_type(rt->rt_nh)) return EADDRNOTAVAIL;
  auto *an = reinterpret_cast<struct arpnh *>(rt->rt_nh);
  rnh_t *nh = &an->an_rnh;
  if (r.nhtype == RNH_DISCARD) return request_own_over(r, rt, an);
  if (r.unnumbered && r.op == IFOP_ADD && nh->rnh_type == RNH_UNICAST) {
    if (ip_rtfind(r.addr, r.rtype, r.ifindex, 0, 0, r.rtb) != nullptr) {
      if (r.rtype == kRttUser) return EEXIST;
    } else if (rt_add(r.rtb, IN_HOST_PLEN, r.addr, 0, r.rtype, r.ifindex, 0, nh, nullptr) == nullptr) {
      return ENOMEM;
    }
  }
  if (rt_is_replicated() && r.op == IFOP_CHANGE && r.nhtype == RNH_UNICAST) (void)rt_set_arp_vrrp_from_tlv(nh);
  uint8_t cur = nh->rnh_flags & (ARPF_PERMANENT | ARPF_PUBLISH);
  uint8_t want = r.nhflags & (ARPF_PERMANENT | ARPF_PUBLISH);
  if (r.mac == nullptr && ((cur ^ want) & ~ARPF_PUBLISH) == 0) {
    if (cur == want && r.op == IFOP_CHANGE && r.rtype == kRttUser) return EEXIST;
    if (cur != want) {
      nh->rnh_flags ^= ARPF_PUBLISH;
      (void)arp_driver_nh(2, an);
      arp_report_route(an);
      rnh_change(nh);
    } else if (rt_is_replicated() && nh->rnh_type == RNH_UNICAST && r.nhtype == RNH_UNICAST) {
      arp_unqueue(an);
      arp_expire(an, ARPQ_REARP);
      arprequest(an, nh->rnh_iff);
      arp_make_unresolved(an);
    }
    if (r.out != nullptr && *r.out == nullptr) *r.out = nh->rnh_rt;
    return 0;
  }
  arp_unqueue(an);
  arp_remove_from_irb(an);
  bool changed = false;
  if (r.mac != nullptr) {
    changed = arp_setrewrite(nh->rnh_iff, an, r.mac) != 0;
    if (!(want & ARPF_PERMANENT)) arp_add_to_irb_mac(an);
    if (nh->rnh_type == RNH_HOLD) {
      nh->rnh_type = RNH_UNICAST;
      nh->rnh_output = link_output(nh->rnh_iff);
      changed = true;
    }
    arp_flush(an, 0);
  }
  if (cur != want) changed = true;
  nh->rnh_flags = static_cast<uint8_t>((nh->rnh_flags & ~(ARPF_PERMANENT | ARPF_PUBLISH)) | want);
  if (want & ARPF_PERMANENT) {
    arp_perm_queue(an);
  } else if ((cur & ARPF_PERMANENT) && r.mac == nullptr) {
    arp_expire(an, ARPQ_REARP);
    arprequest(an, nh->rnh_iff);
  } else {
    arp_expire(an, ARPQ_TIMEOUT);
  }
  if (changed) {
    (void)arp_driver_nh(2, an);
    arp_report_route(an);
    rnh_change(nh);
    if (rt_is_replicated() && nh->rnh_type == RNH_UNICAST) tag_rnh_resolve(nh->rnh_index);
  }
  if (r.out != nullptr && *r.out == nullptr) *r.out = nh->rnh_rt;
  return 0;
}

}  // namespace

int arp_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *addr, uint8_t rtype, uint32_t ifindex,
                  uint8_t nhtype, uint8_t nhflags, const void *lladdr, struct rtentry **out) {
  if (plen != IN_HOST_PLEN || (rtype != kRttUser && rtype != kRttHost && rtype != kRttHostDown) ||
      (nhtype != RNH_UNICAST && nhtype != RNH_DISCARD))
    return EADDRNOTAVAIL;
  iff_t *iff = rt_iff_lookup(IF_AF_INET, ifindex);
  if (iff == nullptr) return EINVAL;
  if (iff->iff_flags & IFFF_UNNUMBERED) {
    bool ok = op == IFOP_DELETE ? rtype != kRttUser : rtype == kRttUser;
    if (!ok) return EOPNOTSUPP;
  }
  bool unnumbered = arp_iff_unnumbered(iff);
  if (unnumbered && arp_donor_iff(iff) == nullptr) return ENOENT;
  const uint8_t both = ARPF_PERMANENT | ARPF_PUBLISH;
  if (!(op == IFOP_DELETE && rt_is_replicated()) && nhtype == RNH_DISCARD && (nhflags & both) != both)
    return EINVAL;
  if (op < IFOP_ADD || op > IFOP_DELETE) return EOPNOTSUPP;
  request r{rtb, op, addr, rtype, ifindex, nhtype, static_cast<uint8_t>(nhflags & both), nullptr, iff, unnumbered,
            out};
  if (op == IFOP_DELETE) return request_delete(r);

  rtentry_t *rt = host_route(rtb, addr, ifindex);
  if (lladdr == nullptr && (nhflags & ARPF_PERMANENT) &&
      (rt == nullptr || rt->rt_nh == nullptr ||
       (rt->rt_nh->rnh_type != RNH_UNICAST && rt->rt_nh->rnh_type != RNH_DISCARD)))
    return EDESTADDRREQ;
  if (int error = parse_lladdr(static_cast<const uint8_t *>(lladdr), &r.mac)) return error;
  if ((r.nhflags & ARPF_PUBLISH) && !(r.nhflags & ARPF_PERMANENT)) return EINVAL;
  return rt == nullptr ? request_add_new(r) : request_change_existing(r, rt);
}
