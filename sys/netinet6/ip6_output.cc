// Output of the router's own IPv6 packets, and the steps the IPv6 link
// outputs share.
//
// ip6_output takes a packet whose 40-byte header the sender has built,
// chooses its table and route, applies the sending socket's association,
// links the extension headers of the packet options behind the header,
// runs the output filter of the table's local family, marks local traffic
// and hands the packet on: to neighbour discovery, to a local next hop,
// or to the secure neighbour-discovery daemon for the messages it signs.
// The link outputs then call ip6_output_features, ip6_getpmtu and, for a
// packet over the MTU, ip6_fragment and ip6_flush.

#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_red.h"
#include "net/rt_request.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_services.h"
#include "netinet6/ip6_id.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_snd.h"
#include "netkey/ipsec_output.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int ip6_defmcasthlim = 1;
int ip6_pmtu_discovery = 1;

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, defmcasthlim, CTLFLAG_RW, &ip6_defmcasthlim, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &ip6_pmtu_discovery, 0,
           "Enable IPv6 Path MTU Discovery");

namespace {

constexpr int kHdr = IP6_HDR_LEN;
constexpr int kOffPlen = 4, kOffNxt = 6, kOffHlim = 7, kOffSrc = 8, kOffDst = 24;
constexpr uint8_t kNxtHopOpts = 0, kNxtRouting = 43, kNxtFragment = 44, kNxtDstOpts = 60, kNxtIcmp6 = 58;
constexpr int kFragHdrLen = 8;
constexpr int kMaxTableHops = 16;
constexpr int kLocalOut = 2;
constexpr uint64_t kFamilyLoopback = 0x08;  // family flag: a loopback family
constexpr int kPrivateTableLow = 1, kPrivateTableHigh = 2;

// Filter verdicts of in6_dfw_match.
constexpr int kDfwTaken = 2, kDfwRefuse = 6;

void free_exthdrs(struct ip6_exthdrs *e) {
  m_freem(e->hbh);
  m_freem(e->dest1);
  m_freem(e->rthdr);
  m_freem(e->dest2);
  e->hbh = e->dest1 = e->rthdr = e->dest2 = nullptr;
}

int drop(struct mbuf *m, struct ip6_exthdrs *e, int error) {
  m_freem(m);
  if (e != nullptr) free_exthdrs(e);
  return error;
}

uint8_t *hdr(struct mbuf *m) { return mtod(m, uint8_t *); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
int exthdr_len(const uint8_t *h) { return (h[1] + 1) * 8; }
bool is_multicast(const uint8_t *a) { return a[0] == 0xff; }
bool is_linklocal(const uint8_t *a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }
bool is_unspecified(const uint8_t *a) {
  for (int i = 0; i < 16; i++)
    if (a[i] != 0) return false;
  return true;
}

// The result a filter verdict gives an output path: 0 to go on, else the
// packet is gone (freed unless the filter took it) and this is the error.
int filter_verdict(int verdict, struct mbuf *m) {
  if (verdict == 0) return 0;
  if (verdict != kDfwTaken) m_freem(m);
  return verdict == kDfwRefuse ? ECANCELED : EPERM;
}

bool on_real_device(const iff_t *iff) {
  return iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr && iff->iff_ifl->ifl_dev->ifd_index != 0;
}
bool is_loopback_unit(const ifl_t *ifl) { return ifl != nullptr && lodev != nullptr && ifl->ifl_dev == lodev; }
bool unit_multicast(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr && !(ifl->ifl_dev->ifd_status & IFDS_NOMCAST);
}

// The table with the route's index in the IPv6 list; else the one the
// sender's unit or socket chooses.
struct rtb *output_table(struct mbuf *m, rtentry_t *rt, struct inpcb *pcb) {
  if (rt != nullptr) return rt_table_get(AF_INET6_CODE, rt->rt_table_id);
  return in_rtb_lookup(AF_INET6_CODE, pcb, m->m_pkthdr.nh_idx, 0, tcp_pcb_arrival_ifl(pcb));
}

// The table of a unit's IPv6 family, or none.
struct rtb *unit_table(ifl_t *ifl) {
  iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET6_CODE) : nullptr;
  return iff != nullptr ? rt_table_get(AF_INET6_CODE, iff->iff_rtb_id) : nullptr;
}

// IPsec errors that output passes on; ENOENT means the packet was taken.
// An unknown error is printed and still returned: the packet was not sent,
// and success would hide that from the sender.
int ipsec_result(int error) {
  if (error == ENOENT) return 0;
  if (error != 0 && error != EHOSTUNREACH && error != ENETUNREACH && error != EMSGSIZE && error != ENOBUFS &&
      error != ENOMEM)
    printf("ip6_output (ipsec): error code %d\n", error);
  return error;
}

// Links a copied header behind *prev, taking over prev's next header.
void link_behind(struct mbuf *prev_buf, uint8_t *prev_nxt, struct mbuf *h, uint8_t type) {
  hdr(h)[0] = *prev_nxt;
  *prev_nxt = type;
  h->m_next = prev_buf->m_next;
  prev_buf->m_next = h;
}

// Type 0 only: the first address becomes the destination, the others move
// one slot forward and the final destination takes the last used slot.
int apply_rthdr0(uint8_t *ip6, struct mbuf *rh) {
  uint8_t *r = hdr(rh);
  if (r[2] != 0) return EINVAL;
  int segleft = r[3];
  int naddr = r[1] / 2;
  if (segleft == 0 || segleft > naddr) return segleft == 0 ? 0 : EINVAL;
  uint8_t *addrs = r + 8;
  uint8_t final_dst[16];
  memcpy(final_dst, ip6 + kOffDst, 16);
  memcpy(ip6 + kOffDst, addrs, 16);
  memmove(addrs, addrs + 16, static_cast<size_t>(segleft - 1) * 16);
  memcpy(addrs + (segleft - 1) * 16, final_dst, 16);
  return 0;
}

// The traffic class in the header, bytes 0 and 1.
uint8_t tclass_of(const uint8_t *ip6) { return static_cast<uint8_t>(((ip6[0] & 0x0f) << 4) | (ip6[1] >> 4)); }
void set_tclass(uint8_t *ip6, uint8_t tc) {
  ip6[0] = static_cast<uint8_t>((ip6[0] & 0xf0) | (tc >> 4));
  ip6[1] = static_cast<uint8_t>((ip6[1] & 0x0f) | (tc << 4));
}

rnh_t *route_nh(rtentry_t *rt) { return rt != nullptr ? rt->rt_nh : nullptr; }

int no_route(struct mbuf *m, struct ip6_exthdrs *e) {
  ip6stat.ip6s_noroute++;
  return drop(m, e, EHOSTUNREACH);
}

// The byte behind the extension headers: the upper-layer type.
bool upper_layer(struct mbuf *m, int *off, uint8_t *nxt) {
  uint8_t next = hdr(m)[kOffNxt];
  int o = kHdr;
  while (next == kNxtHopOpts || next == kNxtRouting || next == kNxtDstOpts) {
    uint8_t eh[2];
    if (o + 2 > m->m_pkthdr.len) return false;
    m_copydata(m, o, 2, eh);
    next = eh[0];
    o += (eh[1] + 1) * 8;
  }
  *off = o;
  *nxt = next;
  return o < m->m_pkthdr.len;
}

bool secure_nd_due(struct mbuf *m, struct inpcb *pcb, int *icmp_off) {
  if (pcb == nullptr || pcb->socket == nullptr || !nd6_secure_mode) return false;
  if (pcb->socket->so_proto == nullptr || pcb->socket->so_proto->pr_protocol != kNxtIcmp6) return false;
  const uint8_t *src = hdr(m) + kOffSrc;
  ifl_t *out = m->m_pkthdr.nh_idx != 0 ? ifl_lookup_index(m->m_pkthdr.nh_idx) : nullptr;
  iff_t *fam = out != nullptr ? iff_find(out, AF_INET6_CODE) : nullptr;
  if (!is_unspecified(src) && (fam == nullptr || !nd6_snd_is_autogenerated(fam, src))) return false;
  int off;
  uint8_t nxt;
  if (!upper_layer(m, &off, &nxt) || nxt != kNxtIcmp6) return false;
  uint8_t type;
  m_copydata(m, off, 1, &type);
  *icmp_off = off;
  return is_pkt_nd(type);
}

}  // namespace

extern "C" {

bool is_pkt_nd(int type) { return type >= 133 && type <= 137; }

void set_local_traffic_ip6_dscp_bits(struct mbuf *m, uint8_t *ip6) {
  if (!(lt_feature_status & 0x1) || m_tag_locate(m, 0, MTAG_LOCAL_TRAFFIC, nullptr) != nullptr) return;
  set_tclass(ip6, static_cast<uint8_t>(lt_dscp << 2));
}

int ip6_copyexthdr(struct mbuf **mp, const uint8_t *h, int len) {
  if (len > MCLSIZE) return ENOBUFS;
  struct mbuf *m = m_getone(M_NOWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  if (len > MLEN) {
    m_addclust(m, M_NOWAIT);
    if (!(m->m_flags & M_EXT)) {
      m_freem(m);
      return ENOBUFS;
    }
  }
  m->m_len = len;
  memcpy(mtod(m, uint8_t *), h, static_cast<size_t>(len));
  *mp = m;
  return 0;
}

int ip6_splithdr(struct mbuf *m, struct mbuf **ip6p) {
  if (m->m_len > kHdr) {
    struct mbuf *mh = m_gethead(M_NOWAIT, MT_HEADER);
    if (mh == nullptr) {
      m_freem(m);
      *ip6p = nullptr;
      return ENOBUFS;
    }
    m_move_pkthdr(mh, m);
    mh->m_data = M_DATAEND(mh) - kHdr;
    memcpy(mh->m_data, m->m_data, kHdr);
    mh->m_len = kHdr;
    m->m_data += kHdr;
    m->m_len -= kHdr;
    mh->m_next = m;
    m = mh;
  }
  *ip6p = m;
  return 0;
}

int ip6_insert_jumboopt(struct ip6_exthdrs *e, uint32_t plen) {
  constexpr int kJumboLen = 8;  // the option with what aligns it
  uint8_t *opt;
  if (e->hbh == nullptr) {
    // A header of its own: next header, length 0, then the option, which
    // falls at its 4n+2 alignment without padding.
    struct mbuf *h = m_getone(M_NOWAIT, MT_DATA);
    if (h == nullptr) return ENOBUFS;
    h->m_len = kJumboLen;
    opt = mtod(h, uint8_t *);
    opt[0] = 0;
    opt[1] = 0;
    opt += 2;
    e->hbh = h;
  } else {
    struct mbuf *h = e->hbh;
    int oldlen = h->m_len;
    bool in_place = (!(h->m_flags & M_EXT) || m_writable(h)) && m_trailingspace(h) >= kJumboLen;
    if (!in_place) {
      if (oldlen + kJumboLen > MCLSIZE) return ENOBUFS;
      struct mbuf *n = m_getone(M_NOWAIT, MT_DATA);
      if (n == nullptr) return ENOBUFS;
      m_addclust(n, M_NOWAIT);
      if (!(n->m_flags & M_EXT)) {
        m_freem(n);
        return ENOBUFS;
      }
      memcpy(mtod(n, uint8_t *), mtod(h, uint8_t *), static_cast<size_t>(oldlen));
      n->m_len = oldlen;
      m_freem(h);
      e->hbh = h = n;
    }
    // Eight bytes behind the old options: a two-byte PadN, then the option.
    uint8_t *tail = mtod(h, uint8_t *) + oldlen;
    tail[0] = 1;
    tail[1] = 0;
    opt = tail + 2;
    h->m_len += kJumboLen;
    mtod(h, uint8_t *)[1]++;
  }
  opt[0] = 0xc2;
  opt[1] = 4;
  uint32_t v = plen + kJumboLen;
  opt[2] = static_cast<uint8_t>(v >> 24);
  opt[3] = static_cast<uint8_t>(v >> 16);
  opt[4] = static_cast<uint8_t>(v >> 8);
  opt[5] = static_cast<uint8_t>(v);
  if (e->ip6 != nullptr) e->ip6->m_pkthdr.len += kJumboLen;
  return 0;
}

int ip6_optlen(const struct ip6_pktopts *opts) {
  if (opts == nullptr) return 0;
  int len = 0;
  if (opts->ip6po_hbh != nullptr) len += exthdr_len(opts->ip6po_hbh);
  if (opts->ip6po_rthdr != nullptr) {
    if (opts->ip6po_dest1 != nullptr) len += exthdr_len(opts->ip6po_dest1);
    len += exthdr_len(opts->ip6po_rthdr);
  }
  if (opts->ip6po_dest2 != nullptr) len += exthdr_len(opts->ip6po_dest2);
  return len;
}

int ip6_output(struct mbuf *m, struct ip6_pktopts *opts, struct rtb *rtb, rtentry_t *rt, int flags,
               struct inpcb *pcb) {
  struct ip6_exthdrs e = {};
  uint8_t final_dst[16];
  memcpy(final_dst, hdr(m) + kOffDst, 16);

  if (rtb == nullptr) rtb = output_table(m, rt, pcb);

  // The sending socket's association.
  struct ipsec_sa *sav = nullptr;
  if (struct socket *so = ipsec_get_so_from_mbuf(m); so != nullptr) {
    int may_send = 1;
    sav = ipsec6_find_sa_in_so(so, hdr(m) + kOffSrc, hdr(m) + kOffDst, m->m_pkthdr.nh_idx,
                               rtb != nullptr ? rtb->rtb_id : 0, &may_send);
    if (!may_send) return drop(m, nullptr, ECONNREFUSED);
  }

  // The option headers, each in a buffer of its own.
  if (opts != nullptr) {
    int error = 0;
    if (opts->ip6po_hbh != nullptr) error = ip6_copyexthdr(&e.hbh, opts->ip6po_hbh, exthdr_len(opts->ip6po_hbh));
    if (error == 0 && opts->ip6po_rthdr != nullptr && opts->ip6po_dest1 != nullptr)
      error = ip6_copyexthdr(&e.dest1, opts->ip6po_dest1, exthdr_len(opts->ip6po_dest1));
    if (error == 0 && opts->ip6po_rthdr != nullptr)
      error = ip6_copyexthdr(&e.rthdr, opts->ip6po_rthdr, exthdr_len(opts->ip6po_rthdr));
    if (error == 0 && opts->ip6po_dest2 != nullptr)
      error = ip6_copyexthdr(&e.dest2, opts->ip6po_dest2, exthdr_len(opts->ip6po_dest2));
    if (error != 0) return drop(m, &e, error);
  }
  bool split = false;
  if (sav != nullptr || e.hbh != nullptr || e.dest1 != nullptr || e.rthdr != nullptr || e.dest2 != nullptr) {
    if (int error = ip6_splithdr(m, &e.ip6); error != 0) return drop(nullptr, &e, error);
    m = e.ip6;
    split = true;
  }

  // A payload above 65,535 bytes takes a jumbo payload option (and is
  // refused where the MTU is checked: no link here carries one).
  uint32_t plen = static_cast<uint32_t>(m->m_pkthdr.len - kHdr);
  struct mbuf *const copied[4] = {e.hbh, e.dest1, e.rthdr, e.dest2};
  for (struct mbuf *h : copied)
    if (h != nullptr) plen += static_cast<uint32_t>(h->m_len);
  if (plen > 0xffff) {
    if (!split) {
      if (int error = ip6_splithdr(m, &e.ip6); error != 0) return drop(nullptr, &e, error);
      m = e.ip6;
    }
    if (int error = ip6_insert_jumboopt(&e, plen); error != 0) return drop(m, &e, error);
    m->m_pkthdr.len -= 8;  // counted again with the hop-by-hop header it grew
  }

  // The output filter of the table's local family, once the loopback
  // device has its unit.
  bool lo_unit = lodev != nullptr && ifl_find(lodev, 0) != nullptr;
  iff_t *local = lo_unit && rtb != nullptr ? rt_table_local_iff(rtb, AF_INET6_CODE) : nullptr;
  if (local != nullptr && local->iff_filter.iffl_u16[IFF_FILTER_OUTPUT] != 0) {
    int verdict = in6_dfw_match(local->iff_filter.iffl_u16[IFF_FILTER_OUTPUT], m, local, nullptr, 1);
    if (int error = filter_verdict(verdict, m)) return drop(nullptr, &e, error);
  }

  set_local_traffic_ip6_dscp_bits(m, hdr(m));

  // IPv6, hop-by-hop, destination-1, routing, destination-2, payload: each
  // linked in front of the previous one, behind the IPv6 header.
  uint8_t *ip6 = hdr(m);
  struct mbuf *last_buf = m;
  uint8_t *last_nxt = ip6 + kOffNxt;
  int added = 0;
  if (e.dest2 != nullptr) {
    added += e.dest2->m_len;
    link_behind(m, ip6 + kOffNxt, e.dest2, kNxtDstOpts);
  }
  struct mbuf *before_dest2[3] = {e.rthdr, e.dest1, e.hbh};
  const uint8_t types[3] = {kNxtRouting, kNxtDstOpts, kNxtHopOpts};
  for (int i = 0; i < 3; i++) {
    if (before_dest2[i] == nullptr) continue;
    added += before_dest2[i]->m_len;
    link_behind(m, ip6 + kOffNxt, before_dest2[i], types[i]);
  }
  // The last header before destination-2, whose next-header byte IPsec
  // takes over.
  for (struct mbuf *b = m; b != nullptr && b != e.dest2; b = b->m_next) {
    if (b == m) continue;
    if (b == e.hbh || b == e.dest1 || b == e.rthdr) {
      last_buf = b;
      last_nxt = hdr(b);
    }
  }
  struct mbuf *hbh = e.hbh, *rthdr = e.rthdr;
  e = {};  // linked: the packet owns them now
  m->m_pkthdr.len += added;
  plen = static_cast<uint32_t>(m->m_pkthdr.len - kHdr);
  put16(ip6 + kOffPlen, plen > 0xffff ? 0 : static_cast<uint16_t>(plen));

  // Transport mode: the routing header's segments-left reads 0 meanwhile.
  bool tunnel_due = false;
  if (sav != nullptr) {
    if (ipsec6_sa_is_tunnel(sav)) {
      tunnel_due = true;
    } else {
      uint8_t segleft = rthdr != nullptr ? hdr(rthdr)[3] : 0;
      if (rthdr != nullptr) hdr(rthdr)[3] = 0;
      int error = ipsec6_output_trans(&m, last_nxt, last_buf, sav, flags);
      if (error != 0) return ipsec_result(error);
      if (m == nullptr) return 0;
      ip6 = hdr(m);
      if (rthdr != nullptr) hdr(rthdr)[3] = segleft;
    }
  }

  if (rthdr != nullptr) {
    if (int error = apply_rthdr0(ip6, rthdr); error != 0) return drop(m, nullptr, error);
  }

  const uint8_t *src = ip6 + kOffSrc;
  if ((!(flags & IP6_UNSPECSRC) && is_unspecified(src)) || is_multicast(src)) {
    ip6stat.ip6s_badscope++;
    return drop(m, nullptr, EOPNOTSUPP);
  }

  ip6stat.ip6s_localout++;

  if (rt == nullptr) {
    int kind = (flags & IP6_DONTROUTE) || is_linklocal(ip6 + kOffDst) ? IP6_RTM_IFROUTE_NH : IP6_RTM_USABLE;
    rt = rtb != nullptr ? ip6_rtlookup(kind, ip6, m->m_pkthdr.nh_idx, rtb) : nullptr;
  }
  rnh_t *nh = route_nh(rt);
  if (nh == nullptr || nh->rnh_iff == nullptr) return no_route(m, nullptr);

  if (opts != nullptr && opts->ip6po_tclass >= 0) {
    uint8_t tc = tclass_of(ip6), want = static_cast<uint8_t>(opts->ip6po_tclass);
    if ((tc & 0xfc) == 0) tc |= want & 0xfc;
    if ((tc & 0x03) == 0) tc |= want & 0x03;
    set_tclass(ip6, tc);
  }
  int opt_hlim = opts != nullptr ? opts->ip6po_hlim : -1;
  if (opt_hlim >= 0) ip6[kOffHlim] = static_cast<uint8_t>(opt_hlim);
  else if (is_multicast(ip6 + kOffDst)) ip6[kOffHlim] = static_cast<uint8_t>(ip6_defmcasthlim);

  if (tunnel_due) {
    struct ipsec6_output_state state = {m, nullptr, nullptr};
    int error = ipsec6_output_tunnel(&state, sav, flags);
    m = state.m;
    if (error != 0) return ipsec_result(error);
    if (m == nullptr) return 0;
    ip6 = hdr(m);
  }

  const uint8_t *dst = ip6 + kOffDst;
  uint32_t pi_index = opts != nullptr ? opts->ip6po_ifindex : 0;
  iff_t *out_iff = nh->rnh_iff;  // the family whose MTU the packet must fit
  if (!is_multicast(dst)) {
    m->m_flags &= ~IP6_M_MCAST;
    if (pi_index != 0 && (nh->rnh_iff->iff_ifl == nullptr || pi_index != nh->rnh_iff->iff_ifl->ifl_index) &&
        !(nh->rnh_iff->iff_flags & kFamilyLoopback)) {
      struct rtb *pi_rtb = unit_table(ifl_lookup_index(pi_index));
      rt = pi_rtb != nullptr ? ip6_rtmatch(IP6_RTM_USABLE, dst, pi_index, pi_rtb) : nullptr;
      nh = route_nh(rt);
      if (nh == nullptr || nh->rnh_iff == nullptr) return no_route(m, nullptr);
      if (opt_hlim >= 0) ip6[kOffHlim] = static_cast<uint8_t>(opt_hlim);
    }
  } else {
    m->m_flags |= IP6_M_MCAST;
    ip6[kOffHlim] = static_cast<uint8_t>(pcb != nullptr ? in6_pcb_mcast_hlim(pcb) : ip6_defmcasthlim);
    ifl_t *unit;
    uint32_t pcb_if = pcb != nullptr ? in6_pcb_mcast_ifindex(pcb) : 0;
    // A table's link-multicast next hop belongs to the table's own family
    // (on no device): the packet leaves by its output unit, which then
    // stands for the route's.
    bool table_nh = !on_real_device(nh->rnh_iff);
    ifl_t *out_unit = table_nh && m->m_pkthdr.nh_idx != 0 ? ifl_lookup_index(m->m_pkthdr.nh_idx) : nullptr;
    if (pi_index != 0) unit = ifl_lookup_index(pi_index);
    else if (pcb_if != 0) unit = ifl_lookup_index(pcb_if);
    else unit = out_unit != nullptr ? out_unit : nh->rnh_iff->iff_ifl;
    if ((dst[1] & 0x0f) == 1) {
      if (unit != nullptr && !is_loopback_unit(unit)) {
        ip6stat.ip6s_badscope++;
        return drop(m, nullptr, ENETUNREACH);
      }
      unit = lodev != nullptr ? ifl_find(lodev, 0) : nullptr;
    }
    if (opt_hlim >= 0) ip6[kOffHlim] = static_cast<uint8_t>(opt_hlim);
    if (!unit_multicast(unit)) {
      ip6stat.ip6s_noroute++;
      return drop(m, nullptr, ENETUNREACH);
    }
    if (ip6[kOffHlim] == 0 || is_loopback_unit(unit)) return drop(m, nullptr, 0);
    if (table_nh)
      if (iff_t *unit_iff = iff_find(unit, AF_INET6_CODE)) out_iff = unit_iff;
  }

  if (hbh != nullptr) {
    // Hop-by-hop options are checked as the input would check them.
    int hlen = hdr(hbh)[1] * 8 + 8;
    if ((m = m_pullup(m, kHdr + hlen)) == nullptr) return ENOBUFS;
    m->m_flags |= IP6_M_LOOPED;
    m->m_pkthdr.rcvif = out_iff->iff_ifl != nullptr ? out_iff->iff_ifl->ifl_index : 0;
    uint32_t rtalert = ~0u, jumbo = 0;
    if (ip6_process_hopopts(&m, kHdr + 2, hlen - 2, &rtalert, &jumbo) != 0) return EINVAL;
    m->m_flags &= ~IP6_M_LOOPED;
    m->m_pkthdr.rcvif = 0;
    ip6 = hdr(m);
  }

  if (rt != nullptr && (rt->rt_flags & RTF_COUNTERS)) rt_count_packet(rt, static_cast<uint32_t>(m->m_pkthdr.len));

  if (out_iff->iff_mtu < IN6_MIN_MTU || get16(ip6 + kOffPlen) == 0) return drop(m, nullptr, EMSGSIZE);

  rnh_t *route_hop = nh;
  for (int hops = 0; nh->rnh_type == RNH_TABLE; hops++) {
    if (hops == kMaxTableHops) return drop(m, nullptr, EHOSTUNREACH);
    struct rtb *next = reinterpret_cast<struct rnh_table *>(nh)->rnht_rtb;
    rtentry_t *trt = next != nullptr ? ip6_rtmatch(IP6_RTM_USABLE, ip6 + kOffDst, 0, next) : nullptr;
    if (route_nh(trt) == nullptr) return no_route(m, nullptr);
    nh = trt->rt_nh;
  }
  route_hop->rnh_opackets++;
  route_hop->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);

  if (nh->rnh_type == RNH_LOCAL) {
    if (m->m_pkthdr.rcvif == null_ifl_idx) {
      ifl_t *lu = ifl_find(&ifd_local, nh->rnh_rtb_id);
      if (lu == nullptr) {
        ip6stat.ip6s_noroute++;
        return drop(m, nullptr, ENOENT);
      }
      m->m_pkthdr.rcvif = lu->ifl_index;
    }
    return nh->rnh_output(nh, m, kLocalOut);
  }

  int icmp_off = 0;
  if (secure_nd_due(m, pcb, &icmp_off)) {
    m->m_pkthdr.rcvif = m->m_pkthdr.nh_idx;
    ifa_t *ifa = in6_ifaget(nh->rnh_iff, nullptr, 0, ip6 + kOffSrc, 128);
    auto *ia = reinterpret_cast<struct in6_ifaddr *>(ifa);
    (void)nd6_sendto_daemon(m, static_cast<uint32_t>(icmp_off), ND6_SND_OUTGOING | ND6_SND_VIA_NH, 0, nullptr, nh,
                            0, ia != nullptr ? ia->ia6_modifier : nullptr,
                            ia != nullptr ? &ia->ia6_collisions : nullptr);
    return 0;
  }

  return nd6_output(nh->rnh_iff, nh, m, kLocalOut);
}

int ip6_output_features(iff_t *iff, struct mbuf **mp, rnh_t *, bool *consumed) {
  *consumed = false;
  struct mbuf *m = *mp;
  if (iff->iff_af == AF_INET6_CODE && iff->iff_filter.iffl_u16[IFF_FILTER_OUTPUT] != 0) {
    if (int error = filter_verdict(in6_dfw_match(iff->iff_filter.iffl_u16[IFF_FILTER_OUTPUT], m, iff, nullptr, 1), m)) {
      *mp = nullptr;
      return error;
    }
  }
  if (iff->iff_af == AF_INET6_CODE && iff->iff_ifl != nullptr && ifl_is_dialer(iff->iff_ifl) &&
      iff->iff_filter.iffl_u16[IFF_FILTER_DIALER] != 0) {
    if (filter_verdict(in6_dfw_match(iff->iff_filter.iffl_u16[IFF_FILTER_DIALER], m, iff, nullptr, 1), m) != 0) {
      *mp = nullptr;
      return EPERM;
    }
  }
  rnh_t *service = nullptr;
  if (in6_services_output_check(iff, m, &service) == 0) return 0;
  if (service == nullptr) {
    *mp = nullptr;  // discarded, or taken by the filter
    return EPERM;
  }
  *consumed = true;
  m->m_pkthdr.nh_idx = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  *mp = nullptr;
  // Without the forwarded flag: the link output already ran the transit
  // checks, which the service's output would repeat (a second hop-limit
  // decrement).
  return in6_services_rnhoutput_internal(service, m, 0, 1, nullptr);
}

uint32_t _ip6_getpmtu(iff_t *, struct rtb *rtb, rtentry_t *, struct inpcb *, const uint8_t *dst,
                      bool *always_fragment) {
  // Only an entry the route cache already holds: a lookup for a packet
  // makes no clone and takes no reference.
  if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_ops->rn_find == nullptr) return 0;
  rtentry_t *rt = rtb->rtb_ops->rn_find(rtb, 128, dst, RTT_CLONE, 0, RMX_OWNER, 0);
  const struct rmx *rmx = rt != nullptr ? rt_rmx(rt) : nullptr;
  if (rmx == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type == RNH_LOCAL) return 0;
  if (rmx->rmx_mtu_floor & RMX_MTU_FLOOR) *always_fragment = true;
  return rmx->rmx_mtu;
}

uint32_t ip6_getpmtu(iff_t *iff, struct mbuf *m, bool *fragment) {
  *fragment = false;
  if (!ip6_pmtu_discovery) return IN6_MIN_MTU;
  struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id);
  if (rtb == nullptr) {
    kern_log(LOG_ERR, "%s: Failed to fetch rtb\n", "ip6_getpmtu");
    return iff->iff_mtu;
  }
  if (rtb->rtb_id == kPrivateTableLow || rtb->rtb_id == kPrivateTableHigh) return iff->iff_mtu;
  uint8_t dst[16];
  m_copydata(m, kOffDst, 16, dst);
  rtentry_t *rt = rtb->rtb_ops != nullptr && rtb->rtb_ops->rn_find != nullptr
                      ? rtb->rtb_ops->rn_find(rtb, 128, dst, RTT_CLONE, 0, RMX_OWNER, 0)
                      : nullptr;
  if (rt == nullptr || rt_rmx(rt) == nullptr) return iff->iff_mtu;  // nothing learnt of the path
  uint32_t mtu = _ip6_getpmtu(iff, rtb, nullptr, nullptr, dst, fragment);
  if (mtu == 0) {
    kern_log(LOG_WARNING, "%s: Invalid Stored MTU", "ip6_getpmtu");
    return iff->iff_mtu;
  }
  return mtu;
}

int ip6_insertfraghdr(struct mbuf *m0, struct mbuf *m, int hlen, uint8_t **frghdrp) {
  if (hlen > kHdr) {
    struct mbuf *n = m_copym(m0, kHdr, hlen - kHdr, M_NOWAIT);
    if (n == nullptr) return ENOBUFS;
    m_cat(m, n);
  }
  struct mbuf *mlast = m;
  while (mlast->m_next != nullptr) mlast = mlast->m_next;
  if (!(mlast->m_flags & M_EXT) && m_trailingspace(mlast) >= kFragHdrLen) {
    *frghdrp = mtod(mlast, uint8_t *) + mlast->m_len;
    mlast->m_len += kFragHdrLen;
  } else {
    struct mbuf *mfrg = m_getone(M_NOWAIT, MT_DATA);
    if (mfrg == nullptr) return ENOBUFS;
    mfrg->m_len = kFragHdrLen;
    *frghdrp = mtod(mfrg, uint8_t *);
    mlast->m_next = mfrg;
  }
  return 0;
}

int ip6_fragment(struct mbuf *m0, int, uint32_t mtu, const uint8_t *lhdr, int lhdrlen, struct mbuf **chain) {
  *chain = nullptr;
  // The unfragmentable part: the header and the hop-by-hop, routing and
  // destination-options headers that follow it.
  int total = m0->m_pkthdr.len;
  uint8_t nxt = hdr(m0)[kOffNxt];
  int unfrag = kHdr;
  int last_hbh = -1, last_rt = -1, last_dst = -1;
  while ((nxt == kNxtHopOpts || nxt == kNxtRouting || nxt == kNxtDstOpts) && unfrag + 2 <= total) {
    uint8_t eh[2];
    m_copydata(m0, unfrag, 2, eh);
    if (unfrag + (eh[1] + 1) * 8 > total) break;
    (nxt == kNxtHopOpts ? last_hbh : nxt == kNxtRouting ? last_rt : last_dst) = unfrag;
    nxt = eh[0];
    unfrag += (eh[1] + 1) * 8;
  }
  int lastoff = last_rt >= 0 ? last_rt : last_dst >= 0 ? last_dst : last_hbh >= 0 ? last_hbh : kOffNxt;

  int len = ((static_cast<int>(mtu < 65535 ? mtu : 65535) - unfrag) - kFragHdrLen) & ~7;
  if (len < 8) {
    ip6stat.ip6s_odropped++;
    m_freem(m0);
    return EMSGSIZE;
  }
  uint8_t proto;
  m_copydata(m0, lastoff, 1, &proto);
  const uint8_t frag = kNxtFragment;
  m_copyback(m0, lastoff, 1, &frag);
  uint32_t id = htonl(ip6_randomid());

  struct mbuf *head = nullptr, **tail = &head;
  int error = 0;
  for (int off = unfrag; off < total; off += len) {
    int piece = total - off > len ? len : total - off;
    bool last = off + piece >= total;
    struct mbuf *m = m_gethead(M_NOWAIT, MT_HEADER);
    if (m == nullptr) {
      error = ENOBUFS;
      break;
    }
    *tail = m;
    tail = &m->m_nextpkt;
    m->m_flags |= m0->m_flags & M_COPYFLAGS;
    m->m_data = m->m_pktdat;
    if (lhdrlen > 0) memcpy(m->m_data, lhdr, static_cast<size_t>(lhdrlen));
    memcpy(m->m_data + lhdrlen, hdr(m0), kHdr);
    m->m_len = lhdrlen + kHdr;
    uint8_t *fh = nullptr;
    if ((error = ip6_insertfraghdr(m0, m, unfrag, &fh)) != 0) break;
    uint16_t offlg = static_cast<uint16_t>((off - unfrag) | (last ? 0 : 1));
    fh[0] = proto;
    fh[1] = 0;
    put16(fh + 2, offlg);
    memcpy(fh + 4, &id, 4);
    put16(m->m_data + lhdrlen + kOffPlen, static_cast<uint16_t>(piece + unfrag + kFragHdrLen - kHdr));
    struct mbuf *data = m_copym(m0, off, piece, M_NOWAIT);
    if (data == nullptr) {
      error = ENOBUFS;
      break;
    }
    m_cat(m, data);
    m->m_pkthdr.len = piece + unfrag + lhdrlen + kFragHdrLen;
    m->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
    m->m_pkthdr.nh_idx = m0->m_pkthdr.nh_idx;
    ip6stat.ip6s_ofragments++;
  }
  m_freem(m0);
  if (error != 0) {
    ip6stat.ip6s_odropped++;
    m_freem_list(head);
    return error;
  }
  *chain = head;
  return 0;
}

}  // extern "C"

namespace {

int device_send(void *arg, struct mbuf *m) {
  auto *ifd = static_cast<struct ifd *>(arg);
  if (ifd == nullptr || ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  return ifd->ifd_ops.output(ifd, m);
}

}  // namespace

extern "C" int ip6_flush(struct mbuf *chain, int trim, struct ifd *ifd) {
  return ip_flush(chain, trim, device_send, ifd);
}
