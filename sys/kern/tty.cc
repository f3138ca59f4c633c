// The terminal layer: the record every serial line, console screen and
// pseudo-terminal is, its device nodes, open and close with carrier, the
// control requests, job control against sessions, water marks, wake-ups, the
// status line and the export of all terminals.

#include "sys/tty.h"

#include "sys/conf.h"
#include "fs/devfs/devfs.h"
#include "sys/fcntl.h"
#include "sys/pcpu.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filio.h"
#include "sys/ioctl_compat.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sigio.h"
#include "sys/signalvar.h"
#include "sys/stdarg.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/ttydefaults.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/unr.h"
#include "sys/vnode.h"

// Only the first two totals get a sysctl node here, both read-only.
long tk_nin, tk_nout, tk_rawcc, tk_cancc;
SYSCTL_LONG(_kern, OID_AUTO, tty_nin, CTLFLAG_RD, &tk_nin, 0, "Total TTY in characters");
SYSCTL_LONG(_kern, OID_AUTO, tty_nout, CTLFLAG_RD, &tk_nout, 0, "Total TTY out characters");

// In seconds. tty_open() multiplies this by hz and copies it into a terminal whose t_timeout is
// still negative, so a new value does not reach terminals that already took theirs.
int drainwait = 300;
SYSCTL_INT(_kern, OID_AUTO, drainwait, CTLFLAG_RW, &drainwait, 0, "Output drain timeout in seconds");

// Read by ttymodem(). When it is non-zero, a terminal in the console list hangs up on carrier loss
// even though CLOCAL is set, which would otherwise make it ignore the loss.
int logoff_console_on_disconnect;
SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, logoff_console_on_disconnect, CTLFLAG_RW, &logoff_console_on_disconnect, 0, "");

// The entries are positional: the index is the control-character subscript used with c_cc, so the
// order must not change. _POSIX_VDISABLE marks a slot with no character assigned. termioschars()
// copies the whole table.
const cc_t ttydefchars[NCCS] = {
    CEOF,  _POSIX_VDISABLE, _POSIX_VDISABLE, CERASE, CWERASE, CKILL,  CREPRINT, CERASE2, CINTR,    CQUIT,
    CSUSP, CDSUSP,          CSTART,          CSTOP,  CLNEXT,  CDISCARD, CMIN,   CTIME,   CSTATUS, _POSIX_VDISABLE,
};

namespace {

// Guards tty_list. Where both locks are needed this one comes first and the terminal's t_mtx
// second, as in ttyrel() and in the sysctl walk; the opposite order could deadlock.
struct mtx tty_list_mutex;
tailq<struct tty, &tty::t_list> tty_list;
struct unrhdr *tty_unit;

// What the last close clears of the state word: all but the gone bit, which
// is final, and the DTR hold-down the driver's close hook just started.
constexpr int kStateMask = ~(TS_GONE | TS_DTR_WAIT);
// Handed back as a number instead of an error, so the caller can tell "no foreground group" from
// "not your terminal", which is ENOTTY.
constexpr int kNoPgid = 100000;  // TIOCGPGRP without a foreground group

// The record of a terminal's node, or of its initial-state or lock-state
// node.
struct tty *dev_tty(struct cdev *dev) { return static_cast<struct tty *>(dev->si_tty); }

// One terminal can have both a dial-in and a callout node. They share the same record, so the
// minor number is the only way to tell which one the caller came through.
bool is_callout(struct cdev *dev) { return (static_cast<u_int>(minor(dev)) & MINOR_CALLOUT) != 0; }

// Lets ctty_clone() run when there is no current thread; the result must be tested before use.
struct proc *curproc_or_null() { return curthread != nullptr ? curthread->td_proc : nullptr; }


// Requests that change the terminal and so stop background callers.
bool is_modifying(u_long cmd) {
  // ttioctl() asks this before it does any work. Requests not listed, such as TIOCGETA or
  // FIONREAD, are answered for a background process without stopping it.
  switch (cmd) {
    case TIOCCBRK: case TIOCCONS: case TIOCDRAIN: case TIOCEXCL: case TIOCFLUSH: case TIOCHPCL:
    case TIOCNXCL: case TIOCSBRK: case TIOCSCTTY: case TIOCSDRAINWAIT: case TIOCSETA: case TIOCSETAF:
    case TIOCSETAW: case TIOCSETD: case TIOCSPGRP: case TIOCSTART: case TIOCSTAT: case TIOCSTI:
    case TIOCSTOP: case TIOCSWINSZ: case TIOCLBIC: case TIOCLBIS: case TIOCLSET: case TIOCSETC:
    case OTIOCSETD: case TIOCSETN: case TIOCSETP: case TIOCSLTC:
      return true;
    default:
      return false;
  }
}

// A speed of 0 means "no preference" and selects TTYDEF_SPEED; it never ends up stored as a speed
// of 0. Both directions get the same value.
void fill_defaults(struct termios *t, int echo, int speed) {
  t->c_iflag = TTYDEF_IFLAG;
  t->c_oflag = TTYDEF_OFLAG;
  t->c_cflag = TTYDEF_CFLAG;
  t->c_lflag = echo ? TTYDEF_LFLAG_ECHO : TTYDEF_LFLAG_NOECHO;
  termioschars(t);
  t->c_ispeed = t->c_ospeed = speed != 0 ? speed : TTYDEF_SPEED;
}


// Timeout callback armed by ttydtrwaitstart(). The flag is cleared before the wakeup because the
// sleepers in ttydtrwaitsleep() test it again when they run.
void ttydtrwaitwakeup(void *arg) {
  auto *tp = static_cast<struct tty *>(arg);
  tp->t_state &= ~TS_DTR_WAIT;
  wakeup(&tp->t_dtrwait);
}

// Waits out the DTR hold-down before an open may raise the line again. The state is tested after
// each wakeup because ttygone() wakes this channel too; a vanished terminal gives ENXIO, and a
// caught signal ends the wait with the error from ttysleep().
int ttydtrwaitsleep(struct tty *tp) {
  while (tp->t_state & TS_DTR_WAIT) {
    if (tp->t_state & TS_GONE) return ENXIO;
    int error = ttysleep(tp, &tp->t_dtrwait, TTIPRI | PCATCH, "dtrwait", 0);
    if (error != 0) return error;
  }
  return (tp->t_state & TS_GONE) ? ENXIO : 0;
}

}  // namespace

// ---- job control ------------------------------------------------------------

extern "C" bool tty_background(struct proc *p, struct tty *tp) {
  // A process counts as background only on its own controlling terminal: same session, P_CONTROLT
  // set, and a process group other than the foreground one. A process from another session is
  // therefore never treated as background here, and neither is a null process.
  return p != nullptr && p->p_session != nullptr && tp->t_session == p->p_session && (p->p_flag & P_CONTROLT) &&
         p->p_pgrp != tp->t_pgrp;
}

// True when the signal would have no stopping effect, being either ignored by the process or
// blocked in this thread. ttioctl() then lets the background request go ahead, since sending the
// signal again and again would make it loop without end.
extern "C" bool tty_sig_held(struct thread *td, int sig) {
  struct proc *p = td->td_proc;
  return (p->p_sigacts != nullptr && SIGISMEMBER(p->p_sigacts->ps_sigignore, sig)) ||
         SIGISMEMBER(td->td_sigmask, sig);
}

// Accepts a null group, so callers can pass t_pgrp without a test. The group must not be locked on
// entry, because the lock is taken here.
extern "C" void tty_pgsignal(struct pgrp *pg, int sig) {
  if (pg == nullptr) return;
  PGRP_LOCK(pg);
  pgsignal(pg, sig, 1);
  PGRP_UNLOCK(pg);
}

// ---- allocation and references --------------------------------------------

extern "C" struct tty *ttymalloc(struct tty *tp) {
  // A record that already exists is returned untouched, with no extra reference, so drivers may
  // call this repeatedly on the same pointer.
  if (tp != nullptr) return tp;
  // The list and its mutex are set up by the first allocation. sysctl_kern_ttys() makes the same
  // test to recognise that no terminal has been created yet.
  if (!mtx_initialized(&tty_list_mutex)) {
    mtx_init(&tty_list_mutex, "ttylist", nullptr, MTX_DEF);
    tty_list.init();
  }
  tp = static_cast<struct tty *>(malloc(sizeof *tp, M_TTYS, M_WAITOK | M_ZERO));
  mtx_init(&tp->t_mtx, "tty", nullptr, MTX_DEF);
  // The creator owns this first reference. tty_open() and TIOCSCTTY add their own, and the record
  // is freed when ttyrel() drops the last one.
  tp->t_refcnt = 1;
  // Negative means "not set yet"; the first tty_open() replaces it with the system-wide drain
  // timeout.
  tp->t_timeout = -1;
  tp->t_dtr_wait = 3 * hz;
  ttyinitmode(tp, 0, 0);
  termioschars(&tp->t_init_in);
  tp->t_init_out = tp->t_init_in;
  mtx_lock(&tty_list_mutex);
  tty_list.insert_tail(tp);
  mtx_unlock(&tty_list_mutex);
  knlist_init(&tp->t_rsel.si_note, &tp->t_mtx, nullptr, nullptr, nullptr);
  knlist_init(&tp->t_wsel.si_note, &tp->t_mtx, nullptr, nullptr, nullptr);
  return tp;
}

extern "C" struct tty *ttyalloc(void) { return ttymalloc(nullptr); }

extern "C" int ttyref(struct tty *tp) {
  mtx_lock(&tp->t_mtx);
  int n = ++tp->t_refcnt;
  mtx_unlock(&tp->t_mtx);
  return n;
}

// Drops one reference and returns how many remain. At 0 the record has been freed and the caller
// must not touch it again. The list lock is held across the decrement, so the sysctl walk cannot
// find the record on the list and add a reference between the count reaching zero and the removal.
extern "C" int ttyrel(struct tty *tp) {
  mtx_lock(&tty_list_mutex);
  mtx_lock(&tp->t_mtx);
  int n = --tp->t_refcnt;
  if (n > 0) {
    mtx_unlock(&tp->t_mtx);
    mtx_unlock(&tty_list_mutex);
    return n;
  }
  tty_list.remove(tp);
  mtx_unlock(&tp->t_mtx);
  mtx_unlock(&tty_list_mutex);
  knlist_destroy(&tp->t_rsel.si_note);
  knlist_destroy(&tp->t_wsel.si_note);
  mtx_destroy(&tp->t_mtx);
  free(tp, M_TTYS);
  return 0;
}

// ---- device nodes ------------------------------------------------------------

struct cdevsw tty_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_TTY | D_NEEDGIANT,
    .d_name = "ttydrv",
    .d_open = ttyopen,
    .d_close = ttyclose,
    .d_read = ttyread,
    .d_write = ttywrite,
    .d_ioctl = ttyioctl,
    .d_poll = ttypoll,
    .d_kqfilter = ttykqfilter,
    .d_purge = ttypurge,
};

namespace {

// Open fails once the terminal is gone, but the terminal itself is neither opened nor referenced:
// these nodes only carry settings, so no carrier wait or line discipline is involved.
int ttysopen(struct cdev *dev, int, int, struct thread *) {
  return (dev_tty(dev)->t_state & TS_GONE) ? ENODEV : 0;
}
int ttysclose(struct cdev *, int, int, struct thread *) { return 0; }
int ttysrdwr(struct cdev *, struct uio *, int) { return ENODEV; }

// Serves the .init and .lock nodes. si_drv2 points at the one termios record that the node stands
// for, so the same code reads and writes the initial or lock settings of either the dial-in or the
// callout side. Nothing changes on the live line: initial settings are picked up by the next first
// open, lock settings by the next TIOCSETA.
int ttysioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  struct tty *tp = dev_tty(dev);
  if (tp->t_state & TS_GONE) return ENODEV;
  auto *ct = static_cast<struct termios *>(dev->si_drv2);
  switch (cmd) {
    case TIOCGETA:
      *reinterpret_cast<struct termios *>(data) = *ct;
      return 0;
    case TIOCSETA: {
      // Anyone who can open the node may read the settings, but changing them needs the superuser,
      // whatever the node's mode says.
      int error = suser(td);
      if (error != 0) return error;
      *ct = *reinterpret_cast<struct termios *>(data);
      return 0;
    }
    case TIOCGETD:
      *reinterpret_cast<int *>(data) = TTYDISC;
      return 0;
    case TIOCGWINSZ:
      memset(data, 0, sizeof(struct winsize));
      return 0;
    default:
      // Requests unknown here go to the driver's own hook, if it has one, so a driver can offer
      // extra settings on these nodes.
      if (tp->t_cioctl != nullptr) return tp->t_cioctl(tp, cmd, data, flag, td);
      return ENOTTY;
  }
}

struct cdevsw ttys_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_TTY | D_NEEDGIANT,
    .d_name = "TTYS",
    .d_open = ttysopen,
    .d_close = ttysclose,
    .d_read = ttysrdwr,
    .d_write = ttysrdwr,
    .d_ioctl = ttysioctl,
};

// The dependency on the parent is what gets this node destroyed together with the main one;
// ttyfree() destroys only t_mdev and relies on it. The record t lives inside the tty, so the node
// must not outlast the terminal.
struct cdev *make_settings_dev(struct tty *tp, struct cdev *parent, u_int minr, uid_t uid, gid_t gid, int mode,
                               struct termios *t, const char *fmt, const char *name) {
  struct cdev *d = make_dev(&ttys_cdevsw, static_cast<int>(minr), uid, gid, mode, fmt, name);
  d->si_tty = tp;
  d->si_drv1 = tp->t_sc;
  d->si_drv2 = t;
  dev_depends(parent, d);
  return d;
}

}  // namespace

// Creates the main node, its .init and .lock nodes, and, if flags has MINOR_CALLOUT, the matching
// three cua nodes. With a format that yields "d0" the names are ttyd0, ttyd0.init, ttyd0.lock,
// cuad0, cuad0.init and cuad0.lock. All of them lead back to the same tty through si_tty.
extern "C" int ttycreate(struct tty *tp, struct cdevsw *csw, int unit, int flags, const char *fmt, ...) {
  if (tty_unit == nullptr) tty_unit = new_unrhdr(0, 0xffff, nullptr);
  // A unit is taken even when the driver brings its own switch and unit number, because ttyfree()
  // gives t_devunit back in both cases.
  tp->t_devunit = static_cast<u_int>(alloc_unr(tty_unit));
  if (csw == nullptr) {
    csw = &tty_cdevsw;
    unit = static_cast<int>(tp->t_devunit);
  }
  // Written into the driver's switch as well, so that purging the device reaches ttygone() and
  // wakes sleepers whichever switch is in use.
  csw->d_purge = ttypurge;

  char name[60];
  va_list ap;
  va_start(ap, fmt);
  // The third argument is the radix for the %r conversion, so unit numbers printed with it use the
  // digits 0-9 and a-v: unit 10 becomes "a" and unit 31 "v". A result longer than the buffer is
  // cut short.
  vsnrprintf(name, sizeof name, 32, fmt, ap);
  va_end(ap);

  u_int minr = static_cast<u_int>(unit2minor(unit));
  struct cdev *dev = make_dev(csw, static_cast<int>(minr), UID_ROOT, GID_WHEEL, 0600, "tty%s", name);
  dev->si_tty = tp;
  dev->si_drv1 = tp->t_sc;
  tp->t_dev = tp->t_mdev = dev;
  make_settings_dev(tp, dev, minr | MINOR_INIT, UID_ROOT, GID_WHEEL, 0600, &tp->t_init_in, "tty%s.init", name);
  make_settings_dev(tp, dev, minr | MINOR_LOCK, UID_ROOT, GID_WHEEL, 0600, &tp->t_lock_in, "tty%s.lock", name);
  // MINOR_CALLOUT serves twice: in flags it asks for the callout nodes, and in a minor number it
  // marks them, which is how is_callout() recognises them later.
  if (static_cast<u_int>(flags) & MINOR_CALLOUT) {
    constexpr uid_t kUucp = 66;
    constexpr gid_t kDialer = 68;
    struct cdev *cua = make_dev(csw, static_cast<int>(minr | MINOR_CALLOUT), kUucp, kDialer, 0660, "cua%s", name);
    cua->si_tty = tp;
    cua->si_drv1 = tp->t_sc;
    dev_depends(dev, cua);
    make_settings_dev(tp, dev, minr | MINOR_CALLOUT | MINOR_INIT, kUucp, kDialer, 0660, &tp->t_init_out,
                      "cua%s.init", name);
    make_settings_dev(tp, dev, minr | MINOR_CALLOUT | MINOR_LOCK, kUucp, kDialer, 0660, &tp->t_lock_out,
                      "cua%s.lock", name);
  }
  return 0;
}

// The flag is set before the wakeups, so that sleepers which test it on waking give up with ENXIO
// rather than going back to sleep. It is never cleared afterwards; even tty_close() keeps it. The
// driver's purge hook runs last.
extern "C" void ttygone(struct tty *tp) {
  tp->t_state |= TS_GONE;
  wakeup(&tp->t_dtrwait);
  wakeup(&tp->t_dcdwait);
  wakeup(&tp->t_inwait);
  wakeup(&tp->t_outwait);
  wakeup(&tp->t_lowwait);
  if (tp->t_purge != nullptr) tp->t_purge(tp);
}

extern "C" void ttypurge(struct cdev *dev) {
  if (dev->si_tty != nullptr) ttygone(dev_tty(dev));
}

// Takes the terminal out of service but does not free the record. That is left to ttyrel(),
// because an open or a session may still hold a reference.
extern "C" void ttyfree(struct tty *tp) {
  ttygone(tp);
  struct cdev *dev = tp->t_mdev;
  tp->t_dev = tp->t_mdev = nullptr;
  if (dev != nullptr) destroy_dev(dev);
  if (tty_unit != nullptr) free_unr(tty_unit, tp->t_devunit);
}

extern "C" struct tty *tty_gettp(struct cdev *dev) { return dev_tty(dev); }

// ---- settings ------------------------------------------------------------------

extern "C" void termioschars(struct termios *t) { memcpy(t->c_cc, ttydefchars, sizeof t->c_cc); }

extern "C" void ttychars(struct tty *tp) { termioschars(&tp->t_termios); }

// Sets the initial settings of both sides and the live ones to the same defaults. A later open
// starts again from t_init_in or t_init_out, so changing only t_termios would not last beyond the
// next first open.
extern "C" void ttyinitmode(struct tty *tp, int echo, int speed) {
  fill_defaults(&tp->t_init_in, echo, speed);
  tp->t_init_out = tp->t_init_in;
  tp->t_termios = tp->t_init_in;
}

// Fixes a console at one speed with modem control off. The non-zero speeds and the CLOCAL bit in
// the lock records make ttyioctl() keep the current values: with speed 9600, a later TIOCSETA
// asking for 115200 still leaves the line at 9600. Both lock records are set, so the callout side
// cannot get round it either.
extern "C" void ttyconsolemode(struct tty *tp, int speed) {
  if (speed == 0) speed = TTYDEF_SPEED;
  ttyinitmode(tp, 1, speed);
  tp->t_init_in.c_cflag |= CLOCAL;
  tp->t_lock_out.c_cflag = tp->t_lock_in.c_cflag = CLOCAL;
  tp->t_lock_out.c_ispeed = tp->t_lock_out.c_ospeed = tp->t_lock_in.c_ispeed = tp->t_lock_in.c_ospeed =
      static_cast<speed_t>(speed);
  tp->t_init_out = tp->t_init_in;
  tp->t_termios = tp->t_init_in;
}

// The table must end with an entry whose sp_speed is -1, or the scan runs past it. A speed that is
// not listed also gives -1, so no valid code may have that value.
extern "C" int ttspeedtab(int speed, const struct speedtab *table) {
  for (; table->sp_speed != -1; table++)
    if (table->sp_speed == speed) return table->sp_code;
  return -1;
}

// Derives the flow-control marks from the line speed, taking ten bits per character, and reserves
// queue space to match. Called on each tty_open() and again from set_settings() when the speeds
// may have changed.
extern "C" void ttsetwater(struct tty *tp) {
  clist_alloc_cblocks(&tp->t_canq, TTYHOG, 512);

  int ttmaxhiwat;
  u_int rate;
  // t_ispeedwat selects the rule: 0 for fixed values, -1 to follow the actual input speed,
  // anything else is itself the speed to plan for. With 0 the high mark is 7680, the low mark 7 *
  // 7680 / 8 = 6720, and the space needed 7680 + 512 = 8192.
  switch (tp->t_ispeedwat) {
    case 0:
      rate = 7680;
      tp->t_ififosize = 512;
      break;
    case static_cast<speed_t>(-1):
      rate = tp->t_ispeed / 10;
      break;
    default:
      rate = tp->t_ispeedwat / 10;
      break;
  }
  tp->t_ihiwat = static_cast<int>(rate);
  tp->t_ilowat = static_cast<int>(7 * rate / 8);
  int x = static_cast<int>(rate) + tp->t_ififosize;
  if (x >= TTYHOG)
    clist_alloc_cblocks(&tp->t_rawq, x, x);
  else
    clist_alloc_cblocks(&tp->t_rawq, TTYHOG, 512);

  // The same three cases for output, each with a larger cap on the high mark. A value of 0 still
  // follows the actual output speed here, unlike the input side.
  switch (tp->t_ospeedwat) {
    case 0:
      rate = tp->t_ospeed / 10;
      ttmaxhiwat = 2052;
      break;
    case static_cast<speed_t>(-1):
      rate = tp->t_ospeed / 10;
      ttmaxhiwat = 4104;
      break;
    default:
      rate = tp->t_ospeedwat / 10;
      ttmaxhiwat = 16416;
      break;
  }
  // The low mark is half a second of output, held between 32 and 256. At 9600 baud the rate is
  // 960, so half of it, 480, is cut to 256; at 300 baud the rate is 30, and 15 is raised to 32.
  int lo = imin(imax(static_cast<int>(rate / 2), 32), 256);
  tp->t_olowat = lo;
  // About one second of output above the low mark: 256 + 960 = 1216 at 9600 baud. The rounding to
  // whole blocks comes after the cap, so the final mark can lie a little above ttmaxhiwat.
  int hi = imin(imax(lo + static_cast<int>(rate), CBSIZE), ttmaxhiwat);
  hi = roundup(hi, CBSIZE);
  tp->t_ohiwat = hi;
  // The queue gets 200 characters beyond the high mark, as slack for output added after the mark
  // has been checked.
  int size = imax(hi, 2052) + 200;
  clist_alloc_cblocks(&tp->t_outq, size, size);
}

// Decides whether input may skip the line discipline's per-character routine. That holds only when
// no input mapping, start/stop control, echo, line editing or signal character is on, when breaks
// and parity errors need no marking, and when the discipline uses ttyinput. The answer is cached
// in the state word, so it must be computed again after any change of flags or discipline, as
// ttyopen(), ttyclose() and ttyioctl() do.
extern "C" void ttyldoptim(struct tty *tp) {
  struct termios *t = &tp->t_termios;
  if (!(t->c_iflag & (ICRNL | IGNCR | IMAXBEL | INLCR | ISTRIP | IXON)) &&
      (!(t->c_iflag & BRKINT) || (t->c_iflag & IGNBRK)) &&
      (!(t->c_iflag & PARMRK) || (t->c_iflag & (IGNPAR | IGNBRK)) == (IGNPAR | IGNBRK)) &&
      !(t->c_lflag & (ECHO | ICANON | IEXTEN | ISIG | PENDIN)) && linesw[tp->t_line]->l_rint == ttyinput)
    tp->t_state |= TS_CAN_BYPASS_L_RINT;
  else
    tp->t_state &= ~TS_CAN_BYPASS_L_RINT;
}

// ---- sleeping, waking and draining ----------------------------------------------

extern "C" int ttysleep(struct tty *tp, void *chan, int pri, const char *wmesg, int timo) {
  // The generation is noted before sleeping because tty_close() raises it. If it differs on
  // waking, the terminal was closed, and perhaps opened again by others, so the caller gets
  // ERESTART instead of carrying on with stale state. A gone terminal is reported first, ahead of
  // the sleep's own error.
  int gen = tp->t_gen;
  int error = tsleep(chan, pri, wmesg, timo);
  if (tp->t_state & TS_GONE) return ENXIO;
  if (error != 0) return error;
  return tp->t_gen == gen ? 0 : ERESTART;
}

// Announces input, or a change readers must notice, to select and poll, SIGIO owners, sleeping
// readers and kqueue. The busy flag makes a nested call return at once, so a notification that
// leads back here cannot recurse.
extern "C" void ttwakeup(struct tty *tp) {
  if (tp->t_wakeup_busy) return;
  tp->t_wakeup_busy = 1;
  if (tp->t_rsel.si_thread != nullptr || (tp->t_rsel.si_flags & SI_COLL)) selwakeuppri(&tp->t_rsel, TTIPRI);
  if ((tp->t_state & TS_ASYNC) && tp->t_sigio != nullptr) pgsigio(&tp->t_sigio, SIGIO, tp->t_session != nullptr);
  wakeup(&tp->t_inwait);
  KNOTE_UNLOCKED(&tp->t_rsel.si_note, 0);
  tp->t_wakeup_busy = 0;
}

// Tells writers about progress. Pollers are woken only once the queue is down to the low mark, so
// that they do not wake for each character sent.
extern "C" void ttwwakeup(struct tty *tp) {
  if ((tp->t_wsel.si_thread != nullptr || (tp->t_wsel.si_flags & SI_COLL)) && tp->t_outq.c_cc <= tp->t_olowat)
    selwakeuppri(&tp->t_wsel, TTOPRI);
  if ((tp->t_state & TS_ASYNC) && tp->t_sigio != nullptr) pgsigio(&tp->t_sigio, SIGIO, tp->t_session != nullptr);
  // "Complete" means both that the queue is empty and that the hardware is idle; while TS_BUSY is
  // set, characters may still be on their way out. ttywait() sets the request flag and sleeps on
  // this channel.
  if ((tp->t_state & (TS_BUSY | TS_SO_OCOMPLETE)) == TS_SO_OCOMPLETE && tp->t_outq.c_cc == 0) {
    tp->t_state &= ~TS_SO_OCOMPLETE;
    wakeup(&tp->t_outwait);
  }
  if ((tp->t_state & TS_SO_OLOWAT) && tp->t_outq.c_cc <= tp->t_olowat) {
    tp->t_state &= ~TS_SO_OLOWAT;
    wakeup(&tp->t_lowwait);
  }
  KNOTE_UNLOCKED(&tp->t_wsel.si_note, 0);
}

extern "C" int ttstart(struct tty *tp) {
  if (tp->t_oproc != nullptr) tp->t_oproc(tp);
  return 0;
}

extern "C" void nottystop(struct tty *, int) {}

// rw says which side to discard: FREAD for input, FWRITE for output. The driver's stop hook runs
// between emptying the output queue and resetting the input state, so that it can drop what the
// hardware holds. Flushing output also lifts a stop, since TS_TTSTOP would otherwise hold back
// whatever is written next.
extern "C" void ttyflush(struct tty *tp, int rw) {
  if (rw & FWRITE) {
    ndflush(&tp->t_outq, tp->t_outq.c_cc);
    tp->t_state &= ~TS_TTSTOP;
  }
  if (tp->t_stop != nullptr) tp->t_stop(tp, rw);
  if (rw & FREAD) {
    ndflush(&tp->t_canq, tp->t_canq.c_cc);
    ndflush(&tp->t_rawq, tp->t_rawq.c_cc);
    tp->t_lflag &= ~PENDIN;
    tp->t_rocount = 0;
    tp->t_rocol = 0;
    tp->t_state &= ~TS_LOCAL;
    ttwakeup(tp);
    // The input queues have just been emptied, so a sender that was told to pause can resume.
    // Output is emptied first when it is being flushed too, which leaves room for the start
    // character.
    if (tp->t_state & TS_TBLOCK) {
      if (rw & FWRITE) ndflush(&tp->t_outq, tp->t_outq.c_cc);
      ttyunblock(tp);
      // Nothing more comes in: the line is open for input whether or not
      // the start character could be sent.
      tp->t_state &= ~TS_TBLOCK;
    }
  }
  if (rw & FWRITE) {
    // Emptied a second time, because the stop hook or the unblocking above may have queued
    // characters. The wakeup comes last, so that writers see the final count.
    ndflush(&tp->t_outq, tp->t_outq.c_cc);
    ttwwakeup(tp);
  }
}

// Blocks until all output has left, pushing the driver on each round. Each sleep lasts at most
// t_timeout ticks, and 0 means no limit; a timeout becomes EIO. Output still pending at the end,
// because the line lost its connection or has no output routine, is EIO as well, so 0 means it was
// really drained.
extern "C" int ttywait(struct tty *tp) {
  int error = 0;
  while ((tp->t_outq.c_cc > 0 || (tp->t_state & TS_BUSY)) && (tp->t_state & TS_CONNECTED) &&
         tp->t_oproc != nullptr) {
    tp->t_oproc(tp);
    if ((tp->t_outq.c_cc > 0 || (tp->t_state & TS_BUSY)) && (tp->t_state & TS_CONNECTED)) {
      tp->t_state |= TS_SO_OCOMPLETE;
      error = ttysleep(tp, &tp->t_outwait, TTOPRI | PCATCH, "ttywai", tp->t_timeout);
      if (error != 0) {
        if (error == EWOULDBLOCK) error = EIO;
        break;
      }
    } else {
      break;
    }
  }
  if (error == 0 && (tp->t_outq.c_cc > 0 || (tp->t_state & TS_BUSY))) error = EIO;
  return error;
}

// Input is discarded only if the drain succeeded; on an error it stays readable.
extern "C" int ttywflush(struct tty *tp) {
  int error = ttywait(tp);
  if (error == 0) ttyflush(tp, FREAD);
  return error;
}

// Called when DTR has been dropped, so that the other end sees it low for long enough. Until the
// timeout fires, ttydtrwaitsleep() holds back new opens. A t_dtr_wait of 0 turns the hold-down
// off.
extern "C" void ttydtrwaitstart(struct tty *tp) {
  if (tp->t_dtr_wait == 0 || (tp->t_state & TS_GONE)) return;
  timeout(ttydtrwaitwakeup, tp, tp->t_dtr_wait);
  tp->t_state |= TS_DTR_WAIT;
}

// ---- carrier -----------------------------------------------------------------

extern "C" int ttymodem(struct tty *tp, int flag) {
  // With MDMBUF, carrier acts as output flow control once it has been seen: its loss pauses output
  // and its return restarts it, with no hangup. TS_CARR_ON stays set meanwhile, which is what
  // brings the next change back into this branch. TS_CAR_OFLOW keeps a repeated loss from stopping
  // the driver twice.
  if ((tp->t_state & TS_CARR_ON) && (tp->t_cflag & MDMBUF)) {
    if (flag) {
      tp->t_state &= ~(TS_CAR_OFLOW | TS_TTSTOP);
      ttstart(tp);
    } else if (!(tp->t_state & TS_CAR_OFLOW)) {
      tp->t_state |= TS_CAR_OFLOW | TS_TTSTOP;
      if (tp->t_stop != nullptr) tp->t_stop(tp, 0);
    }
    return 1;
  }
  // Carrier loss. The result is 0 only when it hangs up an open terminal; a closed line, or one
  // with CLOCAL, merely records the change and returns 1.
  if (flag == 0) {
    tp->t_state &= ~TS_CARR_ON;
    if ((tp->t_state & TS_ISOPEN) &&
        (!(tp->t_cflag & CLOCAL) || (logoff_console_on_disconnect && tty_in_console_list(tp)))) {
      // A zombie terminal stays dead even if carrier returns, because the code for carrier coming
      // up does not set TS_CONNECTED while this flag is on. The last close clears it, and so does
      // switching CLOCAL on.
      tp->t_state |= TS_ZOMBIE;
      tp->t_state &= ~TS_CONNECTED;
      if (tp->t_session != nullptr) {
        // The shared tree lock keeps the session leader from going away between reading s_leader
        // and signalling it.
        sx_slock(&proctree_lock);
        struct proc *leader = tp->t_session->s_leader;
        if (leader != nullptr) {
          PROC_LOCK(leader);
          psignal(leader, SIGHUP);
          PROC_UNLOCK(leader);
        }
        sx_sunlock(&proctree_lock);
      }
      ttyflush(tp, FREAD | FWRITE);
      return 0;
    }
    return 1;
  }
  tp->t_state |= TS_CARR_ON;
  if (!(tp->t_state & TS_ZOMBIE)) tp->t_state |= TS_CONNECTED;
  wakeup(&tp->t_dcdwait);
  ttwakeup(tp);
  ttwwakeup(tp);
  return 1;
}

// ---- open and close -------------------------------------------------------------

extern "C" int ttyopen(struct cdev *dev, int flag, int, struct thread *td) {
  struct tty *tp = dev_tty(dev);
  bool callout = is_callout(dev);
  int error = 0;
  for (;;) {
    if (tp->t_state & TS_GONE) return ENXIO;
    error = ttydtrwaitsleep(tp);
    if (error != 0) goto out;
    if (tp->t_state & TS_ISOPEN) {
      // Dial-in and callout use exclude each other. A callout open fails at once if the line is in
      // use for dial-in, while a dial-in open waits for the callout user to finish, unless
      // O_NONBLOCK is given.
      if (callout) {
        if (!tp->t_actout) return EBUSY;
      } else if (tp->t_actout) {
        if (flag & O_NONBLOCK) return EBUSY;
        error = tsleep(&tp->t_actout, TTIPRI | PCATCH, "ttybi", 0);
        if (error != 0) goto out;
        continue;
      }
      if ((tp->t_state & TS_XCLUDE) && suser(td) != 0) return EBUSY;
    } else {
      // First open: the settings start afresh from the initial-state record of the side being
      // opened, so nothing carries over from the previous user.
      tp->t_termios = callout ? tp->t_init_out : tp->t_init_in;
      if (tp->t_modem != nullptr) tp->t_modem(tp, SER_DTR | SER_RTS, 0);
      // While this count is non-zero, another open that fails does not run the driver's close hook
      // and so does not shut the line down under this one.
      tp->t_wopeners++;
      error = tp->t_param != nullptr ? tp->t_param(tp, &tp->t_termios) : 0;
      tp->t_wopeners--;
      if (error == 0 && tp->t_open != nullptr) error = tp->t_open(tp, dev);
      if (error != 0) goto out;
      // The callout side is taken to have carrier from the start, because its user has to talk to
      // the modem before any connection exists.
      if (callout || (tp->t_modem != nullptr && (tp->t_modem(tp, 0, 0) & SER_DCD))) ttyld_modem(tp, 1);
    }
    // A dial-in open waits for carrier, except with CLOCAL or O_NONBLOCK. ttymodem() wakes this
    // channel when carrier arrives, and ttygone() when the terminal disappears.
    if (!(tp->t_state & TS_CARR_ON) && !callout && !(tp->t_cflag & CLOCAL) && !(flag & O_NONBLOCK)) {
      tp->t_wopeners++;
      error = tsleep(&tp->t_dcdwait, TTIPRI | PCATCH, "ttydcd", 0);
      tp->t_wopeners--;
      if (error != 0) goto out;
      if (tp->t_state & TS_GONE) {
        error = ENXIO;
        goto out;
      }
      continue;
    }
    break;
  }
  error = ttyld_open(tp, dev);
  ttyldoptim(tp);
  if ((tp->t_state & TS_ISOPEN) && callout) tp->t_actout = 1;
out:
  // Undoes the hardware set-up after a failed first open, but only if nobody else has the line
  // open or is waiting for it.
  if (!(tp->t_state & TS_ISOPEN) && tp->t_wopeners == 0 && tp->t_close != nullptr) tp->t_close(tp);
  return error;
}

// The order matters: the discipline shuts down while the terminal is still intact, then the driver
// closes the hardware, and tty_close() comes last because it drops the open's reference, which may
// free the record.
extern "C" int ttyclose(struct cdev *dev, int flag, int, struct thread *) {
  struct tty *tp = dev_tty(dev);
  ttyld_close(tp, flag);
  ttyldoptim(tp);
  if (tp->t_close != nullptr) tp->t_close(tp);
  tp->t_timestamp = 0;
  tp->t_pps = nullptr;
  tty_close(tp);
  return 0;
}

extern "C" int tty_open(struct cdev *device, struct tty *tp) {
  tp->t_dev = device;
  tp->t_hotchar = 0;
  // Only the change from closed to open takes a reference and resets the window size; tty_close()
  // gives that one reference back. Later opens, and a change of discipline on an open terminal,
  // come through here without adding any.
  if (!(tp->t_state & TS_ISOPEN)) {
    ttyref(tp);
    tp->t_state |= TS_ISOPEN;
    if (tp->t_cflag & CLOCAL) tp->t_state |= TS_CONNECTED;
    memset(&tp->t_winsize, 0, sizeof tp->t_winsize);
  }
  // A timeout set by TIOCSDRAINWAIT survives later opens, because only a negative value is
  // replaced.
  if (tp->t_timeout < 0) tp->t_timeout = drainwait * hz;
  ttsetwater(tp);
  return 0;
}

extern "C" int tty_close(struct tty *tp) {
  funsetown(&tp->t_sigio);
  if (constty == tp) constty_clear();
  ttyflush(tp, FREAD | FWRITE);
  clist_free_cblocks(&tp->t_canq);
  clist_free_cblocks(&tp->t_outq);
  clist_free_cblocks(&tp->t_rawq);
  // Makes ttysleep() return ERESTART to those who went to sleep before this close.
  tp->t_gen++;
  tp->t_line = TTYDISC;
  tp->t_hotchar = 0;
  tp->t_pgrp = nullptr;
  tp->t_session = nullptr;
  bool was_open = (tp->t_state & TS_ISOPEN) != 0;
  tp->t_state &= ~kStateMask;
  tp->t_actout = 0;
  // Lets dial-in opens that wait in ttyopen() for the callout user to leave try again; the flag is
  // cleared just before, so they find the line free.
  wakeup(&tp->t_actout);
  knlist_clear(&tp->t_rsel.si_note, 0);
  knlist_clear(&tp->t_wsel.si_note, 0);
  // Must be the last use of tp, since this can free it. The flag was read before the state word
  // was cleared, so a close without a matching open does not drop a reference it never took.
  if (was_open) ttyrel(tp);
  return 0;
}

// ---- read, write, poll ------------------------------------------------------------

extern "C" int ttyread(struct cdev *dev, struct uio *uio, int flag) {
  struct tty *tp = dev_tty(dev);
  if (tp == nullptr || (tp->t_state & TS_GONE)) return ENODEV;
  return ttyld_read(tp, uio, flag);
}

extern "C" int ttywrite(struct cdev *dev, struct uio *uio, int flag) {
  struct tty *tp = dev_tty(dev);
  if (tp == nullptr || (tp->t_state & TS_GONE)) return ENODEV;
  return ttyld_write(tp, uio, flag);
}

// With no terminal behind the node, all requested events are reported together with POLLHUP, so
// the caller does not wait for something that cannot happen.
extern "C" int ttypoll(struct cdev *dev, int events, struct thread *td) {
  struct tty *tp = dev_tty(dev);
  if (tp == nullptr) return (events & (POLLIN | POLLOUT | POLLRDNORM)) | POLLHUP;
  int revents = 0;
  if (events & (POLLIN | POLLRDNORM)) {
    // A hung-up line counts as readable, so that the reader wakes up and learns of the end from
    // read() instead of waiting.
    if (tp->t_state & TS_ZOMBIE)
      revents |= (events & (POLLIN | POLLRDNORM)) | POLLHUP;
    else if (ttnread(tp) > 0)
      revents |= events & (POLLIN | POLLRDNORM);
    else
      selrecord(td, &tp->t_rsel);
  }
  if (events & POLLOUT) {
    // Only POLLHUP is reported here, without POLLOUT, since a hung-up line takes no more output.
    if (tp->t_state & TS_ZOMBIE)
      revents |= POLLHUP;
    else if (tp->t_outq.c_cc <= tp->t_olowat && (tp->t_state & TS_CONNECTED))
      revents |= events & POLLOUT;
    else
      selrecord(td, &tp->t_wsel);
  }
  return revents;
}

namespace {

struct tty *note_tty(struct knote *kn) { return dev_tty(static_cast<struct cdev *>(kn->kn_extra)); }

void filt_ttyrdetach(struct knote *kn) {
  struct tty *tp = note_tty(kn);
  knlist_remove(&tp->t_rsel.si_note, kn, 0);
}

// A hung-up terminal reports EV_EOF and fires even with nothing to read; kn_data still gives the
// number of characters left.
int filt_ttyread(struct knote *kn, long) {
  struct tty *tp = note_tty(kn);
  kn->kn_data = ttnread(tp);
  if (tp->t_state & TS_ZOMBIE) {
    kn->kn_flags |= EV_EOF;
    return 1;
  }
  return kn->kn_data > 0;
}

void filt_ttywdetach(struct knote *kn) {
  struct tty *tp = note_tty(kn);
  knlist_remove(&tp->t_wsel.si_note, kn, 0);
}

// Uses the same test as ttypoll(): the queue at or below the low mark and the line connected.
int filt_ttywrite(struct knote *kn, long) {
  struct tty *tp = note_tty(kn);
  kn->kn_data = tp->t_outq.c_cc;
  if (tp->t_state & TS_ZOMBIE) return 1;
  return kn->kn_data <= tp->t_olowat && (tp->t_state & TS_CONNECTED);
}

// The attach slot is null because ttykqfilter() itself puts the note on the list.
struct filterops ttyread_filtops = {1, nullptr, filt_ttyrdetach, filt_ttyread};
struct filterops ttywrite_filtops = {1, nullptr, filt_ttywdetach, filt_ttywrite};

}  // namespace

extern "C" int ttykqfilter(struct cdev *dev, struct knote *kn) {
  struct tty *tp = dev_tty(dev);
  struct knlist *klist;
  switch (kn->kn_filter) {
    case EVFILT_READ:
      klist = &tp->t_rsel.si_note;
      kn->kn_ops = &ttyread_filtops;
      break;
    case EVFILT_WRITE:
      klist = &tp->t_wsel.si_note;
      kn->kn_ops = &ttywrite_filtops;
      break;
    default:
      return EINVAL;
  }
  // note_tty() finds the terminal through this field, so it must be set before the note goes on
  // the list, where the filters can be called.
  kn->kn_extra = dev;
  knlist_add(klist, kn, 0);
  return 0;
}

// ---- control requests ---------------------------------------------------------

extern "C" int ttyioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  struct tty *tp = dev_tty(dev);
  // Applies the lock settings before anyone else sees the request. A bit set in the lock record
  // keeps its current value: with current 1010, lock 0010 and request 0101 the result is 0010 |
  // 0101 = 0111. For control characters and speeds, any non-zero lock value keeps the current one.
  // The superuser is bound by this too; he has to change the .lock node first.
  if (cmd == TIOCSETA || cmd == TIOCSETAW || cmd == TIOCSETAF) {
    auto *dt = reinterpret_cast<struct termios *>(data);
    struct termios *lt = is_callout(dev) ? &tp->t_lock_out : &tp->t_lock_in;
    dt->c_iflag = (tp->t_iflag & lt->c_iflag) | (dt->c_iflag & ~lt->c_iflag);
    dt->c_oflag = (tp->t_oflag & lt->c_oflag) | (dt->c_oflag & ~lt->c_oflag);
    dt->c_cflag = (tp->t_cflag & lt->c_cflag) | (dt->c_cflag & ~lt->c_cflag);
    dt->c_lflag = (tp->t_lflag & lt->c_lflag) | (dt->c_lflag & ~lt->c_lflag);
    for (int cc = 0; cc < NCCS; ++cc)
      if (lt->c_cc[cc] != 0) dt->c_cc[cc] = tp->t_cc[cc];
    if (lt->c_ispeed != 0) dt->c_ispeed = tp->t_ispeed;
    if (lt->c_ospeed != 0) dt->c_ospeed = tp->t_ospeed;
  }
  // The discipline gets the first chance and ttioctl() the second. ENOIOCTL is the internal sign
  // for "not mine" and must not reach the user, so it turns into ENOTTY.
  int error = ttyld_ioctl(tp, cmd, data, flag, td);
  if (error == ENOIOCTL) error = ttioctl(tp, cmd, data, flag);
  ttyldoptim(tp);
  return error == ENOIOCTL ? ENOTTY : error;
}

namespace {

int set_settings(struct tty *tp, u_long cmd, struct termios *t) {
  // An input speed of 0 means "same as output", and if that is 0 as well the current output speed
  // is used. A request with both at 0 on a 9600 line gives an input speed of 9600, while c_ospeed
  // reaches the driver as 0 and t_ospeed keeps its 9600.
  if (t->c_ispeed == 0) t->c_ispeed = t->c_ospeed;
  if (t->c_ispeed == 0) t->c_ispeed = tp->t_ospeed;
  if (t->c_ispeed == 0) return EINVAL;
  if (cmd == TIOCSETAW || cmd == TIOCSETAF) {
    int error = ttywait(tp);
    if (error != 0) return error;
    if (cmd == TIOCSETAF) ttyflush(tp, FREAD);
  }
  // CIGNORE leaves the control flags, speeds and hardware alone; the other settings below are
  // still applied.
  if (!(t->c_cflag & CIGNORE)) {
    if (tp->t_param != nullptr) {
      // The driver sees the settings before any are stored, so a refusal leaves the terminal's old
      // settings in force.
      int error = tp->t_param(tp, t);
      if (error != 0) return error;
    }
    // Turning CLOCAL on says that carrier no longer matters, so a hung-up line comes back to life
    // and those waiting for carrier, input or output look again.
    if ((t->c_cflag & CLOCAL) && !(tp->t_cflag & CLOCAL)) {
      tp->t_state &= ~TS_ZOMBIE;
      wakeup(&tp->t_dcdwait);
      ttwakeup(tp);
      ttwwakeup(tp);
    }
    if (((tp->t_state & TS_CARR_ON) || (t->c_cflag & CLOCAL)) && !(tp->t_state & TS_ZOMBIE))
      tp->t_state |= TS_CONNECTED;
    else
      tp->t_state &= ~TS_CONNECTED;
    tp->t_cflag = t->c_cflag;
    tp->t_ispeed = t->c_ispeed;
    if (t->c_ospeed != 0) tp->t_ospeed = t->c_ospeed;
    ttsetwater(tp);
  }
  // Switching between line and character mode must not lose typed input. Going to line mode,
  // PENDIN marks the raw input for another pass. TIOCSETAF needs none of this, as it has just
  // thrown the input away.
  if ((t->c_lflag & ICANON) != (tp->t_lflag & ICANON) && cmd != TIOCSETAF) {
    if (t->c_lflag & ICANON) {
      tp->t_lflag |= PENDIN;
    } else {
      if (tp->t_rawq.c_cbreserved > 0 && tp->t_canq.c_cbreserved > 0) {
        // Finished lines in t_canq are older than the text in t_rawq. Appending raw to canonical
        // and then moving it all back keeps the order: "ab\n" and "cd" become "ab\ncd" in t_rawq.
        catq(&tp->t_rawq, &tp->t_canq);
        catq(&tp->t_canq, &tp->t_rawq);
      }
      tp->t_lflag &= ~PENDIN;
    }
    ttwakeup(tp);
  }
  tp->t_iflag = t->c_iflag;
  tp->t_oflag = t->c_oflag;
  // EXTPROC cannot be changed by this request; the current value is put back whatever the caller
  // asked for.
  if (tp->t_lflag & EXTPROC)
    t->c_lflag |= EXTPROC;
  else
    t->c_lflag &= ~EXTPROC;
  tp->t_lflag = t->c_lflag | (tp->t_lflag & PENDIN);
  // A reader asleep under the old minimum and timer has to work out its wait again.
  if (t->c_cc[VMIN] != tp->t_cc[VMIN] || t->c_cc[VTIME] != tp->t_cc[VTIME]) ttwakeup(tp);
  memcpy(tp->t_cc, t->c_cc, sizeof t->c_cc);
  return 0;
}

bool is_ctty(struct tty *tp, struct proc *p) {
  return p != nullptr && p->p_session == tp->t_session && (p->p_flag & P_CONTROLT);
}

}  // namespace

// Handles requests the discipline did not take. The order is: stop background callers, then the
// driver's break and modem hooks, then pulse-per-second timing, then the general requests, and the
// old-style ones last.
extern "C" int ttioctl(struct tty *tp, u_long cmd, void *data, int flag) {
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  int error;

  if (is_modifying(cmd)) {
    // A vfork child is let through, because stopping it would leave its parent waiting. An
    // orphaned group gets EIO, since no job-control shell is there to continue it. Otherwise the
    // whole group is sent SIGTTOU, and the test is repeated after the sleep in case the group is
    // now in the foreground.
    while (tty_background(p, tp) && !(p->p_flag & P_PPWAIT) && !tty_sig_held(td, SIGTTOU)) {
      if (p->p_pgrp->pg_jobc == 0) return EIO;
      tty_pgsignal(p->p_pgrp, SIGTTOU);
      error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybg1", 0);
      if (error != 0) return error;
    }
  }

  if (tp->t_break != nullptr && (cmd == TIOCSBRK || cmd == TIOCCBRK)) {
    tp->t_break(tp, cmd == TIOCSBRK);
    return 0;
  }
  if (tp->t_modem != nullptr) {
    int bits = 0;
    switch (cmd) {
      case TIOCSDTR:
        tp->t_modem(tp, SER_DTR, 0);
        return 0;
      case TIOCCDTR:
        tp->t_modem(tp, 0, SER_DTR);
        return 0;
      case TIOCMSET:
        // The modem bits of the request sit one place above the SER_ bits, hence the shift. A
        // TIOCMSET with only DTR raises DTR and drops RTS, as each line not asked for goes into
        // the "off" argument. TIOCMGET shifts the other way and fills the freed low bit with
        // TIOCM_LE.
        bits = *static_cast<int *>(data) >> 1;
        tp->t_modem(tp, bits & (SER_DTR | SER_RTS), ~bits & (SER_DTR | SER_RTS));
        return 0;
      case TIOCMBIS:
        tp->t_modem(tp, (*static_cast<int *>(data) >> 1) & (SER_DTR | SER_RTS), 0);
        return 0;
      case TIOCMBIC:
        tp->t_modem(tp, 0, (*static_cast<int *>(data) >> 1) & (SER_DTR | SER_RTS));
        return 0;
      case TIOCMGET:
        *static_cast<int *>(data) = (tp->t_modem(tp, 0, 0) << 1) | TIOCM_LE;
        return 0;
      default:
        break;
    }
  }

  if (tp->t_pps != nullptr) {
    error = pps_ioctl(cmd, data, static_cast<struct pps_state *>(tp->t_pps));
    // ENOIOCTL means this was not a timing request, so the search goes on.
    if (error != ENOIOCTL) return error;
  }

  switch (cmd) {
    case FIOASYNC:
      if (*static_cast<int *>(data))
        tp->t_state |= TS_ASYNC;
      else
        tp->t_state &= ~TS_ASYNC;
      return 0;
    case FIONBIO:
      // Accepted without storing anything; ttyread() and ttywrite() pass on the flag they get with
      // each call.
      return 0;
    case FIONREAD:
      *static_cast<int *>(data) = ttnread(tp);
      return 0;
    case FIOSETOWN:
      if (tp->t_session != nullptr && !is_ctty(tp, p)) return ENOTTY;
      return fsetown(*static_cast<int *>(data), &tp->t_sigio);
    case FIOGETOWN:
      if (tp->t_session != nullptr && !is_ctty(tp, p)) return ENOTTY;
      *static_cast<int *>(data) = fgetown(&tp->t_sigio);
      return 0;
    case TIOCEXCL:
      tp->t_state |= TS_XCLUDE;
      return 0;
    case TIOCNXCL:
      tp->t_state &= ~TS_XCLUDE;
      return 0;
    case TIOCFLUSH: {
      int flags = *static_cast<int *>(data);
      // An argument of 0 means both directions; other bits are masked off.
      flags = flags == 0 ? FREAD | FWRITE : flags & (FREAD | FWRITE);
      ttyflush(tp, flags);
      return 0;
    }
    case TIOCCONS:
      return tty_console_ioctl(tp, *static_cast<int *>(data), td);
    case TIOCDRAIN:
      return ttywait(tp);
    case TIOCGETA:
      *static_cast<struct termios *>(data) = tp->t_termios;
      return 0;
    case TIOCGETD:
      *static_cast<int *>(data) = tp->t_line;
      return 0;
    case TIOCGWINSZ:
      *static_cast<struct winsize *>(data) = tp->t_winsize;
      return 0;
    case TIOCGPGRP:
      if (!is_ctty(tp, p)) return ENOTTY;
      *static_cast<int *>(data) = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : kNoPgid;
      return 0;
    case TIOCHPCL:
      tp->t_cflag |= HUPCL;
      return 0;
    case TIOCMGDTRWAIT:
      *static_cast<int *>(data) = tp->t_dtr_wait * 100 / hz;
      return 0;
    case TIOCMSDTRWAIT:
      if ((error = suser(td)) != 0) return error;
      tp->t_dtr_wait = *static_cast<int *>(data) * hz / 100;
      return 0;
    case TIOCOUTQ:
      *static_cast<int *>(data) = tp->t_outq.c_cc;
      return 0;
    case TIOCSETA:
    case TIOCSETAW:
    case TIOCSETAF:
      return set_settings(tp, cmd, static_cast<struct termios *>(data));
    case TIOCSETD: {
      int t = *static_cast<int *>(data);
      // The unsigned comparison also rejects negative numbers, since -1 becomes the largest value.
      if (static_cast<u_int>(t) >= static_cast<u_int>(nlinesw)) return ENXIO;
      if (t == tp->t_line) return 0;
      ttyld_close(tp, flag);
      tp->t_line = t;
      error = ttyld_open(tp, tp->t_dev);
      // The old discipline is already closed at this point, so a failure falls back to the
      // standard one, not to the previous one. The caller still gets the original error.
      if (error != 0) {
        tp->t_line = TTYDISC;
        (void)ttyld_open(tp, tp->t_dev);
      }
      return error;
    }
    case TIOCSTART:
      if ((tp->t_state & TS_TTSTOP) || (tp->t_lflag & FLUSHO)) {
        tp->t_state &= ~TS_TTSTOP;
        tp->t_lflag &= ~FLUSHO;
        ttstart(tp);
      }
      return 0;
    case TIOCSTI:
      // Pushing characters in as if typed needs the terminal open for reading and being the
      // caller's own controlling terminal; the superuser is exempt from both.
      if ((flag & FREAD) == 0 && suser(td) != 0) return EPERM;
      if (!is_ctty(tp, p) && suser(td) != 0) return EACCES;
      ttyld_rint(tp, *static_cast<u_char *>(data));
      return 0;
    case TIOCSTOP:
      if (!(tp->t_state & TS_TTSTOP)) {
        tp->t_state |= TS_TTSTOP;
        if (tp->t_stop != nullptr) tp->t_stop(tp, 0);
      }
      return 0;
    case TIOCSCTTY: {
      if (p == nullptr) return EPERM;
      struct session *s = p->p_session;
      bool leader = s != nullptr && s->s_leader == p;
      // Only a session leader may do this, and only if neither the session nor the terminal is
      // already paired with another. Repeating the request for an existing pair is allowed.
      if (!leader || ((s->s_ttyvp != nullptr || tp->t_session != nullptr) && tp->t_session != s)) return EPERM;
      tp->t_session = s;
      tp->t_pgrp = p->p_pgrp;
      // The session's pointer holds a reference, taken only when the pointer changes, so repeating
      // the request does not add a second one.
      if (s->s_ttyp != tp) {
        ttyref(tp);
        s->s_ttyp = tp;
      }
      PROC_LOCK(p);
      p->p_flag |= P_CONTROLT;
      PROC_UNLOCK(p);
      return 0;
    }
    case TIOCSPGRP: {
      if (!is_ctty(tp, p)) return ENOTTY;
      // pgfind() returns the group locked. The tree lock stays held until t_pgrp is stored, so the
      // group cannot be dissolved after its own lock is released.
      sx_slock(&proctree_lock);
      struct pgrp *pg = pgfind(*static_cast<int *>(data));
      if (pg == nullptr) {
        sx_sunlock(&proctree_lock);
        return EPERM;
      }
      bool ours = pg->pg_session == p->p_session;
      PGRP_UNLOCK(pg);
      if (!ours) {
        sx_sunlock(&proctree_lock);
        return EPERM;
      }
      tp->t_pgrp = pg;
      sx_sunlock(&proctree_lock);
      return 0;
    }
    case TIOCSTAT:
      ttyinfo(tp);
      return 0;
    case TIOCSWINSZ: {
      auto *ws = static_cast<struct winsize *>(data);
      // SIGWINCH goes out only on a real change, so setting the same size again does not make
      // programs redraw.
      if (memcmp(&tp->t_winsize, ws, sizeof *ws) != 0) {
        tp->t_winsize = *ws;
        tty_pgsignal(tp->t_pgrp, SIGWINCH);
      }
      return 0;
    }
    case TIOCSDRAINWAIT:
      if ((error = suser(td)) != 0) return error;
      tp->t_timeout = *static_cast<int *>(data) * hz;
      // Wakes those who are draining, so that they go round their loop and sleep again with the
      // new limit.
      wakeup(&tp->t_outwait);
      wakeup(&tp->t_lowwait);
      return 0;
    case TIOCGDRAINWAIT:
      *static_cast<int *>(data) = tp->t_timeout / hz;
      return 0;
    default:
      return ttcompat(tp, cmd, static_cast<caddr_t>(data), flag);
  }
}

// ---- the status line ------------------------------------------------------------

namespace {

// A process counts as running if at least one of its threads is on a CPU or in a run queue.
bool proc_running(struct proc *p) {
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next)
    for (struct thread *td = kg->kg_threads; td != nullptr; td = td->td_kgnext)
      if (td->td_state == TDS_RUNQ || td->td_state == TDS_RUNNING) return true;
  return false;
}

u_int proc_estcpu(struct proc *p) {
  u_int sum = 0;
  for (struct ksegrp *kg = p->p_ksegrps; kg != nullptr; kg = kg->kg_next) sum += kg->kg_estcpu;
  return sum;
}

// True when the candidate is a better pick for the status line than the
// current one.
bool proc_compare(struct proc *cur, struct proc *cand) {
  if (cur == nullptr) return true;
  // A running process beats one that is not. Between two running ones the higher recent CPU use
  // wins, and between two others a live process beats a zombie. Ties go to the higher process
  // number: 120 is preferred to 100.
  bool rc = proc_running(cur), rn = proc_running(cand);
  if (rc != rn) return rn;
  if (rc) {
    u_int ec = proc_estcpu(cur), en = proc_estcpu(cand);
    if (ec != en) return en > ec;
    return cand->p_pid > cur->p_pid;
  }
  bool zc = cur->p_state == PRS_ZOMBIE, zn = cand->p_state == PRS_ZOMBIE;
  if (zc != zn) return zc;
  return cand->p_pid > cur->p_pid;
}

// The prefix is "*" only for a thread blocked on a lock, so that a lock name can be told from a
// sleep message. A thread can have several inhibitors, and the order of the tests decides which is
// shown.
void thread_state(struct thread *td, const char **prefix, const char **state) {
  *prefix = "";
  switch (td->td_state) {
    case TDS_RUNNING:
      *state = "running";
      return;
    case TDS_RUNQ:
    case TDS_CAN_RUN:
      *state = "runnable";
      return;
    case TDS_INHIBITED:
      if (td->td_inhibitors & TDI_SLEEPING) {
        *state = td->td_wchan != nullptr && td->td_wmesg != nullptr ? td->td_wmesg : "sleeping without queue";
      } else if (td->td_inhibitors & TDI_LOCK) {
        *prefix = "*";
        *state = td->td_lockname != nullptr ? td->td_lockname : "";
      } else if (td->td_inhibitors & TDI_SUSPENDED) {
        *state = "suspended";
      } else if (td->td_inhibitors & TDI_IWAIT) {
        *state = "intrwait";
      } else {
        *state = "unknown";
      }
      return;
    default:
      *state = "unknown";
  }
}

}  // namespace

extern "C" void ttyinfo(struct tty *tp) {
  // Prints nothing if the output queue has no room, so that asking for status cannot block.
  if (ttycheckoutq(tp, 0) == 0) return;
  // Converts the fixed-point load to hundredths with rounding: a load of 1.5 becomes 150 and
  // prints as 1.50.
  int load = static_cast<int>((averunnable.ldavg[0] * 100 + FSCALE / 2) >> FSHIFT);
  ttyprintf(tp, "load: %d.%02d ", load / 100, load % 100);
  if (tp->t_session == nullptr) {
    ttyprintf(tp, "not a controlling terminal\n");
  } else if (tp->t_pgrp == nullptr) {
    ttyprintf(tp, "no foreground process group\n");
  } else {
    struct pgrp *pg = tp->t_pgrp;
    PGRP_LOCK(pg);
    struct proc *pick = nullptr;
    using members = list<proc, &proc::p_pglist>;
    for (struct proc *p = members::of(pg->pg_members).first(); p != nullptr; p = members::next(p))
      if (proc_compare(pick, p)) pick = p;
    PGRP_UNLOCK(pg);
    if (pick == nullptr) {
      ttyprintf(tp, "empty foreground process group\n");
    } else if (pick->p_threads == nullptr) {
      ttyprintf(tp, "foreground process without thread\n");
    } else {
      struct thread *td = pick->p_threads;
      const char *prefix, *state;
      thread_state(td, &prefix, &state);
      u_int pctcpu = td->td_kse != nullptr ? sched_pctcpu(td) : 0;
      // In hundredths of a percent; half of one CPU gives 5000, and the division by 100 when
      // printing shows 50%.
      int share = static_cast<int>((pctcpu * 10000 + FSCALE / 2) >> FSHIFT);
      long rss = 0;
      // New and zombie processes have no usable address space, so their size stays 0. Pages are
      // converted to kilobytes: 100 pages of 4096 bytes make 400.
      if (pick->p_state != PRS_NEW && pick->p_state != PRS_ZOMBIE && pick->p_vmspace != nullptr)
        rss = static_cast<long>(vmspace_resident_count(pick->p_vmspace)) * (PAGE_SIZE / 1024);
      struct timeval ut{}, st{};
      calcru(pick, &ut, &st);
      char comm[MAXCOMLEN + 1];
      strlcpy(comm, pick->p_comm, sizeof comm);
      ttyprintf(tp, " cmd: %s %d [%s%s] %ld.%02ldu %ld.%02lds %d%% %ldk\n", comm, pick->p_pid, prefix, state,
                static_cast<long>(ut.tv_sec), static_cast<long>(ut.tv_usec) / 10000, static_cast<long>(st.tv_sec),
                static_cast<long>(st.tv_usec) / 10000, share / 100, rss);
    }
  }
  tp->t_rocount = 0;
}

// ---- the controlling-terminal device ---------------------------------------------

namespace {

struct cdev *ctty;

// Reached only when ctty_clone() found no controlling terminal, which is the case ENXIO reports.
int cttyopen(struct cdev *, int, int, struct thread *) { return ENXIO; }

struct cdevsw ctty_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_TTY | D_NEEDGIANT,
    .d_name = "ctty",
    .d_open = cttyopen,
};

}  // namespace

// Opening "tty" opens the caller's controlling terminal itself; without one
// the lookup finds "ctty", whose open fails.
extern "C" void ctty_clone(void *, struct ucred *, char *name, int namelen, struct cdev **dev) {
  // Another handler has already resolved the name, so its answer stands.
  if (*dev != nullptr) return;
  if (namelen != 3 || memcmp(name, "tty", 3) != 0) return;
  struct proc *p = curproc_or_null();
  struct vnode *vp = p != nullptr && p->p_session != nullptr ? p->p_session->s_ttyvp : nullptr;
  if (p == nullptr || !(p->p_flag & P_CONTROLT) || vp == nullptr || vp->v_type == VBAD || vp->v_rdev == nullptr)
    *dev = ctty;
  else
    *dev = vp->v_rdev;
  // The device is handed to the lookup with a reference held.
  if (*dev != nullptr) dev_ref(*dev);
}

namespace {
void ctty_drvinit(void *) {
  EVENTHANDLER_REGISTER(dev_clone, ctty_clone, nullptr, 1000);
  ctty = make_dev(&ctty_cdevsw, 0, UID_ROOT, GID_WHEEL, 0666, "ctty");
}
}  // namespace
SYSINIT(cttydev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, ctty_drvinit, nullptr);

// ---- kern.ttys ----------------------------------------------------------------

namespace {

void fill_xtty(struct tty *tp, struct xtty *xt) {
  // Cleared as a whole, padding included, because the record is copied to user space and would
  // otherwise carry old kernel stack contents.
  memset(xt, 0, sizeof *xt);
  // Lets the reader step through the records and notice if its own idea of the layout differs.
  xt->xt_size = sizeof *xt;
  xt->xt_rawcc = tp->t_rawq.c_cc;
  xt->xt_cancc = tp->t_canq.c_cc;
  xt->xt_outcc = tp->t_outq.c_cc;
  xt->xt_line = tp->t_line;
  xt->xt_dev = tp->t_dev != nullptr ? dev2udev(tp->t_dev) : 0;
  xt->xt_state = tp->t_state;
  xt->xt_flags = tp->t_flags;
  xt->xt_timeout = tp->t_timeout;
  xt->xt_pgid = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : 0;
  xt->xt_sid = tp->t_session != nullptr ? tp->t_session->s_sid : 0;
  xt->xt_termios = tp->t_termios;
  xt->xt_winsize = tp->t_winsize;
  xt->xt_column = tp->t_column;
  xt->xt_rocount = tp->t_rocount;
  xt->xt_rocol = tp->t_rocol;
  xt->xt_ififosize = tp->t_ififosize;
  xt->xt_ihiwat = tp->t_ihiwat;
  xt->xt_ilowat = tp->t_ilowat;
  xt->xt_ispeedwat = tp->t_ispeedwat;
  xt->xt_ohiwat = tp->t_ohiwat;
  xt->xt_olowat = tp->t_olowat;
  xt->xt_ospeedwat = tp->t_ospeedwat;
}

// Copying out can sleep, so the list lock cannot be held over it. Instead a reference keeps the
// current terminal on the list, which keeps its link to the next one valid. The next terminal is
// referenced before the current one is released, as that release may free it. An early error must
// give the reference back too.
int sysctl_kern_ttys(SYSCTL_HANDLER_ARGS) {
  if (!mtx_initialized(&tty_list_mutex)) return 0;
  mtx_lock(&tty_list_mutex);
  struct tty *tp = tty_list.first();
  if (tp != nullptr) ttyref(tp);
  mtx_unlock(&tty_list_mutex);
  while (tp != nullptr) {
    struct xtty xt;
    fill_xtty(tp, &xt);
    int error = SYSCTL_OUT(req, &xt, sizeof xt);
    if (error != 0) {
      ttyrel(tp);
      return error;
    }
    mtx_lock(&tty_list_mutex);
    struct tty *next = decltype(tty_list)::next(tp);
    if (next != nullptr) ttyref(next);
    mtx_unlock(&tty_list_mutex);
    ttyrel(tp);
    tp = next;
  }
  return 0;
}

}  // namespace

SYSCTL_PROC(_kern, OID_AUTO, ttys, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_ttys, "S,xtty", "All ttys");

// Null once ttyfree() has cleared t_dev, so callers have to test the result.
extern "C" const char *tty_devname(struct tty *tp) { return tp->t_dev != nullptr ? devtoname(tp->t_dev) : nullptr; }
