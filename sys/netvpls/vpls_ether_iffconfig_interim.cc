// interim: the VPLS family over Ethernet units is not built; the family is refused and has no information.

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" __weak int vpls_ether_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *) {
  return EPFNOSUPPORT;
}
// No unit carries the family, so it has no information.
extern "C" __weak int vpls_ether_iffinfo(int, iff_t *, struct ifd_devinfo_buf *, struct if_idx_obj *) { return 0; }
