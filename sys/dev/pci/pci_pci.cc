// interim: the generic PCI-PCI bridge methods (bus numbers and decoded
// windows, the secondary bus, resource clipping to the windows and
// configuration access forwarded upstream) that the machine layer's
// bridge drivers list in their method tables. The PCI bus code replaces
// this file with its own bridge driver.

#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/param.h"
#include "sys/errno.h"
#include "sys/rman.h"
#include "sys/systm.h"

extern "C" int pcib_attach(device_t dev) {
  auto *sc = static_cast<struct pcib_softc *>(device_get_softc(dev));
  sc->dev = dev;
  sc->command = pci_read_config(dev, PCIR_COMMAND, 2);
  sc->pribus = static_cast<uint8_t>(pci_read_config(dev, PCIR_PRIBUS_1, 1));
  sc->secbus = static_cast<uint8_t>(pci_read_config(dev, PCIR_SECBUS_1, 1));
  sc->subbus = static_cast<uint8_t>(pci_read_config(dev, PCIR_SUBBUS_1, 1));
  uint32_t iolow = pci_read_config(dev, PCIR_IOBASEL_1, 1);
  uint32_t iohigh = pci_read_config(dev, PCIR_IOLIMITL_1, 1);
  sc->iobase = (iolow & 0xf0) << 8;
  sc->iolimit = ((iohigh & 0xf0) << 8) | 0xfff;
  if ((iolow & 0x0f) == 1) {  // 32-bit I/O addressing
    sc->iobase |= pci_read_config(dev, PCIR_IOBASEH_1, 2) << 16;
    sc->iolimit |= pci_read_config(dev, PCIR_IOLIMITH_1, 2) << 16;
  }
  sc->membase = (pci_read_config(dev, PCIR_MEMBASE_1, 2) & 0xfff0) << 16;
  sc->memlimit = ((pci_read_config(dev, PCIR_MEMLIMIT_1, 2) & 0xfff0) << 16) | 0xfffff;
  if (sc->secbus != 0) {
    (void)device_add_child(dev, "pci", sc->secbus);
    return bus_generic_attach(dev);
  }
  return 0;
}

extern "C" int pcib_read_ivar(device_t dev, device_t, int which, uintptr_t *result) {
  if (which != PCIB_IVAR_BUS) return ENOENT;
  *result = static_cast<struct pcib_softc *>(device_get_softc(dev))->secbus;
  return 0;
}

extern "C" int pcib_write_ivar(device_t dev, device_t, int which, uintptr_t value) {
  if (which != PCIB_IVAR_BUS) return ENOENT;
  static_cast<struct pcib_softc *>(device_get_softc(dev))->secbus = static_cast<uint8_t>(value);
  return 0;
}

// Requests of children are held to the windows the bridge decodes.
extern "C" struct rman_resource *pcib_alloc_resource(device_t dev, device_t child, int type, int *rid,
                                                     uint32_t start, uint32_t end, uint32_t count, u_int flags) {
  auto *sc = static_cast<struct pcib_softc *>(device_get_softc(dev));
  if (type == SYS_RES_IOPORT || type == SYS_RES_MEMORY) {
    bool io = type == SYS_RES_IOPORT;
    uint32_t base = io ? sc->iobase : sc->membase, limit = io ? sc->iolimit : sc->memlimit;
    bool open = start == 0 && end == 0xffffffff;
    if (open) {
      start = base;
      end = limit;
    }
    if (base > limit || start < base || end > limit) {
      device_printf(dev, "device %s requested unsupported %s range 0x%x-0x%x (decoding 0x%x-0x%x)\n",
                    device_get_nameunit(child), io ? "I/O" : "memory", start, end, base, limit);
      return nullptr;
    }
  }
  return bus_generic_alloc_resource(dev, child, type, rid, start, end, count, flags);
}

extern "C" int pcib_maxslots(device_t) { return PCI_SLOTMAX; }

// The bridge sits on a PCI bus, whose parent is the bridge above it.
extern "C" uint32_t pcib_read_config(device_t dev, int b, int s, int f, int reg, int width) {
  return PCIB_READ_CONFIG(device_get_parent(device_get_parent(dev)), b, s, f, reg, width);
}

extern "C" void pcib_write_config(device_t dev, int b, int s, int f, int reg, uint32_t val, int width) {
  PCIB_WRITE_CONFIG(device_get_parent(device_get_parent(dev)), b, s, f, reg, val, width);
}
