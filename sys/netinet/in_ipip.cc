// IPv4 over IP-IP tunnel units: the family with its decapsulation route
// and tunnel MTU, the shared and per-address next hops, the outputs that
// put the 20-byte outer template in front (with loop and endpoint checks),
// the input of decapsulated packets and the forwarding engine's rewrite.
// The record, address requests and next-hop routines are shared with the
// GRE family.

#include "netinet/in_ipip.h"

#include "net/if_family.h"
#include "net/if_pointchange.h"
#include "net/if_tunnel.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/nh_indirect.h"
#include "net/rt_neighbours.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_recv.h"
#include "netinet/ip_var.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_tunnel.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

constexpr uint32_t kReqFlags0 = 0x29fff93bu, kReqFlags0Replica = 0x29fff93fu, kReqFlags1 = 0x3641feu;
constexpr uint32_t kOwnFlags0 = 0xd60006c4u, kOwnFlags0Replica = 0xd60006c0u, kOwnFlags1 = 0xffc9be01u;
constexpr uint32_t kMinMtu = 68;
constexpr int kOuterLen = TUN_IP_HDRLEN;
constexpr uint16_t kIfaRequestFlags = 0xd03;
constexpr uint8_t kRttIf = 7, kRttIfDown = 10, kRttHost = 9;
constexpr uint8_t kProtoIpip = 4;
constexpr int kOutForwarded = 0x1;

struct in_tun_iff *rec_of(iff_t *iff) { return reinterpret_cast<struct in_tun_iff *>(iff); }
ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
struct if_tunnel *tunnel_of(const iff_t *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(iff->iff_ifl) : nullptr;
}
struct rtb *rtb_of(const iff_t *iff) { return rt_table_get(AF_INET_CODE, iff->iff_rtb_id); }

uint32_t mask0() { return qrv_cap_p->replica ? kReqFlags0Replica : kReqFlags0; }
uint32_t own0() { return qrv_cap_p->replica ? kOwnFlags0Replica : kOwnFlags0; }

uint32_t word_of(const void *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}


// A next hop with a 16-byte IPv4 socket address of its own behind it.
struct addr_nh {
  rnh_t an_rnh;
  struct sockaddr_in an_sin;
};

rnh_t *dest_nhalloc(iff_t *iff, rnh_output_t output, uint16_t dstlen, const void *dst) {
  bool priv = unit_of(iff) != nullptr && ifl_is_private(unit_of(iff));
  bool with_addr = dstlen == IN_HOST_BITS;
  rnh_t *nh = rnh_alloc2(with_addr ? sizeof(addr_nh) : sizeof(rnh_t), rnh_addi_nhindex_or(0), priv);
  if (nh == nullptr) return nullptr;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  if (with_addr) {
    auto *a = reinterpret_cast<addr_nh *>(nh);
    in_sockaddr_set(&a->an_sin, dst);
    nh->rnh_addr = &a->an_sin;
  }
  return nh;
}

void drop_nh_route(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr && rtb != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

// What an address add has made, undone in reverse.
struct add_state {
  struct rtb *rtb;
  ifa_t *ifa = nullptr;
  rnh_t *dest = nullptr, *bcast = nullptr, *recv = nullptr, *local = nullptr;
};

void undo_add(add_state &s) {
  if (s.local != nullptr) in_nhfree(s.local);
  drop_nh_route(s.rtb, s.recv);
  drop_nh_route(s.rtb, s.bcast);
  drop_nh_route(s.rtb, s.dest);
  if (s.ifa != nullptr) free(s.ifa, M_IFADDR);
}

rnh_t *special_nh(const struct in_tun_ifaparams *p, add_state &s, iff_t *iff, int type, struct in_addr addr) {
  rnh_t *nh = p->itp_nhalloc(type, iff, &addr, rnh_addi_nhindex_or(0));
  if (nh == nullptr) return nullptr;
  nh->rnh_ifa = s.ifa;
  if (type == RNH_RECEIVE) nh->rnh_rtb_id = static_cast<uint16_t>(s.rtb->rtb_id);
  rtentry_t *rt = rt_add(s.rtb, IN_HOST_BITS, &addr, 0, kRttHost, unit_of(iff)->ifl_index, 0, nh, nullptr);
  if (rt == nullptr) {
    rnh_detach(nh);
    return nullptr;
  }
  nh->rnh_rt = rt;
  rnh_attach(nh);
  return nh;
}

int ifa_add(const struct in_tun_ifaparams *p, iff_t *iff, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
            uint16_t bcastlen, void *bcast, uint16_t plen, uint16_t flags, ifa_t **out) {
  if (in_ifaget(iff, dst, dstlen, local, locallen) != nullptr) return EEXIST;
  struct in_addr ob = {0}, ob2 = {0};
  if (int e = in_chkaddrs(IN_IFCLASS_P2P, nullptr, plen, dstlen, dst, locallen, local, bcastlen, bcast, &ob, &ob2))
    return e;
  add_state s = {rtb_of(iff)};
  struct in_addr prefix = {0};
  if (dstlen != 0 && dst != nullptr) {
    if (s.rtb == nullptr) return ENOENT;
    prefix.s_addr = word_of(dst) & in_netmask[dstlen];
    // The longest match within the prefix's own bits is the prefix itself
    // when the table holds it.
    rtentry_t *have = s.rtb->rtb_ops->rn_match(s.rtb, RNM_HEAD, dstlen, &prefix, 0);
    if (have != nullptr && have->rt_plen == dstlen) return EADDRINUSE;
  }
  s.ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
  if (s.ifa == nullptr) return ENOMEM;
  ifa_t *ifa = s.ifa;
  ifa->ifa_plen = plen;
  ifa->ifa_flags = static_cast<uint16_t>(flags & kIfaRequestFlags);
  ifa->ifa_rtb_id = iff->iff_rtb_id;
  ifa->ifa_iff = iff;
  uint32_t ifindex = unit_of(iff)->ifl_index;
  if (dstlen != 0 && dst != nullptr) {
    s.dest = dest_nhalloc(iff, p->itp_output, dstlen, dst);
    if (s.dest == nullptr) {
      undo_add(s);
      return ENOMEM;
    }
    s.dest->rnh_ifa = ifa;
    uint8_t type = p->itp_route_type_by_flag && (iff->iff_flags & IN_TUN_IFF_DOWNROUTES) ? kRttIfDown : kRttIf;
    rtentry_t *rt = rt_add(s.rtb, dstlen, &prefix, 0, type, ifindex, 0, s.dest, nullptr);
    if (rt == nullptr) {
      rnh_detach(s.dest);
      s.dest = nullptr;
      undo_add(s);
      return ENOMEM;
    }
    s.dest->rnh_rt = rt;
    rnh_attach(s.dest);
    ifa->ifa_nh[IFA_NH_DEST] = s.dest;
  }
  if (p->itp_broadcast && bcastlen != 0 && bcast != nullptr && dstlen >= 1 && dstlen <= 30) {
    s.bcast = special_nh(p, s, iff, RNH_BCAST, ob);
    s.recv = s.bcast != nullptr ? special_nh(p, s, iff, RNH_RECEIVE, ob2) : nullptr;
    if (s.recv == nullptr) {
      undo_add(s);
      return ENOMEM;
    }
    ifa->ifa_nh[IFA_NH_BCAST] = s.bcast;
    ifa->ifa_nh[IFA_NH_BCAST2] = s.recv;
  }
  if (locallen != 0 && local != nullptr) {
    if (int e = in_nhlocal(local, iff, &s.local); e != 0) {
      s.local = nullptr;
      undo_add(s);
      return e == ENOMEM ? ENOMEM : e;
    }
    ifa->ifa_nh[IFA_NH_LOCAL] = s.local;
  }
  (void)in_ifaadd(iff, ifa);
  *out = ifa;
  return 0;
}

void ifa_withdraw(iff_t *iff, ifa_t *ifa) {
  struct rtb *rtb = rtb_of(iff);
  (void)in_ifadelete(iff, ifa);
  if (auto *local = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL])) in_nhfree(local);
  drop_nh_route(rtb, static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST2]));
  drop_nh_route(rtb, static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST]));
  drop_nh_route(rtb, static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]));
  free(ifa, M_IFADDR);
}

// The rewrite of op 2, one buffer kept from query to query.
uint8_t *l2_rewrite_bytes;

}  // namespace

// ---- shared with the GRE family ----

int in_tun_iff_alloc(ifl_t *ifl, const struct iff_procs *procs, struct iffconfig_req *req, struct iff_filter *filter,
                     iff_t **out) {
  auto *rec = static_cast<struct in_tun_iff *>(malloc(sizeof(struct in_tun_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (rec == nullptr) return ENOMEM;
  iff_t *iff = &rec->iti_iff;
  iff->iff_procs = procs;
  iff->iff_flags = uint64_t{req->ifr_flags[1] & kReqFlags1} << 32 | (req->ifr_flags[0] & mask0());
  iff->iff_af = req->ifr_af;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  iff->iff_mtu = TUN_NO_MTU;
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed); e != 0) {
      iff_free_filter(iff);
      free(rec, M_IFFAMILY);
      return e;
    }
  *out = iff;
  return 0;
}

void in_tun_iff_free(iff_t *iff) {
  iff_free_filter(iff);
  free(rec_of(iff), M_IFFAMILY);
}

bool in_tun_iff_change(iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter, int *error) {
  *error = 0;
  uint32_t f0 = req->ifr_flags[0] & mask0(), f1 = req->ifr_flags[1] & kReqFlags1;
  uint32_t lo = static_cast<uint32_t>(iff->iff_flags), hi = static_cast<uint32_t>(iff->iff_flags >> 32);
  bool changed = false;
  if ((lo & mask0()) != f0 || (hi & kReqFlags1) != f1) {
    uint32_t nlo = f0 | (lo & own0()), nhi = f1 | (hi & kOwnFlags1);
    bool flag8 = ((lo ^ nlo) & IN_TUN_IFF_DOWNROUTES) != 0;
    iff->iff_flags = uint64_t{nhi} << 32 | nlo;
    if (flag8) in_tun_retype(iff);
    changed = true;
  }
  if (filter != nullptr) {
    bool fchanged = false;
    if ((*error = iff_copy_filter(iff, filter, &fchanged)) != 0) return changed;
    changed |= fchanged;
  }
  return changed;
}

int in_tun_iff_reconfig(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter, iff_t **out,
                        bool (*set_mtu)(ifl_t *ifl, iff_t *iff, uint32_t mtu)) {
  *out = iff;
  int error = 0;
  bool changed = in_tun_iff_change(iff, req, filter, &error);
  if (error != 0) return error;
  if (set_mtu != nullptr) changed |= set_mtu(ifl, iff, req->ifr_mtu);
  if (changed) iff_change(iff);
  return 0;
}

void in_tun_retype(iff_t *iff) {
  // The family's own table: the IPv6 tunnel families share this.
  struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id);
  if (rtb == nullptr) return;
  uint8_t type = (iff->iff_flags & IN_TUN_IFF_DOWNROUTES) ? kRttIfDown : kRttIf;
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next)
    if (auto *nh = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]); nh != nullptr && nh->rnh_rt != nullptr)
      rt_retype(rtb, nh->rnh_rt, type);
}

int in_tun_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint32_t index, uint8_t tag_flag, const uint8_t *tag,
                     rnh_output_t output, rnh_t **out,
                     int (*tagreq)(struct rtb *rtb, rnh_t *base, rnh_t **out, const uint8_t *tag), bool held,
                     uint8_t nh_flags) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EPFNOSUPPORT;
  if (tag_flag != 0) return EINVAL;
  if (iff->iff_own_nh == nullptr) {
    bool priv = unit_of(iff) != nullptr && ifl_is_private(unit_of(iff));
    rnh_t *nh = rnh_alloc2(sizeof(rnh_t), rnh_addi_nhindex_or(index), priv);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = output;
    nh->rnh_iff = iff;
    nh->rnh_flags |= nh_flags;
    if (held && nh->rnh_refcnt++ == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(nh);
    nh->rnh_kflags |= RNHKF_IFNH;
    iff->iff_own_nh = nh;
    rnh_attach(nh);
  }
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tagreq(rtb, iff->iff_own_nh, out, tag);
  *out = iff->iff_own_nh;
  return 0;
}

void in_tun_nhfree(rnh_t *nh, void (*tagfree)(rnh_t *nh)) {
  if (nh->rnh_kflags & RNHKF_IS_TAG) {
    tagfree(nh);
    return;
  }
  iff_t *iff = nh->rnh_iff;
  tag_rnh_detach(nh->rnh_index);
  if (iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  rnh_detach(nh);
}

void in_tun_detach_shared(iff_t *iff, bool held) {
  rnh_t *nh = iff->iff_own_nh;
  if (nh == nullptr) return;
  iff->iff_own_nh = nullptr;
  // A released next hop whose last reference was the family's is done
  // with: the release frees or parks it, and nothing may touch it after.
  if (held && nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) {
    rnh_noref(nh);
    return;
  }
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

void in_tun_input(iff_t *iff, struct mbuf *m, uint32_t *drops) {
  if (iff->iff_flags & IN_TUN_IFF_MCASTONLY) {
    if (m->m_len < kOuterLen) {
      int want = m->m_pkthdr.len < 24 ? m->m_pkthdr.len : 24;
      if ((m = m_pullup(m, want)) == nullptr) return;
    }
    if (m->m_len < kOuterLen || ntohl(mtod(m, struct ip *)->ip_dst.s_addr) < 0xe0000000u) {
      if (drops != nullptr) (*drops)++;
      m_freem(m);
      return;
    }
  }
  ip_recv_input(m);
}

bool in_tun_down(iff_t *iff, struct mbuf *m, uint32_t *drops, int *error) {
  const ifl_t *ifl = unit_of(iff);
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifl != nullptr && (ifl->ifl_status & 0xb) == 0 && (ifd == nullptr || (ifd->ifd_status & 0x2) == 0))
    return false;
  if (drops != nullptr) (*drops)++;
  m_freem(m);
  *error = ENETDOWN;
  return true;
}

bool in_tun_features_end(iff_t *iff, struct mbuf *m, int flags, int *result) {
  int consumed = 0;
  int error = ip_output_features(iff, m, flags, &consumed);
  if (consumed) {
    *result = 0;
    return true;
  }
  if (error != 0) {
    m_freem(m);
    *result = error;
    return true;
  }
  return false;
}

bool in_tun_endpoint_ok(struct if_tunnel *tun) {
  rnh_t *nh = tun != nullptr ? if_tunnel_endpoint_nh(tun) : nullptr;
  return nh != nullptr && nh->rnh_type >= 2 && nh->rnh_type <= 7 && !rnh_is_indr_multirt(nh);
}

struct mbuf *in_tun_encap(iff_t *iff, struct mbuf *m, int fragflags, const uint8_t *hdr, int hdrlen, int *error) {
  *error = 0;
  if (static_cast<uint32_t>(m->m_pkthdr.len) > iff->iff_mtu) {
    struct mbuf *chain = nullptr;
    *error = ip_fragment(m, fragflags, static_cast<int>(iff->iff_mtu), static_cast<uint8_t>(hdrlen), hdr, &chain);
    return *error == 0 ? chain : nullptr;
  }
  if ((m = m_prepend_room(m, hdrlen, M_NOWAIT)) == nullptr) {
    *error = ENOBUFS;
    return nullptr;
  }
  memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
  m->m_nextpkt = nullptr;
  return m;
}

int in_tun_ifarequest(const struct in_tun_ifaparams *p, iff_t *iff, int op, uint16_t dstlen, void *dst,
                      uint16_t locallen, void *local, uint16_t bcastlen, void *bcast, uint16_t len5, uint16_t plen,
                      uint16_t flags, ifa_t **out) {
  if (len5 != 0) return EINVAL;
  if (int e = in_ifareq_lengths(plen, dstlen, locallen, bcastlen, 0, 0); e != 0) return e;
  ifa_t *ifa = in_ifaget(iff, dst, dstlen, local, locallen);
  switch (op) {
    case IFOP_ADD: return ifa_add(p, iff, dstlen, dst, locallen, local, bcastlen, bcast, plen, flags, out);
    case IFOP_CHANGE: {
      if (ifa == nullptr) return ENOENT;
      uint16_t want = static_cast<uint16_t>(flags & kIfaRequestFlags);
      if (want != (ifa->ifa_flags & kIfaRequestFlags)) {
        ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~kIfaRequestFlags) | want);
        (void)in_ifachangef(iff, ifa);
        ifa_changed(ifa);
      }
      *out = ifa;
      return 0;
    }
    case IFOP_DELETE:
      if (ifa == nullptr) return ENOENT;
      ifa_withdraw(iff, ifa);
      return 0;
    case IFOP_GET:
    case IFOP_GETNEXT: return in_pseudo::ifa_lookup_request(iff, op, dstlen, dst, locallen, local, out);
    default: return EOPNOTSUPP;
  }
}

// ---- the IP-IP family ----

const struct iff_procs in_ipip_iffprocs = {
    .nhresolve = tag_ipip_nhresolve,
    .nhrequest = in_ipip_nhrequest,
    .rtrequest = nullptr,
    .moutput = in_ipip_moutput,
    .ifarequest = in_ipip_ifarequest,
    .nhfree = in_ipip_nhfree,
    .getrewrite = in_ipip_getrewrite,
    .mfilter = nullptr,
    .ifchange = in_ipip_ifchange,
    .stats = nullptr,
    .spare = nullptr,
    .output = nullptr,
    .arpoutput = nullptr,
    .setrewrite = nullptr,
    .setlocal = nullptr,
    .arpoffset = nullptr,
    .driver_nh = nullptr,
    .getenaddr = nullptr,
    .getl2len = nullptr,
};

namespace {

uint32_t family_mtu_of(const struct if_tunnel *t) {
  return t == nullptr || t->tun_mtu == TUN_NO_MTU ? TUN_NO_MTU : t->tun_mtu - kOuterLen;
}

int ipip_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return ENXIO;
  iff_t *iff = nullptr;
  if (int e = in_tun_iff_alloc(ifl, &in_ipip_iffprocs, req, filter, &iff); e != 0) return e;
  (void)in_ipip_config_mtu(ifl, iff, req->ifr_mtu == 0 ? TUN_NO_MTU : req->ifr_mtu);
  int error = ipip_decaps_add(ifl, iff, t->tun_hdr,
                              if_replicated_obj_value(RTCB_TYPE_IFF, TUN_ADDI_FAMILY_NH_KIND, 0));
  if (error == -1) error = 0;  // the route was already there
  if (error == 0 && (error = iff_attach(ifl, iff)) != 0) ipip_decaps_delete(ifl, iff);
  if (error != 0) {
    in_tun_iff_free(iff);
    return error;
  }
  *out = iff;
  return 0;
}

int ipip_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  return in_tun_iff_reconfig(ifl, iff, req, filter, out, in_ipip_config_mtu);
}

int ipip_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  in_tun_detach_shared(iff);
  ipip_decaps_delete(ifl, iff);
  tag_iff_nhdelete(iff);
  iff_detach(iff);
  in_tun_iff_free(iff);
  *out = nullptr;
  return 0;
}

// The endpoint checks of output; true when the packet was consumed.
bool endpoint_refused(struct if_tunnel *t, struct mbuf *m, int *error) {
  if (in_tun_endpoint_ok(t)) return false;
  t->tun_noroute_drops++;
  m_freem(m);
  *error = EHOSTUNREACH;
  return true;
}

int encapsulate(iff_t *iff, struct if_tunnel *t, struct mbuf *m, int fragflags) {
  if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr) {
    t->tun_output_drops++;
    return ENOBUFS;
  }
  uint8_t tos = mtod(m, struct ip *)->ip_tos;
  int error = 0;
  struct mbuf *chain = in_tun_encap(iff, m, fragflags, t->tun_hdr, kOuterLen, &error);
  if (chain == nullptr) {
    t->tun_output_drops++;
    return error;
  }
  return ipip_ifoutput(unit_of(iff), chain, kProtoIpip, tos);
}

}  // namespace

int in_ipip_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter) {
  if (int e = in_iffconfig_check(op, req, kMinMtu, &filter); e != 0) return e;
  switch (op) {
    case IFOP_ADD: return ipip_add(ifl, req, out, filter);
    case IFOP_CHANGE: return ipip_change(ifl, iff, req, out, filter);
    default: return ipip_delete(ifl, iff, out);
  }
}

bool in_ipip_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) {
  uint32_t unit = mtu == 0 ? TUN_NO_MTU : mtu <= 0xffffffeau ? mtu + kOuterLen : mtu;
  ipip_set_mtu(ifl, iff, unit);
  uint32_t fam = family_mtu_of(if_tunnel_ptr_from_ifl_ptr(ifl));
  bool changed = fam != iff->iff_mtu;
  iff->iff_mtu = fam;
  return changed;
}

int in_ipip_ifchange(iff_t *iff, uint32_t, uint32_t ifl_change) {
  if (!(ifl_change & 0x8000)) return 0;
  uint32_t fam = family_mtu_of(tunnel_of(iff));
  if (fam != iff->iff_mtu) {
    iff->iff_mtu = fam;
    iff_change(iff);
  }
  return 0;
}

int in_ipip_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  int error = 0;
  if (in_tun_down(iff, m, &t->tun_output_drops, &error)) return error;
  if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr) {
    t->tun_output_drops++;
    return ENOBUFS;
  }
  if (!(flags & kOutForwarded)) {
    if (endpoint_refused(t, m, &error)) return error;
  } else {
    struct in_addr src = mtod(m, struct ip *)->ip_src;
    struct rtb *rtb = rtb_of(iff);
    if (src.s_addr == t->tun_dst.s_addr || (rtb != nullptr && in_nhlocal_lookup(rtb, &src) != nullptr)) {
      t->tun_loop_drops++;
      m_freem(m);
      return 0;
    }
    if (!in_tun_endpoint_ok(t)) {
      t->tun_noroute_drops++;
      (void)icmp_error(m, ICMP_UNREACH, 1, 0, 0, nullptr, 0);
      return 0;
    }
    if (ip_forward(nh, m) == 0) return 0;
  }
  if (int result; in_tun_features_end(iff, m, flags, &result)) return result;
  return encapsulate(iff, t, m, (flags & kOutForwarded) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL);
}

int in_ipip_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  int error = 0;
  if (in_tun_down(iff, m, &t->tun_output_drops, &error)) return error;
  if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr) {
    t->tun_output_drops++;
    return ENOBUFS;
  }
  if (mtod(m, struct ip *)->ip_src.s_addr == t->tun_dst.s_addr) {
    t->tun_loop_drops++;
    m_freem(m);
    return 0;
  }
  if (endpoint_refused(t, m, &error)) return error;
  if (int result; in_tun_features_end(iff, m, 0, &result)) return result;
  return encapsulate(iff, t, m, IP_FRAG_LOCAL);
}

void in_ipip_input(iff_t *iff, struct mbuf *m) {
  struct if_tunnel *t = tunnel_of(iff);
  in_tun_input(iff, m, t != nullptr ? &t->tun_input_drops : nullptr);
}

int in_ipip_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                      uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  return in_tun_nhrequest(rtb, iff, type, index, tag_flag, tag, in_ipip_output, out, tag_ipip_nhrequest);
}

void in_ipip_nhfree(rnh_t *nh) { in_tun_nhfree(nh, tag_ipip_nhfree); }

int in_ipip_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                       uint16_t, void *, uint16_t len5, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  static const struct in_tun_ifaparams params = {in_ipip_output, false, false, nullptr};
  return in_tun_ifarequest(&params, iff, op, len1, p1, len2, p2, len3, p3, len5, plen, flags, out);
}

int in_ipip_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  struct if_tunnel *t = tunnel_of(nh->rnh_iff);
  if (t == nullptr || (op != 0 && op != 2)) return 0;
  t->tun_hdr[9] = kProtoIpip;
  if (op == 0) {
    *out = t->tun_hdr;
    return kOuterLen;
  }
  if (l2_rewrite_bytes != nullptr) free(l2_rewrite_bytes, M_TEMP);
  l2_rewrite_bytes = static_cast<uint8_t *>(malloc(kOuterLen + 4, M_TEMP, M_NOWAIT));
  // No buffer: nothing to copy, and nothing of the last query is left.
  if (l2_rewrite_bytes == nullptr) return 0;
  uint8_t *b = l2_rewrite_bytes;
  b[0] = static_cast<uint8_t>(t->tun_decaps_cookie >> 8);
  b[1] = static_cast<uint8_t>(t->tun_decaps_cookie);
  b[2] = static_cast<uint8_t>(t->tun_encaps_cookie >> 8);
  b[3] = static_cast<uint8_t>(t->tun_encaps_cookie);
  memcpy(b + 4, t->tun_hdr, kOuterLen);
  *out = b;
  return kOuterLen + 4;
}
