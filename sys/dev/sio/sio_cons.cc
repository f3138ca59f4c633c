// The serial console and the remote debugger's port: polled byte I/O at a
// fixed base taken from the hints, usable before and beside the terminal
// driver. Every access saves the UART's state, programs it for the console
// (or debug) speed and restores it afterwards, so that console output
// interleaves with the terminal's own use of the port. Also the console
// BREAK: offered first to the real-time layer, then to the debugger.

#include "sys/param.h"
#include "sys/cons.h"
#include "sys/hints.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/qorvsys.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/exception.h"

#include "dev/sio/siovar.h"
#include "gdb/gdb_dbgport.h"

int comconsole = -1;
int siocnunit = -1;
u_int siocniobase;
u_int siogdbiobase;
int comdefaultrate = 9600;
u_long comdefaultrclk = DEFAULT_RCLK;
u_int gdbdefaultrate = 9600;
int break_to_debugger;
int breakpending;
int (*rtl_intercept_break)(void);

SYSCTL_ULONG(_machdep, OID_AUTO, conrclk, CTLFLAG_RW, &comdefaultrclk, 0, "");
SYSCTL_UINT(_machdep, OID_AUTO, gdbspeed, CTLFLAG_RW, &gdbdefaultrate, 0, "");
SYSCTL_INT(_machdep, OID_AUTO, break_to_debugger, CTLFLAG_RW, &break_to_debugger, 0, "");

namespace {

constexpr int kUnits = 16;
constexpr int kTxWaitReads = 100000;
constexpr uint32_t kBootSerial = 0x1000;

void siocnopen(struct siocnstate *sp, u_int iobase, int speed) {
  sp->ier = inb(iobase + com_ier);
  outb(iobase + com_ier, 0);
  siocntxwait(iobase);
  sp->cfcr = inb(iobase + com_lcr);
  outb(iobase + com_lcr, LCR_DLAB | LCR_8BITS);
  sp->dlbl = inb(iobase + com_dlbl);
  sp->dlbh = inb(iobase + com_dlbh);
  // Some UARTs lose a received byte when the latch is written: only what
  // differs is.
  u_int divisor = siodivisor(comdefaultrclk, static_cast<speed_t>(speed));
  uint8_t dlbl = static_cast<uint8_t>(divisor & 0xff), dlbh = static_cast<uint8_t>(divisor >> 8);
  if (sp->dlbl != dlbl) outb(iobase + com_dlbl, dlbl);
  if (sp->dlbh != dlbh) outb(iobase + com_dlbh, dlbh);
  outb(iobase + com_lcr, LCR_8BITS);
  sp->mcr = inb(iobase + com_mcr);
  // Keep the interrupt gate; raise DTR and RTS.
  outb(iobase + com_mcr, (sp->mcr & MCR_IENABLE) | MCR_DTR | MCR_RTS);
}

void siocnclose(struct siocnstate *sp, u_int iobase) {
  siocntxwait(iobase);
  outb(iobase + com_lcr, LCR_DLAB | LCR_8BITS);
  if (sp->dlbl != inb(iobase + com_dlbl)) outb(iobase + com_dlbl, sp->dlbl);
  if (sp->dlbh != inb(iobase + com_dlbh)) outb(iobase + com_dlbh, sp->dlbh);
  outb(iobase + com_lcr, sp->cfcr);
  // DTR and RTS stay up.
  outb(iobase + com_mcr, sp->mcr | MCR_DTR | MCR_RTS);
  outb(iobase + com_ier, sp->ier);
}

int siocngetspeed(u_int iobase, u_long rclk) {
  uint8_t cfcr = inb(iobase + com_lcr);
  outb(iobase + com_lcr, LCR_DLAB | cfcr);
  uint8_t dlbl = inb(iobase + com_dlbl);
  uint8_t dlbh = inb(iobase + com_dlbh);
  outb(iobase + com_lcr, cfcr);
  u_int divisor = dlbh << 8 | dlbl;
  if (divisor == 0) return 9600;
  return static_cast<int>(rclk / (16UL * divisor));
}

void siocnset(struct consdev *cd, int unit) {
  cd->cn_unit = unit;
  snprintf(cd->cn_name, sizeof cd->cn_name, "ttyd%d", unit);
}

// One polled access of the console (with its record) or the debug port
// (without): the port is opened at its speed for the access's lifetime.
struct sio_access {
  u_int iobase;
  struct siocnstate sp;
  explicit sio_access(struct consdev *cd) {
    bool console = cd != nullptr && cd->cn_unit == siocnunit;
    iobase = console ? siocniobase : siogdbiobase;
    siocnopen(&sp, iobase, console ? comdefaultrate : static_cast<int>(gdbdefaultrate));
  }
  ~sio_access() { siocnclose(&sp, iobase); }
  uint8_t in(int reg) const { return inb(iobase + static_cast<u_int>(reg)); }
};

void siocnprobe(struct consdev *cp) {
  cp->cn_pri = CN_DEAD;
  for (int unit = 0; unit < kUnits; unit++) {
    int flags, port;
    if (resource_disabled("sio", unit)) continue;
    if (resource_int_value("sio", unit, "flags", &flags) != 0) continue;
    if (!(flags & (COM_CONSOLE | COM_DEBUGGER))) continue;
    if (resource_int_value("sio", unit, "port", &port) != 0) continue;
    auto iobase = static_cast<u_int>(port);
    if (boothowto & kBootSerial) {
      int speed = siocngetspeed(iobase, comdefaultrclk);
      if (speed != 0) comdefaultrate = speed;
    }
    // The latch is set here once; the open below then leaves it alone.
    u_int divisor = siodivisor(comdefaultrclk, static_cast<speed_t>(comdefaultrate));
    uint8_t cfcr = inb(iobase + com_lcr);
    outb(iobase + com_lcr, LCR_DLAB | cfcr);
    outb(iobase + com_dlbl, static_cast<uint8_t>(divisor & 0xff));
    outb(iobase + com_dlbh, static_cast<uint8_t>(divisor >> 8));
    outb(iobase + com_lcr, cfcr);
    struct siocnstate sp;
    siocnopen(&sp, iobase, comdefaultrate);
    if ((flags & COM_CONSOLE) && !(flags & COM_LLCONSOLE)) {
      siocnset(cp, unit);
      cp->cn_pri = (flags & COM_FORCECONSOLE) || (boothowto & kBootSerial) ? CN_REMOTE : CN_NORMAL;
      siocniobase = iobase;
      siocnunit = unit;
    }
    if (flags & COM_DEBUGGER) siogdbiobase = iobase;
  }
}

void siocninit(struct consdev *cp) { comconsole = cp->cn_unit; }
void siocnterm(struct consdev *) { comconsole = -1; }

// The driver's spin lock for one polled access, unless the debugger runs
// (nothing else does then) or the caller holds it already.
struct sio_cnlock {
  bool locked = false;
  sio_cnlock() {
    if (!kdb_active && sio_inited == 2 && !mtx_owned(&sio_lock)) {
      mtx_lock_spin(&sio_lock);
      locked = true;
    }
  }
  ~sio_cnlock() {
    if (locked) mtx_unlock_spin(&sio_lock);
  }
};

u_int sio_port_base(struct consdev *cd) {
  return cd != nullptr && cd->cn_unit == siocnunit ? siocniobase : siogdbiobase;
}

// One look at the port for a byte. Once the terminal driver takes the
// port's input by interrupt, what the interrupt routine already took from
// the UART is read first, under the driver's lock: between two looks the
// routine may run, and a byte it took is not lost to the reader. The UART
// itself is read as before: its interrupts are off for the access.
int sio_checkc(struct consdev *cd) {
  u_int base = sio_port_base(cd);
  if (sio_cn_interrupt_driven(base) && sio_cn_waiting(base)) {
    sio_cnlock l;
    int c = sio_cn_take(base);
    if (c != -1) return c;
  }
  sio_access a(cd);
  return (a.in(com_lsr) & LSR_RXRDY) ? a.in(com_data) : -1;
}

int siocncheckc(struct consdev *cd) { return sio_checkc(cd); }

int siocngetc(struct consdev *cd) {
  if (sio_cn_interrupt_driven(sio_port_base(cd))) {
    int c;
    while ((c = sio_checkc(cd)) == -1) {
    }
    return c;
  }
  sio_access a(cd);
  while (!(a.in(com_lsr) & LSR_RXRDY)) {
  }
  return a.in(com_data);
}

void siocnputc(struct consdev *cd, int c) {
  // Console output and the interrupt routine do not interleave their
  // register accesses; inside the debugger nothing else runs.
  sio_cnlock l;
  sio_access a(cd);
  siocntxwait(a.iobase);
  outb(a.iobase + com_data, static_cast<uint8_t>(c));
}

int siogdbprobe(void) { return siogdbiobase != 0 ? 0 : -1; }
void siogdbinit(void) {}
void siogdbterm(void) {}
int siogdbgetc(void) { return siocngetc(nullptr); }
int siogdbcheckc(void) { return siocncheckc(nullptr); }
void siogdbputc(int c) { siocnputc(nullptr, c); }

}  // namespace

struct consdev sio_consdev = {siocnprobe, siocninit, siocnterm, siocngetc, siocncheckc, siocnputc, nullptr,
                              nullptr,    0,         nullptr,   0,         0,           ""};
DATA_SET(cons_set, sio_consdev);

struct gdb_dbgport sio_gdb_dbgport = {"sio",      siogdbcheckc, siogdbgetc, siogdbinit,
                                      siogdbprobe, siogdbputc,  siogdbterm, 0};
DATA_SET(gdb_dbgport_set, sio_gdb_dbgport);

extern "C" void siocntxwait(u_int iobase) {
  for (int timo = kTxWaitReads; timo > 0; timo--)
    if ((inb(iobase + com_lsr) & (LSR_TSRE | LSR_TXRDY)) == (LSR_TSRE | LSR_TXRDY)) return;
}

extern "C" void sio_break_action(const char *why) {
  if (fips_level != 0) return;
  if (rtl_intercept_break != nullptr && rtl_intercept_break() != 0) {
    breakpending = 1;
    return;
  }
  kdb_enter(why);
}

extern "C" void handle_deferred_break(void) {
  if (rtl_intercept_break != nullptr && rtl_intercept_break() != 0) return;
  breakpending = 0;
  breakpoint();
}
