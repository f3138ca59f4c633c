#pragma once
// A host bridge for the PCI driver tests: configuration mechanism 1 of the
// board, interrupt 11 for every slot, ports, memory and interrupts from
// ranges of its own; the handlers drivers register are kept so a test can
// raise the line, and a test can make registration fail.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/pci_cfgreg.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/rman.h"

namespace pci_test_bridge {

// The host bridge: configuration mechanism 1, interrupt 11 for every slot,
// ports, memory and interrupts from ranges of its own; a registered
// handler is kept so the test can raise the line.
struct host {
  struct rman io, mem, irq;
  std::vector<std::pair<driver_intr_t *, void *>> handlers;
};
inline host *hb;
inline bool refuse_handler;
// The number of the bus behind the bridge.
inline int bus_number;

inline uint32_t thb_read(device_t, int b, int s, int f, int reg, int w) { return pci_cfgregread(b, s, f, reg, w); }
inline void thb_write(device_t, int b, int s, int f, int reg, uint32_t v, int w) { pci_cfgregwrite(b, s, f, reg, v, w); }
inline int thb_maxslots(device_t) { return PCI_SLOTMAX; }
inline int thb_route(device_t, device_t, int) { return 11; }
inline int thb_read_ivar(device_t, device_t, int which, uintptr_t *v) {
  if (which != 0) return ENOENT;
  *v = static_cast<uintptr_t>(bus_number);
  return 0;
}
inline struct rman_resource *thb_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                                uint32_t count, u_int flags) {
  struct rman *rm = type == SYS_RES_IOPORT ? &hb->io : type == SYS_RES_MEMORY ? &hb->mem
                    : type == SYS_RES_IRQ    ? &hb->irq : nullptr;
  if (rm == nullptr) return nullptr;
  struct rman_resource *r = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
  if (r == nullptr) return nullptr;
  rman_set_rid(r, *rid);
  if (type == SYS_RES_IOPORT) rman_set_bushandle(r, rman_get_start(r));
  if ((flags & RF_ACTIVE) && rman_activate_resource(r) != 0) {
    (void)rman_release_resource(r);
    return nullptr;
  }
  return r;
}
inline int thb_activate(device_t, device_t, int, int, struct rman_resource *r) { return rman_activate_resource(r); }
inline int thb_release(device_t, device_t, int, int, struct rman_resource *r) { return rman_release_resource(r); }
inline void thb_delete(device_t, device_t, int, int) {}
inline int thb_setup(device_t, device_t, struct rman_resource *, int, driver_intr_t *fn, void *arg, void **cookie) {
  if (refuse_handler) return EINVAL;
  hb->handlers.push_back({fn, arg});
  *cookie = reinterpret_cast<void *>(hb->handlers.size());
  return 0;
}
inline int thb_teardown(device_t, device_t, struct rman_resource *, void *cookie) {
  hb->handlers[reinterpret_cast<uintptr_t>(cookie) - 1] = {nullptr, nullptr};
  return 0;
}

inline const kobj_method_entry thb_methods[] = {
    KOBJMETHOD(bus_read_ivar, thb_read_ivar),     KOBJMETHOD(bus_alloc_resource, thb_alloc),
    KOBJMETHOD(bus_activate_resource, thb_activate), KOBJMETHOD(bus_release_resource, thb_release),
    KOBJMETHOD(bus_delete_resource, thb_delete),  KOBJMETHOD(bus_setup_intr, thb_setup),
    KOBJMETHOD(bus_teardown_intr, thb_teardown),  KOBJMETHOD(pcib_maxslots, thb_maxslots),
    KOBJMETHOD(pcib_read_config, thb_read),       KOBJMETHOD(pcib_write_config, thb_write),
    KOBJMETHOD(pcib_route_interrupt, thb_route),  KOBJMETHOD_END,
};
inline kobj_class thb_driver = {"thb", thb_methods, 0, nullptr, 0, nullptr};

// A fresh bridge with its ranges under root_bus and a PCI bus on it that
// knows `driver`; the caller attaches the bus.
inline void make(device_t *bridge, device_t *bus, kobj_class *driver) {
  hb = new host{};
  hb->io.rm_type = hb->mem.rm_type = hb->irq.rm_type = RMAN_ARRAY;
  hb->io.rm_descr = "test ports", hb->mem.rm_descr = "test memory", hb->irq.rm_descr = "test irqs";
  ASSERT_EQ(rman_init(&hb->io), 0);
  ASSERT_EQ(rman_init(&hb->mem), 0);
  ASSERT_EQ(rman_init(&hb->irq), 0);
  ASSERT_EQ(rman_manage_region(&hb->io, 0x1000, 0xffff), 0);
  ASSERT_EQ(rman_manage_region(&hb->mem, 0x80000000u, 0xfffffffeu), 0);
  ASSERT_EQ(rman_manage_region(&hb->irq, 0, 15), 0);
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  *bridge = device_add_child(root_bus, "thb", 0);
  ASSERT_EQ(device_set_driver(*bridge, &thb_driver), 0);
  *bus = device_add_child(*bridge, "pci", 0);
  ASSERT_EQ(device_set_driver(*bus, &pci_driver), 0);
  if (devclass_find_driver(devclass_find("pci"), driver->name) == nullptr)
    ASSERT_EQ(devclass_add_driver(devclass_find("pci"), driver), 0);
}

// Takes the bridge away with the bus and every device on it, each detached
// as its parent goes, and the bridge's ranges: the next case makes a fresh
// one. Every window a driver or the test reserved must have been given back.
// The functions' records go with them (the bus keeps them listed while it
// lives).
inline void remove(device_t bridge) {
  std::vector<struct pci_dev_rec *> records;
  for (struct pci_dev_rec *r = pci_devq.first; r != nullptr; r = r->next)
    if (r->cfg.bus == bus_number) records.push_back(r);
  if (bridge != nullptr) EXPECT_EQ(device_delete_child(root_bus, bridge), 0);
  for (struct pci_dev_rec *rec : records) {
    resource_list_free(&rec->resources);
    (void)pci_freecfg(rec);
  }
  if (hb == nullptr) return;
  EXPECT_EQ(rman_fini(&hb->io), 0);
  EXPECT_EQ(rman_fini(&hb->mem), 0);
  EXPECT_EQ(rman_fini(&hb->irq), 0);
  delete hb;
  hb = nullptr;
}

}  // namespace pci_test_bridge
