// IPv6 in IPv4 (protocol 41) over IP-IP tunnel units, and what the IPv6
// families of GRE and IP-IP units share: the request checks, the addresses
// with their destination next hops and interface routes, the output checks
// and the encapsulation to the path MTU. The family record, its own next
// hop and its MTU follow the IPv4 tunnel families.

#include "netinet6/in6_ipip.h"

#include "net/if_family.h"
#include "net/if_pointchange.h"
#include "net/if_tunnel.h"
#include "net/if_var_req.h"
#include "net/raw_if.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in_ipip.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/ip6_recv.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_tunnel.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/socket.h"

namespace {

constexpr uint32_t kMinMtu = 68;
constexpr int kOuterLen = TUN_IP_HDRLEN;
constexpr uint8_t kProtoIpv6 = 41;
constexpr uint16_t kIfaRequestFlags = 0x0d03;
constexpr uint8_t kRttIf = 7, kRttIfDown = 10;
constexpr int kIfRouteTypes = kRttIfDown << 4 | kRttIf;  // both, packed for a table find
constexpr int kOutForwarded = 0x1;
constexpr uint16_t kHostBits = 128;
constexpr int kDstFirstByte = 24;  // of the IPv6 header

ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
struct if_tunnel *tunnel_of(const iff_t *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(iff->iff_ifl) : nullptr;
}
struct rtb *table6_of(const iff_t *iff) { return rt_table_get(AF_INET6_CODE, iff->iff_rtb_id); }

// A destination next hop; a /128 destination is kept in full behind it.
struct dest_nh {
  rnh_t dn_rnh;
  struct sockaddr_in6 dn_sin6;
};

void masked(const uint8_t *addr, uint16_t plen, uint8_t out[16]) {
  memset(out, 0, 16);
  for (uint16_t i = 0; i < 16 && i * 8 < plen; i++) {
    int bits = plen - i * 8;
    out[i] = static_cast<uint8_t>(addr[i] & (bits >= 8 ? 0xff : 0xff << (8 - bits)));
  }
}

rnh_t *dest_alloc(iff_t *iff, const struct in6_p2p_ifa *p, uint16_t dlen, const uint8_t *dst) {
  bool gateway = dlen == kHostBits || p->pi_gateway;
  bool priv = !p->pi_public && ifl_is_private(unit_of(iff));
  rnh_t *nh = rnh_alloc2(gateway ? sizeof(dest_nh) : sizeof(rnh_t), rnh_addi_nhindex_or(0), priv);
  if (nh == nullptr) return nullptr;
  nh->rnh_type = p->pi_nh_type;
  nh->rnh_output = p->pi_output;
  nh->rnh_iff = iff;
  if (gateway) {
    auto *d = reinterpret_cast<dest_nh *>(nh);
    d->dn_sin6.sin6_len = sizeof d->dn_sin6;
    d->dn_sin6.sin6_family = AF_INET6_CODE;
    memcpy(d->dn_sin6.sin6_addr.s6_addr, dst, (dlen + 7u) / 8);
    nh->rnh_addr = &d->dn_sin6;
  }
  return nh;
}

void drop_dest(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr && rtb != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

int ifa_add(iff_t *iff, const struct in6_p2p_ifa *p, ifa_t *found, uint16_t dlen, const uint8_t *dst, uint16_t llen,
            const uint8_t *local, uint16_t plen, uint16_t flags, ifa_t **out) {
  if (found != nullptr) return p->pi_exists;
  int ifclass = !p->pi_loopback ? IN6_IFCLASS_P2P : plen != kHostBits ? IN6_IFCLASS_MULTIPOINT : IN6_IFCLASS_LOOPBACK;
  bool on_loopback = p->pi_loopback && lodev != nullptr && unit_of(iff) != nullptr && unit_of(iff)->ifl_dev == lodev;
  if (int e = in6_chkaddrs(ifclass, nullptr, plen, dlen, dst, llen, local, on_loopback); e != 0) {
    if (p->pi_trace != nullptr) kern_log(LOG_INFO, "%s: in6_chkaddrs() err %d\n", p->pi_trace, e);
    return e;
  }
  struct rtb *rtb = table6_of(iff);
  uint8_t prefix[16] = {};
  if (dst != nullptr) {
    if (rtb == nullptr) return ENOENT;
    masked(dst, dlen, prefix);
    // Only an interface route of the prefix (type 7 or 10) on the unit
    // stands in the way.
    if (rtb->rtb_ops->rn_find(rtb, dlen, prefix, kIfRouteTypes, unit_of(iff)->ifl_index, 0, 0) != nullptr)
      return EADDRINUSE;
  }
  struct in6_ifaddr *ia = in6_ifa_alloc();
  if (ia == nullptr) return ENOMEM;
  ifa_t *ifa = &ia->ia_ifa;
  ifa->ifa_flags = static_cast<uint16_t>(flags & kIfaRequestFlags);
  ifa->ifa_rtb_id = iff->iff_rtb_id;
  ifa->ifa_iff = iff;
  ifa->ifa_plen = plen;
  rnh_t *nh = nullptr;
  if (dst != nullptr) {
    if ((nh = dest_alloc(iff, p, dlen, prefix)) == nullptr) {
      in6_ifa_free(ia);
      return ENOMEM;
    }
    nh->rnh_ifa = ifa;
    uint8_t type = p->pi_type_by_flag && (iff->iff_flags & IN_TUN_IFF_DOWNROUTES) ? kRttIfDown : kRttIf;
    rtentry_t *rt = rt_add(rtb, dlen, prefix, 0, type, unit_of(iff)->ifl_index, 0, nh, nullptr);
    if (rt == nullptr) {
      rnh_detach(nh);
      in6_ifa_free(ia);
      return ENOMEM;
    }
    nh->rnh_rt = rt;
    rnh_attach(nh);
    ifa->ifa_nh[IN6_IFA_SUBNET_NH] = nh;
  }
  if (local != nullptr) {
    rnh_t *lnh = nullptr;
    if (int e = in6_nhlocal(local, iff, &lnh); e != 0) {
      if (p->pi_trace != nullptr) kern_log(LOG_INFO, "%s: in6_rhlocal err\n", p->pi_trace);
      drop_dest(rtb, nh);
      in6_ifa_free(ia);
      return e;
    }
    ifa->ifa_nh[IN6_IFA_LOCAL_NH] = lnh;
  }
  (void)in6_ifaadd(iff, ifa);
  *out = ifa;
  return 0;
}

void ifa_withdraw(iff_t *iff, ifa_t *ifa) {
  (void)in6_ifadelete(iff, ifa);
  if (auto *local = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_LOCAL_NH])) (void)in6_nhfree(local, iff);
  drop_dest(table6_of(iff), static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH]));
  in6_ifa_free(reinterpret_cast<struct in6_ifaddr *>(ifa));
}

// The last kind-2 rewrite.
uint8_t *l2_rewrite_bytes;

int ipip_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return ENXIO;
  iff_t *iff = nullptr;
  if (int e = in_tun_iff_alloc(ifl, &in6_ipip_iffprocs, req, req->ifr_filter, &iff); e != 0) return e;
  (void)in6_ipip_config_mtu(ifl, iff, req->ifr_mtu);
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

int ipip_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out) {
  return in_tun_iff_reconfig(ifl, iff, req, req->ifr_filter, out, in6_ipip_config_mtu);
}

int ipip_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  in_tun_detach_shared(iff, true);
  tag_iff_nhdelete(iff);
  ipip_decaps_delete(ifl, iff);
  iff_detach(iff);
  in_tun_iff_free(iff);
  *out = nullptr;
  return 0;
}

int encapsulate(iff_t *iff, struct if_tunnel *t, struct mbuf *m, int flags) {
  int error = 0;
  struct mbuf *chain = in6_tun_encap(iff, m, flags, t->tun_hdr, kOuterLen, &error);
  if (chain == nullptr) return error;
  return ipip_ifoutput(unit_of(iff), chain, kProtoIpv6, 0);
}

}  // namespace

const struct iff_procs in6_ipip_iffprocs = {
    .nhresolve = tag_if_nhresolve_v6,
    .nhrequest = in6_ipip_nhrequest,
    .rtrequest = nullptr,
    .moutput = in6_ipip_moutput,
    .ifarequest = in6_ipip_ifarequest,
    .nhfree = in6_ipip_nhfree,
    .getrewrite = in6_ipip_getrewrite,
    .mfilter = nullptr,
    .ifchange = in6_ipip_ifchange,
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

// ---- shared with GRE ----

int in6_tun_config_check(int op, const struct iffconfig_req *req) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  if (op == IFOP_DELETE) return 0;
  if (req == nullptr || req->ifr_af != AF_INET6_CODE) return EPROTONOSUPPORT;
  if (req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  return 0;
}

int in6_p2p_ifarequest(const struct in6_p2p_ifa *p, iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local,
                       uint16_t len3, void *p3, uint16_t plen, uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (op < IFOP_ADD || op > IFOP_GETNEXT) return EOPNOTSUPP;
  if (len3 != 0 || p3 != nullptr) return EINVAL;
  if (dlen > kHostBits || llen > kHostBits) return EINVAL;
  auto *d = dlen != 0 ? static_cast<const uint8_t *>(dst) : nullptr;
  auto *l = llen != 0 ? static_cast<const uint8_t *>(local) : nullptr;
  ifa_t *ifa = in6_ifaget(iff, d, dlen, l, llen);
  switch (op) {
    case IFOP_ADD: return ifa_add(iff, p, ifa, dlen, d, llen, l, plen, flags, out);
    case IFOP_CHANGE: {
      if (!p->pi_change) return EOPNOTSUPP;
      if (ifa == nullptr) return ENOENT;
      uint16_t want = static_cast<uint16_t>(flags & kIfaRequestFlags);
      if (want != (ifa->ifa_flags & kIfaRequestFlags)) {
        ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~kIfaRequestFlags) | want);
        (void)in6_ifachangef(iff, ifa);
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
      *out = ifa;
      return ifa != nullptr ? 0 : ENOENT;
    default:
      // The one after the address named, or after the key when none is.
      *out = ifa != nullptr && (dlen != 0 || llen != 0) ? ifa->ifa_next : in6_ifagetnext(iff, d, dlen, l, llen);
      return *out != nullptr ? 0 : ENOENT;
  }
}

bool in6_tun_checks_end(rnh_t *nh, iff_t *iff, struct mbuf **m, int flags, bool forward, int *result) {
  if (forward && (flags & kOutForwarded) && !ip6_forward_check(nh, *m, 1, nullptr)) {
    *result = 0;
    return true;
  }
  bool consumed = false;
  int error = ip6_output_features(iff, m, nh, &consumed);
  if (error != 0 || consumed) {
    if (!consumed && *m != nullptr) m_freem(*m);
    *result = error;
    return true;
  }
  return false;
}

struct mbuf *in6_tun_encap(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen, int *error) {
  *error = 0;
  bool fragment = false;
  uint32_t mtu = ip6_getpmtu(iff, m, &fragment);
  if (fragment || static_cast<uint32_t>(m->m_pkthdr.len) > mtu) {
    RAW_IF_OUT_IFL(m) = unit_of(iff)->ifl_index;
    struct mbuf *chain = nullptr;
    if ((*error = ip6_fragment(m, flags, mtu, hdr, hdrlen, &chain)) != 0) return nullptr;
    return chain;
  }
  if ((m = m_prepend_room(m, hdrlen, M_NOWAIT)) == nullptr) {
    *error = ENOBUFS;
    return nullptr;
  }
  memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
  m->m_nextpkt = nullptr;
  return m;
}

// ---- IP-IP ----

int in6_ipip_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  if (out != nullptr) *out = op == IFOP_CHANGE ? iff : nullptr;
  if (int e = in6_tun_config_check(op, req); e != 0) return e;
  switch (op) {
    case IFOP_ADD: return ipip_add(ifl, req, out);
    case IFOP_CHANGE: return ipip_change(ifl, iff, req, out);
    default: return ipip_delete(ifl, iff, out);
  }
}

// The unit MTU carries the outer header on top of the family's.
bool in6_ipip_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) {
  return in_ipip_config_mtu(ifl, iff, mtu == 0 ? TUN_NO_MTU : mtu);
}

int in6_ipip_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  return in_ipip_ifchange(iff, ifd_change, ifl_change);
}

// The device's drop counters of a tunnel unit are those its tunnel record
// keeps (tun_output_drops, tun_input_drops), as for every tunnel kind.
int in6_ipip_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  int error = 0;
  if (in_tun_down(iff, m, &t->tun_output_drops, &error)) return error;
  if (int result; in6_tun_checks_end(nh, iff, &m, flags, true, &result)) return result;
  return encapsulate(iff, t, m, flags);
}

int in6_ipip_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh) {
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  int error = 0;
  if (in_tun_down(iff, m, &t->tun_output_drops, &error)) return error;
  if (!in_tun_endpoint_ok(t)) {
    t->tun_output_drops++;
    m_freem(m);
    return EHOSTUNREACH;
  }
  if (int result; in6_tun_checks_end(nh, iff, &m, 0, false, &result)) return result;
  return encapsulate(iff, t, m, 0);
}

void in6_ipip_input(iff_t *iff, struct mbuf *m) {
  if (iff->iff_flags & IN_TUN_IFF_MCASTONLY) {
    if (m->m_len <= kDstFirstByte && (m = m_pullup(m, kDstFirstByte + 1)) == nullptr) return;
    if (mtod(m, const uint8_t *)[kDstFirstByte] != 0xff) {
      if (struct if_tunnel *t = tunnel_of(iff)) t->tun_input_drops++;
      m_freem(m);
      return;
    }
  }
  ip6_recv_input(m);
}

int in6_ipip_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                       uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  return in_tun_nhrequest(rtb, iff, type, index, tag_flag, tag, in6_ipip_output, out, tag_if_nhrequest_v6, true);
}

void in6_ipip_nhfree(rnh_t *nh) { in_tun_nhfree(nh, tag_ipip_nhfree); }

int in6_ipip_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                        void *p3, uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  static const struct in6_p2p_ifa params = {in6_ipip_output, true, false, true};
  return in6_p2p_ifarequest(&params, iff, op, dlen, dst, llen, local, len3, p3, plen, flags, out);
}

int in6_ipip_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  struct if_tunnel *t = nh->rnh_iff != nullptr ? tunnel_of(nh->rnh_iff) : nullptr;
  if (t == nullptr) return 0;
  t->tun_hdr[9] = kProtoIpv6;
  if (op != 0 && op != 2) return 0;
  if (op == 0) {
    *out = t->tun_hdr;
    return kOuterLen;
  }
  if (l2_rewrite_bytes != nullptr) free(l2_rewrite_bytes, M_TEMP);
  l2_rewrite_bytes = static_cast<uint8_t *>(malloc(kOuterLen + 4, M_TEMP, M_NOWAIT));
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
