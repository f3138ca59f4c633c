// Descriptors and defaults of the PCI bus and PCI bridge interfaces.

#include "dev/pci/pci_if.h"
#include "dev/pci/pcib_if.h"
#include "dev/pci/pcireg.h"
#include "sys/bus.h"
#include "sys/errno.h"

namespace {
// Supplies the fallbacks that run when a bridge or bus driver leaves an interface method out. They
// touch no hardware: reads look like an empty slot, writes vanish, and requests for a service
// report failure or an invalid interrupt. The definitions below tie each one to its method
// descriptor.
int no_slots(device_t) { return 0; }
// All ones is what a read from an absent function returns, so scanning code finds nothing here.
uint32_t no_config(device_t, int, int, int, int, int) { return 0xffffffff; }
void no_config_write(device_t, int, int, int, int, uint32_t, int) {}
uint32_t no_child_config(device_t, device_t, int, int) { return 0xffffffff; }
void no_child_config_write(device_t, device_t, int, uint32_t, int) {}
int no_busmaster(device_t, device_t) { return ENXIO; }
int no_io(device_t, device_t, int) { return ENXIO; }
int no_interrupt(device_t, device_t) { return PCI_INVALID_IRQ; }
// Zero stands for D0, full power, which fits a bus that cannot change power states.
int always_d0(device_t, device_t) { return 0; }
int no_powerstate(device_t, device_t, int) { return EOPNOTSUPP; }
}  // namespace

// A bridge that routes no interrupts.
extern "C" int null_route_interrupt(device_t, device_t, int) { return PCI_INVALID_IRQ; }

// The static_cast makes the compiler reject a default whose signature differs from the method's
// type.
KOBJ_METHOD_DEFINE(pcib_maxslots, static_cast<pcib_maxslots_t *>(no_slots));
KOBJ_METHOD_DEFINE(pcib_read_config, static_cast<pcib_read_config_t *>(no_config));
KOBJ_METHOD_DEFINE(pcib_write_config, static_cast<pcib_write_config_t *>(no_config_write));
KOBJ_METHOD_DEFINE(pcib_route_interrupt, static_cast<pcib_route_interrupt_t *>(null_route_interrupt));
KOBJ_METHOD_DEFINE(pci_read_config, static_cast<pci_read_config_t *>(no_child_config));
KOBJ_METHOD_DEFINE(pci_write_config, static_cast<pci_write_config_t *>(no_child_config_write));
KOBJ_METHOD_DEFINE(pci_enable_busmaster, static_cast<pci_enable_busmaster_t *>(no_busmaster));
KOBJ_METHOD_DEFINE(pci_disable_busmaster, static_cast<pci_disable_busmaster_t *>(no_busmaster));
KOBJ_METHOD_DEFINE(pci_enable_io, static_cast<pci_enable_io_t *>(no_io));
KOBJ_METHOD_DEFINE(pci_disable_io, static_cast<pci_disable_io_t *>(no_io));
KOBJ_METHOD_DEFINE(pci_assign_interrupt, static_cast<pci_assign_interrupt_t *>(no_interrupt));
KOBJ_METHOD_DEFINE(pci_get_powerstate, static_cast<pci_get_powerstate_t *>(always_d0));
KOBJ_METHOD_DEFINE(pci_set_powerstate, static_cast<pci_set_powerstate_t *>(no_powerstate));
