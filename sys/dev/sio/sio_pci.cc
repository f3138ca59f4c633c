// Serial ports and modems on PCI and CardBus functions: which functions
// are 16550 ports, which base register holds the UART, and the unit a
// port takes so that the ports the hints configure keep their numbers.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

#include "dev/pci/pcivar.h"
#include "dev/sio/siovar.h"

namespace {

struct pci_sio_id {
  uint32_t id;  // device << 16 | vendor; 0 ends the table
  const char *desc;
  int rid;  // the configuration register of the UART's base register
};

constexpr pci_sio_id pci_ids[] = {
    {0x100812B9, "3COM PCI FaxModem", 0x10},
    {0x2000131F, "CyberSerial (1-port) 16550", 0x10},
    {0x01101407, "Koutech IOFLEX-2S PCI Dual Port Serial", 0x10},
    {0x01111407, "Koutech IOFLEX-2S PCI Dual Port Serial", 0x10},
    {0x048011C1, "Lucent kermit based PCI Modem", 0x14},
    {0x95211415, "Oxford Semiconductor PCI Dual Port Serial", 0x10},
    {0x7101135E, "SeaLevel Ultra 530.PCI Single Port Serial", 0x18},
    {0x0000151F, "SmartLink 5634PCV SurfRider", 0x10},
    {0x0103115D, "Xircom Cardbus modem", 0x10},
    {0x432214E4, "Broadcom 802.11g/GPRS CardBus (Serial)", 0x10},
    {0x01C0135C, "Quatech SSCLP-200/300", 0x18},
    {0x00000000, nullptr, 0},
};

const pci_sio_id *lookup(device_t dev) {
  const uint32_t id = pci_get_devid(dev);
  for (const pci_sio_id *p = pci_ids; p->id != 0; p++)
    if (p->id == id) return p;
  return nullptr;
}

// The ports the hints number from 0 up keep their units: a function found
// on PCI first takes the first free unit above them.
void sio_pci_kludge_unit(device_t dev) {
  int hinted = 0;
  for (int port; resource_int_value("sio", hinted, "port", &port) == 0 && port > 0;) hinted++;
  if (device_get_unit(dev) >= hinted) return;
  devclass_t dc = device_get_devclass(dev);
  int unit = hinted;
  while (devclass_get_device(dc, unit) != nullptr) unit++;
  device_printf(dev, "moving to sio%d\n", unit);
  if (int err = device_set_unit(dev, unit)) device_printf(dev, "error moving device %d\n", err);
}

int sio_pci_probe(device_t dev) {
  const pci_sio_id *p = lookup(dev);
  if (p == nullptr) return ENXIO;
  device_set_desc(dev, p->desc);
  return sioprobe(dev, p->rid, 0, 0);
}

int sio_pci_attach(device_t dev) {
  const pci_sio_id *p = lookup(dev);
  if (p == nullptr) return ENXIO;
  sio_pci_kludge_unit(dev);
  return sioattach(dev, p->rid, 0);
}

const struct kobj_method_entry sio_pci_methods[] = {
    KOBJMETHOD(device_probe, sio_pci_probe),
    KOBJMETHOD(device_attach, sio_pci_attach),
    KOBJMETHOD(device_detach, siodetach),
    KOBJMETHOD_END,
};

devclass_t sio_pci_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(sio, sio_pci_driver, sio_pci_methods, 0);
}
DRIVER_MODULE(sio, pci, sio_pci_driver, sio_pci_devclass, nullptr, nullptr);
DRIVER_MODULE(sio, cardbus, sio_pci_driver, sio_pci_devclass, nullptr, nullptr);
