// Attach and detach events of controllers, devices and drivers, queued for
// the reader of /dev/usb. The queue holds the newest hundred; a device's
// detach takes its still unread driver events with it.

#include "dev/usb/usb_event.h"

#include "dev/usb/usb_subr.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/time.h"

int usb_nevents;

namespace {

struct usb_event_q {
  struct usb_event ue;
  tailq_entry<usb_event_q> next;
};
using event_queue = tailq<usb_event_q, &usb_event_q::next>;

tailq_head<usb_event_q> usb_events;  // set up by its first use

event_queue &events() {
  event_queue &q = event_queue::of(usb_events);
  if (q.tqh_last == nullptr) q.init();
  return q;
}

// The event's body as a 32-bit word at the given offset of the record.
uint32_t word_at(const struct usb_event *ue, size_t offset) {
  uint32_t w;
  memcpy(&w, reinterpret_cast<const uint8_t *>(ue) + offset, sizeof(w));
  return w;
}

}  // namespace

extern "C" {

void usb_add_event(int type, struct usb_event *uep) {
  auto *ueq = static_cast<struct usb_event_q *>(malloc(sizeof(struct usb_event_q), M_USBDEV, M_WAITOK | M_ZERO));
  ueq->ue = *uep;
  ueq->ue.ue_type = type;
  struct timeval tv;
  microtime(&tv);
  ueq->ue.ue_sec = static_cast<int32_t>(tv.tv_sec);
  ueq->ue.ue_nsec = static_cast<int32_t>(tv.tv_usec * 1000);
  event_queue &q = events();
  if (type == USB_EVENT_DEVICE_DETACH) {
    // The driver events of the device go: their cookie lies where the
    // device's cookie lies in a device record.
    uint32_t cookie = word_at(uep, offsetof(struct usb_event, u.ue_device.udi_cookie));
    q.foreach_safe([&](struct usb_event_q *e) {
      if (word_at(&e->ue, offsetof(struct usb_event, u.ue_driver.ue_cookie)) == cookie) {
        q.remove(e);
        free(e, M_USBDEV);
        usb_nevents--;
      }
    });
  }
  if (usb_nevents >= USB_MAX_EVENTS) {
    struct usb_event_q *oldest = q.first();
    q.remove(oldest);
    free(oldest, M_USBDEV);
    usb_nevents--;
  }
  q.insert_tail(ueq);
  usb_nevents++;
  usb_signal_event();
}

void usbd_add_dev_event(int type, struct usbd_dev_rec *udev) {
  struct usb_event ue;
  memset(&ue, 0, sizeof(ue));
  usbd_fill_deviceinfo(udev, &ue.u.ue_device, USB_EVENT_IS_ATTACH(type));
  usb_add_event(type, &ue);
}

void usbd_add_drv_event(int type, struct usbd_dev_rec *udev, device_t dev) {
  struct usb_event ue;
  memset(&ue, 0, sizeof(ue));
  ue.u.ue_driver.ue_cookie = static_cast<uint32_t>(udev->cookie);
  // Up to the field's 16 characters; a name that fills it has no NUL.
  const char *name = device_get_nameunit(dev);
  memcpy(ue.u.ue_driver.ue_devname, name, strnlen(name, sizeof(ue.u.ue_driver.ue_devname)));
  usb_add_event(type, &ue);
}

int usb_get_next_event(struct usb_event *ue) {
  event_queue &q = events();
  struct usb_event_q *ueq = q.first();
  if (ueq == nullptr) return 0;
  *ue = ueq->ue;
  q.remove(ueq);
  free(ueq, M_USBDEV);
  usb_nevents--;
  return 1;
}

}  // extern "C"
