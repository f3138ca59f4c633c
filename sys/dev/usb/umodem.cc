// The driver of USB modems of the communication device class with the
// abstract control model: the control interface and its paired data
// interface become one serial port, terminal settings become class
// requests, and serial-state notifications from the interrupt endpoint
// become modem status. The port is entered in the port-type registry as a
// modem port, so that the modem interfaces can take it over.

#include "dev/usb/umodem.h"

#include "dev/usb/ucom_modem.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "sys/bus.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kobj.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/termios.h"

namespace {

// Newbus picks the probe result nearest to zero, so a product listed by its numbers (-20) wins
// over a driver that matches on the interface class alone (-100).
constexpr int kMatchVendorProductIface = -20;
constexpr int kMatchClass = -100;

constexpr uint8_t UICLASS_CDC = 2;
constexpr uint8_t UISUBCLASS_ACM = 2;
constexpr uint8_t UIPROTO_CDC_AT = 1;

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kSubCallManagement = 1;
constexpr uint8_t kSubAcm = 2;
constexpr uint8_t kCmDoesCm = 0x01;
constexpr uint8_t kCmOverData = 0x02;
constexpr uint8_t kAcmCommFeature = 0x01;
constexpr uint8_t kAcmLine = 0x02;
constexpr uint8_t kAcmBreak = 0x04;

constexpr uint8_t kSetCommFeature = 0x02;
constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;
constexpr uint16_t kAbstractState = 1;
constexpr uint16_t kDataMultiplexed = 2;

constexpr uint8_t kNotifyRequestType = 0xa1;
constexpr uint8_t kNotifySerialState = 0x20;

// Devices taken whatever class their interface reports. An entry names one interface, so the other
// interfaces of the same device are not matched by it. The entry with vendor 0 ends the search in
// umodem_match.
struct umodem_product {
  uint16_t vendor;
  uint16_t product;
  uint8_t interface;
};

const struct umodem_product umodem_products[] = {
    {0x0482, 0x0203, 0},
    {0, 0, 0},
};

struct usb_attach_arg *attach_arg(device_t self) { return static_cast<struct usb_attach_arg *>(device_get_ivars(self)); }

const char *name_of(struct umodem_softc *sc) { return device_get_nameunit(sc->sc_dev); }

// The first call-management and ACM functional descriptors of the
// configuration: their capability bytes and the data interface number.
// One too short to hold the bytes read is passed over, not read past.
void umodem_get_caps(struct usbd_dev_rec *dev, int *cm, int *acm, int *data_iface, bool *have_cm) {
  *cm = *acm = 0;
  *data_iface = -1;
  *have_cm = false;
  // Together with *have_cm this makes the first descriptor of its kind win. A flag is needed
  // because a capability byte of 0 is a legal value and can't mark "not seen yet".
  bool have_acm = false;
  struct usbd_desc_iter iter;
  usb_desc_iter_init(dev, &iter);
  while (const usb_descriptor_t *d = usb_desc_iter_next(&iter)) {
    if (d->bDescriptorType != kCsInterface) continue;
    // The bytes are length, type, subtype, capabilities and, for call management, the data
    // interface. Reading b[3] therefore needs a length of at least 4, and reading b[4] at least 5.
    const auto *b = reinterpret_cast<const uint8_t *>(d);
    if (d->bDescriptorSubtype == kSubCallManagement && !*have_cm && d->bLength >= 5) {
      *have_cm = true;
      *cm = b[3];
      *data_iface = b[4];
    } else if (d->bDescriptorSubtype == kSubAcm && !have_acm && d->bLength >= 4) {
      have_acm = true;
      *acm = b[3];
    }
  }
}

// Sends a class request with the control interface as its recipient, so sc_ctl_iface_no must be
// set before the first call. The request type is a write: data is what goes out to the device, and
// is null when len is 0.
usbd_status class_request(struct umodem_softc *sc, uint8_t request, uint16_t value, uint16_t len, void *data) {
  usb_device_request_t req;
  req.bmRequestType = UT_WRITE_CLASS_INTERFACE;
  req.bRequest = request;
  // USETW stores the value byte by byte in the little-endian order of the bus, whatever the order
  // of the host.
  USETW(req.wValue, value);
  USETW(req.wIndex, sc->sc_ctl_iface_no);
  USETW(req.wLength, len);
  return usbd_do_request(sc->sc_udev, &req, data);
}

void umodem_set_line_state(struct umodem_softc *sc) {
  // One request carries both lines, so a change of either must resend the other. DTR on with RTS
  // off gives 1, both on give 3. DTR is compared with 1 because its initial 0xff must count as
  // off.
  uint16_t ls = static_cast<uint16_t>((sc->sc_dtr == 1 ? 0x1 : 0) | (sc->sc_rts ? 0x2 : 0));
  (void)class_request(sc, kSetControlLineState, ls, 0, nullptr);
}

// Hands out the state kept from the last notification and asks the device nothing. Either pointer
// may be null if the caller wants just one of the values.
void umodem_get_status(void *addr, int, uint8_t *lsr, uint8_t *msr) {
  auto *sc = static_cast<struct umodem_softc *>(addr);
  if (lsr != nullptr) *lsr = sc->sc_lsr;
  if (msr != nullptr) *msr = sc->sc_msr;
}

void umodem_set(void *addr, int, int what, int on) {
  auto *sc = static_cast<struct umodem_softc *>(addr);
  const uint8_t v = on ? 1 : 0;
  switch (what) {
    case UCOM_SET_DTR:
      // An unchanged line costs no request. Since sc_dtr starts as 0xff, the first call goes
      // through even when it turns DTR off.
      if (sc->sc_dtr == v) return;
      sc->sc_dtr = v;
      umodem_set_line_state(sc);
      break;
    case UCOM_SET_RTS:
      if (sc->sc_rts == v) return;
      sc->sc_rts = v;
      umodem_set_line_state(sc);
      break;
    case UCOM_SET_BREAK:
      // Without the break capability the request is dropped silently. Otherwise 0xffff starts a
      // break of unlimited length, and a second request with 0 ends it.
      if (!(sc->sc_acm_cap & kAcmBreak)) return;
      (void)class_request(sc, kSendBreak, on ? 0xffff : 0, 0, nullptr);
      break;
    default:
      break;
  }
}

// Builds the seven-byte line coding: rate, stop bits, parity, data bits. 115200 baud with 8 data
// bits, no parity and one stop bit becomes 00 c2 01 00 00 00 08.
int umodem_param(void *addr, int, struct termios *t) {
  auto *sc = static_cast<struct umodem_softc *>(addr);
  uint8_t ls[7];
  le32enc(ls, static_cast<uint32_t>(t->c_ospeed));
  ls[4] = (t->c_cflag & CSTOPB) ? 2 : 0;
  // PARODD counts only while PARENB is set: 0 is no parity, 1 is odd and 2 is even.
  ls[5] = !(t->c_cflag & PARENB) ? 0 : (t->c_cflag & PARODD) ? 1 : 2;
  switch (t->c_cflag & CSIZE) {
    case CS5: ls[6] = 5; break;
    case CS6: ls[6] = 6; break;
    case CS7: ls[6] = 7; break;
    default: ls[6] = 8; break;
  }
  // Skips the request if the device already has this coding. The data bits are at least 5, so a
  // zero-filled sc_line_state matches no coding and the first one is sent.
  if (memcmp(ls, sc->sc_line_state, sizeof ls) == 0) return 0;
  if (class_request(sc, kSetLineCoding, 0, sizeof ls, ls) != USBD_NORMAL_COMPLETION) return ENOTTY;
  // Stored only after the device took the coding, so that a refused one is sent again at the next
  // call instead of being taken for current.
  memcpy(sc->sc_line_state, ls, sizeof ls);
  return 0;
}

int umodem_ioctl(void *addr, int, u_long cmd, void *data, int, struct thread *) {
  auto *sc = static_cast<struct umodem_softc *>(addr);
  if (sc->sc_ucom.sc_dying) return EIO;
  switch (cmd) {
    case UMODEM_GET_CM_OVER_DATA:
      *static_cast<int32_t *>(data) = sc->sc_cm_over_data;
      return 0;
    case UMODEM_SET_CM_OVER_DATA:
      // The write is accepted, but sc_cm_over_data keeps the value chosen at attach.
      return 0;
    default:
      return ENOTTY;
  }
}

void umodem_intr(struct usbd_xfer_rec *, void *priv, usbd_status status);

int umodem_open(void *addr, int) {
  auto *sc = static_cast<struct umodem_softc *>(addr);
  // A modem without a notification endpoint still opens; its status then stays as it was. A pipe
  // that is already open is kept, so a second open does not leak the first pipe.
  if (sc->sc_notify_addr == -1 || sc->sc_notify_pipe != nullptr) return 0;
  // The transfer repeats by itself and fills sc_notify_buf before each call of umodem_intr. Short
  // transfers must be allowed because a notification of 10 bytes does not fill the 24-byte buffer.
  usbd_status err = usbd_open_pipe_intr(sc->sc_ctl_iface, static_cast<uint8_t>(sc->sc_notify_addr), USBD_SHORT_XFER_OK,
                                        &sc->sc_notify_pipe, sc, sc->sc_notify_buf, sizeof sc->sc_notify_buf,
                                        umodem_intr, USBD_DEFAULT_INTERVAL);
  if (err != USBD_NORMAL_COMPLETION) {
    sc->sc_notify_pipe = nullptr;
    return EIO;
  }
  return 0;
}

// Shared by close and detach, which may both run. Clearing the pointer at the end makes the second
// call do nothing and lets umodem_open open the pipe again.
void close_notify_pipe(struct umodem_softc *sc) {
  if (sc->sc_notify_pipe == nullptr) return;
  // Pending transfers are aborted before the pipe is closed; umodem_intr sees them as cancelled
  // and returns without a message. A failed abort is logged and the close is still tried.
  if (usbd_status err = usbd_abort_pipe(sc->sc_notify_pipe); err != USBD_NORMAL_COMPLETION)
    printf("%s: abort notify pipe failed: %s\n", name_of(sc), usbd_errstr(err));
  if (usbd_status err = usbd_close_pipe(sc->sc_notify_pipe); err != USBD_NORMAL_COMPLETION)
    printf("%s: close notify pipe failed: %s\n", name_of(sc), usbd_errstr(err));
  sc->sc_notify_pipe = nullptr;
}

void umodem_close(void *addr, int) { close_notify_pipe(static_cast<struct umodem_softc *>(addr)); }

// Runs from the task queue, not from the interrupt callback, and with Giant held as
// taskqueue_swi_giant provides. The dying flag is tested again because detach may have begun since
// the task was queued.
void umodem_notify(void *arg, int) {
  auto *sc = static_cast<struct umodem_softc *>(arg);
  if (sc->sc_ucom.sc_dying) return;
  ucom_status_change(&sc->sc_ucom);
}

void umodem_intr(struct usbd_xfer_rec *, void *priv, usbd_status status) {
  auto *sc = static_cast<struct umodem_softc *>(priv);
  if (sc->sc_ucom.sc_dying) return;
  if (status != USBD_NORMAL_COMPLETION) {
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) return;
    printf("%s: abnormal status: %s\n", name_of(sc), usbd_errstr(status));
    return;
  }
  const uint8_t *n = sc->sc_notify_buf;
  if (n[0] != kNotifyRequestType || n[1] != kNotifySerialState) return;
  // The header is 8 bytes long and its last two give the length of the data, low byte first: 02 00
  // means 2. The data therefore starts at n[8].
  const int len = n[6] | (n[7] << 8);
  if (len != 2) {
    printf("%s: Invalid notification length! (%d)\n", name_of(sc), len);
    return;
  }
  // A notification reports the whole state, not a change, so the old bits are cleared first and a
  // line that is missing from it reads as off. For example, n[8] = 0x03 gives carrier and DSR
  // without ring.
  sc->sc_lsr = 0;
  sc->sc_msr = 0;
  if (n[8] & 0x08) sc->sc_msr |= SER_RI;
  if (n[8] & 0x02) sc->sc_msr |= SER_DSR;
  if (n[8] & 0x01) sc->sc_msr |= SER_DCD;
  (void)taskqueue_enqueue(taskqueue_swi_giant, &sc->sc_task);
}

// The entries are positional and must keep the order of ucom_callback_rec's members. The last two
// hooks are not provided.
const struct ucom_callback_rec umodem_callback = {
    umodem_get_status, umodem_set, umodem_param, umodem_ioctl, umodem_open, umodem_close, nullptr, nullptr,
};

}  // namespace

extern "C" {

int umodem_match(device_t self) {
  struct usb_attach_arg *uaa = attach_arg(self);
  // The driver attaches to a single interface, so it turns down a probe that offers the device as
  // a whole.
  if (uaa->iface == nullptr) return ENXIO;
  usb_interface_descriptor_t *id = usbd_get_interface_descriptor(uaa->iface);
  usb_device_descriptor_t *dd = usbd_get_device_descriptor(uaa->device);
  if (id == nullptr || dd == nullptr) return ENXIO;
  int ret = ENXIO;
  const uint16_t vendor = UGETW(dd->idVendor), product = UGETW(dd->idProduct);
  for (const struct umodem_product *p = umodem_products; p->vendor != 0; p++) {
    if (p->vendor == vendor && p->product == product && p->interface == id->bInterfaceNumber) {
      ret = kMatchVendorProductIface;
      break;
    }
  }
  if (ret == ENXIO && id->bInterfaceClass == UICLASS_CDC && id->bInterfaceSubClass == UISUBCLASS_ACM &&
      id->bInterfaceProtocol == UIPROTO_CDC_AT)
    ret = kMatchClass;
  if (ret == ENXIO) return ENXIO;
  int cm, acm, data;
  bool have_cm;
  umodem_get_caps(uaa->device, &cm, &acm, &data, &have_cm);
  // This holds for listed products too. The modem must do call management, accept it over the data
  // interface and support line coding: cm 0x03 with acm 0x02 passes, cm 0x01 fails. With no
  // call-management descriptor cm is 0, which fails as well.
  if (!(cm & kCmDoesCm) || !(cm & kCmOverData) || !(acm & kAcmLine)) return ENXIO;
  return ret;
}

int umodem_attach(device_t self) {
  auto *sc = static_cast<struct umodem_softc *>(device_get_softc(self));
  struct usb_attach_arg *uaa = attach_arg(self);
  struct usbd_dev_rec *dev = uaa->device;
  struct ucom_softc *ucom = &sc->sc_ucom;
  ucom->sc_device = self;
  ucom->sc_udev = dev;
  sc->sc_dev = self;
  sc->sc_udev = dev;
  sc->sc_ctl_iface = uaa->iface;

  auto *devinfo = static_cast<char *>(malloc(USB_DEVINFO_LEN, M_TEMP, M_WAITOK));
  usbd_devinfo(dev, 0, devinfo);
  device_set_desc_copy(self, devinfo);
  usb_interface_descriptor_t *id = usbd_get_interface_descriptor(sc->sc_ctl_iface);
  printf("%s: %s, iclass %d/%d\n", name_of(sc), devinfo, id->bInterfaceClass, id->bInterfaceSubClass);
  free(devinfo, M_TEMP);
  // class_request addresses the interface by this number, so it is set before the first request
  // further down.
  sc->sc_ctl_iface_no = id->bInterfaceNumber;

  int cm, acm, data_no;
  bool have_cm;
  umodem_get_caps(dev, &cm, &acm, &data_no, &have_cm);
  sc->sc_cm_cap = static_cast<uint8_t>(cm);
  sc->sc_acm_cap = static_cast<uint8_t>(acm);
  if (!have_cm) {
    printf("%s: no CM descriptor\n", name_of(sc));
    // Marks the port dead on a failed attach, as the later error paths do, so that the callbacks
    // that test the flag do no work.
    ucom->sc_dying = 1;
    return ENXIO;
  }
  sc->sc_data_iface_no = data_no;
  printf("%s: data interface %d, has %sCM over data, has %sbreak\n", name_of(sc), data_no,
         (cm & kCmOverData) ? "" : "no ", (acm & kAcmBreak) ? "" : "no ");

  for (int i = 0; i < uaa->nifaces; i++) {
    if (uaa->ifaces[i] == nullptr) continue;
    usb_interface_descriptor_t *d = usbd_get_interface_descriptor(uaa->ifaces[i]);
    if (d != nullptr && d->bInterfaceNumber == data_no) {
      sc->sc_data_iface = uaa->ifaces[i];
      // Emptying the slot claims the data interface, so that it is not offered to another driver
      // as free. The loop skips slots already claimed in the same way.
      uaa->ifaces[i] = nullptr;
      break;
    }
  }
  if (sc->sc_data_iface == nullptr) {
    printf("%s: no data interface\n", name_of(sc));
    ucom->sc_dying = 1;
    return ENXIO;
  }
  ucom->sc_iface = sc->sc_data_iface;

  // Endpoint addresses are never negative, so -1 can stand for "not found" in the tests after the
  // loop.
  ucom->sc_bulkin_no = ucom->sc_bulkout_no = -1;
  usb_interface_descriptor_t *did = usbd_get_interface_descriptor(sc->sc_data_iface);
  for (int i = 0; i < did->bNumEndpoints; i++) {
    usb_endpoint_descriptor_t *ed = usbd_interface2endpoint_descriptor(sc->sc_data_iface, static_cast<uint8_t>(i));
    if (ed == nullptr) {
      printf("%s: no endpoint descriptor for %d\n", name_of(sc), i);
      ucom->sc_dying = 1;
      return ENXIO;
    }
    // Other endpoint types are ignored. If there are several bulk endpoints in one direction, the
    // last one is used.
    if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) continue;
    if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN)
      ucom->sc_bulkin_no = ed->bEndpointAddress;
    else
      ucom->sc_bulkout_no = ed->bEndpointAddress;
  }
  if (ucom->sc_bulkin_no == -1) {
    printf("%s: Could not find data bulk in\n", name_of(sc));
    ucom->sc_dying = 1;
    return ENXIO;
  }
  if (ucom->sc_bulkout_no == -1) {
    printf("%s: Could not find data bulk out\n", name_of(sc));
    ucom->sc_dying = 1;
    return ENXIO;
  }

  const struct usbd_quirks *q = usbd_get_quirks(dev);
  // With this quirk the multiplexing is taken as given and the device is not sent the feature
  // request.
  if (q != nullptr && (q->uq_flags & UQ_ASSUME_CM_OVER_DATA)) {
    sc->sc_cm_over_data = 1;
  } else if (cm & kCmOverData) {
    if (acm & kAcmCommFeature) {
      uint8_t state[2];
      USETW(state, kDataMultiplexed);
      if (class_request(sc, kSetCommFeature, kAbstractState, sizeof state, state) != USBD_NORMAL_COMPLETION)
        printf("%s: could not set data multiplex mode\n", name_of(sc));
    }
    sc->sc_cm_over_data = 1;
  }

  // The value -1 tells umodem_open that there is no pipe to open. It must be set explicitly, since
  // 0 would be taken for an address.
  sc->sc_notify_addr = -1;
  for (int i = 0; i < id->bNumEndpoints; i++) {
    usb_endpoint_descriptor_t *ed = usbd_interface2endpoint_descriptor(sc->sc_ctl_iface, static_cast<uint8_t>(i));
    if (ed == nullptr) continue;
    if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN && UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT) {
      printf("%s: status change notification available\n", name_of(sc));
      sc->sc_notify_addr = ed->bEndpointAddress;
    }
  }

  // A value that is neither on nor off, so that the first UCOM_SET_DTR reaches the device.
  sc->sc_dtr = 0xff;
  ucom->sc_parent = sc;
  ucom->sc_port = -1;
  ucom->sc_ibufsize = UMODEM_IBUFSIZE;
  ucom->sc_ibufsizepad = UMODEM_IBUFSIZE;
  ucom->sc_obufsize = UMODEM_OBUFSIZE;
  ucom->sc_opkthdrlen = 0;
  ucom->sc_callback = &umodem_callback;
  // Ready before ucom_attach, because once the port exists it can be opened, and a notification
  // then queues this task.
  TASK_INIT(&sc->sc_task, 0, umodem_notify, sc);
  (void)ucom_attach(ucom);

  const int unit = device_get_unit(self);
  // The registry is a fixed array indexed by unit, so a unit beyond its end is left out of it. The
  // type must be entered before ifd_add below announces the port.
  if (unit >= 0 && unit < UCOM_OPEN_PORTS) {
    ucom_open_bitmap[unit].porttype = UCOM_PORTTYPE_MODEM;
    ucom_open_bitmap[unit].sc = ucom;
  }
  struct ucom_devm *devm = get_ucomdev_methods(UCOM_PORTTYPE_MODEM);
  // A modem layer that isn't loaded leaves no methods here; the port then works as a plain serial
  // port.
  if (devm != nullptr && devm->ifd_add != nullptr) {
    devm->attached++;
    (void)devm->ifd_add(static_cast<uint32_t>(unit), ucom);
  }
  return 0;
}

// Undoes attach: notifications stop first, then the modem layer lets go of the port while the
// registry still holds it, then the registry slot is cleared, and the serial layer's port goes
// last.
int umodem_detach(device_t self) {
  auto *sc = static_cast<struct umodem_softc *>(device_get_softc(self));
  close_notify_pipe(sc);
  sc->sc_ucom.sc_dying = 1;
  const int unit = device_get_unit(self);
  struct ucom_devm *devm = get_uport_dev_methods(static_cast<uint32_t>(unit));
  if (devm != nullptr) {
    if (devm->ifd_delete != nullptr) (void)devm->ifd_delete(static_cast<uint32_t>(unit));
    if (devm->attached > 0) devm->attached--;
  }
  if (unit >= 0 && unit < UCOM_OPEN_PORTS) {
    ucom_open_bitmap[unit].porttype = 0;
    ucom_open_bitmap[unit].sc = nullptr;
  }
  return ucom_detach(&sc->sc_ucom);
}

}  // extern "C"

namespace {

const kobj_method_entry umodem_methods[] = {
    KOBJMETHOD(device_probe, umodem_match),
    KOBJMETHOD(device_attach, umodem_attach),
    KOBJMETHOD(device_detach, umodem_detach),
    KOBJMETHOD_END,
};

devclass_t ucom_devclass;

}  // namespace

// The class name makes the devices ucom0, ucom1 and so on. The size given here is what the bus
// allocates for device_get_softc.
DEFINE_CLASS_0(ucom, umodem_driver, umodem_methods, sizeof(struct umodem_softc));
DRIVER_MODULE(ucom, uhub, umodem_driver, ucom_devclass, usbd_driver_load, nullptr);
MODULE_DEPEND(umodem, usb, 1, 1, 1);
MODULE_DEPEND(umodem, ucom, 1, 1, 1);
