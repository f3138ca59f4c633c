// The i386 image links no ESP ciphers, so it has no ESP: received ESP is
// dropped and a socket bound to an ESP SA cannot send.

#if !defined(HALVERN_HOSTED)

#include "netinet6/ip6_var.h"
#include "netkey/ipsec_xform.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

void esp4_input(struct mbuf *m, int) { m_freem(m); }

int esp6_input(struct mbuf **mp, int *, int) {
  m_freem(*mp);
  *mp = nullptr;
  return IP6_PROTO_FAILED;
}

int esp4_output(struct mbuf *m, struct ipsec_sa *) {
  m_freem(m);
  return EOPNOTSUPP;
}

int esp6_output(struct mbuf *m, uint8_t *, struct mbuf *, struct ipsec_sa *) {
  m_freem(m);
  return EOPNOTSUPP;
}

size_t esp_hdrsiz(const struct ipsec_sa *) { return 0; }

}  // extern "C"

#endif
