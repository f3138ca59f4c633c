// The ISA bus: its children's resources, the choice of a working
// configuration for PnP cards, and the probe order that lets fixed legacy
// devices claim their resources before any PnP card is configured.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include <new>

#include "isa/isavar.h"

// Runs the ISA bus: it keeps a resource list and PnP identity for each child, picks a working
// configuration for PnP cards and decides the order in which children are probed. Configurations
// arrive through isa_add_config, isa_assign_resources tries them against the resource manager, and
// the card's callback programs the one that fits. isa_probe_children does the first pass over the
// children and then sets isa_running; from then on isa_driver_added offers unattached children to
// new drivers. Ranges a PnP card decodes without an attached driver are held by the bus through
// claim_unallocated, and must be given back before the card is configured again.
MALLOC_DEFINE(M_ISADEV, "isadev", "ISA device");

// Set by isa_attach; with several ISA buses it would name the one attached last.
device_t isa_bus_device;
// Stays 0 until isa_probe_children has finished. Drivers added before that are ignored by
// isa_driver_added, because the ordered first pass will offer them the children anyway.
int isa_running;

namespace {

// Valid resource ids are 0 to 49. The same bound sizes the held arrays in try_ranges and
// try_masks, so a configuration must not carry more ranges or masks of one kind than this.
constexpr int kMaxRid = 50;

// One candidate configuration of a card, holding its own copy of what the caller passed. Allocated
// from M_DEVBUF by isa_add_config and freed by isa_delete_child.
struct isa_config_entry {
  tailq_entry<isa_config_entry> ice_link;
  // Lower values are tried first.
  int32_t ice_priority;
  struct isa_pnp_config ice_config;
};

// Per-child state, attached as the device's instance variables by isa_add_child and freed by
// isa_delete_child.
struct isa_ivars {
  struct resource_list id_resources;
  // Zero marks a child that is not a PnP device: isa_pnp_probe then answers ENOENT, and a detach
  // leaves its ranges free.
  uint32_t id_vendorid;
  uint32_t id_serial;
  uint32_t id_logicalid;
  uint32_t id_compatid;
  // Kept in ascending ice_priority. An empty list also places the child in the non-PnP pass of
  // isa_probe_children.
  tailq<isa_config_entry, &isa_config_entry::ice_link> id_configs;
  // Called with 1 and the chosen configuration to enable the card, or with 0 and a zeroed one to
  // turn it off.
  isa_config_cb *id_config_cb;
  void *id_config_arg;
  uint32_t id_config_attr;
};

// Valid only for direct children of this bus. A device further down has instance variables laid
// out by its own parent, and the cast would misread them.
isa_ivars *ivars_of(device_t child) { return static_cast<isa_ivars *>(device_get_ivars(child)); }

// A range test on the numeric values of the SYS_RES constants, so it depends on the supported
// types being numbered between these two.
bool valid_type(int type) { return type >= SYS_RES_IRQ && type <= SYS_RES_IOPORT; }
bool valid_rid(int rid) { return rid >= 0 && rid < kMaxRid; }
// The full 32-bit range is how a caller says "whatever is recorded for this rid" instead of naming
// addresses.
bool default_range(uint32_t start, uint32_t end) { return start == 0 && end == 0xffffffff; }

// Allocates again every recorded entry the child does not hold, so that no
// other device takes resources a PnP card still decodes.
void claim_unallocated(device_t child) {
  isa_ivars *idev = ivars_of(child);
  for (struct resource_list_entry *rle = idev->id_resources.first; rle != nullptr; rle = rle->next) {
    if (rle->res != nullptr) continue;
    // The allocation takes the rid by pointer, so it gets a copy and the list entry keeps its own.
    // The result is ignored: an entry that cannot be had simply stays unheld.
    int rid = rle->rid;
    (void)resource_list_alloc(&idev->id_resources, device_get_parent(child), child, rle->type, &rid, 0,
                              0xffffffff, 1, 0);
  }
}

// Tries to place every used range of one kind; allocations are released
// again, the placements stay recorded.
bool try_ranges(device_t child, int type, int n, const struct isa_range *want, struct isa_range *got) {
  isa_ivars *idev = ivars_of(child);
  // Placements stay allocated until the whole kind has been tried; otherwise two ranges of one
  // card could both be given the same addresses.
  struct rman_resource *held[kMaxRid] = {};
  bool ok = true;
  int i = 0;
  // The index doubles as the rid, so a skipped empty range leaves a gap in the rids and does not
  // shift the later ones.
  for (; i < n && ok; i++) {
    const struct isa_range &r = want[i];
    got[i] = {};
    if (r.ir_size == 0) continue;
    bool placed = false;
    // 64 bits wide, so that start plus size near the top of the address space does not wrap to a
    // small value and pass the end test.
    uint64_t start = r.ir_start;
    for (;;) {
      // ir_end is the last address the range may occupy, not the highest start. With start 0x200,
      // size 8, alignment 8 and end 0x20f, the tries are 0x200-0x207 and 0x208-0x20f; the next
      // would end at 0x217 and stops the loop.
      uint64_t last = start + r.ir_size - 1;
      if (last > r.ir_end) break;
      if (type == SYS_RES_MEMORY && start + r.ir_size > 0x100000000ull) break;
      (void)bus_set_resource(child, type, i, static_cast<uint32_t>(start), r.ir_size);
      // The placement was just recorded under this rid, so the default range passed below makes
      // the allocation use exactly that record.
      int rid = i;
      struct rman_resource *res =
          resource_list_alloc(&idev->id_resources, device_get_parent(child), child, type, &rid, 0, 0xffffffff, 1,
                              rman_make_alignment_flags(r.ir_align));
      if (res != nullptr) {
        got[i] = {static_cast<uint32_t>(start), static_cast<uint32_t>(last), r.ir_size, r.ir_align};
        held[i] = res;
        placed = true;
        break;
      }
      // An alignment of 0 would never advance: such a range is tried once.
      if (r.ir_align == 0) break;
      // Steps by the alignment, not by the size, so successive tries may overlap.
      start += r.ir_align;
    }
    if (!placed) ok = false;
  }
  // Runs on success and failure alike. i already counts the range that failed, whose held slot is
  // null. Only the allocation is dropped: the record remains for the driver, or for
  // claim_unallocated, to allocate later.
  for (int j = 0; j < i; j++)
    if (held[j] != nullptr)
      (void)resource_list_release(&idev->id_resources, device_get_parent(child), child, type, j, held[j]);
  return ok;
}

bool try_masks(device_t child, int type, int n, const uint32_t *want, uint32_t *got) {
  isa_ivars *idev = ivars_of(child);
  struct rman_resource *held[kMaxRid] = {};
  bool ok = true;
  int i = 0;
  for (; i < n && ok; i++) {
    got[i] = 0;
    // An empty mask asks for no line and counts as satisfied.
    if (want[i] == 0) continue;
    bool placed = false;
    for (int line = 0; line < 32; line++) {
      if ((want[i] & (1u << line)) == 0) continue;
      (void)bus_set_resource(child, type, i, static_cast<uint32_t>(line), 1);
      int rid = i;
      struct rman_resource *res =
          resource_list_alloc(&idev->id_resources, device_get_parent(child), child, type, &rid, 0, 0xffffffff, 1, 0);
      if (res != nullptr) {
        got[i] = 1u << line;
        held[i] = res;
        placed = true;
        break;
      }
    }
    if (!placed) ok = false;
  }
  for (int j = 0; j < i; j++)
    if (held[j] != nullptr)
      (void)resource_list_release(&idev->id_resources, device_get_parent(child), child, type, j, held[j]);
  return ok;
}

// Clears every possible rid, not just those of the next candidate. If one candidate recorded three
// ports and the next needs one, rids 1 and 2 would otherwise survive and later be claimed for the
// card.
void delete_kind(device_t child, int type) {
  for (int rid = 0; rid < kMaxRid; rid++) bus_delete_resource(child, type, rid);
}

// This and the three functions below drop the records of one kind, then search anew. The result's
// count is set even when the search fails, and array slots beyond that count may still hold values
// from an earlier candidate, so readers must go by the count.
bool find_memory(device_t child, const struct isa_pnp_config *cand, struct isa_pnp_config *res) {
  delete_kind(child, SYS_RES_MEMORY);
  res->ic_nmem = cand->ic_nmem;
  return try_ranges(child, SYS_RES_MEMORY, cand->ic_nmem, cand->ic_mem, res->ic_mem);
}
bool find_port(device_t child, const struct isa_pnp_config *cand, struct isa_pnp_config *res) {
  delete_kind(child, SYS_RES_IOPORT);
  res->ic_nport = cand->ic_nport;
  return try_ranges(child, SYS_RES_IOPORT, cand->ic_nport, cand->ic_port, res->ic_port);
}
bool find_irq(device_t child, const struct isa_pnp_config *cand, struct isa_pnp_config *res) {
  delete_kind(child, SYS_RES_IRQ);
  res->ic_nirq = cand->ic_nirq;
  return try_masks(child, SYS_RES_IRQ, cand->ic_nirq, cand->ic_irqmask, res->ic_irqmask);
}
bool find_drq(device_t child, const struct isa_pnp_config *cand, struct isa_pnp_config *res) {
  delete_kind(child, SYS_RES_DRQ);
  res->ic_ndrq = cand->ic_ndrq;
  return try_masks(child, SYS_RES_DRQ, cand->ic_ndrq, cand->ic_drqmask, res->ic_drqmask);
}

// Returns the number of characters printed, which the bus print methods add up. The " at" appears
// only when a resource or a nonzero flags value follows it.
int isa_print_all_resources(device_t dev) {
  struct resource_list *rl = &ivars_of(dev)->id_resources;
  int retval = 0;
  if (rl->first != nullptr || device_get_flags(dev) != 0) retval += printf(" at");
  retval += resource_list_print_type(rl, "port", SYS_RES_IOPORT, "%#lx");
  retval += resource_list_print_type(rl, "iomem", SYS_RES_MEMORY, "%#lx");
  retval += resource_list_print_type(rl, "irq", SYS_RES_IRQ, "%ld");
  retval += resource_list_print_type(rl, "drq", SYS_RES_DRQ, "%ld");
  if (device_get_flags(dev) != 0) retval += printf(" flags %#x", device_get_flags(dev));
  return retval;
}

int isa_print_child(device_t bus, device_t dev) {
  int retval = bus_print_child_header(bus, dev);
  retval += isa_print_all_resources(dev);
  retval += bus_print_child_footer(bus, dev);
  return retval;
}

// Tries the candidates in priority order and hands the first that fits to
// the card's configuration callback.
int isa_assign_resources(device_t child) {
  // Nothing is allocated when this returns. The winning placements exist only as records in
  // id_resources, so callers probe the child next and then claim what its driver did not take.
  isa_ivars *idev = ivars_of(child);
  auto *cfg = static_cast<isa_pnp_config *>(malloc(sizeof(isa_pnp_config), M_TEMP, M_NOWAIT | M_ZERO));
  if (cfg == nullptr) return 0;
  // Names the kind that stopped the last candidate tried, or stays as it is when there were no
  // candidates.
  const char *reason = "Empty ISA id_configs";
  for (isa_config_entry *ice : iterate(idev->id_configs)) {
    // Kinds are tried in a fixed order and a failure moves on to the next candidate. Memory
    // records of a rejected candidate remain until the next find_memory deletes them.
    reason = "memory";
    if (!find_memory(child, &ice->ice_config, cfg)) continue;
    reason = "port";
    if (!find_port(child, &ice->ice_config, cfg)) continue;
    reason = "irq";
    if (!find_irq(child, &ice->ice_config, cfg)) continue;
    reason = "drq";
    if (!find_drq(child, &ice->ice_config, cfg)) continue;
    reason = "no callback";
    if (idev->id_config_cb != nullptr) {
      // cfg is freed right after the call, so the callback must not keep the pointer.
      idev->id_config_cb(idev->id_config_arg, cfg, 1);
      free(cfg, M_TEMP);
      return 1;
    }
  }
  (void)bus_print_child_header(device_get_parent(child), child);
  printf(" can't assign resources (%s)\n", reason);
  if (bootverbose) (void)isa_print_child(device_get_parent(child), child);
  // cfg may hold part of a rejected candidate; it is zeroed so the card is turned off with an
  // empty configuration.
  bzero(cfg, sizeof(*cfg));
  if (idev->id_config_cb != nullptr) idev->id_config_cb(idev->id_config_arg, cfg, 0);
  // A disabled child is skipped by isa_driver_added, so a card that could not be placed is not
  // tried again each time a driver arrives.
  device_disable(child);
  free(cfg, M_TEMP);
  return 0;
}

int isa_probe(device_t dev) {
  device_set_desc(dev, "ISA bus");
  return 0;
}

int isa_attach(device_t dev) {
  isa_bus_device = dev;
  // Children are not probed here; that is left to isa_probe_children.
  isa_init(dev);
  return 0;
}

device_t isa_add_child(device_t bus, int order, const char *name, int unit) {
  // The device is created first, so a failed allocation below has to delete it again; no child is
  // left without its instance variables.
  device_t child = device_add_child_ordered(bus, order, name, unit);
  if (child == nullptr) return nullptr;
  auto *idev = static_cast<isa_ivars *>(malloc(sizeof(isa_ivars), M_ISADEV, M_NOWAIT | M_ZERO));
  if (idev == nullptr) {
    (void)device_delete_child(bus, child);
    return nullptr;
  }
  // malloc returns raw memory, so the object is constructed in place. isa_delete_child runs the
  // destructor by hand to match.
  new (idev) isa_ivars{};
  resource_list_init(&idev->id_resources);
  idev->id_configs.init();
  device_set_ivars(child, idev);
  return child;
}

void isa_probe_nomatch(device_t bus, device_t child) {
  if (!bootverbose) return;
  (void)bus_print_child_header(bus, child);
  printf(" failed to probe");
  (void)isa_print_all_resources(child);
  (void)bus_print_child_footer(bus, child);
}

// Resource values are looked up in the list by rid, taken as the distance from the first index of
// the group: ISA_IVAR_PORT_1 reads rid 1. A missing entry is not an error; its start reads as -1
// and its size as 0. ENOENT is for unknown indexes only.
int isa_read_ivar(device_t bus, device_t dev, int index, uintptr_t *result) {
  isa_ivars *idev = ivars_of(dev);
  struct resource_list *rl = &idev->id_resources;
  auto entry = [rl](int type, int rid) { return resource_list_find(rl, type, rid); };
  auto start_or_none = [&](int type, int rid) {
    struct resource_list_entry *rle = entry(type, rid);
    *result = rle != nullptr ? rle->start : static_cast<uintptr_t>(-1);
  };
  auto count_or_zero = [&](int type, int rid) {
    struct resource_list_entry *rle = entry(type, rid);
    *result = rle != nullptr ? rle->count : 0;
  };
  switch (index) {
    case ISA_IVAR_PORT_0: case ISA_IVAR_PORT_1: start_or_none(SYS_RES_IOPORT, index - ISA_IVAR_PORT_0); break;
    case ISA_IVAR_PORTSIZE_0: case ISA_IVAR_PORTSIZE_1:
      count_or_zero(SYS_RES_IOPORT, index - ISA_IVAR_PORTSIZE_0);
      break;
    case ISA_IVAR_MADDR_0: case ISA_IVAR_MADDR_1: start_or_none(SYS_RES_MEMORY, index - ISA_IVAR_MADDR_0); break;
    case ISA_IVAR_MEMSIZE_0: case ISA_IVAR_MEMSIZE_1:
      count_or_zero(SYS_RES_MEMORY, index - ISA_IVAR_MEMSIZE_0);
      break;
    case ISA_IVAR_IRQ_0: case ISA_IVAR_IRQ_1: start_or_none(SYS_RES_IRQ, index - ISA_IVAR_IRQ_0); break;
    case ISA_IVAR_DRQ_0: case ISA_IVAR_DRQ_1: start_or_none(SYS_RES_DRQ, index - ISA_IVAR_DRQ_0); break;
    case ISA_IVAR_VENDORID: *result = idev->id_vendorid; break;
    case ISA_IVAR_SERIAL: *result = idev->id_serial; break;
    case ISA_IVAR_LOGICALID: *result = idev->id_logicalid; break;
    case ISA_IVAR_COMPATID: *result = idev->id_compatid; break;
    case ISA_IVAR_CONFIGATTR: *result = idev->id_config_attr; break;
    default: return ENOENT;
  }
  return 0;
}

int isa_write_ivar(device_t bus, device_t dev, int index, uintptr_t value) {
  isa_ivars *idev = ivars_of(dev);
  // Resource values are read-only here and are changed through isa_set_resource. The test relies
  // on their indexes lying together between these two constants.
  if (index >= ISA_IVAR_PORT_0 && index <= ISA_IVAR_DRQ_1) return EINVAL;
  uint32_t v = static_cast<uint32_t>(value);
  switch (index) {
    case ISA_IVAR_VENDORID: idev->id_vendorid = v; break;
    case ISA_IVAR_SERIAL: idev->id_serial = v; break;
    case ISA_IVAR_LOGICALID: idev->id_logicalid = v; break;
    case ISA_IVAR_COMPATID: idev->id_compatid = v; break;
    case ISA_IVAR_CONFIGATTR: idev->id_config_attr = v; break;
    default: return ENOENT;
  }
  return 0;
}

void isa_child_detached(device_t bus, device_t dev) {
  // A PnP card keeps decoding its ranges after its driver has gone, so the bus takes them over.
  if (ivars_of(dev)->id_vendorid != 0) claim_unallocated(dev);
}

void isa_driver_added(device_t bus, driver_t *driver) {
  if (!isa_running) return;
  // Must come before the child list is fetched, since identifying may add children that this
  // driver should be offered.
  DEVICE_IDENTIFY(driver, bus);
  device_t *children;
  int nchildren;
  if (device_get_children(bus, &children, &nchildren) != 0) return;
  for (int i = 0; i < nchildren; i++) {
    device_t child = children[i];
    isa_ivars *idev = ivars_of(child);
    // Leaves alone children that already have a driver and those disabled because no configuration
    // fitted.
    if (device_get_state(child) != DS_NOTPRESENT || !device_is_enabled(child)) continue;
    // Give back what a failed earlier probe left allocated.
    for (struct resource_list_entry *rle = idev->id_resources.first; rle != nullptr; rle = rle->next) {
      // Ranges held by claim_unallocated would block the card's own new placement and its driver's
      // allocations, so they are released first and claimed again after the probe.
      if (rle->res == nullptr) continue;
      (void)resource_list_release(&idev->id_resources, bus, child, rle->type, rle->rid, rle->res);
    }
    // A child without configurations skips assignment and is probed with the resources it already
    // has recorded.
    if (!idev->id_configs.empty() && !isa_assign_resources(child)) continue;
    (void)device_probe_and_attach(child);
    if (idev->id_vendorid != 0) claim_unallocated(child);
  }
  // The array comes from device_get_children and belongs to the caller.
  free(children, M_TEMP);
}

int isa_setup_intr(device_t bus, device_t child, struct rman_resource *irq, int flags, driver_intr_t *intr,
                   void *arg, void **cookiep) {
  // Interrupts are wired up further up the tree; the ISA bus only forwards the request to its own
  // parent, as does the teardown below.
  return BUS_SETUP_INTR(device_get_parent(bus), child, irq, flags, intr, arg, cookiep);
}

int isa_teardown_intr(device_t bus, device_t child, struct rman_resource *irq, void *cookie) {
  return BUS_TEARDOWN_INTR(device_get_parent(bus), child, irq, cookie);
}

// The generic get and delete resource methods in the table below work on the list returned here.
struct resource_list *isa_get_resource_list(device_t bus, device_t child) {
  isa_ivars *idev = ivars_of(child);
  return idev != nullptr ? &idev->id_resources : nullptr;
}

struct rman_resource *isa_alloc_resource(device_t bus, device_t child, int type, int *rid, uint32_t start,
                                         uint32_t end, uint32_t count, u_int flags) {
  // A request from a deeper device is passed up without being recorded, because the list here
  // belongs to direct children only.
  if (device_get_parent(child) != bus)
    return BUS_ALLOC_RESOURCE(device_get_parent(bus), child, type, rid, start, end, count, flags);
  struct resource_list *rl = &ivars_of(child)->id_resources;
  // A driver may name an explicit range for a rid with no record, and the record is then created
  // on the spot. An existing record is left as it is, and a default range without a record adds
  // nothing.
  if (!default_range(start, end) && resource_list_find(rl, type, *rid) == nullptr) {
    if (!valid_rid(*rid) || !valid_type(type)) return nullptr;
    if (resource_list_add(rl, type, *rid, start, end, count) == nullptr) return nullptr;
  }
  return resource_list_alloc(rl, bus, child, type, rid, start, end, count, flags);
}

int isa_release_resource(device_t bus, device_t child, int type, int rid, struct rman_resource *r) {
  // Only a direct child's instance variables may be read as isa_ivars; for a deeper device no list
  // is used.
  isa_ivars *idev = device_get_parent(child) == bus ? ivars_of(child) : nullptr;
  return resource_list_release(idev != nullptr ? &idev->id_resources : nullptr, bus, child, type, rid, r);
}

int isa_set_resource(device_t bus, device_t child, int type, int rid, uint32_t start, uint32_t count) {
  if (!valid_type(type) || !valid_rid(rid)) return EINVAL;
  // The record stores an inclusive end: start 0x3f8 with count 8 ends at 0x3ff.
  if (resource_list_add(&ivars_of(child)->id_resources, type, rid, start, start + count - 1, count) == nullptr)
    return ENOMEM;
  return 0;
}

// Inserts before the first entry of strictly higher priority, so equal priorities keep the order
// in which they were added. Adding priority 1 to a list of 1 and 3 places it between them.
int isa_add_config(device_t bus, device_t child, int priority, struct isa_pnp_config *config) {
  isa_ivars *idev = ivars_of(child);
  auto *ice = static_cast<isa_config_entry *>(malloc(sizeof(isa_config_entry), M_DEVBUF, M_NOWAIT));
  if (ice == nullptr) return ENOMEM;
  new (ice) isa_config_entry{};
  ice->ice_priority = priority;
  // Copied whole, so the caller may reuse its structure for the next candidate.
  ice->ice_config = *config;
  isa_config_entry *before = nullptr;
  for (isa_config_entry *e : iterate(idev->id_configs))
    if (e->ice_priority > priority) {
      before = e;
      break;
    }
  if (before != nullptr)
    idev->id_configs.insert_before(before, ice);
  else
    idev->id_configs.insert_tail(ice);
  // Evaluated after the insertion, because the answer depends on the list including the new entry.
  // The other attribute bits are left untouched.
  if (isa_has_single_config(child))
    idev->id_config_attr &= ~ISACFGATTR_MULTI;
  else
    idev->id_config_attr |= ISACFGATTR_MULTI;
  return 0;
}

void isa_set_config_callback(device_t bus, device_t child, isa_config_cb *fn, void *arg) {
  isa_ivars *idev = ivars_of(child);
  idev->id_config_cb = fn;
  idev->id_config_arg = arg;
}

// Matches the logical id or the compatible id against a table ended by a zero id. ENOENT means the
// child is not a PnP device, while ENXIO means it is one but not in the table, so a driver that
// also handles legacy hardware can tell them apart.
int isa_pnp_probe(device_t bus, device_t child, struct isa_pnp_id *ids) {
  isa_ivars *idev = ivars_of(child);
  if (idev->id_vendorid == 0) return ENOENT;
  for (; ids->ip_id != 0; ids++) {
    if (ids->ip_id != idev->id_logicalid && ids->ip_id != idev->id_compatid) continue;
    // An entry without a description leaves the device's current one in place.
    if (ids->ip_desc != nullptr) device_set_desc(child, ids->ip_desc);
    return 0;
  }
  return ENXIO;
}

// Binds the bus interface to the functions above. Get and delete of resources use the generic list
// versions, which depend on isa_get_resource_list.
const struct kobj_method_entry isa_methods[] = {
    KOBJMETHOD(device_probe, isa_probe),
    KOBJMETHOD(device_attach, isa_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_add_child, isa_add_child),
    KOBJMETHOD(bus_print_child, isa_print_child),
    KOBJMETHOD(bus_probe_nomatch, isa_probe_nomatch),
    KOBJMETHOD(bus_read_ivar, isa_read_ivar),
    KOBJMETHOD(bus_write_ivar, isa_write_ivar),
    KOBJMETHOD(bus_child_detached, isa_child_detached),
    KOBJMETHOD(bus_driver_added, isa_driver_added),
    KOBJMETHOD(bus_setup_intr, isa_setup_intr),
    KOBJMETHOD(bus_teardown_intr, isa_teardown_intr),
    KOBJMETHOD(bus_get_resource_list, isa_get_resource_list),
    KOBJMETHOD(bus_alloc_resource, isa_alloc_resource),
    KOBJMETHOD(bus_release_resource, isa_release_resource),
    KOBJMETHOD(bus_set_resource, isa_set_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(isa_add_config, isa_add_config),
    KOBJMETHOD(isa_set_config_callback, isa_set_config_callback),
    KOBJMETHOD(isa_pnp_probe, isa_pnp_probe),
    KOBJMETHOD_END,
};

// The DMA controller node of the PnP BIOS.
struct isa_pnp_id atdma_ids[] = {
    {0x0002d041, "AT DMA controller"},
    {0, nullptr},
};

int atdma_probe(device_t dev) {
  int result = ISA_PNP_PROBE(device_get_parent(dev), dev, atdma_ids);
  // Zero or a negative value is a successful probe; errors are positive. Only a match silences the
  // attach message.
  if (result <= 0) device_quiet(dev);
  return result;
}

// Nothing to set up. Attaching gives the node a driver, and the bus claims whatever resources the
// driver leaves unallocated.
int atdma_attach(device_t dev) { return 0; }

const struct kobj_method_entry atdma_methods[] = {
    KOBJMETHOD(device_probe, atdma_probe),
    KOBJMETHOD(device_attach, atdma_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

// One isa devclass serves the registrations under all three parents below, so ISA buses share a
// single unit numbering.
devclass_t isa_devclass, atdma_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(isa, isa_driver, isa_methods, 1);
DEFINE_CLASS_0(atdma, atdma_driver, atdma_methods, 1);
}
DRIVER_MODULE(isa, isab, isa_driver, isa_devclass, nullptr, nullptr);
DRIVER_MODULE(isa, eisab, isa_driver, isa_devclass, nullptr, nullptr);
DRIVER_MODULE(isa, legacy, isa_driver, isa_devclass, nullptr, nullptr);
DRIVER_MODULE(atdma, isa, atdma_driver, atdma_devclass, nullptr, nullptr);

// True only when the card has exactly one configuration and nothing in it can move: each range
// fits its window in one place and each mask has one line. Empty slots are ignored, and a card
// with no configuration yields 0.
extern "C" int isa_has_single_config(device_t dev) {
  isa_ivars *idev = ivars_of(dev);
  isa_config_entry *ice = idev->id_configs.first();
  if (ice == nullptr || idev->id_configs.next(ice) != nullptr) return 0;
  const struct isa_pnp_config &c = ice->ice_config;
  // The window is exactly as long as the range: start 0x300, size 0x10, end 0x30f gives 0x310 on
  // both sides.
  auto fixed = [](const struct isa_range &r) { return r.ir_start + r.ir_size == r.ir_end + 1; };
  // Clearing the lowest set bit leaves zero only for a single line: 0x20 & 0x1f is 0, but 0x28 &
  // 0x27 is 0x20.
  auto one_bit = [](uint32_t m) { return m != 0 && (m & (m - 1)) == 0; };
  for (int i = 0; i < c.ic_nmem; i++)
    if (c.ic_mem[i].ir_size != 0 && !fixed(c.ic_mem[i])) return 0;
  for (int i = 0; i < c.ic_nport; i++)
    if (c.ic_port[i].ir_size != 0 && !fixed(c.ic_port[i])) return 0;
  for (int i = 0; i < c.ic_nirq; i++)
    if (c.ic_irqmask[i] != 0 && !one_bit(c.ic_irqmask[i])) return 0;
  for (int i = 0; i < c.ic_ndrq; i++)
    if (c.ic_drqmask[i] != 0 && !one_bit(c.ic_drqmask[i])) return 0;
  return 1;
}

extern "C" int isa_delete_child(device_t bus, device_t child) {
  // Fetched before the deletion, since the device must not be asked for it afterwards. If the
  // deletion fails, the state is left intact for the still existing child.
  isa_ivars *idev = ivars_of(child);
  int error = device_delete_child(bus, child);
  if (error != 0 || idev == nullptr) return error;
  // A range the bus still holds for the card (one that decodes it after a
  // detach) stays held, and so does the record that names it.
  for (struct resource_list_entry *rle = idev->id_resources.first; rle != nullptr; rle = rle->next)
    if (rle->res != nullptr) return 0;
  resource_list_free(&idev->id_resources);
  while (isa_config_entry *ice = idev->id_configs.first()) {
    // Unlinked before it is freed, as the loop reads the head of the list again each time.
    idev->id_configs.remove(ice);
    free(ice, M_DEVBUF);
  }
  idev->~isa_ivars();
  free(idev, M_ISADEV);
  return 0;
}

extern "C" void isa_probe_children(device_t dev) {
  (void)bus_generic_probe(dev);
  // The list is taken after the generic probe, so children added by driver identify routines are
  // included. All three passes below work on this one snapshot.
  device_t *children;
  int nchildren;
  if (device_get_children(dev, &children, &nchildren) != 0) return;

  // Every PnP card off, so that none answers a legacy probe.
  if (bootverbose) printf("isa_probe_children: disabling PnP devices\n");
  auto *cfg = static_cast<isa_pnp_config *>(malloc(sizeof(isa_pnp_config), M_TEMP, M_NOWAIT | M_ZERO));
  if (cfg == nullptr) {
    free(children, M_TEMP);
    return;
  }
  for (int i = 0; i < nchildren; i++) {
    isa_ivars *idev = ivars_of(children[i]);
    // Cleared before each call, so that every callback receives an empty configuration.
    bzero(cfg, sizeof(*cfg));
    if (idev->id_config_cb != nullptr) idev->id_config_cb(idev->id_config_arg, cfg, 0);
  }
  free(cfg, M_TEMP);

  if (bootverbose) printf("isa_probe_children: probing non-PnP devices\n");
  for (int i = 0; i < nchildren; i++)
    if (ivars_of(children[i])->id_configs.empty()) (void)device_probe_and_attach(children[i]);

  if (bootverbose) printf("isa_probe_children: probing PnP devices\n");
  for (int i = 0; i < nchildren; i++) {
    device_t child = children[i];
    if (ivars_of(child)->id_configs.empty()) continue;
    // Only a card that was given a configuration is probed. The claim follows whether or not a
    // driver attached, because the card is now enabled and decodes its ranges either way.
    if (isa_assign_resources(child)) {
      (void)device_probe_and_attach(child);
      claim_unallocated(child);
    }
  }
  free(children, M_TEMP);
  // Set last: a driver added during the passes must not have its children probed out of order.
  isa_running = 1;
}

// Shared attach for bridge drivers: it adds the ISA bus as unit 0 and then attaches the bridge's
// children, which leads to isa_attach.
extern "C" int isab_attach(device_t dev) {
  if (device_add_child(dev, "isa", 0) == nullptr) return ENXIO;
  return bus_generic_attach(dev);
}

// An empty hook called from isa_attach.
extern "C" void isa_init(device_t dev) {}
