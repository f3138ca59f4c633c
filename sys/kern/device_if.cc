// Descriptors and defaults of the device interface.

#include "kern/device_if.h"
#include "sys/errno.h"

extern "C" int null_shutdown(device_t) { return 0; }
extern "C" int null_suspend(device_t) { return 0; }
extern "C" int null_resume(device_t) { return 0; }
extern "C" int null_quiesce(device_t) { return EOPNOTSUPP; }

KOBJ_METHOD_DEFINE(device_probe, kobj_error_method);
KOBJ_METHOD_DEFINE(device_identify, kobj_error_method);
KOBJ_METHOD_DEFINE(device_attach, kobj_error_method);
KOBJ_METHOD_DEFINE(device_detach, kobj_error_method);
KOBJ_METHOD_DEFINE(device_shutdown, null_shutdown);
KOBJ_METHOD_DEFINE(device_suspend, null_suspend);
KOBJ_METHOD_DEFINE(device_resume, null_resume);
KOBJ_METHOD_DEFINE(device_quiesce, null_quiesce);
