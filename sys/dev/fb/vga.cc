// interim: the VGA driver and its video switch are not here; the probe
// finds no adapter.

#include "dev/fb/fbreg.h"
#include "sys/errno.h"

extern "C" int vga_probe_unit(int unit, video_adapter_t *adp, int flags) { return ENXIO; }

extern "C" int vga_attach_unit(int unit, void *softc, int flags) { return ENXIO; }
