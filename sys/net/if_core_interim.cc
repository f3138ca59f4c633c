// interim: what the core of the interface layer calls of modules that are
// not built yet. Each definition is weak and gives way to its module:
// dialer state and default filters.

#include "net/if_var_calls.h"
#include "sys/errno.h"

extern "C" {

__weak bool is_dialer_connected(ifl_t *) { return false; }
__weak uint8_t *dflt_get_filter_info(ifl_t *) { return nullptr; }
__weak void dflt_add_to_list(uint32_t) {}
__weak void dflt_remove_from_list(uint32_t) {}

}  // extern "C"
