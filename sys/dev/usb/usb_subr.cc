// Device records of the USB stack: enumeration of a new device, the offer
// of it to drivers, its configurations, pipes on its endpoints, the
// interface and endpoint records of a configuration and the walk over the
// configuration descriptor that finds them, string descriptors, the texts
// that describe a device, and delays. Every descriptor comes from the
// device and is read only within the length the configuration announced.

#include "dev/usb/usb_subr.h"

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usb_event.h"
#include "machine/clock.h"
#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {

// Takes a device from its port to its drivers and back. usbd_new_device builds the record, opens
// the control pipe, sets an address, reads the descriptor and passes the record to
// usbd_probe_and_attach; errors on that way end in usbd_remove_device, a later unplug in
// usb_disconnect_port. usbd_set_config_index keeps the one current configuration in dev->cdesc,
// and interface and endpoint records point into that buffer, so they must go before or with it.
// Memory is requested with M_NOWAIT throughout, so an allocation can fail at each step.
int32_t usb_cookie_no = 1;  // the next new device's event cookie

// Releases what a device's configuration holds: interface data, the
// interface array and the descriptor.
void free_config(struct usbd_dev_rec *dev) {
  if (dev->ifaces != nullptr) {
    // bNumInterface gives the length of the array, so the descriptor must outlive this loop.
    for (int i = 0; dev->cdesc != nullptr && i < dev->cdesc->bNumInterface; i++) usbd_free_iface_data(dev, i);
    free(dev->ifaces, M_USB);
    dev->ifaces = nullptr;
  }
  if (dev->cdesc != nullptr) free(dev->cdesc, M_USB);
  // A null cdesc is what marks the device as unconfigured; usbd_set_config_index tests the
  // pointer, not dev->config.
  dev->cdesc = nullptr;
  dev->config = 0;
}

// Frees the arrays only, not the child devices listed in them. Those must be deleted first, or the
// list of what to detach is lost.
void free_children(struct usbd_dev_rec *dev) {
  if (dev->subdevs != nullptr) free(dev->subdevs, M_USB);
  if (dev->ifacenums != nullptr) free(dev->ifacenums, M_USB);
  dev->subdevs = nullptr;
  dev->ifacenums = nullptr;
}

// A quiet child of the hub with a copy of the attach arguments as its
// instance variables.
device_t new_child(device_t parent, const struct usb_attach_arg &uaa) {
  device_t bdev = device_add_child(parent, nullptr, -1);
  if (bdev == nullptr) return nullptr;
  auto *uaap = static_cast<struct usb_attach_arg *>(malloc(sizeof(uaa), M_USB, M_NOWAIT));
  // offer writes through the instance variables, so a child without them is not kept.
  if (uaap == nullptr) {
    (void)device_delete_child(parent, bdev);
    return nullptr;
  }
  *uaap = uaa;
  device_set_ivars(bdev, uaap);
  device_quiet(bdev);
  return bdev;
}

void delete_child(device_t parent, device_t bdev) {
  // The arguments are fetched first, as bdev cannot be asked once it is deleted, and freed last,
  // as a driver detached by the deletion may still read them.
  void *ivars = device_get_ivars(bdev);
  (void)device_delete_child(parent, bdev);
  free(ivars, M_USB);
}

// Overwrites the arguments in place, so one child can be offered interface after interface until a
// driver takes it.
void offer(device_t bdev, const struct usb_attach_arg &uaa) {
  *static_cast<struct usb_attach_arg *>(device_get_ivars(bdev)) = uaa;
}

// One past the last byte of the configuration. The limit holds because usbd_set_config_index
// refuses a wTotalLength larger than the buffer.
const uint8_t *cdesc_end(const usb_config_descriptor_t *cd) {
  return reinterpret_cast<const uint8_t *>(cd) + UGETW(cd->wTotalLength);
}

// The descriptor at p when its header and its whole length lie before end.
const usb_descriptor_t *whole_desc(const uint8_t *p, const uint8_t *end) {
  // The two header bytes must fit before p[0] counts as a length. A length of 0 is refused because
  // the walks step by it and would never advance. With 5 bytes left, a 7-byte descriptor gives
  // nullptr and ends the walk.
  if (p + 2 > end || p[0] == 0 || p + p[0] > end) return nullptr;
  return reinterpret_cast<const usb_descriptor_t *>(p);
}

}  // namespace

extern "C" {

// Opens a pipe and counts it on the endpoint; iface is nullptr for the default control pipe. *pipe
// is written only on success, so after a failure the zeroed default_pipe of a new device still
// tells usbd_remove_device that there is nothing to kill.
usbd_status usbd_setup_pipe(struct usbd_dev_rec *dev, struct usbd_iface_rec *iface,
                            struct usbd_endpoint_rec *ep, int ival, struct usbd_pipe_rec **pipe) {
  struct usbd_bus_rec *bus = dev->bus;
  // The size comes from the bus, which lets a controller driver keep fields of its own behind the
  // common part.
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
  // open receives nothing but the pipe, so the device, endpoint, interval and empty queue have to
  // be in place by now.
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

// Transfers are aborted while the pipe is still open, and the endpoint count drops while
// pipe->endpoint can still be read. The caller's pointer is dead on return.
void usbd_kill_pipe(struct usbd_pipe_rec *pipe) {
  (void)usbd_abort_pipe(pipe);
  pipe->methods->close(pipe);
  pipe->endpoint->refcnt--;
  free(pipe, M_USB);
}

// ifaceidx is a position in descriptor order, not bInterfaceNumber, and altidx counts descriptors
// that repeat the number before them. Interface numbers 0, 0, 2 are found as (0,0), (0,1) and
// (1,0). The result points into cd.
usb_interface_descriptor_t *usbd_find_idesc(usb_config_descriptor_t *cd, int ifaceidx, int altidx) {
  const uint8_t *end = cdesc_end(cd);
  // No 8-bit interface number equals -1, so the first interface descriptor opens index 0.
  int curidx = -1, curaidx = 0, lastnum = -1;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(cd); const usb_descriptor_t *d = whole_desc(p, end);
       p += d->bLength) {
    // Too short a descriptor is stepped over, which keeps the field reads below within its own
    // length.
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
    // The next interface descriptor ends this setting; walking on would return an endpoint of
    // another one.
    if (d->bDescriptorType == UDESC_INTERFACE) return nullptr;
    // curidx grows only after type and length have passed, so class-specific descriptors between
    // endpoints do not shift the index.
    if (d->bDescriptorType == UDESC_ENDPOINT && d->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE &&
        ++curidx == endptidx)
      return const_cast<usb_endpoint_descriptor_t *>(reinterpret_cast<const usb_endpoint_descriptor_t *>(d));
  }
  return nullptr;
}

// Needs dev->cdesc and dev->ifaces in place. The endpoints pointer is overwritten without a free,
// so a record that is refilled must go through usbd_free_iface_data first. On failure no endpoint
// array is left behind.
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
  // p carries on from one endpoint to the next. If the descriptors run out or another interface
  // begins before bNumEndpoints are found, the whole interface is refused, and bad says why.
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
      // An endpoint descriptor shorter than its 7 bytes is passed over, not read past its end.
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
      // These sizes are written into the stored configuration descriptor itself, so later readers
      // of dev->cdesc see them too.
      if (UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK) USETW(ed->wMaxPacketSize, 512);
    }
    ifc->endpoints[e].refcnt = 0;
    ifc->endpoints[e].savedtoggle = 0;
    // Without this step the next round would find the same endpoint again.
    p += ed->bLength;
  }
  return USBD_NORMAL_COMPLETION;
}

// Open pipes point into the endpoint array, so they must be closed before this call. The interface
// record itself stays.
void usbd_free_iface_data(struct usbd_dev_rec *dev, int ifaceidx) {
  struct usbd_iface_rec *ifc = &dev->ifaces[ifaceidx];
  if (ifc->endpoints != nullptr) free(ifc->endpoints, M_USB);
  ifc->endpoints = nullptr;
}

// Reads twice: two bytes to learn bLength, then that many. bLength is a byte chosen by the device,
// so sdesc needs room for 255 bytes. Short transfers are accepted, so *sizep is what arrived and
// may be less than bLength.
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

// Address 0 is not handed out, since a device answers there until it is given its own. Nothing is
// reserved: the slot counts as used only once usbd_new_device stores the record. With 1 and 3 in
// use the result is 2.
int usbd_getnewaddr(struct usbd_bus_rec *bus) {
  for (int addr = 1; addr < USB_MAX_DEVICES; addr++)
    if (bus->devices[addr] == nullptr) return addr;
  return -1;
}

usbd_status usbd_reload_device_desc(struct usbd_dev_rec *dev) {
  usbd_status err = USBD_NORMAL_COMPLETION;
  for (int i = 0; i < 3; i++) {
    err = usbd_get_device_desc(dev, &dev->ddesc);
    if (err == USBD_NORMAL_COMPLETION) break;
    // No wait follows the third and last try.
    if (i < 2) usbd_delay_ms(dev, 200);
  }
  if (err != USBD_NORMAL_COMPLETION) return err;
  // The lookup depends on vendor, product and release, so it waits for a good read; after a
  // failure the former quirks stay in force.
  dev->quirks = usbd_find_quirk(&dev->ddesc);
  return USBD_NORMAL_COMPLETION;
}

// Sends the request only. The records and dev->config are the business of usbd_set_config_index.
usbd_status usbd_set_config(struct usbd_dev_rec *dev, int conf) {
  usb_device_request_t req;
  req.bmRequestType = UT_WRITE_DEVICE;
  req.bRequest = UR_SET_CONFIG;
  USETW(req.wValue, conf);
  USETW(req.wIndex, 0);
  USETW(req.wLength, 0);
  return usbd_do_request(dev, &req, nullptr);
}

// Turns a configuration value into the index usbd_set_config_index expects: a sole configuration
// with value 3 has index 0. Value 0 asks for the unconfigured state, and a value the device does
// not offer gives USBD_INVAL.
usbd_status usbd_set_config_no(struct usbd_dev_rec *dev, int no, int msg) {
  if (no == 0) return usbd_set_config_index(dev, -1, msg);
  for (int index = 0; index < dev->ddesc.bNumConfigurations; index++) {
    usb_config_descriptor_t cd;
    usbd_status err = usbd_get_config_desc(dev, index, &cd);
    if (err != USBD_NORMAL_COMPLETION) return err;
    if (cd.bConfigurationValue == no) return usbd_set_config_index(dev, index, msg);
  }
  return USBD_INVAL;
}

// Whether the device powers itself in the configuration it offers.
int config_self_powered(struct usbd_dev_rec *dev, const usb_config_descriptor_t *cdp) {
  // The descriptor settles most cases; a request is sent only when both power bits are set and no
  // quirk decides it.
  if ((dev->quirks->uq_flags & UQ_BUS_POWERED) || !(cdp->bmAttributes & UC_SELF_POWERED)) return 0;
  if (!(cdp->bmAttributes & UC_BUS_POWERED)) return 1;
  // It claims both: ask it.
  if (dev->quirks->uq_flags & UQ_POWER_CLAIM) {
    usb_hub_descriptor_t hd;
    usb_device_request_t req;
    req.bmRequestType = UT_READ_CLASS_DEVICE;
    req.bRequest = UR_GET_DESCRIPTOR;
    USETW(req.wValue, 0);
    USETW(req.wIndex, 0);
    USETW(req.wLength, USB_HUB_DESCRIPTOR_SIZE);
    if (usbd_do_request(dev, &req, &hd) == USBD_NORMAL_COMPLETION && (UGETW(hd.wHubCharacteristics) & 0x0001))
      return 1;
    return 0;
  }
  usb_status_t ds;
  // A failed request counts as not self-powered, as in the hub case above.
  return usbd_get_device_status(dev, &ds) == USBD_NORMAL_COMPLETION && (UGETW(ds.wStatus) & UDS_SELF_POWERED);
}

// Replaces the current configuration; index -1 leaves the device with none. The old one is
// released before the new one is read, so an error after that point leaves the device record
// unconfigured. msg only decides whether a power refusal is printed.
usbd_status usbd_set_config_index(struct usbd_dev_rec *dev, int index, int msg) {
  // A configuration whose value is 0 is still held: the descriptor, not
  // the value, says whether there is one to release.
  if (dev->cdesc != nullptr) {
    // The pipe lists are checked before anything is freed, so USBD_IN_USE leaves the current
    // configuration as it was.
    for (int i = 0; i < dev->cdesc->bNumInterface; i++)
      if (!usbd_pipe_list::of(dev->ifaces[i].pipes).empty()) return USBD_IN_USE;
    free_config(dev);
  }
  if (index == -1) return usbd_set_config(dev, 0);

  usb_config_descriptor_t cd;
  usbd_status err = usbd_get_config_desc(dev, index, &cd);
  if (err != USBD_NORMAL_COMPLETION) return err;
  int len = UGETW(cd.wTotalLength);
  // The header alone is 9 bytes; anything shorter has no type to check.
  if (len < USB_CONFIG_DESCRIPTOR_SIZE) return USBD_INVAL;
  // The first read served to learn the full length; the descriptor is now fetched again with its
  // interfaces and endpoints.
  auto *cdp = static_cast<usb_config_descriptor_t *>(malloc(len, M_USB, M_NOWAIT));
  if (cdp == nullptr) return USBD_NOMEM;
  for (int i = 0; i < 3; i++) {
    err = usbd_get_desc(dev, UDESC_CONFIG, index, len, cdp);
    if (err == USBD_NORMAL_COMPLETION) break;
    if (i < 2) usbd_delay_ms(dev, 200);
  }
  if (err != USBD_NORMAL_COMPLETION) goto bad;
  // The walks trust wTotalLength: it may not grow past what was read.
  if (cdp->bDescriptorType != UDESC_CONFIG || UGETW(cdp->wTotalLength) > len) {
    err = USBD_INVAL;
    goto bad;
  }
  {
    int selfpowered = config_self_powered(dev, cdp);
    // bMaxPower counts in units of 2 mA: 50 means 100 mA, and the largest byte value, 255, means
    // 510 mA.
    int power = cdp->bMaxPower * 2;
    // Compared before the configuration is selected, as a device may draw this current only from
    // then on.
    if (power > dev->powersrc->power) {
      if (msg)
        printf("%s: device addr %d (config %d) exceeds power budget, %d mA > %d mA\n",
               device_get_nameunit(dev->bus->bdev), dev->address, cdp->bConfigurationValue, power,
               dev->powersrc->power);
      err = USBD_NO_POWER;
      goto bad;
    }
    dev->power = static_cast<uint16_t>(power);
    dev->self_powered = static_cast<uint8_t>(selfpowered);
  }
  err = usbd_set_config(dev, cdp->bConfigurationValue);
  if (err != USBD_NORMAL_COMPLETION) goto bad;
  {
    int nifc = cdp->bNumInterface;
    // Space for one record is taken even when there are no interfaces, so nullptr can only mean
    // that memory ran out.
    dev->ifaces = static_cast<struct usbd_iface_rec *>(
        malloc((nifc != 0 ? nifc : 1) * sizeof(struct usbd_iface_rec), M_USB, M_NOWAIT | M_ZERO));
    if (dev->ifaces == nullptr) {
      err = USBD_NOMEM;
      goto bad;
    }
    // usbd_fill_iface_data walks dev->cdesc, so it must be set before the loop; the error path
    // clears it again.
    dev->cdesc = cdp;
    dev->config = cdp->bConfigurationValue;
    for (int i = 0; i < nifc; i++) {
      err = usbd_fill_iface_data(dev, i, 0);
      // The interface that failed holds no endpoints, so the release starts one below it: if
      // interface 2 fails, 1 and 0 are freed.
      if (err != USBD_NORMAL_COMPLETION) {
        while (--i >= 0) usbd_free_iface_data(dev, i);
        free(dev->ifaces, M_USB);
        dev->ifaces = nullptr;
        goto bad;
      }
    }
  }
  return USBD_NORMAL_COMPLETION;
bad:
  free(cdp, M_USB);
  dev->cdesc = nullptr;
  dev->config = 0;
  return err;
}

// Starts a reset and polls for its end, with a delay before each look. Normal completion does not
// prove that a device is there, so the caller has to look at *ps.
usbd_status usbd_reset_port(struct usbd_dev_rec *dev, int port, usb_port_status_t *ps) {
  usbd_status err = usbd_set_port_feature(dev, port, UHF_PORT_RESET);
  if (err != USBD_NORMAL_COMPLETION) return err;
  int n = 10;
  do {
    usbd_delay_ms(dev, USB_PORT_RESET_DELAY);
    err = usbd_get_port_status(dev, port, ps);
    if (err != USBD_NORMAL_COMPLETION) return err;
    // A device pulled out during the reset is no error here; the missing connect bit in *ps tells
    // the caller.
    if (!(UGETW(ps->wPortStatus) & UPS_CURRENT_CONNECT_STATUS)) return USBD_NORMAL_COMPLETION;
  } while (!(UGETW(ps->wPortChange) & UPS_C_PORT_RESET) && --n > 0);
  // n reaches 0 only after ten polls without the change bit. If the bit shows on the tenth, the
  // loop ends before the decrement and n is still 1.
  if (n == 0) return USBD_TIMEOUT;
  err = usbd_clear_port_feature(dev, port, UHF_C_PORT_RESET);
  usbd_delay_ms(dev, USB_PORT_RESET_RECOVERY);
  return err;
}

// Offers the whole device first, then the interfaces of each configuration, then the whole device
// to the generic driver. Normal completion can also mean that no driver attached. After an error
// the child is gone, but the record and its configuration are left for the caller to remove.
usbd_status usbd_probe_and_attach(device_t parent, struct usbd_dev_rec *dev, int port, int addr) {
  usb_device_descriptor_t *dd = &dev->ddesc;
  struct usb_attach_arg uaa = {};
  uaa.port = port;
  uaa.configno = -1;
  uaa.ifaceno = -1;
  uaa.vendor = UGETW(dd->idVendor);
  uaa.product = UGETW(dd->idProduct);
  uaa.release = UGETW(dd->bcdDevice);
  uaa.device = dev;
  device_t bdev = device_add_child(parent, nullptr, -1);
  if (bdev == nullptr) {
    printf("Device creation failed\n");
    return USBD_INVAL;
  }
  {
    auto *uaap = static_cast<struct usb_attach_arg *>(malloc(sizeof(uaa), M_USB, M_NOWAIT));
    if (uaap == nullptr) {
      (void)device_delete_child(parent, bdev);
      return USBD_INVAL;
    }
    *uaap = uaa;
    device_set_ivars(bdev, uaap);
    device_quiet(bdev);
  }
  usbd_status err = USBD_NOMEM;
  dev->subdevs = static_cast<device_t *>(malloc(2 * sizeof(device_t), M_USB, M_NOWAIT));
  if (dev->subdevs == nullptr) goto fail;
  dev->subdevs[0] = bdev;
  // The null entry ends the list; usb_disconnect_port and usbd_fill_deviceinfo walk until they
  // meet it.
  dev->subdevs[1] = nullptr;
  dev->ifacenums = nullptr;
  if (device_probe_and_attach(bdev) == 0) return USBD_NORMAL_COMPLETION;
  free_children(dev);

  // No driver for the whole device: offer its interfaces, configuration
  // by configuration.
  for (int confi = 0; confi < dd->bNumConfigurations; confi++) {
    err = usbd_set_config_index(dev, confi, 1);
    if (err != USBD_NORMAL_COMPLETION) {
      printf("%s: port %d, set config at addr %d failed\n", device_get_nameunit(parent), port, addr);
      goto fail;
    }
    int nifaces = dev->cdesc->bNumInterface;
    uaa.configno = dev->cdesc->bConfigurationValue;
    // bNumInterface is a single byte, at most 255, so the array holds any count.
    struct usbd_iface_rec *ifaces[256];
    for (int i = 0; i < nifaces; i++) ifaces[i] = &dev->ifaces[i];
    // Drivers see the same array this loop reads, so an entry set to nullptr on either side marks
    // an interface as taken.
    uaa.ifaces = ifaces;
    uaa.nifaces = nifaces;
    // The extra entry holds the closing null when each interface finds a driver.
    dev->subdevs = static_cast<device_t *>(malloc((nifaces + 1) * sizeof(device_t), M_USB, M_NOWAIT));
    dev->ifacenums = static_cast<int *>(malloc((nifaces != 0 ? nifaces : 1) * sizeof(int), M_USB, M_NOWAIT));
    if (dev->subdevs == nullptr || dev->ifacenums == nullptr) {
      err = USBD_NOMEM;
      goto fail;
    }
    dev->subdevs[0] = nullptr;
    int found = 0;
    for (int i = 0; i < nifaces; i++) {
      if (ifaces[i] == nullptr) continue;  // taken by a driver of another interface
      uaa.iface = ifaces[i];
      uaa.ifaceno = ifaces[i]->idesc->bInterfaceNumber;
      // Slot found holds the child on trial and is cleared again if it is refused. With three
      // interfaces of which the second finds no driver, the list ends as two children and
      // ifacenums as 0, 2; the child refused for the second is offered the third.
      dev->subdevs[found] = bdev;
      dev->subdevs[found + 1] = nullptr;
      dev->ifacenums[found] = i;
      offer(bdev, uaa);
      if (device_probe_and_attach(bdev) == 0) {
        ifaces[i] = nullptr;
        found++;
        // Without a further child (or its arguments) the search ends
        // here; the device stays, as a driver already holds part of it.
        bdev = new_child(parent, uaa);
        if (bdev == nullptr) {
          printf("Device add failed\n");
          return USBD_NORMAL_COMPLETION;
        }
      } else {
        dev->subdevs[found] = nullptr;
      }
    }
    if (found != 0) {
      // The last child took nothing.
      delete_child(parent, bdev);
      return USBD_NORMAL_COMPLETION;
    }
    free_children(dev);
  }
  // Nothing took an interface either: the generic driver may have the
  // whole device; without one it stays enumerated.
  if (dd->bNumConfigurations > 1) (void)usbd_set_config_index(dev, 0, 0);
  uaa.configno = -1;
  uaa.ifaceno = -1;
  uaa.iface = nullptr;
  uaa.ifaces = nullptr;
  uaa.nifaces = 0;
  uaa.usegeneric = 1;
  dev->subdevs = static_cast<device_t *>(malloc(2 * sizeof(device_t), M_USB, M_NOWAIT));
  if (dev->subdevs == nullptr) {
    err = USBD_NOMEM;
    goto fail;
  }
  dev->subdevs[0] = bdev;
  dev->subdevs[1] = nullptr;
  dev->ifacenums = nullptr;
  offer(bdev, uaa);
  (void)device_probe_and_attach(bdev);
  return USBD_NORMAL_COMPLETION;
fail:
  // The child no driver took goes with the device, so that nothing is
  // left pointing at a record about to be released.
  free_children(dev);
  delete_child(parent, bdev);
  return err;
}

// Needs a port whose device has been reset and answers at the start address. Once the record
// exists, each error return goes through usbd_remove_device, which also clears up->device.
usbd_status usbd_new_device(device_t parent, struct usbd_bus_rec *bus, int depth, int speed, int port,
                            struct usbd_port_rec *up) {
  int addr = usbd_getnewaddr(bus);
  if (addr < 0) {
    printf("%s: No free USB addresses, new device ignored.\n", device_get_nameunit(bus->bdev));
    return USBD_NO_ADDR;
  }
  auto *dev = static_cast<struct usbd_dev_rec *>(malloc(sizeof(struct usbd_dev_rec), M_USB, M_NOWAIT | M_ZERO));
  if (dev == nullptr) return USBD_NOMEM;
  dev->bus = bus;
  dev->def_ep.edesc = &dev->def_ep_desc;
  dev->def_ep_desc.bLength = USB_ENDPOINT_DESCRIPTOR_SIZE;
  dev->def_ep_desc.bDescriptorType = UDESC_ENDPOINT;
  dev->def_ep_desc.bEndpointAddress = USB_CONTROL_ENDPOINT;
  dev->def_ep_desc.bmAttributes = UE_CONTROL;
  // The real packet size is unknown until the first part of the device descriptor is read.
  USETW(dev->def_ep_desc.wMaxPacketSize, USB_MAX_IPACKET);
  dev->def_ep_desc.bInterval = 0;
  // quirks is read without a null check, as in config_self_powered, so it has to point at a record
  // from the start.
  dev->quirks = &usbd_no_quirk;
  dev->address = USB_START_ADDR;
  dev->ddesc.bMaxPacketSize = 0;
  dev->depth = static_cast<uint8_t>(depth);
  dev->powersrc = up;
  dev->myhub = up->parent;
  // Must precede the port search below, which looks for dev itself when its parent is a high-speed
  // hub.
  up->device = dev;

  // A full-speed device behind a high-speed hub is reached through that
  // hub's port.
  struct usbd_dev_rec *adev = dev, *hub = up->parent;
  // Climbs to the nearest high-speed hub, with adev trailing one step behind. For a device on a
  // full-speed hub plugged into a high-speed one, adev ends as the full-speed hub, and myhsport is
  // the port that hub sits on.
  while (hub != nullptr && hub->speed != USB_SPEED_HIGH) {
    adev = hub;
    hub = hub->myhub;
  }
  dev->myhsport = nullptr;
  if (hub != nullptr) {
    for (int p = 0; p < hub->hub->hubdesc.bNbrPorts && dev->myhsport == nullptr; p++)
      if (hub->hub->ports[p].device == adev) dev->myhsport = &hub->hub->ports[p];
    if (dev->myhsport == nullptr) panic("usbd_new_device: cannot find HS port\n");
  }

  dev->speed = static_cast<uint8_t>(speed);
  dev->langid = -1;
  dev->cookie = usb_cookie_no++;

  usbd_status err = usbd_setup_pipe(dev, nullptr, &dev->def_ep, USBD_DEFAULT_INTERVAL, &dev->default_pipe);
  if (err != USBD_NORMAL_COMPLETION) {
    usbd_remove_device(dev, up);
    return err;
  }
  int i;
  // Up to 15 tries, 200 ms apart. After the fourth, eighth and twelfth failure (i = 3, 7, 11) the
  // port is reset as well, provided there is a parent hub to do it.
  for (i = 0; i < 15; i++) {
    err = usbd_set_address(dev, addr);
    if (err == USBD_NORMAL_COMPLETION) break;
    usbd_delay_ms(dev, 200);
    if ((i & 3) == 3 && up->parent != nullptr) {
      usb_port_status_t ps;
      (void)usbd_reset_port(up->parent, port, &ps);
    }
  }
  if (i == 15) {
    usbd_remove_device(dev, up);
    return USBD_SET_ADDR_FAILED;
  }
  usbd_delay_ms(dev, USB_SET_ADDRESS_SETTLE);
  // The record keeps the start address until the device has accepted the new one, because the
  // request itself must go to the old address.
  dev->address = static_cast<uint8_t>(addr);
  bus->devices[addr] = dev;

  usb_device_descriptor_t *dd = &dev->ddesc;
  // Only the first USB_MAX_IPACKET bytes are asked for, which fits the provisional packet size.
  // They include bMaxPacketSize, needed before the full read in usbd_reload_device_desc.
  err = usbd_get_desc(dev, UDESC_DEVICE, 0, USB_MAX_IPACKET, dd);
  if (err != USBD_NORMAL_COMPLETION) {
    usbd_remove_device(dev, up);
    return err;
  }
  if (speed == USB_SPEED_HIGH && dd->bMaxPacketSize != 64) dd->bMaxPacketSize = 64;
  if (dd->bDescriptorType != UDESC_DEVICE || dd->bLength < USB_DEVICE_DESCRIPTOR_SIZE) {
    usbd_remove_device(dev, up);
    return USBD_INVAL;
  }
  USETW(dev->def_ep_desc.wMaxPacketSize, dd->bMaxPacketSize);
  err = usbd_reload_device_desc(dev);
  if (err != USBD_NORMAL_COMPLETION) {
    usbd_remove_device(dev, up);
    return err;
  }
  dev->power = USB_MIN_POWER;
  dev->self_powered = 0;
  err = usbd_probe_and_attach(parent, dev, port, addr);
  if (err != USBD_NORMAL_COMPLETION) {
    usbd_remove_device(dev, up);
    return err;
  }
  // Announced only after the attach step has succeeded, so a device that is removed above causes
  // no attach event.
  usbd_add_dev_event(USB_EVENT_DEVICE_ATTACH, dev);
  return USBD_NORMAL_COMPLETION;
}

// Undoes a partly built device. default_pipe is null if the pipe never opened, and the
// configuration and child arrays may or may not exist.
void usbd_remove_device(struct usbd_dev_rec *dev, struct usbd_port_rec *up) {
  if (dev->default_pipe != nullptr) usbd_kill_pipe(dev->default_pipe);
  up->device = nullptr;
  // Before an address is set, dev is not in the table, so the slot is compared first and another
  // device's entry is left alone.
  if (dev->bus->devices[dev->address] == dev) dev->bus->devices[dev->address] = nullptr;
  // A configuration set while drivers were offered the device goes too.
  free_config(dev);
  free_children(dev);
  free(dev, M_USB);
}

// Leaves the port and the bus table untouched: the caller must unlink the record first, as
// usb_disconnect_port does.
void usb_free_device(struct usbd_dev_rec *dev) {
  if (dev->default_pipe != nullptr) usbd_kill_pipe(dev->default_pipe);
  free_config(dev);
  free_children(dev);
  free(dev, M_USB);
}

void usb_disconnect_port(struct usbd_port_rec *up, device_t parent) {
  struct usbd_dev_rec *dev = up->device;
  if (dev == nullptr) return;
  const char *hubname = device_get_nameunit(parent);
  // Children are detached while dev is still whole, since their drivers may use it on the way out.
  for (int i = 0; dev->subdevs != nullptr && dev->subdevs[i] != nullptr; i++) {
    device_t child = dev->subdevs[i];
    printf("%s: at %s", device_get_nameunit(child), hubname);
    if (up->portno != 0) printf(" port %d", up->portno);
    printf(" (addr %d) disconnected\n", dev->address);
    (void)device_detach(child);
    delete_child(device_get_parent(child), child);
    dev->subdevs[i] = nullptr;
  }
  // The event is built from dev, so it has to be sent before the record is freed.
  usbd_add_dev_event(USB_EVENT_DEVICE_DETACH, dev);
  if (dev->bus->devices[dev->address] == dev) dev->bus->devices[dev->address] = nullptr;
  up->device = nullptr;
  usb_free_device(dev);
}

// Works in place: the text moves left over its leading spaces while e marks the place after the
// last non-space, where it is cut. "  ab c " becomes "ab c", and a string of spaces becomes empty.
void usbd_trim_spaces(char *p) {
  char *q = p, *e = p;
  while (*q == ' ') q++;
  while ((*p = *q++) != '\0')
    if (*p++ != ' ') e = p;
  *e = '\0';
}

// v and p each need USB_MAX_STRING_LEN bytes. With usedev 0 the device is not asked. A string that
// fails or is blank after trimming is replaced by its number, such as "vendor 0x0451".
void usbd_devinfo_vp(struct usbd_dev_rec *dev, char *v, char *p, int usedev) {
  if (dev == nullptr) {
    v[0] = p[0] = '\0';
    return;
  }
  usb_device_descriptor_t *udd = &dev->ddesc;
  bool vendor = false, product = false;
  if (usedev) {
    if (usbd_get_string(dev, udd->iManufacturer, v) == USBD_NORMAL_COMPLETION) {
      usbd_trim_spaces(v);
      vendor = v[0] != '\0';
    }
    if (usbd_get_string(dev, udd->iProduct, p) == USBD_NORMAL_COMPLETION) {
      usbd_trim_spaces(p);
      product = p[0] != '\0';
    }
  }
  if (!vendor) snprintf(v, USB_MAX_STRING_LEN, "vendor 0x%04x", UGETW(udd->idVendor));
  if (!product) snprintf(p, USB_MAX_STRING_LEN, "product 0x%04x", UGETW(udd->idProduct));
}

// BCD digits print unchanged as hex: 0x0210 gives "2.10" and 0x0094 gives "0.94".
int usbd_printBCD(char *cp, size_t size, int bcd) {
  return snprintf(cp, size, "%x.%02x", (bcd >> 8) & 0xff, bcd & 0xff);
}

// cp must hold USB_DEVINFO_LEN bytes. Bit 0 of showclass adds the device class, bit 1 the class of
// the first interface if a configuration is set.
void usbd_devinfo(struct usbd_dev_rec *dev, int showclass, char *cp) {
  usb_device_descriptor_t *udd = &dev->ddesc;
  char vendor[USB_MAX_STRING_LEN], product[USB_MAX_STRING_LEN];
  usbd_devinfo_vp(dev, vendor, product, 1);
  size_t n = 0, size = USB_DEVINFO_LEN;
  // snprintf returns the length it wanted, not what it wrote. Holding n at size - 1 keeps size - n
  // at 1 or more, so it cannot wrap and a long text is simply cut.
  auto put = [&](int k) { n += k > 0 ? static_cast<size_t>(k) : 0; if (n > size - 1) n = size - 1; };
  put(snprintf(cp, size, "%s %s", vendor, product));
  if (showclass & 1) put(snprintf(cp + n, size - n, ", class %d/%d", udd->bDeviceClass, udd->bDeviceSubClass));
  put(snprintf(cp + n, size - n, ", rev "));
  put(usbd_printBCD(cp + n, size - n, UGETW(udd->bcdUSB)));
  put(snprintf(cp + n, size - n, "/"));
  put(usbd_printBCD(cp + n, size - n, UGETW(udd->bcdDevice)));
  put(snprintf(cp + n, size - n, ", addr %d", dev->address));
  if ((showclass & 2) && dev->ifaces != nullptr && dev->ifaces[0].idesc != nullptr)
    put(snprintf(cp + n, size - n, ", iclass %d/%d", dev->ifaces[0].idesc->bInterfaceClass,
                 dev->ifaces[0].idesc->bInterfaceSubClass));
}

void usbd_fill_deviceinfo(struct usbd_dev_rec *dev, struct usb_device_info *di, int usedev) {
  usb_device_descriptor_t *udd = &dev->ddesc;
  // Name and port slots that are not filled below read as zero.
  memset(di, 0, sizeof(*di));
  di->udi_bus = static_cast<uint8_t>(device_get_unit(dev->bus->bdev));
  di->udi_addr = dev->address;
  di->udi_cookie = static_cast<uint32_t>(dev->cookie);
  usbd_devinfo_vp(dev, di->udi_vendor, di->udi_product, usedev);
  (void)usbd_printBCD(di->udi_release, sizeof(di->udi_release), UGETW(udd->bcdDevice));
  di->udi_vendorNo = UGETW(udd->idVendor);
  di->udi_productNo = UGETW(udd->idProduct);
  di->udi_releaseNo = UGETW(udd->bcdDevice);
  di->udi_class = udd->bDeviceClass;
  di->udi_subclass = udd->bDeviceSubClass;
  di->udi_protocol = udd->bDeviceProtocol;
  di->udi_config = dev->config;
  di->udi_speed = dev->speed;
  di->udi_power = dev->self_powered ? 0 : dev->power;
  // A child that is not attached leaves its slot empty; the names after it keep their own index.
  for (int i = 0; i < USB_MAX_DEVNAMES && dev->subdevs != nullptr && dev->subdevs[i] != nullptr; i++)
    if (device_is_attached(dev->subdevs[i]))
      strlcpy(di->udi_devnames[i], device_get_nameunit(dev->subdevs[i]), USB_MAX_DEVNAMELEN);
  if (dev->hub != nullptr) {
    int nports = dev->hub->hubdesc.bNbrPorts;
    for (int i = 0; i < nports && i < USB_DEVINFO_PORTS; i++) {
      struct usbd_port_rec *p = &dev->hub->ports[i];
      uint8_t code;
      uint16_t s = UGETW(p->status.wPortStatus);
      // The order decides: a device's address comes before any state bit, and an enabled port is
      // reported as enabled even though its power bit is set too.
      if (p->device != nullptr)
        code = p->device->address;
      else if (s & UPS_PORT_ENABLED)
        code = USB_PORT_ENABLED;
      else if (s & UPS_SUSPEND)
        code = USB_PORT_SUSPENDED;
      else if (s & UPS_PORT_POWER)
        code = USB_PORT_POWERED;
      else
        code = USB_PORT_DISABLED;
      di->udi_ports[i] = code;
    }
    // This is the hub's full count, which can exceed the USB_DEVINFO_PORTS entries filled above.
    di->udi_nports = static_cast<uint32_t>(nports);
  }
}

void usb_delay_ms(struct usbd_bus_rec *bus, u_int ms) {
  // Sleeping is not possible during early boot or while the controller is polled, so the time is
  // spent spinning: 200 ms becomes 201000 microseconds.
  if (cold || bus->use_polling) {
    DELAY(static_cast<int>((ms + 1) * 1000));
    return;
  }
  // The address of a local serves as a channel nobody wakes, so the sleep lasts until its timeout.
  // Ticks are rounded up, plus one for the tick already running: 200 ms at hz 100 is (20000 + 999)
  // / 1000 + 1 = 21.
  int chan;
  (void)tsleep(&chan, PRIBIO, "usbdly", static_cast<int>((ms * hz + 999) / 1000 + 1));
}

void usbd_delay_ms(struct usbd_dev_rec *dev, u_int ms) { usb_delay_ms(dev->bus, ms); }

}  // extern "C"
