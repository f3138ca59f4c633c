// interim: label switching is not built: the MPLS family of frame-relay
// units is refused with EPFNOSUPPORT.

#include "net/if_fr.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" __weak int tag_fr_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
