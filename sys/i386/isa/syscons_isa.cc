// The screen console on the ISA bus: its device, the console unit chosen
// from the hints, the BIOS's keyboard and cursor values and the bell on the
// PC speaker.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/systm.h"

#include "dev/syscons/syscons.h"
#include "isa/isavar.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"

// Puts the console on the ISA bus and answers questions about its units, the BIOS state and the
// bell. The bus enters through the method table: identify adds unit 0, then probe and attach hand
// the unit and its flags to the common console code. Suspend leaves the current screen's index in
// sc_cur_scr for resume. The kernel console keeps its state in main_softc, so it needs no device;
// other units use the softc their device holds.
struct sc_softc main_softc;

namespace {

constexpr int kMaxHintUnits = 16;
constexpr int kSuspendSwitchTries = 11;
constexpr int kSuspendSleepTicks = 100;
constexpr u_int kSpeakerPort = 0x61, kTimer2Port = 0x42;
constexpr int kTimer2SquareWave16 = 0xb6;

devclass_t sc_devclass;
// Nonzero keeps both suspend and resume from switching screens.
int sc_no_suspend_vtswitch;
int sc_cur_scr;
TUNABLE_INT("hw.syscons.sc_no_suspend_vtswitch", &sc_no_suspend_vtswitch);

void scidentify(driver_t *driver, device_t parent) {
  // A hint may have made the unit already.
  if (device_find_child(parent, "sc", 0) != nullptr) return;
  (void)BUS_ADD_CHILD(parent, ISA_ORDER_SPECULATIVE, "sc", 0);
}

int scprobe(device_t dev) {
  // A nonzero vendor id marks a Plug and Play device; this driver takes only units that come from
  // hints or scidentify.
  if (isa_get_vendorid(dev) != 0) return ENXIO;
  device_set_desc(dev, "System console");
  return sc_probe_unit(device_get_unit(dev), static_cast<int>(device_get_flags(dev)));
}

int scattach(device_t dev) { return sc_attach_unit(device_get_unit(dev), static_cast<int>(device_get_flags(dev))); }

int scsuspend(device_t dev) {
  struct sc_softc *sc = &main_softc;
  if (sc->cur_scp == nullptr) return 0;
  sc_cur_scr = sc->cur_scp->index;
  if (sc_no_suspend_vtswitch) return 0;
  // A switch may still be in progress when the call returns, so each try asks again after a sleep
  // of up to 100 ticks. After 11 tries, or about 1100 ticks, suspend goes ahead and still returns
  // 0.
  for (int tries = 0; tries < kSuspendSwitchTries; tries++) {
    (void)sc_switch_scr(sc, 0);
    if (!sc->switch_in_progress) break;
    (void)tsleep(&sc_cur_scr, 0, "scsuspend", kSuspendSleepTicks);
  }
  return 0;
}

int scresume(device_t dev) {
  if (!sc_no_suspend_vtswitch) (void)sc_switch_scr(&main_softc, static_cast<u_int>(sc_cur_scr));
  return 0;
}

const struct kobj_method_entry sc_methods[] = {
    KOBJMETHOD(device_identify, scidentify), KOBJMETHOD(device_probe, scprobe),
    KOBJMETHOD(device_attach, scattach),     KOBJMETHOD(device_suspend, scsuspend),
    KOBJMETHOD(device_resume, scresume),     KOBJMETHOD_END,
};

// A null argument matches anything, so two nulls match whichever softc is tested first.
bool matches(struct sc_softc *sc, struct video_adapter *adp, struct kbd_rec *kbd) {
  return (adp == nullptr || sc->adp == adp) && (kbd == nullptr || sc->kbd == kbd);
}

}  // namespace

extern "C" {
DEFINE_CLASS_0(sc, sc_driver, sc_methods, sizeof(struct sc_softc));
}
DRIVER_MODULE(sc, isa, sc_driver, sc_devclass, nullptr, nullptr);

extern "C" int sc_max_unit(void) {
  // Before the driver has set sc_devclass, the class is looked up by name; without a class the
  // count is 0.
  devclass_t dc = sc_devclass != nullptr ? sc_devclass : devclass_find("sc");
  return dc != nullptr ? devclass_get_maxunit(dc) : 0;
}

extern "C" struct sc_softc *sc_get_softc(int unit, int flags) {
  if (unit < 0) return nullptr;
  struct sc_softc *sc;
  if ((flags & SC_KERNEL_CONSOLE) != 0) {
    sc = &main_softc;
  } else {
    devclass_t dc = sc_devclass != nullptr ? sc_devclass : devclass_find("sc");
    device_t dev = dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
    if (dev == nullptr) return nullptr;
    sc = static_cast<struct sc_softc *>(device_get_softc(dev));
    if (sc == nullptr) return nullptr;
  }
  sc->unit = unit;
  // Until SC_INIT_DONE is set, each call puts these defaults back; afterwards the unit's own
  // values stay. -1 stands for no keyboard or adapter yet.
  if ((sc->flags & SC_INIT_DONE) == 0) {
    sc->keyboard = -1;
    sc->adapter = -1;
    sc->cursor_char = 0x07;
    sc->mouse_char = 0xd0;
  }
  return sc;
}

extern "C" struct sc_softc *sc_find_softc(struct video_adapter *adp, struct kbd_rec *kbd) {
  if (matches(&main_softc, adp, kbd)) return &main_softc;
  devclass_t dc = sc_devclass != nullptr ? sc_devclass : devclass_find("sc");
  if (dc == nullptr) return nullptr;
  for (int u = 0; u < devclass_get_maxunit(dc); u++) {
    device_t dev = devclass_get_device(dc, u);
    auto *sc = dev != nullptr ? static_cast<struct sc_softc *>(device_get_softc(dev)) : nullptr;
    if (sc != nullptr && matches(sc, adp, kbd)) return sc;
  }
  return nullptr;
}

extern "C" int sc_get_cons_priority(int *unit, int *flags) {
  *unit = -1;
  for (int u = 0; u < kMaxHintUnits; u++) {
    const char *at;
    if (resource_disabled("sc", u)) continue;
    if (resource_string_value("sc", u, "at", &at) != 0) continue;
    int f = 0;
    if (resource_int_value("sc", u, "flags", &f) != 0) f = 0;
    // A unit flagged as kernel console wins at once, even over a lower one: with unit 0 unflagged
    // and unit 1 flagged, the result is 1.
    if ((f & SC_KERNEL_CONSOLE) != 0) {
      *unit = u;
      *flags = f;
      break;
    }
    // Otherwise the first enabled unit with an "at" hint is kept as the fallback.
    if (*unit < 0) {
      *unit = u;
      *flags = f;
    }
  }
  return *unit < 0 ? CN_DEAD : CN_INTERNAL;
}

extern "C" void sc_get_bios_values(struct sc_bios_values *values) {
  // Low physical memory is read through its mapping at KERNBASE, which must already be in place.
  auto low = [](uint32_t pa) { return *reinterpret_cast<volatile uint8_t *>(static_cast<uintptr_t>(KERNBASE) + pa); };
  values->cursor_start = low(0x461);
  values->cursor_end = low(0x460);
  uint8_t shift = low(0x417);
  // Moves the BIOS lock bits into console order: caps to 1, num to 2, scroll to 4. A byte of 0x60
  // gives 3.
  values->shift_state = ((shift & 0x40) ? 0x1 : 0) | ((shift & 0x20) ? 0x2 : 0) | ((shift & 0x10) ? 0x4 : 0);
  values->bell_pitch = 800;
}

extern "C" int sc_tone(int hertz) {
  if (hertz == 0) {
    outb(kSpeakerPort, static_cast<uint8_t>(inb(kSpeakerPort) & ~0x03));
    (void)release_timer2();
    return 0;
  }
  if (acquire_timer2(kTimer2SquareWave16) != 0) return EBUSY;
  // The timer divides its input clock by this count. At 1193182 Hz, a tone of 800 gives 1491
  // (0x5d3), sent as 0xd3 and then 0x05. Zero was handled above, so the division is defined.
  u_int pitch = timer_freq / static_cast<u_int>(hertz);
  outb(kTimer2Port, static_cast<uint8_t>(pitch));
  outb(kTimer2Port, static_cast<uint8_t>(pitch >> 8));
  // The speaker is opened only once the full count is loaded; the port's other bits are kept.
  outb(kSpeakerPort, static_cast<uint8_t>(inb(kSpeakerPort) | 0x03));
  return 0;
}
