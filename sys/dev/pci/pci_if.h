/*
 * Declares kobj methods through which a PCI bus acts for the functions on it. In each call dev is
 * the bus whose method table is searched and child is the function the request concerns, so a
 * driver names its parent first and itself second. Register access, bus mastering, decode enables,
 * interrupt assignment and power states all follow that shape.
 */
#pragma once
// The PCI bus interface: what a PCI bus does for the functions on it.

#include "kern/bus_if.h"

// Dispatch goes through the ops of the object passed as dev, so dev must be the bus and not the
// child.
#define PCI_OPS(dev) (((kobj_t)(dev))->ops)

// reg is a byte offset in the child's configuration space and width is a byte count.
KOBJ_METHOD_DECLARE(pci_read_config, PCI_READ_CONFIG, uint32_t, (device_t dev, device_t child, int reg, int width),
                    (dev, child, reg, width), PCI_OPS(dev))
KOBJ_METHOD_DECLARE(pci_write_config, PCI_WRITE_CONFIG, void,
                    (device_t dev, device_t child, int reg, uint32_t value, int width),
                    (dev, child, reg, value, width), PCI_OPS(dev))
KOBJ_METHOD_DECLARE(pci_enable_busmaster, PCI_ENABLE_BUSMASTER, int, (device_t dev, device_t child), (dev, child),
                    PCI_OPS(dev))
KOBJ_METHOD_DECLARE(pci_disable_busmaster, PCI_DISABLE_BUSMASTER, int, (device_t dev, device_t child),
                    (dev, child), PCI_OPS(dev))
KOBJ_METHOD_DECLARE(pci_enable_io, PCI_ENABLE_IO, int, (device_t dev, device_t child, int space),
                    (dev, child, space), PCI_OPS(dev))
KOBJ_METHOD_DECLARE(pci_disable_io, PCI_DISABLE_IO, int, (device_t dev, device_t child, int space),
                    (dev, child, space), PCI_OPS(dev))
// The IRQ the bridge routes the child's pin to, or 255.
KOBJ_METHOD_DECLARE(pci_assign_interrupt, PCI_ASSIGN_INTERRUPT, int, (device_t dev, device_t child), (dev, child),
                    PCI_OPS(dev))
KOBJ_METHOD_DECLARE(pci_get_powerstate, PCI_GET_POWERSTATE, int, (device_t dev, device_t child), (dev, child),
                    PCI_OPS(dev))
KOBJ_METHOD_DECLARE(pci_set_powerstate, PCI_SET_POWERSTATE, int, (device_t dev, device_t child, int state),
                    (dev, child, state), PCI_OPS(dev))
