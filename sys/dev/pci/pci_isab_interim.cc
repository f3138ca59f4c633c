// interim: the PCI-ISA bridge driver (claiming every PCI-ISA bridge and
// adding the ISA bus behind it) is not here yet; this one claims only the
// LPC bridges of the chipsets whose watchdog timer and GPIO blocks the
// board code drives, records the bridge and hands the watchdog over to it.
// The ISA bus stays on the motherboard.

#include "dev/pci/pci_isab.h"

#include "dev/pci/pcivar.h"
#include "platform/qrv_watchdog.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/systm.h"

device_t bios_dev;

namespace {

// The chipsets' LPC bridges (device << 16 | vendor): the watchdog's
// chipset timers and the GPIO chip tables both find their bridge here.
constexpr uint32_t kBoardBridges[] = {0x24408086, 0x24808086, 0x24C08086, 0x24D08086,
                                      0x25A18086, 0x26408086, 0x71108086};

// Records the bridge and re-arms the watchdog with the interval last set,
// which moves the chipset-timer boards onto their timer.
void config_bios(device_t dev) {
  bios_dev = dev;
  if (dogreset != nullptr) dogreset(-1);
}

int board_bridge_probe(device_t dev) {
  uint32_t id = pci_get_devid(dev);
  for (uint32_t b : kBoardBridges)
    if (b == id) {
      device_set_desc(dev, "PCI-ISA bridge");
      return -10000;
    }
  return ENXIO;
}

int board_bridge_attach(device_t dev) {
  config_bios(dev);
  return 0;
}

int board_bridge_detach(device_t dev) {
  if (bios_dev == dev) bios_dev = nullptr;
  return 0;
}

const kobj_method_entry isab_methods[] = {KOBJMETHOD(device_probe, board_bridge_probe),
                                          KOBJMETHOD(device_attach, board_bridge_attach),
                                          KOBJMETHOD(device_detach, board_bridge_detach), KOBJMETHOD_END};
driver_t isab_driver = {"isab", isab_methods, 0, nullptr, 0, nullptr};
devclass_t isab_devclass;

}  // namespace

DRIVER_MODULE(isab, pci, isab_driver, isab_devclass, nullptr, nullptr);
