// The BMC as a PCI function: a device known by its identifier, whose
// interface SMBIOS names, or any function of the IPMI class, whose
// programming interface says KCS or SMIC.

#include "dev/ipmi/ipmivars.h"

#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/rman.h"
#include "sys/systm.h"

// Attaches a BMC found on the PCI bus through two drivers that share map_bar, alloc_irq and
// finish. The first matches this table and takes the interface type and register spacing from
// SMBIOS; the second matches the class code, takes the type from the programming interface and
// works out KCS spacing by probing. Both map the registers, run the KCS or SMIC attach and end in
// finish, which calls ipmi_attach or releases what was allocated. The table ends at vendor 0 and
// is also walked by the ISA attachment, which stands aside for a device listed here.
extern "C" const struct ipmi_ident ipmi_identifiers[] = {
    {0x1028, 0x000d, "Dell PE2650 SMIC interface"},
    {0, 0, nullptr},
};

namespace {

constexpr int kBar0 = 0x10;
constexpr int kGenericPriority = -100;  // below a driver that knows the device
constexpr uint8_t kClassSerialBus = 0x0c, kSubclassIpmi = 0x07;
constexpr uint8_t kProgifSmic = 0, kProgifKcs = 1, kProgifBt = 2;

const char *ipmi_pci_match(uint16_t vendor, uint16_t device) {
  for (const ipmi_ident *id = ipmi_identifiers; id->vendor != 0; id++)
    if (id->vendor == vendor && id->device == device) return id->desc;
  return nullptr;
}

// BAR 0x10 as I/O ports when its bit 0 is set, else memory.
bool map_bar(device_t dev, struct ipmi_softc *sc) {
  uint32_t bar = pci_read_config(dev, kBar0, 4);
  sc->ipmi_io_type = (bar & 1) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
  sc->ipmi_io_rid = kBar0;
  int rid = kBar0;
  sc->ipmi_io_res[0] = bus_alloc_resource(dev, sc->ipmi_io_type, &rid, 0, ~0u, 1, RF_ACTIVE);
  return sc->ipmi_io_res[0] != nullptr;
}

// Failure is not reported: ipmi_irq_res is then null and the attach carries on.
void alloc_irq(device_t dev, struct ipmi_softc *sc) {
  sc->ipmi_irq_rid = 0;
  sc->ipmi_irq_res = bus_alloc_resource(dev, SYS_RES_IRQ, &sc->ipmi_irq_rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
}

// Takes the result of the interface attach: ipmi_attach runs only if that was 0, and an error from
// either one releases the resources before it is returned.
int finish(device_t dev, struct ipmi_softc *sc, int error) {
  if (error == 0) error = ipmi_attach(dev);
  if (error != 0) ipmi_release_resources(dev);
  (void)sc;
  return error;
}

// --- By identifier ---------------------------------------------------------------------------

int ipmi_pci_probe(device_t dev) {
  // Once a controller is attached, both PCI probes refuse further devices.
  if (ipmi_attached) return ENXIO;
  const char *desc = ipmi_pci_match(pci_get_vendor(dev), pci_get_device(dev));
  if (desc == nullptr) return ENXIO;
  device_set_desc(dev, desc);
  // Returning 0 outranks the -100 of ipmi2_pci_probe, so a listed device that also has the IPMI
  // class goes to this driver.
  return 0;
}

int ipmi_pci_attach(device_t dev) {
  auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
  sc->ipmi_dev = dev;
  struct ipmi_info info;
  // A match on the identifier does not tell how to talk to the device; without an SMBIOS record
  // there is no interface type and the attach fails.
  if (!ipmi_smbios_identify(&info)) return ENXIO;
  const char *mode;
  switch (info.iface_type) {
    case KCS_MODE: mode = "KCS"; break;
    case SMIC_MODE: mode = "SMIC"; break;
    case BT_MODE: device_printf(dev, "BT mode is unsupported\n"); return ENXIO;
    default: device_printf(dev, "No IPMI interface found\n"); return ENXIO;
  }
  device_printf(dev, "%s mode found at %s 0x%jx alignment 0x%x on %s\n", mode, info.io_mode ? "io" : "mem",
                static_cast<uintmax_t>(info.address), info.offset, device_get_nameunit(device_get_parent(dev)));
  // The spacing must be in place before the KCS or SMIC attach below touches a register.
  sc->ipmi_io_spacing = static_cast<int>(info.offset);
  if (!map_bar(dev, sc)) {
    device_printf(dev, "couldn't configure pci io res\n");
    return ENXIO;
  }
  alloc_irq(dev, sc);
  int error = info.iface_type == KCS_MODE ? ipmi_kcs_attach(sc) : ipmi_smic_attach(sc);
  return finish(dev, sc, error);
}

const kobj_method_entry ipmi_pci_methods[] = {KOBJMETHOD(device_probe, ipmi_pci_probe),
                                              KOBJMETHOD(device_attach, ipmi_pci_attach),
                                              KOBJMETHOD(device_detach, ipmi_detach), KOBJMETHOD_END};
driver_t ipmi_pci_driver = {"ipmi", ipmi_pci_methods, sizeof(struct ipmi_softc), nullptr, 0, nullptr};

// --- By class --------------------------------------------------------------------------------

int ipmi2_pci_probe(device_t dev) {
  if (ipmi_attached) return ENXIO;
  // Both the class and the subclass must match, as the serial bus class also covers devices such
  // as USB controllers.
  if (pci_get_class(dev) != kClassSerialBus || pci_get_subclass(dev) != kSubclassIpmi) return ENXIO;
  device_set_desc(dev, "IPMI System Interface");
  return kGenericPriority;
}

int ipmi2_pci_attach(device_t dev) {
  auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
  sc->ipmi_dev = dev;
  uint8_t progif = pci_get_progif(dev);
  // The programming interface is checked before the BAR is mapped, so these early returns have
  // nothing to release.
  if (progif == kProgifBt) {
    device_printf(dev, "BT interface unsupported\n");
    return ENXIO;
  }
  if (progif != kProgifKcs && progif != kProgifSmic) {
    device_printf(dev, "Unsupported interface: %d\n", progif);
    return ENXIO;
  }
  if (!map_bar(dev, sc)) {
    device_printf(dev, "couldn't map ports/memory\n");
    return ENXIO;
  }
  int error;
  if (progif == kProgifKcs) {
    device_printf(dev, "using KSC interface\n");
    // The class code says nothing about register spacing, so it is probed here, with the BAR
    // already mapped and before ipmi_kcs_attach reads the status.
    if (!ipmi_kcs_probe_align(sc)) {
      device_printf(dev, "Unable to determine alignment\n");
      ipmi_release_resources(dev);
      return ENXIO;
    }
    error = ipmi_kcs_attach(sc);
  } else {
    device_printf(dev, "using SMIC interface\n");
    sc->ipmi_io_spacing = 1;
    error = ipmi_smic_attach(sc);
  }
  // This runs even when the interface attach failed; finish then releases the interrupt together
  // with the registers.
  alloc_irq(dev, sc);
  return finish(dev, sc, error);
}

const kobj_method_entry ipmi2_pci_methods[] = {KOBJMETHOD(device_probe, ipmi2_pci_probe),
                                               KOBJMETHOD(device_attach, ipmi2_pci_attach),
                                               KOBJMETHOD(device_detach, ipmi_detach), KOBJMETHOD_END};
driver_t ipmi2_pci_driver = {"ipmi", ipmi2_pci_methods, sizeof(struct ipmi_softc), nullptr, 0, nullptr};

}  // namespace

// Both drivers are named ipmi and share ipmi_devclass, so their devices draw unit numbers from one
// sequence.
DRIVER_MODULE(ipmi_pci, pci, ipmi_pci_driver, ipmi_devclass, nullptr, nullptr);
DRIVER_MODULE(ipmi2_pci, pci, ipmi2_pci_driver, ipmi_devclass, nullptr, nullptr);
