#pragma once
// What the USB bus offers the hubs and controllers below it.

#include "dev/usb/usbdivar.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
// Asks the bus's event thread to explore the device tree again.
void usb_needs_explore(struct usbd_dev_rec *dev);
__END_DECLS
