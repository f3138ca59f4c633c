// interim: VPLS OAM frames are not built: the link header is left zero
// and nothing is sent.

#include "netvpls/vpls_oam.h"

#include "sys/libkern.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
__weak void vpls_oam_build_header(struct mbuf *m, const struct bridge_domain *, struct ifl *,
                                  const struct vpls_oam_req *) {
  memset(mtod(m, uint8_t *), 0, 14);
}
__weak int vpls_oam_xmit(uint16_t, struct ifl *, struct mbuf *m) {
  m_freem(m);
  return ENETUNREACH;
}
}
