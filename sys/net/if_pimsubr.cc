// What the PIM register units share: the input of received Register
// packets, whose data behind the outer IPv4 header and the 8-byte Register
// header goes to the unit's IPv4 family.

#include "net/if_pimsubr.h"

#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "netinet/ip_recv.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

struct pim_input_stats pim_input_stats;

extern "C" int pim_register_input(ifl_t *ifl, struct mbuf *m) {
  unsigned hlen;
  if (!if_tunnel_outer_whole(&m, &hlen)) {
    if (hlen == 0) pim_input_stats.pis_lost++;
    return hlen == 0 ? ENOBUFS : 0;
  }
  pim_input_stats.pis_packets++;
  ifl_count_input(ifl, static_cast<uint32_t>(m->m_pkthdr.len), 1);
  iff_t *iff = iff_find(ifl, IF_AF_INET);
  if (iff == nullptr || m->m_pkthdr.len <= static_cast<int>(hlen) + PIM_REGISTER_HDRLEN) {
    pim_input_stats.pis_noproto++;
    if_tunnel_noproto_drop(ifl, m);
    return ENOPROTOOPT;
  }
  m_adj(m, static_cast<int>(hlen) + PIM_REGISTER_HDRLEN);
  if (iff->iff_flags & PIM_IFF_MCASTONLY) {
    if (m->m_len < 20 && (m = m_pullup(m, 20)) == nullptr) {
      pim_input_stats.pis_lost++;
      return ENOBUFS;
    }
    // Multicast is 224 to 239: the reserved class above it is not.
    if ((mtod(m, const uint8_t *)[16] & 0xf0) != 0xe0) {
      pim_input_stats.pis_unicast++;
      if (ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_input_errors++;
      m_freem(m);
      return EHOSTUNREACH;
    }
  }
  m->m_pkthdr.rcvif = ifl->ifl_index;
  ip_recv_input(m);
  return 0;
}

extern "C" int pim_register_nhinput(rnh_t *nh, struct mbuf *m) {
  ifl_t *ifl = if_tunnel_nh_owner(nh);
  if (ifl == nullptr) {
    m_freem(m);
    return ENOPROTOOPT;
  }
  return pim_register_input(ifl, m);
}

extern "C" ifl_t *if_tunnel_nh_owner(const rnh_t *nh) {
  return nh != nullptr ? ifl_lookup_index(nh->rnh_ifl_index) : nullptr;
}
