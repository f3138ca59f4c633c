// PCI configuration-space access: which mechanism the host bridge offers
// (the two port mechanisms, or the memory-mapped space of two PCI Express
// host bridges), found once, and reads and writes of 1, 2 or 4 bytes at
// (bus, slot, function, register) through it.

#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/systm.h"

#include "machine/pc/bios.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/pci_cfgreg.h"
#include "machine/segments.h"
#include "vm/pmap.h"
#include "vm/vm_kern.h"

#if defined(HALVERN_HOSTED)
// Configuration space is opened once by pci_cfgregopen, which probes the two port mechanisms and
// then, on two known host bridges, switches to memory-mapped access. The choice is kept in cfgmech
// and devmax, which steer the later reads and writes. Port accesses go through pci_cfgenable and
// pci_cfgdisable under a spin lock, while memory-mapped ones go through a small set of page
// windows reused in least-recently-used order. Opening must succeed before pci_cfgregread or
// pci_cfgregwrite is used, since it creates the lock.
__BEGIN_DECLS
// The board's memory-mapped configuration space, by physical address.
uint32_t board_pcie_read(uint64_t pa, int width);
void board_pcie_write(uint64_t pa, int width, uint32_t value);
__END_DECLS
#endif

int cfgmech;
// Slots per bus the mechanism can address: 32 for mechanisms 1 and 3, 16 for 2, and 0 when none
// was found, which makes pci_cfgenable refuse everything.
int devmax;
// Physical base of the memory-mapped space, set before pciereg_cfgopen and put back if that fails.
uint32_t pciebar;

namespace {

// Set once a port mechanism is found and the lock exists. It stays 0 after a failure, so the next
// call probes again.
int opened;
struct mtx pcicfg_mtx;

// The full space spans 256 MB, 1 MB for each bus, so only a few pages are mapped at a time.
constexpr int kPcieWindows = 8;

// One page of kernel address space through which a page of the
// memory-mapped configuration space is reached.
struct pcie_cfg_elem {
  tailq_entry<pcie_cfg_elem> elem;
  vm_offset_t vapage;
  vm_paddr_t papage;  // 0: nothing mapped
};
tailq<pcie_cfg_elem, &pcie_cfg_elem::elem> pcie_list;  // most recently used first
struct pcie_cfg_elem *pcie_elems;

// Opens a port-mechanism access; the data port, or 0 when refused.
int pci_cfgenable(unsigned bus, unsigned slot, unsigned func, int reg, int bytes) {
  // An access must be 1, 2 or 4 bytes and naturally aligned: 4 bytes at register 2 fails because 2
  // & 3 is not 0. Width 3 is named separately because the alignment mask would let some registers
  // pass.
  if (bus > 255 || slot >= static_cast<unsigned>(devmax) || func > 7 || reg < 0 || reg > 255 || bytes == 3 ||
      bytes > 4 || bytes <= 0 || (reg & (bytes - 1)) != 0)
    return 0;
  switch (cfgmech) {
    case 1:
      // The address port takes a dword address and the low two bits select the byte lane. Slot 3,
      // function 1, register 0x0e writes 0x8000190c and uses the data port plus 2.
      outl(CONF1_ADDR_PORT, (1u << 31) | (bus << 16) | (slot << 11) | (func << 8) | (static_cast<unsigned>(reg) & ~3u));
      return CONF1_DATA_PORT + (reg & 3);
    case 2:
      // Mechanism 2 maps configuration space into I/O ports from 0xc000, with the slot in bits 8
      // to 11: slot 2, register 0x10 is port 0xc210. That leaves room for 16 slots.
      outb(CONF2_ENABLE_PORT, static_cast<uint8_t>(0xf0 | (func << 1)));
      outb(CONF2_FORWARD_PORT, static_cast<uint8_t>(bus));
      return 0xc000 | static_cast<int>(slot << 8) | reg;
    default:
      return 0;
  }
}

// Closes what pci_cfgenable opened, so that later port accesses do not land in configuration
// space.
void pci_cfgdisable(void) {
  switch (cfgmech) {
    case 1:
      outl(CONF1_ADDR_PORT, 0);
      break;
    case 2:
      outb(CONF2_ENABLE_PORT, 0);
      outb(CONF2_FORWARD_PORT, 0);
      break;
    default:
      break;
  }
}

// Bus 1, slot 2, function 3, register 0x10 lies at pciebar + 0x113010. Registers reach 0xfff here,
// against 0xff for the port mechanisms.
vm_paddr_t pcie_address(unsigned bus, unsigned slot, unsigned func, unsigned reg) {
  return pciebar + ((bus & 0xff) << 20) + ((slot & 0x1f) << 15) + ((func & 7) << 12) + (reg & 0xfff);
}

// The window mapping the page of pa, mapping it over the least recently
// used one when no window holds it; the window moves to the head.
struct pcie_cfg_elem *pciereg_findelem(vm_paddr_t papage) {
  struct pcie_cfg_elem *elem = nullptr;
  for (struct pcie_cfg_elem *e : iterate(pcie_list))
    if (e->papage == papage) {
      elem = e;
      break;
    }
  // A miss takes the tail of the list. Unused windows gather there, so the first eight distinct
  // pages are mapped without evicting one.
  if (elem == nullptr) {
    elem = pcie_list.last();
    if (elem->papage != 0) {
      pmap_kremove(elem->vapage);
      // The old translation may still be cached, and without the flush an access could reach the
      // page mapped before.
      invlpg(static_cast<uint32_t>(elem->vapage));
    }
    pmap_kenter(elem->vapage, papage);
    elem->papage = papage;
  }
  if (elem != pcie_list.first()) {
    pcie_list.remove(elem);
    pcie_list.insert_head(elem);
  }
  return elem;
}

uint32_t pciereg_cfgread(int bus, int slot, int func, int reg, int bytes) {
  // Preemption stays off from the lookup to the access; otherwise another thread on this CPU could
  // point the window at a different page in between.
  critical_enter();
  vm_paddr_t pa = pcie_address(bus, slot, func, reg);
  struct pcie_cfg_elem *elem = pciereg_findelem(pa & ~static_cast<vm_paddr_t>(PAGE_MASK));
  uint32_t data;
#if defined(HALVERN_HOSTED)
  // The hosted build reaches the board by physical address but still goes through the window list,
  // so mapping and reuse order behave alike.
  if (bytes != 1 && bytes != 2 && bytes != 4) panic("pciereg_cfgread: invalid width");
  data = board_pcie_read(elem->papage | (pa & PAGE_MASK), bytes);
#else
  vm_offset_t va = elem->vapage | (pa & PAGE_MASK);
  switch (bytes) {
    case 4: data = *reinterpret_cast<volatile uint32_t *>(va); break;
    case 2: data = *reinterpret_cast<volatile uint16_t *>(va); break;
    case 1: data = *reinterpret_cast<volatile uint8_t *>(va); break;
    default: panic("pciereg_cfgread: invalid width");
  }
#endif
  critical_exit();
  return data;
}

void pciereg_cfgwrite(int bus, int slot, int func, int reg, uint32_t data, int bytes) {
  critical_enter();
  vm_paddr_t pa = pcie_address(bus, slot, func, reg);
  struct pcie_cfg_elem *elem = pciereg_findelem(pa & ~static_cast<vm_paddr_t>(PAGE_MASK));
#if defined(HALVERN_HOSTED)
  if (bytes != 1 && bytes != 2 && bytes != 4) panic("pciereg_cfgwrite: invalid width");
  board_pcie_write(elem->papage | (pa & PAGE_MASK), bytes, data);
#else
  vm_offset_t va = elem->vapage | (pa & PAGE_MASK);
  switch (bytes) {
    case 4: *reinterpret_cast<volatile uint32_t *>(va) = data; break;
    case 2: *reinterpret_cast<volatile uint16_t *>(va) = static_cast<uint16_t>(data); break;
    case 1: *reinterpret_cast<volatile uint8_t *>(va) = static_cast<uint8_t>(data); break;
    default: panic("pciereg_cfgwrite: invalid width");
  }
#endif
  critical_exit();
}

// A refused access returns all ones, the same as an absent device. The lock covers the address
// write, the data access and the disable, because interleaving two such sequences would send one
// to the other's register.
uint32_t pcireg_cfgread(int bus, int slot, int func, int reg, int bytes) {
  if (cfgmech == 3) return pciereg_cfgread(bus, slot, func, reg, bytes);
  uint32_t data = 0xffffffff;
  mtx_lock_spin(&pcicfg_mtx);
  int port = pci_cfgenable(bus, slot, func, reg, bytes);
  if (port != 0) {
    switch (bytes) {
      case 1: data = inb(port); break;
      case 2: data = inw(port); break;
      case 4: data = inl(port); break;
    }
    pci_cfgdisable();
  }
  mtx_unlock_spin(&pcicfg_mtx);
  return data;
}

// Mirrors pcireg_cfgread; a refused write is dropped without notice.
void pcireg_cfgwrite(int bus, int slot, int func, int reg, uint32_t data, int bytes) {
  if (cfgmech == 3) {
    pciereg_cfgwrite(bus, slot, func, reg, data, bytes);
    return;
  }
  mtx_lock_spin(&pcicfg_mtx);
  int port = pci_cfgenable(bus, slot, func, reg, bytes);
  if (port != 0) {
    switch (bytes) {
      case 1: outb(port, static_cast<uint8_t>(data)); break;
      case 2: outw(port, static_cast<uint16_t>(data)); break;
      case 4: outl(port, data); break;
    }
    pci_cfgdisable();
  }
  mtx_unlock_spin(&pcicfg_mtx);
}

// Is there a device with a plausible header on bus 0 under the
// tentative mechanism? Runs before the lock exists.
int pci_cfgcheck(int maxdev) {
  if (bootverbose) printf("pci_cfgcheck:\tdevice ");
  for (int device = 0; device < maxdev; device++) {
    if (bootverbose) printf("%d ", device);
    int port = pci_cfgenable(0, device, 0, 0, 4);
    uint32_t id = inl(port);
    // Both values mean that no device answered in this slot.
    if (id == 0 || id == 0xffffffff) continue;
    port = pci_cfgenable(0, device, 0, 8, 4);
    uint32_t cls = inl(port) >> 8;
    if (bootverbose) printf("[class=%06x] ", cls);
    // Accepts base classes 0 to 7 with programming interface 0 and subclass bits 4 to 6 clear. A
    // host bridge, 0x060000, passes; 0x010180 is skipped.
    if (cls == 0 || (cls & 0xf870ff) != 0) continue;
    port = pci_cfgenable(0, device, 0, 14, 1);
    uint8_t hdr = inb(port);
    if (bootverbose) printf("[hdr=%02x] ", hdr);
    // Allows header types 0 and 1 and ignores the multi-function bit, so 0x80 passes and 0x02 does
    // not.
    if ((hdr & 0x7e) != 0) continue;
    if (bootverbose) printf("is there (id=%08x)\n", id);
    pci_cfgdisable();
    return 1;
  }
  if (bootverbose) printf("-- nothing found\n");
  pci_cfgdisable();
  return 0;
}

int pcireg_cfgopen(void) {
  uint32_t oldval1 = inl(CONF1_ADDR_PORT);
  if (bootverbose) printf("pci_open(1):\tmode 1 addr port (0x0cf8) is 0x%08x\n", oldval1);
  if ((oldval1 & CONF1_ENABLE_MSK) == 0) {
    // Set before the check, because pci_cfgcheck goes through pci_cfgenable, which consults both
    // variables.
    cfgmech = 1;
    devmax = 32;
    outl(CONF1_ADDR_PORT, CONF1_ENABLE_CHK);
    DELAY(1);
    uint32_t mode1res = inl(CONF1_ADDR_PORT);
    outl(CONF1_ADDR_PORT, oldval1);
    if (bootverbose)
      printf("pci_open(1a):\tmode1res=0x%08x (0x%08lx)\n", mode1res, static_cast<u_long>(CONF1_ENABLE_CHK));
    if (mode1res != 0 && pci_cfgcheck(32)) return cfgmech;

    outl(CONF1_ADDR_PORT, CONF1_ENABLE_CHK1);
    mode1res = inl(CONF1_ADDR_PORT);
    outl(CONF1_ADDR_PORT, oldval1);
    if (bootverbose)
      printf("pci_open(1b):\tmode1res=0x%08x (0x%08lx)\n", mode1res, static_cast<u_long>(CONF1_ENABLE_CHK1));
    // The first pattern accepts any nonzero readback, while this one must read back an exact value
    // under the mask. Either way a plausible device has to be found too.
    if ((mode1res & CONF1_ENABLE_MSK1) == CONF1_ENABLE_RES1 && pci_cfgcheck(32)) return cfgmech;
  }

  uint8_t oldval2 = inb(CONF2_ENABLE_PORT);
  if (bootverbose) printf("pci_open(2):\tmode 2 enable port (0x0cf8) is 0x%02x\n", oldval2);
  if ((oldval2 & 0xf0) == 0) {
    cfgmech = 2;
    devmax = 16;
    outb(CONF2_ENABLE_PORT, CONF2_ENABLE_CHK);
    uint8_t mode2res = inb(CONF2_ENABLE_PORT);
    outb(CONF2_ENABLE_PORT, oldval2);
    if (bootverbose) printf("pci_open(2a):\tmode2res=0x%02x (0x%02x)\n", mode2res, CONF2_ENABLE_CHK);
    if (mode2res == CONF2_ENABLE_RES) {
      if (bootverbose) printf("pci_open(2a):\tnow trying mechanism 2\n");
      if (pci_cfgcheck(16)) return cfgmech;
    }
  }
  // Undoes the tentative settings, so that no access is attempted through a mechanism that failed.
  cfgmech = 0;
  devmax = 0;
  return cfgmech;
}

// Returns 0 if memory or address space runs out, leaving cfgmech alone so that the port mechanism
// stays in use.
int pciereg_cfgopen(void) {
  if (bootverbose) printf("Setting up PCIe mappings for BAR 0x%x\n", pciebar);
  auto *elems = static_cast<struct pcie_cfg_elem *>(
      malloc(sizeof(struct pcie_cfg_elem) * kPcieWindows, M_DEVBUF, M_NOWAIT | M_ZERO));
  if (elems == nullptr) return 0;
  vm_offset_t va = kmem_alloc_nofault(kernel_map, PAGE_SIZE * kPcieWindows);
  if (va == 0) {
    free(elems, M_DEVBUF);
    return 0;
  }
  pcie_elems = elems;
  pcie_list.init();
  for (int i = 0; i < kPcieWindows; i++) {
    elems[i].vapage = va + static_cast<vm_offset_t>(i) * PAGE_SIZE;
    elems[i].papage = 0;
    pcie_list.insert_head(&elems[i]);
  }
  // Switched last, once all windows are on the list, since from here on accesses look for one.
  cfgmech = 3;
  devmax = 32;
  return 1;
}

}  // namespace

extern "C" int pcibios_get_version(void) {
  vm_offset_t entry = PCIbios.ventry;
  if (entry == 0) {
    if (bootverbose) printf("pcibios: No call entry point\n");
    return 0;
  }
  struct bios_register_set args = {};
  args.eax = PCIBIOS_BIOS_PRESENT;
  if (bios32(&args, entry, GSEL(GCODE_SEL, SEL_KPL)) != 0) {
    if (bootverbose) printf("pcibios: BIOS_PRESENT call failed\n");
    return 0;
  }
  // The four characters read as a little-endian word: 'P' is 0x50 in the lowest byte and the space
  // is 0x20 in the highest.
  if (args.edx != 0x20494350) {
    if (bootverbose) printf("pcibios: BIOS_PRESENT didn't return 'PCI ' in edx\n");
    return 0;
  }
  // The version is binary-coded decimal, so 0x0210 is 2.10.
  return static_cast<int>(args.ebx & 0xffff);
}

extern "C" int pci_cfgregopen(void) {
  if (opened) return 1;
  if (pcireg_cfgopen() == 0) return 0;
  int v = pcibios_get_version();
  if (v > 0 && bootverbose) printf("pcibios: BIOS version %x.%02x\n", (v & 0xff00) >> 8, v & 0xff);
  // The probing above uses the ports directly; the lock must exist before the first pci_cfgregread
  // below.
  mtx_init(&pcicfg_mtx, "pcicfg", nullptr, MTX_SPIN);
  opened = 1;
  if (v >= 0x0210) pci_pir_open();

  uint32_t vid = pci_cfgregread(0, 0, 0, 0, 2), did = pci_cfgregread(0, 0, 0, 2, 2);
  if (vid == 0x8086 && (did == 0x3590 || did == 0x2580)) {
    // Identifier 0x3590 keeps only the upper half of the base, so a reading of 0xe000 becomes
    // 0xe0000000; the other holds a full 32-bit value. These reads still use the port mechanism.
    uint32_t bar = did == 0x3590 ? pci_cfgregread(0, 0, 0, 0xce, 2) << 16 : pci_cfgregread(0, 0, 0, 0x48, 4);
    uint32_t saved = pciebar;
    pciebar = bar;
    if (!pciereg_cfgopen()) pciebar = saved;
  }
  return 1;
}

// The test suite starts each case on a fresh board.
extern "C" void pci_cfgregopen_reset(void) {
  if (opened) mtx_destroy(&pcicfg_mtx);
  opened = 0;
  cfgmech = devmax = 0;
  pciebar = 0;
  // The list links live inside the array, so the list is emptied before the array is freed.
  pcie_list.init();
  if (pcie_elems != nullptr) free(pcie_elems, M_DEVBUF);
  pcie_elems = nullptr;
}

// The physical page window i maps (0: none), in most-recently-used order.
extern "C" vm_paddr_t pciereg_window_page(int i) {
  for (struct pcie_cfg_elem *e : iterate(pcie_list))
    if (i-- == 0) return e->papage;
  return 0;
}

// The interrupt-line adjustment applies to one-byte reads only; wider reads that include that
// register return it as stored.
extern "C" uint32_t pci_cfgregread(int bus, int slot, int func, int reg, int bytes) {
  uint32_t v = pcireg_cfgread(bus, slot, func, reg, bytes);
  // An interrupt line of 0 or 128 and above means no interrupt is routed.
  if (reg == 0x3c && bytes == 1 && (v == 0 || v >= 128)) v = 255;
  return v;
}

extern "C" void pci_cfgregwrite(int bus, int slot, int func, int reg, uint32_t data, int bytes) {
  pcireg_cfgwrite(bus, slot, func, reg, data, bytes);
}
