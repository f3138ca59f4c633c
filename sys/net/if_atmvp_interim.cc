// interim: the management unit is not built: the ILMI VC of the
// management unit is not removed with its path's F4 VC.

#include "net/if_atm.h"
#include "sys/cdefs.h"

extern "C" {
__weak void atm_ilmivc_delete(ifd_t *, ifl_t *) {}
}
