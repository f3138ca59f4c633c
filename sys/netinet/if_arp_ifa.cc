// ARP's side of an Ethernet-like IPv4 family: attaching and detaching it
// (with the all-hosts group in the device filter), following its up/down
// changes and a new hardware address of its unit, the unit's address
// requests with the subnet's resolve, broadcast and network next hops, and
// the device's hardware-address filter for groups and for addresses bound
// to a hardware address of their own.

#include "netinet/if_arp.h"

#include "net/if_family.h"
#include "net/if_unnumbered.h"
#include "net/if_pred.h"
#include "net/if_802filter.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_var.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "platform/qrv_arp_caps.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>
#include <utility>

namespace {

constexpr uint8_t kAllHosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr uint8_t kRttIf = 7, kRttHost = 9, kRttIfDown = 10, kRttHostDown = 12;
constexpr uint16_t kRtdKindLladdr = 7;
constexpr uint16_t kIfaRequestFlags = 0xd03;
constexpr uint16_t kIfaKeptOnChange = 0xf2fc;
constexpr uint16_t kIfaFlagCapable = 0x100;
constexpr uint16_t kIfaFlagVrrpOnly = 0x1000;
constexpr uint8_t kVrrpNone = 4;
constexpr uint8_t kMediaLt = 24, kMediaNoFilter = 9;
constexpr uint16_t kDemuxKind = 107;
constexpr uint16_t kPortIrb = 80;
const struct rtr_parameters arp_rtr_parms = {32, 0, 0};
// The kernel's own bits of the family's flag words. A backup engine takes
// the down bit 0x4 from the master's replicated state, so there it is not
// the kernel's to keep.
constexpr uint32_t kIffKernelFlags = 0xd60006c4u, kIffKernelFlagsReplica = 0xd60006c0u, kIffKernelFlags2 = 0xffc9be01u;

// The link-address route data of an address bound to its own hardware
// address, hung on the address's local route.
struct arp_lladdr_rtd {
  struct rt_data ld_rtd;
  uint16_t ld_bits;
  uint8_t ld_mac[6];
};

uint32_t ifl_index_of(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }
ifd_t *device_of(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr; }
const struct iff_procs *procs_of(const iff_t *iff) { return iff != nullptr ? iff->iff_procs : nullptr; }

uint32_t word_of(const void *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

rnh_t *slot(const ifa_t *ifa, int i) { return static_cast<rnh_t *>(ifa->ifa_nh[i]); }

// The family's count of host-length addresses.
uintptr_t &host_plen_count(iff_t *iff) { return iff_unnum_of(iff)->iffu_word; }

bool arp_entry(const rnh_t *nh) {
  return nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD || nh->rnh_type == RNH_DISCARD);
}

// ---- the device filter ----

bool keeps_no_filter(const ifd_t *ifd) {
  return ifd == nullptr || ifd->ifd_media_type == kMediaNoFilter || ifd->ifd_media_type == kMediaLt ||
         ifd->ifd_kind == kDemuxKind;
}

// Adds (op 1) or removes (op 3) one address with its mask in the unit's
// 802 filter list.
int filter_update(iff_t *iff, int op, uint16_t bits, const uint8_t *mac, bool log_failure) {
  return ifl_802_filter_update(device_of(iff), iff->iff_ifl, op, bits, mac, log_failure ? "arp_add_mac" : nullptr);
}

int mac_update(iff_t *iff, int op, const uint8_t *mac, bool log_failure) {
  if (keeps_no_filter(device_of(iff))) return 0;
  return filter_update(iff, op, 48, mac, log_failure);
}

// ---- routes of a family ----

// Every /32 route of the unit below a subnet route, the subnet route
// itself left out.
struct host_walk {
  rtentry_t *subnet;
  int (*fn)(void *arg, rtentry_t *rt);
  void *arg;
};

int host_walk_step(void *arg, rtentry_t *rt) {
  auto *w = static_cast<host_walk *>(arg);
  if (rt == w->subnet || rt->rt_plen != IN_HOST_BITS) return 0;
  return w->fn(w->arg, rt);
}

int walk_subnet_hosts(struct rtb *rtb, rtentry_t *subnet, uint32_t ifindex, int (*fn)(void *, rtentry_t *),
                      void *arg) {
  return arp_walk_subnet_hosts(rtb, subnet, ifindex, fn, arg);
}

rtentry_t *owned_subnet(const ifa_t *ifa) { return arp_ifa_subnet_route(ifa); }


// ---- up and down ----

struct change_arg {
  struct rtb *rtb;
  int down;
};

int change_state_cb(void *arg, rtentry_t *rt) {
  auto *c = static_cast<change_arg *>(arg);
  return arp_change_state(c->down, rt);
}

uint8_t retyped(uint8_t type, bool down) {
  switch (type) {
    case kRttIf:
    case kRttIfDown: return down ? kRttIfDown : kRttIf;
    case kRttHost:
    case kRttHostDown: return down ? kRttHostDown : kRttHost;
    default: panic("new_type != RTT_NO_TYPE");
  }
}

// Retypes every interface route of the unit at the address's own /32.
void retype_own_prefix(struct rtb *rtb, const ifa_t *ifa, uint32_t ifindex, bool down) {
  struct in_addr local;
  if (!in_ifa_local(ifa, &local)) return;
  for (rtentry_t *rt = ip_rtfind(&local, 0, 0, 0, 0, rtb); rt != nullptr;) {
    rtentry_t *next = rn_getnext(rtb, rt, 0);
    bool same = rt->rt_plen == IN_HOST_BITS && memcmp(rt->rt_prefix, &local, 4) == 0;
    if (!same) break;
    if (rt->rt_type >= kRttIf && rt->rt_type <= kRttHostDown && (rt->rt_ifindex == ifindex || rt->rt_ifindex == 0))
      rt_retype(rtb, rt, retyped(rt->rt_type, down));
    rt = next;
  }
}

int newaddr_cb(void *arg, rtentry_t *rt) { return arp_newaddr(static_cast<iff_t *>(arg), rt); }

// ---- address requests ----

// The address record ARP keeps: the generic record and its VRRP state.
struct arp_ifaddr {
  ifa_t ai_ifa;
  uint8_t ai_vrrp_state;
  uint8_t ai_vrrp_group;
};

// The address whose local next hop a local route carries.
ifa_t *record_of_local(iff_t *iff, const rnh_t *local) {
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
    if (a->ifa_nh[IFA_NH_LOCAL] == local) return a;
  return nullptr;
}

// The local route of an address on its unit: a /32 route of type 9 (12
// while down) with the address's local next hop.
rtentry_t *local_route(struct rtb *rtb, const iff_t *iff, uint16_t locallen, const void *local) {
  if (locallen != IN_HOST_BITS || local == nullptr) return nullptr;
  rtentry_t *rt = ip_rtfind(local, kRttHostDown * 16 + kRttHost, ifl_index_of(iff), 0, 0, rtb);
  return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL ? rt : nullptr;
}

void free_lladdr(iff_t *iff, rtentry_t *rt) {
  if (rt == nullptr || rt->rt_data == nullptr || rt->rt_data->rtd_kind != kRtdKindLladdr) return;
  auto *ld = reinterpret_cast<struct arp_lladdr_rtd *>(rt->rt_data);
  rt->rt_data = nullptr;
  arp_delete_mac(iff, ld->ld_mac);
  free(ld, M_RTDATA);
}

void free_special(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  arp_nh_free(reinterpret_cast<struct arpnh *>(nh));
}

// The broadcast (type 11) or network (type 9) next hop of a new subnet
// with its /32 route.
rnh_t *special_nh(struct rtb *rtb, iff_t *iff, ifa_t *ifa, int type, struct in_addr addr) {
  bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  rnh_t *nh = arp_nhalloc(type, iff, &addr, priv);
  if (nh == nullptr) return nullptr;
  nh->rnh_ifa = ifa;
  if (type == RNH_RECEIVE) nh->rnh_rtb_id = rtb->rtb_id;
  rtentry_t *rt = rt_add(rtb, IN_HOST_BITS, &addr, 0, kRttHost, ifl_index_of(iff), 0, nh, nullptr);
  if (rt == nullptr) {
    rnh_detach(nh);
    return nullptr;
  }
  nh->rnh_rt = rt;
  return nh;
}

// Points the subnet's resolve next hop, and the entries under it, at
// another address.
int repoint_resolve(struct rtb *rtb, iff_t *iff, rnh_t *resolve, ifa_t *to) {
  resolve->rnh_ifa = to;
  int err = arp_driver_nh(2, reinterpret_cast<struct arpnh *>(resolve));
  rnh_change(resolve);
  if (resolve->rnh_rt != nullptr)
    (void)walk_subnet_hosts(rtb, resolve->rnh_rt, ifl_index_of(iff),
                            [](void *a, rtentry_t *rt) {
                              arp_rtchange(static_cast<ifa_t *>(a), rt);
                              return 0;
                            },
                            to);
  return err;
}

int free_host_cb(void *, rtentry_t *rt) {
  if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL) return 0;
  arp_rtdelete(nullptr, rt);
  return 0;
}

// What an add has built so far, undone in reverse.
struct add_state {
  struct rtb *rtb;
  iff_t *iff;
  arp_ifaddr *rec = nullptr;
  rnh_t *bcast = nullptr, *net = nullptr, *local = nullptr;
  rtentry_t *lrt = nullptr, *subnet = nullptr;
  struct arp_lladdr_rtd *ld = nullptr;
  bool mac_added = false;
  uint8_t mac[6] = {};
  bool shared = false;
};

void undo_add(add_state &s) {
  if (s.subnet != nullptr) rtr_delete(s.rtb, s.subnet);
  if (s.lrt != nullptr) {
    free_lladdr(s.iff, s.lrt);
    rt_delete(s.rtb, s.lrt);
  } else if (s.ld != nullptr) {
    free(s.ld, M_RTDATA);
  }
  if (s.local != nullptr) in_nhfree(s.local);
  if (!s.shared) {
    free_special(s.rtb, s.net);
    free_special(s.rtb, s.bcast);
  }
  if (s.rec != nullptr) free(s.rec, M_IFADDR);
}

// Withdraws an address that was already filed: what the delete does,
// without its checks.
void withdraw(struct rtb *rtb, iff_t *iff, ifa_t *ifa, bool counted);

int ifa_add(struct rtb *rtb, iff_t *iff, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
            uint16_t bcastlen, const void *bcast, uint16_t lllen, const void *lladdr, uint16_t plen, uint16_t flags,
            ifa_t **out) {
  if (iff->iff_flags & IFFF_UNNUMBERED) return EOPNOTSUPP;
  if (plen == IN_HOST_BITS ? iff->iff_addrs != nullptr : host_plen_count(iff) != 0) return EADDRNOTAVAIL;
  if (local == nullptr || locallen == 0) return EINVAL;
  if ((flags & kIfaFlagCapable) && !qrv_arp_ifa_flag_allowed) return EOPNOTSUPP;
  uint32_t ifindex = ifl_index_of(iff);
  struct in_addr laddr = {word_of(local)};

  // The route covering the address on the unit: a learned entry to
  // replace, or the subnet of an address to share it with.
  struct arpnh *replaced = nullptr;
  ifa_t *group = nullptr;
  if (rnh_t *own = in_nhlocal_lookup(rtb, local); own != nullptr && record_of_local(iff, own) != nullptr)
    return EADDRINUSE;
  if (rtentry_t *rt = ip_rtmatch(IP_RTM_IFROUTE, laddr, ifindex, rtb)) {
    rnh_t *nh = rt->rt_nh;
    if (rt->rt_plen == IN_HOST_BITS) {
      if (!arp_entry(nh)) return EADDRINUSE;
      replaced = reinterpret_cast<struct arpnh *>(nh);
    } else if (nh != nullptr && nh->rnh_type == RNH_RESOLVE && rt->rt_plen == plen && plen != IN_HOST_BITS) {
      for (ifa_t *a = iff->iff_addrs; a != nullptr && group == nullptr; a = a->ifa_next)
        if (a->ifa_nh[IFA_NH_DEST] == nh) group = a;
    }
  }
  struct in_addr ob, onet;
  if (int e = in_chkaddrs(plen == IN_HOST_BITS ? IN_IFCLASS_P2P : IN_IFCLASS_SUBNET, group, plen, dstlen, dst,
                          locallen, local, bcastlen, bcast, &ob, &onet))
    return e;
  struct in_addr subnet = {plen == 0 ? 0 : laddr.s_addr & in_netmask[plen]};
  if (plen != IN_HOST_BITS && group == nullptr)
    for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
      rtentry_t *srt = owned_subnet(a);
      if (srt != nullptr && srt->rt_plen > plen && (word_of(srt->rt_prefix) & in_netmask[plen]) == subnet.s_addr)
        return EADDRNOTAVAIL;
    }

  add_state s = {rtb, iff};
  s.shared = group != nullptr;
  s.rec = static_cast<arp_ifaddr *>(malloc(sizeof(arp_ifaddr), M_IFADDR, M_NOWAIT | M_ZERO));
  if (s.rec == nullptr) return ENOMEM;
  ifa_t *ifa = &s.rec->ai_ifa;
  ifa->ifa_plen = plen;
  ifa->ifa_flags = static_cast<uint16_t>(flags & kIfaRequestFlags);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  s.rec->ai_vrrp_state = kVrrpNone;
  if (group != nullptr) {
    ifa->ifa_flags = static_cast<uint16_t>(ifa->ifa_flags | (group->ifa_flags & IFAF_DEST_DOWN));
    for (int i : {IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_BCAST2}) ifa->ifa_nh[i] = group->ifa_nh[i];
  } else if (plen != IN_HOST_BITS && plen != 31) {
    s.bcast = special_nh(rtb, iff, ifa, RNH_BCAST, ob);
    s.net = s.bcast != nullptr ? special_nh(rtb, iff, ifa, RNH_RECEIVE, onet) : nullptr;
    if (s.net == nullptr) {
      undo_add(s);
      return ENOMEM;
    }
    ifa->ifa_nh[IFA_NH_BCAST] = s.bcast;
    ifa->ifa_nh[IFA_NH_BCAST2] = s.net;
  }
  bool down = (ifa->ifa_flags & IFAF_DEST_DOWN) != 0;
  if (in_nhlocal(local, iff, &s.local) != 0) {
    s.local = nullptr;
    undo_add(s);
    return ENOMEM;
  }
  ifa->ifa_nh[IFA_NH_LOCAL] = s.local;
  if (lllen != 0) {
    s.ld = static_cast<arp_lladdr_rtd *>(malloc(sizeof(arp_lladdr_rtd), M_RTDATA, M_NOWAIT | M_ZERO));
    if (s.ld == nullptr) {
      undo_add(s);
      return ENOMEM;
    }
    s.ld->ld_rtd.rtd_kind = kRtdKindLladdr;
    s.ld->ld_bits = 48;
    memcpy(s.ld->ld_mac, lladdr, 6);
  }
  s.lrt = rt_add(rtb, IN_HOST_BITS, local, 0, down ? kRttHostDown : kRttHost, ifindex, 0, s.local,
                 s.ld != nullptr ? &s.ld->ld_rtd : nullptr);
  if (s.lrt == nullptr) {
    undo_add(s);
    return ENOMEM;
  }
  if (s.ld != nullptr) {
    s.ld->ld_rtd.rtd_rt = s.lrt;
    if (int e = arp_add_mac(iff, s.ld->ld_mac)) {
      s.lrt->rt_data = nullptr;  // not in the filter: freed without leaving it
      free(s.ld, M_RTDATA);
      undo_add(s);
      return e;
    }
    ifa->ifa_flags = static_cast<uint16_t>(ifa->ifa_flags | IFAF_NO_PRIMARY);
  }
  if (group == nullptr && plen != IN_HOST_BITS) {
    s.subnet = rtr_add(rtb, plen, &subnet, ifindex, down ? kRttIfDown : kRttIf, 0, ifa, &arp_rtr_parms, arp_resolve,
                       nullptr);
    if (s.subnet == nullptr || s.subnet->rt_nh == nullptr) {
      s.subnet = nullptr;
      undo_add(s);
      return ENOMEM;
    }
    s.subnet->rt_nh->rnh_iff = iff;
    ifa->ifa_nh[IFA_NH_DEST] = s.subnet->rt_nh;
  }
  if (replaced != nullptr) (void)arp_free(replaced, 1, 1);

  // Filed: from here a failure withdraws the whole address.
  ifa_t *preferred = in_ifaadd(iff, ifa);
  *out = ifa;
  arprequest(reinterpret_cast<struct arpnh *>(s.local), iff);
  int err = 0;
  rnh_t *resolve = slot(ifa, IFA_NH_DEST);
  if (resolve != nullptr && preferred != nullptr && preferred != resolve->rnh_ifa)
    err = repoint_resolve(rtb, iff, resolve, preferred);
  bool counted = false;
  if (err == 0 && plen == IN_HOST_BITS) {
    counted = true;
    if (host_plen_count(iff)++ == 0) {
      iff_unnum_of(iff)->iffu_donor = ifindex;
      err = iff_unnum_attach(iff, arp_handle_donor_ifa_update);
    }
  }
  if (err != 0) {
    withdraw(rtb, iff, ifa, counted);
    *out = nullptr;
  }
  return err;
}

void withdraw(struct rtb *rtb, iff_t *iff, ifa_t *ifa, bool counted) {
  rnh_t *local = slot(ifa, IFA_NH_LOCAL);
  struct in_addr laddr;
  bool has_local = in_ifa_local(ifa, &laddr);
  if (has_local) free_lladdr(iff, local_route(rtb, iff, IN_HOST_BITS, &laddr));
  ifa_t *preferred = in_ifadelete(iff, ifa);
  // A family that is its own donor has had the route taken with the address.
  if (rtentry_t *lrt = has_local ? local_route(rtb, iff, IN_HOST_BITS, &laddr) : nullptr) rt_delete(rtb, lrt);
  rnh_t *resolve = slot(ifa, IFA_NH_DEST);
  if (resolve != nullptr && preferred == nullptr) {
    ifa_t *other = nullptr, *last_bound = nullptr;
    for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
      if (a->ifa_nh[IFA_NH_DEST] != resolve) continue;
      if (a->ifa_flags & IFAF_NO_PRIMARY)
        last_bound = a;
      else
        other = a;
    }
    if (other == nullptr && last_bound != nullptr) {
      (void)repoint_resolve(rtb, iff, resolve, last_bound);
    } else if (other == nullptr) {
      rtentry_t *subnet = resolve->rnh_rt;
      if (subnet != nullptr) (void)walk_subnet_hosts(rtb, subnet, ifl_index_of(iff), free_host_cb, nullptr);
      free_special(rtb, slot(ifa, IFA_NH_BCAST2));
      free_special(rtb, slot(ifa, IFA_NH_BCAST));
      if (subnet != nullptr) rtr_delete(rtb, subnet);
    }
  } else if (resolve != nullptr && preferred != resolve->rnh_ifa) {
    (void)repoint_resolve(rtb, iff, resolve, preferred);
  }
  // While the subnet stays, its broadcast and network next hops name the
  // address its resolve next hop names, never the record that goes.
  for (ifa_t *a = iff->iff_addrs; a != nullptr && resolve != nullptr; a = a->ifa_next) {
    if (a->ifa_nh[IFA_NH_DEST] != resolve) continue;
    for (int i : {IFA_NH_BCAST, IFA_NH_BCAST2})
      if (rnh_t *x = slot(ifa, i); x != nullptr && x->rnh_ifa == ifa) x->rnh_ifa = resolve->rnh_ifa;
    break;
  }
  in_nhfree(local);
  if (counted && --host_plen_count(iff) == 0) {
    (void)arp_cleanup_iff_unnum_nhs_table(iff);
    (void)iff_unnum_detach(iff);
    iff_unnum_of(iff)->iffu_donor = 0;  // no longer its own donor
  }
  free(ifa, M_IFADDR);
}

int ifa_change(struct rtb *rtb, iff_t *iff, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
               uint16_t bcastlen, const void *bcast, uint16_t plen, uint16_t flags, ifa_t **out) {
  if (local == nullptr || locallen != IN_HOST_BITS) return EDESTADDRREQ;
  rtentry_t *lrt = local_route(rtb, iff, locallen, local);
  if (lrt == nullptr) return ENOENT;
  ifa_t *ifa = record_of_local(iff, lrt->rt_nh);
  if (ifa == nullptr) panic("arp_ifarequest change route but no ifaddr");
  rnh_t *resolve = slot(ifa, IFA_NH_DEST);
  if (resolve == nullptr) return EOPNOTSUPP;
  *out = ifa;
  if (flags & kIfaFlagVrrpOnly) return ifa_pointchange_vrrp_state(ifa);
  struct in_addr ob, onet;
  const void *d = dst;
  uint16_t dl = dstlen;
  if (dl == 0 && resolve->rnh_rt != nullptr) {
    d = resolve->rnh_rt->rt_prefix;
    dl = resolve->rnh_rt->rt_plen;
  }
  if (int e = in_chkaddrs(IN_IFCLASS_SUBNET, ifa, plen, dl, d, locallen, local, bcastlen, bcast, &ob, &onet)) return e;
  bool changed = false;
  rnh_t *b = slot(ifa, IFA_NH_BCAST), *n = slot(ifa, IFA_NH_BCAST2);
  if (b != nullptr && n != nullptr && b->rnh_rt != nullptr && word_of(b->rnh_rt->rt_prefix) != ob.s_addr) {
    // The broadcast and network next hops trade roles.
    std::swap(ifa->ifa_nh[IFA_NH_BCAST], ifa->ifa_nh[IFA_NH_BCAST2]);
    b->rnh_type = RNH_RECEIVE;
    b->rnh_output = in_recv_output;
    b->rnh_rtb_id = rtb->rtb_id;
    n->rnh_type = RNH_BCAST;
    n->rnh_output = in_bmcast_output;
    for (rnh_t *x : {b, n}) {
      if (int e = arp_driver_nh(2, reinterpret_cast<struct arpnh *>(x))) return e;
      rnh_change(x);
    }
    changed = true;
  }
  uint16_t want = static_cast<uint16_t>(flags & kIfaRequestFlags);
  if ((want & kIfaFlagCapable) && !qrv_arp_ifa_flag_allowed) return EOPNOTSUPP;
  if (want != (ifa->ifa_flags & kIfaRequestFlags)) {
    ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & kIfaKeptOnChange) | want);
    ifa_t *preferred = in_ifachangef(iff, ifa);
    if (preferred != nullptr && preferred != resolve->rnh_ifa) (void)repoint_resolve(rtb, iff, resolve, preferred);
    changed = true;
  }
  if (changed) ifa_changed(ifa);
  return 0;
}

int ifa_delete(struct rtb *rtb, iff_t *iff, uint16_t locallen, const void *local) {
  rtentry_t *lrt = local_route(rtb, iff, locallen, local);
  if (lrt == nullptr) return EINVAL;
  ifa_t *ifa = record_of_local(iff, lrt->rt_nh);
  if (ifa == nullptr) panic("arp_ifarequest route but no ifaddr");
  withdraw(rtb, iff, ifa, ifa->ifa_plen == IN_HOST_BITS);
  return 0;
}

}  // namespace

extern "C" {

int arp_walk_subnet_hosts(struct rtb *rtb, rtentry_t *subnet, uint32_t ifindex, int (*fn)(void *, rtentry_t *),
                          void *arg) {
  host_walk w = {subnet, fn, arg};
  return rtb->rtb_ops->rn_walk(rtb, subnet, RNW_IFROUTES, ifindex, nullptr, host_walk_step, &w);
}

rtentry_t *arp_ifa_subnet_route(const ifa_t *ifa) {
  rnh_t *r = slot(ifa, IFA_NH_DEST);
  if (r == nullptr || r->rnh_rt == nullptr || r->rnh_ifa != ifa) return nullptr;
  return r->rnh_rt;
}

int arp_add_mac(iff_t *iff, const uint8_t *mac) { return mac_update(iff, 1, mac, true); }

void arp_delete_mac(iff_t *iff, const uint8_t *mac) { (void)mac_update(iff, 3, mac, false); }

int arp_mfilter(iff_t *iff, int op, uint16_t plen, const void *group) {
  const auto *g = static_cast<const uint8_t *>(group);
  if (plen < 4 || plen > 32 || (g[0] & 0xf0) != 0xe0) return EINVAL;
  if (op != 1 && op != 3) return EINVAL;
  uint8_t mac[6] = {0x01, 0x00, 0x5e, 0, 0, 0};
  uint16_t bits = 25;
  if (plen > 8) {
    bits = static_cast<uint16_t>(plen + 16);
    uint8_t low[3] = {static_cast<uint8_t>(g[1] & 0x7f), g[2], g[3]};
    for (int i = 0; i < 3 && 24 + 8 * i < bits; i++) mac[3 + i] = low[i];
    if (bits % 8 != 0) mac[bits / 8] = static_cast<uint8_t>(mac[bits / 8] & (0xff << (8 - bits % 8)));
  }
  return filter_update(iff, op, bits, mac, false);
}

int arp_iffattach(ifl_t *ifl, iff_t *iff) {
  arpinit();
  iff->iff_ifl = ifl;
  if (int e = arp_add_mac(iff, kAllHosts)) return e;
  int err = iff_attach(ifl, iff);
  bool attached = err == 0;
  struct rtb *rtb = err == 0 ? arp_rtb(iff) : nullptr;
  if (err == 0 && rtb == nullptr) err = ENOENT;
  if (err == 0 && ifl->ifl_mcast_users[0] != 0) {
    uint16_t users = ifl->ifl_mcast_users[0];
    ifl->ifl_mcast_users[0] = 0;
    err = ip_ifmulticast(rtb, iff, 1);
    ifl->ifl_mcast_users[0] = users;
  }
  if (err != 0) {
    if (attached) iff_detach(iff);
    arp_delete_mac(iff, kAllHosts);
  }
  return err;
}

void arp_iffdetach(iff_t *iff) {
  struct rtb *rtb = arp_rtb(iff);
  if (rtb == nullptr) panic("arp_iffdetach: NULL route table obtained \n");
  ifl_t *ifl = iff->iff_ifl;
  if (ifl != nullptr && ifl->ifl_mcast_users[0] != 0) {
    uint16_t users = ifl->ifl_mcast_users[0];
    ifl->ifl_mcast_users[0] = 1;
    (void)ip_ifmulticast(rtb, iff, 3);
    ifl->ifl_mcast_users[0] = users;
  }
  arp_delete_mac(iff, kAllHosts);
  iff_detach(iff);
}

int arp_iffchange(iff_t *iff, uint32_t word, uint32_t flags, uint32_t flags2) {
  // The word is the family's MTU; the kernel's own bits of both flag
  // words survive the change.
  const uint32_t keep = qrv_cap_p->replica ? kIffKernelFlagsReplica : kIffKernelFlags;
  uint32_t lo = flags | (static_cast<uint32_t>(iff->iff_flags) & keep);
  bool was_down = (iff->iff_flags & 0x0c) != 0, is_down = (lo & 0x0c) != 0;
  uint32_t hi = flags2 | (static_cast<uint32_t>(iff->iff_flags >> 32) & kIffKernelFlags2);
  iff->iff_mtu = word;
  iff->iff_flags = uint64_t{hi} << 32 | lo;
  struct rtb *rtb = arp_rtb(iff);
  if (was_down != is_down && rtb != nullptr) {
    int down = 0;
    if (is_down) {
      const ifl_t *ifl = iff->iff_ifl;
      const ifd_t *ifd = device_of(iff);
      bool lower = (ifl != nullptr && (ifl->ifl_status & 0x3)) || (ifd != nullptr && (ifd->ifd_status & 0x3));
      down = lower ? 2 : 1;
    }
    uint32_t ifindex = ifl_index_of(iff);
    bool hosts = arp_iff_unnumbered(iff);
    for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
      if (hosts) {
        retype_own_prefix(rtb, a, ifindex, down != 0);
        change_arg c = {rtb, down};
        if (arp_walk_host_plen_routes(iff, 3, 0, change_state_cb, &c) != 0) panic("!err");
      } else if (rtentry_t *subnet = owned_subnet(a)) {
        rt_retype(rtb, subnet, down ? kRttIfDown : kRttIf);
        change_arg c = {rtb, down};
        (void)walk_subnet_hosts(rtb, subnet, ifindex, change_state_cb, &c);
      }
    }
  }
  iff_change(iff);
  return 0;
}

int arp_change_state(int down, rtentry_t *rt) {
  uint8_t want = down ? kRttHostDown : kRttHost;
  if (rt->rt_type == want) return 0;
  rnh_t *nh = rt->rt_nh;
  iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
  if (down == 2 && arp_entry(nh)) {
    auto *an = reinterpret_cast<struct arpnh *>(nh);
    if (an->an_queue != ARPQ_PERM) {
      if (nh->rnh_refcnt < 2) {
        arp_unqueue(an);
        (void)arp_free(an, 1, 1);
        return 0;
      }
      if (an->an_queue == ARPQ_TIMEOUT) {
        arp_unqueue(an);
        arp_expire(an, ARPQ_REARP);
      }
    }
  }
  struct rtb *rtb = iff != nullptr ? arp_rtb(iff) : rt_table_get(IF_AF_INET, rt->rt_table_id);
  if (rtb == nullptr) panic("%s(): NULL route table obtained \n", "arp_change_state");
  rt_retype(rtb, rt, want);
  return 0;
}

void arp_ifaddrchange(iff_t *iff) {
  struct rtb *rtb = arp_rtb(iff);
  if (rtb == nullptr) return;
  bool hosts = arp_iff_unnumbered(iff);
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    if (hosts) {
      struct in_addr l;
      rtentry_t *lrt = in_ifa_local(a, &l) ? local_route(rtb, iff, IN_HOST_BITS, &l) : nullptr;
      if (lrt != nullptr && arp_newaddr(iff, lrt) != 0) panic("!err");
      if (arp_walk_host_plen_routes(iff, 3, 0, newaddr_cb, iff) != 0) panic("!err");
    } else if (rtentry_t *subnet = owned_subnet(a)) {
      (void)walk_subnet_hosts(rtb, subnet, ifl_index_of(iff), newaddr_cb, iff);
    }
  }
}

int arp_newaddr(iff_t *iff, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr) return 0;
  if (nh->rnh_type == RNH_UNICAST) {
    auto *an = reinterpret_cast<struct arpnh *>(nh);
    const struct iff_procs *p = procs_of(iff);
    const uint8_t *mac = p != nullptr && p->getenaddr != nullptr ? p->getenaddr(iff) : nullptr;
    if (mac != nullptr && an->an_l2len != 0) {
      if (p->setlocal != nullptr) p->setlocal(nh, mac);
      (void)arp_driver_nh(2, an);
      rnh_change(nh);
    }
  } else if (nh->rnh_type == RNH_LOCAL) {
    arprequest(reinterpret_cast<struct arpnh *>(nh), iff);
  }
  return 0;
}

int arp_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local, uint16_t bcastlen,
                   void *bcast, uint16_t lllen, void *lladdr, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                   ifa_t **out) {
  if (len5 != 0 || p5 != nullptr) return EINVAL;
  if (int e = in_ifareq_lengths(plen, dstlen, locallen, bcastlen, 0, 0)) return e;
  if (lllen != 0 && lllen != 48) return ENOMEM;
  struct rtb *rtb = arp_rtb(iff);
  if (rtb == nullptr) return ENOENT;
  *out = nullptr;
  switch (op) {
    case IFOP_ADD:
      return ifa_add(rtb, iff, dstlen, dst, locallen, local, bcastlen, bcast, lllen, lladdr, plen, flags, out);
    case IFOP_CHANGE: return ifa_change(rtb, iff, dstlen, dst, locallen, local, bcastlen, bcast, plen, flags, out);
    case IFOP_DELETE: return ifa_delete(rtb, iff, locallen, local);
    case IFOP_GET:
      *out = in_ifaget(iff, dst, dstlen, local, locallen);
      return *out != nullptr ? 0 : ENOENT;
    case IFOP_GETNEXT:
      *out = in_ifagetnext(iff, dst, dstlen, local, locallen);
      return *out != nullptr ? 0 : ENOENT;
    default: return EOPNOTSUPP;
  }
}

ifa_t *arp_ifa_of_local(iff_t *iff, const rnh_t *local) { return record_of_local(iff, local); }

int arp_ifa_vrrp(const ifa_t *ifa, uint8_t *group) {
  *group = 0;
  const iff_t *iff = ifa != nullptr ? ifa->ifa_iff : nullptr;
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->ifarequest != arp_ifarequest) return kVrrpNone;
  const auto *rec = reinterpret_cast<const arp_ifaddr *>(ifa);
  *group = rec->ai_vrrp_group;
  return rec->ai_vrrp_state;
}

void arp_ifa_set_vrrp(ifa_t *ifa, uint8_t state, uint8_t group) {
  auto *rec = reinterpret_cast<arp_ifaddr *>(ifa);
  rec->ai_vrrp_state = state;
  rec->ai_vrrp_group = group;
}

}  // extern "C"
