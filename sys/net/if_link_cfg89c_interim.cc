// interim: the multilink and ATM
// layers are not built. Their stand-ins record what the
// device configuration hands them; input frames are dropped, a device's
// keepalive data is the data of the last configuration, unit
// configuration is refused, and a unit is a multilink frame-relay LSRHA
// link only when a test says so.

#include "net/if_link_cfg89c_interim.h"

#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {
// Input of a layer that is not there: the frame is dropped.
void drop(struct mbuf *m) {
  if (m != nullptr) m_freem(m);
}
}  // namespace

extern "C" {

const ifl_t *mlfr_lsrha_cfg89c_link;

__weak void mfr_bl_input(ifd_t *, struct mbuf *m) { drop(m); }
__weak int mfr_bl_iflconfig(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **) { return EOPNOTSUPP; }
__weak int mfr_bl_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) { return EOPNOTSUPP; }
__weak bool is_mlfr_lsrha_link(const ifl_t *ifl) { return ifl != nullptr && ifl == mlfr_lsrha_cfg89c_link; }


}  // extern "C"
