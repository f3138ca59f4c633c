// interim: the PPP, user-space PPP and multilink layers are not built: no
// unit has call-control blocks or multilink membership (the PPP state of
// units: if_sppp_interim.cc).

#include "net/if_ppp.h"

extern "C" {
__weak const uint8_t *ppp_ifl_call_control(ifl_t *) { return nullptr; }
__weak const uint8_t *ifl_call_control(ifl_t *) { return nullptr; }
__weak bool uppp_iff_info_present(ifl_t *) { return false; }
__weak int uppp_iff_info(ifl_t *, struct ifd_devinfo_buf *) { return 0; }
__weak bool is_ml_link_ifl(ifl_t *) { return false; }
__weak int ml_iffinfo(ifl_t *, struct ifd_devinfo_buf *, struct if_idx_obj *) { return 0; }
// No PPP address change is ever in progress.
__weak int ppp_addr_change_context(void) { return 0; }
}
