#pragma once
// The power interface: what a card bus asks of its socket controller to
// power the socket up for a card and down again.

#include "sys/bus.h"
#include "sys/kobj.h"

#define POWER_OPS(dev) (((kobj_t)(dev))->ops)

KOBJ_METHOD_DECLARE(power_enable_socket, POWER_ENABLE_SOCKET, int, (device_t dev, device_t child), (dev, child),
                    POWER_OPS(dev))
KOBJ_METHOD_DECLARE(power_disable_socket, POWER_DISABLE_SOCKET, int, (device_t dev, device_t child), (dev, child),
                    POWER_OPS(dev))
