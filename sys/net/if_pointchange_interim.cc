// What point changes need of the filter messages.
// interim: the routing-socket filter messages, which own the applied-filter
// lists of devices and units, are not built yet: an applied-filter item is
// accepted and the list left as it is. They replace this weak definition.

#include "net/if_pointchange.h"

extern "C" __weak void dfw_update_apply_info(void **, const struct rts_msg_info *) {}
