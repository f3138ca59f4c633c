// interim: cross-connect and translational cross-connect over Ethernet units are not built; the families are refused (and the translational one has no information).

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" __weak int ccc_ether_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *) {
  return EPFNOSUPPORT;
}
extern "C" __weak int tcc_ether_iffconfig(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *) {
  return EPFNOSUPPORT;
}
extern "C" __weak int tcc_ether_iffinfo(int, iff_t *, struct ifd_devinfo_buf *, struct if_idx_obj *) { return 0; }
