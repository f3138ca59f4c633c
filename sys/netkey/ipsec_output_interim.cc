// interim: the AH and ESP transforms are not built: the transform of a
// packet whose socket has an SA drops the packet.

#include "netkey/ipsec_output.h"

#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
__weak int ipsec4_output(struct mbuf **mp, struct rtentry *, struct ipsec_sa *) {
  m_freem(*mp);
  *mp = nullptr;
  return EOPNOTSUPP;
}

__weak bool ipsec6_sa_is_tunnel(const struct ipsec_sa *) { return false; }

__weak int ipsec6_output_trans(struct mbuf **mp, uint8_t *, struct mbuf *, struct ipsec_sa *, int) {
  m_freem(*mp);
  *mp = nullptr;
  return EOPNOTSUPP;
}

__weak int ipsec6_output_tunnel(struct ipsec6_output_state *state, struct ipsec_sa *, int) {
  m_freem(state->m);
  state->m = nullptr;
  return EOPNOTSUPP;
}
}
