// interim: units keep no VPLS data yet (VPLS is not built): no unit has a
// routing instance to flood in.

#include "netvpls/vpls_flood.h"

#include "sys/errno.h"

extern "C" __weak bool vpls_ifl_has_data(const struct ifl *) { return false; }

extern "C" __weak int vpls_ifl_flood_instance(const struct ifl *, struct vpls_flood_instance *) { return ENOENT; }
