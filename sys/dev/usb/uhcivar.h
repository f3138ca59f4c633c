#pragma once
// The UHCI controller's registers and the state the driver keeps for it:
// as far as the root hub, reset, run and power need it.

#include "dev/usb/usbdivar.h"
#include "sys/callout.h"
#include "sys/cdefs.h"

// Registers, 16-bit unless noted.
#define UHCI_CMD 0x00
#define UHCI_CMD_RS 0x0001
#define UHCI_CMD_HCRESET 0x0002
#define UHCI_CMD_GRESET 0x0004
#define UHCI_CMD_EGSM 0x0008
#define UHCI_CMD_FGR 0x0010
#define UHCI_CMD_MAXP 0x0080
#define UHCI_STS 0x02
#define UHCI_STS_HCH 0x0020
#define UHCI_STS_ALLINTRS 0x003f
#define UHCI_INTR 0x04
#define UHCI_INTR_ALL 0x000f
#define UHCI_FRNUM 0x06
#define UHCI_FLBASEADDR 0x08  // 32-bit
#define UHCI_SOF 0x0c         // 8-bit
#define UHCI_PORTSC1 0x10
#define UHCI_PORTSC2 0x12

// Port status and control bits.
#define UHCI_PORTSC_CCS 0x0001
#define UHCI_PORTSC_CSC 0x0002
#define UHCI_PORTSC_PE 0x0004
#define UHCI_PORTSC_POEDC 0x0008
#define UHCI_PORTSC_LS 0x0030
#define UHCI_PORTSC_LS_SHIFT 4
#define UHCI_PORTSC_RD 0x0040
#define UHCI_PORTSC_LSDA 0x0100
#define UHCI_PORTSC_PR 0x0200
#define UHCI_PORTSC_OCI 0x0400
#define UHCI_PORTSC_OCIC 0x0800
#define UHCI_PORTSC_SUSP 0x1000
// What a write keeps: the read/write bits, never the change bits.
#define URWMASK(x) ((x) & (UHCI_PORTSC_SUSP | UHCI_PORTSC_PR | UHCI_PORTSC_RD | UHCI_PORTSC_PE))

struct uhci_softc_rec {
  struct usbd_bus_rec sc_bus;  // first: the layers above see the bus
  uintptr_t iot;               // 0: I/O ports; else registers in memory at ioh
  uintptr_t ioh;
  device_t sc_dev;
  uint8_t sc_addr;   // the root hub's address
  uint8_t sc_conf;   // the root hub's configuration
  uint8_t sc_saved_sof;
  uint16_t sc_saved_frnum;
  uint32_t sc_flbase;  // bus address of the frame list
  uint8_t sc_isreset;  // a port reset waits to be reported
  uint8_t sc_suspend;
  uint8_t sc_dying;
  struct usbd_xfer_rec *sc_intr_xfer;  // the root hub's status-change transfer
  int sc_ival;                         // its poll interval in ticks
  struct callout sc_poll_handle;
  char sc_vendor[32];
  uint16_t sc_id_vendor;
};

// Why uhci_power runs.
#define PWR_RESUME 0
#define PWR_SUSPEND 1

__BEGIN_DECLS
extern const struct usbd_pipe_methods uhci_root_ctrl_methods, uhci_root_intr_methods;
extern int usb_want_missed_connections_workaround;

uint16_t uhci_read2(struct uhci_softc_rec *sc, int reg);
void uhci_write2(struct uhci_softc_rec *sc, int reg, uint16_t v);
uint8_t uhci_read1(struct uhci_softc_rec *sc, int reg);
void uhci_write1(struct uhci_softc_rec *sc, int reg, uint8_t v);
void uhci_write4(struct uhci_softc_rec *sc, int reg, uint32_t v);

void uhci_globalreset(struct uhci_softc_rec *sc);
void uhci_reset(struct uhci_softc_rec *sc);
usbd_status uhci_run(struct uhci_softc_rec *sc, int run);
void uhci_power(int why, void *v);
usbd_status uhci_portreset(struct uhci_softc_rec *sc, int index);
int uhci_str(usb_string_descriptor_t *p, int l, const char *s);
void uhci_poll_hub(void *addr);
__END_DECLS
