// interim: circuit cross-connect over PPP is not built: its input drops
// what it is given, its unit configuration is refused and its
// keepalive reset is recorded (if_pfe_hook_record).

#include "netiso/ccc_cfg89c_interim.h"

#include "netpfe/pfe_stat87b_interim.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
__weak void ccc_ppp_input(ifd_t *, struct mbuf *m) {
  if (m != nullptr) m_freem(m);
}
__weak int ccc_ppp_iflconfig(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **) { return EOPNOTSUPP; }
__weak int ccc_reset_ka(ifd_t *ifd, uint32_t flags) {
  if_pfe_hook_record("ccc_reset_ka", ifd, nullptr, flags, nullptr, 0, 0);
  return 0;
}
}
