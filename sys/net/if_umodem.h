#pragma once
// USB modems: a port of the USB serial-port driver whose device is a dial
// modem ("umd%u"). While a modem owns the port the terminal layer is
// bypassed: reads, write completions and carrier changes go to the modem.

#include "dev/usb/ucom_modem.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/conf.h"

__BEGIN_DECLS
extern struct ucom_devm usb_modem_methods;
extern d_open_t *saved_ucom_open;
extern uint8_t ucom_open_refcnt;

void if_register_umodem_methods(void);
int umodem_ifd_add(uint32_t port, struct ucom_softc *sc);
int umodem_ifd_delete(uint32_t port);
int umodem_readcb(uint32_t port, const uint8_t *bytes, uint32_t count);
int umodem_tx_done(uint32_t port);
int umodem_call_connect(uint32_t port, uint8_t msr);
int umodem_write(ifd_t *ifd, const uint8_t *bytes, uint32_t len, uint32_t *accepted);
int umodem_close(ifd_t *ifd);
int ucom_nonumodem_open(struct cdev *dev, int oflags, int devtype, struct thread *td);
__END_DECLS
