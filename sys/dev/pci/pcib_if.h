#pragma once
// What a PCI bridge does for the buses below it: slot count,
// configuration access on behalf of its buses, interrupt routing.

#include "kern/bus_if.h"

#define PCIB_OPS(dev) (((kobj_t)(dev))->ops)

KOBJ_METHOD_DECLARE(pcib_maxslots, PCIB_MAXSLOTS, int, (device_t dev), (dev), PCIB_OPS(dev))
KOBJ_METHOD_DECLARE(pcib_read_config, PCIB_READ_CONFIG, uint32_t,
                    (device_t dev, int bus, int slot, int func, int reg, int width),
                    (dev, bus, slot, func, reg, width), PCIB_OPS(dev))
KOBJ_METHOD_DECLARE(pcib_write_config, PCIB_WRITE_CONFIG, void,
                    (device_t dev, int bus, int slot, int func, int reg, uint32_t value, int width),
                    (dev, bus, slot, func, reg, value, width), PCIB_OPS(dev))
// pin is 1 (INTA#) to 4 (INTD#); the result is an IRQ or 255 (none).
// Bridges without routing get null_route_interrupt.
KOBJ_METHOD_DECLARE(pcib_route_interrupt, PCIB_ROUTE_INTERRUPT, int, (device_t pcib, device_t dev, int pin),
                    (pcib, dev, pin), PCIB_OPS(pcib))

__BEGIN_DECLS
int null_route_interrupt(device_t pcib, device_t dev, int pin);
__END_DECLS
