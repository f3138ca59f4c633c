// IPv4 over st units. The device adds every byte of encapsulation, so
// packets leave with no header from this layer. A point-to-point unit's
// family has one shared next hop; on a multipoint unit the route request
// binds each neighbour to a virtual circuit of the unit, named by the
// 4-byte identifier of its link address, and the circuit's next hop
// reports that identifier in its replication record.

#include "netinet/in_st.h"

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_sppp.h"
#include "netinet/in_var.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_lookup.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

const struct iff_procs in_st_procs = {
    .nhrequest = in_st_nhrequest,
    .rtrequest = in_st_rtrequest,
    .moutput = in_st_moutput,
    .ifarequest = in_st_ifarequest,
    .nhfree = in_st_nhfree,
    .getrewrite = in_st_getrewrite,
    .ifchange = in_st_ifchange,
};

namespace {

using namespace in_pseudo;

constexpr uint8_t kRttHost = 9, kRttHostDown = 12;
constexpr int kHostTypes = kRttHostDown * 16 + kRttHost;  // ip_rtfind: type 9 or 12
constexpr uint16_t kIfaDown = 0x4;
constexpr uint8_t kLinkFamily = 18;
constexpr int kLinkMinLen = 14;
constexpr int kReplLen = 16;

// A next hop of the family: a circuit's carries the circuit identifier.
struct st_nh {
  rnh_t sn_rnh;
  uint32_t sn_id;
};
st_nh *snh_of(rnh_t *nh) { return reinterpret_cast<st_nh *>(nh); }

uint8_t in_st_repl_buf[76];

uint32_t word_of(const void *p) {
  uint32_t w = 0;
  if (p != nullptr) memcpy(&w, p, 4);
  return w;
}

uint32_t dev_mtu_of(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0; }
uint32_t unit_mtu(const ifl_t *ifl) { return ifl->ifl_mtu != 0 ? ifl->ifl_mtu : dev_mtu_of(ifl); }

bool multipoint(const ifl_t *ifl) { return ifl != nullptr && !(ifl->ifl_status & IFLS_P2P); }

iff_t *family_of_index(uint32_t ifl_index) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  return ifl != nullptr ? iff_find(ifl, AF_INET_CODE) : nullptr;
}

// The link address of a route request: EDESTADDRREQ without one (or one
// too short), EINVAL with an address shorter than an identifier.
int link_address_id(const void *lladdr, uint32_t *id) {
  const auto *sdl = static_cast<const uint8_t *>(lladdr);
  if (sdl == nullptr || sdl[0] < kLinkMinLen || sdl[1] != kLinkFamily) return EDESTADDRREQ;
  if (sdl[10] < 4) return EINVAL;
  if (sdl[0] < 16) return EINVAL;  // the identifier would lie beyond the record
  memcpy(id, sdl + 12, 4);
  return 0;
}

// A new circuit for the neighbour, announced.
int circuit_for(ifl_t *ifl, uint32_t id, uint32_t dst) {
  struct ifvc *vc = nullptr;
  if (int e = st_ifvc_add(ifl, &vc, id); e != 0) return e;
  vc->ifvc_ip_dst = dst;
  vc->ifvc_flags |= ST_VC_ROUTED;
  ifvc_attached(vc);
  return 0;
}

// The neighbour's exact host route of type 9 or 12 with its next hop.
rtentry_t *host_route(struct rtb *rtb, const void *addr, uint32_t ifl_index) {
  return ip_rtfind(addr, kHostTypes, ifl_index, 0, 0, rtb);
}

int rt_add_circuit(struct rtb *rtb, iff_t *iff, const void *dst, uint32_t ifl_index, const void *lladdr,
                   rtentry_t **out) {
  ifl_t *ifl = iff->iff_ifl;
  struct in_addr a = {word_of(dst)};
  rtentry_t *cover = ip_rtmatch(IP_RTM_IFROUTE, a, ifl_index, rtb);
  if (cover == nullptr) return ENOENT;
  if (cover->rt_plen == IN_HOST_BITS) return EEXIST;
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
    struct in_addr l;
    if (in_ifa_local(ifa, &l) && l.s_addr == a.s_addr) return EEXIST;
  }
  uint32_t id = 0;
  if (int e = link_address_id(lladdr, &id); e != 0) return e;
  if (int e = circuit_for(ifl, id, a.s_addr); e != 0) return e;
  ifa_t *owner = cover->rt_nh != nullptr ? cover->rt_nh->rnh_ifa : nullptr;
  rnh_t *nh = in_st_nhalloc(RNH_UNICAST, iff, dst, ifa_dest_index(), owner);
  rtentry_t *rt = nullptr;
  if (nh != nullptr) {
    snh_of(nh)->sn_id = id;
    uint8_t type = owner != nullptr && (owner->ifa_flags & kIfaDown) ? kRttHostDown : kRttHost;
    rt = rt_add(rtb, IN_HOST_BITS, &a, 0, type, ifl_index, 0, nh, nullptr);
  }
  if (rt == nullptr) {
    if (nh != nullptr) dest_nh_release(rtb, nh);
    st_ifvc_delete(ifl, id);
    return ENOMEM;
  }
  nh->rnh_rt = rt;
  rnh_attach(nh);
  *out = rt;
  return 0;
}

int rt_change_circuit(struct rtb *rtb, iff_t *iff, const void *dst, uint32_t ifl_index, const void *lladdr,
                      rtentry_t **out) {
  rtentry_t *rt = host_route(rtb, dst, ifl_index);
  if (rt == nullptr) return ENOENT;
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr || nh->rnh_type != RNH_UNICAST) return EINVAL;
  uint32_t id = 0;
  if (int e = link_address_id(lladdr, &id); e != 0) return e;
  uint32_t old = snh_of(nh)->sn_id;
  if (id != old) {
    if (int e = circuit_for(iff->iff_ifl, id, word_of(dst)); e != 0) return e;
    snh_of(nh)->sn_id = id;
    st_ifvc_delete(iff->iff_ifl, old);
    rnh_change(nh);
  }
  *out = rt;
  return 0;
}

// The circuit routes of the unit and their circuits go.
void drop_circuits(struct rtb *rtb, iff_t *iff) {
  ifl_t *ifl = iff->iff_ifl;
  while (struct ifvc *vc = ifvc_findnext(ifl, nullptr)) {
    if (rtentry_t *rt = host_route(rtb, &vc->ifvc_ip_dst, ifl->ifl_index);
        rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_UNICAST)
      in_st_rtdelete(ifl, rt);
    ifvc_detaching(vc);
    ifvc_remove(vc);
    ifvc_free_stats(vc);
    free(vc, M_RNODE);
  }
}

// Another address of the family on the same subnet, sharing its next hop.
ifa_t *subnet_peer(iff_t *iff, uint16_t dstlen, const void *dst, const ifa_t *self) {
  for (ifa_t *o = iff->iff_addrs; o != nullptr; o = o->ifa_next) {
    auto *nh = static_cast<rnh_t *>(o->ifa_nh[IFA_NH_DEST]);
    if (o == self || nh == nullptr || nh->rnh_rt == nullptr) continue;
    if (nh->rnh_rt->rt_plen == dstlen && memcmp(nh->rnh_rt->rt_prefix, dst, 4) == 0) return o;
  }
  return nullptr;
}

bool shares_dest(iff_t *iff, const ifa_t *self, const void *nh) {
  for (ifa_t *o = iff->iff_addrs; o != nullptr; o = o->ifa_next)
    if (o != self && o->ifa_nh[IFA_NH_DEST] == nh) return true;
  return false;
}

int ifa_add(iff_t *iff, int ifclass, uint16_t dstlen, void *dst, uint16_t locallen, void *local, uint16_t bcastlen,
            void *bcast, uint16_t plen, uint16_t flags, ifa_t **out) {
  struct rtb *rtb = table_of(iff);
  ifl_t *ifl = iff->iff_ifl;
  struct in_addr prefix = {dst != nullptr ? word_of(dst) & in_netmask[dstlen] : 0};
  if (dst != nullptr && dstlen == IN_HOST_BITS) {
    rtentry_t *have = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, IN_HOST_BITS, &prefix, 0);
    if (have != nullptr && have->rt_plen == IN_HOST_BITS) return EADDRINUSE;
  }
  rtentry_t *circuit_route = nullptr;
  if (local != nullptr && dst != nullptr) {
    if (rtentry_t *rt = host_route(rtb, local, ifl->ifl_index)) {
      if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_UNICAST) return EADDRINUSE;
      circuit_route = rt;
    }
    for (ifa_t *o = iff->iff_addrs; o != nullptr; o = o->ifa_next) {
      struct in_addr l;
      if (in_ifa_local(o, &l) && l.s_addr == word_of(local)) return EADDRINUSE;
    }
  }
  struct in_addr ob, ob2;
  if (int e = in_chkaddrs(ifclass, nullptr, plen, dstlen, dst, locallen, local, bcastlen, bcast, &ob, &ob2)) return e;
  auto *ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
  if (ifa == nullptr) return ENOMEM;
  ifa->ifa_plen = plen;
  ifa->ifa_flags = static_cast<uint16_t>(flags & kIfaRequestFlags);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  ifa->ifa_iff = iff;
  rnh_t *lnh = nullptr;
  if (local != nullptr)
    if (int e = in_nhlocal(local, iff, &lnh); e != 0) {
      free(ifa, M_IFADDR);
      return e;
    }
  ifa->ifa_nh[IFA_NH_LOCAL] = lnh;
  if (dst != nullptr) {
    if (ifa_t *peer = subnet_peer(iff, dstlen, &prefix, nullptr)) {
      ifa->ifa_nh[IFA_NH_DEST] = peer->ifa_nh[IFA_NH_DEST];
      ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~kIfaDown) | (peer->ifa_flags & kIfaDown));
    } else {
      rnh_t *nh = in_st_nhalloc(ifclass == IN_IFCLASS_P2P ? RNH_UNICAST : RNH_REJECT, iff, &prefix, ifa_dest_index(),
                                ifa);
      if (nh == nullptr || !dest_route(rtb, iff, dstlen, &prefix, nh, 0)) {
        dest_nh_release(rtb, nh);
        if (lnh != nullptr) in_nhfree(lnh);
        free(ifa, M_IFADDR);
        return ENOMEM;
      }
      ifa->ifa_nh[IFA_NH_DEST] = nh;
    }
  }
  if (circuit_route != nullptr) in_st_rtdelete(ifl, circuit_route);
  if (ifa_t *owner = in_ifaadd(iff, ifa); owner != nullptr && owner != ifa)
    if (auto *nh = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST])) nh->rnh_ifa = owner;
  *out = ifa;
  return 0;
}

void ifa_withdraw(iff_t *iff, ifa_t *ifa) {
  struct rtb *rtb = table_of(iff);
  if (multipoint(iff->iff_ifl)) drop_circuits(rtb, iff);
  ifa_t *owner = in_ifadelete(iff, ifa);
  if (auto *nh = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST])) {
    if (!shares_dest(iff, ifa, nh)) {
      dest_nh_release(rtb, nh);
    } else {
      ifa_t *next = owner;
      for (ifa_t *o = iff->iff_addrs; next == nullptr && o != nullptr; o = o->ifa_next)
        if (o->ifa_nh[IFA_NH_DEST] == nh) next = o;
      nh->rnh_ifa = next;
      rnh_change(nh);
    }
  }
  if (auto *lnh = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL])) in_nhfree(lnh);
  free(ifa, M_IFADDR);
}

}  // namespace

uint32_t in_st_nh_id(const rnh_t *nh) { return reinterpret_cast<const st_nh *>(nh)->sn_id; }

int st_ifvc_add(ifl_t *ifl, struct ifvc **out, uint32_t id) {
  *out = nullptr;
  uint32_t num = ntohl(id);
  if (ifvc_get(ifl, num) != nullptr) return EEXIST;
  auto *vc = static_cast<struct ifvc *>(malloc(sizeof(struct ifvc), M_RNODE, M_NOWAIT | M_ZERO));
  if (vc == nullptr) return ENOMEM;
  ifvc_add(ifl, vc, num);
  rts_ifvc_ifstate_attach(vc);
  *out = vc;
  return 0;
}

void st_ifvc_delete(ifl_t *ifl, uint32_t id) {
  struct ifvc *vc = ifvc_get(ifl, ntohl(id));
  if (vc == nullptr) panic("Could not found ifvc to delete");
  ifvc_detaching(vc);
  ifvc_remove(vc);
  ifvc_free_stats(vc);
  free(vc, M_RNODE);
}

rnh_t *in_st_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  rnh_output_t output;
  switch (type) {
    case RNH_REJECT: output = in_reject_output; break;
    case RNH_UNICAST: output = in_st_output; break;
    default: return nullptr;
  }
  return dest_nh(type, iff, addr, index, ifa, output, sizeof(st_nh));
}

void in_st_rtdelete(ifl_t *, rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  struct rtb *rtb = nh != nullptr ? table_of(nh->rnh_iff) : nullptr;
  if (nh == nullptr || rtb == nullptr) return;
  nh->rnh_rt = rt;
  dest_nh_release(rtb, nh);
}

int in_st_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if (int result; forward_and_features(nh, iff, m, flags, &result)) return result;
  return frame_and_send(iff, m, flags, nullptr, 0);
}

int in_st_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh) {
  if (int e; in_ppp_output_refused(iff, m, &e)) return e;
  if (int result; forward_and_features(nullptr, iff, m, 0, &result)) {
    kern_log(LOG_DEBUG, " ip output error  %p\n", static_cast<void *>(nh));
    return result;
  }
  return frame_and_send(iff, m, IP_FRAG_LOCAL, nullptr, 0);
}

int in_st_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                    uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EPFNOSUPPORT;
  if (tag_flag != 0) return EINVAL;
  int error = 0;
  rnh_t *nh = in_ppp::shared(iff, index, in_st_output, false, sizeof(st_nh), &error);
  *out = nh;
  return error;
}

void in_st_nhfree(rnh_t *nh) {
  iff_t *iff = nh->rnh_iff;
  if (iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  void *sin = nh->rnh_addr;
  rnh_detach(nh);
  sin_free(sin);
}

int in_st_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op != 3 || nh->rnh_type != RNH_UNICAST) return 0;
  memset(in_st_repl_buf, 0, sizeof in_st_repl_buf);
  in_st_repl_buf[0] = kReplLen;
  in_st_repl_buf[1] = kLinkFamily;
  in_st_repl_buf[8] = ST_REPL_TYPE;
  in_st_repl_buf[10] = 4;
  uint32_t id = in_st_nh_id(nh);
  memcpy(in_st_repl_buf + 12, &id, 4);
  *out = in_st_repl_buf;
  return kReplLen;
}

int in_st_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                    uint8_t nh_type, uint8_t, const void *lladdr, struct rtentry **out) {
  *out = nullptr;
  if (plen != IN_HOST_BITS || nh_type != RNH_UNICAST || (rt_type != kRttHost && rt_type != kRttHostDown))
    return EINVAL;
  iff_t *iff = family_of_index(ifl_index);
  if (iff == nullptr || rtb == nullptr) return ENOENT;
  if (!multipoint(iff->iff_ifl)) return EOPNOTSUPP;
  switch (op) {
    case IFOP_ADD: return rt_add_circuit(rtb, iff, prefix, ifl_index, lladdr, out);
    case IFOP_CHANGE: return rt_change_circuit(rtb, iff, prefix, ifl_index, lladdr, out);
    case IFOP_DELETE: {
      rtentry_t *rt = host_route(rtb, prefix, ifl_index);
      if (rt == nullptr) return ENOENT;
      rnh_t *nh = rt->rt_nh;
      if (nh == nullptr || nh->rnh_type != RNH_UNICAST) return EINVAL;
      uint32_t id = in_st_nh_id(nh);
      in_st_rtdelete(iff->iff_ifl, rt);
      st_ifvc_delete(iff->iff_ifl, id);
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

int in_st_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                     uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t len5, void *, uint16_t plen,
                     uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (len5 != 0 || table_of(iff) == nullptr) return EINVAL;
  if (int e = in_ifareq_lengths(plen, dstlen, locallen, bcastlen, 0, 0); e != 0) return e;
  if (dstlen == 0) dst = nullptr;
  if (locallen == 0) local = nullptr;
  int ifclass = multipoint(iff->iff_ifl) ? IN_IFCLASS_SUBNET : IN_IFCLASS_P2P;
  ifa_t *ifa = in_ifaget(iff, dst, dstlen, local, locallen);
  switch (op) {
    case IFOP_ADD:
      if (ifa != nullptr) return EEXIST;
      return ifa_add(iff, ifclass, dstlen, dst, locallen, local, bcastlen, bcast, plen, flags, out);
    case IFOP_CHANGE:
      if (local == nullptr || locallen != IN_HOST_BITS) return EDESTADDRREQ;
      if (ifa == nullptr) return ENOENT;
      if ((flags & kIfaRequestFlags) != (ifa->ifa_flags & kIfaRequestFlags)) {
        ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~kIfaRequestFlags) | (flags & kIfaRequestFlags));
        if (ifa_t *owner = in_ifachangef(iff, ifa))
          if (auto *nh = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST])) nh->rnh_ifa = owner;
        ifa_changed(ifa);
      }
      *out = ifa;
      return 0;
    case IFOP_DELETE:
      if (ifa == nullptr) return ENOENT;
      ifa_withdraw(iff, ifa);
      return 0;
    case IFOP_GET:
    case IFOP_GETNEXT: return in_pseudo::ifa_lookup_request(iff, op, dstlen, dst, locallen, local, out);
    default: return EOPNOTSUPP;
  }
}

int in_st_ifchange(iff_t *iff, uint32_t, uint32_t) {
  ifl_t *ifl = iff->iff_ifl;
  uint32_t unit = ifl != nullptr ? unit_mtu(ifl) : 0;
  if (unit != 0 && unit != iff->iff_mtu) {
    iff->iff_mtu = unit;
    iff_change(iff);
  }
  return 0;
}

int in_st_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    struct iff_filter *filter) {
  if (op != IFOP_DELETE && req != nullptr && filter == nullptr) filter = req->ifr_filter;
  switch (op) {
    case IFOP_ADD: {
      *out = nullptr;
      auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr) return ENOMEM;
      uint32_t mtu = req->ifr_mtu != 0 ? req->ifr_mtu : unit_mtu(ifl);
      if (int e = in_ppp::family_add(f, ifl, &in_st_procs, req, filter, mtu, false, false); e != 0) {
        free(f, M_IFFAMILY);
        return e;
      }
      *out = f;
      return 0;
    }
    case IFOP_CHANGE: {
      *out = iff;
      bool changed = false;
      if (filter != nullptr)
        if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
      uint64_t flags = request_flags(req, iff->iff_flags);
      changed |= flags != iff->iff_flags || (req->ifr_mtu != 0 && req->ifr_mtu != iff->iff_mtu);
      iff->iff_flags = flags;
      if (req->ifr_mtu != 0) iff->iff_mtu = req->ifr_mtu;
      if (changed) iff_change(iff);
      return 0;
    }
    case IFOP_DELETE:
      *out = nullptr;
      if (rnh_t *nh = iff->iff_own_nh) {
        iff->iff_own_nh = nullptr;
        rnh_detach(nh);
      }
      iff_detach(iff);
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      return 0;
    default: return EOPNOTSUPP;
  }
}
