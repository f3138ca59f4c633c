// interim: the least PCI bus: it finds the functions behind its bridge,
// gives each a child with the PCI instance variables, routes the pin of
// each function that uses one through the bridge, records the I/O windows
// the firmware assigned to their base registers, and passes configuration
// access, resources and interrupts on. Drivers, memory windows, windows
// the firmware left unassigned and power management come with the PCI bus
// code, which replaces this file.

#include "dev/pci/pcivar.h"
#include "dev/pci/pcireg.h"
#include "sys/param.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_PCIDEV, "pcidev", "PCI functions");

devclass_t pci_devclass;

SYSCTL_NODE(_hw, OID_AUTO, pci, CTLFLAG_RD, nullptr, "PCI bus tuning parameters");

namespace {

device_t bridge_of(device_t pcibus) { return device_get_parent(pcibus); }

uint32_t cfg_read(device_t pcibus, int b, int s, int f, int reg, int width) {
  return PCIB_READ_CONFIG(bridge_of(pcibus), b, s, f, reg, width);
}

int pci_probe(device_t dev) {
  device_set_desc(dev, "PCI bus");
  return -1000;
}

// The routed IRQ of a function's pin: the bridge's answer, else what the
// firmware left in the interrupt line register.
void pci_assign_interrupt(device_t dev, device_t child, struct pci_devinfo *dinfo) {
  int irq = PCIB_ROUTE_INTERRUPT(bridge_of(dev), child, dinfo->intpin);
  if (!PCI_INTERRUPT_VALID(irq) || irq == 0) irq = dinfo->intline;
  if (!PCI_INTERRUPT_VALID(irq) || irq == 0) return;
  dinfo->intline = static_cast<uint8_t>(irq);
  PCIB_WRITE_CONFIG(bridge_of(dev), dinfo->bus, dinfo->slot, dinfo->func, PCIR_INTLINE, static_cast<uint32_t>(irq),
                    1);
  resource_list_add(&dinfo->resources, SYS_RES_IRQ, 0, static_cast<uint32_t>(irq), static_cast<uint32_t>(irq), 1);
}

// The I/O window of the base register at reg as the firmware assigned it:
// the register is sized by writing all ones with I/O decoding off, then
// restored. A memory register, one that decodes nothing or one without a
// base (unassigned) gives no window.
void pci_add_io_window(device_t dev, struct pci_devinfo *dinfo, int reg) {
  int b = dinfo->bus, s = dinfo->slot, f = dinfo->func;
  uint32_t old = cfg_read(dev, b, s, f, reg, 4);
  if ((old & PCIM_BAR_IO) == 0) return;
  uint32_t cmd = cfg_read(dev, b, s, f, PCIR_COMMAND, 2);
  PCIB_WRITE_CONFIG(bridge_of(dev), b, s, f, PCIR_COMMAND, cmd & ~PCIM_CMD_PORTEN, 2);
  PCIB_WRITE_CONFIG(bridge_of(dev), b, s, f, reg, 0xffffffffu, 4);
  uint32_t mask = cfg_read(dev, b, s, f, reg, 4) & ~PCIM_BAR_IO_FLAGS;
  PCIB_WRITE_CONFIG(bridge_of(dev), b, s, f, reg, old, 4);
  PCIB_WRITE_CONFIG(bridge_of(dev), b, s, f, PCIR_COMMAND, cmd, 2);
  if ((mask & 0xffff) == 0) return;
  if ((mask & 0xffff0000u) == 0) mask |= 0xffff0000u;  // 16-bit decoders wire the upper half to 0
  uint32_t size = ~mask + 1, base = old & ~PCIM_BAR_IO_FLAGS;
  if (base == 0) return;
  resource_list_add(&dinfo->resources, SYS_RES_IOPORT, reg, base, base + size - 1, size);
}

void pci_add_function(device_t dev, int b, int s, int f, uint32_t id) {
  auto *dinfo = static_cast<struct pci_devinfo *>(malloc(sizeof(struct pci_devinfo), M_PCIDEV, M_WAITOK | M_ZERO));
  resource_list_init(&dinfo->resources);
  dinfo->bus = static_cast<uint8_t>(b);
  dinfo->slot = static_cast<uint8_t>(s);
  dinfo->func = static_cast<uint8_t>(f);
  dinfo->vendor = static_cast<uint16_t>(id);
  dinfo->device = static_cast<uint16_t>(id >> 16);
  dinfo->hdrtype = static_cast<uint8_t>(cfg_read(dev, b, s, f, PCIR_HDRTYPE, 1) & PCIM_HDRTYPE);
  dinfo->baseclass = static_cast<uint8_t>(cfg_read(dev, b, s, f, PCIR_CLASS, 1));
  dinfo->subclass = static_cast<uint8_t>(cfg_read(dev, b, s, f, PCIR_SUBCLASS, 1));
  dinfo->progif = static_cast<uint8_t>(cfg_read(dev, b, s, f, PCIR_PROGIF, 1));
  dinfo->revid = static_cast<uint8_t>(cfg_read(dev, b, s, f, PCIR_REVID, 1));
  if (dinfo->hdrtype == 0) {
    dinfo->subvendor = static_cast<uint16_t>(cfg_read(dev, b, s, f, PCIR_SUBVEND_0, 2));
    dinfo->subdevice = static_cast<uint16_t>(cfg_read(dev, b, s, f, PCIR_SUBDEV_0, 2));
    for (int reg = PCIR_BAR(0); reg <= PCIR_BAR(PCI_MAXBARS_0 - 1); reg += 4) pci_add_io_window(dev, dinfo, reg);
  }
  dinfo->intpin = static_cast<uint8_t>(cfg_read(dev, b, s, f, PCIR_INTPIN, 1));
  dinfo->intline = static_cast<uint8_t>(cfg_read(dev, b, s, f, PCIR_INTLINE, 1));
  device_t child = device_add_child(dev, nullptr, -1);
  if (child == nullptr) {
    resource_list_free(&dinfo->resources);
    free(dinfo, M_PCIDEV);
    return;
  }
  device_set_ivars(child, dinfo);
  if (dinfo->intpin >= 1 && dinfo->intpin <= 4) pci_assign_interrupt(dev, child, dinfo);
}

int pci_attach(device_t dev) {
  uintptr_t busno = 0;
  (void)BUS_READ_IVAR(bridge_of(dev), dev, 0, &busno);
  int b = static_cast<int>(busno);
  int maxslots = PCIB_MAXSLOTS(bridge_of(dev));
  for (int s = 0; s <= maxslots; s++) {
    uint32_t hdr = cfg_read(dev, b, s, 0, PCIR_HDRTYPE, 1);
    if ((hdr & PCIM_HDRTYPE) > 2) continue;
    int maxfunc = (hdr & PCIM_MFDEV) ? PCI_FUNCMAX : 0;
    for (int f = 0; f <= maxfunc; f++) {
      uint32_t id = cfg_read(dev, b, s, f, PCIR_DEVVENDOR, 4);
      if (id == 0xffffffff || (id & 0xffff) == 0xffff) continue;
      pci_add_function(dev, b, s, f, id);
    }
  }
  return bus_generic_attach(dev);
}

int pci_detach(device_t dev) {
  int error = bus_generic_detach(dev);
  if (error != 0) return error;
  device_t *kids;
  int n;
  if (device_get_children(dev, &kids, &n) != 0) return 0;
  for (int i = 0; i < n; i++) {
    auto *dinfo = static_cast<struct pci_devinfo *>(device_get_ivars(kids[i]));
    if (device_delete_child(dev, kids[i]) == 0 && dinfo != nullptr) {
      resource_list_free(&dinfo->resources);
      free(dinfo, M_PCIDEV);
    }
  }
  free(kids, M_TEMP);
  return 0;
}

int pci_read_ivar(device_t dev, device_t child, int which, uintptr_t *result) {
  auto *d = static_cast<struct pci_devinfo *>(device_get_ivars(child));
  if (d == nullptr) return ENOENT;
  switch (which) {
    case PCI_IVAR_SUBVENDOR: *result = d->subvendor; break;
    case PCI_IVAR_SUBDEVICE: *result = d->subdevice; break;
    case PCI_IVAR_VENDOR: *result = d->vendor; break;
    case PCI_IVAR_DEVICE: *result = d->device; break;
    case PCI_IVAR_DEVID: *result = static_cast<uint32_t>(d->device) << 16 | d->vendor; break;
    case PCI_IVAR_CLASS: *result = d->baseclass; break;
    case PCI_IVAR_SUBCLASS: *result = d->subclass; break;
    case PCI_IVAR_PROGIF: *result = d->progif; break;
    case PCI_IVAR_REVID: *result = d->revid; break;
    case PCI_IVAR_INTPIN: *result = d->intpin; break;
    case PCI_IVAR_IRQ: *result = d->intline; break;
    case PCI_IVAR_BUS: *result = d->bus; break;
    case PCI_IVAR_SLOT: *result = d->slot; break;
    case PCI_IVAR_FUNCTION: *result = d->func; break;
    default: return ENOENT;
  }
  return 0;
}

int pci_write_ivar(device_t dev, device_t child, int which, uintptr_t value) {
  auto *d = static_cast<struct pci_devinfo *>(device_get_ivars(child));
  if (d == nullptr) return ENOENT;
  if (which == PCI_IVAR_IRQ) {
    d->intline = static_cast<uint8_t>(value);
    return 0;
  }
  switch (which) {
    case PCI_IVAR_SUBVENDOR: case PCI_IVAR_SUBDEVICE: case PCI_IVAR_VENDOR: case PCI_IVAR_DEVICE:
    case PCI_IVAR_DEVID: case PCI_IVAR_CLASS: case PCI_IVAR_SUBCLASS: case PCI_IVAR_PROGIF:
    case PCI_IVAR_REVID: case PCI_IVAR_INTPIN: case PCI_IVAR_BUS: case PCI_IVAR_SLOT:
    case PCI_IVAR_FUNCTION:
      return EINVAL;  // read-only
    default:
      return ENOENT;
  }
}

int pci_print_child(device_t dev, device_t child) {
  auto *d = static_cast<struct pci_devinfo *>(device_get_ivars(child));
  int n = bus_print_child_header(dev, child);
  n += resource_list_print_type(&d->resources, "port", SYS_RES_IOPORT, "%#lx");
  n += resource_list_print_type(&d->resources, "irq", SYS_RES_IRQ, "%ld");
  n += printf(" at device %d.%d", d->slot, d->func);
  n += bus_print_child_footer(dev, child);
  return n;
}

void pci_probe_nomatch(device_t dev, device_t child) {
  if (!bootverbose) return;
  auto *d = static_cast<struct pci_devinfo *>(device_get_ivars(child));
  device_printf(dev, "<vendor=0x%04x, dev=0x%04x, class=%02x-%02x-%02x> at device %d.%d (no driver attached)\n",
                d->vendor, d->device, d->baseclass, d->subclass, d->progif, d->slot, d->func);
}

struct resource_list *pci_get_resource_list(device_t dev, device_t child) {
  auto *d = static_cast<struct pci_devinfo *>(device_get_ivars(child));
  return d != nullptr ? &d->resources : nullptr;
}

struct rman_resource *pci_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
                                         uint32_t end, uint32_t count, u_int flags) {
  if (device_get_parent(child) != dev)
    return BUS_ALLOC_RESOURCE(device_get_parent(dev), child, type, rid, start, end, count, flags);
  return resource_list_alloc(pci_get_resource_list(dev, child), dev, child, type, rid, start, end, count, flags);
}

int pci_release_resource(device_t dev, device_t child, int type, int rid, struct rman_resource *r) {
  if (device_get_parent(child) != dev) return BUS_RELEASE_RESOURCE(device_get_parent(dev), child, type, rid, r);
  return resource_list_release(pci_get_resource_list(dev, child), dev, child, type, rid, r);
}

uint32_t pci_read_config_method(device_t dev, device_t child, int reg, int width) {
  auto *d = static_cast<struct pci_devinfo *>(device_get_ivars(child));
  return PCIB_READ_CONFIG(bridge_of(dev), d->bus, d->slot, d->func, reg, width);
}

void pci_write_config_method(device_t dev, device_t child, int reg, uint32_t value, int width) {
  auto *d = static_cast<struct pci_devinfo *>(device_get_ivars(child));
  PCIB_WRITE_CONFIG(bridge_of(dev), d->bus, d->slot, d->func, reg, value, width);
}

const struct kobj_method_entry pci_methods[] = {
    KOBJMETHOD(device_probe, pci_probe),
    KOBJMETHOD(device_attach, pci_attach),
    KOBJMETHOD(device_detach, pci_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, pci_print_child),
    KOBJMETHOD(bus_probe_nomatch, pci_probe_nomatch),
    KOBJMETHOD(bus_read_ivar, pci_read_ivar),
    KOBJMETHOD(bus_write_ivar, pci_write_ivar),
    KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
    KOBJMETHOD(bus_get_resource_list, pci_get_resource_list),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
    KOBJMETHOD(bus_alloc_resource, pci_alloc_resource),
    KOBJMETHOD(bus_release_resource, pci_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(pci_read_config, pci_read_config_method),
    KOBJMETHOD(pci_write_config, pci_write_config_method),
    KOBJMETHOD_END,
};

}  // namespace

DEFINE_CLASS_0(pci, pci_driver, pci_methods, 0);
DRIVER_MODULE(pci, pcib, pci_driver, pci_devclass, nullptr, nullptr);
