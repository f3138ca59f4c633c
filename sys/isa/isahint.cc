// Legacy ISA devices that probing cannot find, made from the device hints:
// every "hint.<name>.<unit>.at=isa" adds that device with the ports,
// memory, interrupt, DMA channel and flags its other hints give.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

#include "isa/isavar.h"

namespace {

// Devices whose fixed resources must be claimed before any probe.
constexpr int ISA_ORDER_SENSITIVE = 0;

int hint_int(const char *name, int unit, const char *resname, int *value) {
  return resource_int_value(name, unit, resname, value);
}

void isahint_add_device(device_t parent, const char *name, int unit) {
  device_t child = BUS_ADD_CHILD(parent, ISA_ORDER_SENSITIVE, name, unit);
  if (child == nullptr) return;
  int start, count;
  if (hint_int(name, unit, "port", &start) == 0) {
    count = 0;
    (void)hint_int(name, unit, "portsize", &count);
    (void)bus_set_resource(child, SYS_RES_IOPORT, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(count));
  }
  if (hint_int(name, unit, "maddr", &start) == 0) {
    count = 0;
    (void)hint_int(name, unit, "msize", &count);
    (void)bus_set_resource(child, SYS_RES_MEMORY, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(count));
  }
  if (hint_int(name, unit, "irq", &start) == 0 && start > 0)
    (void)bus_set_resource(child, SYS_RES_IRQ, 0, static_cast<uint32_t>(start), 1);
  if (hint_int(name, unit, "drq", &start) == 0 && start >= 0)
    (void)bus_set_resource(child, SYS_RES_DRQ, 0, static_cast<uint32_t>(start), 1);
  int flags;
  if (hint_int(name, unit, "flags", &flags) == 0) device_set_flags(child, static_cast<uint32_t>(flags));
  if (resource_disabled(name, unit)) device_disable(child);
}

void isahint_identify(driver_t *driver, device_t parent) {
  int line = 0;
  const char *name;
  int unit;
  while (resource_find_match(&line, &name, &unit, "at", nullptr) == 0) {
    const char *at;
    if (resource_string_value(name, unit, "at", &at) != 0) continue;
    if (strcmp(at, "isa") != 0 && strcmp(at, "isa0") != 0) continue;
    isahint_add_device(parent, name, unit);
  }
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
