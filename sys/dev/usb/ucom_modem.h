#pragma once
// What the USB serial ports offer the components that take a port over:
// method records by port type, kept in the registry's list, and the slots
// of units 0 to 4 with their type and the record that claimed each.

#include "dev/usb/ucom.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct cdev;
struct tty;

#define UCOM_PORTTYPE_MODEM 98
#define UCOM_PORTTYPE_MAX 125
#define UCOM_OPEN_PORTS 5
#define UCOM_MSR_DCD SER_DCD  // carrier detect in the modem status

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

// 44 bytes where pointers are 32 bits wide.
static_assert(sizeof(void *) != 4 || sizeof(struct ucom_devm) == 44);

struct ucom_open_entry {
  uint16_t porttype;
  uint16_t opened_by_modem;
  struct ucom_softc *sc;
  struct ucom_devm *devm;
};

__BEGIN_DECLS
extern struct ucom_open_entry ucom_open_bitmap[UCOM_OPEN_PORTS];
extern struct ucom_devm *ucom_devm_list_head;
// Puts the record at the head of the list; a NULL record, a port type
// above UCOM_PORTTYPE_MAX or one already registered is logged and refused.
void register_ucomdev_methods(struct ucom_devm *devm);
// Calls ifd_delete for every slot of the record's type, then unlinks it.
void unregister_ucomdev_methods(struct ucom_devm *devm);
// Offers every slot of that type to the type's record (ifd_add).
void ucomdev_attach_all(uint16_t porttype);
struct ucom_devm *get_ucomdev_methods(uint16_t porttype);
// The record that claimed serial unit `unit`, or NULL.
struct ucom_devm *get_uport_dev_methods(uint32_t unit);
// Forgets every record and slot, for tests.
void ucom_devm_reset(void);
__END_DECLS
