// The PCI host bridges of a PC without an MP table: found by scanning
// configuration space below the legacy bus, one "pcib" per PCI bus with a
// PCI bus attached below it; the drivers that keep host-bridge and
// error-reporting functions seen on the PCI bus quiet; the "PCI Bus" node
// of the ISA plug-and-play tree; and the PCI-PCI bridges whose children
// the BIOS routing table describes.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "isa/isavar.h"
#include "machine/mem_ecc.h"
#include "machine/pci_cfgreg.h"

// During identification legacy_pcib_identify walks configuration space, asks
// legacy_pcib_is_host_bridge about each function present and adds a pcib child per distinct bus
// number. Attaching that child adds a pci child for the same bus, whose configuration accesses and
// interrupt routing then pass through the bridge's method table. The bus number is instance
// variable 0, kept by the parent, so the host bridge driver holds no state of its own. The smaller
// drivers further down bid for functions met on the PCI bus or in the ISA plug-and-play tree.
u_long legacy_host_mem_start = 0x80000000;
TUNABLE_ULONG("hw.pci.host_mem_start", &legacy_host_mem_start);
SYSCTL_ULONG(_hw_pci, OID_AUTO, host_mem_start, CTLFLAG_RD | CTLFLAG_TUN, &legacy_host_mem_start, 0x80000000,
             "Limit the host bridge memory to being above this address.  Must be\nset at boot via a tunable.");

namespace {

// The bus numbers behind the two expander bridges of the 82454NX,
// recorded by its configuration function.
uint8_t pxb[4];

// The result is cut to a byte, so a read that yields all ones comes back as 0xff.
uint8_t cfg1(int bus, int slot, int func, int reg) {
  return static_cast<uint8_t>(pci_cfgregread(bus, slot, func, reg, 1));
}

// Host bridges recognised by identifier alone.
struct host_bridge_name {
  // Same layout as a 4-byte read at PCIR_DEVVENDOR, so the scanned value compares directly:
  // 0x71908086 is device 0x7190 of vendor 0x8086.
  uint32_t id;  // device << 16 | vendor
  const char *desc;
  int busreg;  // register holding the bridge's bus number, 0: the bus scanned
};
// Only bridges that need no extra work belong here. The switch in legacy_pcib_is_host_bridge is
// consulted first, so an identifier with a case there never reaches this table.
constexpr host_bridge_name host_bridges[] = {
    {0x71208086, "Intel 82810 (i810 GMCH) Host To Hub bridge", 0},
    {0x71228086, "Intel 82810-DC100 (i810-DC100 GMCH) Host To Hub bridge", 0},
    {0x71248086, "Intel 82810E (i810E GMCH) Host To Hub bridge", 0},
    {0x11308086, "Intel 82815 (i815 GMCH) Host To Hub bridge", 0},
    {0x71808086, "Intel 82443LX (440 LX) host to PCI bridge", 0},
    {0x71908086, "Intel 82443BX (440 BX) host to PCI bridge", 0},
    {0x71948086, "Intel 82443MX host to PCI bridge", 0},
    {0x71a08086, "Intel 82443GX host to PCI bridge", 0},
    {0x71a18086, "Intel 82443GX host to AGP bridge", 0},
    {0x25438086, "Intel E7501 (MCH D2:F0) Hub Interface_B PCI to PCI bridge", 0},
    {0x1a318086, "Intel 82845 Host to AGP bridge", 0},
    {0x25628086, "Intel 845GL Host to AGP bridge", 0},
    {0x70061022, "AMD-751 host to PCI bridge", 0},
    {0x700e1022, "AMD-761 host to PCI bridge", 0},
    {0x04961039, "SiS 85c496", 0},
    {0x04061039, "SiS 85c501", 0},
    {0x06011039, "SiS 85c601", 0},
    {0x55911039, "SiS 5591 host to PCI bridge", 0},
    {0x00011039, "SiS 5591 host to AGP bridge", 0},
    {0x00051004, "VLSI 82C592 Host to PCI bridge", 0},
    {0x05981106, "VIA 82C598MVP (Apollo MVP3) host bridge", 0},
    {0x154110b9, "AcerLabs M1541 (Aladdin-V) PCI host bridge", 0},
    {0xc7011045, "OPTi 82C700 host to PCI bridge", 0},
    {0xc8221045, "OPTi 82C822 host to PCI Bridge", 0},
    {0x00051166, "ServerWorks NB6536 2.0HE host to PCI bridge", 0x44},
    {0x00061166, "ServerWorks host to PCI bridge", 0x44},
    {0x00081166, "ServerWorks host to PCI bridge", 0x44},
    {0x00101166, "ServerWorks CIOB30 host to PCI bridge", 0x44},
    {0x00111166, "ServerWorks CMIC-HE host to PCI-X bridge", 0x44},
    {0x03021014, "ServerWorks CMIC-HE host to PCI-X bridge", 0x44},
    {0x00171166, "ServerWorks host to PCI bridge(unknown chipset)", 0x44},
    {0x01011166, "ServerWorks host to PCI bridge(unknown chipset)", 0x44},
    {0x02011166, "ServerWorks host to PCI bridge", 0x44},
    {0x010f1014, "ServerWorks host to PCI bridge", 0x44},
    {0x60100e11, "Compaq/HP Model 6010 HotPlug PCI Bridge", 0xc8},
    {0x884910e0, "Integrated Micro Solutions VL Bridge", 0},
};

}  // namespace

// Returns a description when the function is a host bridge that deserves a pcib, nullptr
// otherwise, and writes *busnum either way. A nullptr result does not mean nothing happened: some
// identifiers only trigger memory-controller setup or fill pxb. The identify scan therefore has to
// call this for every function it finds, not just for likely bridges.
extern "C" const char *legacy_pcib_is_host_bridge(int bus, int slot, int func, uint32_t id, uint8_t class_,
                                                  uint8_t subclass, uint8_t *busnum) {
  const char *s = nullptr;
  *busnum = 0;
  ecc_clear_buffer();

  switch (id) {
    case 0x12258086:
      // Reporting the scanned bus rather than 0 keeps a second such bridge, met on bus 1, from
      // being dropped as a duplicate of bus 0.
      s = "Intel 824?? host to PCI bridge";
      *busnum = static_cast<uint8_t>(bus);  // the caller scans bus 1 too
      break;
    case 0x71928086:
      s = "Intel 82443BX host to PCI bridge (AGP disabled)";
      ecc_setup_82443bx(bus, slot, func);
      break;
    case 0x71a28086:
      s = "Intel 82443GX host to PCI bridge (AGP disabled)";
      ecc_setup_82443bx(bus, slot, func);
      break;
    case 0x84c48086:
      s = "Intel 82454KX/GX (Orion) host to PCI bridge";
      *busnum = cfg1(bus, slot, func, 0x4a);
      break;
    case 0x84ca8086:
      // The expander bridges' configuration function: no host bridge of
      // its own.
      pxb[0] = cfg1(bus, slot, func, 0xd0);
      // The second bus of each expander is one above the number the register holds: if 0xd0 reads
      // 0 and 0xd1 reads 2, bus A is 0 and bus B is 3.
      pxb[1] = static_cast<uint8_t>(cfg1(bus, slot, func, 0xd1) + 1);
      pxb[2] = cfg1(bus, slot, func, 0xd3);
      pxb[3] = static_cast<uint8_t>(cfg1(bus, slot, func, 0xd4) + 1);
      break;
    case 0x84cb8086:
      // The slot tells which of the four buses this is. The numbers come from pxb, so the
      // 0x84ca8086 function has to be met earlier in the scan; until then they are all 0. In any
      // other slot s stays null and no pcib is added.
      switch (slot) {
        case 0x12: s = "Intel 82454NX PXB#0, Bus#A"; *busnum = pxb[0]; break;
        case 0x13: s = "Intel 82454NX PXB#0, Bus#B"; *busnum = pxb[1]; break;
        case 0x14: s = "Intel 82454NX PXB#1, Bus#A"; *busnum = pxb[2]; break;
        case 0x15: s = "Intel 82454NX PXB#1, Bus#B"; *busnum = pxb[3]; break;
        default: break;
      }
      break;
    case 0x254c8086:
      s = "Intel E7501 (MCH D0:F0) Host to PCI bridge";
      ecc_report_e7501(bus, slot, func);
      break;
    // Leaves s null, so the function gets its setup call but no pcib. The same identifier is
    // claimed later by pci_rasum_probe when the PCI bus is enumerated.
    case 0x25418086:
      ecc_setup_2541(bus, slot, func);
      break;
    case 0x35928086:
      s = "Intel E7320 (MCH D0:F0) Host to PCI bridge";
      ecc_report_e7501(bus, slot, func);
      break;
    // As with 0x25418086, only the setup call matters here and no bridge is reported.
    case 0x35938086:
      ecc_setup_3593(bus, slot, func);
      break;
    case 0x1a308086:
      s = "Intel 82845 Memory Controller Hub (MCH) for DDR";
      ecc_setup_82845(bus, slot, func);
      break;
    case 0x25608086:
      s = "Intel 845GL Graphics and Memory Controller Hub";
      ecc_report_845gl(bus, slot, func);
      break;
    case 0x25888086:
      s = "Intel E7221 Memory Controller Hub (MCH) for DDR2";
      ecc_setup_e7221(bus, slot, func);
      break;
    case 0x30001022:
      s = "AMD Elan SC520 host to PCI bridge";
      printf("*** WARNING: missing CPU_ELAN -- timekeeping may be wrong\n");
      break;
    case 0x00091166:
      s = "ServerWorks NB6635 3.0LE host to PCI bridge";
      *busnum = cfg1(bus, slot, func, 0x44);
      // The memory-controller setup runs only for the function that reports bus 0; one that
      // reports another bus number is still a bridge but is left alone here.
      if (*busnum == 0) ecc_setup_serverworksle(bus, slot, func);
      break;
    default:
      for (const host_bridge_name &h : host_bridges)
        if (h.id == id) {
          s = h.desc;
          // Entries without a register keep the 0 stored at the top, whichever bus is being
          // scanned.
          if (h.busreg != 0) *busnum = cfg1(bus, slot, func, h.busreg);
          break;
        }
      // Last resort for unlisted chips: the class code alone identifies a host bridge, and its bus
      // number is then taken as 0.
      if (s == nullptr && class_ == PCIC_BRIDGE && subclass == PCIS_BRIDGE_HOST) s = "Host to PCI bridge";
      break;
  }
  return s;
}

namespace {

// Is the bus already represented by a "pcib" child of the legacy bus?
bool pcib_bus_known(device_t parent, uint8_t busnum) {
  device_t *kids;
  int n;
  // When the children cannot be listed the bus counts as unknown, so the caller goes on and adds
  // the bridge.
  if (device_get_children(parent, &kids, &n) != 0) return false;
  bool known = false;
  for (int i = 0; i < n && !known; i++) {
    const char *name = device_get_name(kids[i]);
    // A child may have no name yet, and strcmp must not see a null pointer. Other children of the
    // legacy bus are skipped, since their variable 0 need not be a bus number.
    if (name == nullptr || strcmp(name, "pcib") != 0) continue;
    uintptr_t b = 0;
    if (BUS_READ_IVAR(parent, kids[i], 0, &b) == 0 && static_cast<int>(b) == busnum) known = true;
  }
  // device_get_children allocates the array, and the caller has to free it.
  free(kids, M_TEMP);
  return known;
}

// Adds the bridge for busnum and records the number in instance variable 0, where pcib_bus_known
// and legacy_pcib_attach look for it. The unit number is the bus number as well, so bus 2 becomes
// pcib2. It never returns null, because a failed add panics.
device_t add_pcib(device_t parent, int busnum) {
  device_t child = BUS_ADD_CHILD(parent, 100, "pcib", busnum);
  if (child == nullptr) panic("legacy_pcib_identify: could not add pcib%d", busnum);
  (void)BUS_WRITE_IVAR(parent, child, 0, static_cast<uintptr_t>(busnum));
  return child;
}

// Runs before any pcib exists on this bus and creates them. It does nothing when configuration
// space cannot be reached, or when unit 0 of pci exists already, which means that the PCI bus was
// found by other means.
void legacy_pcib_identify(driver_t *driver, device_t parent) {
  if (pci_cfgregopen() == 0) return;
  devclass_t pci_dc = devclass_find("pci");
  if (pci_dc != nullptr && devclass_get_device(pci_dc, 0) != nullptr) return;

  bool found = false, found824xx = false, found_orion = false;
  int bus = 0;
  // One pass over bus 0, and a second over bus 1 only after a bridge with identifier 0x12258086
  // was added.
  for (;;) {
    for (int slot = 0; slot <= PCI_SLOTMAX; slot++) {
      uint8_t hdrtype = cfg1(bus, slot, 0, PCIR_HDRTYPE);
      // Function 0 decides for the whole slot. An empty slot reads 0xff, which leaves 0x7f after
      // masking and is skipped here along with unknown header layouts.
      if ((hdrtype & PCIM_HDRTYPE) > 2) continue;
      // Functions above 0 are looked at only when the header has the multi-function bit, since a
      // single-function device may answer for all eight.
      int funcmax = (hdrtype & PCIM_MFDEV) && !(found_orion && hdrtype == 0xff) ? PCI_FUNCMAX : 0;
      for (int func = 0; func <= funcmax; func++) {
        uint32_t id = pci_cfgregread(bus, slot, func, PCIR_DEVVENDOR, 4);
        // Function numbers may have gaps, so a missing one does not end the loop.
        if (id == 0xffffffff) continue;
        if (id == 0x254c8086) {
          // Uncovers the memory controller's further functions.
          uint32_t v = pci_cfgregread(bus, slot, func, 0xe0, 2);
          pci_cfgregwrite(bus, slot, func, 0xe0, v & ~1u, 2);
          // The write may have turned the device into a multi-function one, so the header is read
          // again. Raising funcmax inside the loop makes the current pass carry on to the
          // functions just uncovered.
          hdrtype = cfg1(bus, slot, func, PCIR_HDRTYPE);
          if (hdrtype & PCIM_MFDEV) funcmax = PCI_FUNCMAX;
        }
        uint8_t class_ = cfg1(bus, slot, func, PCIR_CLASS), subclass = cfg1(bus, slot, func, PCIR_SUBCLASS);
        uint8_t busnum;
        const char *s = legacy_pcib_is_host_bridge(bus, slot, func, id, class_, subclass, &busnum);
        if (s == nullptr) continue;
        // Several functions can report the same bus: 0x71a08086 and 0x71a18086 both give 0, so the
        // first adds pcib0 and the second adds nothing. Without this check the second would ask
        // for a unit already in use.
        if (pcib_bus_known(parent, busnum)) continue;
        device_t child = add_pcib(parent, busnum);
        device_set_desc(child, s);
        found = true;
        if (id == 0x12258086) found824xx = true;
        if (id == 0x84c48086) found_orion = true;
      }
    }
    // Testing for bus 0 ends the loop after bus 1, as found824xx stays set.
    if (found824xx && bus == 0) {
      bus++;
      continue;
    }
    break;
  }
  // Configuration access works at this point, so a PCI bus exists even if no bridge was
  // recognised; bus 0 is assumed to keep its devices reachable.
  if (!found) {
    if (bootverbose) printf("legacy_pcib_identify: no bridge found, adding pcib0 anyway\n");
    (void)add_pcib(parent, 0);
  }
}

// A negative value is a successful but weaker bid than 0, so a driver that knows the bridge better
// can win.
int legacy_pcib_probe(device_t dev) { return pci_cfgregopen() != 0 ? -100 : ENXIO; }

// Adds the children first and attaches them at the end through bus_generic_attach. The bus number
// starts at 0 and keeps that value if the variable cannot be read.
int legacy_pcib_attach(device_t dev) {
  uintptr_t bus = 0;
  (void)BUS_READ_IVAR(device_get_parent(dev), dev, 0, &bus);
  // When the BIOS routing table covers this bus, the pir device is attached before the pci child
  // is added, ahead of any device that asks for an interrupt. It hangs off the legacy bus beside
  // this bridge, not below it, and a failure to add it is tolerated.
  if (pci_pir_probe(static_cast<int>(bus), 0)) {
    device_t pir = BUS_ADD_CHILD(device_get_parent(dev), 0, "pir", 0);
    if (pir != nullptr) (void)device_probe_and_attach(pir);
  }
  (void)device_add_child(dev, "pci", static_cast<int>(bus));
  return bus_generic_attach(dev);
}

}  // namespace

// Variable 0 is the bus number, the only one supported. The request is passed up with dev in place
// of the child, because the value is stored with the bridge's own entry on the legacy bus.
extern "C" int legacy_pcib_read_ivar(device_t dev, device_t, int which, uintptr_t *result) {
  if (which != 0) return ENOENT;
  return BUS_READ_IVAR(device_get_parent(dev), dev, 0, result);
}

extern "C" int legacy_pcib_write_ivar(device_t dev, device_t, int which, uintptr_t value) {
  if (which != 0) return ENOENT;
  return BUS_WRITE_IVAR(device_get_parent(dev), dev, 0, value);
}

// The highest slot number, not a count: slots run from 0 to 31.
extern "C" int legacy_pcib_maxslots(device_t) { return 31; }

// The device argument is unused, as one access mechanism serves the whole machine and the bus
// number selects the target.
extern "C" uint32_t legacy_pcib_read_config(device_t, int bus, int slot, int func, int reg, int bytes) {
  return pci_cfgregread(bus, slot, func, reg, bytes);
}

extern "C" void legacy_pcib_write_config(device_t, int bus, int slot, int func, int reg, uint32_t data, int bytes) {
  pci_cfgregwrite(bus, slot, func, reg, data, bytes);
}

// Open-ended requests land above the host bridge's limits: memory above
// legacy_host_mem_start, I/O ports from 0x1000.
extern "C" struct rman_resource *legacy_pcib_alloc_resource(device_t dev, device_t child, int type, int *rid,
                                                            uint32_t start, uint32_t end, uint32_t count,
                                                            u_int flags) {
  // Only the full default range counts as open-ended. A request for 0xe0000000 to 0xe0ffffff goes
  // through unchanged, and so do types other than memory and ports, such as interrupts.
  if (start == 0 && end == 0xffffffff) {
    if (type == SYS_RES_MEMORY) start = static_cast<uint32_t>(legacy_host_mem_start);
    if (type == SYS_RES_IOPORT) start = 0x1000;
  }
  return bus_generic_alloc_resource(dev, child, type, rid, start, end, count, flags);
}

// Shared by both pcib drivers in this file. The routing table is looked up by the device's own
// bus, slot and function, so the bridge argument is not needed.
extern "C" int pcibios_pcib_route_interrupt(device_t pcib, device_t dev, int pin) {
  return pci_pir_route_interrupt(pci_get_bus(dev), pci_get_slot(dev), pci_get_function(dev), pin);
}

namespace {

// Of the method tables here only this one has device_identify, because its devices are found by
// the scan and not reported by a parent bus.
const struct kobj_method_entry legacy_pcib_methods[] = {
    KOBJMETHOD(device_identify, legacy_pcib_identify),
    KOBJMETHOD(device_probe, legacy_pcib_probe),
    KOBJMETHOD(device_attach, legacy_pcib_attach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_read_ivar, legacy_pcib_read_ivar),
    KOBJMETHOD(bus_write_ivar, legacy_pcib_write_ivar),
    KOBJMETHOD(bus_alloc_resource, legacy_pcib_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(pcib_maxslots, legacy_pcib_maxslots),
    KOBJMETHOD(pcib_read_config, legacy_pcib_read_config),
    KOBJMETHOD(pcib_write_config, legacy_pcib_write_config),
    KOBJMETHOD(pcib_route_interrupt, pcibios_pcib_route_interrupt),
    KOBJMETHOD_END,
};

devclass_t hostb_devclass, rasum_devclass, pcibus_pnp_devclass;

}  // namespace

// Both pcib drivers below use this class, so host bridges and PCI-PCI bridges draw their unit
// numbers from one sequence.
devclass_t pcib_devclass;
// The token softc size of 1 reflects that these methods keep no per-device data.
DEFINE_CLASS_0(pcib, legacy_pcib_driver, legacy_pcib_methods, 1);
DRIVER_MODULE(pcib, legacy, legacy_pcib_driver, pcib_devclass, nullptr, nullptr);

namespace {

// Host-bridge functions met again on the PCI bus: claimed quietly.
int pci_hostb_probe(device_t dev) {
  // This identifier is refused before the class test, so it stays available to other drivers even
  // if its class code says host bridge.
  if (pci_get_devid(dev) == 0x30501106) return ENXIO;
  if (pci_get_class(dev) == PCIC_BRIDGE && pci_get_subclass(dev) == PCIS_BRIDGE_HOST) {
    device_set_desc(dev, "Host to PCI bridge");
    device_quiet(dev);
    // A very weak bid: almost any driver written for the particular chip will beat it.
    return -10000;
  }
  return ENXIO;
}

// Success with no work: the drivers using it only need to hold the device, and an error would
// release it.
int null_attach(device_t) { return 0; }

const struct kobj_method_entry pci_hostb_methods[] = {
    KOBJMETHOD(device_probe, pci_hostb_probe),
    KOBJMETHOD(device_attach, null_attach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

// The memory controller's error-reporting function: claimed so that no
// other driver takes its registers.
int pci_rasum_probe(device_t dev) { return pci_get_devid(dev) == 0x25418086 ? 0 : ENXIO; }

// The probe returns 0, the strongest bid, so unlike pci_hostb_probe it does not give way to other
// drivers.
const struct kobj_method_entry pci_rasum_methods[] = {
    KOBJMETHOD(device_probe, pci_rasum_probe),
    KOBJMETHOD(device_attach, null_attach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

// The identifier is the compressed EISA form with its bytes in memory order: 41 d0 packs the
// letters PNP at five bits each, and 0a 03 is the product number. The zero entry ends the list.
struct isa_pnp_id pcibus_pnp_ids[] = {
    {0x030ad041, "PCI Bus"},  // PNP0A03
    {0, nullptr},
};

// Zero or a negative result is a match and is quieted; a positive one is an error number, passed
// back unchanged.
int pcibus_pnp_probe(device_t dev) {
  int result = ISA_PNP_PROBE(device_get_parent(dev), dev, pcibus_pnp_ids);
  if (result <= 0) device_quiet(dev);
  return result;
}

const struct kobj_method_entry pcibus_pnp_methods[] = {
    KOBJMETHOD(device_probe, pcibus_pnp_probe),
    KOBJMETHOD(device_attach, null_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

// PCI-PCI bridges whose children the BIOS routing table describes.
int pcibios_pcib_probe(device_t dev) {
  if (pci_get_class(dev) != PCIC_BRIDGE || pci_get_subclass(dev) != PCIS_BRIDGE_PCI) return ENXIO;
  int bus = static_cast<int>(pci_read_config(dev, PCIR_SECBUS_1, 1));
  // A secondary bus of 0 means the bridge has not been given a bus number, so there is nothing to
  // look up in the routing table.
  if (bus == 0) return ENXIO;
  if (!pci_pir_probe(bus, 1)) return ENXIO;
  device_set_desc(dev, "PCIBIOS PCI-PCI bridge");
  // The bid is negative so that a driver bidding nearer to 0 can still take the bridge.
  return -2000;
}

// Configuration access, variables and resources use the common PCI-PCI bridge methods. Interrupt
// routing is what differs, going to the BIOS table through pcibios_pcib_route_interrupt.
const struct kobj_method_entry pcibios_pcib_methods[] = {
    KOBJMETHOD(device_probe, pcibios_pcib_probe),
    KOBJMETHOD(device_attach, pcib_attach),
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
    KOBJMETHOD(pcib_route_interrupt, pcibios_pcib_route_interrupt),
    KOBJMETHOD_END,
};

}  // namespace

DEFINE_CLASS_0(hostb, pci_hostb_driver, pci_hostb_methods, 1);
DRIVER_MODULE(hostb, pci, pci_hostb_driver, hostb_devclass, nullptr, nullptr);
DEFINE_CLASS_0(rasum, pci_rasum_driver, pci_rasum_methods, 1);
DRIVER_MODULE(rasum, pci, pci_rasum_driver, rasum_devclass, nullptr, nullptr);
DEFINE_CLASS_0(pcibus_pnp, pcibus_pnp_driver, pcibus_pnp_methods, 1);
DRIVER_MODULE(pcibus_pnp, isa, pcibus_pnp_driver, pcibus_pnp_devclass, nullptr, nullptr);
// Unlike the other drivers here this one needs a real softc, because pcib_attach and the other
// common bridge methods work on struct pcib_state.
DEFINE_CLASS_0(pcib, pcibios_pcib_driver, pcibios_pcib_methods, sizeof(struct pcib_state));
DRIVER_MODULE(pcibios_pcib, pci, pcibios_pcib_driver, pcib_devclass, nullptr, nullptr);
