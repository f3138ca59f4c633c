// Descriptors and defaults of the ISA interface.

#include "isa/isa_if.h"
#include "sys/bus.h"
#include "sys/errno.h"

namespace {
// Backs the three ISA methods with defaults for a class that lacks its own: adding a configuration
// or probing ids fails with ENXIO, and setting a callback does nothing.
int isa_null_add_config(device_t, device_t, int, struct isa_pnp_config *) { return ENXIO; }
void isa_null_set_config_callback(device_t, device_t, isa_config_cb *, void *) {}
int isa_null_pnp_probe(device_t, device_t, struct isa_pnp_id *) { return ENXIO; }
}  // namespace

KOBJ_METHOD_DEFINE(isa_add_config, isa_null_add_config);
KOBJ_METHOD_DEFINE(isa_set_config_callback, isa_null_set_config_callback);
KOBJ_METHOD_DEFINE(isa_pnp_probe, isa_null_pnp_probe);
