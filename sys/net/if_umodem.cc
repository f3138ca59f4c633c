// USB modem ports. The serial-port driver calls the record below for a
// port of type 98; the glue creates the port's modem device, takes the
// port from the terminal layer and relays the port's events to the modem.
// The first write opens the port's device for writing through the
// driver's own open routine, which stays reachable while modems exist.

#include "net/if_umodem.h"

#include "net/if_modem.h"
#include "net/if_tree.h"
#include "netrtsock/rtsock_opaque.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"

struct ucom_devm usb_modem_methods = {
    UCOM_PORTTYPE_MODEM, 0,       umodem_ifd_add, umodem_ifd_delete, nullptr, umodem_close,
    umodem_readcb,       umodem_write, umodem_call_connect, nullptr, umodem_tx_done, nullptr};
d_open_t *saved_ucom_open;
uint8_t ucom_open_refcnt;

namespace {

constexpr uint32_t kClocal = 0x8000;
constexpr int kIoKernelWrite = 0x80;
const struct modem_port_ops port_ops = {umodem_write, &usb_modem_methods.attached};

// The modem device of a port, or NULL with the caller's message.
ifd_t *port_device(uint32_t port, const char *fn, const char *missing) {
  ifd_t *ifd = nullptr;
  if (usb_modem_methods.attached >= 2) {
    kern_log(LOG_CRIT, "%s: Exceeded max usb modem count on port =%u\n", fn, port);
  } else {
    char name[IFD_NAMELEN];
    snprintf(name, sizeof name, "umd%u", port);
    ifd = ifd_find(name, static_cast<unsigned>(strlen(name)));
  }
  if (ifd == nullptr || modem_softc_of(ifd) == nullptr) {
    kern_log(LOG_CRIT, missing, fn, port);
    return nullptr;
  }
  return ifd;
}

struct ucom_softc *port_state(ifd_t *ifd) {
  struct modem_softc *m = modem_softc_of(ifd);
  return m != nullptr ? static_cast<struct ucom_softc *>(m->port_handle) : nullptr;
}

}  // namespace

extern "C" {

void if_register_umodem_methods(void) {
  (void)rts_async_opaque_kernel_handler_register(MODEM_ASYNC_OPAQUE_TYPE, modem_rts_async_opaque_handler);
  register_ucomdev_methods(&usb_modem_methods);
}

int ucom_nonumodem_open(struct cdev *dev, int oflags, int devtype, struct thread *td) {
  if (saved_ucom_open == nullptr) return ENXIO;
  return saved_ucom_open(dev, oflags, devtype, td);
}

int umodem_ifd_add(uint32_t port, struct ucom_softc *sc) {
  if (sc == nullptr) {
    kern_log(LOG_CRIT, "%s: called with softc = NULL, port=%u\n", "umodem_ifd_add", port);
    return EINVAL;
  }
  if (sc->sc_dev == nullptr) {
    kern_log(LOG_CRIT, "%s: called with sc->dev = NULL, port=%u\n", "umodem_ifd_add", port);
    return EINVAL;
  }
  struct ucom_devm *devm = get_ucomdev_methods(UCOM_PORTTYPE_MODEM);
  if (devm == nullptr) {
    kern_log(LOG_CRIT, "%s: NULL device methods!! \n", "umodem_ifd_add");
    return EINVAL;
  }
  if (int e = modem_ifd_add(UCOM_PORTTYPE_MODEM, port, sc, &port_ops); e != 0) return e;
  struct cdevsw *sw = sc->sc_dev->si_devsw;
  if (sw == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL cdevsw ptr, port %d\n", "umodem_ifd_add", static_cast<int>(port));
    return EINVAL;
  }
  if (ucom_open_refcnt == 0) {
    saved_ucom_open = sw->d_open;
    sw->d_open = ucom_nonumodem_open;
  }
  if (port < UCOM_OPEN_PORTS) {
    ucom_open_bitmap[port].opened_by_modem = 1;
    ucom_open_bitmap[port].devm = devm;
  }
  ucom_open_refcnt++;
  return 0;
}

int umodem_ifd_delete(uint32_t port) {
  ifd_t *ifd = port_device(port, "umodem_ifd_delete", "%s: delete attempted with bad port number %u\n");
  if (ifd == nullptr) return EINVAL;
  struct ucom_softc *sc = port_state(ifd);
  char name[IFD_NAMELEN];
  strlcpy(name, ifd->ifd_name, sizeof name);
  modem_ifd_delete(ifd);
  if (sc == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL softc, ifd (%s)\n", "umodem_ifd_delete", name);
    return EINVAL;
  }
  if (sc->sc_dev == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL device ptr, ifd (%s), port=%u\n", "umodem_ifd_delete", name, port);
    return EINVAL;
  }
  struct cdevsw *sw = sc->sc_dev->si_devsw;
  if (sw == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL cdevsw ptr, ifd (%s)\n", "umodem_ifd_delete", name);
    return EINVAL;
  }
  if (port < UCOM_OPEN_PORTS) {
    ucom_open_bitmap[port].opened_by_modem = 0;
    ucom_open_bitmap[port].devm = nullptr;
  }
  if (ucom_open_refcnt > 0 && --ucom_open_refcnt == 0) {
    sw->d_open = saved_ucom_open;
    saved_ucom_open = nullptr;
  }
  return 0;
}

int umodem_readcb(uint32_t port, const uint8_t *bytes, uint32_t count) {
  ifd_t *ifd = port_device(port, "umodem_readcb", "%s: pkts received on bad port number %u\n");
  if (ifd == nullptr) return EINVAL;
  modem_input(ifd, bytes, count);
  return 0;
}

int umodem_tx_done(uint32_t port) {
  ifd_t *ifd = port_device(port, "umodem_tx_done", "%s: called with bad port number %u\n");
  if (ifd == nullptr) return EINVAL;
  modem_tx_done(ifd);
  return 0;
}

int umodem_call_connect(uint32_t port, uint8_t msr) {
  ifd_t *ifd = port_device(port, "umodem_call_connect", "%s: ifd not found for the port=%u\n");
  if (ifd == nullptr) return EINVAL;
  return modem_call_connect(ifd, (msr & UCOM_MSR_DCD) != 0);
}

int umodem_write(ifd_t *ifd, const uint8_t *bytes, uint32_t len, uint32_t *accepted) {
  *accepted = 0;
  struct modem_softc *m = modem_softc_of(ifd);
  struct ucom_softc *sc = port_state(ifd);
  const char *name = ifd != nullptr ? ifd->ifd_name : "";
  if (sc == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL softc, ifd (%s)\n", "umodem_write", name);
    return EINVAL;
  }
  if (sc->sc_dev == nullptr) {
    kern_log(LOG_CRIT, "%s: called with sc->dev = NULL, ifd (%s)\n", "umodem_write", name);
    return EINVAL;
  }
  if (!m->opened) {
    if (m->port >= UCOM_OPEN_PORTS || !ucom_open_bitmap[m->port].opened_by_modem) return 0;
    if (saved_ucom_open == nullptr) {
      kern_log(LOG_CRIT, "%s: NULL saved d_open; ifd (%s)\n", "umodem_write", name);
      return ENXIO;
    }
    int e;
    {
      mtx_guard g(&Giant);
      // The port's device is its dial-in one, whose first open takes the
      // initial dial-in settings: without CLOCAL there it would wait for a
      // carrier that only a call brings.
      if (struct tty *tp = sc->sc_tty) {
        tp->t_termios.c_cflag |= kClocal;
        tp->t_init_in.c_cflag |= kClocal;
      }
      e = saved_ucom_open(sc->sc_dev, FWRITE, 0, nullptr);
    }
    if (e != 0) return e;
    m->opened = 1;
  }
  struct cdevsw *sw = sc->sc_dev->si_devsw;
  if (sw == nullptr || sw->d_write == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL cdevsw ptr, ifd (%s)\n", "umodem_write", name);
    return EINVAL;
  }
  const uint32_t n = len < sc->sc_obufsize ? len : sc->sc_obufsize;
  struct iovec iov = {const_cast<uint8_t *>(bytes), n};
  struct uio uio = {&iov, 1, 0, static_cast<int32_t>(n), SEG_SYS, DIR_WRITE, nullptr};
  *accepted = n;
  return sw->d_write(sc->sc_dev, &uio, kIoKernelWrite);
}

int umodem_close(ifd_t *ifd) {
  struct ucom_softc *sc = port_state(ifd);
  const char *name = ifd != nullptr ? ifd->ifd_name : "";
  if (sc == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL softc, ifd (%s)\n", "umodem_close", name);
    return EINVAL;
  }
  if (sc->sc_dev == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL device ptr, ifd (%s)\n", "umodem_close", name);
    return EINVAL;
  }
  struct cdevsw *sw = sc->sc_dev->si_devsw;
  if (sw == nullptr || sw->d_close == nullptr) {
    kern_log(LOG_CRIT, "%s: called with NULL cdevsw ptr, ifd (%s)\n", "umodem_close", name);
    return EINVAL;
  }
  return sw->d_close(sc->sc_dev, FWRITE, 0, nullptr);
}

}  // extern "C"
