/*
 * Plays the bus above a CardBus function: configuration accesses, mappings and I/O enables for a
 * child device are routed through a device map to the test's function record and answered from its
 * arrays. Each mapping is a heap copy that lives until its release, and calls other than
 * configuration accesses are logged in order. attach() must register a function before these
 * methods can serve it.
 */
#include "cardbus_fn.h"

#include <map>

#include "../devfw/testbus.h"
#include "dev/pci/pcireg.h"
#include "kern/bus_if.h"
#include "sys/kobj.h"
#include "sys/module.h"
#include "sys/rman.h"

namespace cardbus_fn {
namespace {

// Borrowed pointers: the test must keep a function alive while its device is in use.
std::map<device_t, function *> functions;
std::map<rman_resource *, std::vector<uint8_t> *> mappings;
uint32_t nmappings;

function *of(device_t child) { return functions.at(child); }

int bar_index(int reg) {
  if (reg >= PCIR_BAR(0) && reg <= PCIR_BAR(5)) return (reg - PCIR_BAR(0)) / 4;
  if (reg == PCIR_BIOS) return 6;
  return -1;
}

uint32_t read_config(device_t, device_t child, int reg, int) {
  function *fn = of(child);
  int b = bar_index(reg);
  if (b >= 0 && fn->probing[b]) {
    if (fn->bar_size[b] == 0) return 0;
    // The mask needs a power-of-two size: 0x1000 reads back as 0xFFFFF000, an I/O BAR of 0x100 as
    // 0xFFFFFF01.
    return ~(fn->bar_size[b] - 1) | (b < 6 && fn->bar_io[b] ? 1u : 0u);
  }
  return fn->cfg[(reg & 0xFF) / 4];
}

void write_config(device_t, device_t child, int reg, uint32_t v, int) {
  function *fn = of(child);
  int b = bar_index(reg);
  // Writing all ones to a BAR starts a sizing probe and any other value ends it. The all-ones
  // value is not stored, so cfg keeps the last real one.
  if (b >= 0) fn->probing[b] = v == 0xffffffff;
  if (b < 0 || v != 0xffffffff) fn->cfg[(reg & 0xFF) / 4] = v;
}

rman_resource *alloc(device_t, device_t child, int type, int *rid, uint32_t, uint32_t, uint32_t count, u_int) {
  function *fn = of(child);
  int b = bar_index(*rid);
  fn->log.push_back("alloc " + std::to_string(*rid) + " " + std::to_string(count));
  if (type != SYS_RES_MEMORY || b < 0) return nullptr;
  // The mapping is exactly `count` bytes of what the card holds there.
  auto *mapping = new std::vector<uint8_t>(count, 0xFF);
  std::vector<uint8_t> &m = *mapping;
  nmappings++;
  // A snapshot: later put_space calls do not reach an open mapping, and bytes the card lacks stay
  // 0xFF.
  std::copy(fn->space[b].begin(), fn->space[b].begin() + std::min<size_t>(count, fn->space[b].size()), m.begin());
  m.shrink_to_fit();
  auto *r = new rman_resource{};
  r->r_start = 0xF0000000u + (nmappings % 64) * 0x100000u;
  r->r_end = r->r_start + count - 1;
  // The handle is where the bytes really are; r_start is a made-up address, 0xF0100000 for the
  // first mapping.
  r->r_bushandle = reinterpret_cast<uintptr_t>(m.data());
  r->r_rid = *rid;
  r->r_flags = RF_ACTIVE;
  mappings[r] = mapping;
  return r;
}

int release(device_t, device_t child, int, int rid, rman_resource *r) {
  of(child)->log.push_back("release " + std::to_string(rid));
  delete mappings.at(r);
  mappings.erase(r);
  delete r;
  return 0;
}

int enable_io(device_t, device_t child, int space) {
  of(child)->log.push_back("enable " + std::to_string(space));
  return 0;
}
int disable_io(device_t, device_t child, int space) {
  of(child)->log.push_back("disable " + std::to_string(space));
  return 0;
}

int probe(device_t) { return 0; }
int attach_bus(device_t) { return 0; }

const kobj_method_entry methods[] = {
    KOBJMETHOD(device_probe, probe),
    KOBJMETHOD(device_attach, attach_bus),
    KOBJMETHOD(bus_alloc_resource, alloc),
    KOBJMETHOD(bus_release_resource, release),
    KOBJMETHOD(pci_read_config, read_config),
    KOBJMETHOD(pci_write_config, write_config),
    KOBJMETHOD(pci_enable_io, enable_io),
    KOBJMETHOD(pci_disable_io, disable_io),
    KOBJMETHOD_END,
};
struct kobj_class driver = {"tcardbus", methods, 0, nullptr, 0, nullptr};
device_t the_bus;

}  // namespace

device_t bus() {
  if (the_bus == nullptr) {
    (void)testbus::owner();  // the root bus
    (void)devclass_add_driver(devclass_find("root"), &driver);
    the_bus = device_add_child(root_bus, "tcardbus", 0);
    (void)device_probe_and_attach(the_bus);
  }
  return the_bus;
}

device_t attach(function *fn) {
  fn->dev = device_add_child(bus(), nullptr, -1);
  resource_list_init(&fn->dinfo.pci.resources);
  device_set_ivars(fn->dev, &fn->dinfo);
  functions[fn->dev] = fn;
  return fn->dev;
}

void detach(function *fn) {
  resource_list_free(&fn->dinfo.pci.resources);
  // The device is the map's key, so the entry is erased before dev is cleared.
  functions.erase(fn->dev);
  (void)device_delete_child(bus(), fn->dev);
  fn->dev = nullptr;
}

}  // namespace cardbus_fn
