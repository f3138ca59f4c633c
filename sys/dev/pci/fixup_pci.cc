// Chipset registers repaired when the bus probes the function; the driver
// never attaches.

#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// The 82440FX (Natoma) host bridge: bit 15 of register 0x50 must be set on
// a uniprocessor.
void fixwsc_natoma(device_t dev) {
  uint32_t pmccfg = pci_read_config(dev, 0x50, 2);
  if (!(pmccfg & 0x8000)) {
    printf("Correcting Natoma config for non-SMP\n");
    pci_write_config(dev, 0x50, pmccfg | 0x8000, 2);
  }
}

int fixup_pci_probe(device_t dev) {
  if (pci_get_devid(dev) == 0x12378086) fixwsc_natoma(dev);
  return ENXIO;
}

const kobj_method_entry fixup_pci_methods[] = {
    KOBJMETHOD(device_probe, fixup_pci_probe),
    KOBJMETHOD(device_attach, bus_generic_attach),
    KOBJMETHOD_END,
};
devclass_t fixup_pci_devclass;

}  // namespace

DEFINE_CLASS_0(fixup_pci, fixup_pci_driver, fixup_pci_methods, 0);

DRIVER_MODULE(fixup_pci, pci, fixup_pci_driver, fixup_pci_devclass, nullptr, nullptr);
