// interim: the ISO and cross-connect families of frame-relay units are not
// built; their requests are refused with EPFNOSUPPORT.

#include "net/if_fr.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak int iso_fr_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) { return EPFNOSUPPORT; }
__weak int ccc_fr_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) { return EPFNOSUPPORT; }
}
