// The "pci" bus driver: it enumerates the functions behind its bridge,
// gives their drivers instance variables and configuration access, turns
// decoding and bus mastering on and off, re-probes driverless functions
// when drivers arrive and describes the functions nobody claims.

#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "dev/pci/pcivar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pciio.h"
#include "sys/conf.h"
#include "sys/param.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/preload.h"
#include "sys/rman.h"
#include "sys/systm.h"

// Drives a PCI bus from the bridge above it down to the drivers of its functions. Attach takes a
// bus number from the bridge, adds one child per function and lets drivers probe them. Each
// child's instance variables point to a record holding its address and header values; almost every
// method starts from that record, and configuration access is passed to the bridge with the
// recorded address. Functions left without a driver are named from the preloaded vendor database
// or, failing that, from a class table, and are tried again when a driver arrives. The module
// event handler must set up the shared function list and the database first.
const char *pci_vendordata;
// Bounds the text at pci_vendordata: the parser stops at this size and never looks for a
// terminating NUL. Both stay zero when no database was preloaded.
size_t pci_vendordata_size;

namespace {

// Returns the record stored as the child's instance variables. Only the two ivar methods test it
// for null; the other callers dereference it at once, so they need a child that was given a
// record.
struct pci_dev_rec *rec_of(device_t child) { return static_cast<struct pci_dev_rec *>(device_get_ivars(child)); }

// The bus hangs directly below its bridge, so the parent device is the one that performs
// configuration cycles and interrupt routing.
device_t bridge_of(device_t pcibus) { return device_get_parent(pcibus); }

// A negative probe result is a successful but low bid, so another driver that returns a value
// nearer zero wins the device.
int pci_probe(device_t dev) {
  device_set_desc(dev, "PCI bus");
  return -1000;
}

int pci_attach(device_t dev) {
  // The result of the ivar read is ignored, so this zero is the bus number used when the bridge
  // gives none.
  uintptr_t busno = 0;
  (void)BUS_READ_IVAR(bridge_of(dev), dev, 0, &busno);
  if (bootverbose) device_printf(dev, "physical bus=%d\n", static_cast<int>(busno));
  // The children must exist before bus_generic_attach, which probes and attaches whatever is below
  // the bus at that moment.
  pci_add_children(dev, static_cast<int>(busno), sizeof(struct pci_dev_rec));
  return bus_generic_attach(dev);
}

}  // namespace

// Answers from the cached record without touching the hardware. ENOENT means no record or an
// unknown index, while EINVAL means the index is known but has no value here.
extern "C" int pci_read_ivar(device_t, device_t child, int which, uintptr_t *result) {
  struct pci_dev_rec *rec = rec_of(child);
  if (rec == nullptr) return ENOENT;
  const struct pci_cfg_regs *c = &rec->cfg;
  switch (which) {
    case PCI_IVAR_ETHADDR: *result = 0; return EINVAL;  // no address in the header
    case PCI_IVAR_SUBVENDOR: *result = c->subvendor; break;
    case PCI_IVAR_SUBDEVICE: *result = c->subdevice; break;
    case PCI_IVAR_VENDOR: *result = c->vendor; break;
    case PCI_IVAR_DEVICE: *result = c->device; break;
    // Device in the high half, vendor in the low half: device 0x1234 and vendor 0x5678 give
    // 0x12345678. The cast to 32 bits comes first so the shift cannot reach a sign bit.
    case PCI_IVAR_DEVID: *result = static_cast<uint32_t>(c->device) << 16 | c->vendor; break;
    case PCI_IVAR_CLASS: *result = c->baseclass; break;
    case PCI_IVAR_SUBCLASS: *result = c->subclass; break;
    case PCI_IVAR_PROGIF: *result = c->progif; break;
    case PCI_IVAR_REVID: *result = c->revid; break;
    case PCI_IVAR_INTPIN: *result = c->intpin; break;
    case PCI_IVAR_IRQ: *result = c->intline; break;
    case PCI_IVAR_BUS: *result = c->bus; break;
    case PCI_IVAR_SLOT: *result = c->slot; break;
    case PCI_IVAR_FUNCTION: *result = c->func; break;
    case PCI_IVAR_CMDREG: *result = c->cmdreg; break;
    case PCI_IVAR_CACHELNSZ: *result = c->cachelnsz; break;
    case PCI_IVAR_MINGNT: *result = c->mingnt; break;
    case PCI_IVAR_MAXLAT: *result = c->maxlat; break;
    case PCI_IVAR_LATTIMER: *result = c->lattimer; break;
    default: return ENOENT;
  }
  return 0;
}

// Changes only the cached record and never the device. Just the interrupt pin and the function
// number can be set; other listed identity fields give EINVAL, and the rest, such as the command
// register, fall to ENOENT.
extern "C" int pci_write_ivar(device_t, device_t child, int which, uintptr_t value) {
  struct pci_dev_rec *rec = rec_of(child);
  if (rec == nullptr) return ENOENT;
  switch (which) {
    // The new pin is what pci_assign_interrupt_method later hands to the bridge.
    case PCI_IVAR_INTPIN: rec->cfg.intpin = static_cast<uint8_t>(value); return 0;
    // Later configuration accesses for this child go to the new function number, because the
    // access methods take their address from the record.
    case PCI_IVAR_FUNCTION: rec->cfg.func = static_cast<uint8_t>(value); return 0;
    case PCI_IVAR_SUBVENDOR: case PCI_IVAR_SUBDEVICE: case PCI_IVAR_VENDOR: case PCI_IVAR_DEVICE:
    case PCI_IVAR_DEVID: case PCI_IVAR_CLASS: case PCI_IVAR_SUBCLASS: case PCI_IVAR_PROGIF:
    case PCI_IVAR_REVID: case PCI_IVAR_IRQ: case PCI_IVAR_BUS: case PCI_IVAR_SLOT: case PCI_IVAR_ETHADDR:
      return EINVAL;  // read-only
    default:
      return ENOENT;
  }
}

namespace {

// Turns a child into a bus, slot and function address and lets the bridge do the read. The cached
// header values are neither consulted nor refreshed.
uint32_t pci_read_config_method(device_t dev, device_t child, int reg, int width) {
  const struct pci_cfg_regs *c = &rec_of(child)->cfg;
  return PCIB_READ_CONFIG(bridge_of(dev), c->bus, c->slot, c->func, reg, width);
}

void pci_write_config_method(device_t dev, device_t child, int reg, uint32_t value, int width) {
  const struct pci_cfg_regs *c = &rec_of(child)->cfg;
  PCIB_WRITE_CONFIG(bridge_of(dev), c->bus, c->slot, c->func, reg, value, width);
}

// Reads and rewrites the whole 16-bit command register so that the decoding bits and other
// settings survive. The result is not read back, so success is reported unconditionally.
int pci_enable_busmaster_method(device_t dev, device_t child) {
  uint32_t cmd = pci_read_config_method(dev, child, PCIR_COMMAND, 2);
  pci_write_config_method(dev, child, PCIR_COMMAND, cmd | PCIM_CMD_BUSMASTEREN, 2);
  return 0;
}

int pci_disable_busmaster_method(device_t dev, device_t child) {
  uint32_t cmd = pci_read_config_method(dev, child, PCIR_COMMAND, 2);
  pci_write_config_method(dev, child, PCIR_COMMAND, cmd & ~PCIM_CMD_BUSMASTEREN, 2);
  return 0;
}

// The command bit and name of a decoded space, false for other types.
bool space_bit(int space, uint32_t *bit, const char **name) {
  switch (space) {
    case SYS_RES_IOPORT: *bit = PCIM_CMD_PORTEN, *name = "port"; return true;
    case SYS_RES_MEMORY: *bit = PCIM_CMD_MEMEN, *name = "memory"; return true;
    default: return false;
  }
}

// Sets one decode bit and then checks that it stuck. With the command register at 0x0001, enabling
// memory (bit 0x0002) writes 0x0003.
int pci_enable_io_method(device_t dev, device_t child, int space) {
  uint32_t bit;
  const char *name;
  if (!space_bit(space, &bit, &name)) return EINVAL;
  uint32_t cmd = pci_read_config_method(dev, child, PCIR_COMMAND, 2);
  pci_write_config_method(dev, child, PCIR_COMMAND, cmd | bit, 2);
  // A function that does not implement the space keeps the bit at zero whatever is written, so
  // only a second read shows whether decoding is on.
  if ((pci_read_config_method(dev, child, PCIR_COMMAND, 2) & bit) == 0) {
    device_printf(child, "failed to enable %s mapping!\n", name);
    return ENXIO;
  }
  return 0;
}

// Mirror of the enable path: the bit is cleared, and a bit that still reads as set gives ENXIO.
int pci_disable_io_method(device_t dev, device_t child, int space) {
  uint32_t bit;
  const char *name;
  if (!space_bit(space, &bit, &name)) return EINVAL;
  uint32_t cmd = pci_read_config_method(dev, child, PCIR_COMMAND, 2);
  pci_write_config_method(dev, child, PCIR_COMMAND, cmd & ~bit, 2);
  if ((pci_read_config_method(dev, child, PCIR_COMMAND, 2) & bit) != 0) {
    device_printf(child, "failed to disable %s mapping!\n", name);
    return ENXIO;
  }
  return 0;
}

// The bridge knows the wiring, so it picks the interrupt from the child and its recorded pin. A
// bridge without a routing method answers PCI_INVALID_IRQ through the interface default.
int pci_assign_interrupt_method(device_t dev, device_t child) {
  return PCIB_ROUTE_INTERRUPT(bridge_of(dev), child, rec_of(child)->cfg.intpin);
}

// Every part adds its printed length to n, since the bus print method returns the number of
// characters written.
int pci_print_child(device_t dev, device_t child) {
  struct pci_dev_rec *rec = rec_of(child);
  struct resource_list *rl = &rec->resources;
  int n = bus_print_child_header(dev, child);
  n += resource_list_print_type(rl, "port", SYS_RES_IOPORT, "%#lx");
  n += resource_list_print_type(rl, "mem", SYS_RES_MEMORY, "%#lx");
  n += resource_list_print_type(rl, "irq", SYS_RES_IRQ, "%ld");
  if (device_get_flags(dev)) n += printf(" flags %#x", device_get_flags(dev));
  n += printf(" at device %d.%d", rec->cfg.slot, rec->cfg.func);
  n += bus_print_child_footer(dev, child);
  return n;
}

// One row of the fallback naming table: a row with subclass -1 names the whole class, any other
// row names one exact subclass.
struct pci_nomatch_entry {
  int cls;
  int subclass;  // -1: any
  const char *desc;
};

// The end is marked by the null description, not by the numbers, because class 0 with subclass 0
// is also a real row. Lookup reads the whole table, so row order does not matter; a class without
// a -1 row would print as "unknown".
const struct pci_nomatch_entry pci_nomatch_tab[] = {
    {0x00, -1, "old"}, {0x00, 0x00, "non-VGA display device"}, {0x00, 0x01, "VGA-compatible display device"},
    {0x01, -1, "mass storage"}, {0x01, 0x00, "SCSI"}, {0x01, 0x01, "ATA"}, {0x01, 0x02, "floppy disk"},
    {0x01, 0x03, "IPI"}, {0x01, 0x04, "RAID"},
    {0x02, -1, "network"}, {0x02, 0x00, "ethernet"}, {0x02, 0x01, "token ring"}, {0x02, 0x02, "fddi"},
    {0x02, 0x03, "ATM"}, {0x02, 0x04, "ISDN"},
    {0x03, -1, "display"}, {0x03, 0x00, "VGA"}, {0x03, 0x01, "XGA"}, {0x03, 0x02, "3D"},
    {0x04, -1, "multimedia"}, {0x04, 0x00, "video"}, {0x04, 0x01, "audio"}, {0x04, 0x02, "telephony"},
    {0x05, -1, "memory"}, {0x05, 0x00, "RAM"}, {0x05, 0x01, "flash"},
    {0x06, -1, "bridge"}, {0x06, 0x00, "HOST-PCI"}, {0x06, 0x01, "PCI-ISA"}, {0x06, 0x02, "PCI-EISA"},
    {0x06, 0x03, "PCI-MCA"}, {0x06, 0x04, "PCI-PCI"}, {0x06, 0x05, "PCI-PCMCIA"}, {0x06, 0x06, "PCI-NuBus"},
    {0x06, 0x07, "PCI-CardBus"}, {0x06, 0x08, "PCI-RACEway"},
    {0x07, -1, "simple comms"}, {0x07, 0x00, "UART"}, {0x07, 0x01, "parallel port"},
    {0x07, 0x02, "multiport serial"}, {0x07, 0x03, "generic modem"},
    {0x08, -1, "base peripheral"}, {0x08, 0x00, "interrupt controller"}, {0x08, 0x01, "DMA controller"},
    {0x08, 0x02, "timer"}, {0x08, 0x03, "realtime clock"}, {0x08, 0x04, "PCI hot-plug controller"},
    {0x09, -1, "input device"}, {0x09, 0x00, "keyboard"}, {0x09, 0x01, "digitizer"}, {0x09, 0x02, "mouse"},
    {0x09, 0x03, "scanner"}, {0x09, 0x04, "gameport"},
    {0x0a, -1, "docking station"},
    {0x0b, -1, "processor"},
    {0x0c, -1, "serial bus"}, {0x0c, 0x00, "FireWire"}, {0x0c, 0x01, "AccessBus"}, {0x0c, 0x02, "SSA"},
    {0x0c, 0x03, "USB"}, {0x0c, 0x04, "Fibre Channel"}, {0x0c, 0x05, "SMBus"},
    {0x0d, -1, "wireless controller"}, {0x0d, 0x00, "iRDA"}, {0x0d, 0x01, "IR"}, {0x0d, 0x10, "RF"},
    {0x0e, -1, "intelligent I/O controller"}, {0x0e, 0x00, "I2O"},
    {0x0f, -1, "satellite communication"}, {0x0f, 0x01, "sat TV"}, {0x0f, 0x02, "sat audio"},
    {0x0f, 0x03, "sat voice"}, {0x0f, 0x04, "sat data"},
    {0x10, -1, "encrypt/decrypt"}, {0x10, 0x00, "network/computer crypto"}, {0x10, 0x10, "entertainment crypto"},
    {0x11, -1, "dasp"}, {0x11, 0x00, "DPIO module"},
    {0, 0, nullptr},
};

// Announces a function no driver claimed, preferring the vendor database and falling back to the
// class table when pci_describe_device returns null, be it for a missing database, an unlisted
// vendor or a failed allocation.
void pci_probe_nomatch(device_t dev, device_t child) {
  const struct pci_cfg_regs *c = &rec_of(child)->cfg;
  if (char *desc = pci_describe_device(child)) {
    device_printf(dev, "<%s>", desc);
    // The description is allocated for the caller, and the type must match the M_DEVBUF used
    // there.
    free(desc, M_DEVBUF);
    printf(" at device %d.%d (no driver attached)\n", c->slot, c->func);
    if (pci_do_power_nodriver) pci_cfg_save(child, rec_of(child), 1);
    return;
  }
  const char *cp = "unknown", *scp = nullptr;
  // Gathers both names in one pass. Class 0x0c with subclass 0x03 prints "<serial bus, USB>";
  // subclass 0x09 has no row of its own and prints "<serial bus>"; class 0x12 prints "<unknown>".
  for (const struct pci_nomatch_entry *e = pci_nomatch_tab; e->desc != nullptr; e++) {
    if (e->cls != c->baseclass) continue;
    if (e->subclass == -1) cp = e->desc;
    else if (e->subclass == c->subclass) scp = e->desc;
  }
  device_printf(dev, "<%s%s%s>", cp, scp != nullptr ? ", " : "", scp != nullptr ? scp : "");
  printf(" at device %d.%d (no driver attached)\n", c->slot, c->func);
  // Saved here so that pci_driver_added can restore the configuration before the function is
  // probed again.
  if (pci_do_power_nodriver) pci_cfg_save(child, rec_of(child), 1);
}

// Offers a newly arrived driver the functions that have none. Identify runs before the child list
// is fetched, so children the driver adds itself are included.
void pci_driver_added(device_t dev, driver_t *driver) {
  if (bootverbose) device_printf(dev, "driver added\n");
  DEVICE_IDENTIFY(driver, dev);
  device_t *kids;
  int n;
  if (device_get_children(dev, &kids, &n) != 0) return;
  for (int i = 0; i < n; i++) {
    device_t child = kids[i];
    // Children that already have a driver, or are in the middle of getting one, are left alone;
    // restoring their registers would disturb a working device.
    if (device_get_state(child) != DS_NOTPRESENT) continue;
    struct pci_dev_rec *rec = rec_of(child);
    pci_print_verbose(rec);
    if (bootverbose)
      printf("pci%d:%d:%d: reprobing on driver added\n", rec->cfg.bus, rec->cfg.slot, rec->cfg.func);
    // Restoring has to precede the probe, which may read registers. If nobody attaches, the state
    // is saved again so that the next driver finds the same starting point.
    pci_cfg_restore(child, rec);
    if (device_probe_and_attach(child) != 0) pci_cfg_save(child, rec, 1);
  }
  // device_get_children allocates the array for its caller; only the array is released, not the
  // devices in it.
  free(kids, M_TEMP);
}

// The text is cut to buflen by snprintf, and the result is 0 even when it did not fit.
int pci_child_location_str_method(device_t, device_t child, char *buf, size_t buflen) {
  const struct pci_cfg_regs *c = &rec_of(child)->cfg;
  snprintf(buf, buflen, "slot=%d function=%d", c->slot, c->func);
  return 0;
}

int pci_child_pnpinfo_str_method(device_t, device_t child, char *buf, size_t buflen) {
  const struct pci_cfg_regs *c = &rec_of(child)->cfg;
  snprintf(buf, buflen, "vendor=0x%04x device=0x%04x subvendor=0x%04x subdevice=0x%04x class=0x%02x%02x%02x",
           c->vendor, c->device, c->subvendor, c->subdevice, c->baseclass, c->subclass, c->progif);
  return 0;
}

// Binds interface methods to this driver's functions. Methods not listed fall back to the default
// in their descriptor, and the end marker is needed because the table carries no length.
const struct kobj_method_entry pci_methods[] = {
    KOBJMETHOD(device_probe, pci_probe),
    KOBJMETHOD(device_attach, pci_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, pci_suspend),
    KOBJMETHOD(device_resume, pci_resume),
    KOBJMETHOD(bus_print_child, pci_print_child),
    KOBJMETHOD(bus_probe_nomatch, pci_probe_nomatch),
    KOBJMETHOD(bus_read_ivar, pci_read_ivar),
    KOBJMETHOD(bus_write_ivar, pci_write_ivar),
    KOBJMETHOD(bus_driver_added, pci_driver_added),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(bus_get_resource_list, pci_get_resource_list),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_delete_resource, pci_delete_resource),
    KOBJMETHOD(bus_alloc_resource, pci_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_child_pnpinfo_str, pci_child_pnpinfo_str_method),
    KOBJMETHOD(bus_child_location_str, pci_child_location_str_method),
    KOBJMETHOD(pci_read_config, pci_read_config_method),
    KOBJMETHOD(pci_write_config, pci_write_config_method),
    KOBJMETHOD(pci_enable_busmaster, pci_enable_busmaster_method),
    KOBJMETHOD(pci_disable_busmaster, pci_disable_busmaster_method),
    KOBJMETHOD(pci_enable_io, pci_enable_io_method),
    KOBJMETHOD(pci_disable_io, pci_disable_io_method),
    KOBJMETHOD(pci_get_powerstate, pci_get_powerstate_method),
    KOBJMETHOD(pci_set_powerstate, pci_set_powerstate_method),
    KOBJMETHOD(pci_assign_interrupt, pci_assign_interrupt_method),
    KOBJMETHOD_END,
};

}  // namespace

namespace {

constexpr size_t kNameMax = 80;  // with the terminating NUL

// One line of the vendor database from *pos: a vendor line ("id\tname")
// sets *vendor, a device line ("\tid\tname") *device, each with the name
// cut to fit name; other lines set neither. Advances past the newline.
void parse_line(size_t *pos, int *vendor, int *device, char name[kNameMax]) {
  const char *p = pci_vendordata;
  // Becomes the index of the newline, or the database size on an unterminated last line, so every
  // later read is bounded by the line.
  size_t end = *pos;
  while (end < pci_vendordata_size && p[end] != '\n') end++;
  size_t i = *pos;
  *pos = end < pci_vendordata_size ? end + 1 : end;
  *vendor = *device = -1;
  // The leading tab alone tells a device line from a vendor line: "\t10d3\tFoo" sets *device to
  // 0x10d3 and leaves *vendor at -1.
  bool is_device = i < end && p[i] == '\t';
  if (is_device) i++;
  uint32_t id = 0;
  size_t digits = 0;
  // Eight hexadecimal digits fill the 32-bit id, so stopping there keeps the shift from dropping
  // digits.
  for (; i < end && digits < 8; i++, digits++) {
    char ch = p[i];
    int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (v < 0) break;
    id = id << 4 | static_cast<uint32_t>(v);
  }
  // Blank lines, comments and lines with a second leading tab fail here. Both ids stay -1 and name
  // is left untouched, so callers may use name only after an id was set.
  if (digits == 0 || i >= end || p[i] != '\t') return;
  i++;
  size_t n = 0;
  while (i < end && n < kNameMax - 1) name[n++] = p[i++];
  name[n] = '\0';
  if (is_device) *device = static_cast<int>(id);
  else *vendor = static_cast<int>(id);
}

}  // namespace

// Finds the database among the preloaded modules. If it or its metadata is absent, the globals
// stay as they were and descriptions come from the class table.
extern "C" void pci_load_vendor_data(void) {
  caddr_t data = preload_search_by_type("pci_vendor_data");
  if (data == nullptr) return;
  auto *addr = reinterpret_cast<uint32_t *>(preload_search_info(data, MODINFO_ADDR));
  auto *size = reinterpret_cast<uint32_t *>(preload_search_info(data, MODINFO_SIZE));
  if (addr == nullptr || size == nullptr) return;
  // The text is used in place rather than copied, so it must remain mapped as long as descriptions
  // can be asked for. The recorded address is 32 bits wide and is widened to a pointer.
  pci_vendordata = reinterpret_cast<const char *>(static_cast<uintptr_t>(*addr));
  pci_vendordata_size = *size;
}

// Returns "vendor, device" in memory the caller must free with M_DEVBUF, or null. The database is
// scanned from the start on each call, first for the vendor and then through the device lines
// below it.
extern "C" char *pci_describe_device(device_t dev) {
  if (pci_vendordata == nullptr) return nullptr;
  auto *vp = static_cast<char *>(malloc(kNameMax, M_DEVBUF, M_NOWAIT));
  auto *dp = static_cast<char *>(malloc(kNameMax, M_DEVBUF, M_NOWAIT));
  char *desc = nullptr;
  // M_NOWAIT allocations may fail; both are tried before the test so that the exit path can
  // release whichever succeeded.
  if (vp == nullptr || dp == nullptr) goto out;
  {
    int want_vendor = pci_get_vendor(dev), want_device = pci_get_device(dev);
    size_t pos = 0;
    int vendor, device;
    for (;;) {
      if (pos >= pci_vendordata_size) goto out;
      parse_line(&pos, &vendor, &device, vp);
      if (vendor == want_vendor) break;
    }
    bool named = false;
    while (pos < pci_vendordata_size && !named) {
      parse_line(&pos, &vendor, &device, dp);
      // The next vendor line ends this vendor's devices. It has also overwritten dp with its own
      // name, which is harmless because named is still false and dp is rewritten below.
      if (vendor >= 0) break;
      named = device == want_device;
    }
    if (!named) snprintf(dp, kNameMax, "0x%x", want_device);
    // The 3 covers the comma, the space and the NUL: "Foo" and "0x10d3" need 3 + 6 + 3 = 12 bytes.
    size_t len = strlen(vp) + strlen(dp) + 3;
    desc = static_cast<char *>(malloc(len, M_DEVBUF, M_NOWAIT));
    if (desc != nullptr) snprintf(desc, len, "%s, %s", vp, dp);
  }
out:
  if (vp != nullptr) free(vp, M_DEVBUF);
  if (dp != nullptr) free(dp, M_DEVBUF);
  return desc;
}

extern "C" void pci_print_verbose(struct pci_dev_rec *rec) {
  if (!bootverbose) return;
  const struct pci_cfg_regs *c = &rec->cfg;
  printf("found->\tvendor=0x%04x, dev=0x%04x, revid=0x%02x\n", c->vendor, c->device, c->revid);
  printf("\tbus=%d, slot=%d, func=%d\n", c->bus, c->slot, c->func);
  printf("\tclass=%02x-%02x-%02x, hdrtype=0x%02x, mfdev=%d\n", c->baseclass, c->subclass, c->progif, c->hdrtype,
         c->mfdev);
  printf("\tcmdreg=0x%04x, statreg=0x%04x, cachelnsz=%d (dwords)\n", c->cmdreg, c->statreg, c->cachelnsz);
  // The latency timer counts bus clocks, taken as 30 ns each, and the grant and latency fields
  // count units of 250 ns; a timer of 0x40 prints as 1920 ns.
  printf("\tlattimer=0x%02x (%d ns), mingnt=0x%02x (%d ns), maxlat=0x%02x (%d ns)\n", c->lattimer,
         c->lattimer * 30, c->mingnt, c->mingnt * 250, c->maxlat, c->maxlat * 250);
  // Pin 0 means the function uses no interrupt pin; 1 to 4 print as a to d.
  if (c->intpin > 0) printf("\tintpin=%c, irq=%d\n", c->intpin + 'a' - 1, c->intline);
  if (c->pp.pp_cap != 0) {
    // The PMC's version and D1/D2 bits; the state is the PMCSR's now.
    const uint32_t status = c->dev != nullptr ? pci_read_config(c->dev, c->pp.pp_status, 2) : 0;
    printf("\tpowerspec %d  supports D0%s%s D3  current D%d\n", c->pp.pp_cap & 0x0007,
           (c->pp.pp_cap & 0x0200) ? " D1" : "", (c->pp.pp_cap & 0x0400) ? " D2" : "",
           static_cast<int>(status & 0x0003));
  }
  if (c->msi.msi_data != 0) {
    int n = c->msi.msi_msgnum;
    printf("\tMSI supports %d message%s%s%s\n", n, n == 1 ? "" : "s",
           (c->msi.msi_ctrl & PCIM_MSICTRL_64BIT) ? ", 64 bit" : "",
           (c->msi.msi_ctrl & PCIM_MSICTRL_VECTOR) ? ", vector masks" : "");
  }
}

namespace {

// The debugger's "show pciregs": one line per function from its listing
// entry, page by page; functions without driver are numbered "none0",
// "none1", ...
void db_pci_dump(db_expr_t, bool, db_expr_t, const char *) {
  int quit = 0;
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  int none_count = 0;
  uint32_t i = 0;
  // Stops at the list end, at the device count or when the pager sets quit, whichever comes first.
  for (struct pci_dev_rec *r = pci_devq.first; r != nullptr && i < pci_numdevs && !quit; r = r->next, i++) {
    const struct pci_conf_entry *p = &r->conf;
    device_t dev = r->cfg.dev;
    bool named = dev != nullptr && device_get_driver(dev) != nullptr && device_get_name(dev) != nullptr;
    // none_count advances only on rows without a driver, so the "none" numbers have no gaps. The
    // class word packs three bytes: 0x02, 0x00, 0x00 print as 0x020000.
    db_printf("%s%d@pci%d:%d:%d:\tclass=0x%06x card=0x%08x chip=0x%08x rev=0x%02x hdr=0x%02x\n",
              named ? device_get_name(dev) : "none", named ? device_get_unit(dev) : none_count++, p->pc_bus,
              p->pc_dev, p->pc_func, p->pc_class << 16 | p->pc_subclass << 8 | p->pc_progif,
              static_cast<uint32_t>(p->pc_subdevice) << 16 | p->pc_subvendor,
              static_cast<uint32_t>(p->pc_device) << 16 | p->pc_vendor, p->pc_revid, p->pc_hdr);
  }
}

struct cdev *pcidev;

// Loading resets the list and creates the device node; unloading removes the node. Other events
// succeed without doing anything.
int pci_modevent(module_t, int what, void *) {
  if (what == MOD_LOAD) {
    pci_devq.first = nullptr;
    // In an empty list the tail pointer refers to the head link itself, so a first append through
    // it fills in first.
    pci_devq.last = &pci_devq.first;
    pci_numdevs = 0;
    pci_generation = 0;
    pcidev = make_dev(&pcicdev, 0, UID_ROOT, GID_WHEEL, 0644, "pci");
    pci_load_vendor_data();
  } else if (what == MOD_UNLOAD && pcidev != nullptr) {
    destroy_dev(pcidev);
    pcidev = nullptr;
  }
  return 0;
}

}  // namespace

DB_SHOW_COMMAND_RECORD(pciregs, db_pci_dump);

// The zero is the size of the per-device state: the bus keeps none, as everything it needs sits in
// the children's records.
DEFINE_CLASS_0(pci, pci_driver, pci_methods, 0);
// Registering below pcib is what makes the parent of every pci device a bridge, as bridge_of
// assumes.
DRIVER_MODULE(pci, pcib, pci_driver, pci_devclass, pci_modevent, nullptr);
