// The keyboard controller on the ISA bus: found by its Plug and Play id or
// its hints, it takes the data and status ports and is the bus of the
// keyboard (order 0) and the mouse (order 1), whose drivers add their own
// children.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include "dev/atkbdc/atkbdcreg.h"
#include "isa/isavar.h"

// Attaches the controller to ISA and acts as the bus for its keyboard and mouse children. Probe
// takes the two ports only for the test, lets the child drivers identify themselves and gives the
// ports back; attach takes them again, keeps them in the shared controller record and attaches the
// children. Each child carries an ivar with its ids and a resource list, created in
// atkbdc_isa_add_child, and the generic resource methods work on that list through
// atkbdc_get_resource_list.
MALLOC_DEFINE(M_ATKBDDEV, "atkbddev", "AT Keyboard device");

namespace {

struct isa_pnp_id atkbdc_ids[] = {
    {pnp_id("PNP0303"), "Keyboard controller (i8042)"},
    {0, nullptr},
};

// The two ports: resource 0 cut to one port, resource 1 at its start + 4
// when the bus gave none.
int alloc_ports(device_t dev, struct rman_resource **port0, struct rman_resource **port1) {
  uint32_t start, count;
  if (bus_get_resource(dev, SYS_RES_IOPORT, 0, &start, &count) != 0) return ENXIO;
  // A wider range could cover the port at start + 4, which resource 1 needs for itself.
  if (count > 1) (void)bus_set_resource(dev, SYS_RES_IOPORT, 0, start, 1);
  int rid = 0;
  *port0 = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, 1, RF_ACTIVE);
  if (*port0 == nullptr) return ENXIO;
  // With the data port at 0x60 this puts the status port at 0x64.
  if (bus_get_resource(dev, SYS_RES_IOPORT, 1, &start, &count) != 0)
    (void)bus_set_resource(dev, SYS_RES_IOPORT, 1, rman_get_start(*port0) + 4, 1);
  rid = 1;
  *port1 = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, 1, RF_ACTIVE);
  // The first port is given back, so a caller gets both ports or none and has nothing to release
  // on failure.
  if (*port1 == nullptr) {
    (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, *port0);
    return ENXIO;
  }
  return 0;
}

void release_ports(device_t dev, struct rman_resource *port0, struct rman_resource *port1) {
  (void)bus_release_resource(dev, SYS_RES_IOPORT, 0, port0);
  (void)bus_release_resource(dev, SYS_RES_IOPORT, 1, port1);
}

int atkbdc_isa_probe(device_t dev) {
  // ENXIO means a Plug and Play id that is not in the table. A device without any id gets a
  // different error and goes on, which lets a hinted controller through.
  if (ISA_PNP_PROBE(device_get_parent(dev), dev, atkbdc_ids) == ENXIO) return ENXIO;
  device_set_desc(dev, "Keyboard controller (i8042)");
  device_quiet(dev);
  struct rman_resource *port0, *port1;
  int error = alloc_ports(dev, &port0, &port1);
  // Messages are switched back on before the error is looked at, so that neither outcome leaves
  // the device quiet.
  device_verbose(dev);
  if (error != 0) return error;
  error = atkbdc_probe_unit(device_get_unit(dev), port0, port1);
  // Runs the child drivers' identify methods, which is how atkbdidentify comes to add the keyboard
  // before attach.
  if (error == 0) (void)bus_generic_probe(dev);
  release_ports(dev, port0, port1);
  return error;
}

int atkbdc_isa_attach(device_t dev) {
  int unit = device_get_unit(dev);
  auto *sc = static_cast<struct atkbdc_softc *>(device_get_softc(dev));
  // The driver class declares a softc size of 0, so the bus supplies no record at first. The one
  // from atkbdc_get_softc is shared with the early console set-up, and its queues and command byte
  // carry over.
  if (sc == nullptr) {
    sc = atkbdc_get_softc(unit);
    if (sc == nullptr) return ENOMEM;
  }
  struct rman_resource *port0, *port1;
  if (alloc_ports(dev, &port0, &port1) != 0) return ENXIO;
  int error = atkbdc_attach_unit(unit, sc, port0, port1);
  if (error != 0) {
    release_ports(dev, port0, port1);
    return error;
  }
  // Stored only once the unit is attached, and before the children attach.
  device_set_softc(dev, sc);
  (void)bus_generic_attach(dev);
  return 0;
}

device_t atkbdc_isa_add_child(device_t bus, int order, const char *name, int unit) {
  // M_NOWAIT can fail, hence the check; M_ZERO makes the ids read as 0 until they are written.
  auto *ivar = static_cast<struct atkbdc_device *>(malloc(sizeof(struct atkbdc_device), M_ATKBDDEV, M_NOWAIT | M_ZERO));
  if (ivar == nullptr) return nullptr;
  device_t child = device_add_child_ordered(bus, order, name, unit);
  if (child == nullptr) {
    free(ivar, M_ATKBDDEV);
    return nullptr;
  }
  resource_list_init(&ivar->resources);
  // The child's order doubles as its interrupt's resource id, so atkbd must ask for the same
  // KBDC_RID_KBD it was added with.
  ivar->rid = order;
  // The interrupt: the controller's own resource of that id when Plug and
  // Play found it, else the child's hint.
  int irq = -1;
  uint32_t start, count;
  // A Plug and Play controller that lists no interrupt for this id still falls through to the
  // hint.
  if (isa_get_vendorid(bus) != 0 && bus_get_resource(bus, SYS_RES_IRQ, ivar->rid, &start, &count) == 0)
    irq = static_cast<int>(start);
  else if (resource_int_value(name, unit, "irq", &irq) != 0)
    irq = -1;
  // An IRQ of 0 counts as none. Otherwise the range is a single number, for example 1 to 1 with
  // count 1; without an entry, the keyboard's probe finds no interrupt and fails.
  if (irq > 0) (void)resource_list_add(&ivar->resources, SYS_RES_IRQ, ivar->rid, static_cast<uint32_t>(irq),
                                       static_cast<uint32_t>(irq), 1);
  // A disabled child is still added and given its ivar, so the methods that go through ivar_of
  // keep working on it.
  if (resource_disabled(name, unit)) device_disable(child);
  device_set_ivars(child, ivar);
  return child;
}

struct atkbdc_device *ivar_of(device_t child) { return static_cast<struct atkbdc_device *>(device_get_ivars(child)); }

int atkbdc_print_child(device_t bus, device_t dev) {
  int retval = bus_print_child_header(bus, dev);
  int flags = static_cast<int>(device_get_flags(dev));
  if (flags != 0) retval += printf(" flags 0x%x", flags);
  uint32_t start, count;
  // The IRQ is printed only when the child's list has one; the return value adds up the characters
  // written.
  if (bus_get_resource(dev, SYS_RES_IRQ, ivar_of(dev)->rid, &start, &count) == 0)
    retval += printf(" irq %ld", static_cast<long>(start));
  retval += bus_print_child_footer(bus, dev);
  return retval;
}

int atkbdc_read_ivar(device_t, device_t child, int index, uintptr_t *val) {
  struct atkbdc_device *ivar = ivar_of(child);
  switch (index) {
    case KBDC_IVAR_VENDORID: *val = ivar->vendorid; break;
    case KBDC_IVAR_SERIAL: *val = ivar->serial; break;
    case KBDC_IVAR_LOGICALID: *val = ivar->logicalid; break;
    case KBDC_IVAR_COMPATID: *val = ivar->compatid; break;
    default: return ENOENT;
  }
  return 0;
}

int atkbdc_write_ivar(device_t, device_t child, int index, uintptr_t val) {
  struct atkbdc_device *ivar = ivar_of(child);
  switch (index) {
    case KBDC_IVAR_VENDORID: ivar->vendorid = static_cast<uint32_t>(val); break;
    case KBDC_IVAR_SERIAL: ivar->serial = static_cast<uint32_t>(val); break;
    case KBDC_IVAR_LOGICALID: ivar->logicalid = static_cast<uint32_t>(val); break;
    case KBDC_IVAR_COMPATID: ivar->compatid = static_cast<uint32_t>(val); break;
    default: return ENOENT;
  }
  return 0;
}

// The bus_generic_rl methods in the table below find a child's resources through this list, which
// lives inside its ivar.
struct resource_list *atkbdc_get_resource_list(device_t, device_t child) { return &ivar_of(child)->resources; }

const struct kobj_method_entry atkbdc_isa_methods[] = {
    KOBJMETHOD(device_probe, atkbdc_isa_probe),
    KOBJMETHOD(device_attach, atkbdc_isa_attach),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_add_child, atkbdc_isa_add_child),
    KOBJMETHOD(bus_print_child, atkbdc_print_child),
    KOBJMETHOD(bus_read_ivar, atkbdc_read_ivar),
    KOBJMETHOD(bus_write_ivar, atkbdc_write_ivar),
    KOBJMETHOD(bus_get_resource_list, atkbdc_get_resource_list),
    KOBJMETHOD(bus_alloc_resource, bus_generic_rl_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
    KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
    KOBJMETHOD_END,
};

devclass_t atkbdc_devclass;

}  // namespace

extern "C" {
// Size 0 because the controller record comes from atkbdc_get_softc and not from the bus.
DEFINE_CLASS_0(atkbdc, atkbdc_isa_driver, atkbdc_isa_methods, 0);
}
DRIVER_MODULE(atkbdc, isa, atkbdc_isa_driver, atkbdc_devclass, nullptr, nullptr);
