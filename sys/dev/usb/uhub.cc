// The hub driver, for the root hub and the hubs below it. Attach powers
// the ports and opens the status-change pipe; a change only asks the bus
// to explore, and exploring (in the bus's event thread) handles port
// errors, disconnects and new devices port by port.

#include "dev/usb/uhub.h"

#include "dev/usb/usb_bus.h"
#include "dev/usb/usb_event.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kobj.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

// Attach allocates one hub record holding the port array, hangs it on the device and only then
// sets sc_running, without which uhub_explore refuses to work. The interrupt callback carries no
// port information onward; uhub_explore asks each port for its own status and change bits and
// recurses into hubs found below. Both a failed attach and a detach end in release_hub, and a null
// hub pointer on the device marks a hub that is not usable. The bus methods find a child device by
// searching the port array and describe it by port and interface.
constexpr int UHD_PWRON_FACTOR = 2;         // ms per unit of bPwrOn2PwrGood
constexpr int USB_EXTRA_POWER_UP_TIME = 20;  // ms
// Probe results are negative priorities, and the one nearest zero wins, so a driver returning more
// than -50 takes the device from this one.
constexpr int UMATCH_HUB = -50;

const char *name_of(struct uhub_softc *sc) { return device_get_nameunit(sc->sc_dev); }

// Runs as the completion of the status-change transfer, so it must not wait: the stall is cleared
// with the asynchronous call. Any other error, such as the cancellation when the pipe is aborted,
// is dropped without asking for an exploration.
void uhub_intr(struct usbd_xfer_rec *, void *addr, usbd_status status) {
  auto *sc = static_cast<struct uhub_softc *>(addr);
  if (status == USBD_STALLED)
    (void)usbd_clear_endpoint_stall_async(sc->sc_ipipe);
  else if (status == USBD_NORMAL_COMPLETION)
    usb_needs_explore(sc->sc_hub);
}

struct usb_attach_arg *attach_arg(device_t self) { return static_cast<struct usb_attach_arg *>(device_get_ivars(self)); }

int uhub_match(device_t self) {
  struct usb_attach_arg *uaa = attach_arg(self);
  // A null interface means the device as a whole is being offered. Hubs are claimed at that level,
  // because attach selects the configuration itself.
  if (uaa->iface == nullptr && uaa->device->ddesc.bDeviceClass == UDCLASS_HUB) return UMATCH_HUB;
  return ENXIO;
}

// Reads the hub descriptor, the port bitmap too for more than 7 ports, at
// most into the copy's 40 bytes.
usbd_status read_hub_descriptor(struct usbd_dev_rec *dev, usb_hub_descriptor_t *hd) {
  usb_device_request_t req;
  req.bmRequestType = UT_READ_CLASS_DEVICE;
  req.bRequest = UR_GET_DESCRIPTOR;
  // A hub at address 0 or 1 is asked with descriptor type 0, one at a higher address with the hub
  // type.
  USETW(req.wValue, dev->address > 1 ? UDESC_HUB << 8 : 0);
  USETW(req.wIndex, 0);
  USETW(req.wLength, USB_HUB_DESCRIPTOR_SIZE);
  usbd_status err = usbd_do_request(dev, &req, hd);
  // Kept aside because the second request overwrites the record, the count included.
  int nports = hd->bNbrPorts;
  if (err == USBD_NORMAL_COMPLETION && nports > 7) {
    // The bitmap starts at bit 1, so the eighth port needs a second byte: 8 ports add (8 + 1) / 8
    // = 1 byte to the base size, 15 ports add 2.
    int len = USB_HUB_DESCRIPTOR_SIZE + (nports + 1) / 8;
    if (len > static_cast<int>(sizeof(*hd))) len = sizeof(*hd);
    USETW(req.wLength, len);
    err = usbd_do_request(dev, &req, hd);
    // The ports counted are the ports the record is made for.
    hd->bNbrPorts = static_cast<uint8_t>(nports);
  }
  return err;
}

// Serves a partly finished attach as well as detach, so each piece is tested before it is given
// back. The pipe goes first, since its callback uses the softc and the device's hub.
void release_hub(struct uhub_softc *sc, struct usbd_dev_rec *dev) {
  if (sc->sc_ipipe != nullptr) {
    (void)usbd_abort_pipe(sc->sc_ipipe);
    (void)usbd_close_pipe(sc->sc_ipipe);
    sc->sc_ipipe = nullptr;
  }
  if (dev->hub != nullptr) {
    // The translators are one allocation starting at the first port's pointer, whether the ports
    // share one or have one each, so this single free covers them all. The ports themselves live
    // in the hub's allocation and need no free of their own.
    if (dev->hub->ports != nullptr && dev->hub->ports[0].tt != nullptr) free(dev->hub->ports[0].tt, M_USBDEV);
    free(dev->hub, M_USBDEV);
  }
  dev->hub = nullptr;
}

int uhub_attach(device_t self) {
  auto *sc = static_cast<struct uhub_softc *>(device_get_softc(self));
  struct usb_attach_arg *uaa = attach_arg(self);
  struct usbd_dev_rec *dev = uaa->device;
  sc->sc_hub = dev;
  sc->sc_dev = self;
  // Cleared before the first jump to bad, because release_hub takes a non-null pipe as one that is
  // open.
  sc->sc_ipipe = nullptr;
  sc->sc_running = 0;

  auto *devinfo = static_cast<char *>(malloc(USB_DEVINFO_LEN, M_TEMP, M_WAITOK));
  usbd_devinfo(dev, 1, devinfo);
  device_set_desc_copy(self, devinfo);
  printf("%s: %s\n", name_of(sc), devinfo);
  free(devinfo, M_TEMP);
  const int proto = dev->ddesc.bDeviceProtocol;
  if (dev->depth > 0 && proto != 0)
    printf("%s: %s transaction translator%s\n", name_of(sc), proto == 1 ? "single" : "multiple",
           proto == 1 ? "" : "s");

  usb_hub_descriptor_t hubdesc;
  struct usbd_iface_rec *iface;
  usb_endpoint_descriptor_t *ed;
  int nports, removable = 0, pwrdly;
  struct usbd_hub_rec *hub;
  struct usbd_tt_rec *tts = nullptr;
  usbd_status err = usbd_set_config_index(dev, 0, 1);
  if (err != USBD_NORMAL_COMPLETION) goto bad;
  // The same limit is tested again in uhub_explore, which keeps the recursion through nested hubs
  // bounded.
  if (dev->depth > USB_HUB_MAX_DEPTH) {
    printf("%s: hub depth (%d) exceeded, hub ignored\n", name_of(sc), USB_HUB_MAX_DEPTH);
    goto bad;
  }
  memset(&hubdesc, 0, sizeof(hubdesc));
  if (read_hub_descriptor(dev, &hubdesc) != USBD_NORMAL_COMPLETION) goto bad;
  nports = hubdesc.bNbrPorts;
  // Ports are numbered from 1 in requests and in the descriptor's bitmap, but from 0 in the ports
  // array.
  for (int port = 1; port <= nports; port++)
    if (!UHD_NOT_REMOV(&hubdesc, port)) removable++;
  printf("%s: %d port%s with %d removable, %s powered\n", name_of(sc), nports, nports != 1 ? "s" : "", removable,
         dev->self_powered ? "self" : "bus");
  // Must precede the allocation: release_hub reads ports[0], which would not exist for an empty
  // hub.
  if (nports == 0) {
    printf("%s: no ports, hub ignored\n", name_of(sc));
    goto bad;
  }
  // One block holds the hub record and, right behind it, its ports. The zero fill matters on early
  // failures: release_hub then finds ports[0].tt null and frees only the block.
  hub = static_cast<struct usbd_hub_rec *>(
      malloc(sizeof(struct usbd_hub_rec) + nports * sizeof(struct usbd_port_rec), M_USBDEV, M_NOWAIT | M_ZERO));
  if (hub == nullptr) goto bad;
  // Hung on the device at once, so that each later jump to bad lets release_hub find and free it.
  dev->hub = hub;
  hub->hubsoftc = sc;
  hub->explore = uhub_explore;
  hub->hubdesc = hubdesc;
  hub->ports = reinterpret_cast<struct usbd_port_rec *>(hub + 1);

  // A hub without its own supply cannot pass on enough power for a second such hub. A power source
  // without a parent is the top of the tree and is accepted.
  if (!dev->self_powered && dev->powersrc->parent != nullptr && !dev->powersrc->parent->self_powered) {
    printf("%s: bus powered hub connected to bus powered hub, ignored\n", name_of(sc));
    goto bad;
  }
  if (usbd_device2interface_handle(dev, 0, &iface) != USBD_NORMAL_COMPLETION) {
    printf("%s: no interface handle\n", name_of(sc));
    goto bad;
  }
  // The first endpoint of interface 0 is taken as the status-change endpoint; its type is checked
  // below before it is opened as an interrupt pipe.
  ed = usbd_interface2endpoint_descriptor(iface, 0);
  if (ed == nullptr) {
    printf("%s: no endpoint descriptor\n", name_of(sc));
    goto bad;
  }
  if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_INTERRUPT) {
    printf("%s: bad interrupt endpoint\n", name_of(sc));
    goto bad;
  }
  if (usbd_open_pipe_intr(iface, ed->bEndpointAddress, USBD_SHORT_XFER_OK, &sc->sc_ipipe, sc, sc->sc_status,
                          sizeof(sc->sc_status), uhub_intr, UHUB_INTR_INTERVAL) != USBD_NORMAL_COMPLETION) {
    // A failed open must leave null here, or release_hub would abort and close a pipe that was
    // never opened.
    sc->sc_ipipe = nullptr;
    printf("%s: cannot open interrupt pipe\n", name_of(sc));
    goto bad;
  }
  usbd_delay_ms(dev, 200);
  usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, self);

  // Only a hub running at high speed translates for slower devices. For other hubs tts stays null
  // and so does each port's tt.
  if (dev->speed == USB_SPEED_HIGH) {
    // One translator for all ports, or one per port.
    int ntt = proto == 1 ? 1 : nports;
    tts = static_cast<struct usbd_tt_rec *>(malloc(ntt * sizeof(struct usbd_tt_rec), M_USBDEV, M_NOWAIT));
    if (tts == nullptr) goto bad;
    for (int i = 0; i < ntt; i++) tts[i].hub = hub;
  }
  for (int p = 0; p < nports; p++) {
    struct usbd_port_rec *up = &hub->ports[p];
    up->device = nullptr;
    up->parent = dev;
    up->portno = static_cast<uint8_t>(p + 1);
    up->power = dev->self_powered ? USB_MAX_POWER : USB_MIN_POWER;
    up->restartcnt = 0;
    // With 4 ports, protocol 1 gives all four the address of tts[0]; another protocol gives port 3
    // (p = 2) its own tts[2].
    up->tt = tts == nullptr ? nullptr : proto == 1 ? &tts[0] : &tts[p];
  }
  // The descriptor counts in 2 ms units: a value of 50 gives 50 * 2 + 20 = 120 ms. The wait
  // follows each port, so 4 such ports take 480 ms.
  pwrdly = hub->hubdesc.bPwrOn2PwrGood * UHD_PWRON_FACTOR + USB_EXTRA_POWER_UP_TIME;
  for (int port = 1; port <= nports; port++) {
    err = usbd_set_port_feature(dev, port, UHF_PORT_POWER);
    // A port that cannot be powered is reported and passed over; the hub still attaches for the
    // sake of the others.
    if (err != USBD_NORMAL_COMPLETION)
      printf("%s: port %d power on failed, %s\n", name_of(sc), port, usbd_errstr(err));
    usbd_delay_ms(dev, pwrdly);
  }
  // Set last, when ports and translators are filled in: until then uhub_explore returns
  // USBD_NOT_STARTED.
  sc->sc_running = 1;
  return 0;
bad:
  release_hub(sc, dev);
  return ENXIO;
}

int uhub_detach(device_t self) {
  auto *sc = static_cast<struct uhub_softc *>(device_get_softc(self));
  struct usbd_hub_rec *hub = sc->sc_hub->hub;
  // Nothing is attached to take down: a failed attach has already cleared the pointer. Past this
  // test the attach had succeeded, so the pipe is known to be open.
  if (hub == nullptr) return 0;
  (void)usbd_abort_pipe(sc->sc_ipipe);
  (void)usbd_close_pipe(sc->sc_ipipe);
  sc->sc_ipipe = nullptr;
  // The children go while the port records still exist, since usb_disconnect_port works on them;
  // release_hub frees the records afterwards.
  for (int port = 0; port < hub->hubdesc.bNbrPorts; port++)
    if (hub->ports[port].device != nullptr) usb_disconnect_port(&hub->ports[port], self);
  usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_hub, self);
  release_hub(sc, sc->sc_hub);
  return 0;
}

// The port whose device lists the child, and the child's place there.
// Every caller (the bus's event thread, sysctl) holds Giant, which keeps
// the ports still.
struct usbd_dev_rec *find_child(struct uhub_softc *sc, device_t child, int *port, int *idx) {
  struct usbd_hub_rec *hub = sc->sc_hub->hub;
  if (hub == nullptr) return nullptr;
  for (int p = 0; p < hub->hubdesc.bNbrPorts; p++) {
    struct usbd_dev_rec *dev = hub->ports[p].device;
    // subdevs ends with a null entry and can itself be null for a device without children.
    for (int i = 0; dev != nullptr && dev->subdevs != nullptr && dev->subdevs[i] != nullptr; i++) {
      if (dev->subdevs[i] == child) {
        *port = p;
        *idx = i;
        return dev;
      }
    }
  }
  return nullptr;
}

// The port printed is the array index, counted from 0: a device on the port that the driver's
// messages call 1 reads "port=0". The interface is added only when the device was attached
// interface by interface; ifacenums runs parallel to subdevs, so one index serves both.
int uhub_child_location_str(device_t cbdev, device_t child, char *buf, size_t buflen) {
  auto *sc = static_cast<struct uhub_softc *>(device_get_softc(cbdev));
  int port, i;
  struct usbd_dev_rec *dev = find_child(sc, child, &port, &i);
  if (dev == nullptr)
    buf[0] = '\0';
  else if (dev->ifacenums == nullptr)
    snprintf(buf, buflen, "port=%i", port);
  else
    snprintf(buf, buflen, "port=%i interface=%i", port, dev->ifacenums[i]);
  return 0;
}

int uhub_child_pnpinfo_str(device_t cbdev, device_t child, char *buf, size_t buflen) {
  auto *sc = static_cast<struct uhub_softc *>(device_get_softc(cbdev));
  int port, i;
  struct usbd_dev_rec *dev = find_child(sc, child, &port, &i);
  if (dev == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  char serial[USB_MAX_STRING_LEN];
  (void)usbd_get_string(dev, dev->ddesc.iSerialNumber, serial);
  int n = snprintf(buf, buflen,
                   "vendor=0x%04x product=0x%04x devclass=0x%02x devsubclass=0x%02x release=0x%04x sernum=\"%s\"",
                   UGETW(dev->ddesc.idVendor), UGETW(dev->ddesc.idProduct), dev->ddesc.bDeviceClass,
                   dev->ddesc.bDeviceSubClass, UGETW(dev->ddesc.bcdDevice), serial);
  // snprintf returns the length it wanted, which can exceed the buffer. With buflen 64 and n 90,
  // buflen - n would wrap to a huge size, so nothing is appended to the already cut text.
  if (dev->ifacenums != nullptr && n >= 0 && static_cast<size_t>(n) < buflen) {
    // Two steps: the child's place gives an interface number, and that number indexes the device's
    // interfaces.
    usb_interface_descriptor_t *id = dev->ifaces[dev->ifacenums[i]].idesc;
    snprintf(buf + n, buflen - n, " intclass=0x%02x intsubclass=0x%02x", id->bInterfaceClass,
             id->bInterfaceSubClass);
  }
  return 0;
}

const kobj_method_entry uhub_methods[] = {
    KOBJMETHOD(device_probe, uhub_match),
    KOBJMETHOD(device_attach, uhub_attach),
    KOBJMETHOD(device_detach, uhub_detach),
    KOBJMETHOD(bus_child_pnpinfo_str, uhub_child_pnpinfo_str),
    KOBJMETHOD(bus_child_location_str, uhub_child_location_str),
    KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD_END,
};

const kobj_method_entry uhubroot_methods[] = {
    KOBJMETHOD(bus_child_location_str, uhub_child_location_str),
    KOBJMETHOD(bus_child_pnpinfo_str, uhub_child_pnpinfo_str),
    KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
    KOBJMETHOD(device_probe, uhub_match),
    KOBJMETHOD(device_attach, uhub_attach),
    KOBJMETHOD(device_detach, uhub_detach),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD_END,
};

devclass_t uhub_devclass, uhubroot_devclass;

}  // namespace

DEFINE_CLASS_0(uhub, uhub_driver, uhub_methods, sizeof(struct uhub_softc));
// Both classes carry the name uhub, so drivers registered on uhub can attach below the root hub
// and below external hubs alike.
DEFINE_CLASS_0(uhub, uhubroot_driver, uhubroot_methods, sizeof(struct uhub_softc));
DRIVER_MODULE(uhub, usb, uhubroot_driver, uhubroot_devclass, usbd_driver_load, nullptr);
// The hub driver is registered on its own bus name, which is what lets a hub hang below another
// hub.
DRIVER_MODULE(uhub, uhub, uhub_driver, uhub_devclass, usbd_driver_load, nullptr);

// Handles each port in turn: acknowledge an enable change, decide whether the device must go,
// remove it, then reset the port and bring up what is connected now. A failure on one port moves
// on to the next. Needs dev->hub to be set, which the recursive calls check first.
extern "C" usbd_status uhub_explore(struct usbd_dev_rec *dev) {
  struct usbd_hub_rec *hub = dev->hub;
  auto *sc = static_cast<struct uhub_softc *>(hub->hubsoftc);
  if (!sc->sc_running) return USBD_NOT_STARTED;
  if (dev->depth > USB_HUB_MAX_DEPTH) return USBD_TOO_DEEP;
  for (int port = 1; port <= hub->hubdesc.bNbrPorts; port++) {
    struct usbd_port_rec *up = &hub->ports[port - 1];
    if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION) continue;
    uint16_t status = UGETW(up->status.wPortStatus), change = UGETW(up->status.wPortChange);
    // Set when a port error is to be treated like an unplug followed by a new connection, though
    // no connect change was reported.
    bool disconnect = false;
    if (change & UPS_C_PORT_ENABLED) {
      (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_ENABLE);
      if (change & UPS_C_CONNECT_STATUS) {
        // The connect change below covers it.
      } else if (status & UPS_PORT_ENABLED) {
        printf("%s: illegal enable change, port %d\n", name_of(sc), port);
      } else {
        if (up->restartcnt) printf("%s: port error, restarting port %d\n", name_of(sc), port);
        // The count is tested before it is raised: errors one to five find 0 to 4 and restart the
        // port, the sixth finds 5 and gives up. A device that comes up successfully sets the count
        // back to 0.
        if (up->restartcnt++ < USBD_RESTART_MAX)
          disconnect = true;
        else
          printf("%s: port error, giving up port %d\n", name_of(sc), port);
      }
    }
    if (!disconnect) {
      if (!(change & UPS_C_CONNECT_STATUS)) {
        // Nothing happened on this port itself, but the device may be a hub with changes of its
        // own, so the exploration goes down the tree.
        if (up->device != nullptr && up->device->hub != nullptr) (void)up->device->hub->explore(up->device);
        continue;
      }
      (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
    }
    // The old device goes even if something is connected now: the change may hide a quick swap,
    // and the new device has to be set up from the start.
    if (up->device != nullptr) {
      usb_disconnect_port(up, sc->sc_dev);
      (void)usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
    }
    // Still the status read at the top of the loop; an empty port is finished once its old device
    // is gone.
    if (!(status & UPS_CURRENT_CONNECT_STATUS)) continue;
    if (!(status & UPS_PORT_POWER)) printf("%s: strange, connected port %d has no power\n", name_of(sc), port);
    usbd_delay_ms(dev, USB_PORT_POWERUP_DELAY);
    if (usbd_reset_port(dev, port, &up->status) != USBD_NORMAL_COMPLETION) {
      printf("%s: port %d reset failed\n", name_of(sc), port);
      continue;
    }
    // Read again because the reset settles the speed, and because the device may have been pulled
    // out during the wait.
    if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION) continue;
    status = UGETW(up->status.wPortStatus);
    if (!(status & UPS_CURRENT_CONNECT_STATUS)) continue;
    // Neither bit set means full speed; the high-speed bit is looked at first.
    int speed = (status & UPS_HIGH_SPEED) ? USB_SPEED_HIGH : (status & UPS_LOW_SPEED) ? USB_SPEED_LOW : USB_SPEED_FULL;
    usbd_status err = usbd_new_device(sc->sc_dev, dev->bus, dev->depth + 1, speed, port, up);
    // A device that failed setup may still answer at the default address, so its port is disabled
    // to keep it from disturbing the next new device.
    if (err != USBD_NORMAL_COMPLETION) {
      printf("%s: device problem (%s), disabling port %d\n", name_of(sc), usbd_errstr(err), port);
      (void)usbd_clear_port_feature(dev, port, UHF_PORT_ENABLE);
    } else {
      up->restartcnt = 0;
      // A new hub may already have devices plugged in, so it is explored at once, without waiting
      // for a change report.
      if (up->device->hub != nullptr) (void)up->device->hub->explore(up->device);
    }
  }
  return USBD_NORMAL_COMPLETION;
}
