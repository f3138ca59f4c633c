// IP-IP tunnels: the unit records of requests, the input of packets the
// decapsulation next hops deliver, and ICMP too-big reports, which lower
// the path MTU of the units on a tunnel route while path-MTU discovery is on.

#include "net/if_tunnel.h"

#include "net/if_pimsubr.h"
#include "net/if_tree.h"
#include "netinet/in_ipip.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"

int ipip_path_mtu_discovery = 1;

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, ipip, CTLFLAG_RW, nullptr, "IPIP");
SYSCTL_INT(_net_inet_ipip, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &ipip_path_mtu_discovery, 0,
           "Enable IPIP Path MTU Discovery");

extern "C" void ipip_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  if_tunnel_ctlinput_pmtu(cmd, sa, arg, ipip_path_mtu_discovery, IPIP_MIN_MTU);
}

extern "C" int ipip_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct tunnel_lladdr *out) {
  if (int e = tunnel_lladdr_parse(rec, avail, 4, 0, out)) return e;
  if (out->tl_selector_len != 0) return EINVAL;
  uint8_t *t = out->tl_template;
  if (pic_resident) t[6] |= 0x40;  // the engines send with DF
  uint32_t sum = 0;
  for (unsigned i = 0; i < TUN_IP_HDRLEN; i += 2) sum += uint32_t{t[i]} << 8 | t[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  t[10] = static_cast<uint8_t>(~sum >> 8);
  t[11] = static_cast<uint8_t>(~sum);
  return 0;
}

// ------------------------------------------------------------ input

struct ipip_input_stats ipip_input_stats;

extern "C" int ipip_nhinput(rnh_t *nh, struct mbuf *m) {
  ifl_t *ifl = if_tunnel_nh_owner(nh);
  if (ifl == nullptr) {
    m_freem(m);
    return EAFNOSUPPORT;
  }
  unsigned hlen;
  if (!if_tunnel_outer_whole(&m, &hlen)) {
    if (hlen == 0) ipip_input_stats.iis_length++;
    return hlen == 0 ? EMSGSIZE : 0;
  }
  ipip_input_stats.iis_packets++;
  // Nothing may be read past what arrived: a datagram shorter than its
  // own outer header is a length error.
  if (m->m_pkthdr.len < static_cast<int>(hlen)) {
    ipip_input_stats.iis_length++;
    if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_input_errors++;
    m_freem(m);
    return EMSGSIZE;
  }
  const uint8_t inner = mtod(m, const uint8_t *)[9];
  iff_t *iff = inner == 4 ? iff_find(ifl, IF_AF_INET) : nullptr;
  if (iff == nullptr) {
    ipip_input_stats.iis_noproto++;
    if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_input_noproto++;
    m_freem(m);
    return EAFNOSUPPORT;
  }
  m_adj(m, static_cast<int>(hlen));
  m->m_pkthdr.rcvif = ifl->ifl_index;
  in_ipip_input(iff, m);
  return 0;
}
