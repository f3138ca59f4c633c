// The console multiplexer: picks the console drivers at start-up, keeps the
// list of active consoles, sends every kernel console character to all of
// them and reads from them, serves "/dev/console" through the preferred
// console's own device, redirects console output to a terminal, mutes, and
// pauses after each line when asked to at boot.

#include "sys/cons.h"

#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker_set.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Terminal that takes the console output while redirection is on, null otherwise. cnwrite sends
// user writes to its device, and constty_timeout copies consmsgbuf to it.
struct tty *constty;
struct msgbuf consmsgbuf;
int consintr = 1;
// While nonzero, cnputc drops its character, cncheckc and cngetc return -1, and writes to
// "/dev/console" are taken and discarded.
int cn_mute;

namespace {

// Boot flags that decide muting and pausing.
constexpr uint32_t kAskName = 0x1, kSingle = 0x2, kVerbose = 0x800, kMute = 0x10000;
constexpr uint32_t kPause = 0x100000, kMultiple = 0x20000000;

// Size of the fixed slot table. A slot's index is also its bit in cons_avail_mask, and cnadd
// answers ENOMEM once all slots are taken.
constexpr int kSlots = 4;

// One active console. The slot is free while cnd_cn is null; cnd_vp holds the opened device, or
// null when it is not open.
struct cn_device {
  stailq_entry<cn_device> cnd_next;
  struct vnode *cnd_vp;
  struct consdev *cnd_cn;
};

cn_device cn_devtab[kSlots];
// List order is preference: the head is the console that "/dev/console" reads and writes. The
// initializer points the empty list's tail at its own head, so insert_tail works without any
// run-time setup.
stailq<cn_device, &cn_device::cnd_next> cn_devlist = {{nullptr, &cn_devlist.stqh_first}};

u_int cons_avail_mask;
// Flags of the latest cnopen with FWRITE added. The consoles' vnodes are opened and closed with
// them, and unmuting passes them to cnopen again.
int openflag;
// Stays set while "/dev/console" is open even if muting has closed the devices below it, so that
// unmuting knows to reopen them.
int cn_is_open;
int console_pausing;
const char console_pausestr[] = "<pause; press any key to proceed to next line or '.' to end pause mode>";

// Non-null exactly while the redirection buffer exists; constty_set and constty_clear use it to
// tell whether there is anything to set up or tear down.
char *consbuf;
struct callout conscallout;
// Read when constty_set allocates a buffer, so a new value takes effect at the next allocation and
// leaves a live buffer alone.
int consmsgbuf_size = 8192;
int constty_wakeups_per_second = 5;

// The set's placeholder, so the set exists with no console driver linked.
struct consdev cons_consdev = {};
DATA_SET(cons_set, cons_consdev);

bool skipped_in_debugger(const struct consdev *cn) { return kdb_active && (cn->cn_flags & CN_FLAG_NODEBUG); }

// Searches the list of active consoles, not the table, so null means the console is not active.
cn_device *slot_of(struct consdev *cn) {
  for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd))
    if (cnd->cnd_cn == cn) return cnd;
  return nullptr;
}

}  // namespace

SET_DECLARE(cons_set, struct consdev);

SYSCTL_INT(_kern, OID_AUTO, consmsgbuf_size, CTLFLAG_RW, &consmsgbuf_size, 0, "");
SYSCTL_INT(_kern, OID_AUTO, constty_wakeups_per_second, CTLFLAG_RW, &constty_wakeups_per_second, 0, "");

// ---- the list of consoles -----------------------------------------------------

extern "C" void cninit(void) {
  // Muting needs kMute with none of the other three flags. For example kMute | kVerbose masks to
  // 0x10800, which differs from 0x10000, so the console stays audible.
  cn_mute = (boothowto & (kAskName | kSingle | kVerbose | kMute)) == kMute;
  struct consdev *best = nullptr;
  struct consdev **list;
  SET_FOREACH(list, cons_set) {
    struct consdev *cn = *list;
    // Takes a driver that is already listed out again, so that the probe below decides afresh
    // whether it belongs there.
    cnremove(cn);
    if (cn->cn_probe == nullptr) continue;
    cn->cn_probe(cn);
    if (cn->cn_pri == CN_DEAD) continue;
    // The comparison is strict, so among equal priorities the driver met first in the set wins.
    if (best == nullptr || cn->cn_pri > best->cn_pri) best = cn;
    // With kMultiple every live driver joins the list as it is found; otherwise just the best one
    // is added after the loop.
    if (boothowto & kMultiple) {
      (void)cnadd(cn);
      cn->cn_init(cn);
    }
  }
  if (best == nullptr) return;
  if (!(boothowto & kMultiple)) {
    (void)cnadd(best);
    best->cn_init(best);
  }
  if (boothowto & kPause) console_pausing = 1;
  // Must follow the cnadd calls, because cnselect ignores a console that has no slot. With
  // kMultiple the best console may sit anywhere in the list until this moves it to the head.
  cnselect(best);
}

extern "C" void cninit_finish(void) { console_pausing = 0; }


extern "C" int cnadd(struct consdev *cn) {
  // Adding an active console succeeds without change, which lets sysctl_kern_console use cnadd
  // followed by cnselect just to move a console to the front.
  if (slot_of(cn) != nullptr) return 0;
  cn_device *cnd = nullptr;
  for (auto &s : cn_devtab)
    if (s.cnd_cn == nullptr) {
      cnd = &s;
      break;
    }
  if (cnd == nullptr) return ENOMEM;
  cnd->cnd_cn = cn;
  if (cn->cn_name[0] == '\0') printf("WARNING: console at %p has no name\n", static_cast<void *>(cn));
  cn_devlist.insert_tail(cnd);
  // Sets or clears the availability bit from the driver's own flag. cnavailable finds the slot
  // through cnd_cn, so that field has to be filled in first.
  cnavailable(cn, !(cn->cn_flags & CN_FLAG_NOAVAIL));
  return 0;
}

// Does nothing for a console that is not listed. Otherwise the slot leaves the list before its
// device is closed, and becomes free for cnadd when cnd_cn is cleared.
extern "C" void cnremove(struct consdev *cn) {
  cn_device *cnd = slot_of(cn);
  if (cnd == nullptr) return;
  cn_devlist.remove(cnd);
  if (cnd->cnd_vp != nullptr) {
    struct thread *td = curthread;
    (void)vn_close(cnd->cnd_vp, openflag, td != nullptr ? td->td_ucred : nullptr, td);
  }
  cnd->cnd_vp = nullptr;
  cnd->cnd_cn = nullptr;
  // The pointer difference is the slot index: slot 2 clears bit 0x4.
  cons_avail_mask &= ~(1u << (cnd - cn_devtab));
}

// Makes a listed console the preferred one by relinking it at the head; the others keep their
// relative order.
extern "C" void cnselect(struct consdev *cn) {
  cn_device *cnd = slot_of(cn);
  if (cnd == nullptr || cnd == cn_devlist.first()) return;
  cn_devlist.remove(cnd);
  cnd->cnd_next.stqe_next = cn_devlist.stqh_first;
  if (cn_devlist.stqh_first == nullptr) cn_devlist.stqh_last = &cnd->cnd_next.stqe_next;
  cn_devlist.stqh_first = cnd;
}

// The driver's flag is updated even when the console has no slot, so a later cnadd picks up the
// right state.
extern "C" void cnavailable(struct consdev *cn, int available) {
  cn_device *cnd = nullptr;
  for (auto &s : cn_devtab)
    if (s.cnd_cn == cn) cnd = &s;
  if (available) {
    if (cnd != nullptr) cons_avail_mask |= 1u << (cnd - cn_devtab);
    cn->cn_flags &= ~CN_FLAG_NOAVAIL;
  } else {
    if (cnd != nullptr) cons_avail_mask &= ~(1u << (cnd - cn_devtab));
    cn->cn_flags |= CN_FLAG_NOAVAIL;
  }
}

// Also true when no console is active at all, since cnremove clears the bit of each slot it frees.
extern "C" int cnunavailable(void) { return cons_avail_mask == 0; }

// Matches by device name: "console" itself, or the name of any active console. A terminal without
// a device matches nothing.
extern "C" int tty_in_console_list(struct tty *tp) {
  if (tp->t_dev == nullptr) return 0;
  const char *name = devtoname(tp->t_dev);
  if (strcmp(name, "console") == 0) return 1;
  for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd))
    if (strcmp(name, cnd->cnd_cn->cn_name) == 0) return 1;
  return 0;
}

// ---- the kernel's own console I/O -------------------------------------------

extern "C" void cnputc(int c) {
  if (cn_mute || c == '\0') return;
  for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd)) {
    struct consdev *cn = cnd->cnd_cn;
    if (skipped_in_debugger(cn)) continue;
    if (c == '\n') cn->cn_putc(cn, '\r');
    cn->cn_putc(cn, c);
  }
  // The prompt holds no newline, so the nested cnputc calls cannot enter this branch again. After
  // a key is read the prompt is wiped with a carriage return, as many spaces as it has characters,
  // and another carriage return.
  if (console_pausing && c == '\n' && !kdb_active) {
    for (const char *cp = console_pausestr; *cp != '\0'; cp++) cnputc(*cp);
    if (cngetc() == '.') console_pausing = 0;
    cnputc('\r');
    for (size_t i = 0; i < sizeof console_pausestr - 1; i++) cnputc(' ');
    cnputc('\r');
  }
}

// Polls the consoles in list order, so the preferred one wins when several have a character.
// Returns -1 when none has.
extern "C" int cncheckc(void) {
  if (cn_mute) return -1;
  for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd)) {
    struct consdev *cn = cnd->cnd_cn;
    if (skipped_in_debugger(cn)) continue;
    int c = cn->cn_checkc(cn);
    if (c != -1) return c;
  }
  return -1;
}

extern "C" int cngetc(void) {
  // Without this test a muted console would spin forever below, because cncheckc then returns -1
  // every time.
  if (cn_mute) return -1;
  int c;
  while ((c = cncheckc()) == -1) {
  }
  return c == '\r' ? '\n' : c;
}

// Nested calls reach the drivers only at the outermost level. For on, on, off, off the count goes
// 1, 2, 1, 0, and the drivers are called on the first and the last.
extern "C" void cndbctl(int on) {
  static int refcount;
  if (!on) refcount--;
  if (refcount == 0)
    for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd))
      if (cnd->cnd_cn->cn_dbctl != nullptr) cnd->cnd_cn->cn_dbctl(cnd->cnd_cn, on);
  if (on) refcount++;
}

extern "C" void gets(char *buf, size_t size, int visible) {
  if (size == 0) return;
  // One byte is kept for the terminating NUL: with size 8, end is buf + 7 and at most seven
  // characters are stored.
  char *lp = buf, *end = buf + size - 1;
  for (;;) {
    int c = cngetc() & 0177;
    switch (c) {
      case '\n':
      case '\r':
        if (visible) cnputc('\n');
        *lp = '\0';
        return;
      case '\b':
      case 0177:
        if (lp > buf) {
          if (visible) {
            cnputc('\b');
            cnputc(' ');
            cnputc('\b');
          }
          lp--;
        }
        continue;
      case '\0':
        continue;
      default:
        // Once the buffer is full, further characters are dropped without echo, so the screen
        // shows just what was stored.
        if (lp < end) {
          if (visible) cnputc(c);
          *lp++ = static_cast<char>(c);
        }
    }
  }
}

// ---- "/dev/console" ----------------------------------------------------------

namespace {

// Opens the slot's console device when it is not open (or when forced), or
// lets the open device know of another opener. True when the slot has a
// device afterwards.
bool cn_devopen(cn_device *cnd, struct thread *td, bool forceopen) {
  struct vnode *vp = cnd->cnd_vp;
  // VBAD marks a vnode whose device was revoked; such a vnode, or a forced open, goes on to the
  // full close and reopen below.
  if (vp != nullptr && !forceopen && vp->v_type != VBAD) {
    struct cdev *dev = vp->v_rdev;
    struct cdevsw *csw = dev != nullptr ? dev_refthread(dev) : nullptr;
    if (csw == nullptr) return false;
    (void)csw->d_open(dev, openflag, 0, td);
    dev_relthread(dev);
    return true;
  }
  if (vp != nullptr) {
    // The slot gives up the vnode before the close, so a failed reopen leaves it empty rather than
    // pointing at a closed vnode.
    cnd->cnd_vp = nullptr;
    (void)vn_close(vp, openflag, td->td_ucred, td);
  }
  char path[32];
  snprintf(path, sizeof path, "/dev/%s", cnd->cnd_cn->cn_name);
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, path, td);
  // vn_open receives a pointer to its flags, so it gets a copy and openflag keeps the values used
  // for later closes.
  int flags = openflag;
  if (vn_open(&nd, &flags, 0, -1) != 0) return false;
  bool giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  (void)VOP_UNLOCK(nd.ni_vp, 0, td);
  vfs_unlock_giant(giant);
  // Only a character device can serve as a console; whatever else the name leads to is closed and
  // the slot stays empty.
  if (nd.ni_vp->v_type == VCHR)
    cnd->cnd_vp = nd.ni_vp;
  else
    (void)vn_close(nd.ni_vp, openflag, td->td_ucred, td);
  return cnd->cnd_vp != nullptr;
}

// The preferred console's device, reopened when it was revoked; NULL when
// there is none to use.
struct cdev *first_device(struct thread *td) {
  cn_device *cnd = cn_devlist.first();
  if (cnd == nullptr || cnd->cnd_vp == nullptr) return nullptr;
  if (cnd->cnd_vp->v_type == VBAD && !cn_devopen(cnd, td, true)) return nullptr;
  return cnd->cnd_vp->v_rdev;
}

int cnopen(struct cdev *, int flag, int, struct thread *td) {
  // Set before the loop because cn_devopen reads openflag, not its arguments. The open succeeds
  // even when no console could be opened; reads then return 0 and writes are discarded.
  openflag = flag | FWRITE;
  cn_is_open = 1;
  if (!cn_mute)
    for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd))
      (void)cn_devopen(cnd, td, false);
  return 0;
}

void close_all(struct thread *td) {
  for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd)) {
    struct vnode *vp = cnd->cnd_vp;
    if (vp == nullptr) continue;
    // Cleared before vn_close, so the slot no longer refers to the vnode while it is being closed.
    cnd->cnd_vp = nullptr;
    (void)vn_close(vp, openflag, td->td_ucred, td);
  }
}

int cnclose(struct cdev *, int, int, struct thread *td) {
  close_all(td);
  cn_is_open = 0;
  return 0;
}

int cnread(struct cdev *, struct uio *uio, int flag) {
  if (cn_mute) return 0;
  struct cdev *dev = first_device(curthread);
  if (dev == nullptr) return 0;
  // The reference keeps the driver's switch usable across the call and must be dropped on the way
  // out. A null result means the driver is gone, hence ENXIO.
  struct cdevsw *csw = dev_refthread(dev);
  if (csw == nullptr) return ENXIO;
  int error = csw->d_read(dev, uio, flag);
  dev_relthread(dev);
  return error;
}

int cnwrite(struct cdev *, struct uio *uio, int flag) {
  struct cdev *dev = cn_mute ? nullptr : first_device(curthread);
  // Redirection replaces the target only when the preferred console has a device; without one the
  // output is discarded even if a terminal is set.
  if (dev != nullptr && constty != nullptr) dev = constty->t_dev;
  if (dev == nullptr) {
    // Marks the whole write as consumed, so the writer sees success and does not retry.
    uio->remaining = 0;
    return 0;
  }
  log_console(uio);
  struct cdevsw *csw = dev_refthread(dev);
  if (csw == nullptr) return ENXIO;
  int error = csw->d_write(dev, uio, flag);
  dev_relthread(dev);
  return error;
}

int cnioctl(struct cdev *, u_long cmd, caddr_t data, int flag, struct thread *td) {
  if (cn_mute) return 0;
  struct cdev *dev = first_device(td);
  if (dev == nullptr) return 0;
  // The superuser takes console output back from a terminal.
  if (cmd == TIOCCONS && constty != nullptr) {
    int error = suser(td);
    // Only the pointer is cleared here. The next run of constty_timeout finds it null and calls
    // constty_clear, which sends buffered characters to the consoles and frees the buffer.
    if (error == 0) constty = nullptr;
    return error;
  }
  struct cdevsw *csw = dev_refthread(dev);
  if (csw == nullptr) return ENXIO;
  int error = csw->d_ioctl(dev, cmd, data, flag, td);
  dev_relthread(dev);
  return error;
}

int cnpoll(struct cdev *, int events, struct thread *td) {
  if (cn_mute) return 0;
  struct cdev *dev = first_device(td);
  if (dev == nullptr) return 0;
  struct cdevsw *csw = dev_refthread(dev);
  if (csw == nullptr) return ENXIO;
  int revents = csw->d_poll(dev, events, td);
  dev_relthread(dev);
  return revents;
}

int cnkqfilter(struct cdev *, struct knote *kn) {
  // Returning 0 would claim that the knote had been attached, so unlike reads and polls this fails
  // when there is no console to watch.
  if (cn_mute) return EINVAL;
  struct cdev *dev = first_device(curthread);
  if (dev == nullptr) return EINVAL;
  struct cdevsw *csw = dev_refthread(dev);
  if (csw == nullptr) return ENXIO;
  int error = csw->d_kqfilter(dev, kn);
  dev_relthread(dev);
  return error;
}

struct cdevsw cn_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_TTY | D_NEEDGIANT,
    .d_name = "console",
    .d_open = cnopen,
    .d_close = cnclose,
    .d_read = cnread,
    .d_write = cnwrite,
    .d_ioctl = cnioctl,
    .d_poll = cnpoll,
    .d_kqfilter = cnkqfilter,
};

void cn_drvinit(void *) { make_dev(&cn_cdevsw, 0, UID_ROOT, GID_WHEEL, 0700, "console"); }

}  // namespace

SYSINIT(cndev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, cn_drvinit, nullptr);

// ---- redirection ---------------------------------------------------------------

namespace {

// Moves buffered characters to the terminal and rearms itself while the redirection lasts. With hz
// 1000 and 5 wakeups the period is 200 ticks; imax keeps a setting of 0 from dividing by zero.
void constty_timeout(void *) {
  int c;
  while (constty != nullptr && (c = msgbuf_getchar(&consmsgbuf)) != -1)
    if (tputchar(c, constty) < 0) {
      // The terminal took nothing: the character goes to the consoles with
      // the rest.
      constty = nullptr;
      // Printed before constty_clear drains the buffer, which keeps the characters in order.
      cnputc(c);
    }
  if (constty != nullptr)
    callout_reset(&conscallout, hz / imax(1, constty_wakeups_per_second), constty_timeout, nullptr);
  else
    constty_clear();
}

}  // namespace

extern "C" void constty_set(struct tty *tp) {
  // An existing buffer is kept when the output moves from one terminal to another, so pending
  // characters go to the new one.
  if (consbuf == nullptr) {
    // One copy of the size serves both the allocation and msgbuf_init, so a sysctl change between
    // them cannot make the two disagree.
    int size = consmsgbuf_size;
    consbuf = static_cast<char *>(malloc(size, M_TTYS, M_WAITOK));
    msgbuf_init(&consmsgbuf, consbuf, size);
    callout_init(&conscallout, 0);
  }
  constty = tp;
  // The direct call delivers what is already pending and arms the callout for later runs.
  constty_timeout(nullptr);
}

extern "C" void constty_clear(void) {
  // The order matters: redirection ends, the timer is stopped, the rest is printed on the
  // consoles, and only then is the buffer freed.
  constty = nullptr;
  if (consbuf == nullptr) return;
  callout_stop(&conscallout);
  int c;
  while ((c = msgbuf_getchar(&consmsgbuf)) != -1) cnputc(c);
  free(consbuf, M_TTYS);
  consbuf = nullptr;
}

extern "C" int tty_console_ioctl(struct tty *tp, int on, struct thread *td) {
  if (!on) {
    // A terminal can end just its own redirection; a request from another one succeeds without
    // effect.
    if (constty == tp) constty_clear();
    return 0;
  }
  // A different terminal holds the output only while it is connected; once it has hung up, the
  // caller may take over.
  if (constty != nullptr && constty != tp && (constty->t_state & TS_CONNECTED)) return EBUSY;
  // Only a caller who may read the console takes its output.
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, SEG_SYS, "/dev/console", td);
  int error = namei(&nd);
  if (error != 0) return error;
  NDFREE(&nd, ND_ONLY_BUFFER);
  error = VOP_ACCESS(nd.ni_vp, VREAD, td->td_ucred, td);
  // Releases the lock and reference taken by namei, before the access result is examined, so both
  // outcomes let go of them.
  vput(nd.ni_vp);
  if (error != 0) return error;
  constty_set(tp);
  return 0;
}

// ---- controls ----------------------------------------------------------------

namespace {

int sysctl_kern_console(SYSCTL_HANDLER_ARGS) {
  // Two bytes cover the slash and the final NUL; each name adds its length plus a comma. Active a
  // and b out of a, b and c read as "b,a,/a,b,c," when b is preferred.
  size_t len = 2;
  struct consdev **list;
  SET_FOREACH(list, cons_set) {
    if ((*list)->cn_name[0] != '\0') len += strlen((*list)->cn_name) + 1;
  }
  for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd))
    len += strlen(cnd->cnd_cn->cn_name) + 1;
  // The same buffer receives the new value, so it must have room for a name even when the current
  // lists are short.
  if (len < 32) len = 32;
  char *name = static_cast<char *>(malloc(len, M_TEMP, M_WAITOK | M_ZERO));
  char *p = name;
  for (cn_device *cnd = cn_devlist.first(); cnd != nullptr; cnd = decltype(cn_devlist)::next(cnd))
    p += snprintf(p, len - (p - name), "%s,", cnd->cnd_cn->cn_name);
  *p++ = '/';
  SET_FOREACH(list, cons_set) {
    if ((*list)->cn_name[0] != '\0') p += snprintf(p, len - (p - name), "%s,", (*list)->cn_name);
  }
  int error = sysctl_handle_string(oidp, name, static_cast<int>(len), req);
  if (error == 0 && req->newptr != nullptr) {
    p = name;
    bool remove = *p == '-';
    if (remove) p++;
    // Stays the result when no driver in the set has the given name.
    error = ENXIO;
    SET_FOREACH(list, cons_set) {
      struct consdev *cn = *list;
      if (cn->cn_name[0] == '\0' || strcmp(p, cn->cn_name) != 0) continue;
      if (remove) {
        cnremove(cn);
        error = 0;
      } else {
        error = cnadd(cn);
        if (error == 0) cnselect(cn);
      }
      break;
    }
  }
  free(name, M_TEMP);
  return error;
}

int sysctl_kern_consmute(SYSCTL_HANDLER_ARGS) {
  // Saved before the handler overwrites cn_mute, because the devices are opened or closed only on
  // a real change. Writing the current state again does nothing.
  int was = cn_mute;
  int error = sysctl_handle_int(oidp, &cn_mute, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  struct thread *td = curthread;
  if (was && !cn_mute && cn_is_open)
    (void)cnopen(nullptr, openflag, 0, td);
  else if (!was && cn_mute && cn_is_open)
    close_all(td);  // "/dev/console" stays open
  return 0;
}

}  // namespace

SYSCTL_PROC(_kern, OID_AUTO, console, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_kern_console, "A",
            "Console device control");
SYSCTL_PROC(_kern, OID_AUTO, consmute, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_consmute, "I", "");
