// Output of the router's own IPv4 packets, and the steps every IPv4 link
// output shares.
//
// ip_output takes a packet whose header the transport has built, picks its
// table and route, numbers it, runs the loopback output filter and the
// first-hop options, follows table next hops, applies IPsec and hands the
// packet to its next hop as locally originated. The link outputs then run
// ip_output_features (filters and service steering) before they frame the
// packet, and ip_flush to send the fragments of one datagram.

#include "machine/in_cksum.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/rt_red.h"
#include "net/rt_request.h"
#include "netinet/in_dfw.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet/in_services.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_id.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netkey/ipsec_output.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

constexpr uint32_t kPktNoLinkHeader = 0x400;  // the link output prepends no cached link header
constexpr int kMtagPfe = 36;                  // the forwarding-engine tag of an outgoing packet
constexpr int kLocalOut = 2;                  // output flags of a locally originated packet
constexpr int kProtoIcmp = 1;

// Filter verdicts of in_dfw_match.
constexpr uint32_t kDfwAccept = 0, kDfwTaken = 2, kDfwRefuse = 6;
constexpr int kRefused = 85;  // the result a refusing filter asks for

// The result a filter verdict gives an output path: 0 go on, else the
// packet is gone (freed unless the filter took it).
int filter_result(uint32_t verdict, struct mbuf *m) {
  if (verdict == kDfwAccept) return 0;
  if (verdict != kDfwTaken) m_freem(m);
  return verdict == kDfwRefuse ? kRefused : 1;
}

int run_output_filter(uint32_t index, struct mbuf *m) {
  return filter_result(IN_DFW_VERDICT(in_dfw_match(index, m, nullptr, nullptr, 0)), m);
}

// The IPv4 family of a loopback unit bound to the table.
iff_t *loopback_family(const struct rtb *rtb) {
  for (ifl_t *ifl = ifl_findnext(lodev, nullptr); ifl != nullptr; ifl = ifl_findnext(lodev, ifl)) {
    iff_t *iff = iff_find(ifl, AF_INET_CODE);
    if (iff != nullptr && iff->iff_rtb_id == rtb->rtb_id) return iff;
  }
  return nullptr;
}

// Step 3: the loopback output filter. 0 go on, else the result to return.
int loopback_output_filter(const struct rtb *rtb, struct mbuf *m) {
  if (lodev == nullptr || ifl_find(lodev, 0) == nullptr || rtb == nullptr) return 0;
  iff_t *lo = loopback_family(rtb);
  if (lo == nullptr || lo->iff_filter.iffl_u16[IFF_FILTER_OUTPUT] == 0) return 0;
  return run_output_filter(lo->iff_filter.iffl_u16[IFF_FILTER_OUTPUT], m);
}

// The checksum of a header in flat memory, in memory order.
uint16_t header_checksum(const struct ip *ip) {
  const auto *p = reinterpret_cast<const uint8_t *>(ip);
  uint32_t sum = 0;
  for (int i = 0; i < ip_hdrlen(ip); i += 2) {
    uint16_t word;
    __builtin_memcpy(&word, p + i, sizeof word);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Step 1: the table of a packet sent without one.
struct rtb *output_table(struct mbuf *m, rtentry_t *rt, struct inpcb *pcb) {
  if (rt != nullptr) return rt_table_get(AF_INET_CODE, rt->rt_table_id);
  return in_rtb_lookup(AF_INET_CODE, pcb, m->m_pkthdr.nh_idx, IN_RTB_NO_ID, tcp_pcb_arrival_ifl(pcb));
}

// Step 6 without a route: a don't-route send through its output unit asks
// the unit's family for the unicast next hop.
rnh_t *dontroute_next_hop(struct mbuf *m) { return ip_ifl_nexthop(m->m_pkthdr.nh_idx); }

}  // namespace

rnh_t *ip_ifl_nexthop(uint32_t ifl_index) {
  ifl_t *ifl = ifl_index != 0 ? ifl_lookup_index(ifl_index) : nullptr;
  iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_CODE) : nullptr;
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr) return nullptr;
  // A backup engine sends only through private units, as everywhere on its
  // output paths; the unit's hard-down bit says nothing of that.
  if (if_re_is_backup() && !ifl_is_private(ifl)) return nullptr;
  rnh_t *nh = nullptr;
  struct rtb *rtb = rt_table_get(AF_INET_CODE, iff->iff_rtb_id);
  if (iff->iff_procs->nhrequest(rtb, iff, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh) != 0)
    return nullptr;
  return nh;
}

namespace {

// Step 11: table next hops send the packet on through the table they
// name, at most IN_RTB_MAX_HOPS lookups in all. None when a table has no
// route for it.
rnh_t *through_tables(rnh_t *nh, struct in_addr dst) {
  for (int lookups = 0; nh->rnh_type == RNH_TABLE && lookups < IN_RTB_MAX_HOPS; lookups++) {
    struct rtb *next = reinterpret_cast<struct rnh_table *>(nh)->rnht_rtb;
    rtentry_t *rt = next != nullptr ? ip_rtmatch(IP_RTM_USABLE, dst, 0, next) : nullptr;
    if (rt == nullptr || rt->rt_nh == nullptr) return nullptr;
    nh = rt->rt_nh;
  }
  return nh;
}

// Step 12: the socket's security association, if it asked for one. 0 to
// go on (with *mp possibly replaced), else the packet is gone.
int apply_ipsec(struct mbuf **mp, rtentry_t *rt, struct rtb *rtb) {
  struct socket *so = ipsec_get_so_from_mbuf(*mp);
  if (so == nullptr) return 0;
  const struct ip *ip = mtod(*mp, const struct ip *);
  int may_send = 1;
  struct ipsec_sa *sav = ipsec_find_sa_in_so(so, ip->ip_src, ip->ip_dst, (*mp)->m_pkthdr.nh_idx,
                                              rtb != nullptr ? rtb->rtb_id : 0, &may_send);
  if (!may_send) {
    m_freem(*mp);
    return ECONNREFUSED;
  }
  if (sav == nullptr) return 0;
  return ipsec4_output(mp, rt, sav);
}

// The output of ip_output's error paths: the tag step 4 added goes first,
// then the packet.
int drop(struct mbuf *m, struct m_tag *tag, int error) {
  if (tag != nullptr) m_tag_delete(m, tag);
  m_freem(m);
  return error;
}

int no_route(struct mbuf *m, struct m_tag *tag) {
  ipstat.ips_noroute++;
  return drop(m, tag, EHOSTUNREACH);
}

}  // namespace

extern "C" {

int ip_output(struct mbuf *m, struct rtb *rtb, rtentry_t *rt, int flags, struct inpcb *pcb) {
  if (rtb == nullptr) rtb = output_table(m, rt, pcb);
  if (pcb != nullptr && (pcb->flags & PCBF_PKT_MARK)) m->m_flags |= kPktNoLinkHeader;

  if (int error = loopback_output_filter(rtb, m)) return error;

  struct m_tag *tag = nullptr;
  if (ip_output_platform_dependent_pfe_tag_handler != nullptr) {
    struct ip_output_tag_args args = {rtb, rt, flags, pcb, AF_INET_CODE};
    if (ip_output_platform_dependent_pfe_tag_handler(m, &args) != 0) tag = m_tag_locate(m, 0, kMtagPfe, nullptr);
  }

  struct ip *ip = mtod(m, struct ip *);
  int hlen = ip_hdrlen(ip);
  if (!(flags & IP_RAWOUTPUT)) {
    ip->ip_id = ip_do_randomid ? ip_randomid() : htons(ip_id);
    if (!ip_do_randomid) ip_id++;
  }

  rnh_t *nh = nullptr;
  if (rt == nullptr) {
    int type = (flags & IP_ROUTETOIF) ? IP_RTM_IFROUTE_NH : IP_RTM_USABLE;
    rt = rtb != nullptr ? ip_rtlookup(type, ip, m->m_pkthdr.nh_idx, m->m_len >= hlen + 4, rtb) : nullptr;
    if (rt == nullptr && (flags & IP_ROUTETOIF)) nh = dontroute_next_hop(m);
    if (rt == nullptr && nh == nullptr) return drop(m, tag, EHOSTUNREACH);
  }
  if (rt != nullptr) {
    if (rt->rt_flags & RTF_COUNTERS) rt_count_packet(rt, static_cast<uint32_t>(m->m_pkthdr.len));
    if ((rt->rt_flags & RTF_IFBOUND) && rt->rt_ifindex != m->m_pkthdr.rcvif) return no_route(m, tag);
  }

  if (hlen > IP_HDR_MIN) {
    if (int error = ip_outoptions(&rt, m)) return drop(m, tag, error);
  }

  set_local_traffic_ip4_dscp_bits(m, ip);
  ip->ip_sum = 0;
  ip->ip_sum = in_checksum(m, hlen, 0, 0);
  ipstat.ips_localout++;

  if (rt != nullptr) nh = (rt->rt_flags & RTF_RESOLVE_MEMBERS) ? rt_get_final_nexthop(rt, 0, nullptr, rtb) : rt->rt_nh;
  if (nh == nullptr) return no_route(m, tag);
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);

  nh = through_tables(nh, ip->ip_dst);
  if (nh == nullptr) return no_route(m, tag);

  if (int error = apply_ipsec(&m, rt, rtb)) return error;

  if (nh->rnh_type == RNH_LOCAL && m->m_pkthdr.rcvif == null_ifl_idx) {
    iff_t *local = rt_table_local_iff(rt_table_get(AF_INET_CODE, nh->rnh_rtb_id), AF_INET_CODE);
    if (local == nullptr || local->iff_ifl == nullptr) {
      ipstat.ips_noroute++;
      return drop(m, tag, ENOENT);
    }
    m->m_pkthdr.rcvif = local->iff_ifl->ifl_index;
  }
  return nh->rnh_output(nh, m, kLocalOut);
}

uint16_t ip_check(int flags, struct ip *ip) {
  if (!(flags & IP_RAWOUTPUT)) ip->ip_id = htons(ip_id++);
  ip->ip_sum = 0;
  ip->ip_sum = header_checksum(ip);
  return ip->ip_sum;
}

void set_local_traffic_ip4_dscp_bits(struct mbuf *m, struct ip *ip) {
  if (!(lt_feature_status & 0x1) || m_tag_locate(m, 0, MTAG_LOCAL_TRAFFIC, nullptr) != nullptr) return;
  ip->ip_tos = static_cast<uint8_t>((lt_dscp << 2) | (ip->ip_tos & 0x3));
}

int ip_output_features(iff_t *iff, struct mbuf *m, int arg, int *consumed) {
  *consumed = 0;
  if (iff->iff_af == AF_INET_CODE && iff->iff_filter.iffl_u16[IFF_FILTER_OUTPUT] != 0) {
    if (int error = run_output_filter(iff->iff_filter.iffl_u16[IFF_FILTER_OUTPUT], m)) return error;
  }
  if (iff->iff_ifl != nullptr && ifl_is_dialer(iff->iff_ifl) && iff->iff_filter.iffl_u16[IFF_FILTER_DIALER] != 0) {
    if (run_output_filter(iff->iff_filter.iffl_u16[IFF_FILTER_DIALER], m) != 0) return 1;
  }
  rnh_t *service = nullptr;
  if (in_services_output_check(iff, m, &service) == 0) return 0;
  if (service == nullptr) return 1;
  *consumed = 1;
  m->m_pkthdr.nh_idx = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  return in_services_rnhoutput_internal(service, m, arg, 1, 0);
}

int ip_flush(struct mbuf *list, int trim, ip_flush_send_fn send, void *arg) {
  int error = 0;
  while (list != nullptr) {
    struct mbuf *m = list;
    list = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    if (error != 0) {
      m_freem(m);
      continue;
    }
    if (trim > 0 && trim < m->m_len) {
      m->m_data += trim;
      m->m_len -= trim;
      m->m_pkthdr.len -= trim;
    } else if (trim != 0) {
      m_adj(m, trim);
    }
    error = send(arg, m);
  }
  return error;
}

int ip_l3output_required(struct mbuf *m, rnh_t *nh) {
  const iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
  const ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  if (ifd == nullptr || ifd->ifd_l3_fwd == 0) return 0;
  if (mtod(m, const struct ip *)->ip_p == kProtoIcmp) return 0;
  m->m_flags |= kPktNoLinkHeader;
  return 1;
}

}  // extern "C"
