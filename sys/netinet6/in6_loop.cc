// IPv6 over loopback units: the family only holds addresses. A destination
// prefix configured with a loopback address is routed to a discard next
// hop that keeps the prefix as its gateway. And the IPv6 input of PIM
// register decapsulation units.

#include "netinet6/in6_loop.h"

#include "net/if_stats.h"

#include "net/if_loop.h"
#include "net/if_pimsubr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/ip6_recv.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

int in6_loop_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                        void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                        ifa_t **out) {
  static const struct in6_p2p_ifa params = {ifoutput_discard, false, false, true, RNH_DISCARD, EADDRINUSE, true, true};
  *out = nullptr;
  if ((len4 != 0 && p4 != nullptr) || (len5 != 0 && p5 != nullptr) || iff->iff_af != AF_INET6_CODE) return EINVAL;
  if (op == IFOP_ADD || op == IFOP_CHANGE || op == IFOP_DELETE) {
    if (llen == 0 || local == nullptr || (len3 != 0 && p3 != nullptr)) return EINVAL;
  }
  return in6_p2p_ifarequest(&params, iff, op, dlen, dst, llen, local, 0, nullptr, plen, flags, out);
}

const struct iff_procs in6_loop_procs = {
    .ifarequest = in6_loop_ifarequest,
};

int pimd_nhinput_v6(rnh_t *nh, struct mbuf *m) {
  constexpr int kHdr = 40, kOuter = kHdr + PIM_REGISTER_HDRLEN;
  ifl_t *ifl = if_tunnel_nh_owner(nh);
  pim_input_stats.pis_packets++;
  ifl_count_input(ifl, static_cast<uint32_t>(m->m_pkthdr.len), 1);
  iff_t *iff = ifl != nullptr ? iff_find(ifl, IF_AF_INET6) : nullptr;
  uint8_t plen_bytes[2] = {};
  int plen = m_copydata_nopanic(m, 4, 2, plen_bytes) == 0 ? plen_bytes[0] << 8 | plen_bytes[1] : 0;
  if (iff == nullptr || plen <= PIM_REGISTER_HDRLEN || m->m_pkthdr.len < plen + kHdr) {
    pim_input_stats.pis_noproto++;
    if (ifl != nullptr && ifl->ifl_dev != nullptr) ifl->ifl_dev->ifd_input_errors++;
    m_freem(m);
    return ENOPROTOOPT;
  }
  m_adj(m, kOuter);
  if (iff->iff_flags & PIM_IFF_MCASTONLY) {
    if (m->m_len < kHdr && (m = m_pullup(m, kHdr)) == nullptr) {
      pim_input_stats.pis_lost++;
      return ENOBUFS;
    }
    if (mtod(m, const uint8_t *)[24] != 0xff) {
      pim_input_stats.pis_unicast++;
      m_freem(m);
      return EHOSTUNREACH;
    }
  }
  m->m_pkthdr.rcvif = ifl->ifl_index;
  ip6_recv_input(m);
  return 0;
}

}  // extern "C"
