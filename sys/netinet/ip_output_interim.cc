// interim: IPv4 options, forwarding and output are not built. Received
// option packets go on through their next hop untouched; the forwarding
// step answers TTL expiry and decrements the TTL (no redirects, no
// switch); output routes the packet in its table and hands it to the next
// hop (no filters, options, tags, table next hops or IPsec); the link
// features let every packet through; a reversed source route is never
// reported. The definitions are weak so that the IPv4 layer replaces them.

#include "machine/in_cksum.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "sys/cdefs.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
__weak void ip_dooptions(rnh_t *nh, struct mbuf *m, int flags) { (void)nh->rnh_output(nh, m, flags); }

__weak int ip_forward(rnh_t *, struct mbuf *m) {
  auto *ip = mtod(m, struct ip *);
  if (ip->ip_ttl <= 1) {
    (void)icmp_error(m, 11, 0, 0, 0, nullptr, 0);
    return 0;
  }
  ip->ip_ttl--;
  uint32_t sum = ip->ip_sum + htons(0x0100);
  ip->ip_sum = static_cast<uint16_t>(sum + (sum >> 16));
  return 1;
}

__weak int ip_invertoptions(struct ip_optrec *rec, uint8_t *) {
  rec->ior_first = 0;
  return 0;
}


__weak int ip_output(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags, struct inpcb *) {
  auto *ip = mtod(m, struct ip *);
  if (rt == nullptr && rtb != nullptr) {
    rt = ip_rtlookup(IP_RTM_USABLE, ip, m->m_pkthdr.nh_idx, m->m_len >= ip_hdrlen(ip) + 4, rtb);
  }
  if (rt == nullptr || rt->rt_nh == nullptr) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  if ((flags & IP_RAWOUTPUT) == 0) ip->ip_id = htons(ip_id++);
  ip->ip_sum = 0;
  ip->ip_sum = in_checksum(m, ip_hdrlen(ip), 0, 0);
  rnh_t *nh = rt->rt_nh;
  return nh->rnh_output(nh, m, 2);
}

__weak int ip_output_features(iff_t *, struct mbuf *, int, int *consumed) {
  *consumed = 0;
  return 0;
}

__weak int ip_flush(struct mbuf *list, int trim, ip_flush_send_fn send, void *arg) {
  int error = 0;
  while (list != nullptr) {
    struct mbuf *m = list;
    list = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    if (error != 0) {
      m_freem(m);
      continue;
    }
    if (trim != 0) m_adj(m, trim);
    error = send(arg, m);
  }
  return error;
}

__weak int ip_l3output_required(struct mbuf *, rnh_t *) { return 0; }
__weak int usp_add_update_pfe_tag(struct mbuf *, void *) { return 0; }
__weak int usp_add_update_pfe_tag_in_ip_frag(struct mbuf *, void *) { return 0; }
__weak int usp_parse_cmsg_to_pfe_tag(struct mbuf *, void *) { return 0; }
}
