#pragma once
// The device interface: the methods every driver implements, in descriptor
// order. Defaults are in device_if.cc.

#include "sys/kobj.h"

typedef struct device *device_t;
typedef struct kobj_class driver_t;

KOBJ_METHOD_DECLARE(device_probe, DEVICE_PROBE, int, (device_t dev), (dev), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(device_identify, DEVICE_IDENTIFY, void, (driver_t * driver, device_t parent),
                    (driver, parent), driver->ops)
KOBJ_METHOD_DECLARE(device_attach, DEVICE_ATTACH, int, (device_t dev), (dev), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(device_detach, DEVICE_DETACH, int, (device_t dev), (dev), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(device_shutdown, DEVICE_SHUTDOWN, int, (device_t dev), (dev), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(device_suspend, DEVICE_SUSPEND, int, (device_t dev), (dev), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(device_resume, DEVICE_RESUME, int, (device_t dev), (dev), ((kobj_t)dev)->ops)
KOBJ_METHOD_DECLARE(device_quiesce, DEVICE_QUIESCE, int, (device_t dev), (dev), ((kobj_t)dev)->ops)

__BEGIN_DECLS
int null_shutdown(device_t dev);
int null_suspend(device_t dev);
int null_resume(device_t dev);
int null_quiesce(device_t dev);
__END_DECLS
