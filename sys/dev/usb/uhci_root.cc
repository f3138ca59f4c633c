// The UHCI root hub: the controller's two port registers presented as a
// two-port hub. Control requests to its address are answered at once from
// fixed descriptors and the port registers; its status-change endpoint is
// a timer that looks at the ports. Port 2 is also watched for connections
// the controller fails to report.

#include "dev/usb/uhcivar.h"

#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "machine/clock.h"
#include "sys/kernel.h"
#include "sys/systm.h"

// Emulates a two-port hub in software, so the USB stack can treat the controller's own ports like
// those of an external hub. A control transfer is queued, answered by answer() and completed
// within the same call. The interrupt transfer arms a callout instead: uhci_poll_hub rereads the
// port registers at each interval and completes the transfer only when it has a change to report.
// Control requests then read and clear the changes in those same registers, while sc_isreset
// carries the end of a port reset, which is kept in software.
int usb_want_missed_connections_workaround = 0;

namespace {

// Polls that saw port 2 empty, shared by every controller.
int uhci_port2_empty_polls;

// Two-byte fields are little-endian pairs, so {0x00, 0x01} is 0x0100. The vendor id stays zero
// here and is filled in per answer; strings 1 and 2 are the vendor and product names.
constexpr usb_device_descriptor_t uhci_devd = {
    USB_DEVICE_DESCRIPTOR_SIZE, UDESC_DEVICE, {0x00, 0x01}, UDCLASS_HUB, 0, 0, 64, {0, 0}, {0, 0}, {0x00, 0x01},
    1, 2, 0, 1};
// The total length covers the three descriptors that one answer strings together: 9 + 9 + 7 = 25
// bytes. Adding a descriptor means changing this sum.
constexpr usb_config_descriptor_t uhci_confd = {
    USB_CONFIG_DESCRIPTOR_SIZE, UDESC_CONFIG, {USB_CONFIG_DESCRIPTOR_SIZE + 9 + USB_ENDPOINT_DESCRIPTOR_SIZE, 0},
    1, 1, 0, UC_SELF_POWERED, 0};
constexpr usb_interface_descriptor_t uhci_ifcd = {9, UDESC_INTERFACE, 0, 0, 1, UDCLASS_HUB, 0, 0, 0};
// The last field, 255, is the polling interval in milliseconds that uhci_root_intr_start turns
// into ticks.
constexpr usb_endpoint_descriptor_t uhci_endpd = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, UE_DIR_IN | 1,
                                                  UE_INTERRUPT, {8, 0}, 255};
constexpr uint8_t uhci_hubd_piix[USB_HUB_DESCRIPTOR_SIZE] = {USB_HUB_DESCRIPTOR_SIZE, UDESC_HUB, 2, 0x0a, 0x00,
                                                             50, 0, 0, 0};

// Any index other than 1 selects port 2, so callers first reject everything but 1 and 2.
int port_reg(int index) { return index == 1 ? UHCI_PORTSC1 : UHCI_PORTSC2; }

// Copies what fits of a descriptor after what the answer already holds.
int put(uint8_t *buf, int totlen, int len, const void *desc, int size) {
  // With len 12, the 9-byte configuration descriptor fits whole, the interface descriptor gets the
  // remaining 3 bytes, and the endpoint descriptor finds no room and adds nothing.
  int l = len - totlen < size ? len - totlen : size;
  if (l > 0) memcpy(buf + totlen, desc, l);
  return l > 0 ? l : 0;
}

// The answer to one request: its status, and the bytes it produced.
usbd_status answer(struct uhci_softc_rec *sc, const usb_device_request_t *req, uint8_t *buf, int *totlen) {
  const int value = UGETW(req->wValue), index = UGETW(req->wIndex), len = UGETW(req->wLength);
  *totlen = 0;
  // The request type forms the high byte of the key and the request code the low byte. Cases must
  // check len before they write to buf, because a request without data comes with a one-byte dummy
  // buffer. Whatever no case handles ends in USBD_IOERROR.
  switch (req->bmRequestType << 8 | req->bRequest) {
    case UT_WRITE_DEVICE << 8 | UR_CLEAR_FEATURE:
    case UT_WRITE_INTERFACE << 8 | UR_CLEAR_FEATURE:
    case UT_WRITE_ENDPOINT << 8 | UR_CLEAR_FEATURE:
      return USBD_NORMAL_COMPLETION;
    case UT_READ_DEVICE << 8 | UR_GET_CONFIG:
      if (len > 0) {
        buf[0] = sc->sc_conf;
        *totlen = 1;
      }
      return USBD_NORMAL_COMPLETION;
    case UT_READ_DEVICE << 8 | UR_GET_DESCRIPTOR:
      switch (value >> 8) {
        case UDESC_DEVICE: {
          if ((value & 0xff) != 0) return USBD_IOERROR;
          // The shared descriptor is constant and the vendor id belongs to the controller, so a
          // copy is patched.
          usb_device_descriptor_t d = uhci_devd;
          USETW(d.idVendor, sc->sc_id_vendor);
          *totlen = put(buf, 0, len, &d, sizeof(d));
          return USBD_NORMAL_COMPLETION;
        }
        case UDESC_CONFIG:
          if ((value & 0xff) != 0) return USBD_IOERROR;
          *totlen += put(buf, *totlen, len, &uhci_confd, sizeof(uhci_confd));
          *totlen += put(buf, *totlen, len, &uhci_ifcd, sizeof(uhci_ifcd));
          *totlen += put(buf, *totlen, len, &uhci_endpd, sizeof(uhci_endpd));
          return USBD_NORMAL_COMPLETION;
        case UDESC_STRING: {
          if (len == 0) return USBD_NORMAL_COMPLETION;
          auto *sd = reinterpret_cast<usb_string_descriptor_t *>(buf);
          switch (value & 0xff) {
            case 1:
              *totlen = uhci_str(sd, len, sc->sc_vendor);
              break;
            case 2:
              *totlen = uhci_str(sd, len, "UHCI root hub");
              break;
            default:
              buf[0] = 0;
              *totlen = 1;
              break;
          }
          return USBD_NORMAL_COMPLETION;
        }
      }
      return USBD_IOERROR;
    case UT_READ_INTERFACE << 8 | UR_GET_INTERFACE:
      if (len > 0) {
        buf[0] = 0;
        *totlen = 1;
      }
      return USBD_NORMAL_COMPLETION;
    case UT_READ_DEVICE << 8 | UR_GET_STATUS:
      // A request too short for the two status bytes still succeeds, but returns no data.
      if (len > 1) {
        buf[0] = UDS_SELF_POWERED;
        buf[1] = 0;
        *totlen = 2;
      }
      return USBD_NORMAL_COMPLETION;
    case UT_READ_INTERFACE << 8 | UR_GET_STATUS:
    case UT_READ_ENDPOINT << 8 | UR_GET_STATUS:
      if (len > 1) {
        buf[0] = buf[1] = 0;
        *totlen = 2;
      }
      return USBD_NORMAL_COMPLETION;
    case UT_WRITE_DEVICE << 8 | UR_SET_ADDRESS:
      if (value >= USB_MAX_DEVICES) return USBD_IOERROR;
      sc->sc_addr = static_cast<uint8_t>(value);
      return USBD_NORMAL_COMPLETION;
    case UT_WRITE_DEVICE << 8 | UR_SET_CONFIG:
      // Zero means unconfigured, and 1 is the only configuration value uhci_confd offers.
      if (value != 0 && value != 1) return USBD_IOERROR;
      sc->sc_conf = static_cast<uint8_t>(value);
      return USBD_NORMAL_COMPLETION;
    case UT_WRITE_DEVICE << 8 | UR_SET_DESCRIPTOR:
    case UT_WRITE_INTERFACE << 8 | UR_SET_INTERFACE:
    case UT_WRITE_ENDPOINT << 8 | UR_SYNCH_FRAME:
      return USBD_NORMAL_COMPLETION;
    case UT_WRITE_DEVICE << 8 | UR_SET_FEATURE:
    case UT_WRITE_INTERFACE << 8 | UR_SET_FEATURE:
    case UT_WRITE_ENDPOINT << 8 | UR_SET_FEATURE:
      return USBD_IOERROR;

    // Hub requests.
    case UT_WRITE_CLASS_DEVICE << 8 | UR_CLEAR_FEATURE:
    case UT_WRITE_CLASS_DEVICE << 8 | UR_SET_FEATURE:
      return USBD_NORMAL_COMPLETION;
    case UT_WRITE_CLASS_OTHER << 8 | UR_CLEAR_FEATURE: {
      if (index != 1 && index != 2) return USBD_IOERROR;
      int port = port_reg(index);
      // The register's change bits are cleared by writing one to them. The old value therefore
      // passes through URWMASK before it is written back, so that no change is acknowledged by
      // accident, and the C_PORT cases add just the bit they mean to clear.
      uint16_t x = uhci_read2(sc, port);
      switch (value) {
        case UHF_PORT_ENABLE:
          uhci_write2(sc, port, URWMASK(x) & ~UHCI_PORTSC_PE);
          return USBD_NORMAL_COMPLETION;
        case UHF_PORT_SUSPEND:
          uhci_write2(sc, port, URWMASK(x) & ~UHCI_PORTSC_SUSP);
          return USBD_NORMAL_COMPLETION;
        case UHF_PORT_RESET:
          uhci_write2(sc, port, URWMASK(x) & ~UHCI_PORTSC_PR);
          return USBD_NORMAL_COMPLETION;
        case UHF_C_PORT_CONNECTION:
          uhci_write2(sc, port, URWMASK(x) | UHCI_PORTSC_CSC);
          return USBD_NORMAL_COMPLETION;
        case UHF_C_PORT_ENABLE:
          uhci_write2(sc, port, URWMASK(x) | UHCI_PORTSC_POEDC);
          return USBD_NORMAL_COMPLETION;
        case UHF_C_PORT_OVER_CURRENT:
          uhci_write2(sc, port, URWMASK(x) | UHCI_PORTSC_OCIC);
          return USBD_NORMAL_COMPLETION;
        case UHF_C_PORT_RESET:
          // The end of a reset is remembered in the softc and not in the port register, so no
          // register write is needed.
          sc->sc_isreset = 0;
          return USBD_NORMAL_COMPLETION;
      }
      return USBD_IOERROR;
    }
    case UT_READ_CLASS_OTHER << 8 | UR_GET_BUS_STATE: {
      if (index != 1 && index != 2) return USBD_IOERROR;
      if (len > 0) {
        buf[0] = static_cast<uint8_t>((uhci_read2(sc, port_reg(index)) & UHCI_PORTSC_LS) >> UHCI_PORTSC_LS_SHIFT);
        *totlen = 1;
      }
      return USBD_NORMAL_COMPLETION;
    }
    case UT_READ_CLASS_DEVICE << 8 | UR_GET_DESCRIPTOR:
      if ((value & 0xff) != 0) return USBD_IOERROR;
      *totlen = put(buf, 0, len, uhci_hubd_piix, sizeof(uhci_hubd_piix));
      return USBD_NORMAL_COMPLETION;
    case UT_READ_CLASS_DEVICE << 8 | UR_GET_STATUS:
      if (len != 4) return USBD_IOERROR;
      memset(buf, 0, 4);
      *totlen = 4;
      return USBD_NORMAL_COMPLETION;
    case UT_READ_CLASS_OTHER << 8 | UR_GET_STATUS: {
      if (index != 1 && index != 2) return USBD_IOERROR;
      // The answer is two 16-bit words, status and then change, and a request for any other length
      // is refused.
      if (len != 4) return USBD_IOERROR;
      uint16_t x = uhci_read2(sc, port_reg(index));
      // Power is reported as on in every answer; the request to switch it on succeeds below
      // without touching the register.
      uint16_t status = UPS_PORT_POWER, change = 0;
      if (x & UHCI_PORTSC_CCS) status |= UPS_CURRENT_CONNECT_STATUS;
      if (x & UHCI_PORTSC_CSC) change |= UPS_C_CONNECT_STATUS;
      if (x & UHCI_PORTSC_PE) status |= UPS_PORT_ENABLED;
      if (x & UHCI_PORTSC_POEDC) change |= UPS_C_PORT_ENABLED;
      if (x & UHCI_PORTSC_OCI) status |= UPS_OVERCURRENT_INDICATOR;
      if (x & UHCI_PORTSC_OCIC) change |= UPS_C_OVERCURRENT_INDICATOR;
      if (x & UHCI_PORTSC_SUSP) status |= UPS_SUSPEND;
      if (x & UHCI_PORTSC_LSDA) status |= UPS_LOW_SPEED;
      if (sc->sc_isreset) change |= UPS_C_PORT_RESET;
      auto *ps = reinterpret_cast<usb_port_status_t *>(buf);
      USETW(ps->wPortStatus, status);
      USETW(ps->wPortChange, change);
      *totlen = 4;
      return USBD_NORMAL_COMPLETION;
    }
    case UT_WRITE_CLASS_DEVICE << 8 | UR_SET_DESCRIPTOR:
      return USBD_IOERROR;
    case UT_WRITE_CLASS_OTHER << 8 | UR_SET_FEATURE: {
      if (index != 1 && index != 2) return USBD_IOERROR;
      int port = port_reg(index);
      uint16_t x = uhci_read2(sc, port);
      switch (value) {
        case UHF_PORT_ENABLE:
          uhci_write2(sc, port, (URWMASK(x) & ~UHCI_PORTSC_PE) | UHCI_PORTSC_PE);
          return USBD_NORMAL_COMPLETION;
        case UHF_PORT_SUSPEND:
          uhci_write2(sc, port, URWMASK(x) | UHCI_PORTSC_SUSP);
          return USBD_NORMAL_COMPLETION;
        case UHF_PORT_RESET:
          // The whole reset runs inside this call, so the control transfer completes only after
          // the port is done or has timed out.
          return uhci_portreset(sc, index);
        case UHF_PORT_POWER:
          return USBD_NORMAL_COMPLETION;
      }
      return USBD_IOERROR;
    }
  }
  return USBD_IOERROR;
}

usbd_status uhci_root_ctrl_start(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  if (sc->sc_dying) return USBD_IOERROR;
  uint8_t *buf = UGETW(xfer->request.wLength) != 0 ? static_cast<uint8_t *>(KERNADDR(&xfer->dmabuf, 0)) : nullptr;
  // Gives answer() a valid pointer when wLength is zero and the transfer has no data buffer to
  // use.
  uint8_t none[1];
  int totlen = 0;
  usbd_status err = answer(sc, &xfer->request, buf != nullptr ? buf : none, &totlen);
  xfer->actlen = err == USBD_NORMAL_COMPLETION ? static_cast<uint32_t>(totlen) : 0;
  xfer->status = err;
  // The count is raised only around the completion call, so callbacks see interrupt context.
  // answer() has to run before it, since a port reset waits there for many milliseconds.
  sc->sc_bus.intr_context++;
  usb_transfer_complete(xfer);
  sc->sc_bus.intr_context--;
  // The result has already been delivered through xfer->status and the completion call, so the
  // caller must not complete the transfer again.
  return USBD_IN_PROGRESS;
}

usbd_status uhci_root_ctrl_transfer(struct usbd_xfer_rec *xfer) {
  usbd_status err = usb_insert_transfer(xfer);
  // This is not only the failure path: USBD_IN_PROGRESS means the pipe is busy and the transfer
  // waits in the queue for its turn.
  if (err != USBD_NORMAL_COMPLETION) return err;
  return uhci_root_ctrl_start(usbd_xfer_queue::of(xfer->pipe->queue).first());
}

// Control requests are answered at once: nothing is ever in flight.
void uhci_root_ctrl_abort(struct usbd_xfer_rec *) {}
void uhci_root_ctrl_close(struct usbd_pipe_rec *) {}
void uhci_root_ctrl_done(struct usbd_xfer_rec *) {}

usbd_status uhci_root_intr_start(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  if (sc->sc_dying) return USBD_IOERROR;
  // Milliseconds to ticks, rounded down: with bInterval 255 and hz 100 this is 25500 / 1000 = 25
  // ticks.
  sc->sc_ival = xfer->pipe->endpoint->edesc->bInterval * hz / 1000;
  callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, xfer);
  sc->sc_intr_xfer = xfer;
  return USBD_IN_PROGRESS;
}

usbd_status uhci_root_intr_transfer(struct usbd_xfer_rec *xfer) {
  usbd_status err = usb_insert_transfer(xfer);
  if (err != USBD_NORMAL_COMPLETION) return err;
  return uhci_root_intr_start(usbd_xfer_queue::of(xfer->pipe->queue).first());
}

void uhci_root_intr_abort(struct usbd_xfer_rec *xfer) {
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  // The timer is stopped before the transfer is completed, so that no new poll is left scheduled
  // for a cancelled transfer.
  callout_stop(&sc->sc_poll_handle);
  sc->sc_intr_xfer = nullptr;
  // The pipe keeps its repeating transfer: its close releases it (abort has
  // cleared the repeat flag, so nothing starts it again).
  xfer->status = USBD_CANCELLED;
  usb_transfer_complete(xfer);
}

void uhci_root_intr_close(struct usbd_pipe_rec *pipe) {
  // The cast holds only while the bus structure is the first member of uhci_softc_rec.
  auto *sc = reinterpret_cast<struct uhci_softc_rec *>(pipe->device->bus);
  callout_stop(&sc->sc_poll_handle);
  sc->sc_intr_xfer = nullptr;
}

void uhci_root_intr_done(struct usbd_xfer_rec *) {}

}  // namespace

// The entries are matched by position: transfer, start, abort, close, clear toggle, done.
const struct usbd_pipe_methods uhci_root_ctrl_methods = {uhci_root_ctrl_transfer, uhci_root_ctrl_start,
                                                         uhci_root_ctrl_abort,    uhci_root_ctrl_close,
                                                         uhci_noop,               uhci_root_ctrl_done};
const struct usbd_pipe_methods uhci_root_intr_methods = {uhci_root_intr_transfer, uhci_root_intr_start,
                                                         uhci_root_intr_abort,    uhci_root_intr_close,
                                                         uhci_noop,               uhci_root_intr_done};

extern "C" {

// For pipes that keep no toggle of their own.
void uhci_noop(struct usbd_pipe_rec *) {}

// Resets one port by pulsing its reset bit, then enables it and waits for the enable to hold. The
// register is read afresh before each write, because the hardware changes it in the meantime. An
// empty port counts as success, and sc_isreset is set on success only.
usbd_status uhci_portreset(struct uhci_softc_rec *sc, int index) {
  if (index != 1 && index != 2) return USBD_IOERROR;
  int port = port_reg(index);
  uint16_t x = uhci_read2(sc, port);
  uhci_write2(sc, port, (URWMASK(x) & ~UHCI_PORTSC_PR) | UHCI_PORTSC_PR);
  usb_delay_ms(&sc->sc_bus, USB_PORT_RESET_RECOVERY);
  x = uhci_read2(sc, port);
  uhci_write2(sc, port, URWMASK(x) & ~UHCI_PORTSC_PR);
  // The enable bit is written only after the reset bit has been dropped and 100 microseconds have
  // passed.
  DELAY(100);
  x = uhci_read2(sc, port);
  uhci_write2(sc, port, (URWMASK(x) & ~UHCI_PORTSC_PE) | UHCI_PORTSC_PE);
  int lim;
  for (lim = 0; lim < 9; lim++) {
    usb_delay_ms(&sc->sc_bus, USB_PORT_RESET_DELAY);
    x = uhci_read2(sc, port);
    if (!(x & UHCI_PORTSC_CCS)) break;  // nothing connected: the reset is over
    // Just the change bits seen in x are written back, so one that appears after the read stays
    // pending. Each acknowledgement uses up one of the nine rounds.
    if (x & (UHCI_PORTSC_POEDC | UHCI_PORTSC_CSC)) {
      // Acknowledge the changes and look again.
      uhci_write2(sc, port, URWMASK(x) | (x & (UHCI_PORTSC_POEDC | UHCI_PORTSC_CSC)));
      continue;
    }
    if (x & UHCI_PORTSC_PE) break;
    uhci_write2(sc, port, URWMASK(x) | UHCI_PORTSC_PE);
  }
  // Each break leaves lim at 8 or less, even in the last round, so 9 means the port never stayed
  // enabled.
  if (lim == 9) return USBD_TIMEOUT;
  sc->sc_isreset = 1;
  return USBD_NORMAL_COMPLETION;
}

// Builds a string descriptor in at most l bytes and returns how many were written. bLength gives
// the full size even when the text is cut: "UHCI root hub" has 13 characters, so bLength is 28,
// while a 10-byte request gets the header and 4 characters.
int uhci_str(usb_string_descriptor_t *p, int l, const char *s) {
  if (l == 0) return 0;
  p->bLength = static_cast<uint8_t>(2 * strlen(s) + 2);
  if (l == 1) return 1;
  p->bDescriptorType = UDESC_STRING;
  l -= 2;
  int i;
  // Each character takes two bytes, low byte first with a zero high byte. An odd byte left at the
  // end is not used: l of 5 yields one character and returns 4.
  for (i = 0; s[i] != '\0' && l > 1; i++, l -= 2) USETW2(p->bString[i], 0, s[i]);
  return 2 * i + 2;
}

void uhci_poll_hub(void *addr) {
  auto *xfer = static_cast<struct usbd_xfer_rec *>(addr);
  struct uhci_softc_rec *sc = uhci_softc_of(xfer);
  // The next poll is armed before the transfer is completed. If the callback aborts the transfer,
  // callout_stop then cancels this poll; arming it afterwards would revive a stopped one.
  callout_reset(&sc->sc_poll_handle, sc->sc_ival, uhci_poll_hub, xfer);
  auto *p = static_cast<uint8_t *>(KERNADDR(&xfer->dmabuf, 0));
  p[0] = 0;
  // The byte is a hub status-change bitmap in which bit n stands for port n, so port 1 sets 0x02
  // and port 2 sets 0x04. Bit 0, the hub itself, is never set.
  if (uhci_read2(sc, UHCI_PORTSC1) & (UHCI_PORTSC_CSC | UHCI_PORTSC_OCIC)) p[0] |= 1 << 1;
  if (uhci_read2(sc, UHCI_PORTSC2) & UHCI_PORTSC_CSC) p[0] |= 1 << 2;
  // Some controllers miss a connection on port 2: after two quiet polls of
  // an empty port, report a change there anyway.
  const uint8_t port2 = static_cast<uint8_t>(uhci_read2(sc, UHCI_PORTSC2));
  // From a count of 0, the first two polls that read 0x80 raise it to 1 and 2, and the third
  // reports port 2. The test comes before the increment, so the current poll does not count
  // towards its own limit.
  if (port2 == 0x80 && uhci_port2_empty_polls >= 2) p[0] |= 1 << 2;
  if (port2 == 0x95) uhci_port2_empty_polls = 0;
  if (port2 == 0x80) uhci_port2_empty_polls++;
  // With nothing to report the transfer stays pending, and the poll armed above looks again.
  if (p[0] == 0) return;
  // Any report restarts the count, including one caused by port 1 alone.
  uhci_port2_empty_polls = 0;
  xfer->actlen = 1;
  xfer->status = USBD_NORMAL_COMPLETION;
  sc->sc_bus.intr_context++;
  usb_transfer_complete(xfer);
  sc->sc_bus.intr_context--;
  // The flag governs only this reset and power cycle; the report for an empty port 2 is made
  // either way. port2 still holds the value read before the completion, so nothing the callback
  // did to the port alters the decision.
  if (port2 == 0x80 && usb_want_missed_connections_workaround) {
    uhci_reset(sc);
    uhci_power(PWR_SUSPEND, sc);
    uhci_power(PWR_RESUME, sc);
  }
}

}  // extern "C"
