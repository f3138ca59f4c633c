// The root bus of the machine: owner of the interrupt lines, DMA channels,
// I/O ports and physical memory that every driver's request ends in.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include "machine/intr_machdep.h"
#include "machine/nexusvar.h"
#include "vm/pmap.h"

// Sets up the four resource managers of the machine and serves the bus requests that reach the
// root. nexus_probe fills the managers before nexus_attach lets children probe, because their
// allocations draw on them. Each child added here carries a resource list in its ivars, which the
// set, get and delete methods edit and which supplies the range for default allocations. An
// allocation reserves a range and, when asked, goes on to activation, which gives memory a kernel
// address; release runs the same steps backwards.
MALLOC_DEFINE(M_NEXUSDEV, "nexusdev", "Nexus device");

struct rman irq_rman, drq_rman, port_rman, mem_rman;

namespace {

constexpr uint32_t kFirstMegEnd = 0xfffff;
constexpr uint32_t kPageMask = PAGE_SIZE - 1;

struct nexus_device {
  struct resource_list nx_resources;
};

// Gives null for a child without ivars, so callers must test the result before using the list.
struct resource_list *child_list(device_t child) {
  auto *nd = static_cast<nexus_device *>(device_get_ivars(child));
  return nd != nullptr ? &nd->nx_resources : nullptr;
}

// An unknown type gives null, which nexus_alloc_resource turns into a failed allocation.
struct rman *manager_of(int type) {
  switch (type) {
    case SYS_RES_IRQ: return &irq_rman;
    case SYS_RES_DRQ: return &drq_rman;
    case SYS_RES_MEMORY: return &mem_rman;
    case SYS_RES_IOPORT: return &port_rman;
    default: return nullptr;
  }
}

// Only describes the manager's limits; nothing can be reserved until manage adds a region. Failure
// panics, since no driver could get resources without these managers.
void setup_rman(struct rman *rm, const char *descr, uint32_t start, uint32_t end, const char *failure) {
  rm->rm_start = start;
  rm->rm_end = end;
  rm->rm_type = RMAN_ARRAY;
  rm->rm_descr = descr;
  if (rman_init(rm) != 0) panic("%s", failure);
}

void manage(struct rman *rm, uint32_t start, uint32_t end, const char *failure) {
  if (rman_manage_region(rm, start, end) != 0) panic("%s", failure);
}

// Only lines with a registered interrupt source are allocatable: one region
// per run of consecutive lines that have one.
void manage_irq_runs() {
  constexpr int kLastLine = NUM_IO_INTS - 1;
  int run = -1;
  for (int irq = 0; irq <= kLastLine; irq++) {
    bool present = intr_lookup_source(irq) != nullptr;
    if (present && run < 0) run = irq;
    if (!present && run >= 0) {
      manage(&irq_rman, static_cast<uint32_t>(run), static_cast<uint32_t>(irq - 1), "nexus_probe irq_rman add");
      run = -1;
    }
  }
  // A run that reaches the last line meets no gap in the loop, so it is closed here.
  if (run >= 0) manage(&irq_rman, static_cast<uint32_t>(run), kLastLine, "nexus_probe irq_rman add");
}

int nexus_probe(device_t dev) {
  device_quiet(dev);
  setup_rman(&irq_rman, "Interrupt request lines", 0, NUM_IO_INTS - 1, "nexus_probe irq_rman");
  manage_irq_runs();
  setup_rman(&drq_rman, "DMA request lines", 0, 7, "nexus_probe drq_rman");
  manage(&drq_rman, 0, 7, "nexus_probe drq_rman");
  setup_rman(&port_rman, "I/O ports", 0, 0xffff, "nexus_probe port_rman");
  manage(&port_rman, 0, 0xffff, "nexus_probe port_rman");
  setup_rman(&mem_rman, "I/O memory addresses", 0, 0xffffffff, "nexus_probe mem_rman");
  manage(&mem_rman, 0, 0xffffffff, "nexus_probe mem_rman");
  return 0;
}

// The probe pass lets drivers add their devices to the bus, and the attach pass then probes and
// attaches them. Both results are dropped, so a failing child does not fail the root bus.
int nexus_attach(device_t dev) {
  (void)bus_generic_probe(dev);
  (void)bus_generic_attach(dev);
  return 0;
}

// Returns the number of characters printed, as newbus print methods do, so callers can add it to
// their own count.
int nexus_print_all_resources(device_t dev) {
  struct resource_list *rl = child_list(dev);
  int retval = 0;
  if (rl != nullptr && rl->first != nullptr) retval += printf(" at");
  if (rl != nullptr) {
    retval += resource_list_print_type(rl, "port", SYS_RES_IOPORT, "%#lx");
    retval += resource_list_print_type(rl, "iomem", SYS_RES_MEMORY, "%#lx");
    retval += resource_list_print_type(rl, "irq", SYS_RES_IRQ, "%ld");
  }
  return retval;
}

int nexus_print_child(device_t bus, device_t child) {
  int retval = bus_print_child_header(bus, child);
  retval += nexus_print_all_resources(child);
  if (device_get_flags(child) != 0) retval += printf(" flags %#x", device_get_flags(child));
  retval += printf(" on motherboard\n");
  return retval;
}

device_t nexus_add_child(device_t bus, int order, const char *name, int unit) {
  // The record is allocated before the child so that a failure leaves no child without a list.
  // M_NOWAIT means the allocation may fail rather than sleep.
  auto *nd = static_cast<nexus_device *>(malloc(sizeof(nexus_device), M_NEXUSDEV, M_NOWAIT | M_ZERO));
  if (nd == nullptr) return nullptr;
  resource_list_init(&nd->nx_resources);
  device_t child = device_add_child_ordered(bus, order, name, unit);
  if (child == nullptr) {
    free(nd, M_NEXUSDEV);
    return nullptr;
  }
  device_set_ivars(child, nd);
  return child;
}

struct rman_resource *nexus_alloc_resource(device_t bus, device_t child, int type, int *rid, uint32_t start,
                                           uint32_t end, uint32_t count, u_int flags) {
  // The full range with a count of 1 is the default request: the caller wants whatever was
  // recorded for this rid. If port 0x3f8-0x3ff was set for rid 0, start, end and count become
  // 0x3f8, 0x3ff and 8. Without an entry the request fails instead of taking any free unit.
  if (start == 0 && end == 0xffffffff && count == 1) {
    struct resource_list *rl = child_list(child);
    struct resource_list_entry *rle = rl != nullptr ? resource_list_find(rl, type, *rid) : nullptr;
    if (rle == nullptr) return nullptr;
    start = rle->start;
    end = rle->end;
    count = rle->count;
  }
  struct rman *rm = manager_of(type);
  if (rm == nullptr) return nullptr;
  // RF_ACTIVE is masked out because activation needs the tag set below and goes through
  // bus_activate_resource.
  struct rman_resource *rv = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
  if (rv == nullptr) return nullptr;
  if (type == SYS_RES_MEMORY) {
    rman_set_bustag(rv, I386_BUS_SPACE_MEM);
  } else if (type == SYS_RES_IOPORT) {
    rman_set_bustag(rv, I386_BUS_SPACE_IO);
    // A port's handle is its number, so it is known now; a memory handle is a virtual address and
    // waits for activation.
    rman_set_bushandle(rv, rman_get_start(rv));
  }
  // If activation fails the reservation is given back, so the caller never gets a half-made
  // resource.
  if ((flags & RF_ACTIVE) != 0 && bus_activate_resource(child, type, *rid, rv) != 0) {
    (void)rman_release_resource(rv);
    return nullptr;
  }
  return rv;
}

int nexus_activate_resource(device_t bus, device_t child, int type, int rid, struct rman_resource *r) {
  if (rman_get_bustag(r) == I386_BUS_SPACE_MEM && type == SYS_RES_MEMORY) {
    uintptr_t va;
    if (rman_get_end(r) <= kFirstMegEnd) {
      // The first megabyte is mapped for good at the kernel base.
      va = static_cast<uintptr_t>(KERNBASE) + rman_get_start(r);
    } else {
      // pmap_mapdev gets a page-aligned address, with the size enlarged by the offset removed. A
      // range at 0xfebf0010 of 0x20 bytes maps 0x30 bytes from 0xfebf0000, and the driver's
      // address is the mapping plus 0x10.
      uint32_t pa = rman_get_start(r) & ~kPageMask;
      uint32_t off = rman_get_start(r) & kPageMask;
      void *map = pmap_mapdev(pa, rman_get_size(r) + off);
      if (map == nullptr) return ENOMEM;
      va = reinterpret_cast<uintptr_t>(map) + off;
    }
    rman_set_virtual(r, reinterpret_cast<void *>(va));
    rman_set_bushandle(r, va);
  }
  return rman_activate_resource(r);
}

int nexus_deactivate_resource(device_t bus, device_t child, int type, int rid, struct rman_resource *r) {
  // Memory that ends within the first megabyte was never given a mapping of its own, so there is
  // none to undo. Clearing the virtual address keeps a second deactivation from unmapping twice.
  if (type == SYS_RES_MEMORY && rman_get_end(r) > kFirstMegEnd && rman_get_virtual(r) != nullptr) {
    // The address may lie inside a page; pmap_unmapdev rounds it and the size out to whole pages.
    pmap_unmapdev(reinterpret_cast<vm_offset_t>(rman_get_virtual(r)), rman_get_size(r));
    rman_set_virtual(r, nullptr);
  }
  return rman_deactivate_resource(r);
}

int nexus_release_resource(device_t bus, device_t child, int type, int rid, struct rman_resource *r) {
  // An active resource is deactivated first so that its mapping is gone before the range can be
  // reserved again. If that fails, the reservation stays.
  if ((rman_get_flags(r) & RF_ACTIVE) != 0) {
    int error = bus_deactivate_resource(child, type, rid, r);
    if (error != 0) return error;
  }
  return rman_release_resource(r);
}

int nexus_setup_intr(device_t bus, device_t child, struct rman_resource *irq, int flags, driver_intr_t *intr,
                     void *arg, void **cookiep) {
  if (irq == nullptr) panic("nexus_setup_intr: NULL irq resource!");
  *cookiep = nullptr;
  // A line reserved without RF_SHAREABLE must have a single handler, and INTR_EXCL passes that
  // demand on to the interrupt code.
  if ((rman_get_flags(irq) & RF_SHAREABLE) == 0) flags |= INTR_EXCL;
  // The line is activated before the handler is added; when this fails no handler is installed and
  // the cookie stays null.
  int error = rman_activate_resource(irq);
  if (error != 0) return error;
  return intr_add_handler(device_get_nameunit(child), static_cast<int>(rman_get_start(irq)), intr, arg, flags,
                          cookiep);
}

int nexus_teardown_intr(device_t bus, device_t child, struct rman_resource *irq, void *cookie) {
  return intr_remove_handler(cookie);
}

int nexus_config_intr(device_t bus, int irq, int trig, int pol) { return intr_config_intr(irq, trig, pol); }

struct resource_list *nexus_get_reslist(device_t bus, device_t child) { return child_list(child); }

int nexus_set_resource(device_t bus, device_t child, int type, int rid, uint32_t start, uint32_t count) {
  struct resource_list *rl = child_list(child);
  if (rl == nullptr) return ENOENT;
  // The list stores an inclusive end: start 0x3f8 with count 8 ends at 0x3ff.
  if (resource_list_add(rl, type, rid, start, start + count - 1, count) == nullptr) return ENOMEM;
  return 0;
}

int nexus_get_resource(device_t bus, device_t child, int type, int rid, uint32_t *startp, uint32_t *countp) {
  struct resource_list *rl = child_list(child);
  struct resource_list_entry *rle = rl != nullptr ? resource_list_find(rl, type, rid) : nullptr;
  if (rle == nullptr) return ENOENT;
  // Either output pointer may be null when the caller wants only the other value.
  if (startp != nullptr) *startp = rle->start;
  if (countp != nullptr) *countp = rle->count;
  return 0;
}

void nexus_delete_resource(device_t bus, device_t child, int type, int rid) {
  if (struct resource_list *rl = child_list(child)) resource_list_delete(rl, type, rid);
}

const struct kobj_method_entry nexus_methods[] = {
    KOBJMETHOD(device_probe, nexus_probe),
    KOBJMETHOD(device_attach, nexus_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, nexus_print_child),
    KOBJMETHOD(bus_add_child, nexus_add_child),
    KOBJMETHOD(bus_alloc_resource, nexus_alloc_resource),
    KOBJMETHOD(bus_release_resource, nexus_release_resource),
    KOBJMETHOD(bus_activate_resource, nexus_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, nexus_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, nexus_setup_intr),
    KOBJMETHOD(bus_teardown_intr, nexus_teardown_intr),
    KOBJMETHOD(bus_config_intr, nexus_config_intr),
    KOBJMETHOD(bus_get_resource_list, nexus_get_reslist),
    KOBJMETHOD(bus_set_resource, nexus_set_resource),
    KOBJMETHOD(bus_get_resource, nexus_get_resource),
    KOBJMETHOD(bus_delete_resource, nexus_delete_resource),
    KOBJMETHOD_END,
};

devclass_t nexus_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(nexus, nexus_driver, nexus_methods, 1);
}
DRIVER_MODULE(nexus, root, nexus_driver, nexus_devclass, nullptr, nullptr);
