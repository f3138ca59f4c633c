// Legacy ISA devices that probing cannot find, made from the device hints:
// every "hint.<name>.<unit>.at=isa<N>" or "...at=isa" adds that device with
// the ports, memory, interrupt and DMA channel its other hints give.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include "isa/isavar.h"

namespace {

// A hint's number, or 0 when the hint is absent.
int hint_or_zero(const char *name, int unit, const char *resname) {
  int v = 0;
  if (resource_int_value(name, unit, resname, &v) != 0) return 0;
  return v;
}

// The hint store answers for the unit, else for the name's any-unit hint.
bool is_sensitive(const char *name, int unit) { return hint_or_zero(name, unit, "sensitive") != 0; }

// A start and size pair: recorded when either is positive.
void set_range(device_t child, int type, const char *name, int unit, const char *start_hint, const char *size_hint) {
  int start = hint_or_zero(name, unit, start_hint);
  int size = hint_or_zero(name, unit, size_hint);
  if (start > 0 || size > 0)
    (void)bus_set_resource(child, type, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(size));
}

}  // namespace

extern "C" void isahint_add_device(device_t parent, const char *name, int unit) {
  int order = is_sensitive(name, unit) ? ISA_ORDER_SENSITIVE : ISA_ORDER_SPECULATIVE;
  device_t child = BUS_ADD_CHILD(parent, order, name, unit);
  if (child == nullptr) return;
  set_range(child, SYS_RES_IOPORT, name, unit, "port", "portsize");
  set_range(child, SYS_RES_MEMORY, name, unit, "maddr", "msize");
  int v;
  if (resource_int_value(name, unit, "irq", &v) == 0 && v > 0)
    (void)bus_set_resource(child, SYS_RES_IRQ, 0, static_cast<uint32_t>(v), 1);
  if (resource_int_value(name, unit, "drq", &v) == 0 && v >= 0)
    (void)bus_set_resource(child, SYS_RES_DRQ, 0, static_cast<uint32_t>(v), 1);
  if (resource_disabled(name, unit)) device_disable(child);
  (void)isa_set_configattr(child, isa_get_configattr(child) | ISACFGATTR_HINTS);
}

namespace {

// Adds every hinted device whose "at" hint is `at`, in the hint store's
// order.
void add_hinted_at(device_t parent, const char *at) {
  int line = 0;
  const char *name;
  int unit;
  while (resource_find_match(&line, &name, &unit, "at", at) == 0) {
    // The keyboard is the keyboard controller's child, whatever its hint says.
    if (strcmp(name, "atkbd") == 0) continue;
    isahint_add_device(parent, name, unit);
  }
}

void isahint_identify(driver_t *driver, device_t parent) {
  static char buf[32];
  snprintf(buf, sizeof buf, "isa%d", device_get_unit(parent));
  add_hinted_at(parent, buf);
  add_hinted_at(parent, "isa");
}

const struct kobj_method_entry isahint_methods[] = {
    KOBJMETHOD(device_identify, isahint_identify),
    KOBJMETHOD_END,
};

devclass_t isahint_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(hint, isahint_driver, isahint_methods, 1);
}
DRIVER_MODULE(isahint, isa, isahint_driver, isahint_devclass, nullptr, nullptr);
