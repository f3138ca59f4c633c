// interim: the media layer's per-device option lists are not built; no
// device's media list holds an option.

#include "netpfe/if_pfe_media.h"

#include "sys/errno.h"

extern "C" {

__weak int if_pfe_media_get_config_opt_value(const void *, int, int, uint32_t *) { return ENOENT; }

}  // extern "C"
