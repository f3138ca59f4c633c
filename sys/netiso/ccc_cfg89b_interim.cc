// interim: circuit cross-connect over PPP is not built: no unit is a CCC
// unit and a circuit status changes nothing. The cross-connect layer
// replaces these weak definitions.

#include "net/if_link_cfg89b_interim.h"

extern "C" {
__weak bool ccc_ppp_ifl_is_ccc(ifl_t *) { return false; }
__weak int ccc_ppp_ifl_ccc_status_change(ifd_t *, ifl_t *, uint32_t) { return 0; }
}
