#pragma once
// The ISA interface: what PnP enumerators and drivers ask of the ISA bus
// beyond the bus interface.

#include "kern/bus_if.h"

struct isa_pnp_config;
struct isa_pnp_id;
typedef void isa_config_cb(void *arg, struct isa_pnp_config *config, int enable);

#define ISA_OPS(bus) (((kobj_t)(bus))->ops)

KOBJ_METHOD_DECLARE(isa_add_config, ISA_ADD_CONFIG, int,
                    (device_t bus, device_t child, int priority, struct isa_pnp_config *config),
                    (bus, child, priority, config), ISA_OPS(bus))
KOBJ_METHOD_DECLARE(isa_set_config_callback, ISA_SET_CONFIG_CALLBACK, void,
                    (device_t bus, device_t child, isa_config_cb *fn, void *arg), (bus, child, fn, arg),
                    ISA_OPS(bus))
KOBJ_METHOD_DECLARE(isa_pnp_probe, ISA_PNP_PROBE, int, (device_t bus, device_t child, struct isa_pnp_id *ids),
                    (bus, child, ids), ISA_OPS(bus))
