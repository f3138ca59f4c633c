// interim: the frame-relay, multilink, dialer, ATM, TDM and shared-uplink
// layers are not built. Their stand-ins record what the
// device configuration hands them; input frames are dropped, a device's
// keepalive data is the data of the last configuration, unit
// configuration is refused, and a unit is a multilink frame-relay LSRHA
// link only when a test says so.

#include "net/if_link_cfg89c_interim.h"

#include "netpfe/pfe_stat87b_interim.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {
void note(const char *what, ifd_t *ifd, ifl_t *ifl = nullptr, uint32_t arg = 0) {
  if_pfe_hook_record(what, ifd, ifl, arg, nullptr, 0, 0);
}
void *last_ka_data;  // the keepalive data of the last configuration
// Input of a layer that is not there: the frame is dropped.
void drop(struct mbuf *m) {
  if (m != nullptr) m_freem(m);
}
}  // namespace

extern "C" {

const ifl_t *mlfr_lsrha_cfg89c_link;

__weak int fr_enable_ka_for_ifd(ifd_t *ifd) {
  note("fr_enable_ka_for_ifd", ifd);
  return 0;
}
__weak void fr_disable_ka_for_ifd(ifd_t *ifd) { note("fr_disable_ka_for_ifd", ifd); }
__weak void fr_ka_config(ifd_t *ifd, ifl_t *ifl, void *ka_data) {
  last_ka_data = ka_data;
  note("fr_ka_config", ifd, ifl, ka_data != nullptr);
}
__weak void *fr_get_ka_data_from_ifd(ifd_t *) { return last_ka_data; }
__weak void fr_ifd_post_change_callback(ifd_t *ifd, int arg) {
  note("fr_ifd_post_change_callback", ifd, nullptr, static_cast<uint32_t>(arg));
}
__weak void fr_input(ifd_t *, struct mbuf *m) { drop(m); }
__weak int fr_iflconfig(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **) { return EOPNOTSUPP; }
__weak int fr_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) { return EOPNOTSUPP; }
__weak int fr_reset_ka(ifd_t *ifd, uint32_t flags) {
  note("fr_reset_ka", ifd, nullptr, flags);
  return 0;
}
__weak int fr_dlciinfo(void *, int, void *, ifl_t *, uint32_t *, int, void *, void *) { return EOPNOTSUPP; }

__weak int dialer_iflconfig(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **) { return EOPNOTSUPP; }

__weak void mlppp_bl_input(ifd_t *, struct mbuf *m) { drop(m); }
__weak void mfr_bl_input(ifd_t *, struct mbuf *m) { drop(m); }
__weak int mfr_bl_iflconfig(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **) { return EOPNOTSUPP; }
__weak int mfr_bl_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) { return EOPNOTSUPP; }
__weak void mlfr_bl_input(ifd_t *, struct mbuf *m) { drop(m); }
__weak bool is_mlfr_lsrha_link(const ifl_t *ifl) { return ifl != nullptr && ifl == mlfr_lsrha_cfg89c_link; }

__weak void tdm_input(ifd_t *, struct mbuf *m) { drop(m); }
__weak int tdm_iflconfig(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **) { return EOPNOTSUPP; }
__weak int tdm_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) { return EOPNOTSUPP; }
__weak void sul_ifd_free(ifd_t *ifd) {
  note("sul_ifd_free", ifd);
  ifd->ifd_sul = nullptr;
}

}  // extern "C"
