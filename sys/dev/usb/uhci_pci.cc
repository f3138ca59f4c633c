// UHCI controllers on the PCI bus: matching by id on boards that carry
// USB, the register window and interrupt, the legacy-emulation switch, and
// the "usb" bus added as the controller's child.

#include "dev/pci/pcivar.h"
#include "dev/usb/uhcivar.h"
#include "dev/usb/usbdi.h"
#include "platform/qrv_re.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

// Newbus glue between a PCI or CardBus function and the UHCI core. Attach claims the port window
// and the interrupt, adds the usb child, installs the handlers, turns legacy emulation off, runs
// uhci_init and only then attaches the child. What it obtains is recorded in the softc along the
// way, so detach can undo a partial attach as well as a full one, and the later error paths of
// attach rely on that.
constexpr int PCI_UHCI_BASE_REG = 0x20;  // the I/O base register
constexpr int PCI_USBREV = 0x60;         // serial bus release number
constexpr int PCI_LEGSUP = 0xc0;         // legacy support
constexpr uint16_t PCI_LEGSUP_USBPIRQDEN = 0x2000;  // emulation off, interrupt to the PCI line
constexpr uint8_t PCI_CLASS_SERIALBUS = 0x0c, PCI_SUBCLASS_USB = 0x03, PCI_INTERFACE_UHCI = 0x00;
// Set once uhci_init has succeeded; detach calls uhci_detach only when it is set.
constexpr int UHCI_SCFLG_DONEINIT = 0x1;

struct uhci_pci_softc {
  // Must stay the first member: suspend and resume pass the pointer from device_get_softc straight
  // to uhci_power, which finds the controller only because both start at the same address.
  struct uhci_softc_rec sc;  // first: the controller and the bus it serves
  struct rman_resource *io_res;
  struct rman_resource *irq_res;
  void *ih;
  int flags;
};

struct id_desc {
  // Device id in the high half, vendor id in the low half: device 0x7020 of vendor 0x8086 is
  // 0x70208086.
  uint32_t id;
  const char *desc;
};
constexpr id_desc uhci_ids[] = {
    {0x70208086, "Intel 82371SB (PIIX3) USB controller"},
    {0x71128086, "Intel 82371AB/EB (PIIX4) USB controller"},
    {0x24128086, "Intel 82801AA (ICH) USB controller"},
    {0x24228086, "Intel 82801AB (ICH0) USB controller"},
    {0x24428086, "Intel 82801BA/BAM (ICH2) USB controller USB-A"},
    {0x24448086, "Intel 82801BA/BAM (ICH2) USB controller USB-B"},
    {0x24828086, "Intel 82801CA/CAM (ICH3) USB controller USB-A"},
    {0x24848086, "Intel 82801CA/CAM (ICH3) USB controller USB-B"},
    {0x24878086, "Intel 82801CA/CAM (ICH3) USB controller USB-C"},
    {0x24c28086, "Intel 82801DB (ICH4) USB controller USB-A"},
    {0x24c48086, "Intel 82801DB (ICH4) USB controller USB-B"},
    {0x24c78086, "Intel 82801DB (ICH4) USB controller USB-C"},
    {0x24d28086, "Intel 82801EB (ICH5) USB controller USB-A"},
    {0x24d48086, "Intel 82801EB (ICH5) USB controller USB-B"},
    {0x24d78086, "Intel 82801EB (ICH5) USB controller USB-C"},
    {0x24de8086, "Intel 82801EB (ICH5) USB controller USB-D"},
    {0x25a98086, "Intel 6300ESB USB controller USB-A"},
    {0x25aa8086, "Intel 6300ESB USB controller USB-B"},
    {0x26588086, "Intel 82801FB/FR/FW/FRW (ICH6) USB controller USB-A"},
    {0x26598086, "Intel 82801FB/FR/FW/FRW (ICH6) USB controller USB-B"},
    {0x265a8086, "Intel 82801FB/FR/FW/FRW (ICH6) USB controller USB-C"},
    {0x265b8086, "Intel 82801FB/FR/FW/FRW (ICH6) USB controller USB-D"},
    {0x719a8086, "Intel 82443MX USB controller"},
    {0x76028086, "Intel 82372FB/82468GX USB controller"},
    {0x30381106, "VIA 83C572 USB controller"},
};
// Controllers that report their connections: the port-2 watch is off for them.
constexpr uint32_t reporting_ids[] = {0x26888086, 0x26898086, 0x268a8086, 0x268c8086};

const char *uhci_pci_match(device_t self) {
  if (!re_has(RE_F_UHCI_ESB)) return nullptr;
  const uint32_t id = static_cast<uint32_t>(pci_get_device(self)) << 16 | pci_get_vendor(self);
  bool reporting = false;
  for (uint32_t r : reporting_ids)
    if (id == r) reporting = true;
  if (reporting) {
    // The flag is one global, so clearing it here affects every UHCI controller. A reporting id
    // skips the table and is named by the class test below.
    usb_want_missed_connections_workaround = 0;
  } else {
    for (const id_desc &e : uhci_ids)
      if (e.id == id) return e.desc;
  }
  // Fallback for ids the table lacks. The interface byte is what separates UHCI from other USB
  // host controllers of the same class and subclass.
  if (pci_get_class(self) == PCI_CLASS_SERIALBUS && pci_get_subclass(self) == PCI_SUBCLASS_USB &&
      pci_get_progif(self) == PCI_INTERFACE_UHCI)
    return "UHCI (generic) USB controller";
  return nullptr;
}

int uhci_pci_probe(device_t self) {
  const char *desc = uhci_pci_match(self);
  if (desc == nullptr) return ENXIO;
  device_set_desc(self, desc);
  // Newbus takes a negative value as a match and prefers the one nearest zero, so a driver
  // returning more than -20 wins the device.
  return -20;
}

// Judges by the flag and the non-null pointers what there is to undo, and clears each one, so a
// second call finds nothing left. Newbus hands out a zeroed softc, which keeps these tests valid
// after an early failure.
int uhci_pci_detach(device_t self) {
  auto *p = static_cast<struct uhci_pci_softc *>(device_get_softc(self));
  struct uhci_softc_rec *sc = &p->sc;
  if (p->flags & UHCI_SCFLG_DONEINIT) {
    (void)uhci_detach(sc, 0);
    p->flags &= ~UHCI_SCFLG_DONEINIT;
  }
  if (p->irq_res != nullptr && p->ih != nullptr) {
    int err = bus_teardown_intr(self, p->irq_res, p->ih);
    if (err != 0) printf("Could not tear down irq, %d\n", err);
    p->ih = nullptr;
  }
  if (sc->sc_bus.bdev != nullptr) {
    (void)device_delete_child(self, sc->sc_bus.bdev);
    sc->sc_bus.bdev = nullptr;
  }
  if (p->irq_res != nullptr) {
    (void)bus_release_resource(self, SYS_RES_IRQ, 0, p->irq_res);
    p->irq_res = nullptr;
  }
  // The port window goes last, because the steps above may still reach the controller's registers
  // through it.
  if (p->io_res != nullptr) {
    (void)bus_release_resource(self, SYS_RES_IOPORT, PCI_UHCI_BASE_REG, p->io_res);
    p->io_res = nullptr;
    sc->iot = 0;
    sc->ioh = 0;
  }
  return 0;
}

void uhci_pci_intr(void *v) { (void)uhci_intr(v); }

int uhci_pci_attach(device_t self) {
  auto *p = static_cast<struct uhci_pci_softc *>(device_get_softc(self));
  struct uhci_softc_rec *sc = &p->sc;
  sc->sc_dev = self;
  (void)pci_enable_busmaster(self);
  // For PCI the resource id of a window is the config offset of its base register; detach passes
  // the same value.
  int rid = PCI_UHCI_BASE_REG;
  p->io_res = bus_alloc_resource(self, SYS_RES_IOPORT, &rid, 0, ~0u, 1, RF_ACTIVE);
  if (p->io_res == nullptr) {
    printf("Could not map ports\n");
    return ENXIO;
  }
  sc->iot = rman_get_bustag(p->io_res);
  sc->ioh = rman_get_bushandle(p->io_res);
  // Masks the controller's interrupts before a handler exists, since firmware may have left them
  // enabled.
  uhci_write2(sc, UHCI_INTR, 0);

  rid = 0;
  p->irq_res = bus_alloc_resource(self, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
  if (p->irq_res == nullptr) {
    printf("Could not allocate irq\n");
    (void)uhci_pci_detach(self);
    return ENXIO;
  }
  // With -1 newbus picks the unit number. The child is only created here; its probe waits until
  // the controller is initialised.
  sc->sc_bus.bdev = device_add_child(self, "usb", -1);
  if (sc->sc_bus.bdev == nullptr) {
    printf("Could not add USB device\n");
    (void)uhci_pci_detach(self);
    return ENOMEM;
  }
  // The child gets its bus through the ivars, so they must be set before device_probe_and_attach.
  device_set_ivars(sc->sc_bus.bdev, &sc->sc_bus);
  device_set_desc(sc->sc_bus.bdev, device_get_desc(self));

  const uint32_t id = pci_get_devid(self);
  switch (pci_get_vendor(self)) {
    case 0x1106:
      snprintf(sc->sc_vendor, sizeof(sc->sc_vendor), "VIA");
      break;
    case 0x8086:
      snprintf(sc->sc_vendor, sizeof(sc->sc_vendor), "Intel");
      break;
    default:
      if (bootverbose) printf("(New UHCI DeviceId=0x%08x)\n", id);
      // Vendor 0x1234 becomes "(0x1234)". The root hub later returns sc_vendor as string
      // descriptor 1.
      snprintf(sc->sc_vendor, sizeof(sc->sc_vendor), "(0x%04x)", pci_get_vendor(self));
      break;
  }
  switch (pci_read_config(self, PCI_USBREV, 1)) {
    case 0x00:
      sc->sc_bus.usbrev = USBREV_PRE_1_0;
      break;
    case 0x10:
      sc->sc_bus.usbrev = USBREV_1_0;
      break;
    default:
      sc->sc_bus.usbrev = USBREV_UNKNOWN;
      break;
  }

  struct {
    int type;
    driver_intr_t *handler;
    void *arg;
    const char *name;
  } const hooks[] = {
      {INTR_TYPE_NET, uhci_intr_dummy, nullptr, "INTR_TYPE_NET"},
      {INTR_TYPE_TTY, uhci_intr_dummy, nullptr, "INTR_TYPE_TTY"},
      {INTR_TYPE_BIO, uhci_pci_intr, sc, "INTR_TYPE_BIO"},
  };
  for (const auto &h : hooks) {
    int err = bus_setup_intr(self, p->irq_res, h.type, h.handler, h.arg, &p->ih);
    if (err != 0) {
      printf("Could not setup irq for %s, err %d\n", h.name, err);
      p->ih = nullptr;
      (void)uhci_pci_detach(self);
      return ENXIO;
    }
  }

  // Writes the whole 16-bit register, so its other writable enable bits are turned off as well.
  pci_write_config(self, PCI_LEGSUP, PCI_LEGSUP_USBPIRQDEN, 2);
  usbd_status err = uhci_init(sc);
  if (err == USBD_NORMAL_COMPLETION) {
    // Set before the child is attached, so that a failing child still makes detach undo uhci_init.
    p->flags |= UHCI_SCFLG_DONEINIT;
    err = static_cast<usbd_status>(device_probe_and_attach(sc->sc_bus.bdev));
  }
  if (err != USBD_NORMAL_COMPLETION) {
    printf("USB init failed\n");
    (void)uhci_pci_detach(self);
    return EIO;
  }
  return 0;
}

int uhci_pci_suspend(device_t self) {
  // Children suspend first, while the controller still runs. If one refuses, the controller is
  // left as it was.
  int err = bus_generic_suspend(self);
  if (err != 0) return err;
  uhci_power(PWR_SUSPEND, device_get_softc(self));
  return 0;
}

int uhci_pci_resume(device_t self) {
  // The register may have lost its contents during suspend, so it is written again before the
  // controller wakes; the children resume last.
  pci_write_config(self, PCI_LEGSUP, PCI_LEGSUP_USBPIRQDEN, 2);
  uhci_power(PWR_RESUME, device_get_softc(self));
  (void)bus_generic_resume(self);
  return 0;
}

const kobj_method_entry uhci_pci_methods[] = {
    KOBJMETHOD(device_probe, uhci_pci_probe),
    KOBJMETHOD(device_attach, uhci_pci_attach),
    KOBJMETHOD(device_detach, uhci_pci_detach),
    KOBJMETHOD(device_suspend, uhci_pci_suspend),
    KOBJMETHOD(device_resume, uhci_pci_resume),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD_END,
};

devclass_t uhci_devclass;

}  // namespace

DEFINE_CLASS_0(uhci, uhci_pci_driver, uhci_pci_methods, sizeof(struct uhci_pci_softc));
DRIVER_MODULE(uhci, pci, uhci_pci_driver, uhci_devclass, nullptr, nullptr);
DRIVER_MODULE(uhci, cardbus, uhci_pci_driver, uhci_devclass, nullptr, nullptr);
