// The PCI bus: one record per function on a kernel-wide list, the
// configuration-header reader, base-register sizing and reservation,
// interrupt assignment, lazy allocation of the registers left unreserved,
// and the "pci" bus driver that holds the functions as its children.

#include "dev/pci/pcivar.h"
#include "dev/pci/pcireg.h"
#include "machine/clock.h"
#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

devclass_t pci_devclass;

// The tail field holds the address of the link to fill next, which is the head itself while the
// list is empty. Appending therefore needs no special case, and the structure must not be copied,
// since the copy would still point into the original.
struct pci_devlist pci_devq = {nullptr, &pci_devq.first};
// Length of pci_devq. pci_read_device and pci_freecfg change it together with the list, and
// pci_devlist_get_parent uses it to bound its walk.
uint32_t pci_numdevs;
// Rises on insertion and on removal alike, so a reader can notice a change even when one of each
// leaves pci_numdevs as it was.
uint32_t pci_generation;

SYSCTL_NODE(_hw, OID_AUTO, pci, CTLFLAG_RD, nullptr, "PCI bus tuning parameters");

// When zero, pci_add_map leaves a range alone if its decoding is off; when nonzero, it switches
// the decoding on. A change through the sysctl affects later calls, not ranges already handled.
int pci_enable_io_modes = 1;
TUNABLE_INT("hw.pci.enable_io_modes", &pci_enable_io_modes);
SYSCTL_INT(_hw_pci, OID_AUTO, enable_io_modes, CTLFLAG_RW, &pci_enable_io_modes, 1,
           "Enable I/O and memory bits in the config register.  Some BIOSes do not\n"
           "enable these bits correctly.  We'd like to do this all the time, but there\n"
           "are some peripherals that this causes problems with.");

// Chipsets with a base register outside the header's range.
const struct pci_quirk_entry pci_quirks[] = {
    {0x71138086, PCI_QUIRK_MAP_REG, 0x90},  // PIIX4 power management: the SMBus block
    {0x719b8086, PCI_QUIRK_MAP_REG, 0x90},  // 440MX power management: the SMBus block
    {0x02001166, PCI_QUIRK_MAP_REG, 0x90},  // OSB4 power management: the SMBus block
    {0, 0, 0},
};

// ---- base register decoding

extern "C" uint32_t pci_mapbase(uint32_t mapreg) {
  // Bit 0 marks an I/O register, which has 2 flag bits; a memory register has 4. So 0xe001 gives
  // 0xe000 and 0xfebff008 gives 0xfebff000.
  return (mapreg & 0x01) ? mapreg & ~0x03u : mapreg & ~0x0fu;
}

// Classifies by the low four bits. In an I/O register bits 2 and 3 belong to the address, which is
// why indexes 1, 5, 9 and 13 are all ports. In a memory register bit 3 means prefetchable.
// Reserved patterns give 0.
extern "C" int pci_maptype(uint32_t mapreg) {
  static const uint8_t maptype[16] = {
      PCI_MAPMEM, PCI_MAPPORT, PCI_MAPMEM, 0, PCI_MAPMEM, PCI_MAPPORT, 0, 0,
      PCI_MAPMEM | PCI_MAPMEMP, PCI_MAPPORT, PCI_MAPMEM | PCI_MAPMEMP, 0, PCI_MAPMEM | PCI_MAPMEMP, PCI_MAPPORT, 0, 0,
  };
  return maptype[mapreg & 0x0f];
}

// Returns the log2 of the size from the value read back after writing all ones: address bits below
// the size stay 0. 0xfffff000 needs 12 shifts, hence 4096 bytes.
extern "C" int pci_mapsize(uint32_t testval) {
  uint32_t base = pci_mapbase(testval);
  // An unimplemented register has no set bit, and the loop below would never end on 0.
  if (base == 0) return 0;
  int ln2 = 0;
  while ((base & 1) == 0) base >>= 1, ln2++;
  return ln2;
}

// Returns how many address bits the register can hold. 64 tells the caller that the next register
// is the upper half; 20 is memory below 1 MB. 0x05 is an I/O register with address bit 2 set.
extern "C" int pci_maprange(uint32_t mapreg) {
  switch (mapreg & 0x07) {
    case 0x00: case 0x01: case 0x05: return 32;
    case 0x02: return 20;
    case 0x04: return 64;
    default: return 0;
  }
}

// Reads the live command register, because pci_add_map may have changed it since cmdreg was cached
// in the record.
extern "C" int pci_porten(device_t pcib, int b, int s, int f) {
  return (PCIB_READ_CONFIG(pcib, b, s, f, PCIR_COMMAND, 2) & PCIM_CMD_PORTEN) != 0;
}

extern "C" int pci_memen(device_t pcib, int b, int s, int f) {
  return (PCIB_READ_CONFIG(pcib, b, s, f, PCIR_COMMAND, 2) & PCIM_CMD_MEMEN) != 0;
}

// ---- the function records

namespace {

// A capability list fits 48 entries into the 192 bytes after the header:
// a list longer than that loops. An entry is at least 4 bytes (id, next
// pointer, a 16-bit word), all inside the 256-byte space.
constexpr int kMaxCaps = 48;
constexpr int kLastCap = PCI_REGMAX + 1 - 4;

// Walks the capability list and records the power management and MSI entries. The header type
// decides where the list starts, so it must already be settled; for a PCI bridge header nothing is
// read.
void pci_read_extcap(device_t pcib, struct pci_cfg_regs *cfg) {
  int ptrreg;
  switch (cfg->hdrtype) {
    case PCIM_HDRTYPE_NORMAL: ptrreg = PCIR_CAP_PTR; break;
    case PCIM_HDRTYPE_CARDBUS: ptrreg = PCIR_CAP_PTR_2; break;
    default: return;
  }
  auto rd = [&](int reg, int w) { return PCIB_READ_CONFIG(pcib, cfg->bus, cfg->slot, cfg->func, reg, w); };
  int ptr = static_cast<int>(rd(ptrreg, 1));
  // A next pointer of 0 ends the list, and the count stops one that loops back on itself.
  for (int n = 0; ptr != 0 && n < kMaxCaps; n++) {
    // An offset this high would read past the space. The walk stops, but what was found so far
    // stays in the record.
    if (ptr > kLastCap) {
      printf("illegal PCI extended capability offset %d\n", ptr);
      return;
    }
    // Fetched before the switch because the power case needs it to tell how long its own entry is.
    int nextptr = static_cast<int>(rd(ptr + 1, 1));
    switch (rd(ptr, 1)) {
      case PCIY_PMG:
        // Its registers, up to the data register, lie inside the space.
        if (cfg->pp.pp_cap == 0 && ptr + PCIR_POWER_DATA <= PCI_REGMAX) {
          cfg->pp.pp_cap = static_cast<uint16_t>(rd(ptr + PCIR_POWER_CAP, 2));
          // Stored as absolute offsets, not relative to the entry. The bound checked above keeps
          // them within 8 bits.
          cfg->pp.pp_status = static_cast<uint8_t>(ptr + PCIR_POWER_STATUS);
          cfg->pp.pp_pmcsr = static_cast<uint8_t>(ptr + PCIR_POWER_BSE);
          // The data register is recorded if the next entry starts beyond it. When the next entry
          // lies lower, or there is none, the difference is not positive and pp_data stays 0.
          if (nextptr - ptr > PCIR_POWER_DATA) cfg->pp.pp_data = static_cast<uint8_t>(ptr + PCIR_POWER_DATA);
        }
        break;
      case PCIY_MSI:
        cfg->msi.msi_ctrl = static_cast<uint16_t>(rd(ptr + PCIR_MSI_CTRL, 2));
        // Offset of the message data within the entry: a 64-bit address takes 4 more bytes ahead
        // of it, which moves it from 8 to 12.
        cfg->msi.msi_data = (cfg->msi.msi_ctrl & PCIM_MSICTRL_64BIT) ? 12 : 8;
        // The field holds a log2, so a value of 3 means 1 << 3 = 8 messages.
        cfg->msi.msi_msgnum = static_cast<uint8_t>(1 << ((cfg->msi.msi_ctrl & PCIM_MSICTRL_MMC_MASK) >> 1));
        break;
      default:
        break;
    }
    ptr = nextptr;
  }
}

// Copies the identity fields into the pci_conf_entry form. It is a snapshot, so it has to run
// after the header type has been corrected.
void fill_conf_entry(struct pci_dev_rec *rec) {
  const struct pci_cfg_regs *c = &rec->cfg;
  struct pci_conf_entry *e = &rec->conf;
  e->pc_bus = c->bus, e->pc_dev = c->slot, e->pc_func = c->func, e->pc_hdr = c->hdrtype;
  e->pc_subvendor = c->subvendor, e->pc_subdevice = c->subdevice;
  e->pc_vendor = c->vendor, e->pc_device = c->device;
  e->pc_class = c->baseclass, e->pc_subclass = c->subclass, e->pc_progif = c->progif, e->pc_revid = c->revid;
}

// Valid for direct children of the bus after pci_add_child has set their ivars; another device's
// ivars would be misread as a record.
struct pci_dev_rec *rec_of(device_t child) { return static_cast<struct pci_dev_rec *>(device_get_ivars(child)); }

}  // namespace

// Reads one function's header into a new record and appends it to pci_devq. The size may exceed
// pci_dev_rec, so that a bus can place the record at the start of a larger one. The caller frees
// it with pci_freecfg; cfg.dev stays null until pci_add_child sets it.
extern "C" struct pci_dev_rec *pci_read_device(device_t pcib, int b, int s, int f, size_t size) {
  auto rd = [&](int reg, int w) { return PCIB_READ_CONFIG(pcib, b, s, f, reg, w); };
  // A read that no function answers returns all ones.
  if (rd(PCIR_DEVVENDOR, 4) == 0xffffffff) return nullptr;
  // Zeroing matters: an unknown header type keeps nummaps at 0, pp_cap starts as not found, and
  // next ends the list.
  auto *rec = static_cast<struct pci_dev_rec *>(malloc(size, M_DEVBUF, M_WAITOK | M_ZERO));
  if (rec == nullptr) return nullptr;
  struct pci_cfg_regs *cfg = &rec->cfg;
  cfg->bus = static_cast<uint8_t>(b), cfg->slot = static_cast<uint8_t>(s), cfg->func = static_cast<uint8_t>(f);
  cfg->vendor = static_cast<uint16_t>(rd(PCIR_VENDOR, 2));
  cfg->device = static_cast<uint16_t>(rd(PCIR_DEVICE, 2));
  cfg->cmdreg = static_cast<uint16_t>(rd(PCIR_COMMAND, 2));
  cfg->statreg = static_cast<uint16_t>(rd(PCIR_STATUS, 2));
  cfg->baseclass = static_cast<uint8_t>(rd(PCIR_CLASS, 1));
  cfg->subclass = static_cast<uint8_t>(rd(PCIR_SUBCLASS, 1));
  cfg->progif = static_cast<uint8_t>(rd(PCIR_PROGIF, 1));
  cfg->revid = static_cast<uint8_t>(rd(PCIR_REVID, 1));
  uint8_t hdr = static_cast<uint8_t>(rd(PCIR_HDRTYPE, 1));
  cfg->cachelnsz = static_cast<uint8_t>(rd(PCIR_CACHELNSZ, 1));
  cfg->intpin = static_cast<uint8_t>(rd(PCIR_INTPIN, 1));
  cfg->intline = static_cast<uint8_t>(rd(PCIR_INTLINE, 1));
  cfg->mingnt = static_cast<uint8_t>(rd(PCIR_MINGNT, 1));
  cfg->maxlat = static_cast<uint8_t>(rd(PCIR_MAXLAT, 1));
  cfg->lattimer = static_cast<uint8_t>(rd(PCIR_LATTIMER, 1));
  // One byte carries both: 0x80 is a plain header on a multi-function device.
  cfg->mfdev = (hdr & PCIM_MFDEV) != 0;
  cfg->hdrtype = hdr & PCIM_HDRTYPE;
  // Some bridges report a plain header.
  if (cfg->hdrtype == PCIM_HDRTYPE_NORMAL && cfg->baseclass == PCIC_BRIDGE && cfg->subclass == PCIS_BRIDGE_PCI)
    cfg->hdrtype = PCIM_HDRTYPE_BRIDGE;
  // The subsystem ids and the number of base registers depend on the layout, so this follows the
  // correction above: a bridge that reported a plain header is read as a bridge.
  switch (cfg->hdrtype) {
    case PCIM_HDRTYPE_NORMAL:
      cfg->subvendor = static_cast<uint16_t>(rd(PCIR_SUBVEND_0, 2));
      cfg->subdevice = static_cast<uint16_t>(rd(PCIR_SUBDEV_0, 2));
      cfg->nummaps = PCI_MAXMAPS_0;
      break;
    case PCIM_HDRTYPE_BRIDGE:
      cfg->subvendor = static_cast<uint16_t>(rd(PCIR_SUBVEND_1, 2));
      cfg->subdevice = static_cast<uint16_t>(rd(PCIR_SUBDEV_1, 2));
      cfg->nummaps = PCI_MAXMAPS_1;
      break;
    case PCIM_HDRTYPE_CARDBUS:
      cfg->subvendor = static_cast<uint16_t>(rd(PCIR_SUBVEND_2, 2));
      cfg->subdevice = static_cast<uint16_t>(rd(PCIR_SUBDEV_2, 2));
      cfg->nummaps = PCI_MAXMAPS_2;
      break;
    default:
      break;
  }
  if (cfg->statreg & PCIM_STATUS_CAPPRESENT) pci_read_extcap(pcib, cfg);
  *pci_devq.last = rec;
  // The tail now names the new record's own link, ready for the next append.
  pci_devq.last = &rec->next;
  pci_numdevs++;
  pci_generation++;
  fill_conf_entry(rec);
  return rec;
}

// Unlinks and frees a record. The walk holds the address of the link rather than the record, so
// the first one is removed like the others. The record must be on the list, because the count
// drops and the memory is freed either way.
extern "C" int pci_freecfg(struct pci_dev_rec *rec) {
  for (struct pci_dev_rec **pp = &pci_devq.first; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp != rec) continue;
    *pp = rec->next;
    // When the last record goes, the tail moves back to the link that led to it; for a sole record
    // that is the list head.
    if (pci_devq.last == &rec->next) pci_devq.last = pp;
    break;
  }
  free(rec, M_DEVBUF);
  pci_generation++;
  pci_numdevs--;
  return 0;
}

extern "C" device_t pci_find_bsf(uint8_t bus, uint8_t slot, uint8_t func) {
  for (struct pci_dev_rec *r = pci_devq.first; r != nullptr; r = r->next)
    if (r->cfg.bus == bus && r->cfg.slot == slot && r->cfg.func == func) return r->cfg.dev;
  return nullptr;
}

// With several identical functions, the one enumerated first is returned.
extern "C" device_t pci_find_device(uint16_t vendor, uint16_t device) {
  for (struct pci_dev_rec *r = pci_devq.first; r != nullptr; r = r->next)
    if (r->cfg.vendor == vendor && r->cfg.device == device) return r->cfg.dev;
  return nullptr;
}

// Finds the bridge above a function: on bus 0 the host bridge, elsewhere the PCI bridge whose
// secondary bus number equals the function's bus. That number is read live, which needs a device,
// so records without one are passed over.
extern "C" struct pci_cfg_regs *pci_devlist_get_parent(struct pci_cfg_regs *cfg) {
  uint32_t n = 0;
  for (struct pci_dev_rec *r = pci_devq.first; r != nullptr && n < pci_numdevs; r = r->next, n++) {
    struct pci_cfg_regs *c = &r->cfg;
    if (c->baseclass != PCIC_BRIDGE) continue;
    if (cfg->bus == 0) {
      if (c->subclass == PCIS_BRIDGE_HOST && c->bus == 0) return c;
    } else if (c->subclass == PCIS_BRIDGE_PCI && c->dev != nullptr &&
               pci_read_config(c->dev, PCIR_SECBUS_1, 1) == cfg->bus) {
      return c;
    }
  }
  return nullptr;
}

// ---- enumeration and reservation

extern "C" void pci_add_children(device_t dev, int busno, size_t dinfo_size) {
  device_t pcib = device_get_parent(dev);
  int maxslots = PCIB_MAXSLOTS(pcib);
  // PCIB_MAXSLOTS gives the highest slot number, not a count, hence the inclusive bound.
  for (int s = 0; s <= maxslots; s++) {
    DELAY(1);
    uint32_t hdr = PCIB_READ_CONFIG(pcib, busno, s, 0, PCIR_HDRTYPE, 1);
    // An empty slot reads 0xff here, whose type field is above the CardBus value, so the whole
    // slot is skipped.
    if ((hdr & PCIM_HDRTYPE) > PCIM_HDRTYPE_CARDBUS) continue;
    // Functions above 0 are probed only if function 0 has the multi-function bit, since a
    // single-function device may answer at the other numbers too.
    int pcifunchigh = (hdr & PCIM_MFDEV) ? PCI_FUNCMAX : 0;
    for (int f = 0; f <= pcifunchigh; f++)
      if (struct pci_dev_rec *rec = pci_read_device(pcib, busno, s, f, dinfo_size)) pci_add_child(dev, rec);
  }
}

// Creates the device for a record and binds the two to each other. The order counts:
// pci_add_resources reaches the record through the ivars and adds to its list, so both must be set
// up first.
extern "C" void pci_add_child(device_t bus, struct pci_dev_rec *rec) {
  device_t child = device_add_child(bus, nullptr, -1);
  rec->cfg.dev = child;
  if (child == nullptr) return;
  device_set_ivars(child, rec);
  resource_list_init(&rec->resources);
  pci_cfg_save(child, rec, 0);
  pci_cfg_restore(child, rec);
  pci_print_verbose(rec);
  pci_add_resources(bus, child, 0, 0);
}

// Sizes one base register and reserves its range under the register's offset as rid. It returns
// the number of registers occupied, 1 or 2, even when nothing was reserved, so that the caller
// steps over an upper half.
extern "C" int pci_add_map(device_t pcib, device_t bus, device_t dev, int b, int s, int f, int reg,
                           struct resource_list *rl, int force, int prefetch) {
  uint32_t map = PCIB_READ_CONFIG(pcib, b, s, f, reg, 4);
  // Writing all ones shows which address bits are wired. The old value goes back at once, because
  // until then the function would decode a wrong address.
  PCIB_WRITE_CONFIG(pcib, b, s, f, reg, 0xffffffff, 4);
  uint32_t testval = PCIB_READ_CONFIG(pcib, b, s, f, reg, 4);
  PCIB_WRITE_CONFIG(pcib, b, s, f, reg, map, 4);

  int type = (pci_maptype(map) & PCI_MAPMEM) ? SYS_RES_MEMORY : SYS_RES_IOPORT;
  int ln2size = pci_mapsize(testval);
  int ln2range = pci_maprange(testval);
  uint64_t base = pci_mapbase(map);
  int barlen = ln2range == 64 ? 2 : 1;

  if ((testval & 0x3) == 0x3) return barlen;  // neither memory nor I/O
  // The smallest ranges are 16 bytes of memory and 4 ports. An unimplemented register reads 0,
  // counts as memory of size 0, and leaves here as well.
  if ((type == SYS_RES_MEMORY && ln2size < 4) || (type == SYS_RES_IOPORT && ln2size < 2)) return barlen;
  if (ln2range == 64) base |= static_cast<uint64_t>(PCIB_READ_CONFIG(pcib, b, s, f, reg + 4, 4)) << 32;

  bool decoding = type == SYS_RES_IOPORT ? pci_porten(pcib, b, s, f) : pci_memen(pcib, b, s, f);
  if (bootverbose) {
    printf("\tmap[%02x]: type %x, range %2d, base %08x, size %2d", reg, pci_maptype(map), ln2range,
           static_cast<uint32_t>(base), ln2size);
    if (type == SYS_RES_IOPORT && !decoding) printf(", port disabled\n");
    else if (type == SYS_RES_MEMORY && !decoding) printf(", memory disabled\n");
    else printf(", enabled\n");
  }

  // A base of 0, or a register that already held the probe pattern, was not assigned an address.
  // Without force no entry is made, so pci_alloc_resource can later allocate it on demand.
  if (!force && (base == 0 || map == testval)) return barlen;

  if (pci_enable_io_modes) {
    if (!decoding) {
      uint32_t cmd = PCIB_READ_CONFIG(pcib, b, s, f, PCIR_COMMAND, 2);
      cmd |= type == SYS_RES_IOPORT ? PCIM_CMD_PORTEN : PCIM_CMD_MEMEN;
      PCIB_WRITE_CONFIG(pcib, b, s, f, PCIR_COMMAND, cmd, 2);
    }
  } else if (!decoding) {
    return barlen;
  }

  uint32_t count = 1u << ln2size;
  uint32_t start = 0, end = ~0u;
  // A usable base pins the reservation to that place: 0xfebff000 with 0x1000 bytes ends at
  // 0xfebfffff. Otherwise the wide default lets the parent choose.
  if (base != 0 && base != pci_mapbase(testval)) {
    start = static_cast<uint32_t>(base);
    end = static_cast<uint32_t>(base + count - 1);
  }
  // The entry comes first because resource_list_alloc works from it. If the allocation fails the
  // entry remains, and a later request tries again.
  resource_list_add(rl, type, reg, start, end, count);
  int rid = reg;
  struct rman_resource *res = resource_list_alloc(rl, bus, dev, type, &rid, start, end, count,
                                                  prefetch ? RF_PREFETCHABLE : 0);
  // The address granted may differ from the one asked for when the range was left open, so the
  // register is set to match.
  if (res != nullptr) pci_write_config(dev, reg, rman_get_start(res), 4);
  return barlen;
}

namespace {

// A fixed legacy range of an IDE channel, reserved whatever the register holds.
void ata_legacy(device_t bus, device_t dev, struct resource_list *rl, int rid, uint32_t start, uint32_t count) {
  // The range is filed under the base register's rid, so a driver asks for the same rid in either
  // mode. 0x1f0 with 8 ports covers 0x1f0 to 0x1f7.
  resource_list_add(rl, SYS_RES_IOPORT, rid, start, start + count - 1, count);
  (void)resource_list_alloc(rl, bus, dev, SYS_RES_IOPORT, &rid, start, start + count - 1, count, 0);
}

}  // namespace

// Handles an IDE controller, whose two channels choose their mode separately. A channel in native
// mode uses its pair of base registers; one in compatibility mode gets the fixed legacy ports,
// whatever those registers contain.
extern "C" void pci_ata_maps(device_t pcib, device_t bus, device_t dev, int b, int s, int f,
                             struct resource_list *rl, int force, uint32_t prefetchmask) {
  int progif = static_cast<int>(PCIB_READ_CONFIG(pcib, b, s, f, PCIR_PROGIF, 1));
  if (progif & PCIP_STORAGE_IDE_MODEPRIM) {
    pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(0), rl, force, prefetchmask & (1 << 0));
    pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(1), rl, force, prefetchmask & (1 << 1));
  } else {
    ata_legacy(bus, dev, rl, PCIR_BAR(0), 0x1f0, 8);
    ata_legacy(bus, dev, rl, PCIR_BAR(1), 0x3f6, 1);
  }
  if (progif & PCIP_STORAGE_IDE_MODESEC) {
    pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(2), rl, force, prefetchmask & (1 << 2));
    pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(3), rl, force, prefetchmask & (1 << 3));
  } else {
    ata_legacy(bus, dev, rl, PCIR_BAR(2), 0x170, 8);
    ata_legacy(bus, dev, rl, PCIR_BAR(3), 0x376, 1);
  }
  pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(4), rl, force, prefetchmask & (1 << 4));
  pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(5), rl, force, prefetchmask & (1 << 5));
}

// Picks the interrupt in this order: a valid tunable, then the parent's routing if the line
// register is unusable or force_route is set, then the line register itself. If none is valid, no
// resource is added.
extern "C" void pci_assign_interrupt(device_t bus, device_t dev, int force_route) {
  struct pci_dev_rec *rec = rec_of(dev);
  struct pci_cfg_regs *cfg = &rec->cfg;
  if (cfg->intpin == 0) return;
  char tunable_name[64];
  // Bus 2, slot 5, pin 1 gives hw.pci2.5.INTA.irq; pins count from 1, hence the subtraction.
  snprintf(tunable_name, sizeof tunable_name, "hw.pci%d.%d.INT%c.irq", cfg->bus, cfg->slot, 'A' + cfg->intpin - 1);
  int irq = PCI_INVALID_IRQ;
  if (getenv_int(tunable_name, &irq) == 0 || irq < 1 || irq > 254) irq = PCI_INVALID_IRQ;
  if (!PCI_INTERRUPT_VALID(irq)) {
    if (!PCI_INTERRUPT_VALID(cfg->intline) || force_route) irq = PCI_ASSIGN_INTERRUPT(bus, dev);
    if (!PCI_INTERRUPT_VALID(irq)) irq = cfg->intline;
    if (!PCI_INTERRUPT_VALID(irq)) return;
  }
  // The cached line and the register change together, so later validity checks on intline see what
  // the device holds.
  if (irq != cfg->intline) {
    cfg->intline = static_cast<uint8_t>(irq);
    pci_write_config(dev, PCIR_INTLINE, static_cast<uint32_t>(irq), 1);
  }
  resource_list_add(&rec->resources, SYS_RES_IRQ, 0, static_cast<uint32_t>(irq), static_cast<uint32_t>(irq), 1);
}

// Fills a function's resource list: base registers, then quirk registers, then the interrupt. Bit
// i of prefetchmask applies to base register i.
extern "C" void pci_add_resources(device_t bus, device_t dev, int force, uint32_t prefetchmask) {
  device_t pcib = device_get_parent(bus);
  struct pci_dev_rec *rec = rec_of(dev);
  struct pci_cfg_regs *cfg = &rec->cfg;
  struct resource_list *rl = &rec->resources;
  int b = cfg->bus, s = cfg->slot, f = cfg->func;
  if (cfg->baseclass == PCIC_STORAGE && cfg->subclass == PCIS_STORAGE_IDE &&
      (cfg->progif & PCIP_STORAGE_IDE_MASTERDEV)) {
    pci_ata_maps(pcib, bus, dev, b, s, f, rl, force, prefetchmask);
  } else {
    // The step is the number of registers used: a 64-bit register at 0 moves on to 2, so its upper
    // half is not sized as a register of its own.
    for (int i = 0; i < cfg->nummaps;)
      i += pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR(i), rl, force, prefetchmask & (1u << i));
  }
  // Built the way the quirk table is keyed: device 0x7113 of vendor 0x8086 gives 0x71138086.
  uint32_t devid = static_cast<uint32_t>(cfg->device) << 16 | cfg->vendor;
  for (const struct pci_quirk_entry *q = pci_quirks; q->devid != 0; q++)
    if (q->devid == devid && q->type == PCI_QUIRK_MAP_REG) pci_add_map(pcib, bus, dev, b, s, f, q->arg1, rl, force, 0);
  // A function without a valid line is left for now; pci_alloc_resource assigns one on the first
  // interrupt request.
  if (cfg->intpin > 0 && PCI_INTERRUPT_VALID(cfg->intline)) pci_assign_interrupt(bus, dev, 1);
}

// ---- lazy allocation

namespace {

// Allocates a base register that has no list entry yet. The register holds the probe pattern in
// the meantime, so every path must leave through out, which writes back the old value or the new
// address.
struct rman_resource *pci_alloc_map(device_t dev, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                                    uint32_t count, u_int flags) {
  struct pci_dev_rec *rec = rec_of(child);
  struct resource_list *rl = &rec->resources;
  struct rman_resource *res = nullptr;
  uint32_t map = pci_read_config(child, *rid, 4);
  pci_write_config(child, *rid, 0xffffffff, 4);
  uint32_t testval = pci_read_config(child, *rid, 4);
  if (pci_mapbase(testval) == 0) goto out;
  if (pci_maptype(testval) & PCI_MAPMEM) {
    if (type != SYS_RES_MEMORY) {
      if (bootverbose)
        device_printf(dev, "child %s requested type %d for rid %#x, but the BAR says it is an memio\n",
                      device_get_nameunit(child), type, *rid);
      goto out;
    }
  } else if (type != SYS_RES_IOPORT) {
    if (bootverbose)
      device_printf(dev, "child %s requested type %d for rid %#x, but the BAR says it is an ioport\n",
                    device_get_nameunit(child), type, *rid);
    goto out;
  }
  {
    int mapsize = pci_mapsize(testval);
    // The hardware size replaces the count the caller asked for.
    count = 1u << mapsize;
    // A base register can hold only multiples of its size, so 4096 bytes need a log2 alignment of
    // at least 12. A stricter request is kept.
    if (RF_ALIGNMENT(flags) < static_cast<u_int>(mapsize))
      flags = (flags & ~RF_ALIGNMENT_MASK) | RF_ALIGNMENT_LOG2(mapsize);
    res = BUS_ALLOC_RESOURCE(device_get_parent(dev), child, type, rid, start, end, count, flags);
    if (res == nullptr) {
      device_printf(child, "%#lx bytes of rid %#x res %d failed (%#lx, %#lx).\n", static_cast<u_long>(count), *rid,
                    type, static_cast<u_long>(start), static_cast<u_long>(end));
      goto out;
    }
    // The entry is added with the requested range and then overwritten with the granted one. With
    // res set, the next pci_alloc_resource for this rid finds the reservation instead of coming
    // here again.
    resource_list_add(rl, type, *rid, start, end, count);
    struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
    rle->res = res;
    rle->start = rman_get_start(res);
    rle->end = rman_get_end(res);
    rle->count = count;
    if (bootverbose)
      device_printf(child, "Lazy allocation of %#lx bytes rid %#x type %d at %#lx\n", static_cast<u_long>(count),
                    *rid, type, static_cast<u_long>(rman_get_start(res)));
    // From here on the write at out installs the new address rather than the old value.
    map = rman_get_start(res);
  }
out:
  pci_write_config(child, *rid, map, 4);
  return res;
}

}  // namespace

// Serves a child's request from its reservations. A missing interrupt line is assigned first, and
// a memory or port register without an entry goes to pci_alloc_map.
extern "C" struct rman_resource *pci_alloc_resource(device_t dev, device_t child, int type, int *rid,
                                                    uint32_t start, uint32_t end, uint32_t count, u_int flags) {
  // A device further down has no record of this bus, so its request is passed on before the ivars
  // are touched.
  if (device_get_parent(child) != dev)
    return resource_list_alloc(nullptr, dev, child, type, rid, start, end, count, flags);
  struct pci_dev_rec *rec = rec_of(child);
  struct pci_cfg_regs *cfg = &rec->cfg;
  struct resource_list *rl = &rec->resources;
  switch (type) {
    case SYS_RES_IRQ:
      if (!PCI_INTERRUPT_VALID(cfg->intline) && cfg->intpin != 0) pci_assign_interrupt(dev, child, 0);
      break;
    case SYS_RES_IOPORT:
    case SYS_RES_MEMORY:
      // Turns on decoding for the header's own base registers. A quirk register such as 0x90 lies
      // above them and is not covered.
      if (*rid < PCIR_BAR(cfg->nummaps)) {
        if (PCI_ENABLE_IO(dev, child, type) != 0) return nullptr;
      }
      if (resource_list_find(rl, type, *rid) == nullptr)
        return pci_alloc_map(dev, child, type, rid, start, end, count, flags);
      break;
    default:
      break;
  }
  struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
  // The range was reserved earlier, so the same resource is handed out, activated first if the
  // caller wants that. If activation fails the reservation stays in the list.
  if (rle != nullptr && rle->res != nullptr) {
    if (bootverbose)
      device_printf(child, "Reserved %#lx bytes for rid %#x type %d at %#lx\n",
                    static_cast<u_long>(rman_get_size(rle->res)), *rid, type,
                    static_cast<u_long>(rman_get_start(rle->res)));
    if ((flags & RF_ACTIVE) && !(rman_get_flags(rle->res) & RF_ACTIVE) &&
        bus_activate_resource(child, type, *rid, rle->res) != 0)
      return nullptr;
    return rle->res;
  }
  return resource_list_alloc(rl, dev, child, type, rid, start, end, count, flags);
}

// Drops a reservation and clears its base register, so that a later request allocates afresh.
extern "C" void pci_delete_resource(device_t dev, device_t child, int type, int rid) {
  if (device_get_parent(child) != dev) return;
  struct resource_list *rl = &rec_of(child)->resources;
  struct resource_list_entry *rle = resource_list_find(rl, type, rid);
  if (rle != nullptr) {
    if (rle->res != nullptr) {
      // A resource handed to another device or still active is left as it is, and the register
      // keeps its address.
      if (rman_get_device(rle->res) != dev || (rman_get_flags(rle->res) & RF_ACTIVE)) {
        device_printf(dev, "delete_resource: Resource still owned by child, oops. (type=%d, rid=%d, addr=%lx)\n",
                      type, rid, static_cast<u_long>(rman_get_start(rle->res)));
        return;
      }
      (void)bus_release_resource(dev, type, rid, rle->res);
      // Cleared before the entry is deleted, so that the list does not refer to a released
      // resource.
      rle->res = nullptr;
    }
    resource_list_delete(rl, type, rid);
  }
  pci_write_config(child, rid, 0, 4);
  BUS_DELETE_RESOURCE(device_get_parent(dev), child, type, rid);
}

// Returns null for a child whose ivars have not been set.
extern "C" struct resource_list *pci_get_resource_list(device_t dev, device_t child) {
  struct pci_dev_rec *rec = rec_of(child);
  return rec != nullptr ? &rec->resources : nullptr;
}
