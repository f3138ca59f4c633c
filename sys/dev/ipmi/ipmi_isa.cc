// The BMC on the ISA bus: a child added when the firmware names a KCS or
// SMIC interface, attached with the registers SMBIOS gives.

#include "dev/ipmi/ipmivars.h"

#include "isa/isavar.h"
#include "machine/pci_cfgreg.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

// The PCI function that carries a known BMC interface of its own.
bool pci_function_known() {
  // Register 0 of bus 0, slot 4, function 2 comes back as one 32-bit word, vendor in the low half
  // and device in the high half. For example, 0x000d1028 splits into vendor 0x1028 and device
  // 0x000d, which matches an entry in ipmi_identifiers.
  uint32_t id = pci_cfgregread(0, 4, 2, 0, 4);
  for (const ipmi_ident *known = ipmi_identifiers; known->vendor != 0; known++)
    if ((id & 0xffff) == known->vendor && id >> 16 == known->device) return true;
  return false;
}

void ipmi_isa_identify(driver_t *, device_t parent) {
  struct ipmi_info info;
  // For SSIF the SMBIOS address is an SMBus slave address, not a register address, so there is
  // nothing to attach on the ISA bus.
  if (!ipmi_smbios_identify(&info) || info.iface_type == SSIF_MODE) return;
  // A child from an earlier identify pass is not added twice, and a BMC that has a known PCI
  // function is left to the PCI driver.
  if (device_find_child(parent, "ipmi", -1) != nullptr || pci_function_known()) return;
  (void)BUS_ADD_CHILD(parent, 0, "ipmi", -1);
}

int ipmi_isa_probe(device_t dev) {
  // A nonzero logical ID belongs to a device enumerated by ISA plug and play; the child added by
  // ipmi_isa_identify has none.
  if (isa_get_logicalid(dev) != 0) return ENXIO;
  device_set_desc(dev, "IPMI System Interface");
  return 0;
}

int ipmi_isa_attach(device_t dev) {
  auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
  struct ipmi_info info;
  if (!ipmi_smbios_identify(&info)) return ENXIO;
  if (ipmi_attached) return EBUSY;

  int count;
  const char *mode;
  switch (info.iface_type) {
    case KCS_MODE: count = 2, mode = "KCS"; break;
    case SMIC_MODE: count = 3, mode = "SMIC"; break;
    case BT_MODE: device_printf(dev, "BT mode is unsupported\n"); return ENXIO;
    default: return ENXIO;
  }
  sc->ipmi_dev = dev;
  sc->ipmi_io_type = info.io_mode ? SYS_RES_IOPORT : SYS_RES_MEMORY;
  sc->ipmi_io_spacing = static_cast<int>(info.offset);
  device_printf(dev, "%s mode found at %s 0x%jx alignment 0x%x on %s\n", mode, info.io_mode ? "io" : "mem",
                static_cast<uintmax_t>(info.address), info.offset, device_get_nameunit(device_get_parent(dev)));
  auto start = static_cast<uint32_t>(info.address);
  bool ok = true;
  // Registers one byte apart fit in a single range. Wider spacing takes a one-byte resource per
  // register, with the register index as rid: KCS at 0xca2 with spacing 4 claims 0xca2 and 0xca6
  // and leaves the bytes between them free for others.
  if (info.offset == 1) {
    int rid = 0;
    sc->ipmi_io_res[0] =
        bus_alloc_resource(dev, sc->ipmi_io_type, &rid, start, start + static_cast<uint32_t>(count) - 1,
                           static_cast<uint32_t>(count), RF_ACTIVE);
    ok = sc->ipmi_io_res[0] != nullptr;
  } else {
    for (int i = 0; i < count && ok; i++) {
      int rid = i;
      uint32_t at = start + static_cast<uint32_t>(i) * info.offset;
      sc->ipmi_io_res[i] = bus_alloc_resource(dev, sc->ipmi_io_type, &rid, at, at, 1, RF_ACTIVE);
      ok = sc->ipmi_io_res[i] != nullptr;
    }
  }
  if (!ok) {
    device_printf(dev, "couldn't configure I/O resource\n");
    ipmi_release_resources(dev);
    return ENXIO;
  }
  // An irq of 0 means SMBIOS gave no usable one. The allocation result is not checked, so a
  // refused interrupt does not stop the attach.
  if (info.irq != 0) {
    sc->ipmi_irq_rid = 0;
    sc->ipmi_irq_res = bus_alloc_resource(dev, SYS_RES_IRQ, &sc->ipmi_irq_rid, info.irq, info.irq, 1,
                                          RF_SHAREABLE | RF_ACTIVE);
  }
  int error = info.iface_type == KCS_MODE ? ipmi_kcs_attach(sc) : ipmi_smic_attach(sc);
  if (error == 0) error = ipmi_attach(dev);
  if (error != 0) ipmi_release_resources(dev);
  return error;
}

const kobj_method_entry ipmi_isa_methods[] = {
    KOBJMETHOD(device_identify, ipmi_isa_identify), KOBJMETHOD(device_probe, ipmi_isa_probe),
    KOBJMETHOD(device_attach, ipmi_isa_attach), KOBJMETHOD(device_detach, ipmi_detach), KOBJMETHOD_END};

driver_t ipmi_isa_driver = {"ipmi", ipmi_isa_methods, sizeof(struct ipmi_softc), nullptr, 0, nullptr};

}  // namespace

DRIVER_MODULE(ipmi_isa, isa, ipmi_isa_driver, ipmi_devclass, nullptr, nullptr);
