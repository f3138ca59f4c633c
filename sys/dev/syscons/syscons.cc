// interim: the screen console itself (screens, keyboard, terminal
// emulation) is not here; its probe finds no console and a screen switch
// completes at once.

#include "dev/syscons/syscons.h"
#include "sys/errno.h"

extern "C" int sc_probe_unit(int unit, int flags) { return ENXIO; }

extern "C" int sc_attach_unit(int unit, int flags) { return ENXIO; }

extern "C" int sc_switch_scr(struct sc_softc *sc, u_int next_scr) {
  sc->switch_in_progress = 0;
  return 0;
}
