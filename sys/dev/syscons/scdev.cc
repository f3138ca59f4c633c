// The screen console's terminal devices: "ttyv%r" for each virtual
// terminal and "consolectl" for the console's unit, their open, close,
// read and output, and the mapping of the adapter's memory.

#include "dev/fb/fbreg.h"
#include "dev/syscons/sctermvar.h"
#include "dev/syscons/syscons.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "dev/kbd/kbdreg.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/stdarg.h"
#include "sys/systm.h"
#include "sys/tty.h"

struct tty *sc_console_tty;
int sc_saver_keyb_only = 1;

namespace {

constexpr int kConsoleCtlMinor = 255;
constexpr int kOutputChunk = 128;
constexpr int kBackspaceKey = 14;

int scopen(struct cdev *dev, int flag, int mode, struct thread *td);
int scclose(struct cdev *dev, int flag, int mode, struct thread *td);
int scread(struct cdev *dev, struct uio *uio, int flag);
int scmmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot);

struct cdevsw sc_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_TTY | D_NEEDGIANT,
    .d_name = "sc",
    .d_open = scopen,
    .d_close = scclose,
    .d_read = scread,
    .d_write = ttywrite,
    .d_ioctl = scioctl,
    .d_poll = ttypoll,
    .d_mmap = scmmap,
    .d_kqfilter = ttykqfilter,
};

bool is_consolectl(struct cdev *dev) { return minor(dev) == kConsoleCtlMinor; }

struct sc_softc *softc_of(struct cdev *dev) {
  int unit = is_consolectl(dev) ? sc_console_unit : minor(dev) / MAXCONS;
  if (unit < 0) return nullptr;
  return sc_get_softc(unit, unit == sc_console_unit ? SC_KERNEL_CONSOLE : 0);
}

// The console's terminals have no carrier to wait for.
int sc_topen(struct tty *tp, struct cdev *dev) {
  ttyld_modem(tp, 1);
  return 0;
}

int scparam(struct tty *tp, struct termios *t) {
  tp->t_ispeed = t->c_ispeed;
  tp->t_ospeed = t->c_ospeed;
  tp->t_cflag = t->c_cflag;
  return 0;
}

int scopen(struct cdev *dev, int flag, int mode, struct thread *td) {
  struct sc_softc *sc = softc_of(dev);
  if (sc == nullptr || sc->dev == nullptr) return ENXIO;
  struct tty *tp = static_cast<struct tty *>(dev->si_tty);
  if (tp == nullptr) return ENXIO;
  bool first = !(tp->t_state & TS_ISOPEN);
  int error = ttyopen(dev, flag, mode, td);
  if (error != 0) return error;
  // Backspace erases whatever the key map makes of it.
  if (first && sc->kbd != nullptr && sc->kbd->kb_keymap != nullptr)
    tp->t_cc[VERASE] = sc->kbd->kb_keymap->key[kBackspaceKey].map[0];
  auto *scp = static_cast<struct scr_stat *>(tp->t_sc);
  if (scp == nullptr) {
    scp = sc_alloc_scp(sc, minor(dev));
    tp->t_sc = scp;
    dev->si_drv1 = scp;
  }
  if (tp->t_winsize.ws_col == 0 && tp->t_winsize.ws_row == 0) {
    tp->t_winsize.ws_col = static_cast<u_short>(scp->xsize);
    tp->t_winsize.ws_row = static_cast<u_short>(scp->ysize);
  }
  return 0;
}

// A closed terminal lets go of a switch it holds up and of its process
// control; its keyboard mode returns to translated.
int scclose(struct cdev *dev, int flag, int mode, struct thread *td) {
  struct tty *tp = static_cast<struct tty *>(dev->si_tty);
  auto *scp = tp != nullptr ? static_cast<struct scr_stat *>(tp->t_sc) : nullptr;
  if (scp != nullptr && !is_consolectl(dev)) {
    struct sc_softc *sc = scp->sc;
    if (sc->unit == sc_console_unit && scp == sc->cur_scp && sc_consptr != nullptr) cnavailable(sc_consptr, 1);
    int s;
    if (finish_vt_rel(scp, 1, &s) != 0) (void)finish_vt_acq(scp);
    sc_clear_vt_proc(scp);
    scp->kbd_mode = K_XLATE;
    if (scp == sc->cur_scp) (void)sc_kbd_ioctl(sc, KDSKBMODE, &scp->kbd_mode);
  }
  return ttyclose(dev, flag, mode, td);
}

int scread(struct cdev *dev, struct uio *uio, int flag) {
  if (!sc_saver_keyb_only) sc_touch_scrn_saver();
  return ttyread(dev, uio, flag);
}

// Only the shown terminal maps the adapter's memory.
int scmmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot) {
  struct tty *tp = static_cast<struct tty *>(dev->si_tty);
  auto *scp = tp != nullptr ? static_cast<struct scr_stat *>(tp->t_sc) : nullptr;
  if (scp == nullptr || scp != scp->sc->cur_scp) return -1;
  return (*vidsw[scp->sc->adp->va_index]->mmap)(scp->sc->adp, offset, paddr, nprot);
}

}  // namespace

// Drains a terminal's output into its screen; the screen timer draws it.
// Output waits while the screen is scroll-locked or blinks for a bell.
extern "C" void scstart(struct tty *tp) {
  auto *scp = static_cast<struct scr_stat *>(tp->t_sc);
  if (scp == nullptr || scp->tsw == nullptr || (scp->status & SC_SCROLL_LOCK)) return;
  struct sc_softc *sc = scp->sc;
  if (scp == sc->cur_scp && sc->blink_in_progress) return;
  if (tp->t_state & (TS_BUSY | TS_TTSTOP)) return;
  tp->t_state |= TS_BUSY;
  char buf[kOutputChunk];
  while (tp->t_outq.c_cc > 0) {
    int n = q_to_b(&tp->t_outq, buf, kOutputChunk);
    sc_puts(scp, reinterpret_cast<const u_char *>(buf), n);
  }
  tp->t_state &= ~TS_BUSY;
  ttwwakeup(tp);
}

// A terminal of the screen console, its device named by `fmt` (numbers in
// radix 32).
extern "C" struct tty *sc_alloc_tty(int devnum, const char *fmt, ...) {
  char name[32];
  va_list ap;
  va_start(ap, fmt);
  vsnrprintf(name, sizeof name, 32, fmt, ap);
  va_end(ap);
  struct tty *tp = ttyalloc();
  tp->t_oproc = scstart;
  tp->t_param = scparam;
  tp->t_stop = nottystop;
  tp->t_open = sc_topen;
  ttyinitmode(tp, 1, 0);
  struct cdev *dev = make_dev(&sc_cdevsw, devnum, UID_ROOT, GID_WHEEL, 0600, "%s", name);
  dev->si_tty = tp;
  tp->t_dev = dev;
  return tp;
}

// Makes the devices of a unit's terminals that have none; the console's
// first terminal shows the console screen.
extern "C" void sc_make_devices(struct sc_softc *sc) {
  for (int i = 0; i < sc->vtys; i++) {
    if (sc->dev[i] != nullptr) continue;
    sc->dev[i] = sc_alloc_tty(sc->unit * MAXCONS + i, "ttyv%r", sc->first_vty + i);
    if (i == 0) {
      sc->dev[i]->t_sc = sc->cur_scp;
      sc->dev[i]->t_dev->si_drv1 = sc->cur_scp;
    }
  }
  if (sc_console_tty == nullptr && sc->unit == sc_console_unit) {
    sc_console_tty = sc_alloc_tty(kConsoleCtlMinor, "consolectl");
    ttyconsolemode(sc_console_tty, 0);
    sc_console_tty->t_sc = sc_console;
    sc_console_tty->t_dev->si_drv1 = sc_console;
  }
}
