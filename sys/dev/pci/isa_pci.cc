// The PCI-ISA bridge: it claims the bridges (also those that report a
// wrong subclass) so that the ISA bus attaches below them, and hands the
// board's watchdog the bridge through which it reaches the chipset's timer.

#include "dev/pci/pci_isab.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "isa/isavar.h"
#include "platform/qrv_watchdog.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/systm.h"

device_t bios_dev;

namespace {

// Bridges accepted whatever subclass they report (device << 16 | vendor).
constexpr uint32_t kIsaBridges[] = {
    0x00001078, 0x00011033, 0x00061004, 0x00081039, 0x002c1033, 0x003b1033, 0x01001078, 0x02001166,
    0x04848086, 0x05861106, 0x05961106, 0x06861106, 0x122e8086, 0x153310b9, 0x154310b9, 0x24108086,
    0x24208086, 0x24408086, 0x70008086, 0x71108086, 0x71988086, 0x886a1060, 0xc7001045,
};

// The chipsets whose watchdog timer and GPIO blocks the board code
// reaches through their LPC bridge.
constexpr uint32_t kBoardBridges[] = {0x24408086, 0x24808086, 0x24c08086, 0x24d08086,
                                      0x25a18086, 0x26408086, 0x71108086};

template <size_t N>
bool listed(const uint32_t (&ids)[N], uint32_t id) {
  for (uint32_t v : ids)
    if (v == id) return true;
  return false;
}

// Records the bridge and re-arms the watchdog with the interval last set,
// which moves the chipset-timer boards onto their timer.
void config_bios(device_t dev) {
  bios_dev = dev;
  if (dogreset != nullptr) dogreset(-1);
}

int isab_probe(device_t dev) {
  uint32_t id = pci_get_devid(dev);
  bool matched = false;
  if (pci_get_class(dev) == PCIC_BRIDGE && pci_get_subclass(dev) == PCIS_BRIDGE_ISA) {
    matched = true;
  } else if (listed(kIsaBridges, id)) {
    matched = true;
    if (bootverbose) printf("PCI-ISA bridge with incorrect subclass 0x%x\n", pci_get_subclass(dev));
  }
  // The hand-over comes before any driver attaches.
  if (listed(kBoardBridges, id)) config_bios(dev);
  if (!matched) return ENXIO;
  device_set_desc(dev, "PCI-ISA bridge");
  return -10000;
}

const kobj_method_entry isab_methods[] = {
    KOBJMETHOD(device_probe, isab_probe),
    KOBJMETHOD(device_attach, isab_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD_END,
};
devclass_t isab_devclass;

}  // namespace

DEFINE_CLASS_0(isab, isab_driver, isab_methods, 0);

DRIVER_MODULE(isab, pci, isab_driver, isab_devclass, nullptr, nullptr);
