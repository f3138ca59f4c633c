// interim: the security-association database and the AH and ESP transforms
// are not built. No socket is attached to a packet for IPsec, no socket has
// an association, and the transform, which nothing reaches, drops the
// packet.

#include "netkey/ipsec_output.h"

#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
__weak struct socket *ipsec_get_so_from_mbuf(struct mbuf *) { return nullptr; }

__weak struct secasvar *ipsec_find_sa_in_so(struct socket *, struct in_addr, struct in_addr, uint32_t, uint16_t,
                                            int *may_send) {
  *may_send = 1;
  return nullptr;
}

__weak int ipsec4_output(struct mbuf **mp, struct rtentry *, struct secasvar *) {
  m_freem(*mp);
  *mp = nullptr;
  return EOPNOTSUPP;
}

__weak struct secasvar *ipsec6_find_sa_in_so(struct socket *, const uint8_t *, const uint8_t *, uint32_t, uint16_t,
                                             int *may_send) {
  *may_send = 1;
  return nullptr;
}

__weak bool ipsec6_sa_is_tunnel(const struct secasvar *) { return false; }

__weak int ipsec6_output_trans(struct mbuf **mp, uint8_t *, struct mbuf *, struct secasvar *, int) {
  m_freem(*mp);
  *mp = nullptr;
  return EOPNOTSUPP;
}

__weak int ipsec6_output_tunnel(struct ipsec6_output_state *state, struct secasvar *, int) {
  m_freem(state->m);
  state->m = nullptr;
  return EOPNOTSUPP;
}
}
