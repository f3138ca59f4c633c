// The datagram protocol of the TNP family: an 8-byte header of ports,
// length and an optional checksum in front of each datagram.

#include "nettnp/tnp.h"
#include "nettnp/tnp_usrreq.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/socket.h"
#include "sys/time.h"

uint32_t tudpstat[TUDPS_NSTATS];

namespace {

// The receive time in front of the data: seconds and microseconds, host
// order; NULL when no room can be made.
struct mbuf *tnp_udp_timestamp(struct mbuf *m) {
  struct timeval tv;
  microtime(&tv);
  const uint32_t stamp[2] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
  m = tnp_m_prepend(m, sizeof stamp);
  if (m != nullptr) memcpy(mtod(m, void *), stamp, sizeof stamp);
  return m;
}

}  // namespace

void tnp_udp_input(struct mbuf *m) {
  const auto *th = mtod(m, const struct tnp_hdr *);
  const int thlen = tnp_hdr_len_of(th->th_vp);
  const uint32_t src = tnp_hdr_src(th);
  const bool bcast = tnp_addr_is_broadcast(tnp_hdr_dst(th));
  if (m->m_pkthdr.len < thlen + static_cast<int>(sizeof(struct tudphdr)) ||
      (m = m_pullup(m, thlen + sizeof(struct tudphdr))) == nullptr) {
    tudpstat[TUDPS_HDROPS]++;
    if (m != nullptr) m_freem(m);
    return;
  }
  const struct tudphdr uh = *reinterpret_cast<const struct tudphdr *>(mtod(m, uint8_t *) + thlen);
  if (uh.uh_sum != 0 && tnp_checksum(m) != 0) {
    tudpstat[TUDPS_BADSUM]++;
    m_freem(m);
    return;
  }
  m_adj(m, thlen);
  struct tcb *tp = tnp_tcblookup(uh.uh_dport, src, uh.uh_sport, TNP_PROTO_UDP, 1);
  if (tp == nullptr) {
    tudpstat[bcast ? TUDPS_NOPORTBCAST : TUDPS_NOPORT]++;
    m_freem(m);
    return;
  }
  const struct sockaddr_tnp from = {sizeof(struct sockaddr_tnp), AF_TNP, uh.uh_sport, src};
  m_adj(m, sizeof(struct tudphdr));
  struct socket *so = tp->tcb_socket;
  if (so->so_options & SO_TIMESTAMP) {
    m = tnp_udp_timestamp(m);
    if (m == nullptr) return;
  }
  if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(&from), m, nullptr) == 0) {
    tudpstat[TUDPS_FULLSOCK]++;
    m_freem(m);
    return;
  }
  tudpstat[TUDPS_DELIVERED]++;
  sorwakeup(so);
}

int tnp_udp_output(struct mbuf *m, struct tcb *tp) {
  const int len = m->m_pkthdr.len;
  m = tnp_m_prepend(m, sizeof(struct tudphdr));
  if (m == nullptr) return ENOBUFS;
  if (tp->tcb_laddr.stnp_port == 0) {
    tp->tcb_laddr.stnp_len = sizeof(struct sockaddr_tnp);
    tp->tcb_laddr.stnp_family = AF_TNP;
    tp->tcb_laddr.stnp_port = htons(tnp_alloc_port(TNP_PROTO_UDP));
  }
  auto *uh = mtod(m, struct tudphdr *);
  uh->uh_sport = tp->tcb_laddr.stnp_port;
  uh->uh_dport = tp->tcb_faddr.stnp_port;
  uh->uh_ulen = htons(static_cast<uint16_t>(len));
  uh->uh_sum = 0;
  tudpstat[TUDPS_OPACKETS]++;
  return tnp_output_internal(m, tp->tcb_faddr.stnp_addr, 0, TNP_PROTO_UDP, nullptr, tp, 0);
}
