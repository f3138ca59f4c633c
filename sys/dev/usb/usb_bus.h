#pragma once
// What the USB bus offers the hubs and controllers below it.

#include "dev/usb/usbdivar.h"
#include "sys/cdefs.h"

struct cdevsw;

__BEGIN_DECLS
// The "usb" bus driver and the switch of /dev/usb and /dev/usbN.
extern struct kobj_class usb_driver;
extern struct cdevsw usb_cdevsw;
// Asks the bus's event thread to explore the device tree again.
void usb_needs_explore(struct usbd_dev_rec *dev);
// Queues a task for the "usbtask" thread unless it is queued already.
void usb_add_task(struct usbd_dev_rec *dev, struct usbd_task_rec *task);
void usb_rem_task(struct usbd_dev_rec *dev, struct usbd_task_rec *task);
// Runs the controller's completion processing now.
void usb_schedsoftintr(struct usbd_bus_rec *bus);
__END_DECLS
