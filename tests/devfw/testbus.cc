/*
 * Builds a small device tree on the first call of owner() or bus() and keeps it for the rest of
 * the process. The leaf drivers log their calls and answer from maps that a test fills by driver
 * name. A resource request from a child goes to tbus, whose generic list code finds the child's
 * list through its ivars, and then to towner, which logs it and serves interrupt lines from
 * irq_rman. The logs and answers are shared globals, so a test calls reset_answers() before it
 * relies on them. Children come from add_child() and go through delete_child(), which keep device
 * and list together.
 */
#include "testbus.h"

#include "sys/errno.h"
#include "sys/malloc.h"

namespace testbus {

std::map<std::string, int> bids, attach_result, detach_result, suspend_result;
std::vector<std::string> calls;
std::vector<alloc_request> allocs;
std::vector<int> intr_flags;
struct rman irq_rman;

namespace {

// A device without a unit name is logged as "?", since a std::string must not be built from a null
// pointer.
std::string who(device_t dev) {
  const char *n = device_get_nameunit(dev);
  return n != nullptr ? n : "?";
}
std::string drv(device_t dev) { return device_get_driver(dev)->name; }

// A driver with no bid refuses with ENXIO. Errors are positive, while zero and negative values are
// bids, so the description is set just for a driver that accepts. The log line has the driver name
// without a unit: "probe alpha", but "attach alpha0".
int leaf_probe(device_t dev) {
  calls.push_back("probe " + drv(dev));
  auto it = bids.find(drv(dev));
  int bid = it == bids.end() ? ENXIO : it->second;
  if (bid <= 0) device_set_desc(dev, "a test device");
  return bid;
}
// The answer is looked up by driver name, so one entry for "alpha" applies to each alpha unit;
// without an entry the attach succeeds.
int leaf_attach(device_t dev) {
  calls.push_back("attach " + who(dev));
  auto it = attach_result.find(drv(dev));
  return it == attach_result.end() ? 0 : it->second;
}
int leaf_detach(device_t dev) {
  calls.push_back("detach " + who(dev));
  auto it = detach_result.find(drv(dev));
  return it == detach_result.end() ? 0 : it->second;
}
int leaf_suspend(device_t dev) {
  calls.push_back("suspend " + who(dev));
  auto it = suspend_result.find(drv(dev));
  return it == suspend_result.end() ? 0 : it->second;
}
int leaf_resume(device_t dev) {
  calls.push_back("resume " + who(dev));
  return 0;
}

const kobj_method_entry leaf_methods[] = {
    KOBJMETHOD(device_probe, leaf_probe),     KOBJMETHOD(device_attach, leaf_attach),
    KOBJMETHOD(device_detach, leaf_detach),   KOBJMETHOD(device_suspend, leaf_suspend),
    KOBJMETHOD(device_resume, leaf_resume),   KOBJMETHOD_END,
};
// The third value is the size of the per-device state: alpha asks for 16 bytes, the other classes
// here for none.
struct kobj_class alpha_driver = {"alpha", leaf_methods, 16, nullptr, 0, nullptr};
struct kobj_class beta_driver = {"beta", leaf_methods, 0, nullptr, 0, nullptr};
struct kobj_class gamma_driver = {"gamma", leaf_methods, 0, nullptr, 0, nullptr};
struct kobj_class delta_driver = {"delta", leaf_methods, 0, nullptr, 0, nullptr};
struct kobj_class failer_driver = {"failer", leaf_methods, 0, nullptr, 0, nullptr};
struct kobj_class plain_driver = {"plain", leaf_methods, 0, nullptr, 0, nullptr};

// The bus: records resources per child and passes requests to its owner.
struct resource_list *tbus_get_rl(device_t, device_t child) {
  // The generic list methods in tbus_methods reach a child's resources through this, so a child of
  // the bus needs its child_info before it asks for a resource.
  return &static_cast<child_info *>(device_get_ivars(child))->rl;
}
void tbus_nomatch(device_t, device_t child) { calls.push_back("nomatch"); }
void tbus_detached(device_t, device_t child) { calls.push_back("child_detached"); }

int bus_probe(device_t) { return 0; }
int bus_attach(device_t) { return 0; }

const kobj_method_entry tbus_methods[] = {
    KOBJMETHOD(device_probe, bus_probe),
    KOBJMETHOD(device_attach, bus_attach),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_get_resource_list, tbus_get_rl),
    KOBJMETHOD(bus_alloc_resource, bus_generic_rl_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_probe_nomatch, tbus_nomatch),
    KOBJMETHOD(bus_child_detached, tbus_detached),
    KOBJMETHOD_END,
};
struct kobj_class tbus_driver = {"tbus", tbus_methods, 0, nullptr, 0, nullptr};

// The owner hands out interrupt lines from its manager.
struct rman_resource *owner_alloc(device_t, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                                  uint32_t count, u_int flags) {
  // Logged before the type is checked, so that a test can inspect a refused request too.
  allocs.push_back({type, start, end, count, child});
  if (type != SYS_RES_IRQ) return nullptr;
  struct rman_resource *r = rman_reserve_resource(&irq_rman, start, end, count, flags, child);
  // Keeps the rid in the resource, for callers such as bus_free_resource that are given the
  // resource but no rid.
  if (r != nullptr) rman_set_rid(r, *rid);
  return r;
}
int owner_release(device_t, device_t, int, int, struct rman_resource *r) { return rman_release_resource(r); }
// Looks at the flags alone and leaves the cookie unset, so tests can pass a null resource and
// handler.
int owner_setup_intr(device_t, device_t, struct rman_resource *, int flags, driver_intr_t *, void *, void **) {
  intr_flags.push_back(flags);
  return 0;
}

const kobj_method_entry owner_methods[] = {
    KOBJMETHOD(device_probe, bus_probe),
    KOBJMETHOD(device_attach, bus_attach),
    KOBJMETHOD(bus_alloc_resource, owner_alloc),
    KOBJMETHOD(bus_release_resource, owner_release),
    KOBJMETHOD(bus_setup_intr, owner_setup_intr),
    KOBJMETHOD_END,
};
struct kobj_class owner_driver = {"towner", owner_methods, 0, nullptr, 0, nullptr};

device_t the_owner, the_bus;

// Runs its steps once; later calls return as soon as the_bus is set. Each driver is added to its
// parent's devclass before the device is probed, and the owner attaches before the bus below it.
void build() {
  if (the_bus != nullptr) return;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  irq_rman.rm_type = RMAN_ARRAY;
  irq_rman.rm_descr = "Interrupt request lines";
  irq_rman.rm_start = 0;
  irq_rman.rm_end = 15;
  (void)rman_init(&irq_rman);
  (void)rman_manage_region(&irq_rman, 0, 15);
  (void)devclass_add_driver(devclass_find("root"), &owner_driver);
  (void)devclass_add_driver(devclass_create("towner"), &tbus_driver);
  the_owner = device_add_child(root_bus, "towner", 0);
  the_bus = device_add_child(the_owner, "tbus", 0);
  (void)device_probe_and_attach(the_owner);
  (void)device_probe_and_attach(the_bus);
  devclass_t busclass = devclass_find("tbus");
  // delta is registered with this parent class and not with tbus itself, so a delta child finds
  // its driver through the parent link.
  devclass_t parentclass = devclass_create("tparent");
  devclass_set_parent(busclass, parentclass);
  for (kobj_class_t d : {&alpha_driver, &beta_driver, &gamma_driver, &failer_driver, &plain_driver})
    (void)devclass_add_driver(busclass, d);
  (void)devclass_add_driver(parentclass, &delta_driver);
}
}  // namespace

// The name gamma would clash with the C math library's gamma() in a test that has using namespace
// testbus.
kobj_class_t alpha = &alpha_driver, beta = &beta_driver, gamma_ = &gamma_driver, delta = &delta_driver,
             failer = &failer_driver, plain = &plain_driver;

device_t owner() {
  build();
  return the_owner;
}
device_t bus() {
  build();
  return the_bus;
}

// The child is added but not probed. When the device cannot be created, nothing has been allocated
// yet and null is returned.
device_t add_child(const char *name, int unit) {
  device_t dev = device_add_child(bus(), name, unit);
  if (dev == nullptr) return nullptr;
  auto *ci = new child_info;
  resource_list_init(&ci->rl);
  device_set_ivars(dev, ci);
  return dev;
}

int delete_child(device_t dev) {
  // Fetched first, because dev must not be used after a successful delete. If the delete fails,
  // the device keeps its list.
  auto *ci = static_cast<child_info *>(device_get_ivars(dev));
  int error = device_delete_child(bus(), dev);
  if (error == 0 && ci != nullptr) {
    resource_list_free(&ci->rl);
    delete ci;
  }
  return error;
}

// Empties the answers and logs but not irq_rman, so lines still reserved stay reserved.
void reset_answers() {
  bids.clear();
  attach_result.clear();
  detach_result.clear();
  suspend_result.clear();
  calls.clear();
  allocs.clear();
  intr_flags.clear();
}

}  // namespace testbus
