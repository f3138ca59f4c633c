// interim: the logical tunnel layer is not built: a cross-connect status
// change of one of its units changes nothing. That layer replaces the weak
// definition here.

#include "net/if_link_cfg89b_interim.h"

extern "C" {
__weak int lt_ifl_ccc_status_change(ifl_t *, uint32_t) { return 0; }
}
