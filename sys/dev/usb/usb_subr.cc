// Device records of the USB stack: pipes on a device's endpoints, the
// interface and endpoint records of its configuration, the walk over the
// configuration descriptor that finds them, string descriptors and delays.
// Every descriptor comes from the device and is read only within the
// length the configuration announced.

#include "dev/usb/usb_subr.h"

#include "dev/usb/usb_quirks.h"
#include "machine/clock.h"
#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {

const uint8_t *cdesc_end(const usb_config_descriptor_t *cd) {
  return reinterpret_cast<const uint8_t *>(cd) + UGETW(cd->wTotalLength);
}

// The descriptor at p when its header and its whole length lie before end.
const usb_descriptor_t *whole_desc(const uint8_t *p, const uint8_t *end) {
  if (p + 2 > end || p[0] == 0 || p + p[0] > end) return nullptr;
  return reinterpret_cast<const usb_descriptor_t *>(p);
}

}  // namespace

extern "C" {

usbd_status usbd_setup_pipe(struct usbd_dev_rec *dev, struct usbd_iface_rec *iface,
                            struct usbd_endpoint_rec *ep, int ival, struct usbd_pipe_rec **pipe) {
  struct usbd_bus_rec *bus = dev->bus;
  auto *p = static_cast<struct usbd_pipe_rec *>(malloc(bus->pipe_size, M_USB, M_NOWAIT | M_ZERO));
  if (p == nullptr) return USBD_NOMEM;
  p->device = dev;
  p->iface = iface;
  p->endpoint = ep;
  ep->refcnt++;
  p->refcnt = 1;
  p->intrxfer = nullptr;
  p->running = 0;
  p->aborting = 0;
  p->repeat = 0;
  p->interval = ival;
  usbd_xfer_queue::of(p->queue).init();
  usbd_status err = bus->methods->open(p);
  if (err != USBD_NORMAL_COMPLETION) {
    // The endpoint is not left counted for a pipe that never opened.
    ep->refcnt--;
    free(p, M_USB);
    return err;
  }
  *pipe = p;
  return USBD_NORMAL_COMPLETION;
}

void usbd_kill_pipe(struct usbd_pipe_rec *pipe) {
  (void)usbd_abort_pipe(pipe);
  pipe->methods->close(pipe);
  pipe->endpoint->refcnt--;
  free(pipe, M_USB);
}

usb_interface_descriptor_t *usbd_find_idesc(usb_config_descriptor_t *cd, int ifaceidx, int altidx) {
  const uint8_t *end = cdesc_end(cd);
  int curidx = -1, curaidx = 0, lastnum = -1;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(cd); const usb_descriptor_t *d = whole_desc(p, end);
       p += d->bLength) {
    if (d->bDescriptorType != UDESC_INTERFACE || d->bLength < sizeof(usb_interface_descriptor_t)) continue;
    auto *id = const_cast<usb_interface_descriptor_t *>(reinterpret_cast<const usb_interface_descriptor_t *>(d));
    if (id->bInterfaceNumber != lastnum) {
      lastnum = id->bInterfaceNumber;
      curidx++;
      curaidx = 0;
    } else {
      curaidx++;
    }
    if (ifaceidx == curidx && altidx == curaidx) return id;
  }
  return nullptr;
}

usb_endpoint_descriptor_t *usbd_find_edesc(usb_config_descriptor_t *cd, int ifaceidx, int altidx,
                                           int endptidx) {
  usb_interface_descriptor_t *id = usbd_find_idesc(cd, ifaceidx, altidx);
  if (id == nullptr || endptidx >= id->bNumEndpoints) return nullptr;
  const uint8_t *end = cdesc_end(cd);
  int curidx = -1;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(id) + id->bLength;
       const usb_descriptor_t *d = whole_desc(p, end); p += d->bLength) {
    if (d->bDescriptorType == UDESC_INTERFACE) return nullptr;
    if (d->bDescriptorType == UDESC_ENDPOINT && d->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE &&
        ++curidx == endptidx)
      return const_cast<usb_endpoint_descriptor_t *>(reinterpret_cast<const usb_endpoint_descriptor_t *>(d));
  }
  return nullptr;
}

usbd_status usbd_fill_iface_data(struct usbd_dev_rec *dev, int ifaceidx, int altidx) {
  struct usbd_iface_rec *ifc = &dev->ifaces[ifaceidx];
  usb_interface_descriptor_t *idesc = usbd_find_idesc(dev->cdesc, ifaceidx, altidx);
  if (idesc == nullptr) return USBD_INVAL;
  ifc->device = dev;
  ifc->idesc = idesc;
  ifc->index = ifaceidx;
  ifc->altindex = altidx;
  int nendpt = idesc->bNumEndpoints;
  ifc->endpoints = nullptr;
  if (nendpt != 0) {
    ifc->endpoints = static_cast<struct usbd_endpoint_rec *>(
        malloc(nendpt * sizeof(struct usbd_endpoint_rec), M_USB, M_NOWAIT | M_ZERO));
    if (ifc->endpoints == nullptr) return USBD_NOMEM;
  }
  usbd_pipe_list::of(ifc->pipes).init();
  const uint8_t *end = cdesc_end(dev->cdesc);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(idesc) + idesc->bLength;
  for (int e = 0; e < nendpt; e++) {
    const char *bad = "out of data";
    usb_endpoint_descriptor_t *ed = nullptr;
    for (; p + 2 <= end; p += p[0]) {
      if (p[0] == 0) {
        bad = "0 length";
        break;
      }
      if (p[1] == UDESC_INTERFACE) {
        bad = "iface desc";
        break;
      }
      if (p + p[0] > end) break;
      if (p[1] == UDESC_ENDPOINT && p[0] >= USB_ENDPOINT_DESCRIPTOR_SIZE) {
        ed = const_cast<usb_endpoint_descriptor_t *>(reinterpret_cast<const usb_endpoint_descriptor_t *>(p));
        break;
      }
    }
    if (ed == nullptr) {
      printf("usbd_fill_iface_data: bad descriptor(s): %s\n", bad);
      free(ifc->endpoints, M_USB);
      ifc->endpoints = nullptr;
      return USBD_INVAL;
    }
    ifc->endpoints[e].edesc = ed;
    if (dev->speed == USB_SPEED_HIGH) {
      // High-speed devices may announce full-speed sizes; the sizes their
      // transfers use are fixed.
      if (UE_GET_XFERTYPE(ed->bmAttributes) == UE_CONTROL) USETW(ed->wMaxPacketSize, 64);
      if (UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK) USETW(ed->wMaxPacketSize, 512);
    }
    ifc->endpoints[e].refcnt = 0;
    ifc->endpoints[e].savedtoggle = 0;
    p += ed->bLength;
  }
  return USBD_NORMAL_COMPLETION;
}

void usbd_free_iface_data(struct usbd_dev_rec *dev, int ifaceidx) {
  struct usbd_iface_rec *ifc = &dev->ifaces[ifaceidx];
  if (ifc->endpoints != nullptr) free(ifc->endpoints, M_USB);
  ifc->endpoints = nullptr;
}

usbd_status usbd_get_string_desc(struct usbd_dev_rec *dev, int sindex, int langid,
                                 usb_string_descriptor_t *sdesc, int *sizep) {
  usb_device_request_t req;
  req.bmRequestType = UT_READ_DEVICE;
  req.bRequest = UR_GET_DESCRIPTOR;
  USETW2(req.wValue, UDESC_STRING, sindex);
  USETW(req.wIndex, langid);
  USETW(req.wLength, 2);
  int actlen;
  usbd_status err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
  if (err != USBD_NORMAL_COMPLETION) return err;
  if (actlen < 2) return USBD_SHORT_XFER;
  USETW(req.wLength, sdesc->bLength);
  err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
  if (err != USBD_NORMAL_COMPLETION) return err;
  *sizep = actlen;
  return USBD_NORMAL_COMPLETION;
}

void usb_delay_ms(struct usbd_bus_rec *bus, u_int ms) {
  if (cold || bus->use_polling) {
    DELAY(static_cast<int>((ms + 1) * 1000));
    return;
  }
  int chan;
  (void)tsleep(&chan, PRIBIO, "usbdly", static_cast<int>((ms * hz + 999) / 1000 + 1));
}

void usbd_delay_ms(struct usbd_dev_rec *dev, u_int ms) { usb_delay_ms(dev->bus, ms); }

}  // extern "C"
