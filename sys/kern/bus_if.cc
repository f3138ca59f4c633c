// Descriptors and defaults of the bus interface.

#include "kern/bus_if.h"
#include "sys/bus.h"

extern "C" struct rman_resource *null_alloc_resource(device_t, device_t, int, int *, uint32_t, uint32_t, uint32_t,
                                                     u_int) {
  return nullptr;
}

KOBJ_METHOD_DEFINE(bus_print_child, bus_generic_print_child);
KOBJ_METHOD_DEFINE(bus_probe_nomatch, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_read_ivar, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_write_ivar, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_child_detached, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_driver_added, bus_generic_driver_added);
KOBJ_METHOD_DEFINE(bus_add_child, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_alloc_resource, null_alloc_resource);
KOBJ_METHOD_DEFINE(bus_activate_resource, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_deactivate_resource, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_release_resource, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_setup_intr, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_teardown_intr, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_set_resource, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_get_resource, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_delete_resource, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_get_resource_list, bus_generic_get_resource_list);
KOBJ_METHOD_DEFINE(bus_child_present, bus_generic_child_present);
KOBJ_METHOD_DEFINE(bus_child_pnpinfo_str, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_child_location_str, kobj_error_method);
KOBJ_METHOD_DEFINE(bus_config_intr, bus_generic_config_intr);
