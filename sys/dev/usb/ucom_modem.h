#pragma once
// What the USB serial-port driver offers the components that take a port
// over: operation records by port type, kept in the driver's list, and the
// table of ports 0 to 4 with the component that owns each.
// interim: the USB serial-port driver is not built; only the record list,
// the port table and a port's state that the owner reads are here.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct cdev;
struct tty;

#define UCOM_PORTTYPE_MODEM 98
#define UCOM_OPEN_PORTS 5
#define UCOM_MSR_DCD 0x20  // carrier detect in the modem status

// A port's driver state.
struct ucom_softc {
  struct cdev *sc_dev;
  struct tty *sc_tty;
  uint32_t sc_obufsize;  // output buffer size in bytes
  uint32_t sc_port;
};

// Operation record of a port type; slots in this order.
struct ucom_devm {
  uint16_t porttype;
  uint16_t attached;  // ports of this type attached, kept by the driver
  int (*ifd_add)(uint32_t port, struct ucom_softc *sc);
  int (*ifd_delete)(uint32_t port);
  void *spare1;
  int (*close)(ifd_t *ifd);
  int (*readcb)(uint32_t port, const uint8_t *bytes, uint32_t count);
  int (*write)(ifd_t *ifd, const uint8_t *bytes, uint32_t len, uint32_t *accepted);
  int (*call_connect)(uint32_t port, uint8_t msr);
  void *spare2;
  int (*tx_done)(uint32_t port);
  struct ucom_devm *next;
};

struct ucom_open_entry {
  uint16_t porttype;
  uint16_t opened_by_modem;
  struct ucom_softc *sc;
  struct ucom_devm *devm;
};

__BEGIN_DECLS
extern struct ucom_open_entry ucom_open_bitmap[UCOM_OPEN_PORTS];
void register_ucomdev_methods(struct ucom_devm *devm);
struct ucom_devm *get_ucomdev_methods(uint16_t porttype);
// Forgets every record, for tests.
void ucom_interim_reset(void);
__END_DECLS
