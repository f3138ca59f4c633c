#pragma once
// interim: the PCI bus interface, as far as the machine layer's drivers
// use it; the PCI bus code replaces it.
//
// Configuration access to a child of a PCI bus.

#include "kern/bus_if.h"

#define PCI_OPS(dev) (((kobj_t)(dev))->ops)

KOBJ_METHOD_DECLARE(pci_read_config, PCI_READ_CONFIG, uint32_t, (device_t dev, device_t child, int reg, int width),
                    (dev, child, reg, width), PCI_OPS(dev))
KOBJ_METHOD_DECLARE(pci_write_config, PCI_WRITE_CONFIG, void,
                    (device_t dev, device_t child, int reg, uint32_t value, int width),
                    (dev, child, reg, value, width), PCI_OPS(dev))
