#pragma once
// interim: the least PCI bus (enumeration of functions and their instance
// variables, configuration access, interrupt routing at enumeration); the
// PCI bus code replaces it.

#include "sys/bus.h"
#include "dev/pci/pci_if.h"
#include "dev/pci/pcib_if.h"

// Instance variables of a child of a PCI bus.
enum pci_device_ivars {
  PCI_IVAR_SUBVENDOR = 0,
  PCI_IVAR_SUBDEVICE = 1,
  PCI_IVAR_VENDOR = 2,
  PCI_IVAR_DEVICE = 3,
  PCI_IVAR_DEVID = 4,  // device << 16 | vendor
  PCI_IVAR_CLASS = 5,
  PCI_IVAR_SUBCLASS = 6,
  PCI_IVAR_PROGIF = 7,
  PCI_IVAR_REVID = 8,
  PCI_IVAR_INTPIN = 9,
  PCI_IVAR_IRQ = 10,
  PCI_IVAR_BUS = 11,
  PCI_IVAR_SLOT = 12,
  PCI_IVAR_FUNCTION = 13,
};

// What the bus keeps of each function it found.
struct pci_devinfo {
  struct resource_list resources;
  uint8_t bus, slot, func;
  uint8_t hdrtype;
  uint16_t vendor, device, subvendor, subdevice;
  uint8_t baseclass, subclass, progif, revid;
  uint8_t intpin;  // 1-4, 0 none
  uint8_t intline; // the routed IRQ, 255 none
};

SYSCTL_DECL(_hw_pci);

__BEGIN_DECLS
extern driver_t pci_driver;
extern devclass_t pci_devclass;
__END_DECLS

inline uintptr_t pci_ivar(device_t dev, int index) {
  uintptr_t v = 0;
  (void)BUS_READ_IVAR(device_get_parent(dev), dev, index, &v);
  return v;
}
inline uint32_t pci_get_devid(device_t dev) { return static_cast<uint32_t>(pci_ivar(dev, PCI_IVAR_DEVID)); }
inline uint16_t pci_get_vendor(device_t dev) { return static_cast<uint16_t>(pci_ivar(dev, PCI_IVAR_VENDOR)); }
inline uint16_t pci_get_device(device_t dev) { return static_cast<uint16_t>(pci_ivar(dev, PCI_IVAR_DEVICE)); }
inline uint8_t pci_get_class(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_CLASS)); }
inline uint8_t pci_get_subclass(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_SUBCLASS)); }
inline uint8_t pci_get_progif(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_PROGIF)); }
inline uint8_t pci_get_intpin(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_INTPIN)); }
inline uint8_t pci_get_irq(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_IRQ)); }
inline uint8_t pci_get_bus(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_BUS)); }
inline uint8_t pci_get_slot(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_SLOT)); }
inline uint8_t pci_get_function(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_FUNCTION)); }

inline uint32_t pci_read_config(device_t dev, int reg, int width) {
  return PCI_READ_CONFIG(device_get_parent(dev), dev, reg, width);
}
inline void pci_write_config(device_t dev, int reg, uint32_t value, int width) {
  PCI_WRITE_CONFIG(device_get_parent(dev), dev, reg, value, width);
}
