// interim: PPPoE sessions are not built yet; a unit has no PPPoE sessions
// to remove.

#include "net/if_var.h"
#include "sys/cdefs.h"

extern "C" {

__weak void pppoe_delete_uifl(ifl_t *) {}

}  // extern "C"
