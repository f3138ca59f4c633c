// interim: the multilink and logical tunnel
// layers are not built. No unit of theirs is of a
// cross-connect kind or a multilink LSRHA link; the status, flag and item handlers change nothing and accept
// what they are given. Each layer replaces its weak definitions here.

#include "net/if_link_cfg89b_interim.h"

extern "C" {
__weak int lt_ifl_ccc_status_change(ifl_t *, uint32_t) { return 0; }
}
