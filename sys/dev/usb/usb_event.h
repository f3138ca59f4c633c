#pragma once
// The queue of attach and detach events that /dev/usb hands to user space.

#include "dev/usb/usbdivar.h"
#include "sys/cdefs.h"

#define USB_MAX_EVENTS 100

__BEGIN_DECLS
extern int usb_nevents;
void usb_add_event(int type, struct usb_event *uep);
void usbd_add_dev_event(int type, struct usbd_dev_rec *udev);
void usbd_add_drv_event(int type, struct usbd_dev_rec *udev, device_t dev);
// Takes the oldest queued event; 0 when there is none.
int usb_get_next_event(struct usb_event *ue);
// Wakes the readers and selecters of /dev/usb and posts the signals asked
// for on every event.
void usb_signal_event(void);
__END_DECLS
