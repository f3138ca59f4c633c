#pragma once
// The bus interface: what a bus does for its children, in descriptor order.
// Defaults are in bus_if.cc.

#include "kern/device_if.h"

struct rman_resource;
struct resource_list;
typedef void driver_intr_t(void *);

#define BUS_OPS(bus) (((kobj_t)(bus))->ops)

KOBJ_METHOD_DECLARE(bus_print_child, BUS_PRINT_CHILD, int, (device_t bus, device_t child), (bus, child),
                    BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_probe_nomatch, BUS_PROBE_NOMATCH, void, (device_t bus, device_t child), (bus, child),
                    BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_read_ivar, BUS_READ_IVAR, int, (device_t bus, device_t child, int index, uintptr_t *result),
                    (bus, child, index, result), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_write_ivar, BUS_WRITE_IVAR, int, (device_t bus, device_t child, int index, uintptr_t value),
                    (bus, child, index, value), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_child_detached, BUS_CHILD_DETACHED, void, (device_t bus, device_t child), (bus, child),
                    BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_driver_added, BUS_DRIVER_ADDED, void, (device_t bus, driver_t * driver), (bus, driver),
                    BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_add_child, BUS_ADD_CHILD, device_t, (device_t bus, int order, const char *name, int unit),
                    (bus, order, name, unit), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_alloc_resource, BUS_ALLOC_RESOURCE, struct rman_resource *,
                    (device_t bus, device_t child, int type, int *rid, uint32_t start, uint32_t end, uint32_t count,
                     u_int flags),
                    (bus, child, type, rid, start, end, count, flags), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_activate_resource, BUS_ACTIVATE_RESOURCE, int,
                    (device_t bus, device_t child, int type, int rid, struct rman_resource *r),
                    (bus, child, type, rid, r), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_deactivate_resource, BUS_DEACTIVATE_RESOURCE, int,
                    (device_t bus, device_t child, int type, int rid, struct rman_resource *r),
                    (bus, child, type, rid, r), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_release_resource, BUS_RELEASE_RESOURCE, int,
                    (device_t bus, device_t child, int type, int rid, struct rman_resource *r),
                    (bus, child, type, rid, r), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_setup_intr, BUS_SETUP_INTR, int,
                    (device_t bus, device_t child, struct rman_resource *irq, int flags, driver_intr_t *intr,
                     void *arg, void **cookiep),
                    (bus, child, irq, flags, intr, arg, cookiep), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_teardown_intr, BUS_TEARDOWN_INTR, int,
                    (device_t bus, device_t child, struct rman_resource *irq, void *cookie),
                    (bus, child, irq, cookie), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_set_resource, BUS_SET_RESOURCE, int,
                    (device_t bus, device_t child, int type, int rid, uint32_t start, uint32_t count),
                    (bus, child, type, rid, start, count), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_get_resource, BUS_GET_RESOURCE, int,
                    (device_t bus, device_t child, int type, int rid, uint32_t *startp, uint32_t *countp),
                    (bus, child, type, rid, startp, countp), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_delete_resource, BUS_DELETE_RESOURCE, void,
                    (device_t bus, device_t child, int type, int rid), (bus, child, type, rid), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_get_resource_list, BUS_GET_RESOURCE_LIST, struct resource_list *,
                    (device_t bus, device_t child), (bus, child), BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_child_present, BUS_CHILD_PRESENT, int, (device_t bus, device_t child), (bus, child),
                    BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_child_pnpinfo_str, BUS_CHILD_PNPINFO_STR, int,
                    (device_t bus, device_t child, char *buf, size_t buflen), (bus, child, buf, buflen),
                    BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_child_location_str, BUS_CHILD_LOCATION_STR, int,
                    (device_t bus, device_t child, char *buf, size_t buflen), (bus, child, buf, buflen),
                    BUS_OPS(bus))
KOBJ_METHOD_DECLARE(bus_config_intr, BUS_CONFIG_INTR, int, (device_t bus, int irq, int trig, int pol),
                    (bus, irq, trig, pol), BUS_OPS(bus))

__BEGIN_DECLS
struct rman_resource *null_alloc_resource(device_t bus, device_t child, int type, int *rid, uint32_t start,
                                          uint32_t end, uint32_t count, u_int flags);
__END_DECLS
