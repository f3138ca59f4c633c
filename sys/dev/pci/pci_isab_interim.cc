// interim: the PCI-ISA bridge driver (claiming bridges, adding the ISA bus)
// is not here yet; this probe only records the bridge whose chipset carries
// the board's watchdog timer and hands the watchdog over to it.

#include "dev/pci/pci_isab.h"

#include "dev/pci/pcivar.h"
#include "platform/qrv_watchdog.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/systm.h"

device_t bios_dev;

namespace {

// Bridges whose chipset has the watchdog timer (device << 16 | vendor).
constexpr uint32_t kWatchdogBridges[] = {0x24408086, 0x24808086, 0x24C08086, 0x24D08086,
                                         0x25A18086, 0x26408086, 0x71108086};

// Records the bridge and re-arms the watchdog with the interval last set,
// which moves the chipset-timer boards onto their timer.
void config_bios(device_t dev) {
  bios_dev = dev;
  if (dogreset != nullptr) dogreset(-1);
}

int isab_probe(device_t dev) {
  uint32_t id = pci_get_devid(dev);
  for (uint32_t w : kWatchdogBridges)
    if (w == id) config_bios(dev);
  return ENXIO;
}

const kobj_method_entry isab_methods[] = {KOBJMETHOD(device_probe, isab_probe), KOBJMETHOD_END};
driver_t isab_driver = {"isab", isab_methods, 0, nullptr, 0, nullptr};
devclass_t isab_devclass;

}  // namespace

DRIVER_MODULE(isab, pci, isab_driver, isab_devclass, nullptr, nullptr);
