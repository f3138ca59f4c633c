// The PCI-PCI bridge: its bus numbers and windows, the "pci" bus of its
// secondary side, which child allocations it passes, configuration cycles
// forwarded towards the host bridge and interrupts routed across it.

#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/param.h"
#include "sys/errno.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

// The softc is allocated by the bus code with the size given in DEFINE_CLASS_0 below, so the two
// must name the same type.
struct pcib_state *sc_of(device_t dev) { return static_cast<struct pcib_state *>(device_get_softc(dev)); }

// A base of 0 counts as closed, and so does a base above the limit, which is how a bridge's window
// is turned off. Windows that pcib_attach_common did not read stay at 0 and are closed as well.
bool window_open(uint32_t base, uint32_t limit) { return base != 0 && base < limit; }

int pcib_probe(device_t dev) {
  if ((pci_get_class(dev) == PCIC_BRIDGE && pci_get_subclass(dev) == PCIS_BRIDGE_PCI) ||
      (pci_get_class(dev) == 0x0b && pci_get_subclass(dev) == 0x20)) {
    device_set_desc(dev, "PCI-PCI bridge");
    // Probe results are priorities and larger ones win, so this low value lets a driver for a
    // particular bridge take the device instead.
    return -10000;
  }
  return ENXIO;
}

}  // namespace

// Fills the softc from the bridge's registers without adding the secondary bus, so another bridge
// driver can call it and then attach children in its own way.
extern "C" void pcib_attach_common(device_t dev) {
  struct pcib_state *sc = sc_of(dev);
  sc->dev = dev;
  // One byte is enough, as the port and memory enable bits tested below lie in the low half.
  sc->command = static_cast<uint16_t>(pci_read_config(dev, PCIR_COMMAND, 1));
  sc->secbus = static_cast<uint8_t>(pci_read_config(dev, PCIR_SECBUS_1, 1));
  sc->subbus = static_cast<uint8_t>(pci_read_config(dev, PCIR_SUBBUS_1, 1));
  sc->secstat = static_cast<uint16_t>(pci_read_config(dev, PCIR_SECSTAT_1, 2));
  sc->bridgectl = static_cast<uint16_t>(pci_read_config(dev, PCIR_BRIDGECTL_1, 2));
  sc->seclat = static_cast<uint8_t>(pci_read_config(dev, PCIR_SECLAT_1, 1));
  // A window is recorded only when the bridge has that kind of decoding enabled.
  if (sc->command & PCIM_CMD_PORTEN) {
    uint32_t lo = pci_read_config(dev, PCIR_IOBASEL_1, 1), hi = pci_read_config(dev, PCIR_IOLIMITL_1, 1);
    // A low nibble of 1 marks 32-bit I/O addressing, in which case the upper 16 bits are in a
    // separate register.
    uint32_t base = (lo & 0x0f) == 1 ? pci_read_config(dev, PCIR_IOBASEH_1, 2) << 16 : 0;
    uint32_t limit = (hi & 0x0f) == 1 ? pci_read_config(dev, PCIR_IOLIMITH_1, 2) << 16 : 0;
    // I/O windows come in 4 KB steps, with address bits 12 to 15 in the high nibble. Base and
    // limit bytes of 0xd1 with zero upper halves give 0xd000 to 0xdfff; the mask removes the type
    // nibble and the OR fills the limit to its last byte.
    sc->iobase = (base + (lo << 8)) & ~0xfffu;
    sc->iolimit = (limit + (hi << 8)) | 0xfffu;
  }
  if (sc->command & PCIM_CMD_MEMEN) {
    // Memory windows come in 1 MB steps: base and limit registers of 0xfeb0 give 0xfeb00000 to
    // 0xfebfffff.
    sc->membase = (pci_read_config(dev, PCIR_MEMBASE_1, 2) << 16) & ~0xfffffu;
    sc->memlimit = (pci_read_config(dev, PCIR_MEMLIMIT_1, 2) << 16) | 0xfffffu;
    sc->pmembase = (pci_read_config(dev, PCIR_PMBASEL_1, 2) << 16) & ~0xfffffu;
    sc->pmemlimit = (pci_read_config(dev, PCIR_PMLIMITL_1, 2) << 16) | 0xfffffu;
  }
  uint32_t devid = pci_get_devid(dev);
  switch (devid) {
    case 0x060513d7:  // a bridge that decodes subtractively without saying so
    case 0x124b8086:  // 82380FB mobile docking bridge
      sc->flags |= PCIB_SUBTRACTIVE;
      break;
    case 0x12258086: {  // 82454KX/GX: the real secondary bus is in 0x41
      uint8_t b = static_cast<uint8_t>(pci_read_config(dev, 0x41, 1));
      // 0xff leaves the numbers read above in place. Otherwise the register holds the bus before
      // the secondary one, so 0x02 gives bus 3 for both fields.
      if (b != 0xff) sc->secbus = sc->subbus = static_cast<uint8_t>(b + 1);
      break;
    }
    default:
      break;
  }
  // ICH hub-to-PCI bridges decode subtractively; others say so in their interface.
  if ((devid & 0xff00ffffu) == 0x24008086 || pci_get_progif(dev) == 1) sc->flags |= PCIB_SUBTRACTIVE;
  if (bootverbose) {
    device_printf(dev, "  secondary bus     %d\n", sc->secbus);
    device_printf(dev, "  subordinate bus   %d\n", sc->subbus);
    device_printf(dev, "  I/O decode        0x%x-0x%x\n", sc->iobase, sc->iolimit);
    device_printf(dev, "  memory decode     0x%x-0x%x\n", sc->membase, sc->memlimit);
    device_printf(dev, "  prefetched decode 0x%x-0x%x\n", sc->pmembase, sc->pmemlimit);
    if (sc->flags & PCIB_SUBTRACTIVE) device_printf(dev, "  Subtractively decoded bridge.\n");
  }
}

extern "C" int pcib_attach(device_t dev) {
  pcib_attach_common(dev);
  struct pcib_state *sc = sc_of(dev);
  // Secondary bus 0 means that nothing has numbered the bridge, since bus 0 cannot lie behind it.
  // The bridge then attaches without a child bus. Otherwise the bus number doubles as the unit
  // number of the "pci" child.
  if (sc->secbus != 0) {
    if (device_add_child(dev, "pci", sc->secbus) != nullptr) return bus_generic_attach(dev);
  }
  return 0;
}

// PCIB_IVAR_BUS is how the child bus learns its own number; other ivars are refused with ENOENT.
extern "C" int pcib_read_ivar(device_t dev, device_t, int which, uintptr_t *result) {
  if (which != PCIB_IVAR_BUS) return ENOENT;
  *result = sc_of(dev)->secbus;
  return 0;
}

extern "C" int pcib_write_ivar(device_t dev, device_t, int which, uintptr_t value) {
  if (which != PCIB_IVAR_BUS) return ENOENT;
  // Changes only the driver's record, not the bridge's bus number register, and keeps the low 8
  // bits.
  sc_of(dev)->secbus = static_cast<uint8_t>(value);
  return 0;
}

namespace {

// True when the whole range lies inside the bounds, both ends included.
bool within(uint32_t start, uint32_t end, uint32_t lo, uint32_t hi) { return start >= lo && end <= hi; }

}  // namespace

// Fits a child's request to what the bridge passes and hands it to the parent. Wide requests are
// narrowed to a window, while a subtractive bridge also lets through ranges outside its windows.
// Types other than ports and memory go up unchanged.
extern "C" struct rman_resource *pcib_alloc_resource(device_t dev, device_t child, int type, int *rid,
                                                     uint32_t start, uint32_t end, uint32_t count, u_int flags) {
  struct pcib_state *sc = sc_of(dev);
  bool subtractive = (sc->flags & PCIB_SUBTRACTIVE) != 0;
  // The VGA enable bit of the bridge control register: with it set the bridge forwards the legacy
  // VGA ranges even though they lie outside its windows.
  bool vga = (sc->bridgectl & 0x0008) != 0;
  switch (type) {
    case SYS_RES_IOPORT: {
      if (!window_open(sc->iobase, sc->iolimit)) break;
      bool ok = start >= sc->iobase && end <= sc->iolimit;
      if (!ok && (within(start, end, 0x3b0, 0x3bb) || within(start, end, 0x3c0, 0x3df))) ok = vga;
      if (!subtractive) {
        if (!ok) {
          // A default request of 0 to 0xffffffff becomes 0xd000 to 0xdfff behind such a window. A
          // request for 0x3c0 to 0x3df without VGA forwarding gets a start of 0xd000 above its end
          // and is refused.
          if (start < sc->iobase) start = sc->iobase;
          if (end > sc->iolimit) end = sc->iolimit;
          ok = start < end;
        }
      } else {
        ok = true;
        // Only a request reaching past both ends is narrowed, as it leaves the choice of address
        // open; a specific range is passed as asked.
        if (start < sc->iobase && end > sc->iolimit) start = sc->iobase, end = sc->iolimit;
      }
      if (end < start) {
        device_printf(dev, "ioport: end (%lx) < start (%lx)\n", static_cast<u_long>(end), static_cast<u_long>(start));
        start = end = 0;
        ok = false;
      }
      if (!ok) {
        device_printf(dev, "%s requested unsupported I/O range 0x%lx-0x%lx (decoding 0x%x-0x%x)\n",
                      device_get_nameunit(child), static_cast<u_long>(start), static_cast<u_long>(end), sc->iobase,
                      sc->iolimit);
        return nullptr;
      }
      if (bootverbose)
        device_printf(dev, "%s requested I/O range 0x%lx-0x%lx: in range\n", device_get_nameunit(child),
                      static_cast<u_long>(start), static_cast<u_long>(end));
      break;
    }
    case SYS_RES_MEMORY: {
      bool mem = window_open(sc->membase, sc->memlimit), pmem = window_open(sc->pmembase, sc->pmemlimit);
      // The request must fit in one window; lying partly in each is not enough.
      bool ok = (mem && within(start, end, sc->membase, sc->memlimit)) ||
                (pmem && within(start, end, sc->pmembase, sc->pmemlimit));
      if (!ok && within(start, end, 0xa0000, 0xbffff)) ok = vga;
      if (!ok && !subtractive) {
        // The caller's RF_PREFETCHABLE flag decides which window the range is clipped to; there is
        // no fallback to the other one.
        bool want_pmem = (flags & RF_PREFETCHABLE) != 0;
        uint32_t base = want_pmem ? sc->pmembase : sc->membase, limit = want_pmem ? sc->pmemlimit : sc->memlimit;
        if (want_pmem ? pmem : mem) {
          if (start < base) start = base;
          if (end > limit) end = limit;
          // Clipping does not prove an overlap; the order check below does. With a window of
          // 0xfeb00000 to 0xfebfffff, a request for 0xd0000000 to 0xd0ffffff has its start raised
          // above its end and is refused there.
          ok = true;
        }
      } else if (!ok) {
        ok = true;
        if (mem && start < sc->membase && end > sc->memlimit) start = sc->membase, end = sc->memlimit;
        if (pmem && start < sc->pmembase && end > sc->pmemlimit) start = sc->pmembase, end = sc->pmemlimit;
      }
      if (end < start) {
        device_printf(dev, "memory: end (%lx) < start (%lx)\n", static_cast<u_long>(end), static_cast<u_long>(start));
        start = end = 0;
        ok = false;
      }
      if (!ok) {
        if (bootverbose)
          device_printf(dev,
                        "%s requested unsupported memory range 0x%lx-0x%lx (decoding 0x%x-0x%x, 0x%x-0x%x)\n",
                        device_get_nameunit(child), static_cast<u_long>(start), static_cast<u_long>(end),
                        sc->membase, sc->memlimit, sc->pmembase, sc->pmemlimit);
        return nullptr;
      }
      if (bootverbose)
        device_printf(dev, "%s requested memory range 0x%lx-0x%lx: good\n", device_get_nameunit(child),
                      static_cast<u_long>(start), static_cast<u_long>(end));
      break;
    }
    default:
      break;
  }
  return bus_generic_alloc_resource(dev, child, type, rid, start, end, count, flags);
}

// Tells the child bus the highest slot number to scan.
extern "C" int pcib_maxslots(device_t) { return PCI_SLOTMAX; }

// The bridge sits on a PCI bus, whose parent is the bridge above it.
extern "C" uint32_t pcib_read_config(device_t dev, int b, int s, int f, int reg, int width) {
  // b, s and f are absolute, so they pass through unchanged. With nested bridges each one repeats
  // this step until a host bridge performs the cycle.
  return PCIB_READ_CONFIG(device_get_parent(device_get_parent(dev)), b, s, f, reg, width);
}

extern "C" void pcib_write_config(device_t dev, int b, int s, int f, int reg, uint32_t val, int width) {
  PCIB_WRITE_CONFIG(device_get_parent(device_get_parent(dev)), b, s, f, reg, val, width);
}

// A device's pin seen from the upstream side is rotated by its slot.
extern "C" int pcib_route_interrupt(device_t pcib, device_t dev, int pin) {
  // Pins count from 1 (INTA) to 4 (INTD). Slot 5 with pin 2 gives (5 + 1) % 4 + 1 = 3, INTC on the
  // upstream side. The bridge then passes itself as the device, so a further bridge above rotates
  // by this bridge's own slot.
  int parent_intpin = (pci_get_slot(dev) + (pin - 1)) % 4 + 1;
  int irq = PCIB_ROUTE_INTERRUPT(device_get_parent(device_get_parent(pcib)), pcib, parent_intpin);
  if (PCI_INTERRUPT_VALID(irq) && bootverbose)
    device_printf(pcib, "slot %d INT%c is routed to irq %d\n", pci_get_slot(dev), 'A' + pin - 1, irq);
  return irq;
}

// Works out which bus a host bridge leads to from its id and chip-specific registers. It takes a
// raw read function, so it needs no device tree. Returns 1 for a recognised host bridge and 0 for
// an absent or unknown function.
extern "C" int host_pcib_get_busno(pcib_cfgread_t *read, int b, int s, int f, uint8_t *busnum) {
  uint32_t id = read(b, s, f, PCIR_DEVVENDOR, 4);
  switch (id) {
    // All ones is what a read of an empty slot returns.
    case 0xffffffff:
      return 0;
    case 0x00051166: case 0x00061166: case 0x00081166: case 0x00091166: case 0x00101166: case 0x00111166:
    case 0x00171166: case 0x01011166: case 0x02011166: case 0x010f1014: case 0x03021014:
      *busnum = static_cast<uint8_t>(read(b, s, f, 0x44, 1));
      return 1;
    case 0x12258086:
      *busnum = static_cast<uint8_t>(b);
      return 1;
    case 0x84c48086:
      *busnum = static_cast<uint8_t>(read(b, s, f, 0x4a, 1));
      return 1;
    case 0x60100e11:
      *busnum = static_cast<uint8_t>(read(b, s, f, 0xc8, 1));
      return 1;
    case 0x84ca8086:
      return 0;
    case 0x84cb8086:
      // The bus numbers for these slots are kept in registers of device 0x10 on the same bus, so
      // the reads go there and not to s. In slot 0x13, a register value of 3 gives bus 4.
      switch (s) {
        case 0x12: *busnum = static_cast<uint8_t>(read(b, 0x10, f, 0xd0, 1)); break;
        case 0x13: *busnum = static_cast<uint8_t>(read(b, 0x10, f, 0xd1, 1) + 1); break;
        case 0x14: *busnum = static_cast<uint8_t>(read(b, 0x10, f, 0xd3, 1)); break;
        case 0x15: *busnum = static_cast<uint8_t>(read(b, 0x10, f, 0xd4, 1) + 1); break;
        default: break;
      }
      return 1;
    default:
      return 0;
  }
}

namespace {

devclass_t pcib_devclass;

// Binds the functions above to the kobj methods; the bus_generic entries act on the children or
// pass requests to the parent. KOBJMETHOD_END must stay last, as it ends the table.
const struct kobj_method_entry pcib_methods[] = {
    KOBJMETHOD(device_probe, pcib_probe),
    KOBJMETHOD(device_attach, pcib_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_read_ivar, pcib_read_ivar),
    KOBJMETHOD(bus_write_ivar, pcib_write_ivar),
    KOBJMETHOD(bus_alloc_resource, pcib_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(pcib_maxslots, pcib_maxslots),
    KOBJMETHOD(pcib_read_config, pcib_read_config),
    KOBJMETHOD(pcib_write_config, pcib_write_config),
    KOBJMETHOD(pcib_route_interrupt, pcib_route_interrupt),
    KOBJMETHOD_END,
};

}  // namespace

DEFINE_CLASS_0(pcib, pcib_driver, pcib_methods, sizeof(struct pcib_state));
// Registers the driver under "pci" buses. Since the bridge adds a "pci" bus of its own, bridges
// behind bridges are found by the same driver.
DRIVER_MODULE(pcib, pci, pcib_driver, pcib_devclass, nullptr, nullptr);
