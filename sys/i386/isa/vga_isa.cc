// The VGA adapter on the ISA bus: its device and resources, and its video
// state saved and restored across suspend.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include "dev/fb/fbreg.h"
#include "isa/isavar.h"

namespace {

// Attaches the VGA adapter to the ISA bus and carries its video state over a suspend. Probe
// records the adapter's port and memory ranges as resources, which attach then claims before it
// obtains the adapter record kept in the softc. Suspend fills state_buf through the adapter's
// entry in vidsw, and resume loads it back and frees it. A state that can't be saved doesn't stop
// the suspend.
struct isavga_softc {
  video_adapter_t *adp;
  // Owned by this softc; null unless a suspend has saved state that no resume has used yet.
  void *state_buf;
};

devclass_t isavga_devclass;

void isavga_identify(driver_t *driver, device_t parent) {
  // A hint may have made the unit already.
  if (device_find_child(parent, "vga", 0) != nullptr) return;
  (void)BUS_ADD_CHILD(parent, ISA_ORDER_SPECULATIVE, "vga", 0);
}

int isavga_probe(device_t dev) {
  if (isa_get_vendorid(dev) != 0) return ENXIO;
  device_set_desc(dev, "Generic ISA VGA");
  // A scratch record for the probe, used only to learn the ranges; attach gets the lasting one.
  video_adapter_t adp = {};
  int error = vga_probe_unit(device_get_unit(dev), &adp, static_cast<int>(device_get_flags(dev)));
  if (error != 0) return error;
  (void)bus_set_resource(dev, SYS_RES_IOPORT, 0, adp.va_io_base, static_cast<uint32_t>(adp.va_io_size));
  (void)bus_set_resource(dev, SYS_RES_MEMORY, 0, adp.va_mem_base, static_cast<uint32_t>(adp.va_mem_size));
  return 0;
}

int isavga_attach(device_t dev) {
  int rid = 0;
  (void)bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, 0xffffffff, 0, RF_ACTIVE | RF_SHAREABLE);
  // The allocation takes rid by pointer and may change it, so it is set again for the memory
  // range.
  rid = 0;
  (void)bus_alloc_resource(dev, SYS_RES_MEMORY, &rid, 0, 0xffffffff, 0, RF_ACTIVE | RF_SHAREABLE);
  auto *sc = static_cast<isavga_softc *>(device_get_softc(dev));
  int error = vga_attach_unit(device_get_unit(dev), &sc->adp, static_cast<int>(device_get_flags(dev)));
  if (error != 0) return error;
  // The adapter's record counts as attached once its bus driver adopts it.
  sc->adp->va_flags |= V_ADP_ATTACHED;
  return 0;
}

int isavga_suspend(device_t dev) {
  // Children suspend first, and an error from them ends the suspend before any video state is
  // touched.
  int error = bus_generic_suspend(dev);
  if (error != 0) return error;
  auto *sc = static_cast<isavga_softc *>(device_get_softc(dev));
  // A buffer left from an earlier suspend is dropped, so it can neither leak nor be reloaded as
  // stale state.
  if (sc->state_buf != nullptr) {
    free(sc->state_buf, M_TEMP);
    sc->state_buf = nullptr;
  }
  if (sc->adp == nullptr || vidsw[sc->adp->va_index] == nullptr) return 0;
  video_switch_t *sw = vidsw[sc->adp->va_index];
  // With a null buffer and size 0 the call only reports how many bytes the state needs; zero or
  // less means there is nothing to save.
  int nbytes = sw->save_state(sc->adp, nullptr, 0);
  if (nbytes <= 0) return 0;
  sc->state_buf = malloc(static_cast<size_t>(nbytes), M_TEMP, M_NOWAIT | M_ZERO);
  if (sc->state_buf == nullptr) return 0;
  if (bootverbose) device_printf(dev, "saving %d bytes of video state\n", nbytes);
  if (sw->save_state(sc->adp, sc->state_buf, static_cast<size_t>(nbytes)) != 0) {
    device_printf(dev, "failed to save state (nbytes=%d)\n", nbytes);
    // Dropping the buffer after a failed save leaves null, which makes resume skip the reload.
    free(sc->state_buf, M_TEMP);
    sc->state_buf = nullptr;
  }
  return 0;
}

int isavga_resume(device_t dev) {
  auto *sc = static_cast<isavga_softc *>(device_get_softc(dev));
  // The video state goes back before the children resume, the reverse of the order in suspend. The
  // buffer is freed even when the reload fails, since it serves one resume only.
  if (sc->state_buf != nullptr) {
    if (sc->adp != nullptr && vidsw[sc->adp->va_index] != nullptr &&
        vidsw[sc->adp->va_index]->load_state(sc->adp, sc->state_buf) != 0)
      device_printf(dev, "failed to reload state\n");
    free(sc->state_buf, M_TEMP);
    sc->state_buf = nullptr;
  }
  (void)bus_generic_resume(dev);
  return 0;
}

const struct kobj_method_entry isavga_methods[] = {
    KOBJMETHOD(device_identify, isavga_identify),
    KOBJMETHOD(device_probe, isavga_probe),
    KOBJMETHOD(device_attach, isavga_attach),
    KOBJMETHOD(device_suspend, isavga_suspend),
    KOBJMETHOD(device_resume, isavga_resume),
    KOBJMETHOD(bus_print_child, bus_generic_print_child),
    KOBJMETHOD_END,
};

}  // namespace

extern "C" {
DEFINE_CLASS_0(vga, isavga_driver, isavga_methods, sizeof(isavga_softc));
}
DRIVER_MODULE(vga, isa, isavga_driver, isavga_devclass, nullptr, nullptr);
