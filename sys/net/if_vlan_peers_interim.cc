// interim: the LLC2 unit options and PPPoE sessions are not built yet. An
// LLC2 unit is an ordinary unit with a zeroed 2880-byte option block after
// it and is not counted per device, its options never differ, and a unit
// has no PPPoE sessions to remove.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"

extern "C" {

__weak ifl_t *create_llc2_ifl(ifd_t *) {
  constexpr size_t kOptionBlock = 2880;
  return static_cast<ifl_t *>(malloc(sizeof(ifl_t) + kOptionBlock, M_IFLOGICAL, M_NOWAIT | M_ZERO));
}

__weak int decr_llc2_ifl_count(ifd_t *) { return 0; }

__weak int if_llc2_diff_iflconfig_tlv(ifd_t *, ifl_t *, struct ifd_devinfo_buf *, int *changed) {
  *changed = 0;
  return 0;
}

__weak void pppoe_delete_uifl(ifl_t *) {}

}  // extern "C"
