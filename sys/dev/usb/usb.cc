// The USB bus: what hubs and controllers ask of it.

#include "dev/usb/usb_bus.h"

#include "sys/systm.h"

extern "C" void usb_needs_explore(struct usbd_dev_rec *dev) {
  // The event thread sleeps on the flag.
  dev->bus->needs_explore = 1;
  wakeup(&dev->bus->needs_explore);
}
