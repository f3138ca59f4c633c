// The legacy bus of a PC without ACPI: the processors, and the EISA and ISA
// buses on the motherboard when no bridge has made them. Also the cpu bus
// that carries per-processor drivers and the ISA driver that claims the
// system-board PnP resource nodes.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/smp.h"
#include "sys/systm.h"

#include "isa/isavar.h"
#include "machine/nexusvar.h"

// Builds the top of the device tree on a machine where ACPI has not attached. A legacy device is
// added under the nexus, and its attach creates one cpu child per present processor, lets bus
// drivers add their own children, and finally fills in EISA and ISA if they are still missing.
// Both the legacy and the cpu bus allocate a small record for each child they add and hang it on
// the child as its ivars, which the ivar and resource methods read back. A separate ISA driver
// claims system-board nodes and does nothing more with them.
MALLOC_DEFINE(M_LEGACYDEV, "legacydrv", "legacy system device");

namespace {

struct legacy_device {
  int32_t lg_pcibus;  // -1: none
};

// Null for a child that was given no ivars, so the callers test the result before using it.
legacy_device *legacy_ivars(device_t child) { return static_cast<legacy_device *>(device_get_ivars(child)); }

// With alive false, a device that has merely been created counts; with alive true, it must also
// have been probed successfully. An unknown device class counts as absent.
bool device_exists(const char *name, int unit, bool alive) {
  devclass_t dc = devclass_find(name);
  device_t dev = dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
  return dev != nullptr && (!alive || device_is_alive(dev));
}

void legacy_identify(driver_t *driver, device_t parent) {
  // This only creates the device. Whether it is used is decided later by legacy_probe, so it is
  // added even on machines where ACPI takes over.
  if (BUS_ADD_CHILD(parent, 1, "legacy", 0) == nullptr) panic("legacy: could not attach");
}

int legacy_probe(device_t dev) {
  // An acpi0 that is alive already describes the same hardware, so declining here keeps the
  // processors and buses from being enumerated twice.
  if (device_exists("acpi", 0, true)) return ENXIO;
  device_set_desc(dev, "legacy system");
  device_quiet(dev);
  return 0;
}

// A bus on the motherboard unless a bridge has already made it.
void add_motherboard_bus(device_t dev, const char *name, const char *failure) {
  // Existence is enough here, attached or not: a bridge driver may have created the bus as its own
  // child, and a second unit 0 must not be made on the motherboard.
  if (device_exists(name, 0, false)) return;
  device_t child = BUS_ADD_CHILD(dev, 0, name, 0);
  if (child == nullptr) panic("%s", failure);
  (void)device_probe_and_attach(child);
}

int legacy_attach(device_t dev) {
  // mp_maxid is the highest CPU id, not a count, hence the inclusive bound; ids may have gaps,
  // which CPU_ABSENT skips. The id becomes the unit number of the cpu device, and cpu_add_child
  // relies on that to find the per-CPU record.
  for (u_int i = 0; i <= mp_maxid; i++) {
    if (CPU_ABSENT(i)) continue;
    device_t child = BUS_ADD_CHILD(dev, 0, "cpu", static_cast<int>(i));
    if (child == nullptr) panic("legacy_attach cpu");
    (void)device_probe_and_attach(child);
  }
  (void)bus_generic_probe(dev);
  (void)bus_generic_attach(dev);
  // These come after the generic probe and attach, because that pass is where bridges get the
  // chance to create the buses themselves. Run earlier, the existence test would find nothing and
  // the buses would be put on the motherboard regardless.
  add_motherboard_bus(dev, "eisa", "legacy_attach eisa");
  add_motherboard_bus(dev, "isa", "legacy_attach isa");
  return 0;
}

int legacy_print_child(device_t bus, device_t child) {
  int retval = bus_print_child_header(bus, child);
  legacy_device *ld = legacy_ivars(child);
  // A bus number of 0 is valid and is printed; only -1 suppresses it.
  if (ld != nullptr && ld->lg_pcibus != -1) retval += printf(" pcibus %d", ld->lg_pcibus);
  retval += printf(" on motherboard\n");
  return retval;
}

// The record is allocated before the device, so a failed allocation leaves no half-made child
// behind. If the device cannot be created, the record is freed again; otherwise the child carries
// it as its ivars.
device_t legacy_add_child(device_t bus, int order, const char *name, int unit) {
  auto *ld = static_cast<legacy_device *>(malloc(sizeof(legacy_device), M_LEGACYDEV, M_NOWAIT | M_ZERO));
  if (ld == nullptr) return nullptr;
  // The zeroed allocation would otherwise read as PCI bus 0, which is a real bus number.
  ld->lg_pcibus = -1;
  device_t child = device_add_child_ordered(bus, order, name, unit);
  if (child == nullptr) {
    free(ld, M_LEGACYDEV);
    return nullptr;
  }
  device_set_ivars(child, ld);
  return child;
}

// Widening goes through the signed type, so "none" reaches the caller as -1 rather than as a large
// positive bus number. Other ivars, and children without a record, give ENOENT.
int legacy_read_ivar(device_t bus, device_t child, int which, uintptr_t *result) {
  legacy_device *ld = legacy_ivars(child);
  if (which != LEGACY_IVAR_PCIBUS || ld == nullptr) return ENOENT;
  *result = static_cast<uintptr_t>(static_cast<intptr_t>(ld->lg_pcibus));
  return 0;
}

int legacy_write_ivar(device_t bus, device_t child, int which, uintptr_t value) {
  legacy_device *ld = legacy_ivars(child);
  if (which != LEGACY_IVAR_PCIBUS || ld == nullptr) return ENOENT;
  ld->lg_pcibus = static_cast<int32_t>(static_cast<intptr_t>(value));
  return 0;
}

const struct kobj_method_entry legacy_methods[] = {
    KOBJMETHOD(device_identify, legacy_identify),
    KOBJMETHOD(device_probe, legacy_probe),
    KOBJMETHOD(device_attach, legacy_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, legacy_print_child),
    KOBJMETHOD(bus_add_child, legacy_add_child),
    KOBJMETHOD(bus_read_ivar, legacy_read_ivar),
    KOBJMETHOD(bus_write_ivar, legacy_write_ivar),
    KOBJMETHOD(bus_alloc_resource, bus_generic_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD(bus_config_intr, bus_generic_config_intr),
    KOBJMETHOD_END,
};

// The cpu bus: one per processor, carrying its per-CPU record.
struct cpu_device {
  struct resource_list cd_rl;
  struct pcpu *cd_pcpu;
};

device_t cpu_add_child(device_t bus, int order, const char *name, int unit) {
  auto *cd = static_cast<cpu_device *>(malloc(sizeof(cpu_device), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (cd == nullptr) return nullptr;
  resource_list_init(&cd->cd_rl);
  // The bus here is a cpu device, whose unit is the CPU id given by legacy_attach. The lookup may
  // yield null, which is why pc_device is set only conditionally below.
  cd->cd_pcpu = pcpu_find(static_cast<u_int>(device_get_unit(bus)));
  device_t child = device_add_child_ordered(bus, order, name, unit);
  if (child == nullptr) {
    free(cd, M_DEVBUF);
    return nullptr;
  }
  // Done only once the child exists, so a failed add leaves the per-CPU record untouched.
  if (cd->cd_pcpu != nullptr) cd->cd_pcpu->pc_device = child;
  device_set_ivars(child, cd);
  return child;
}

int cpu_read_ivar(device_t bus, device_t child, int index, uintptr_t *result) {
  auto *cd = static_cast<cpu_device *>(device_get_ivars(child));
  if (index != CPU_IVAR_PCPU || cd == nullptr) return ENOENT;
  *result = reinterpret_cast<uintptr_t>(cd->cd_pcpu);
  return 0;
}

// The generic rl resource methods in the table below reach a child's resources through this list,
// so it has to be initialized when the child is added.
struct resource_list *cpu_get_rlist(device_t bus, device_t child) {
  auto *cd = static_cast<cpu_device *>(device_get_ivars(child));
  return cd != nullptr ? &cd->cd_rl : nullptr;
}

const struct kobj_method_entry cpu_methods[] = {
    KOBJMETHOD(device_probe, bus_generic_probe),
    KOBJMETHOD(device_attach, bus_generic_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
    KOBJMETHOD(bus_add_child, cpu_add_child),
    KOBJMETHOD(bus_read_ivar, cpu_read_ivar),
    KOBJMETHOD(bus_get_resource_list, cpu_get_rlist),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_alloc_resource, bus_generic_rl_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD_END,
};

// System-board resource nodes, claimed so that they are not reported as
// unclaimed.
struct isa_pnp_id sysresource_ids[] = {
    {0x010cd041, "System Memory"},
    {0x020cd041, "System Resource"},
    {0, nullptr},
};

int sysresource_probe(device_t dev) {
  int result = ISA_PNP_PROBE(device_get_parent(dev), dev, sysresource_ids);
  // Zero and negative probe results both mean a match, and positive ones are errors. The device is
  // silenced only when this driver matched, leaving other drivers' nodes to announce themselves.
  if (result <= 0) device_quiet(dev);
  return result;
}

// Success is all that is needed: attaching is what marks the node as claimed.
int sysresource_attach(device_t dev) { return 0; }

const struct kobj_method_entry sysresource_methods[] = {
    KOBJMETHOD(device_probe, sysresource_probe),
    KOBJMETHOD(device_attach, sysresource_attach),
    KOBJMETHOD(device_detach, bus_generic_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD_END,
};

devclass_t legacy_devclass, cpu_devclass, sysresource_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(legacy, legacy_driver, legacy_methods, 1);
DEFINE_CLASS_0(cpu, cpu_driver, cpu_methods, 1);
DEFINE_CLASS_0(sysresource, sysresource_driver, sysresource_methods, 1);
}
// The three registrations form the hierarchy: legacy sits under nexus, cpu under legacy, and
// sysresource under whichever isa bus exists, including one made by legacy_attach.
DRIVER_MODULE(legacy, nexus, legacy_driver, legacy_devclass, nullptr, nullptr);
DRIVER_MODULE(cpu, legacy, cpu_driver, cpu_devclass, nullptr, nullptr);
DRIVER_MODULE(sysresource, isa, sysresource_driver, sysresource_devclass, nullptr, nullptr);
