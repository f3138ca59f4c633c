// Serial functions of 16-bit PC Cards: the card bus offers each function to
// the driver's match, then probes and attaches the port in the window the
// bus opened for it.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"

#include "dev/pccard/card_if.h"
#include "dev/pccard/pccardvar.h"
#include "dev/sio/siovar.h"

namespace {

constexpr int kSerialMatch = -100;

int sio_pccard_match(device_t dev) {
  int fcn = PCCARD_FUNCTION_UNSPEC;
  if (int error = pccard_get_function(dev, &fcn)) return error;
  return fcn == PCCARD_FUNCTION_SERIAL ? kSerialMatch : ENXIO;
}

// The port is the function's first I/O window; the card's UART needs no
// loopback test, only a look at its transmit-ready indication.
int sio_pccard_probe(device_t dev) { return sioprobe(dev, 0, 0, 1); }

int sio_pccard_attach(device_t dev) { return sioattach(dev, 0, 0); }

const struct kobj_method_entry sio_pccard_methods[] = {
    KOBJMETHOD(device_probe, pccard_compat_probe),
    KOBJMETHOD(device_attach, pccard_compat_attach),
    KOBJMETHOD(device_detach, siodetach),
    KOBJMETHOD(card_compat_match, sio_pccard_match),
    KOBJMETHOD(card_compat_probe, sio_pccard_probe),
    KOBJMETHOD(card_compat_attach, sio_pccard_attach),
    KOBJMETHOD_END,
};

devclass_t sio_pccard_devclass;

}  // namespace

extern "C" {
DEFINE_CLASS_0(sio, sio_pccard_driver, sio_pccard_methods, 0);
}
DRIVER_MODULE(sio, pccard, sio_pccard_driver, sio_pccard_devclass, nullptr, nullptr);
