#pragma once
// The serial driver: its port record, the state the interrupt-driven
// terminal shares with the low-level console and debug-port routines, and
// the entry points of its bus front ends.

#include "sys/bus.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/termios.h"
#include "sys/timetc.h"
#include "sys/types.h"

struct cdev;
struct consdev;
struct rman_resource;
struct tty;

// 16550 registers, offsets from the base.
#define com_data 0  // receive/transmit holding register; divisor low byte with LCR_DLAB
#define com_dlbl 0
#define com_ier 1  // interrupt enable; divisor high byte with LCR_DLAB
#define com_dlbh 1
#define com_iir 2  // interrupt identification (read), FIFO control (write)
#define com_fifo 2
#define com_efr 2  // ST16650A and TI16754: enhanced features, with LCR 0xbf
#define com_lcr 3
#define com_mcr 4
#define com_lsr 5
#define com_msr 6
#define com_scr 7

#define IER_ERXRDY 0x01
#define IER_ETXRDY 0x02
#define IER_ERLS 0x04
#define IER_EMSC 0x08
#define IIR_IMASK 0x0f
#define IIR_NOPEND 0x01
#define IIR_TXRDY 0x02
#define IIR_FIFO_MASK 0xc0
#define FIFO_ENABLE 0x01
#define FIFO_RCV_RST 0x02
#define FIFO_XMT_RST 0x04
#define FIFO_RX_LOW 0x00
#define FIFO_RX_MEDH 0x80
#define FIFO_RX_HIGH 0xc0
#define LCR_DLAB 0x80
#define LCR_SBREAK 0x40
#define LCR_8BITS 0x03
#define MCR_DTR 0x01
#define MCR_RTS 0x02
#define MCR_IENABLE 0x08  // OUT2, the interrupt gate of the PC
#define MCR_LOOPBACK 0x10
#define MCR_PRESCALE 0x80
#define LSR_RXRDY 0x01
#define LSR_OE 0x02
#define LSR_PE 0x04
#define LSR_FE 0x08
#define LSR_BI 0x10
#define LSR_TXRDY 0x20
#define LSR_TSRE 0x40
#define LSR_RCV_MASK 0x1f
#define MSR_CTS 0x10
#define MSR_DSR 0x20
#define MSR_RI 0x40
#define MSR_DCD 0x80
#define MSR_TERI 0x04
#define EFR_EFE 0x10
#define EFR_AUTORTS 0x40
#define EFR_AUTOCTS 0x80

#define DEFAULT_RCLK 1843200

// Device flags of the hints.
#define COM_NOFIFO 0x02
#define COM_LOSESOUTINTS 0x08
#define COM_CONSOLE 0x10
#define COM_FORCECONSOLE 0x20
#define COM_LLCONSOLE 0x40
#define COM_DEBUGGER 0x80
#define COM_PPSCTS 0x10000
#define COM_ST16650A 0x20000
#define COM_IIR_TXRDYBUG 0x80000
#define COM_NOSCR 0x100000
#define COM_TI16754 0x200000
#define COM_FIFOSIZE(flags) (((flags) & 0xff000000) >> 24)

// State bits.
#define CS_CHECKMSR 0x01
#define CS_CTS_OFLOW 0x02
#define CS_ODONE 0x04
#define CS_RTS_IFLOW 0x08
#define CS_ODEVREADY 0x20
#define CS_TTGO 0x40
#define CS_BUSY 0x80
#define CSE_BUSYCHECK 0x01

// Error kinds of the counts.
#define CE_OVERRUN 0
#define CE_INTERRUPT_BUF_OVERFLOW 1
#define CE_TTY_BUF_OVERFLOW 2
#define CE_NTYPES 3

#define LOTS_OF_EVENTS 64  // a modem-status change or an output-done event

struct lbq {
  uint8_t *l_head, *l_tail;
  struct lbq *l_next;
  bool l_queued;
};

// One port.
struct sio_port {
  uint8_t state;       // CS_*
  uint8_t cfcr_image;  // LCR as last written, without LCR_DLAB
  uint8_t extra_state;  // CSE_*
  uint8_t fifo_image;
  bool hasfifo;
  bool loses_outints;
  uint8_t mcr_image;
  bool no_irq;
  bool gone;
  bool poll;
  bool poll_output;
  bool st16650a;
  int unit;
  int flags;
  u_int tx_fifo_size;
  uint8_t last_modem_status;
  uint8_t prev_modem_status;
  // The receive ring: data bytes from ibuf, each one's line status
  // ierroff bytes further on.
  uint8_t *ibuf, *ibufend, *ibufold, *ihighwater, *iptr;
  int ibufsize;
  int ierroff;
  struct lbq obufq;
  struct lbq obufs[2];
  u_int iobase;
  u_int data_port, int_ctl_port, int_id_port, modem_ctl_port, line_status_port, modem_status_port;
  struct tty *tp;
  struct pps_state pps;
  int pps_bit;
  int alt_brk_state;
  u_long bytes_in, bytes_out;
  u_int delta_error_counts[CE_NTYPES];
  u_long error_counts[CE_NTYPES];
  u_long rclk;
  struct rman_resource *irqres;
  struct rman_resource *ioportres;
  int ioportrid;
  void *cookie;
  uint8_t obuf1[256], obuf2[256];
};

// The low-level routines' save area of one access.
struct siocnstate {
  uint8_t dlbl, dlbh, ier, cfcr, mcr;
};

__BEGIN_DECLS
// Shared between the terminal driver and the console routines.
extern struct mtx sio_lock;
extern volatile u_int sio_inited;
extern int comconsole;
extern int siocnunit;
extern u_int siocniobase;
extern u_int siogdbiobase;
extern int comdefaultrate;
extern u_long comdefaultrclk;
extern u_int gdbdefaultrate;
extern int break_to_debugger;
extern int breakpending;
extern int (*rtl_intercept_break)(void);
extern struct consdev sio_consdev;
extern u_int sio_invalid_lsr;

[[nodiscard]] u_int siodivisor(u_long rclk, speed_t speed);
void siocntxwait(u_int iobase);
// Runs the console's break action with the message; the byte is dropped.
void sio_break_action(const char *why);
void handle_deferred_break(void);
// The console's input that the interrupt routine took: the next byte, or
// -1; whether it holds any; and whether the port at the base is the
// interrupt-driven console.
int sio_cn_take(u_int iobase);
bool sio_cn_waiting(u_int iobase);
bool sio_cn_interrupt_driven(u_int iobase);

// Probe and attach for the bus front ends.
int sioprobe(device_t dev, int xrid, u_long rclk, int noprobe);
int sioattach(device_t dev, int xrid, u_long rclk);
int siodetach(device_t dev);
void siointr(void *arg);
void siointr1(struct sio_port *com);
void siopoll(void *arg);
// The periodic timer: lost output interrupts, polled ports, error reports.
void comwakeup(void *arg);
// The port record of a unit, NULL when none attached.
struct sio_port *sio_port_of(int unit);
extern struct kobj_class sio_isa_driver, sio_pci_driver, sio_pccard_driver;
__END_DECLS
