// IPv4 over GRE tunnel units: the family and its MTU, output behind the
// tunnel header with GRE recursion control, decapsulated input, the
// broadcast and receive next hops of short prefixes, and the encapsulation
// and decapsulation rewrites the forwarding engines copy. Records, address
// requests and the shared next hop are the IP-IP family's.

#include "netinet/in_gre.h"

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/route.h"
#include "netinet/in_ipip.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_var.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_tunnel.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

constexpr uint32_t kMinMtu = 68;
constexpr uint8_t kProtoGre = 47;
constexpr int kOutForwarded = 0x1;
constexpr int kRecursionDefault = 7;
constexpr int kRecursionByte = 20;
constexpr uint16_t kCardTypes[] = {619, 635, 657, 663, 674, 678, 679, 680, 724};
constexpr int kCookieLen = 8;

ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }
struct if_tunnel *tunnel_of(const iff_t *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr ? if_tunnel_ptr_from_ifl_ptr(iff->iff_ifl) : nullptr;
}

uint32_t unit_family_mtu(const struct if_tunnel *t) {
  return t == nullptr || t->tun_mtu == TUN_NO_MTU ? TUN_NO_MTU : t->tun_mtu - t->tun_hdrlen;
}

// The GRE protocol type in network order.
uint16_t proto_ip_net() { return htons(0x0800); }

int gre_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  if (if_tunnel_ptr_from_ifl_ptr(ifl) == nullptr) return ENXIO;
  iff_t *iff = nullptr;
  if (int e = in_tun_iff_alloc(ifl, &ingre_iffprocs, req, filter, &iff); e != 0) return e;
  iff->iff_af = AF_INET_CODE;
  (void)ingre_config_mtu(ifl, iff, req->ifr_mtu);
  if (int e = iff_attach(ifl, iff); e != 0) {
    in_tun_iff_free(iff);
    return e;
  }
  *out = iff;
  return 0;
}

int gre_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  return in_tun_iff_reconfig(ifl, iff, req, filter, out, ingre_config_mtu);
}

int gre_delete(iff_t *iff, iff_t **out) {
  in_tun_detach_shared(iff);
  tag_iff_nhdelete(iff);
  iff_detach(iff);
  in_tun_iff_free(iff);
  *out = nullptr;
  return 0;
}

// The recursion count a packet leaves with; -1 when it is exhausted. The
// recursion byte of an inner GRE packet is read only when it holds one.
int recursion_of(struct mbuf *m) {
  const struct ip *ip = mtod(m, const struct ip *);
  if (ip->ip_p != kProtoGre || m->m_pkthdr.len <= kRecursionByte) return kRecursionDefault;
  uint8_t b = 0;
  if (m_copydata_nopanic(m, kRecursionByte, 1, &b) != 0) return kRecursionDefault;
  return (b & 7) == 0 ? -1 : (b & 7) - 1;
}

int encapsulate(iff_t *iff, struct if_tunnel *t, struct mbuf *m, int fragflags, int recursion, uint8_t tos) {
  int error = 0;
  struct mbuf *chain = in_tun_encap(iff, m, fragflags, t->tun_hdr, t->tun_hdrlen, &error);
  if (chain == nullptr) {
    t->tun_output_drops++;
    return error;
  }
  return gre_ifoutput(unit_of(iff), chain, proto_ip_net(), recursion, tos);
}

bool card_built(const ifl_t *ifl, const struct if_tunnel *t) {
  const ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) return false;
  if (!(ifl->ifl_status & INGRE_IFL_CARD_GRE) && !(ifd->ifd_media_type == INGRE_DEV_TYPE_KEYED && t->tun_has_key))
    return false;
  for (uint16_t c : kCardTypes)
    if (ifd->ifd_hwcode == c) return true;
  return false;
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The rewrites, each one buffer kept from query to query.
struct {
  uint8_t encaps[4 + kCookieLen + TUN_HDR_MAX];
  uint8_t decaps[5 + kCookieLen];
} my_rewrite;

}  // namespace

const struct iff_procs ingre_iffprocs = {
    .nhresolve = tag_gre_nhresolve,
    .nhrequest = ingre_nhrequest,
    .rtrequest = nullptr,
    .moutput = ingre_moutput,
    .ifarequest = ingre_ifarequest,
    .nhfree = ingre_nhfree,
    .getrewrite = ingre_getrewrite,
    .mfilter = nullptr,
    .ifchange = ingre_ifchange,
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

int ingre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    struct iff_filter *filter) {
  if (int e = in_iffconfig_check(op, req, kMinMtu, &filter); e != 0) return e;
  switch (op) {
    case IFOP_ADD: return gre_add(ifl, req, out, filter);
    case IFOP_CHANGE: return gre_change(ifl, iff, req, out, filter);
    default: return gre_delete(iff, out);
  }
}

bool ingre_config_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) {
  uint32_t fam = (iff->iff_flags & IN_TUN_IFF_MTUCONF) ? mtu : unit_family_mtu(if_tunnel_ptr_from_ifl_ptr(ifl));
  bool changed = fam != iff->iff_mtu;
  iff->iff_mtu = fam;
  return changed;
}

int ingre_ifchange(iff_t *iff, uint32_t, uint32_t ifl_change) {
  if (!(ifl_change & 0x8000)) return 0;
  uint32_t fam = unit_family_mtu(tunnel_of(iff));
  if (fam != iff->iff_mtu) {
    iff->iff_mtu = fam;
    iff_change(iff);
  }
  return 0;
}

int ingre_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  if (t->tun_down) {
    m_freem(m);
    return EHOSTDOWN;
  }
  if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr) {
    t->tun_output_drops++;
    return ENOBUFS;
  }
  int recursion = recursion_of(m);
  if (recursion < 0) {
    m_freem(m);
    return ETOOMANYREFS;
  }
  uint8_t tos = 0;
  if (flags & kOutForwarded) {
    if (ip_forward(nh, m) == 0) return 0;
  } else {
    tos = mtod(m, struct ip *)->ip_tos;
  }
  if (int result; in_tun_features_end(iff, m, flags, &result)) return result;
  return encapsulate(iff, t, m, (flags & kOutForwarded) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL, recursion, tos);
}

int ingre_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  if (t->tun_down) {
    m_freem(m);
    return EHOSTDOWN;
  }
  if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr) {
    t->tun_output_drops++;
    return ENOBUFS;
  }
  uint8_t tos = mtod(m, struct ip *)->ip_tos;
  if (int result; in_tun_features_end(iff, m, 0, &result)) return result;
  return encapsulate(iff, t, m, IP_FRAG_LOCAL, kRecursionDefault, tos);
}

void ingre_input(iff_t *iff, struct mbuf *m) {
  struct if_tunnel *t = tunnel_of(iff);
  in_tun_input(iff, m, t != nullptr ? &t->tun_input_drops : nullptr);
}

rnh_t *ingre_nhalloc(int type, iff_t *iff, const void *addr, uint32_t index) {
  if (type != RNH_RECEIVE && type != RNH_BCAST) return nullptr;
  struct with_addr {
    rnh_t rnh;
    struct sockaddr_in sin;
  };
  bool priv = unit_of(iff) != nullptr && ifl_is_private(unit_of(iff));
  auto *w = reinterpret_cast<with_addr *>(rnh_alloc2(sizeof(with_addr), index, priv));
  if (w == nullptr) return nullptr;
  w->rnh.rnh_type = static_cast<uint8_t>(type);
  w->rnh.rnh_output = type == RNH_RECEIVE ? in_recv_output : in_bmcast_output;
  w->rnh.rnh_iff = iff;
  in_sockaddr_set(&w->sin, addr);
  w->rnh.rnh_addr = &w->sin;
  return &w->rnh;
}

int ingre_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index, uint32_t,
                    uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  return in_tun_nhrequest(rtb, iff, type, index, tag_flag, tag, ingre_output, out, tag_gre_nhrequest);
}

void ingre_nhfree(rnh_t *nh) { in_tun_nhfree(nh, tag_gre_nhfree); }

int ingre_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                     uint16_t, void *, uint16_t len5, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  static const struct in_tun_ifaparams params = {ingre_output, true, true, ingre_nhalloc};
  return in_tun_ifarequest(&params, iff, op, len1, p1, len2, p2, len3, p3, len5, plen, flags, out);
}

int ingre_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op == 1 || op == 3 || (op == 2 && nh->rnh_type != RNH_UNICAST)) return 0;
  if (op != 0 && op != 2) return 0;
  iff_t *iff = nh->rnh_iff;
  struct if_tunnel *t = tunnel_of(iff);
  if (t == nullptr || t->tun_hdrlen == 0) return 0;
  bool card = card_built(unit_of(iff), t);
  uint8_t *b = my_rewrite.encaps;
  int n = 0;
  if (op == 2) {
    put16(b, t->tun_decaps_cookie);
    n = 2;
    if (card) {
      n += if_tunnel_set_gsp_cookie(unit_of(iff), b + n);
    } else {
      put16(b + n, t->tun_encaps_cookie);
      n += 2;
    }
  }
  if (!card) {
    memcpy(b + n, t->tun_hdr, t->tun_hdrlen);
    put16(b + n + TUN_IP_HDRLEN + 2, 0x0800);
    n += t->tun_hdrlen;
  }
  if (n == 0) return 0;
  *out = b;
  return n;
}

int ingre_get_decaps_rewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op != 2 || !(nh->rnh_flags & INGRE_NH_DECAPS) || nh->rnh_rt == nullptr) return 0;
  ifl_t *ifl = ifl_lookup_index(nh->rnh_rt->rt_ifindex);
  if (ifl == nullptr) return 0;
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return 0;
  if (t->tun_has_key && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media_type == INGRE_DEV_TYPE_KEYED) return 0;
  if (!(ifl->ifl_status & INGRE_IFL_DECAPS_REWRITE)) return 0;
  uint8_t *b = my_rewrite.decaps;
  put16(b, t->tun_decaps_cookie);
  int n = 2;
  if (qrv_product_type == 20 || qrv_product_type == 21 || qrv_product_type == 33 || qrv_product_type == 48) {
    put16(b + 2, t->tun_encaps_cookie);
    n = 5;
    if (nh->rnh_flags & INGRE_NH_CARD_COOKIE) {
      b[4] = 1;
      n += if_tunnel_set_gsp_cookie(ifl, b + n);
    } else {
      b[4] = 0;
    }
  } else {
    n += if_tunnel_set_gsp_cookie(ifl, b + n);
  }
  *out = b;
  return n;
}
