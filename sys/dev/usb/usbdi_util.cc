// One function per USB request: each builds the SETUP packet of its
// request and runs it on the default pipe with the standard time-out.
// Beside them, the blocking transfers and descriptor look-ups drivers use.

#include "dev/usb/usbdi_util.h"

#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// The packet may live on this stack, because usbd_do_request returns only after the request has
// ended. length must match the room at data, or be 0 with a null data for requests without a data
// stage.
usbd_status request(struct usbd_dev_rec *dev, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                    uint16_t length, void *data) {
  usb_device_request_t r;
  r.bmRequestType = type;
  r.bRequest = req;
  USETW(r.wValue, value);
  USETW(r.wIndex, index);
  USETW(r.wLength, length);
  return usbd_do_request(dev, &r, data);
}

// The HID requests go to the interface's own number; one without a
// descriptor cannot be addressed.
usb_interface_descriptor_t *hid_iface(struct usbd_iface_rec *iface) { return usbd_get_interface_descriptor(iface); }

// These transfers are not marked synchronous, so usb_transfer_complete does not wake the sleeper.
// This callback does, on the same address.
void usbd_transfer_cb(struct usbd_xfer_rec *xfer, void *, usbd_status) { wakeup(xfer); }

// Runs a transfer and sleeps until it ends or a signal arrives, which a synchronous usbd_transfer
// would ignore. *size is the length asked for on entry and the number of bytes moved once the
// transfer has completed.
usbd_status blocking_transfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, uint16_t flags,
                              uint32_t timeout, void *buf, uint32_t *size, const char *lbl) {
  usbd_setup_xfer(xfer, pipe, nullptr, buf, *size, flags, timeout, usbd_transfer_cb);
  usbd_status err = usbd_transfer(xfer);
  if (err != USBD_IN_PROGRESS) return err;
  // The done flag decides, so a completion that came before the sleep is not missed and a stray
  // wake-up does no harm.
  while (!xfer->done) {
    // A signal ends the wait while the transfer is still queued and using buf. The abort takes it
    // off the pipe before the caller can release either, and it cancels other transfers on that
    // pipe too.
    if (tsleep(xfer, PZERO | PCATCH, lbl, 0) != 0) {
      (void)usbd_abort_pipe(pipe);
      return USBD_INTERRUPTED;
    }
  }
  // The count is written back for a failed transfer as well, so a read that timed out shows what
  // had arrived.
  usbd_get_xfer_status(xfer, nullptr, nullptr, size, &err);
  // Clears the endpoint after any error so that the next transfer can run. The caller still gets
  // the first error.
  if (err != USBD_NORMAL_COMPLETION) (void)usbd_clear_endpoint_stall(pipe);
  return err;
}

}  // namespace

extern "C" {

// The type goes in the high byte and the index in the low one: configuration descriptors are type
// 2, so index 1 gives 0x0201. The index word stays 0; a string would need its language there,
// which usbd_get_string_desc handles.
usbd_status usbd_get_desc(struct usbd_dev_rec *dev, int type, int index, int len, void *desc) {
  return request(dev, UT_READ_DEVICE, UR_GET_DESCRIPTOR, static_cast<uint16_t>((type << 8) | (index & 0xff)), 0,
                 static_cast<uint16_t>(len), desc);
}

usbd_status usbd_get_config_desc(struct usbd_dev_rec *dev, int confidx, usb_config_descriptor_t *d) {
  // Reads the fixed header alone. Its wTotalLength tells the caller how much to allocate and ask
  // for with usbd_get_config_desc_full.
  usbd_status err = usbd_get_desc(dev, UDESC_CONFIG, confidx, USB_CONFIG_DESCRIPTOR_SIZE, d);
  if (err != USBD_NORMAL_COMPLETION) return err;
  // The request can succeed and still bring something else, whose length field could not be relied
  // on.
  if (d->bDescriptorType != UDESC_CONFIG) return USBD_INVAL;
  return USBD_NORMAL_COMPLETION;
}

// size includes the interface and endpoint descriptors that follow the header, and d must have
// room for it.
usbd_status usbd_get_config_desc_full(struct usbd_dev_rec *dev, int conf, void *d, int size) {
  return usbd_get_desc(dev, UDESC_CONFIG, conf, size, d);
}

usbd_status usbd_get_device_desc(struct usbd_dev_rec *dev, usb_device_descriptor_t *d) {
  return usbd_get_desc(dev, UDESC_DEVICE, 0, USB_DEVICE_DESCRIPTOR_SIZE, d);
}

// The answer is the configuration's own value, not its index; 0 means that the device is not
// configured.
usbd_status usbd_get_config(struct usbd_dev_rec *dev, uint8_t *conf) {
  return request(dev, UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1, conf);
}

usbd_status usbd_get_device_status(struct usbd_dev_rec *dev, usb_status_t *st) {
  return request(dev, UT_READ_DEVICE, UR_GET_STATUS, 0, 0, sizeof(*st), st);
}

usbd_status usbd_set_address(struct usbd_dev_rec *dev, int addr) {
  return request(dev, UT_WRITE_DEVICE, UR_SET_ADDRESS, static_cast<uint16_t>(addr), 0, 0, nullptr);
}

// The same request code as usbd_get_device_status. The class type in bmRequestType is what makes a
// hub answer with its hub status instead.
usbd_status usbd_get_hub_status(struct usbd_dev_rec *dev, usb_hub_status_t *st) {
  return request(dev, UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, sizeof(*st), st);
}

usbd_status usbd_clear_hub_feature(struct usbd_dev_rec *dev, int sel) {
  return request(dev, UT_WRITE_CLASS_DEVICE, UR_CLEAR_FEATURE, static_cast<uint16_t>(sel), 0, 0, nullptr);
}

usbd_status usbd_set_hub_feature(struct usbd_dev_rec *dev, int sel) {
  return request(dev, UT_WRITE_CLASS_DEVICE, UR_SET_FEATURE, static_cast<uint16_t>(sel), 0, 0, nullptr);
}

// For port requests the recipient is "other" and the index word names the port. Hubs number their
// ports from 1.
usbd_status usbd_get_port_status(struct usbd_dev_rec *dev, int port, usb_port_status_t *ps) {
  return request(dev, UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, static_cast<uint16_t>(port), sizeof(*ps), ps);
}

usbd_status usbd_clear_port_feature(struct usbd_dev_rec *dev, int port, int sel) {
  return request(dev, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, static_cast<uint16_t>(sel),
                 static_cast<uint16_t>(port), 0, nullptr);
}

usbd_status usbd_set_port_feature(struct usbd_dev_rec *dev, int port, int sel) {
  return request(dev, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, static_cast<uint16_t>(sel),
                 static_cast<uint16_t>(port), 0, nullptr);
}

// Reads one byte, so report must point at one byte.
usbd_status usbd_get_protocol(struct usbd_iface_rec *iface, uint8_t *report) {
  usb_interface_descriptor_t *id = hid_iface(iface);
  if (id == nullptr) return USBD_IOERROR;
  return request(iface->device, UT_READ_CLASS_INTERFACE, UR_GET_PROTOCOL, 0, id->bInterfaceNumber, 1, report);
}

usbd_status usbd_set_protocol(struct usbd_iface_rec *iface, int report) {
  usb_interface_descriptor_t *id = hid_iface(iface);
  if (id == nullptr) return USBD_IOERROR;
  return request(iface->device, UT_WRITE_CLASS_INTERFACE, UR_SET_PROTOCOL, static_cast<uint16_t>(report),
                 id->bInterfaceNumber, 0, nullptr);
}

// The value word holds the report type above the report id: type 1 with id 2 gives 0x0102. A
// device without report ids uses id 0. The index word names the interface, so each interface of a
// device has its own reports.
usbd_status usbd_get_report(struct usbd_iface_rec *iface, int type, int id, void *data, int len) {
  usb_interface_descriptor_t *ifd = hid_iface(iface);
  if (ifd == nullptr) return USBD_IOERROR;
  return request(iface->device, UT_READ_CLASS_INTERFACE, UR_GET_REPORT,
                 static_cast<uint16_t>((type << 8) | (id & 0xff)), ifd->bInterfaceNumber,
                 static_cast<uint16_t>(len), data);
}

usbd_status usbd_set_report(struct usbd_iface_rec *iface, int type, int id, void *data, int len) {
  usb_interface_descriptor_t *ifd = hid_iface(iface);
  if (ifd == nullptr) return USBD_IOERROR;
  return request(iface->device, UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT,
                 static_cast<uint16_t>((type << 8) | (id & 0xff)), ifd->bInterfaceNumber,
                 static_cast<uint16_t>(len), data);
}

// For callers that cannot sleep. The report is copied before the call returns, so data can be
// reused at once, but a refusal by the device goes unnoticed.
usbd_status usbd_set_report_async(struct usbd_iface_rec *iface, int type, int id, void *data, int len) {
  usb_interface_descriptor_t *ifd = hid_iface(iface);
  if (ifd == nullptr) return USBD_IOERROR;
  usb_device_request_t r;
  r.bmRequestType = UT_WRITE_CLASS_INTERFACE;
  r.bRequest = UR_SET_REPORT;
  // The same layout as in usbd_set_report, with the type in the high byte and the id in the low
  // one.
  USETW2(r.wValue, type, id);
  USETW(r.wIndex, ifd->bInterfaceNumber);
  USETW(r.wLength, len);
  return usbd_do_request_async(iface->device, &r, data);
}

// The duration is the high byte, in the HID unit of 4 ms: 125 asks for a report every 500 ms even
// without a change, and 0 for reports on change only.
usbd_status usbd_set_idle(struct usbd_iface_rec *iface, int duration, int id) {
  usb_interface_descriptor_t *ifd = hid_iface(iface);
  if (ifd == nullptr) return USBD_IOERROR;
  return request(iface->device, UT_WRITE_CLASS_INTERFACE, UR_SET_IDLE,
                 static_cast<uint16_t>((duration << 8) | (id & 0xff)), ifd->bInterfaceNumber, 0, nullptr);
}

// A standard request although the descriptor is a HID one, but addressed to the interface: ifcno
// is the interface's number, not an index.
usbd_status usbd_get_report_descriptor(struct usbd_dev_rec *dev, int ifcno, int size, void *d) {
  return request(dev, UT_READ_INTERFACE, UR_GET_DESCRIPTOR, UDESC_REPORT << 8, static_cast<uint16_t>(ifcno),
                 static_cast<uint16_t>(size), d);
}

// The result points into the device's configuration descriptor, so it must not be freed and lasts
// no longer than that descriptor does.
usb_hid_descriptor_t *usbd_get_hid_descriptor(struct usbd_iface_rec *iface) {
  usb_config_descriptor_t *cdesc = usbd_get_config_descriptor(iface->device);
  usb_interface_descriptor_t *idesc = usbd_get_interface_descriptor(iface);
  if (cdesc == nullptr || idesc == nullptr) return nullptr;
  uint8_t *end = reinterpret_cast<uint8_t *>(cdesc) + UGETW(cdesc->wTotalLength);
  // The walk starts just behind this interface's own descriptor. It ends at a zero length, which
  // would never advance, or at a descriptor running past the configuration.
  for (uint8_t *p = reinterpret_cast<uint8_t *>(idesc) + idesc->bLength; p + 2 <= end && p[0] != 0; p += p[0]) {
    if (p + p[0] > end) break;
    if (p[1] == UDESC_HID) return reinterpret_cast<usb_hid_descriptor_t *>(p);
    // The next interface descriptor ends the search. Going on could return the HID descriptor of
    // another interface or alternate setting.
    if (p[1] == UDESC_INTERFACE) break;
  }
  return nullptr;
}

// Fetches the whole report descriptor in a buffer of its exact size. On success the caller owns
// *descp and frees it with the same malloc type; after an error neither output is to be used.
usbd_status usbd_read_report_desc(struct usbd_iface_rec *iface, void **descp, int *sizep,
                                  struct malloc_type *mem) {
  usb_interface_descriptor_t *id = usbd_get_interface_descriptor(iface);
  if (id == nullptr) return USBD_INVAL;
  usb_hid_descriptor_t *hid = usbd_get_hid_descriptor(iface);
  // The length field lies at byte 7: a shorter descriptor has none.
  if (hid == nullptr || hid->bLength < sizeof(usb_hid_descriptor_t)) return USBD_IOERROR;
  int size = UGETW(hid->wDescriptorLength);
  // M_NOWAIT lets the allocation fail instead of sleeping, hence the check that follows.
  void *desc = malloc(size, mem, M_NOWAIT);
  if (desc == nullptr) return USBD_NOMEM;
  usbd_status err = usbd_get_report_descriptor(iface->device, id->bInterfaceNumber, size, desc);
  if (err != USBD_NORMAL_COMPLETION) {
    free(desc, mem);
    *descp = nullptr;
    return err;
  }
  *sizep = size;
  *descp = desc;
  return USBD_NORMAL_COMPLETION;
}

// The same path as usbd_intr_transfer: the pipe's endpoint, not the function called, decides which
// kind of transfer it is.
usbd_status usbd_bulk_transfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, uint16_t flags,
                               uint32_t timeout, void *buf, uint32_t *size, const char *lbl) {
  return blocking_transfer(xfer, pipe, flags, timeout, buf, size, lbl);
}

usbd_status usbd_intr_transfer(struct usbd_xfer_rec *xfer, struct usbd_pipe_rec *pipe, uint16_t flags,
                               uint32_t timeout, void *buf, uint32_t *size, const char *lbl) {
  return blocking_transfer(xfer, pipe, flags, timeout, buf, size, lbl);
}

// Returns the first match in the whole configuration, whichever interface it belongs to. A subtype
// of -1 accepts any. Null also covers a device without a configuration and a walk cut short by a
// malformed descriptor.
const usb_descriptor_t *usb_find_desc(struct usbd_dev_rec *dev, int type, int subtype) {
  struct usbd_desc_iter iter;
  usb_desc_iter_init(dev, &iter);
  while (const usb_descriptor_t *desc = usb_desc_iter_next(&iter))
    if (desc->bDescriptorType == type && (subtype == -1 || desc->bDescriptorSubtype == subtype)) return desc;
  return nullptr;
}

// Sleeps until usb_detach_wakeup is called with the same device, or for 60 seconds, as hz is the
// number of ticks in a second. Running out of time is only reported, and the caller carries on
// either way.
void usb_detach_wait(device_t dv) {
  if (tsleep(dv, PZERO, "usbdet", hz * 60) != 0)
    printf("usb_detach_wait: %s didn't detach\n", device_get_nameunit(dv));
}

// dv is just the sleep address, so it must be the very handle the waiter passed.
void usb_detach_wakeup(device_t dv) { wakeup(dv); }

}  // extern "C"
