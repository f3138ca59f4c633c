#pragma once
// The records the PCI bus keeps of every function it found, the list that
// holds them, and what drivers of PCI functions call.

#include "sys/bus.h"
#include "dev/pci/pci_if.h"
#include "dev/pci/pcib_if.h"

// The kernel's copy of one function's configuration header.
struct pci_cfg_regs {
  device_t dev;      // the function's child device, null until it exists
  uint32_t bar[6];   // saved base registers (save and restore)
  uint32_t bios;     // saved expansion ROM register
  uint16_t subvendor, subdevice, vendor, device, cmdreg, statreg;
  uint8_t baseclass, subclass, progif, revid;
  uint8_t hdrtype;   // bits 0-6 only
  uint8_t cachelnsz, intpin, intline, mingnt, maxlat, lattimer;
  uint8_t mfdev;     // 0 or 1
  uint8_t nummaps;
  uint8_t bus, slot, func;
  struct {
    uint16_t pp_cap;    // the PMC register; 0: no power management
    uint8_t pp_status;  // offset of PMCSR
    uint8_t pp_pmcsr;   // offset of the bridge-support register
    uint8_t pp_data;    // offset of the data register, 0 if absent
  } pp;
  struct {
    uint16_t msi_ctrl;
    uint8_t msi_msgnum;  // 1 << multiple-message-capable
    uint16_t msi_data;   // offset of the data register in the capability; 0: no MSI
  } msi;
};

struct pci_bsf_sel {
  uint8_t pc_bus, pc_dev, pc_func;
};
static_assert(sizeof(struct pci_bsf_sel) == 3);

// One function as listings show it (little-endian, 40 bytes).
struct pci_conf_entry {
  uint8_t pc_bus, pc_dev, pc_func;
  uint8_t pc_hdr;
  uint16_t pc_subvendor, pc_subdevice, pc_vendor, pc_device;
  uint8_t pc_class, pc_subclass, pc_progif, pc_revid;
  char pd_name[17];  // driver name, NUL-terminated
  uint8_t pad[3];
  uint32_t pd_unit;
};
static_assert(sizeof(struct pci_conf_entry) == 40);

// One per function, on pci_devq; the child device's instance variables.
struct pci_dev_rec {
  struct pci_dev_rec *next;
  struct resource_list resources;
  struct pci_cfg_regs cfg;
  struct pci_conf_entry conf;
};

// Every function of every PCI and CardBus bus, in discovery order.
struct pci_devlist {
  struct pci_dev_rec *first;
  struct pci_dev_rec **last;
};

// Extra base registers at a non-standard place.
struct pci_quirk_entry {
  uint32_t devid;  // device << 16 | vendor; 0 ends the table
  int type;
  int arg1;
};
#define PCI_QUIRK_MAP_REG 1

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
  PCI_IVAR_ETHADDR = 14,
  PCI_IVAR_CMDREG = 15,
  PCI_IVAR_CACHELNSZ = 16,
  PCI_IVAR_MINGNT = 17,
  PCI_IVAR_MAXLAT = 18,
  PCI_IVAR_LATTIMER = 19,
};

#define PCI_POWERSTATE_D0 0
#define PCI_POWERSTATE_D1 1
#define PCI_POWERSTATE_D2 2
#define PCI_POWERSTATE_D3 3

// Bit sets of pci_maptype.
#define PCI_MAPMEM 0x01
#define PCI_MAPMEMP 0x02
#define PCI_MAPPORT 0x04

SYSCTL_DECL(_hw_pci);

__BEGIN_DECLS
extern driver_t pci_driver;
extern devclass_t pci_devclass;
extern struct pci_devlist pci_devq;
extern uint32_t pci_numdevs;
extern uint32_t pci_generation;
extern int pci_enable_io_modes;
extern const struct pci_quirk_entry pci_quirks[];
extern int pci_do_power_nodriver;
extern int pci_do_power_resume;

int pci_get_powerstate_method(device_t dev, device_t child);
int pci_set_powerstate_method(device_t dev, device_t child, int state);
void pci_cfg_save(device_t dev, struct pci_dev_rec *rec, int setstate);
void pci_cfg_restore(device_t dev, struct pci_dev_rec *rec);
int pci_suspend(device_t dev);
int pci_resume(device_t dev);

uint32_t pci_mapbase(uint32_t mapreg);
int pci_maptype(uint32_t mapreg);
int pci_mapsize(uint32_t testval);
int pci_maprange(uint32_t mapreg);
int pci_porten(device_t pcib, int b, int s, int f);
int pci_memen(device_t pcib, int b, int s, int f);

struct pci_dev_rec *pci_read_device(device_t pcib, int b, int s, int f, size_t size);
int pci_freecfg(struct pci_dev_rec *rec);
device_t pci_find_bsf(uint8_t bus, uint8_t slot, uint8_t func);
device_t pci_find_device(uint16_t vendor, uint16_t device);
struct pci_cfg_regs *pci_devlist_get_parent(struct pci_cfg_regs *cfg);
void pci_add_children(device_t dev, int busno, size_t dinfo_size);
void pci_add_child(device_t bus, struct pci_dev_rec *rec);
void pci_add_resources(device_t bus, device_t dev, int force, uint32_t prefetchmask);
int pci_add_map(device_t pcib, device_t bus, device_t dev, int b, int s, int f, int reg, struct resource_list *rl,
                int force, int prefetch);
void pci_ata_maps(device_t pcib, device_t bus, device_t dev, int b, int s, int f, struct resource_list *rl,
                  int force, uint32_t prefetchmask);
void pci_assign_interrupt(device_t bus, device_t dev, int force_route);
void pci_print_verbose(struct pci_dev_rec *rec);

// The vendor database the boot loader preloaded ("pci_vendor_data"): lines
// of "vendor-id\tname" each followed by lines of "\tdevice-id\tname".
extern const char *pci_vendordata;
extern size_t pci_vendordata_size;
void pci_load_vendor_data(void);
// "vendor, device" from the database, allocated (M_DEVBUF), or null.
char *pci_describe_device(device_t dev);

// The instance variables of a child of the bus, for buses built on it.
int pci_read_ivar(device_t dev, device_t child, int which, uintptr_t *result);
int pci_write_ivar(device_t dev, device_t child, int which, uintptr_t value);

struct rman_resource *pci_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
                                         uint32_t end, uint32_t count, u_int flags);
void pci_delete_resource(device_t dev, device_t child, int type, int rid);
struct resource_list *pci_get_resource_list(device_t dev, device_t child);
__END_DECLS

inline uintptr_t pci_ivar(device_t dev, int index) {
  uintptr_t v = 0;
  (void)BUS_READ_IVAR(device_get_parent(dev), dev, index, &v);
  return v;
}
inline uint32_t pci_get_devid(device_t dev) { return static_cast<uint32_t>(pci_ivar(dev, PCI_IVAR_DEVID)); }
inline uint16_t pci_get_vendor(device_t dev) { return static_cast<uint16_t>(pci_ivar(dev, PCI_IVAR_VENDOR)); }
inline uint16_t pci_get_device(device_t dev) { return static_cast<uint16_t>(pci_ivar(dev, PCI_IVAR_DEVICE)); }
inline uint16_t pci_get_subvendor(device_t dev) { return static_cast<uint16_t>(pci_ivar(dev, PCI_IVAR_SUBVENDOR)); }
inline uint16_t pci_get_subdevice(device_t dev) { return static_cast<uint16_t>(pci_ivar(dev, PCI_IVAR_SUBDEVICE)); }
inline uint8_t pci_get_class(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_CLASS)); }
inline uint8_t pci_get_subclass(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_SUBCLASS)); }
inline uint8_t pci_get_progif(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_PROGIF)); }
inline uint8_t pci_get_revid(device_t dev) { return static_cast<uint8_t>(pci_ivar(dev, PCI_IVAR_REVID)); }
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
inline int pci_enable_busmaster(device_t dev) { return PCI_ENABLE_BUSMASTER(device_get_parent(dev), dev); }
inline int pci_disable_busmaster(device_t dev) { return PCI_DISABLE_BUSMASTER(device_get_parent(dev), dev); }
inline int pci_enable_io(device_t dev, int space) { return PCI_ENABLE_IO(device_get_parent(dev), dev, space); }
inline int pci_disable_io(device_t dev, int space) { return PCI_DISABLE_IO(device_get_parent(dev), dev, space); }
inline int pci_get_powerstate(device_t dev) { return PCI_GET_POWERSTATE(device_get_parent(dev), dev); }
inline int pci_set_powerstate(device_t dev, int state) { return PCI_SET_POWERSTATE(device_get_parent(dev), dev, state); }
