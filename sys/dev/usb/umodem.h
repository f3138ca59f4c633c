#pragma once
// Modems of the communication device class (abstract control model).

#include "dev/usb/ucom.h"
#include "sys/taskqueue.h"

#define UMODEM_IBUFSIZE 64
#define UMODEM_OBUFSIZE 256

// ioctls of the modem port: read (and accept a write of) whether call
// management runs over the data interface.
#define UMODEM_GET_CM_OVER_DATA 0x40045582ul
#define UMODEM_SET_CM_OVER_DATA 0x80045583ul

struct umodem_softc {
  struct ucom_softc sc_ucom;  // first: the serial layer's port
  device_t sc_dev;
  struct usbd_dev_rec *sc_udev;
  int sc_ctl_iface_no;
  int sc_data_iface_no;
  struct usbd_iface_rec *sc_ctl_iface;
  struct usbd_iface_rec *sc_data_iface;
  uint8_t sc_cm_cap;
  uint8_t sc_acm_cap;
  int sc_cm_over_data;
  uint8_t sc_line_state[7];  // the last line coding sent
  uint8_t sc_dtr;            // 0xff until first set
  uint8_t sc_rts;
  int sc_notify_addr;  // -1: none
  struct usbd_pipe_rec *sc_notify_pipe;
  uint8_t sc_notify_buf[24];  // header and data of a notification
  uint8_t sc_lsr;
  uint8_t sc_msr;
  struct task sc_task;
};

__BEGIN_DECLS
int umodem_match(device_t self);
int umodem_attach(device_t self);
int umodem_detach(device_t self);
__END_DECLS
