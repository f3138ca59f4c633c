// The CardBus bus: a PCI bus of one slot behind the bridge. On insertion it
// powers the socket, reads each function's header, sets its latency and
// cache registers, reads its CIS, reserves address space for its BARs as one
// block per kind (the bridge opens two windows of each) and an interrupt,
// and lets drivers attach; at removal it takes all of it down again.
// Everything else a child needs it inherits from the PCI bus.

#include "dev/cardbus/cardbus_cis.h"

#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "dev/pci/pcireg.h"
#include "kern/bus_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// The bridge drives this code through card_attach_card and card_detach_card, which work on the
// children of the bus device; the ivars of a child hold its cardbus_devinfo. The resource list in
// that record carries the data: the CIS walk and cardbus_pickup_maps enter sizes,
// cardbus_alloc_resources turns them into reserved ranges written to the BARs, and
// cardbus_release_all_resources empties it. The CIS has to be read first, because probing only
// fills the gaps it left. A function that finds no driver stays as a child with an empty list,
// which cardbus_driver_added builds again when a new driver arrives.
int cardbus_debug = 0;
// The hw.cardbus node is defined in cardbus_cis.cc; this only makes it known here.
SYSCTL_DECL(_hw_cardbus);
TUNABLE_INT("hw.cardbus.debug", &cardbus_debug);
SYSCTL_INT(_hw_cardbus, OID_AUTO, debug, CTLFLAG_RW, &cardbus_debug, 0, "CardBus debug");

// The do-while makes the macro one statement, so it can follow an if without braces; its arguments
// are evaluated only with debugging on.
#define DEVPRINTF(dev, ...)                               \
  do {                                                    \
    if (cardbus_debug) device_printf((dev), __VA_ARGS__); \
  } while (0)

namespace {

constexpr int kSlot = 0;
constexpr int kFuncMax = 7;
// PCI counts this register in 32-bit words, so 8 stands for 32 bytes.
constexpr uint8_t kCacheLineSize = 0x08;
constexpr uint8_t kLatencyTimer = 0xA8;
// PCI counts this and kMaxLat in quarter microseconds: 0x14 is 20 units, or 5 microseconds.
constexpr uint8_t kMinGnt = 0x14;
constexpr uint8_t kMaxLat = 0x14;
// Bits 0 to 10 stay clear, so sizing the ROM does not set its enable bit, which is bit 0.
constexpr uint32_t kRomProbe = 0xFFFFF800;

cardbus_devinfo *devinfo(device_t child) { return static_cast<cardbus_devinfo *>(device_get_ivars(child)); }
uint32_t lowest_bit(uint32_t v) { return v & (~v + 1); }

// The prefetchable bit of the BAR a rid names; the ROM has none.
bool prefetchable(const cardbus_devinfo *d, int rid) {
  // BAR registers lie 4 bytes apart from 0x10, so rid 0x18 tests bit 2. decode_tuple_bar numbers
  // the bits the same way.
  if (rid < PCIR_BAR(0) || rid > PCIR_BAR(5)) return false;
  return d->mprefetchable & (1u << ((rid - PCIR_BAR(0)) / 4));
}

// The record with the entries its resource list still has.
void free_record(cardbus_devinfo *d) {
  resource_list_free(&d->pci.resources);
  (void)pci_freecfg(&d->pci);
}

}  // namespace

extern "C" {

// Orders by descending size: the result is positive when the second entry is the larger. Comparing
// instead of subtracting keeps large counts from overflowing the int. The arguments point at
// elements of an array of pointers, hence the extra level of indirection.
int cardbus_barsort(const void *a, const void *b) {
  const auto *x = *static_cast<resource_list_entry *const *>(a);
  const auto *y = *static_cast<resource_list_entry *const *>(b);
  return static_cast<int>(y->count > x->count) - static_cast<int>(y->count < x->count);
}

// Writes one byte to each register and reads it back, so the copy in cfg holds what the function
// really kept; a register that ignores the write leaves its own value there. The bridge device
// does the access because no child exists yet at this point of the attach.
void cardbus_device_setup_regs(device_t brdev, int b, int s, int f, pci_cfg_regs *cfg) {
  auto set = [&](int reg, uint32_t v, uint8_t *copy) {
    PCIB_WRITE_CONFIG(brdev, b, s, f, reg, v, 1);
    *copy = static_cast<uint8_t>(PCIB_READ_CONFIG(brdev, b, s, f, reg, 1));
  };
  set(PCIR_INTLINE, pci_get_irq(device_get_parent(brdev)), &cfg->intline);
  set(PCIR_CACHELNSZ, kCacheLineSize, &cfg->cachelnsz);
  set(PCIR_LATTIMER, kLatencyTimer, &cfg->lattimer);
  set(PCIR_MINGNT, kMinGnt, &cfg->mingnt);
  set(PCIR_MAXLAT, kMaxLat, &cfg->maxlat);
}

void cardbus_add_map(device_t cbdev, device_t child, int reg) {
  resource_list *rl = &devinfo(child)->pci.resources;
  // An entry the CIS walk made is kept, with its size and type; a second one for the same register
  // would reserve the BAR twice.
  if (resource_list_find(rl, SYS_RES_MEMORY, reg) != nullptr || resource_list_find(rl, SYS_RES_IOPORT, reg) != nullptr)
    return;
  pci_write_config(child, reg, reg == PCIR_BIOS ? kRomProbe : 0xFFFFFFFF, 4);
  const uint32_t testval = pci_read_config(child, reg, 4);
  // Neither value gives a size: zero means no address bit is writable, and all ones is what a read
  // without an answer returns.
  if (testval == 0 || testval == 0xFFFFFFFF) return;
  const int type = (testval & 1) ? SYS_RES_IOPORT : SYS_RES_MEMORY;
  // Writable address bits read back as ones, so the lowest of them is the size: 0xFFFFF008 is
  // masked to 0x0FFFF000 and gives 0x1000. The mask drops the flag bits, which also rounds an I/O
  // range below 16 bytes up to 16.
  const uint32_t size = lowest_bit(testval & 0x0FFFFFF0);
  device_printf(cbdev, "Resource not specified in CIS: id=%x, size=%x\n", reg, size);
  (void)resource_list_add(rl, type, reg, 0, ~0u, size);
}

void cardbus_pickup_maps(device_t cbdev, device_t child) {
  const cardbus_devinfo *d = devinfo(child);
  for (int i = 0; i < d->pci.cfg.nummaps; i++) cardbus_add_map(cbdev, child, PCIR_BAR(i));
}

}  // extern "C"

namespace {

// The block of one kind: reserved whole at the first wanted entry's
// alignment to find room, given back, then handed out entry by entry.
struct block_kind {
  int type;
  bool prefetch;  // memory only
  const char *nospace, *debug, *noentry;
  // True if one entry that cannot be reserved fails the whole block; false if that entry is
  // skipped and the rest go on.
  bool entry_failure_ends;
};

// The prefetch flag separates memory entries only. The ROM's rid is no BAR, so it counts as
// non-prefetchable memory.
bool of_kind(const cardbus_devinfo *d, const resource_list_entry *rle, const block_kind &k) {
  if (rle->type != k.type) return false;
  return k.type != SYS_RES_MEMORY || prefetchable(d, rle->rid) == k.prefetch;
}

// Reserves all entries of one kind next to each other. It asks for a range as large as their sum,
// notes where it lies, releases it and allocates each entry inside those bounds. BARs of 0x1000
// and 0x100 bytes ask for 0x1100 bytes aligned to 0x1000. The array must be sorted largest first.
int alloc_block(device_t cbdev, device_t child, resource_list_entry **bars, int n, const block_kind &k) {
  cardbus_devinfo *d = devinfo(child);
  uint32_t total = 0;
  u_int flags = 0;
  bool wanted = false;
  for (int i = 0; i < n; i++) {
    if (!of_kind(d, bars[i], k)) continue;
    total += bars[i]->count;
    // With the array sorted, the first entry still unreserved is the largest of those, so its
    // alignment also suits the ones placed after it.
    if (!wanted && bars[i]->res == nullptr) {
      wanted = true;
      flags = rman_make_alignment_flags(bars[i]->count);
    }
  }
  // Nothing of this kind is left to reserve, which is a success and not a lack of space.
  if (!wanted) return 0;
  int rid = 0;
  rman_resource *res = bus_alloc_resource(cbdev, k.type, &rid, 0, ~0u, total, flags);
  if (res == nullptr) {
    device_printf(cbdev, "%s", k.nospace);
    return EIO;
  }
  // The bounds are read before the release, as res is not to be used after it.
  const uint32_t start = rman_get_start(res), end = rman_get_end(res);
  DEVPRINTF(cbdev, k.debug, start, end);
  (void)bus_release_resource(cbdev, k.type, rid, res);
  for (int i = 0; i < n; i++) {
    resource_list_entry *rle = bars[i];
    if (!of_kind(d, rle, k) || rle->res != nullptr) continue;
    rle->res = bus_alloc_resource(cbdev, rle->type, &rle->rid, start, end, rle->count,
                                  rman_make_alignment_flags(rle->count));
    if (rle->res == nullptr) {
      // The skipped entry stays in the list with a null res, which cardbus_release_all_resources
      // passes over.
      if (!k.entry_failure_ends) continue;
      DEVPRINTF(cbdev, "%s", k.noentry);
      return ENOMEM;
    }
    rle->start = rman_get_start(rle->res);
    rle->end = rman_get_end(rle->res);
    // The BAR gets its address only now, when the range is really held.
    pci_write_config(child, rle->rid, rle->start, 4);
  }
  return 0;
}

constexpr block_kind kBlocks[] = {
    {SYS_RES_MEMORY, true, "Can't get memory for prefetch mem\n", "Prefetchable memory at %x-%x\n", "", false},
    {SYS_RES_MEMORY, false, "Can't get memory for non-prefetch mem\n", "Non-prefetchable memory at %x-%x\n",
     "Cannot pre-allocate memory for cardbus device\n", true},
    {SYS_RES_IOPORT, false, "Can't get memory for IO ports\n", "IO port at %x-%x\n",
     "Cannot pre-allocate IO port for cardbus device\n", true},
};

}  // namespace

extern "C" {

// Reserves the address ranges first and the interrupt last. On failure, what was reserved until
// then stays recorded in the list, where cardbus_release_all_resources finds it.
int cardbus_alloc_resources(device_t cbdev, device_t child) {
  cardbus_devinfo *d = devinfo(child);
  resource_list *rl = &d->pci.resources;
  int count = 0;
  for (resource_list_entry *rle = rl->first; rle != nullptr; rle = rle->next) count++;
  // A function with no entries gets no interrupt either.
  if (count == 0) return 0;
  auto **bars = static_cast<resource_list_entry **>(malloc(sizeof(resource_list_entry *) * count, M_DEVBUF, M_WAITOK));
  if (bars == nullptr) return ENOMEM;
  int n = 0;
  // Only the pointers are sorted; the list keeps its own order and stays the owner of the entries.
  for (resource_list_entry *rle = rl->first; rle != nullptr; rle = rle->next) bars[n++] = rle;
  // Largest first, so that each BAR keeps its natural alignment.
  for (int i = 1; i < n; i++)
    for (int j = i; j > 0 && cardbus_barsort(&bars[j - 1], &bars[j]) > 0; j--) {
      resource_list_entry *t = bars[j];
      bars[j] = bars[j - 1];
      bars[j - 1] = t;
    }
  int err = 0;
  for (const block_kind &k : kBlocks)
    if ((err = alloc_block(cbdev, child, bars, n, k)) != 0) break;
  // The array is freed before err is looked at, so both outcomes pass through here.
  free(bars, M_DEVBUF);
  if (err != 0) return err;

  int rid = 0;
  // Any interrupt line will do, and the line may be shared with other devices.
  rman_resource *irq = bus_alloc_resource(cbdev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE);
  if (irq == nullptr) {
    device_printf(cbdev, "Can't get memory for irq\n");
    return EIO;
  }
  resource_list_entry *rle = resource_list_add(rl, SYS_RES_IRQ, rid, rman_get_start(irq), rman_get_end(irq), 1);
  // Without a list entry nothing would remember the interrupt, so it is given back at once.
  if (rle == nullptr) {
    (void)bus_release_resource(cbdev, SYS_RES_IRQ, rid, irq);
    return ENOMEM;
  }
  rle->res = irq;
  d->pci.cfg.intline = static_cast<uint8_t>(rman_get_start(irq));
  pci_write_config(child, PCIR_INTLINE, rman_get_start(irq), 1);
  return 0;
}

void cardbus_release_all_resources(device_t cbdev, cardbus_devinfo *d) {
  resource_list *rl = &d->pci.resources;
  for (resource_list_entry *rle = rl->first; rle != nullptr; rle = rle->next) {
    // An entry that was sized but never reserved has nothing to give back.
    if (rle->res == nullptr) continue;
    if (rman_get_device(rle->res) != cbdev)
      device_printf(cbdev, "release_all_resource: Resource still owned by child, oops. (type=%d, rid=%d, addr=%lx)\n",
                    rle->type, rle->rid, static_cast<u_long>(rman_get_start(rle->res)));
    (void)BUS_RELEASE_RESOURCE(device_get_parent(cbdev), cbdev, rle->type, rle->rid, rle->res);
    rle->res = nullptr;
    pci_write_config(d->pci.cfg.dev, rle->rid, 0, 4);
  }
  resource_list_free(rl);
}

}  // extern "C"

namespace {

// Adds what the CIS left out, reserves the resources and attaches a
// driver; a function without one keeps none of them. `describe`: a verbose
// boot describes the function before the probe (a new driver's pass has
// described it already).
bool probe_function(device_t cbdev, device_t child, bool describe) {
  cardbus_devinfo *d = devinfo(child);
  // This must follow the CIS walk: it skips registers that already have an entry. The result of
  // the allocation below is not looked at, so a driver is offered the function even when a range
  // or the interrupt could not be had.
  cardbus_pickup_maps(cbdev, child);
  (void)cardbus_alloc_resources(cbdev, child);
  if (describe) pci_print_verbose(&d->pci);
  if (device_probe_and_attach(child) != 0) {
    // The child and its record stay, so cardbus_driver_added can offer the function to a later
    // driver.
    cardbus_release_all_resources(cbdev, d);
    return false;
  }
  return true;
}

int cardbus_detach_card(device_t cbdev);

// Detaches whatever an earlier card left, powers the socket and then visits the functions in
// order. It succeeds if at least one function got a driver. Otherwise the socket is powered off
// again and ENOENT returned, with the driverless children still in place.
int cardbus_attach_card(device_t cbdev) {
  device_t brdev = device_get_parent(cbdev);
  (void)cardbus_detach_card(cbdev);
  (void)POWER_ENABLE_SOCKET(brdev, cbdev);
  uintptr_t busno = 0;
  (void)BUS_READ_IVAR(brdev, cbdev, 0, &busno);
  const int bus = static_cast<int>(busno);
  int attached = 0;
  int funchigh = 0;
  for (int func = 0; func <= funchigh; func++) {
    // The record is allocated at the size of a cardbus_devinfo but returned as the PCI part, so
    // that part must stay at its start.
    auto *d = reinterpret_cast<cardbus_devinfo *>(pci_read_device(brdev, bus, kSlot, func, sizeof(cardbus_devinfo)));
    if (d == nullptr) continue;
    // Only function 0 is read until a header declares a multi-function device; then the loop runs
    // to 7. Numbers without a function are skipped and do not end it.
    if (d->pci.cfg.mfdev) funchigh = kFuncMax;
    cardbus_device_setup_regs(brdev, bus, kSlot, func, &d->pci.cfg);
    device_t child = device_add_child(cbdev, nullptr, -1);
    // The list is initialised before the test below because free_record walks it on that path too.
    resource_list_init(&d->pci.resources);
    if (child == nullptr) {
      DEVPRINTF(cbdev, "Cannot add child!\n");
      free_record(d);
      continue;
    }
    d->pci.cfg.dev = child;
    device_set_ivars(child, d);
    // cardbus_do_cis finds the record through the child's ivars, so they are set before it. On
    // failure the child goes first, since its ivars point at the record freed after it.
    if (cardbus_do_cis(cbdev, child) != 0) {
      DEVPRINTF(cbdev, "Can't parse cis\n");
      (void)device_delete_child(cbdev, child);
      free_record(d);
      continue;
    }
    if (probe_function(cbdev, child, true)) attached++;
  }
  if (attached > 0) return 0;
  (void)POWER_DISABLE_SOCKET(brdev, cbdev);
  return ENOENT;
}

// Takes the functions down one by one and stops at the first whose driver refuses. That one and
// those after it stay, and the socket keeps its power; those before it are already gone. An empty
// bus gives ENOENT without touching the power.
int cardbus_detach_card(device_t cbdev) {
  device_t *devlist = nullptr;
  int count = 0;
  if (int err = device_get_children(cbdev, &devlist, &count)) return err;
  if (count == 0) {
    free(devlist, M_TEMP);
    return ENOENT;
  }
  int err = 0;
  for (int i = 0; i < count && err == 0; i++) {
    device_t child = devlist[i];
    cardbus_devinfo *d = devinfo(child);
    if (d->pci.cfg.dev != child) device_printf(cbdev, "devinfo dev mismatch\n");
    // The driver lets go first, then the resources are released, then the child is deleted and
    // last its record freed; each step still uses what the next one removes.
    if ((err = card_detach_function(child)) != 0) break;
    cardbus_release_all_resources(cbdev, d);
    (void)device_delete_child(cbdev, child);
    free_record(d);
  }
  free(devlist, M_TEMP);
  if (err != 0) return err;
  (void)POWER_DISABLE_SOCKET(device_get_parent(cbdev), cbdev);
  return 0;
}

int cardbus_probe(device_t cbdev) {
  device_set_desc(cbdev, "CardBus bus");
  return 0;
}

// There is nothing to do until the bridge reports a card through card_attach_card.
int cardbus_attach(device_t) { return 0; }

// The ENOENT of an empty slot is no failure here, so the result is dropped.
int cardbus_detach(device_t cbdev) {
  (void)cardbus_detach_card(cbdev);
  return 0;
}

int cardbus_suspend(device_t cbdev) {
  (void)cardbus_detach_card(cbdev);
  return 0;
}

// The bridge examines the socket again and inserts the card anew.
int cardbus_resume(device_t) { return 0; }

// Answers the ethernet address from the node id in the CIS and passes other variables to the PCI
// bus. The result points into the child's record, so it lasts only as long as the record. Without
// a recorded id the caller gets zero and EINVAL.
int cardbus_read_ivar(device_t cbdev, device_t child, int which, uintptr_t *result) {
  if (which == PCI_IVAR_ETHADDR) {
    cardbus_devinfo *d = devinfo(child);
    if (!(d->fepresent & CARDBUS_FEPRESENT_LAN_NID)) {
      *result = 0;
      return EINVAL;
    }
    *result = reinterpret_cast<uintptr_t>(d->lan_nid);
    return 0;
  }
  return pci_read_ivar(cbdev, child, which, result);
}

int cardbus_write_ivar(device_t cbdev, device_t child, int which, uintptr_t value) {
  return pci_write_ivar(cbdev, child, which, value);
}

// Offers the functions still without a driver to the new one. Each has its resource list built
// again from the CIS and the BARs, because the failed probe before it released and emptied the
// list.
void cardbus_driver_added(device_t cbdev, driver_t *driver) {
  DEVICE_IDENTIFY(driver, cbdev);
  device_t *devlist = nullptr;
  int count = 0;
  if (device_get_children(cbdev, &devlist, &count) != 0) return;
  // An empty bus starts at false, so an empty socket is not powered.
  bool none_attached = count > 0;
  for (int i = 0; i < count; i++)
    if (device_get_state(devlist[i]) != DS_NOTPRESENT) none_attached = false;
  // When no function found a driver, cardbus_attach_card switched the socket off; the CIS cannot
  // be read until it has power again.
  if (none_attached) (void)POWER_ENABLE_SOCKET(device_get_parent(cbdev), cbdev);
  for (int i = 0; i < count; i++) {
    device_t child = devlist[i];
    if (device_get_state(child) != DS_NOTPRESENT) continue;
    cardbus_devinfo *d = devinfo(child);
    pci_print_verbose(&d->pci);
    resource_list_free(&d->pci.resources);
    resource_list_init(&d->pci.resources);
    (void)cardbus_do_cis(cbdev, child);
    (void)probe_function(cbdev, child, false);
  }
  free(devlist, M_TEMP);
}

// Methods given here take precedence over those of the base class below.
const kobj_method_entry cardbus_methods[] = {
    KOBJMETHOD(device_probe, cardbus_probe),
    KOBJMETHOD(device_attach, cardbus_attach),
    KOBJMETHOD(device_detach, cardbus_detach),
    KOBJMETHOD(device_suspend, cardbus_suspend),
    KOBJMETHOD(device_resume, cardbus_resume),
    KOBJMETHOD(bus_read_ivar, cardbus_read_ivar),
    KOBJMETHOD(bus_write_ivar, cardbus_write_ivar),
    KOBJMETHOD(bus_driver_added, cardbus_driver_added),
    KOBJMETHOD(card_attach_card, cardbus_attach_card),
    KOBJMETHOD(card_detach_card, cardbus_detach_card),
    KOBJMETHOD_END,
};

// The null entry ends the list.
kobj_class_t cardbus_baseclasses[] = {&pci_driver, nullptr};

}  // namespace

extern "C" {
devclass_t cardbus_devclass;
// The first zero is the softc size: the bus adds no state of its own there and keeps it in the
// children's records.
struct kobj_class cardbus_driver = {"cardbus", cardbus_methods, 0, cardbus_baseclasses, 0, nullptr};
}

DRIVER_MODULE(cardbus, cbb, cardbus_driver, cardbus_devclass, nullptr, nullptr);
MODULE_VERSION(cardbus, 1);
