#pragma once
// The hub driver: powers a hub's ports, listens for its status changes and
// explores its ports when the bus asks.

#include "dev/usb/usbdivar.h"
#include "sys/cdefs.h"

struct uhub_softc {
  device_t sc_dev;
  struct usbd_dev_rec *sc_hub;
  struct usbd_pipe_rec *sc_ipipe;
  uint8_t sc_status[1];  // the change bitmap of the interrupt transfer
  uint8_t sc_running;
};

#define UHUB_INTR_INTERVAL 255  // ms
#define USBD_RESTART_MAX 5

__BEGIN_DECLS
extern struct kobj_class uhub_driver, uhubroot_driver;
usbd_status uhub_explore(struct usbd_dev_rec *hub);
__END_DECLS
