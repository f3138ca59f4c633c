// The serial driver: every 8250/16450/16550-family port the hints name becomes
// an interrupt-driven terminal "ttyd%r" with its call-out twin "cuad%r". The
// fast interrupt only moves bytes between the UART and the port record; the
// software interrupts hand input up in bursts, report modem-status changes and
// restart output. A periodic timer recovers lost output interrupts, serves
// ports without an interrupt and reports overflows once a second.

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"

#include "machine/atomic.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/icu.h"

#include "dev/sio/siovar.h"

// Each port's sio_port record carries its state from attach to detach. Received bytes go from
// siointr1 into a ring that siopoll empties through sioinput; output goes from the terminal's
// queue into two buffers, which comstart chains and sio_transmit sends. The interrupt side
// announces work by setting a state bit and adding to com_events, and the software side clears the
// bit and subtracts the same amount, so the two must stay in step. sio_lock covers the ring, the
// output chain and the counters. siosetwater returns with that lock held, whether or not it
// succeeds.
MALLOC_DEFINE(M_SIO, "sio", "serial port records and buffers");

struct mtx sio_lock;
// 0 means untouched, 1 that somebody is initialising sio_lock, 2 that the lock is ready.
volatile u_int sio_inited;
u_int sio_invalid_lsr;

namespace {

// The slot index is the test number printed when a probe fails. Slots 3, 5 and 8 are not filled
// in, so they count as passed.
constexpr int kFailureSlots = 10;
constexpr int kFifoRounds = 500;

u_int com_events;  // under sio_lock: +1 per received byte, +LOTS_OF_EVENTS per other event
void *sio_fast_ih, *sio_slow_ih;
int sio_numunits;
// Ticks between two runs of comwakeup; the next counter holds the runs left until errors are
// logged.
int sio_timeout;
int sio_timeouts_until_log;
struct callout_handle sio_timeout_handle;
// Send times of the unit named by siotsunit, with siotso the number filled in. At -1 no unit
// matches and nothing is recorded.
struct timespec siots[8];
int siotso;
int siotsunit = -1;

devclass_t sio_devclass;

// Console input that came in through the interrupt while the console's
// terminal was closed: kept for the console's polled readers (the mount
// root dialogue, a halt) instead of being dropped with the closed
// terminal's input. Under sio_lock; the oldest bytes are kept when full.
uint8_t sio_cnkept[64];
// A circular queue: the next byte goes to (head + count) % 64, so head 60 and count 10 give slot
// 6.
u_int sio_cnkept_head, sio_cnkept_count;
// The port whose ring sioinput is handing up with sio_lock released: its
// ring is not to be touched meanwhile.
struct sio_port *sio_inputting;

const char *const error_desc[CE_NTYPES] = {"silo overflow", "interrupt-level buffer overflow",
                                           "tty-level buffer overflow"};

void comstart(struct tty *tp);
void comstop(struct tty *tp, int rw);
int comparam(struct tty *tp, struct termios *t);
int commodem(struct tty *tp, int sigon, int sigoff);
void combreak(struct tty *tp, int on);
void comclose(struct tty *tp);
int comopen(struct tty *tp, struct cdev *dev);
void siobusycheck(void *arg);
void siosettimeout(void);
void sioinput(struct sio_port *com);

struct sio_port *port_of_tty(struct tty *tp) { return static_cast<struct sio_port *>(tp->t_sc); }

// The software interrupts' bookkeeping, under sio_lock.
void setsofttty() { swi_sched(sio_fast_ih, 0); }

// The lock is initialised once, by whichever front end probes first.
void sio_lock_init() {
  // The compare-and-set lets one caller through to initialise; others spin until the release store
  // of 2 makes the finished mutex visible to them.
  while (sio_inited != 2) {
    if (atomic_cmpset_int(&sio_inited, 0, 1)) {
      mtx_init(&sio_lock, "sio", nullptr, MTX_SPIN | (comconsole != -1 ? MTX_QUIET : 0));
      atomic_store_rel_int(&sio_inited, 2);
    }
  }
}

// The caller must have set the divisor latch bit in the line control register, because these two
// addresses are otherwise the data and interrupt enable registers. Divisor 384 (0x180) is written
// as 0x80 low and 0x01 high.
void sio_write_latch(u_int iobase, u_int divisor) {
  outb(iobase + com_dlbl, static_cast<uint8_t>(divisor & 0xff));
  outb(iobase + com_dlbh, static_cast<uint8_t>(divisor >> 8));
}

// Clearing the pointer makes a second call harmless.
void release_ioport(device_t dev, struct sio_port *com, int rid) {
  if (com->ioportres != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, com->ioportres);
  com->ioportres = nullptr;
}

// The softc is cleared before the free, so that sio_port_of cannot return a freed record.
void free_port(device_t dev, struct sio_port *com) {
  device_set_softc(dev, nullptr);
  free(com, M_SIO);
}

// Sizes the receive ring for about four clock ticks of input at the speed;
// returns with sio_lock held.
int siosetwater(struct sio_port *com, speed_t speed) {
  // Ten bits make a character, and the result is rounded up to a power of two from 128. At 115200
  // bit/s and hz 100 that is 115 characters a tick, 460 in four, and so a ring of 512.
  int cp4ticks = static_cast<int>(speed / 10 / static_cast<u_int>(hz) * 4);
  int ibufsize;
  for (ibufsize = 128; ibufsize < cp4ticks;) ibufsize <<= 1;
  // The size already fits and the ring stays. The lock is still taken, because callers unlock
  // unconditionally.
  if (ibufsize == com->ibufsize) {
    mtx_lock_spin(&sio_lock);
    return 0;
  }
  // One allocation holds two halves, the data bytes and then their line status. On failure the
  // port goes on with its old ring.
  auto *ibuf = static_cast<uint8_t *>(malloc(2 * static_cast<size_t>(ibufsize), M_SIO, M_NOWAIT));
  if (ibuf == nullptr) {
    mtx_lock_spin(&sio_lock);
    return ENOMEM;
  }
  // The current ring is only parked here, since the interrupt may still be storing into it.
  // comparam frees it after the switch; a ring parked earlier goes now.
  if (com->ibufold != nullptr) free(com->ibufold, M_SIO);
  com->ibufold = com->ibuf;
  com->ibufsize = ibufsize;
  struct tty *tp = com->tp;
  if (tp != nullptr) {
    tp->t_ififosize = 2 * ibufsize;
    tp->t_ispeedwat = static_cast<speed_t>(-1);
    tp->t_ospeedwat = static_cast<speed_t>(-1);
  }
  mtx_lock_spin(&sio_lock);
  // Bytes still waiting in the old ring are handed up before the pointers move to the new one.
  if (com->iptr != com->ibuf) sioinput(com);
  com->iptr = com->ibuf = ibuf;
  com->ibufend = ibuf + ibufsize;
  // The status of the byte at ibuf[i] is at ibuf[i + ierroff].
  com->ierroff = ibufsize;
  // Three quarters full, 384 of 512, is where sio_receive drops RTS, leaving room for what the far
  // end still sends.
  com->ihighwater = ibuf + 3 * ibufsize / 4;
  return 0;
}

}  // namespace

// Returns the 16-bit divisor nearest to rclk / (16 * speed), or 0 when the speed cannot be made
// closely enough. With a clock of 1843200, 9600 gives (24 + 1) / 2 = 12, which is exact.
extern "C" u_int siodivisor(u_long rclk, speed_t speed) {
  // Zero would divide by zero below, and the upper bound keeps 8 * speed within 32 bits.
  if (speed == 0 || speed > (~0u - 1) / 8) return 0;
  u_long divisor = (rclk / (8UL * speed) + 1) / 2;
  if (divisor == 0 || divisor >= 65536) return 0;
  u_long actual_speed = rclk / (16UL * divisor);
  // The deviation in tenths of a percent, rounded; up to 3.0 percent either way is accepted. With
  // a clock of 1843200, asking for 100000 gives divisor 1 and a real speed of 115200, an error of
  // 152, and is refused.
  long error = ((static_cast<long>(actual_speed) - static_cast<long>(speed)) * 2000 / static_cast<long>(speed) + 1) / 2;
  if (error < -30 || error > 30) return 0;
  return static_cast<u_int>(divisor);
}

// Returns null before the device class is known, for a unit without a device, and after free_port,
// so callers have to test the result.
extern "C" struct sio_port *sio_port_of(int unit) {
  device_t dev = sio_devclass != nullptr ? devclass_get_device(sio_devclass, unit) : nullptr;
  return dev != nullptr ? static_cast<struct sio_port *>(device_get_softc(dev)) : nullptr;
}

// ---- probe ------------------------------------------------------------------

extern "C" int sioprobe(device_t dev, int xrid, u_long rclk, int noprobe) {
  if (sio_devclass == nullptr) sio_devclass = devclass_find("sio");
  int flags = static_cast<int>(device_get_flags(dev));
  int rid = xrid;
  struct rman_resource *port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, 8, RF_ACTIVE);
  if (port == nullptr) return ENXIO;
  // On success this record stays behind as the softc and sioattach clears and fills it; on failure
  // it is freed before returning.
  auto *com = static_cast<struct sio_port *>(malloc(sizeof(struct sio_port), M_SIO, M_NOWAIT | M_ZERO));
  if (com == nullptr) {
    (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
    return ENOMEM;
  }
  device_set_softc(dev, com);
  com->ioportres = port;
  com->rclk = rclk != 0 ? rclk : DEFAULT_RCLK;
  sio_lock_init();

  if (flags & COM_LLCONSOLE) {
    printf("sio%d: reserved for low-level i/o\n", device_get_unit(dev));
    release_ioport(dev, com, rid);
    free_port(dev, com);
    return ENXIO;
  }

  // The interrupt gate stays open during the tests only when the device
  // has an interrupt to raise.
  uint32_t irq_start = 0, irq_count = 0;
  bool has_irq = bus_get_resource(dev, SYS_RES_IRQ, 0, &irq_start, &irq_count) == 0;
  uint8_t mcr_image = has_irq ? MCR_IENABLE : 0;
  uint8_t failures[kFailureSlots] = {};
  u_int iobase = rman_get_start(port);
  int result = 0;
  // Pending interrupts at four moments: before the test, with transmit-ready raised, after it was
  // acknowledged, and after it was disabled. Only the first two decide anything; the others are
  // for the verbose message.
  int irqmap[4];

  // Held across all the register tests, which share the chip with console output. Each branch
  // below releases it.
  mtx_lock_spin(&sio_lock);
  if (flags & COM_TI16754) {
    // Enhanced functions let MCR's prescaler bit be cleared.
    uint8_t cfcr = inb(iobase + com_lcr);
    // Writing 0xbf to the line control register brings the enhanced register into view. MCR is
    // then changed with the ordinary view restored, and both saved values are put back at the end.
    outb(iobase + com_lcr, 0xbf);
    uint8_t efr = inb(iobase + com_efr);
    outb(iobase + com_efr, efr | EFR_EFE);
    outb(iobase + com_lcr, cfcr == 0xbf ? 0 : cfcr);
    outb(iobase + com_mcr, inb(iobase + com_mcr) & ~MCR_PRESCALE);
    outb(iobase + com_lcr, 0xbf);
    outb(iobase + com_efr, efr);
    outb(iobase + com_lcr, cfcr);
  }
  if (iobase == siocniobase) {
    // The console port keeps its speed, so this only waits out 17 characters of ten bits: at 9600
    // bit/s, 17 * 1000000 / 960 = 17708 microseconds.
    DELAY(17 * 1000000 / (comdefaultrate / 10));
  } else {
    // Time to drain 16 bytes of junk and one more at 9600 bit/s.
    outb(iobase + com_lcr, LCR_DLAB | LCR_8BITS);
    sio_write_latch(iobase, siodivisor(com->rclk, 9600));
    outb(iobase + com_lcr, LCR_8BITS);
    DELAY(17708);
  }
  outb(iobase + com_mcr, mcr_image);
  outb(iobase + com_ier, 0);
  DELAY(1000);
  irqmap[0] = isa_irq_pending();
  // Loopback keeps the test byte off the wire while its transmission raises the transmit-ready
  // interrupt.
  outb(iobase + com_mcr, mcr_image | MCR_LOOPBACK);
  outb(iobase + com_ier, IER_ETXRDY);
  outb(iobase + com_data, 0);
  // Three characters of ten bits, which is 3125 microseconds at 9600 bit/s.
  DELAY(iobase == siocniobase ? 3000000 / (comdefaultrate / 10) : 3125);
  outb(iobase + com_mcr, mcr_image);
  outb(iobase + com_lcr, LCR_8BITS);

  if (noprobe) {
    // The PC Card front end: only tell a chip whose transmit-ready
    // indication is broken.
    uint8_t iir = 0;
    // Reading the identification register acknowledges transmit-ready, so on a working chip the
    // second read no longer shows it. Only that last value is kept.
    for (int i = 0; i < 2; i++) {
      DELAY(10000);
      iir = inb(iobase + com_iir);
    }
    // The indication survived being read. If it goes away once the interrupt is disabled, the chip
    // is usable with the workaround flag; if not, the probe fails.
    if (iir & IIR_TXRDY) {
      outb(iobase + com_ier, 0);
      iir = inb(iobase + com_iir);
      if (iir & IIR_NOPEND) {
        device_set_flags(dev, static_cast<uint32_t>(flags | COM_IIR_TXRDYBUG));
      } else {
        result = ENXIO;
        outb(iobase + com_mcr, 0);
      }
    } else {
      device_set_flags(dev, static_cast<uint32_t>(flags & ~COM_IIR_TXRDYBUG));
    }
    outb(iobase + com_ier, 0);
    outb(iobase + com_lcr, LCR_8BITS);
    mtx_unlock_spin(&sio_lock);
  } else {
    // Each slot takes the difference between the value read and the value expected, so zero means
    // passed.
    failures[0] = static_cast<uint8_t>(inb(iobase + com_lcr) - LCR_8BITS);
    failures[1] = static_cast<uint8_t>(inb(iobase + com_ier) - IER_ETXRDY);
    failures[2] = static_cast<uint8_t>(inb(iobase + com_mcr) - mcr_image);
    DELAY(10000);
    irqmap[1] = isa_irq_pending();
    // The first read has to show transmit-ready, and because it acknowledges it, the read for slot
    // 6 has to show nothing pending.
    failures[4] = static_cast<uint8_t>((inb(iobase + com_iir) & IIR_IMASK) - IIR_TXRDY);
    DELAY(1000);
    irqmap[2] = isa_irq_pending();
    failures[6] = static_cast<uint8_t>((inb(iobase + com_iir) & IIR_IMASK) - IIR_NOPEND);
    outb(iobase + com_ier, 0);
    outb(iobase + com_lcr, LCR_8BITS);  // against bus echo of the IER write
    failures[7] = inb(iobase + com_ier);
    DELAY(1000);
    irqmap[3] = isa_irq_pending();
    failures[9] = static_cast<uint8_t>((inb(iobase + com_iir) & IIR_IMASK) - IIR_NOPEND);
    mtx_unlock_spin(&sio_lock);

    // The interrupts that appeared during the test. With maps 0x01 and 0x11 this is 0x10, which
    // matches a configured irq 4. A mismatch is reported but does not fail the probe.
    int irqs = irqmap[1] & ~irqmap[0];
    if (has_irq && !(irqs & (1 << irq_start))) {
      printf("sio%d: configured irq %ld not in bitmap of probed irqs %#x\n", device_get_unit(dev),
             static_cast<long>(irq_start), irqs);
      printf("sio%d: port may not be enabled\n", device_get_unit(dev));
    }
    if (bootverbose)
      printf("sio%d: irq maps: %#x %#x %#x %#x\n", device_get_unit(dev), irqmap[0], irqmap[1], irqmap[2],
             irqmap[3]);
    for (uint8_t f : failures)
      if (f != 0) {
        // Clearing MCR also closes the interrupt gate of a port that will not be attached.
        outb(iobase + com_mcr, 0);
        result = ENXIO;
        break;
      }
    if (result != 0 && bootverbose) {
      printf("sio%d: probe failed test(s):", device_get_unit(dev));
      for (int i = 0; i < kFailureSlots; i++)
        if (failures[i] != 0) printf(" %d", i);
      printf("\n");
    }
  }
  // sioattach allocates the range again for itself, so the probe gives it back in every case.
  release_ioport(dev, com, rid);
  // The console's port is accepted whatever the tests said, as it is already in use.
  if (iobase == siocniobase) result = 0;
  if (result != 0) free_port(dev, com);
  return result;
}

// ---- attach -----------------------------------------------------------------

namespace {

// Identifies the UART and sets the FIFO sizes; prints the type line.
void sio_identify(device_t dev, struct sio_port *com) {
  u_int iobase = com->iobase;
  int flags = com->flags;
  printf("sio%d: type", com->unit);
  bool responds = true;
  // The original 8250 has no scratch register, so one that does not hold values marks it. Chips
  // flagged as lacking the register skip the test.
  if (!(flags & (COM_IIR_TXRDYBUG | COM_NOSCR))) {
    uint8_t scr = inb(iobase + com_scr);
    // The two patterns are complements, so a bit stuck at either level fails one of them. The
    // register's old content is put back afterwards.
    outb(iobase + com_scr, 0xa5);
    uint8_t scr1 = inb(iobase + com_scr);
    outb(iobase + com_scr, 0x5a);
    uint8_t scr2 = inb(iobase + com_scr);
    outb(iobase + com_scr, scr);
    if (scr1 != 0xa5 || scr2 != 0x5a) {
      printf(" 8250 or not responding");
      responds = false;
    }
  }
  if (responds) {
    // With the FIFO switched on, the top two identification bits tell the chip types apart. Only
    // 0xc0 leads to hasfifo; the other types keep the transmit size of 1 set in sioattach.
    outb(iobase + com_fifo, FIFO_ENABLE | FIFO_RX_HIGH);
    DELAY(100);
    switch (inb(iobase + com_iir) & IIR_FIFO_MASK) {
      case 0x00: printf(" 16450"); break;
      case 0x40: printf(" 16450?"); break;
      case 0x80: printf(" 16550?"); break;
      case 0xc0:
        if (flags & COM_NOFIFO) {
          printf(" 16550A fifo disabled");
          break;
        }
        com->hasfifo = true;
        if (flags & COM_ST16650A) {
          com->st16650a = true;
          com->tx_fifo_size = 32;
          printf(" ST16650A");
        } else if (flags & COM_TI16754) {
          com->tx_fifo_size = 64;
          printf(" TI16754");
        } else {
          com->tx_fifo_size = COM_FIFOSIZE(flags);
          printf(" 16550A");
        }
        // A size of 0 in the flags means the standard 16 bytes, and another value marks a
        // lookalike with that many.
        if (!com->st16650a && !(flags & COM_TI16754)) {
          if (com->tx_fifo_size == 0)
            com->tx_fifo_size = 16;
          else
            printf(" lookalike with %u bytes FIFO", com->tx_fifo_size);
        }
        break;
    }
    // The FIFO stays off until comopen or comparam programs it.
    outb(iobase + com_fifo, 0);
  }
  if (com->unit == comconsole) printf(", console");
  if (flags & COM_IIR_TXRDYBUG) printf(" with a buggy IIR_TXRDY implementation");
  printf("\n");
  (void)dev;
}

}  // namespace

// Turns a probed unit into a terminal. A failed interrupt setup is reported but does not fail the
// attach.
extern "C" int sioattach(device_t dev, int xrid, u_long rclk) {
  int rid = xrid;
  struct rman_resource *port = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0, ~0u, 8, RF_ACTIVE);
  if (port == nullptr) return ENXIO;
  u_int iobase = rman_get_start(port);
  int unit = device_get_unit(dev);
  auto *com = static_cast<struct sio_port *>(device_get_softc(dev));
  int flags = static_cast<int>(device_get_flags(dev));
  // One more than the highest unit attached, which bounds the loops over ports. Gaps in the
  // numbering show up there as null records.
  if (unit >= sio_numunits) sio_numunits = unit + 1;

  // Nothing the probe stored survives this, so the resource, the clock rate and the rest are set
  // again below.
  memset(com, 0, sizeof *com);
  com->unit = unit;
  com->ioportres = port;
  com->ioportrid = rid;
  com->cfcr_image = LCR_8BITS;
  com->loses_outints = (flags & COM_LOSESOUTINTS) != 0;
  uint32_t irq_start = 0, irq_count = 0;
  com->no_irq = bus_get_resource(dev, SYS_RES_IRQ, 0, &irq_start, &irq_count) != 0;
  com->tx_fifo_size = 1;
  com->obufs[0].l_head = com->obuf1;
  com->obufs[1].l_head = com->obuf2;
  com->iobase = iobase;
  com->data_port = iobase + com_data;
  com->int_ctl_port = iobase + com_ier;
  com->int_id_port = iobase + com_iir;
  com->modem_ctl_port = iobase + com_mcr;
  // Read from the chip, so that later changes to single bits keep the interrupt gate as the probe
  // left it.
  com->mcr_image = inb(com->modem_ctl_port);
  com->line_status_port = iobase + com_lsr;
  com->modem_status_port = iobase + com_msr;

  struct tty *tp = com->tp = ttyalloc();
  tp->t_oproc = comstart;
  tp->t_param = comparam;
  tp->t_stop = comstop;
  tp->t_modem = commodem;
  tp->t_break = combreak;
  tp->t_close = comclose;
  tp->t_open = comopen;
  tp->t_sc = com;
  com->rclk = rclk != 0 ? rclk : DEFAULT_RCLK;
  if (unit == comconsole) {
    ttyconsolemode(tp, comdefaultrate);
    sio_consdev.cn_tp = tp;
  }
  // The ring is sized from the terminal's initial speed, so the console's mode is set before this.
  // The unlock comes before the error test because the lock is held in both cases.
  int error = siosetwater(com, tp->t_init_in.c_ispeed);
  mtx_unlock_spin(&sio_lock);
  if (error != 0) {
    if (iobase != siocniobase) (void)bus_release_resource(dev, SYS_RES_IOPORT, rid, port);
    return ENOMEM;
  }

  com->flags = flags;
  sio_identify(dev, com);

  // Registered once, with the first port. Both handles run siopoll, which serves every unit: the
  // terminal one for prompt work, the clock one for bursts of input.
  if (sio_fast_ih == nullptr) {
    (void)swi_add(&tty_ithd, "sio", siopoll, nullptr, SWI_TTY, 0, &sio_fast_ih);
    (void)swi_add(&clk_ithd, "sio", siopoll, nullptr, SWI_CLOCK, 0, &sio_slow_ih);
  }
  com->pps.ppscap = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
  // The pin whose edges are time-stamped is CTS when flagged, and carrier detect otherwise.
  com->pps_bit = (flags & COM_PPSCTS) ? MSR_CTS : MSR_DCD;
  tp->t_pps = &com->pps;
  pps_init(&com->pps);

  rid = 0;
  com->irqres = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_ACTIVE);
  if (com->irqres != nullptr) {
    // A fast handler may be refused, in which case the same routine is installed as an ordinary
    // one.
    int ret = bus_setup_intr(dev, com->irqres, INTR_TYPE_TTY | INTR_FAST, siointr, com, &com->cookie);
    if (ret != 0) {
      ret = bus_setup_intr(dev, com->irqres, INTR_TYPE_TTY, siointr, com, &com->cookie);
      if (ret == 0) device_printf(dev, "unable to activate interrupt in fast mode - using normal mode\n");
    }
    if (ret != 0) device_printf(dev, "could not activate interrupt\n");
    // The console sees a BREAK while its terminal is closed.
    if (ret == 0 && unit == comconsole)
      outb(siocniobase + com_ier, IER_ERXRDY | IER_ERLS | IER_EMSC);
  }
  // %r: the unit in the terminal layer's radix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  (void)ttycreate(tp, nullptr, 0, static_cast<int>(MINOR_CALLOUT), "d%r", unit);
#pragma GCC diagnostic pop
  return 0;
}

extern "C" int siodetach(device_t dev) {
  auto *com = static_cast<struct sio_port *>(device_get_softc(dev));
  if (com == nullptr) {
    device_printf(dev, "NULL com in siounload\n");
    return 0;
  }
  // Set before anything is released: siointr1, siopoll, comwakeup and several terminal hooks test
  // it and leave the port alone.
  com->gone = true;
  if (com->tp != nullptr) ttyfree(com->tp);
  if (com->irqres != nullptr) {
    (void)bus_teardown_intr(dev, com->irqres, com->cookie);
    (void)bus_release_resource(dev, SYS_RES_IRQ, 0, com->irqres);
  }
  if (com->ioportres != nullptr) (void)bus_release_resource(dev, SYS_RES_IOPORT, com->ioportrid, com->ioportres);
  // A speed change can leave a parked ring beside the current one, so both are freed.
  if (com->ibuf != nullptr) free(com->ibuf, M_SIO);
  if (com->ibufold != nullptr) free(com->ibufold, M_SIO);
  free_port(dev, com);
  return 0;
}

// ---- terminal hooks -----------------------------------------------------------

namespace {

int comopen(struct tty *tp, struct cdev *) {
  struct sio_port *com = port_of_tty(tp);
  if (com == nullptr || com->gone) return ENXIO;
  // A port without an interrupt is served from comwakeup, and one that loses output interrupts
  // makes that timer run at the faster rate.
  com->poll = com->no_irq;
  com->poll_output = com->loses_outints;
  if (com->hasfifo) {
    // Some chips keep receiving into their FIFO while it is reset: drain
    // until it stays empty.
    int rounds;
    // Each round resets both FIFOs and looks for received data. If there is some, the FIFO is
    // turned off and one byte read before the next try. After 500 rounds the open fails with EIO.
    for (rounds = 0; rounds < kFifoRounds; rounds++) {
      siocntxwait(com->iobase);
      outb(com->iobase + com_fifo, com->fifo_image | FIFO_RCV_RST | FIFO_XMT_RST);
      DELAY(50);
      if (!(inb(com->line_status_port) & LSR_RXRDY)) break;
      outb(com->iobase + com_fifo, 0);
      DELAY(50);
      (void)inb(com->data_port);
    }
    if (rounds == kFifoRounds) return EIO;
  }
  mtx_lock_spin(&sio_lock);
  (void)inb(com->line_status_port);
  (void)inb(com->data_port);
  // Both copies start from the present state, so signals that changed while the port was closed
  // are not reported as a change.
  com->prev_modem_status = com->last_modem_status = inb(com->modem_status_port);
  // On chips with the transmit-ready bug that interrupt stays off here; sio_transmit enables it
  // only while there is output.
  outb(com->int_ctl_port,
       IER_ERXRDY | IER_ERLS | IER_EMSC | ((com->flags & COM_IIR_TXRDYBUG) ? 0 : IER_ETXRDY));
  mtx_unlock_spin(&sio_lock);
  siosettimeout();
  return 0;
}

void comclose(struct tty *tp) {
  struct sio_port *com = port_of_tty(tp);
  if (com == nullptr) return;
  com->poll = false;
  com->poll_output = false;
  com->cfcr_image &= ~LCR_SBREAK;
  outb(com->iobase + com_lcr, com->cfcr_image);
  // The console keeps its interrupts and its DTR when the terminal is closed, so input can still
  // reach the polled readers.
  if (com->unit != comconsole) {
    outb(com->iobase + com_ier, 0);
    // DTR is dropped if hang-up on close is set, if a call-in port has no carrier and did not
    // start as local, or if the terminal is not marked open.
    if ((tp->t_cflag & HUPCL) ||
        (!tp->t_actout && !(com->prev_modem_status & MSR_DCD) && !(tp->t_init_in.c_cflag & CLOCAL)) ||
        !(tp->t_state & TS_ISOPEN)) {
      (void)commodem(tp, 0, SER_DTR);
      ttydtrwaitstart(tp);
    }
  }
  // Some BIOSes do not find a 16550 whose FIFO is left on.
  if (com->hasfifo) outb(com->iobase + com_fifo, 0);
  tp->t_actout = 0;
  wakeup(&tp->t_actout);
  wakeup(&tp->t_dcdwait);
  siosettimeout();
}

}  // namespace

// ---- the interrupt ------------------------------------------------------------

extern "C" void siointr(void *arg) {
  // siointr1 expects sio_lock to be held; comstart and comwakeup call it under the lock in the
  // same way.
  auto *com = static_cast<struct sio_port *>(arg);
  mtx_lock_spin(&sio_lock);
  siointr1(com);
  mtx_unlock_spin(&sio_lock);
}

namespace {

// One received byte with its line status: what the break sequence, the
// break action and the terminal's error settings make of it. False: dropped.
bool sio_accept_byte(struct sio_port *com, uint8_t line_status, uint8_t *recv_data) {
  struct tty *tp = com->tp;
  // alt_brk_state carries the progress of the match from byte to byte. The byte that completes the
  // sequence is swallowed.
  if (com->unit == comconsole && kdb_alt_break(*recv_data, &com->alt_brk_state) != 0) {
    sio_break_action("Break sequence on console");
    return false;
  }
  if (line_status & (LSR_BI | LSR_FE | LSR_PE)) {
    if (line_status & LSR_BI) {
      if (break_to_debugger && com->unit == comconsole) {
        sio_break_action("Line break on console");
        return false;
      }
      if (tp == nullptr || (tp->t_iflag & IGNBRK)) return false;
    } else if (tp == nullptr || (tp->t_iflag & IGNPAR)) {
      return false;
    }
    // The fast path hands up data without its status, so a bad byte can only be marked by turning
    // it into 0. A parity error is treated this way only if input parity checking is on.
    if ((tp->t_state & TS_CAN_BYPASS_L_RINT) && ((line_status & (LSR_BI | LSR_FE)) || (tp->t_iflag & INPCK)))
      *recv_data = 0;
  }
  return true;
}

// Takes the bytes the UART holds into the ring.
// *sending: it stopped because output can go at once.
uint8_t sio_receive(struct sio_port *com, uint8_t line_status, bool *sending) {
  *sending = false;
  while (line_status & LSR_RCV_MASK) {
    // The status can report a condition without a byte being ready; the data port is then not read
    // and 0 stands in.
    uint8_t recv_data = (line_status & LSR_RXRDY) ? inb(com->data_port) : 0;
    if (sio_accept_byte(com, line_status, &recv_data)) {
      struct tty *tp = com->tp;
      ++com->bytes_in;
      // The hot character schedules the fast software interrupt, so the terminal gets it without
      // waiting for the next burst.
      if (tp != nullptr && tp->t_hotchar != 0 && recv_data == tp->t_hotchar) setsofttty();
      uint8_t *ioptr = com->iptr;
      // The ring does not wrap: iptr climbs to ibufend and returns to the start when the input is
      // handed up. At the end new bytes are counted and dropped, and older ones stay.
      if (ioptr >= com->ibufend) {
        ++com->delta_error_counts[CE_INTERRUPT_BUF_OVERFLOW];
      } else {
        if (tp != nullptr && tp->t_timestamp) {
          struct timeval tv;
          microtime(&tv);
          tp->t_timetv.tv_sec = static_cast<int32_t>(tv.tv_sec);
          tp->t_timetv.tv_usec = static_cast<int32_t>(tv.tv_usec);
        }
        // One event per stored byte, taken off again wherever iptr is moved back.
        ++com_events;
        swi_sched(sio_slow_ih, 0);  // the bytes go up in bursts
        ioptr[0] = recv_data;
        ioptr[com->ierroff] = line_status;
        com->iptr = ++ioptr;
        // Testing for equality drops RTS once, as the mark is reached. sioinput raises it again
        // after emptying the ring.
        if (ioptr == com->ihighwater && (com->state & CS_RTS_IFLOW))
          outb(com->modem_ctl_port, com->mcr_image &= ~MCR_RTS);
        if (line_status & LSR_OE) ++com->delta_error_counts[CE_OVERRUN];
      }
    }
    // A single comparison stands for all three bits being set, which needs them to be the highest
    // bits in state. Receiving pauses here so that the transmitter does not sit idle during long
    // input.
    if ((line_status & LSR_TXRDY) && com->state >= (CS_BUSY | CS_TTGO | CS_ODEVREADY)) {
      *sending = true;
      break;
    }
    line_status = inb(com->line_status_port) & 0x7f;
  }
  return line_status;
}

// Sends what fits of the active span; moves on along the chain.
void sio_transmit(struct sio_port *com, uint8_t *int_ctl_new) {
  uint8_t *ioptr = com->obufq.l_head;
  // The unit being traced sends byte by byte, so that each byte gets its own time stamp. Other
  // ports fill the FIFO: a span of 100 goes out as six loads of 16 and one of 4.
  if (com->tx_fifo_size > 1 && com->unit != siotsunit) {
    u_int ocount = static_cast<u_int>(com->obufq.l_tail - ioptr);
    if (ocount > com->tx_fifo_size) ocount = com->tx_fifo_size;
    com->bytes_out += ocount;
    do
      outb(com->data_port, *ioptr++);
    while (--ocount != 0);
  } else {
    outb(com->data_port, *ioptr++);
    ++com->bytes_out;
    if (com->unit == siotsunit && siotso < static_cast<int>(nitems(siots))) nanouptime(&siots[siotso++]);
  }
  // On chips with the transmit-ready bug the interrupt is kept enabled only while output remains.
  if (com->flags & COM_IIR_TXRDYBUG) *int_ctl_new |= IER_ETXRDY;
  com->obufq.l_head = ioptr;
  if (ioptr >= com->obufq.l_tail) {
    struct lbq *qp = com->obufq.l_next;
    // This gives the buffer back to comstart for refilling. If the other one is queued, it becomes
    // the active span at once, so output goes on without waiting for the software interrupt.
    qp->l_queued = false;
    qp = qp->l_next;
    if (qp != nullptr) {
      com->obufq.l_head = qp->l_head;
      com->obufq.l_tail = qp->l_tail;
      com->obufq.l_next = qp;
    } else {
      // Output is complete.
      if (com->flags & COM_IIR_TXRDYBUG) *int_ctl_new &= ~IER_ETXRDY;
      com->state &= ~CS_BUSY;
    }
    // Raised for each finished buffer, even while the other is being sent, so that siopoll can
    // refill in time. The test keeps it to one event until siopoll has cleared the bit.
    if (!(com->state & CS_ODONE)) {
      com_events += LOTS_OF_EVENTS;
      com->state |= CS_ODONE;
      setsofttty();
    }
  }
}

}  // namespace

// Serves the port until the chip reports nothing pending. It works from the status registers and
// not from the interrupt's cause, so comstart can call it to begin output and comwakeup to poll.
// Needs sio_lock.
extern "C" void siointr1(struct sio_port *com) {
  uint8_t int_ctl = inb(com->int_ctl_port);
  uint8_t int_ctl_new = int_ctl;
  while (!com->gone) {
    // Looked at before the data, because the time stamp is taken in software and work done first
    // would delay it. The edge is found by comparing levels with the last recorded status.
    if (com->pps.ppsparam.mode & (PPS_CAPTUREASSERT | PPS_CAPTURECLEAR)) {
      uint8_t modem_status = inb(com->modem_status_port);
      if ((modem_status ^ com->last_modem_status) & com->pps_bit) {
        pps_capture(&com->pps);
        pps_event(&com->pps, (modem_status & com->pps_bit) ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR);
      }
    }
    uint8_t line_status = inb(com->line_status_port);
    if (line_status == 0xff) {
      // A removed or dead UART.
      sio_invalid_lsr++;
      kern_log(LOG_ERR, "sio: Received unexpected 0xFF in line status reg\n");
      DELAY(1);
      line_status = inb(com->line_status_port);
      // A lasting 0xff has every receive bit set and could keep sio_receive looping, so the port
      // is left alone.
      if (line_status == 0xff) return;
    }
    bool sending = false;
    line_status = sio_receive(com, line_status, &sending);

    // Output that can go now goes before the modem status is looked at.
    uint8_t modem_status = sending ? com->last_modem_status : inb(com->modem_status_port);
    // After sending was chosen above, the old status stands in and no change is seen; a later pass
    // reads the real one.
    if (modem_status != com->last_modem_status) {
      com->last_modem_status = modem_status;
      if (!(com->state & CS_CHECKMSR)) {
        com_events += LOTS_OF_EVENTS;
        com->state |= CS_CHECKMSR;
        setsofttty();
      }
      // The change acts on output here and now, before the transmit test below, so a CTS that has
      // just dropped holds back the next load.
      if (com->state & CS_CTS_OFLOW) {
        if (modem_status & MSR_CTS)
          com->state |= CS_ODEVREADY;
        else
          com->state &= ~CS_ODEVREADY;
      }
    }

    if ((line_status & LSR_TXRDY) && com->state >= (CS_BUSY | CS_TTGO | CS_ODEVREADY)) {
      sio_transmit(com, &int_ctl_new);
      if ((com->flags & COM_IIR_TXRDYBUG) && int_ctl != int_ctl_new) outb(com->int_ctl_port, int_ctl_new);
    }
    if ((inb(com->int_id_port) & IIR_IMASK) == IIR_NOPEND) return;
  }
}

// The console's next byte that the interrupt already took from the UART:
// first what was kept while its terminal was closed, then what waits in the
// ring for the software interrupt. -1: none; the caller then reads the UART
// itself. With sio_lock held, or with the machine stopped in the debugger.
extern "C" int sio_cn_take(u_int iobase) {
  struct sio_port *com = comconsole >= 0 ? sio_port_of(comconsole) : nullptr;
  if (com == nullptr || com->gone || com->iobase != iobase || com->ibuf == nullptr) return -1;
  // Kept bytes are older than those in the ring, so they go first. They left com_events when they
  // were moved here, hence no adjustment.
  if (sio_cnkept_count != 0) {
    int c = sio_cnkept[sio_cnkept_head];
    sio_cnkept_head = (sio_cnkept_head + 1) % nitems(sio_cnkept);
    sio_cnkept_count--;
    return c;
  }
  if (com->iptr == com->ibuf || sio_inputting == com) return -1;
  int c = com->ibuf[0];
  // The first byte is removed from both halves so that data and status stay paired: with five
  // bytes waiting, four of each move down.
  size_t rest = static_cast<size_t>(com->iptr - com->ibuf - 1);
  memmove(com->ibuf, com->ibuf + 1, rest);
  memmove(com->ibuf + com->ierroff, com->ibuf + com->ierroff + 1, rest);
  com->iptr--;
  com_events--;
  return c;
}

// Whether the interrupt routine holds console input for the reader; read
// without the lock, a hint that the locked take confirms.
extern "C" bool sio_cn_waiting(u_int iobase) {
  struct sio_port *com = comconsole >= 0 ? sio_port_of(comconsole) : nullptr;
  if (com == nullptr || com->gone || com->iobase != iobase) return false;
  return sio_cnkept_count != 0 || com->iptr != com->ibuf;
}

// Whether the console's port takes its input by interrupt: its polled
// readers then share the input with the interrupt routine under sio_lock.
extern "C" bool sio_cn_interrupt_driven(u_int iobase) {
  struct sio_port *com = comconsole >= 0 ? sio_port_of(comconsole) : nullptr;
  // The cookie is filled in by a successful interrupt setup, so a non-null one means the interrupt
  // is installed.
  return com != nullptr && !com->gone && com->iobase == iobase && com->cookie != nullptr;
}

// ---- the software interrupts ---------------------------------------------------

extern "C" void siopoll(void *) {
  if (com_events == 0) return;
repeat:
  for (int unit = 0; unit < sio_numunits; unit++) {
    struct sio_port *com = sio_port_of(unit);
    if (com == nullptr) continue;
    struct tty *tp = com->tp;
    if (tp == nullptr || com->gone) {
      mtx_lock_spin(&sio_lock);
      // Nobody will read this port's input, so its bytes and modem change are discarded and taken
      // out of com_events; otherwise the count would keep siopoll busy.
      int incc = static_cast<int>(com->iptr - com->ibuf);
      com->iptr = com->ibuf;
      if (com->state & CS_CHECKMSR) {
        incc += LOTS_OF_EVENTS;
        com->state &= ~CS_CHECKMSR;
      }
      com_events -= static_cast<u_int>(incc);
      mtx_unlock_spin(&sio_lock);
      continue;
    }
    if (com->iptr != com->ibuf) {
      mtx_lock_spin(&sio_lock);
      sioinput(com);
      mtx_unlock_spin(&sio_lock);
    }
    if (com->state & CS_CHECKMSR) {
      mtx_lock_spin(&sio_lock);
      // The difference is taken and the event cleared under the lock, so a change arriving
      // afterwards counts as a new one. The terminal is then called without the lock.
      uint8_t delta_modem_status = com->last_modem_status ^ com->prev_modem_status;
      com->prev_modem_status = com->last_modem_status;
      com_events -= LOTS_OF_EVENTS;
      com->state &= ~CS_CHECKMSR;
      mtx_unlock_spin(&sio_lock);
      // Only carrier changes are passed on; the other signals are just recorded, for commodem to
      // report.
      if (delta_modem_status & MSR_DCD) (void)ttyld_modem(tp, (com->prev_modem_status & MSR_DCD) != 0);
    }
    if (com->state & CS_ODONE) {
      mtx_lock_spin(&sio_lock);
      com_events -= LOTS_OF_EVENTS;
      com->state &= ~CS_ODONE;
      mtx_unlock_spin(&sio_lock);
      // A clear CS_BUSY means the last byte went to the UART, not that it has left it.
      // siobusycheck looks again every hundredth of a second, and the flag keeps a single check
      // outstanding.
      if (!(com->state & CS_BUSY) && !(com->extra_state & CSE_BUSYCHECK)) {
        (void)timeout(siobusycheck, com, hz / 100);
        com->extra_state |= CSE_BUSYCHECK;
      }
      (void)ttyld_start(tp);
    }
    if (com_events == 0) break;
  }
  // Received bytes count one each, so a total this high is taken to include a modem or output
  // event, which is handled at once. A few late bytes can wait for the next software interrupt.
  if (com_events >= LOTS_OF_EVENTS) goto repeat;
}

namespace {

// Hands the ring's bytes to the terminal, with sio_lock held on entry and
// exit and released around each delivery.
void sioinput(struct sio_port *com) {
  struct tty *tp = com->tp;
  uint8_t *buf = com->ibuf;
  // Input is dropped when the terminal is closed or not receiving, apart from the console's, which
  // is saved first. The bytes leave com_events either way.
  if (!(tp->t_state & TS_ISOPEN) || !(tp->t_cflag & CREAD)) {
    if (com->unit == comconsole)
      for (; buf < com->iptr && sio_cnkept_count < nitems(sio_cnkept); buf++, sio_cnkept_count++)
        sio_cnkept[(sio_cnkept_head + sio_cnkept_count) % nitems(sio_cnkept)] = *buf;
    com_events -= static_cast<u_int>(com->iptr - com->ibuf);
    com->iptr = com->ibuf;
    return;
  }
  // Keeps sio_cn_take from shifting the ring while the lock is released below and buf points into
  // it.
  sio_inputting = com;
  if (tp->t_state & TS_CAN_BYPASS_L_RINT) {
    // The fast path: straight into the raw queue, blocking the far end
    // when it fills.
    do {
      mtx_unlock_spin(&sio_lock);
      // The count is fixed once per round. Bytes the interrupt appends meanwhile lie behind it and
      // are picked up by the loop condition.
      int incc = static_cast<int>(com->iptr - buf);
      if (tp->t_rawq.c_cc + incc > tp->t_ihiwat &&
          ((com->state & CS_RTS_IFLOW) || (tp->t_iflag & IXOFF)) && !(tp->t_state & TS_TBLOCK))
        ttyblock(tp);
      // b_to_q returns how many bytes did not fit, and those are counted as terminal overflow.
      com->delta_error_counts[CE_TTY_BUF_OVERFLOW] += static_cast<u_int>(b_to_q(reinterpret_cast<char *>(buf), incc, &tp->t_rawq));
      buf += incc;
      tk_nin += incc;
      tk_rawcc += incc;
      tp->t_rawcc += incc;
      ttwakeup(tp);
      // The fast path goes round the line discipline, so restarting stopped output on any
      // character has to be done here.
      if ((tp->t_state & TS_TTSTOP) &&
          ((tp->t_iflag & IXANY) || tp->t_cc[VSTART] == tp->t_cc[VSTOP])) {
        tp->t_state &= ~TS_TTSTOP;
        tp->t_lflag &= ~FLUSHO;
        comstart(tp);
      }
      mtx_lock_spin(&sio_lock);
    } while (buf < com->iptr);
  } else {
    do {
      mtx_unlock_spin(&sio_lock);
      // The status is read before buf advances, because ierroff is relative to the data byte's own
      // position.
      uint8_t line_status = buf[com->ierroff];
      int recv_data = *buf++;
      if (line_status & (LSR_BI | LSR_FE | LSR_OE | LSR_PE)) {
        if (line_status & LSR_BI) recv_data |= TTY_BI;
        if (line_status & LSR_FE) recv_data |= TTY_FE;
        if (line_status & LSR_OE) recv_data |= TTY_OE;
        if (line_status & LSR_PE) recv_data |= TTY_PE;
      }
      (void)ttyld_rint(tp, recv_data);
      mtx_lock_spin(&sio_lock);
    } while (buf < com->iptr);
  }
  sio_inputting = nullptr;
  // The ring returns to its start only here, with all its bytes handed up and the lock held, so
  // that count and pointer change together.
  com_events -= static_cast<u_int>(com->iptr - com->ibuf);
  com->iptr = com->ibuf;
  // RTS that the high-water mark took away comes back now that there is room, unless the terminal
  // itself is still blocking input.
  if ((com->state & CS_RTS_IFLOW) && !(com->mcr_image & MCR_RTS) && !(tp->t_state & TS_TBLOCK))
    outb(com->modem_ctl_port, com->mcr_image |= MCR_RTS);
}

// Carries the terminal's stop and block states over to the port, moves queued output into free
// buffers and starts the transmitter.
void comstart(struct tty *tp) {
  struct sio_port *com = port_of_tty(tp);
  if (com == nullptr) return;
  mtx_lock_spin(&sio_lock);
  if (tp->t_state & TS_TTSTOP)
    com->state &= ~CS_TTGO;
  else
    com->state |= CS_TTGO;
  // RTS is raised only below the high-water mark, so this cannot undo the interrupt's own
  // throttling.
  if (tp->t_state & TS_TBLOCK) {
    if ((com->mcr_image & MCR_RTS) && (com->state & CS_RTS_IFLOW))
      outb(com->modem_ctl_port, com->mcr_image &= ~MCR_RTS);
  } else if (!(com->mcr_image & MCR_RTS) && com->iptr < com->ihighwater && (com->state & CS_RTS_IFLOW)) {
    outb(com->modem_ctl_port, com->mcr_image |= MCR_RTS);
  }
  mtx_unlock_spin(&sio_lock);
  if (tp->t_state & (TS_TTSTOP)) {
    ttwwakeup(tp);
    return;
  }
  if (tp->t_outq.c_cc != 0) {
    for (struct lbq &qp : com->obufs) {
      if (qp.l_queued || tp->t_outq.c_cc == 0) continue;
      uint8_t *buf = &qp == &com->obufs[0] ? com->obuf1 : com->obuf2;
      // The buffer is filled without the lock: l_queued is still false, so the interrupt does not
      // look at it. The size of obuf1 serves both, so obuf2 must not be smaller.
      qp.l_tail = buf + q_to_b(&tp->t_outq, reinterpret_cast<char *>(buf), sizeof com->obuf1);
      qp.l_head = buf;
      qp.l_next = nullptr;
      mtx_lock_spin(&sio_lock);
      qp.l_queued = true;
      // While output is running the buffer is hung at the end of the chain; otherwise it becomes
      // the active span itself.
      if (com->state & CS_BUSY) {
        struct lbq *q = com->obufq.l_next;
        while (q->l_next != nullptr) q = q->l_next;
        q->l_next = &qp;
      } else {
        com->obufq.l_head = qp.l_head;
        com->obufq.l_tail = qp.l_tail;
        com->obufq.l_next = &qp;
        com->state |= CS_BUSY;
      }
      mtx_unlock_spin(&sio_lock);
    }
    tp->t_state |= TS_BUSY;
  }
  mtx_lock_spin(&sio_lock);
  // The first bytes go out by this direct call, with no interrupt needed. CTS is not tested here
  // because siointr1 does so before it sends.
  if (com->state >= (CS_BUSY | CS_TTGO)) siointr1(com);
  mtx_unlock_spin(&sio_lock);
  ttwwakeup(tp);
}

// Throws away pending output, input or both, as rw says, then calls comstart for whatever the
// terminal still has queued.
void comstop(struct tty *tp, int rw) {
  struct sio_port *com = port_of_tty(tp);
  if (com == nullptr || com->gone) return;
  mtx_lock_spin(&sio_lock);
  if (rw & FWRITE) {
    if (com->hasfifo) {
      siocntxwait(com->iobase);
      outb(com->iobase + com_fifo, com->fifo_image | FIFO_XMT_RST);
    }
    com->obufs[0].l_queued = false;
    com->obufs[1].l_queued = false;
    // The pending output event is withdrawn along with its bit; clearing the bit alone would leave
    // com_events too high for good.
    if (com->state & CS_ODONE) com_events -= LOTS_OF_EVENTS;
    com->state &= ~(CS_ODONE | CS_BUSY);
    com->tp->t_state &= ~TS_BUSY;
  }
  if (rw & FREAD) {
    if (com->hasfifo) outb(com->iobase + com_fifo, com->fifo_image | FIFO_RCV_RST);
    com_events -= static_cast<u_int>(com->iptr - com->ibuf);
    com->iptr = com->ibuf;
  }
  mtx_unlock_spin(&sio_lock);
  comstart(tp);
}

// Checks the speeds before touching the hardware, then sets DTR, FIFO, ring, divisor, flow control
// and line format. Output is restarted at the end, since its permission to send may have changed.
int comparam(struct tty *tp, struct termios *t) {
  struct sio_port *com = port_of_tty(tp);
  if (com == nullptr) return ENODEV;
  // Different input and output speeds are refused: 9600 in with 19200 out gives EINVAL. An input
  // speed of 0 follows the output speed, and with output 0 the input may also equal the current
  // output speed.
  if (t->c_ospeed == 0 ? t->c_ispeed != tp->t_ospeed && t->c_ispeed != 0 : t->c_ispeed != 0 && t->c_ispeed != t->c_ospeed)
    return EINVAL;
  speed_t ispeed = t->c_ispeed != 0 ? t->c_ispeed : t->c_ospeed;
  u_int divisor = siodivisor(com->rclk, ispeed != 0 ? ispeed : tp->t_ospeed);
  if (divisor == 0) return EINVAL;
  // An output speed of 0 is the request to hang up. The divisor has then been computed from the
  // input speed or the current one, so the line stays programmed.
  if (t->c_ospeed == 0)
    (void)commodem(tp, 0, SER_DTR);
  else
    (void)commodem(tp, SER_DTR, 0);
  tcflag_t cflag = t->c_cflag;
  uint8_t cfcr;
  switch (cflag & CSIZE) {
    case CS5: cfcr = 0; break;
    case CS6: cfcr = 1; break;
    case CS7: cfcr = 2; break;
    default: cfcr = 3; break;
  }
  // These bits join the two size bits: seven data bits with even parity give 0x02 | 0x08 | 0x10 =
  // 0x1a.
  if (cflag & PARENB) {
    cfcr |= 0x08;
    if (!(cflag & PARODD)) cfcr |= 0x10;
  }
  if (cflag & CSTOPB) cfcr |= 0x04;
  if (com->hasfifo) {
    // The traced unit runs without FIFO. At 4800 and below the lowest receive trigger hands bytes
    // over promptly; at higher speeds a higher one saves interrupts.
    if (com->unit == siotsunit)
      com->fifo_image = 0;
    else
      com->fifo_image = ispeed <= 4800 ? FIFO_ENABLE : FIFO_ENABLE | FIFO_RX_MEDH;
    outb(com->iobase + com_fifo, com->fifo_image);
  }
  speed_t wspeed = ispeed != 0 ? ispeed : tp->t_ospeed;
  // sio_lock is held from here, on failure too. It has to stay held until the line control
  // register is final, because the interrupt's data port is the divisor latch in between.
  if (siosetwater(com, wspeed) != 0) {
    mtx_unlock_spin(&sio_lock);
    return ENOMEM;
  }
  // Some UARTs lose received data when the latch is written.
  outb(com->iobase + com_lcr, cfcr | LCR_DLAB);
  if (inb(com->iobase + com_dlbl) != (divisor & 0xff)) outb(com->iobase + com_dlbl, static_cast<uint8_t>(divisor));
  if (inb(com->iobase + com_dlbh) != (divisor >> 8)) outb(com->iobase + com_dlbh, static_cast<uint8_t>(divisor >> 8));
  uint8_t efr_flowbits = 0;
  if (cflag & CRTS_IFLOW) {
    com->state |= CS_RTS_IFLOW;
    efr_flowbits |= EFR_AUTORTS;
  } else if (com->state & CS_RTS_IFLOW) {
    com->state &= ~CS_RTS_IFLOW;
    // With the flag gone neither comstart nor sioinput will touch RTS, so one that was dropped has
    // to be raised here or the far end would stay silent.
    outb(com->modem_ctl_port, com->mcr_image |= MCR_RTS);
  }
  // Without CTS flow control the device always counts as ready. With it, the last known CTS
  // decides until the next change.
  com->state |= CS_ODEVREADY;
  com->state &= ~CS_CTS_OFLOW;
  if (cflag & CCTS_OFLOW) {
    com->state |= CS_CTS_OFLOW;
    efr_flowbits |= EFR_AUTOCTS;
    if (!(com->last_modem_status & MSR_CTS)) com->state &= ~CS_ODEVREADY;
  }
  if (com->st16650a) {
    outb(com->iobase + com_lcr, 0xbf);
    outb(com->iobase + com_efr, static_cast<uint8_t>((inb(com->iobase + com_efr) & ~0xc0) | efr_flowbits));
  }
  // This write closes the divisor latch or the enhanced view and brings the data and interrupt
  // enable registers back.
  outb(com->iobase + com_lcr, com->cfcr_image = cfcr);
  ttyldoptim(tp);
  mtx_unlock_spin(&sio_lock);
  comstart(tp);
  // The new ring was put in place under the lock, so the interrupt no longer stores into the
  // parked one.
  if (com->ibufold != nullptr) {
    free(com->ibufold, M_SIO);
    com->ibufold = nullptr;
  }
  return 0;
}

// With a signal to switch it changes the outputs and returns 0; with both arguments 0 it reports
// the current signals.
int commodem(struct tty *tp, int sigon, int sigoff) {
  struct sio_port *com = port_of_tty(tp);
  if (com == nullptr || com->gone) return 0;
  if (sigon != 0 || sigoff != 0) {
    uint8_t bitand_ = 0, bitor_ = 0;
    if (sigoff & SER_DTR) bitand_ |= MCR_DTR;
    if (sigoff & SER_RTS) bitand_ |= MCR_RTS;
    if (sigon & SER_DTR) bitor_ |= MCR_DTR;
    if (sigon & SER_RTS) bitor_ |= MCR_RTS;
    mtx_lock_spin(&sio_lock);
    // Clearing comes before setting, so a signal named in both arguments ends up on.
    com->mcr_image = static_cast<uint8_t>((com->mcr_image & ~bitand_) | bitor_);
    outb(com->modem_ctl_port, com->mcr_image);
    mtx_unlock_spin(&sio_lock);
    return 0;
  }
  int bits = 0;
  // The input signals come from the status siopoll last dealt with, not from the chip.
  uint8_t mcr = com->mcr_image, msr = com->prev_modem_status;
  if (mcr & MCR_DTR) bits |= SER_DTR;
  if (mcr & MCR_RTS) bits |= SER_RTS;
  if (msr & MSR_CTS) bits |= SER_CTS;
  if (msr & MSR_DCD) bits |= SER_DCD;
  if (msr & MSR_DSR) bits |= SER_DSR;
  if (msr & (MSR_RI | MSR_TERI)) bits |= SER_RI;
  return bits;
}

void combreak(struct tty *tp, int on) {
  struct sio_port *com = port_of_tty(tp);
  if (com == nullptr) return;
  if (on)
    com->cfcr_image |= LCR_SBREAK;
  else
    com->cfcr_image &= ~LCR_SBREAK;
  outb(com->iobase + com_lcr, com->cfcr_image);
}

void siobusycheck(void *arg) {
  auto *com = static_cast<struct sio_port *>(arg);
  mtx_lock_spin(&sio_lock);
  // New output was queued since the check was scheduled. Its own completion schedules the next
  // one, so TS_BUSY stays set.
  if (com->state & CS_BUSY) {
    com->extra_state &= ~CSE_BUSYCHECK;  // false alarm
  } else if ((inb(com->line_status_port) & (LSR_TSRE | LSR_TXRDY)) == (LSR_TSRE | LSR_TXRDY)) {
    com->tp->t_state &= ~TS_BUSY;
    // The terminal is woken without the spin lock. The check flag is cleared only afterwards, so
    // siopoll does not schedule a second check meanwhile.
    mtx_unlock_spin(&sio_lock);
    ttwwakeup(com->tp);
    mtx_lock_spin(&sio_lock);
    com->extra_state &= ~CSE_BUSYCHECK;
  } else {
    (void)timeout(siobusycheck, com, hz / 100);
  }
  mtx_unlock_spin(&sio_lock);
}

// ---- the periodic timer ---------------------------------------------------------

void siosettimeout(void) {
  // The old timer is cancelled first, so that opens and closes do not leave several running.
  untimeout(comwakeup, nullptr, sio_timeout_handle);
  sio_timeout = hz;
  bool someopen = false;
  for (int unit = 0; unit < sio_numunits; ++unit) {
    struct sio_port *com = sio_port_of(unit);
    if (com != nullptr && com->tp != nullptr && (com->tp->t_state & TS_ISOPEN) && !com->gone) {
      someopen = true;
      if (com->poll || com->poll_output) {
        // One open port that needs polling sets the rate for all: 5 ticks at hz 1000, and 1 tick
        // at hz 100.
        sio_timeout = hz > 200 ? hz / 200 : 1;
        break;
      }
    }
  }
  if (someopen) {
    // Counts one second in timer runs: 1000 / 5 = 200.
    sio_timeouts_until_log = hz / sio_timeout;
    sio_timeout_handle = timeout(comwakeup, nullptr, sio_timeout);
  } else {
    // Flush error messages once more.
    sio_timeouts_until_log = 1;
    // comwakeup arms itself again on entry, so that timer is cancelled right after the call.
    comwakeup(nullptr);
    untimeout(comwakeup, nullptr, sio_timeout_handle);
  }
}

}  // namespace

extern "C" void comwakeup(void *) {
  sio_timeout_handle = timeout(comwakeup, nullptr, sio_timeout);
  // Recover from lost output interrupts and serve ports without one.
  for (int unit = 0; unit < sio_numunits; ++unit) {
    struct sio_port *com = sio_port_of(unit);
    // Ports with unsent output are visited even if they have an interrupt, since theirs may have
    // been lost. A call with nothing to do simply returns.
    if (com != nullptr && !com->gone && (com->state >= (CS_BUSY | CS_TTGO) || com->poll)) {
      mtx_lock_spin(&sio_lock);
      siointr1(com);
      mtx_unlock_spin(&sio_lock);
    }
  }
  if (--sio_timeouts_until_log > 0) return;
  sio_timeouts_until_log = hz / sio_timeout;
  for (int unit = 0; unit < sio_numunits; ++unit) {
    struct sio_port *com = sio_port_of(unit);
    if (com == nullptr || com->gone) continue;
    for (int errnum = 0; errnum < CE_NTYPES; ++errnum) {
      // Reading and clearing under one hold of the lock loses no error counted in between; the
      // logging is then done without it.
      mtx_lock_spin(&sio_lock);
      u_int delta = com->delta_error_counts[errnum];
      com->delta_error_counts[errnum] = 0;
      mtx_unlock_spin(&sio_lock);
      if (delta == 0) continue;
      u_long total = com->error_counts[errnum] += delta;
      kern_log(LOG_ERR, "sio%d: %u more %s%s (total %lu)\n", unit, delta, error_desc[errnum], delta == 1 ? "" : "s",
               total);
    }
  }
}

// ---- sysctls ---------------------------------------------------------------------

namespace {

int sysctl_machdep_comdefaultrate(SYSCTL_HANDLER_ARGS) {
  int newspeed = comdefaultrate;
  int error = sysctl_handle_opaque(oidp, &newspeed, sizeof newspeed, req);
  // Plain reads and failed copies end here; only a new value changes the speed.
  if (error != 0 || req->newptr == nullptr) return error;
  comdefaultrate = newspeed;
  if (comconsole < 0) return 0;
  struct sio_port *com = sio_port_of(comconsole);
  if (com == nullptr) return ENXIO;
  struct tty *tp = com->tp;
  if (tp == nullptr) return ENXIO;
  auto speed = static_cast<speed_t>(comdefaultrate);
  // Both the initial and the lock settings of both devices get the speed, so that later opens use
  // it and it stays fixed.
  tp->t_init_in.c_ispeed = tp->t_init_in.c_ospeed = tp->t_lock_in.c_ispeed = tp->t_lock_in.c_ospeed =
      tp->t_init_out.c_ispeed = tp->t_init_out.c_ospeed = tp->t_lock_out.c_ispeed = tp->t_lock_out.c_ospeed =
          speed;
  // An open terminal changes at once, with comparam's error passed back; a closed one takes the
  // speed from its initial settings.
  if (tp->t_state & TS_ISOPEN) {
    tp->t_termios.c_ispeed = tp->t_termios.c_ospeed = speed;
    return comparam(tp, &tp->t_termios);
  }
  return 0;
}

// Prints the gaps between successive send times in nanoseconds, one a line, so n stamps give n - 1
// lines and fewer than two give none.
int sysctl_siots(SYSCTL_HANDLER_ARGS) {
  char buf[128];
  int error = 0;
  for (int i = 1; i < siotso; i++) {
    int64_t delta = static_cast<int64_t>(siots[i].tv_sec - siots[i - 1].tv_sec) * 1000000000 +
                    (siots[i].tv_nsec - siots[i - 1].tv_nsec);
    int len = snprintf(buf, sizeof buf, "%lld\n", static_cast<long long>(delta));
    // Long gaps get the absolute time as well, written over the newline: stamps 1.000000000 and
    // 1.000120000 give "120000: *** 1.000120000".
    if (delta >= 110000)
      len += snprintf(buf + len - 1, sizeof buf - static_cast<size_t>(len) + 1, ": *** %ld.%09ld\n",
                      static_cast<long>(siots[i].tv_sec), static_cast<long>(siots[i].tv_nsec)) - 1;
    // The last newline becomes the terminating null of the whole string.
    if (i == siotso - 1) buf[len - 1] = '\0';
    error = SYSCTL_OUT(req, buf, static_cast<size_t>(len));
    if (error != 0) return error;
    uio_yield();
  }
  return error;
}

}  // namespace

SYSCTL_PROC(_machdep, OID_AUTO, conspeed, CTLTYPE_INT | CTLFLAG_RW, nullptr, sizeof(int),
            sysctl_machdep_comdefaultrate, "I", "");
SYSCTL_PROC(_machdep, OID_AUTO, siots, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_siots, "A",
            "sio timestamps");
