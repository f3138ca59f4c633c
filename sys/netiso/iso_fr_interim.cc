// interim: the cross-connect family of frame-relay units is not built; its
// requests are refused with EPFNOSUPPORT.

#include "net/if_fr.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {
__weak int ccc_fr_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) { return EPFNOSUPPORT; }
}
