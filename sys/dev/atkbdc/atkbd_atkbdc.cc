// The AT keyboard as a child of the keyboard controller: it adds itself at
// order 0, learns its interrupt from the controller's resources, attaches
// (adopting the console keyboard when the early set-up made it) and takes
// the interrupt.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include "dev/atkbdc/atkbdreg.h"

namespace {

// Connects the keyboard's unit routines to the device tree and its interrupt. Identify puts a
// child under the controller; probe and attach then each learn the IRQ number from irq_of and pass
// it on with the unit numbers. Attach has the softc's record pointer filled in before it hooks
// atkbdintr, because the handler is given that pointer and not the softc. Resume looks the
// keyboard up again by name and unit and initialises it through its kbdsw entry.
struct atkbd_softc {
  struct kbd_rec *kbd;
  struct rman_resource *intr;
  void *ih;
};

devclass_t atkbd_devclass;

void atkbdintr(void *arg) {
  auto *kbd = static_cast<struct kbd_rec *>(arg);
  (void)kbdsw[kbd->kb_index]->intr(kbd, nullptr);
}

// Nothing is left to do for the keyboard at the final shutdown here.
void atkbd_shutdown_final(void *, int) {}

void atkbdidentify(driver_t *, device_t parent) {
  // Unit -1 matches an atkbd child of any unit, so a repeated identify pass adds no second
  // keyboard.
  if (device_find_child(parent, "atkbd", -1) == nullptr)
    (void)BUS_ADD_CHILD(parent, KBDC_RID_KBD, "atkbd", device_get_unit(parent));
}

// Borrows the interrupt just to read its number: it is allocated without RF_ACTIVE and released at
// once, which leaves it free for attach to allocate for good. Returns -1 when there is none.
int irq_of(device_t dev, bool verbose) {
  int rid = KBDC_RID_KBD;
  struct rman_resource *res = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE);
  if (res == nullptr) {
    if (verbose && bootverbose) device_printf(dev, "unable to allocate IRQ\n");
    return -1;
  }
  int irq = static_cast<int>(rman_get_start(res));
  (void)bus_release_resource(dev, SYS_RES_IRQ, rid, res);
  return irq;
}

int atkbdprobe(device_t dev) {
  device_set_desc(dev, "AT Keyboard");
  int irq = irq_of(dev, true);
  if (irq < 0) return ENXIO;
  return atkbd_probe_unit(device_get_unit(dev), device_get_unit(device_get_parent(dev)), irq,
                          static_cast<int>(device_get_flags(dev)));
}

int atkbdattach(device_t dev) {
  auto *sc = static_cast<struct atkbd_softc *>(device_get_softc(dev));
  int irq = irq_of(dev, false);
  int error = atkbd_attach_unit(device_get_unit(dev), &sc->kbd, device_get_unit(device_get_parent(dev)), irq,
                                static_cast<int>(device_get_flags(dev)));
  if (error != 0) return error;
  (void)EVENTHANDLER_REGISTER(shutdown_final, atkbd_shutdown_final, nullptr, 10000);
  int rid = KBDC_RID_KBD;
  sc->intr = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
  if (sc->intr == nullptr) return ENXIO;
  // The handler receives the value sc->kbd has at this moment, so atkbd_attach_unit must already
  // have stored the record.
  error = bus_setup_intr(dev, sc->intr, INTR_TYPE_TTY, atkbdintr, sc->kbd, &sc->ih);
  if (error != 0) (void)bus_release_resource(dev, SYS_RES_IRQ, rid, sc->intr);
  return error;
}

int atkbdresume(device_t dev) {
  auto *sc = static_cast<struct atkbd_softc *>(device_get_softc(dev));
  struct kbd_rec *kbd = kbd_get_keyboard(kbd_find_keyboard("atkbd", device_get_unit(dev)));
  // With no registered keyboard there is nothing to restore, and resume still reports success.
  if (kbd == nullptr) return 0;
  // Cleared first so that init does not find the keyboard already marked as initialised.
  kbd->kb_flags &= ~KB_INITIALIZED;
  int args[2] = {device_get_unit(device_get_parent(dev)), irq_of(dev, false)};
  (void)kbdsw[kbd->kb_index]->init(device_get_unit(dev), &sc->kbd, args, static_cast<int>(device_get_flags(dev)));
  kbdsw[kbd->kb_index]->clear_state(kbd);
  return 0;
}

const struct kobj_method_entry atkbd_methods[] = {
    KOBJMETHOD(device_identify, atkbdidentify),
    KOBJMETHOD(device_probe, atkbdprobe),
    KOBJMETHOD(device_attach, atkbdattach),
    KOBJMETHOD(device_resume, atkbdresume),
    KOBJMETHOD_END,
};

}  // namespace

extern "C" {
DEFINE_CLASS_0(atkbd, atkbd_driver, atkbd_methods, sizeof(struct atkbd_softc));
}
DRIVER_MODULE(atkbd, atkbdc, atkbd_driver, atkbd_devclass, nullptr, nullptr);
