// The PCI bridges whose interrupt routing the MP table answers: the host
// bridge on the legacy bus and PCI-PCI bridges to buses the table lists.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"

#include "dev/pci/pcib_if.h"
#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/mptable.h"
#include "machine/nexusvar.h"
#include "machine/pci_cfgreg.h"

namespace {

// Supplies two bridge drivers that send pcib_route_interrupt to mptable_pci_route_interrupt and
// take their other operations from the legacy, pcib and generic bus routines. Newbus calls a probe
// first and the attach routine after it, both through the method tables. A probe claims a bridge
// only when mptable_pci_probe_table returns 0 for the bus below it, so a bridge on a bus without a
// table entry is left to other drivers.
constexpr int kPciClassBridge = 0x06, kPciSubclassPciPci = 0x04;
constexpr int kSecondaryBus = 0x19;

// Without working PCI configuration access there is nothing to drive, so that is checked before
// the table. Returning 0 is the strongest bid in newbus: no other driver can outbid it.
int mptable_hostb_probe(device_t dev) {
  if (pci_cfgregopen() == 0) return ENXIO;
  if (mptable_pci_probe_table(legacy_get_pcibus(dev)) != 0) return ENXIO;
  device_set_desc(dev, "MPTable Host-PCI bridge");
  return 0;
}

// The child's unit number is the PCI bus number, so the bridge for bus 2 gets pci2. The child must
// be added before bus_generic_attach, which probes and attaches the children present.
int mptable_hostb_attach(device_t dev) {
  (void)device_add_child(dev, "pci", legacy_get_pcibus(dev));
  return bus_generic_attach(dev);
}

const struct kobj_method_entry mptable_hostb_methods[] = {
    KOBJMETHOD(device_probe, mptable_hostb_probe),
    KOBJMETHOD(device_attach, mptable_hostb_attach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_read_ivar, legacy_pcib_read_ivar),
    KOBJMETHOD(bus_write_ivar, legacy_pcib_write_ivar),
    KOBJMETHOD(bus_alloc_resource, legacy_pcib_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(pcib_maxslots, legacy_pcib_maxslots),
    KOBJMETHOD(pcib_read_config, legacy_pcib_read_config),
    KOBJMETHOD(pcib_write_config, legacy_pcib_write_config),
    KOBJMETHOD(pcib_route_interrupt, mptable_pci_route_interrupt),
    KOBJMETHOD_END,
};

int mptable_pcib_probe(device_t dev) {
  if (pci_get_class(dev) != kPciClassBridge || pci_get_subclass(dev) != kPciSubclassPciPci) return ENXIO;
  // The secondary bus register exists only in the header of a PCI-PCI bridge, so the class test
  // has to come first.
  int bus = static_cast<int>(pci_read_config(dev, kSecondaryBus, 1));
  // Zero is the register's value before a bus number has been assigned, and bus 0 cannot lie
  // behind a PCI-PCI bridge.
  if (bus == 0) return ENXIO;
  if (mptable_pci_probe_table(bus) != 0) return ENXIO;
  device_set_desc(dev, "MPTable PCI-PCI bridge");
  // A negative value is a weaker bid than 0, so a driver that returns a higher value for the same
  // bridge wins.
  return -1000;
}

const struct kobj_method_entry mptable_pcib_methods[] = {
    KOBJMETHOD(device_probe, mptable_pcib_probe),
    KOBJMETHOD(device_attach, pcib_attach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
    KOBJMETHOD(bus_read_ivar, pcib_read_ivar),
    KOBJMETHOD(bus_write_ivar, pcib_write_ivar),
    KOBJMETHOD(bus_alloc_resource, pcib_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(pcib_maxslots, pcib_maxslots),
    KOBJMETHOD(pcib_read_config, pcib_read_config),
    KOBJMETHOD(pcib_write_config, pcib_write_config),
    KOBJMETHOD(pcib_route_interrupt, mptable_pci_route_interrupt),
    KOBJMETHOD_END,
};

devclass_t mptable_hostb_devclass, mptable_pcib_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(pcib, mptable_hostb_driver, mptable_hostb_methods, 1);
// pcib_attach and the pcib accessors keep their state in the softc, so its size must be that of
// pcib_state. The host bridge keeps none and asks for one byte.
DEFINE_CLASS_0(pcib, mptable_pcib_driver, mptable_pcib_methods, sizeof(struct pcib_state));
}
DRIVER_MODULE(mptable_pcib, legacy, mptable_hostb_driver, mptable_hostb_devclass, nullptr, nullptr);
// Both modules have the same name; the parent bus, legacy or pci, tells them apart.
DRIVER_MODULE(mptable_pcib, pci, mptable_pcib_driver, mptable_pcib_devclass, nullptr, nullptr);
