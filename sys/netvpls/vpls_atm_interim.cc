// interim: the VPLS family of ATM units is not built: its requests are
// refused.
#include "net/if_atm.h"
#include "sys/errno.h"
extern "C" {
__weak int vpls_atm_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t) {
  return EPFNOSUPPORT;
}
}
