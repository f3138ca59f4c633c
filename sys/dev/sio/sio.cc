// The board's first serial port as the console "ttyd0" (polled) and as the
// terminal "ttyd0" with its dial-out side "cuad0".
// interim: the serial driver proper (every port, its interrupt, FIFOs and
// modem-line interrupts) replaces this; the board's port raises no receive
// interrupt, so the receiver is polled each clock tick while the terminal
// is open, and each byte goes to the discipline with its line-status errors.

#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/tty.h"

#include "machine/cpufunc.h"

namespace {

constexpr u_int kCom1 = 0x3f8;
// Registers.
constexpr u_int kData = 0, kIer = 1, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6;
constexpr u_int kDlLow = 0, kDlHigh = 1;  // with the divisor latch open
// Line status.
constexpr uint8_t kLsrRxReady = 0x01, kLsrParity = 0x04, kLsrFraming = 0x08, kLsrBreak = 0x10,
                  kLsrTxEmpty = 0x20;
// Line control.
constexpr uint8_t kLcrDlab = 0x80, kLcrStop2 = 0x04, kLcrParity = 0x08, kLcrEven = 0x10;
// Modem control and status.
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut2 = 0x08;
constexpr uint8_t kMsrDcd = 0x80;
constexpr int kClock = 115200;  // the divisor's base rate

struct tty *sio_tty;
struct callout sio_poll;
int sio_carrier;

uint8_t reg(u_int r) { return inb(kCom1 + r); }
void set_reg(u_int r, uint8_t v) { outb(kCom1 + r, v); }

// ---- the console -----------------------------------------------------------

void sio_cnprobe(struct consdev *cp) {
  // A missing port reads all ones.
  cp->cn_pri = reg(kLsr) == 0xff ? CN_DEAD : CN_NORMAL;
}

void sio_cninit(struct consdev *) {}
void sio_cnterm(struct consdev *) {}

int sio_cncheckc(struct consdev *) { return (reg(kLsr) & kLsrRxReady) ? reg(kData) : -1; }

int sio_cngetc(struct consdev *cp) {
  int c;
  while ((c = sio_cncheckc(cp)) == -1) halt();
  return c;
}

void sio_cnputc(struct consdev *, int c) {
  while ((reg(kLsr) & kLsrTxEmpty) == 0) {
  }
  set_reg(kData, static_cast<uint8_t>(c));
}

struct consdev sio_consdev = {sio_cnprobe, sio_cninit, sio_cnterm, sio_cngetc, sio_cncheckc, sio_cnputc,
                              nullptr,     nullptr,    0,          nullptr,    0,            0,
                              "ttyd0"};
DATA_SET(cons_set, sio_consdev);

// ---- the terminal -----------------------------------------------------------

void siostart(struct tty *tp) {
  if (tp->t_state & (TS_TTSTOP | TS_BUSY)) return;
  int c;
  while ((c = getc(&tp->t_outq)) != -1) sio_cnputc(nullptr, c & 0xff);
  ttwwakeup(tp);
}

void siostop(struct tty *, int) {}

int sioparam(struct tty *tp, struct termios *t) {
  if (t->c_ospeed == 0 || t->c_ospeed > static_cast<speed_t>(kClock)) return EINVAL;
  int divisor = kClock / static_cast<int>(t->c_ospeed);
  uint8_t lcr = static_cast<uint8_t>(((t->c_cflag & CSIZE) >> 8) & 0x3);
  if (t->c_cflag & CSTOPB) lcr |= kLcrStop2;
  if (t->c_cflag & PARENB) lcr |= kLcrParity | ((t->c_cflag & PARODD) ? 0 : kLcrEven);
  set_reg(kLcr, lcr | kLcrDlab);
  set_reg(kDlLow, static_cast<uint8_t>(divisor));
  set_reg(kDlHigh, static_cast<uint8_t>(divisor >> 8));
  set_reg(kLcr, lcr);
  return 0;
}

int siomodem(struct tty *, int sigon, int sigoff) {
  uint8_t mcr = reg(kMcr);
  if (sigon & SER_DTR) mcr |= kMcrDtr;
  if (sigon & SER_RTS) mcr |= kMcrRts;
  if (sigoff & SER_DTR) mcr &= ~kMcrDtr;
  if (sigoff & SER_RTS) mcr &= ~kMcrRts;
  set_reg(kMcr, mcr | kMcrOut2);
  int bits = 0;
  if (mcr & kMcrDtr) bits |= SER_DTR;
  if (mcr & kMcrRts) bits |= SER_RTS;
  if (reg(kMsr) & kMsrDcd) bits |= SER_DCD;
  return bits;
}

// What the receive interrupt does: every waiting byte goes to the
// discipline with its errors, and a carrier change is reported.
void sio_receive(struct tty *tp) {
  uint8_t lsr;
  while ((lsr = reg(kLsr)) & kLsrRxReady) {
    int c = reg(kData);
    if (lsr & kLsrBreak) c |= TTY_BI;
    if (lsr & kLsrFraming) c |= TTY_FE;
    if (lsr & kLsrParity) c |= TTY_PE;
    if (tp->t_cflag & CREAD) ttyld_rint(tp, c);
  }
  int dcd = (reg(kMsr) & kMsrDcd) != 0;
  if (dcd != sio_carrier) {
    sio_carrier = dcd;
    ttyld_modem(tp, dcd);
  }
}

void sio_tick(void *arg) {
  auto *tp = static_cast<struct tty *>(arg);
  if (!(tp->t_state & TS_ISOPEN)) return;
  sio_receive(tp);
  callout_reset(&sio_poll, 1, sio_tick, tp);
}

int sioopen(struct tty *tp, struct cdev *) {
  sio_carrier = (reg(kMsr) & kMsrDcd) != 0;
  set_reg(kIer, 0);
  callout_reset(&sio_poll, 1, sio_tick, tp);
  return 0;
}

void sioclose(struct tty *tp) {
  callout_stop(&sio_poll);
  if (tp->t_cflag & HUPCL) {
    (void)siomodem(tp, 0, SER_DTR);
    ttydtrwaitstart(tp);
  }
}

void sio_attach(void *) {
  struct tty *tp = ttyalloc();
  ttyconsolemode(tp, 9600);
  tp->t_oproc = siostart;
  tp->t_stop = siostop;
  tp->t_param = sioparam;
  tp->t_modem = siomodem;
  tp->t_open = sioopen;
  tp->t_close = sioclose;
  callout_init(&sio_poll, 0);
  (void)ttycreate(tp, nullptr, 0, static_cast<int>(MINOR_CALLOUT), "d0");
  sio_consdev.cn_tp = tp;
  sio_tty = tp;
}

}  // namespace

SYSINIT(sio, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, sio_attach, nullptr);
