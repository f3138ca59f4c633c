// interim: descriptors and defaults of the PCI bus and PCI bridge
// interfaces as far as the machine layer uses them; the PCI bus code
// replaces them.

#include "dev/pci/pci_if.h"
#include "dev/pci/pcib_if.h"
#include "dev/pci/pcireg.h"
#include "sys/bus.h"
#include "sys/errno.h"

namespace {
int no_slots(device_t) { return 0; }
uint32_t no_config(device_t, int, int, int, int, int) { return 0xffffffff; }
void no_config_write(device_t, int, int, int, int, uint32_t, int) {}
int no_route(device_t, device_t, int) { return PCI_INVALID_IRQ; }
uint32_t no_child_config(device_t, device_t, int, int) { return 0xffffffff; }
void no_child_config_write(device_t, device_t, int, uint32_t, int) {}
}  // namespace

KOBJ_METHOD_DEFINE(pcib_maxslots, static_cast<pcib_maxslots_t *>(no_slots));
KOBJ_METHOD_DEFINE(pcib_read_config, static_cast<pcib_read_config_t *>(no_config));
KOBJ_METHOD_DEFINE(pcib_write_config, static_cast<pcib_write_config_t *>(no_config_write));
KOBJ_METHOD_DEFINE(pcib_route_interrupt, static_cast<pcib_route_interrupt_t *>(no_route));
KOBJ_METHOD_DEFINE(pci_read_config, static_cast<pci_read_config_t *>(no_child_config));
KOBJ_METHOD_DEFINE(pci_write_config, static_cast<pci_write_config_t *>(no_child_config_write));
