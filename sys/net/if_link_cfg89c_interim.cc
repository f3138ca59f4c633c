// interim: the multilink layer does not tell which frame-relay links are
// LSRHA links; a unit is one only when a test says so.

#include "net/if_link_cfg89c_interim.h"

extern "C" {

const ifl_t *mlfr_lsrha_cfg89c_link;

__weak bool is_mlfr_lsrha_link(const ifl_t *ifl) { return ifl != nullptr && ifl == mlfr_lsrha_cfg89c_link; }

}  // extern "C"
