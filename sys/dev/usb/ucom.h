#pragma once
// The USB serial common layer: a serial driver describes its port (data
// interface, bulk endpoints, buffer sizes, callbacks) and this layer makes
// it a terminal, keeping one input transfer and at most one output
// transfer in flight. A port claimed by a registered port type reports its
// input, carrier and output completion to that type instead.

#include "dev/usb/usbdi.h"
#include "sys/bus.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct cdev;
struct termios;
struct thread;
struct tty;

// Modem signals, in the terminal layer's positions; the modem status byte
// uses the same bits.
#define SER_DTR 0x01
#define SER_RTS 0x02
#define SER_CTS 0x10
#define SER_DCD 0x20
#define SER_RI 0x40
#define SER_DSR 0x80

// What a driver's set callback changes.
#define UCOM_SET_DTR 1
#define UCOM_SET_RTS 2
#define UCOM_SET_BREAK 3

// Port state bits.
#define UCS_RXSTOP 0x01
#define UCS_RTS_IFLOW 0x08

// A serial driver's hooks; each may be absent.
struct ucom_callback_rec {
  void (*get_status)(void *parent, int port, uint8_t *lsr, uint8_t *msr);
  void (*set)(void *parent, int port, int what, int on);
  int (*param)(void *parent, int port, struct termios *t);
  int (*ioctl)(void *parent, int port, u_long cmd, void *data, int flag, struct thread *td);
  int (*open)(void *parent, int port);
  void (*close)(void *parent, int port);
  void (*read)(void *parent, int port, uint8_t **ptr, uint32_t *count);
  void (*write)(void *parent, int port, uint8_t *to, uint8_t *from, uint32_t *count);
};

// A port, filled by its driver before ucom_attach; the driver's own state
// contains it.
struct ucom_softc {
  device_t sc_device;
  struct usbd_dev_rec *sc_udev;
  struct usbd_iface_rec *sc_iface;  // the data interface
  int sc_bulkin_no;                 // bulk-in endpoint address, -1 none
  struct usbd_pipe_rec *sc_bulkin_pipe;
  struct usbd_xfer_rec *sc_ixfer;
  uint8_t *sc_ibuf;
  uint32_t sc_ibufsize;
  uint32_t sc_ibufsizepad;
  int sc_bulkout_no;
  struct usbd_pipe_rec *sc_bulkout_pipe;
  struct usbd_xfer_rec *sc_oxfer;
  uint8_t *sc_obuf;
  uint32_t sc_obufsize;  // output buffer size in bytes
  uint32_t sc_opkthdrlen;  // leading bytes of the output buffer that are not terminal data
  const struct ucom_callback_rec *sc_callback;
  void *sc_parent;
  int sc_port;  // second argument of the callbacks; -1 with one port
  struct tty *sc_tty;
  struct cdev *sc_dev;  // the terminal's dial-in node
  int sc_state;
  int sc_poll;  // open: carrier changes are reported
  uint8_t sc_lsr;
  uint8_t sc_msr;
  uint8_t sc_mcr;
  uint8_t sc_dying;
};

__BEGIN_DECLS
int ucom_attach(struct ucom_softc *sc);
int ucom_detach(struct ucom_softc *sc);
// The driver's modem status may have changed.
void ucom_status_change(struct ucom_softc *sc);
// Serial unit number of the port (the device unit).
int ucom_unit(struct ucom_softc *sc);
__END_DECLS
