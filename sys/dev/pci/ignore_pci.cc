// Functions that no driver may touch: claimed, quietly.

#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/param.h"

namespace {

int ignore_pci_probe(device_t dev) {
  switch (pci_get_devid(dev)) {
    case 0x10001042:  // an IDE controller whose driver must not attach
      device_set_desc(dev, "ignored");
      device_quiet(dev);
      return -10000;
    default:
      return ENXIO;
  }
}

const kobj_method_entry ignore_pci_methods[] = {
    KOBJMETHOD(device_probe, ignore_pci_probe),
    KOBJMETHOD(device_attach, bus_generic_attach),
    KOBJMETHOD_END,
};
devclass_t ignore_pci_devclass;

}  // namespace

DEFINE_CLASS_0(ignore_pci, ignore_pci_driver, ignore_pci_methods, 0);

DRIVER_MODULE(ignore_pci, pci, ignore_pci_driver, ignore_pci_devclass, nullptr, nullptr);
