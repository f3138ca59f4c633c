// Pseudo-terminals: a slave that is an ordinary terminal and a master that
// plays the hardware, made when the master's name is looked up and paired at
// its first open; packet and user-control modes tell the master about the
// slave's flow control, flushes, settings and commands.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/ioctl_compat.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"

MALLOC_DEFINE(M_PTY, "ptys", "pty data structures");

namespace {

constexpr int kIoNonBlock = 0x4;
constexpr int kChunk = 100;  // bytes moved per transfer
constexpr int kNpty = 256;
constexpr int kSigMax = 32;

// Mode flags of a pair.
constexpr int PF_PKT = 0x08, PF_STOPPED = 0x10, PF_NOSTOP = 0x40, PF_UCNTL = 0x80;

constexpr char names[] = "pqrsPQRS";
constexpr char ptyletters[] = "0123456789abcdefghijklmnopqrstuv";

constexpr u_long UIOCCMD(int n) { return _IO('u', n); }
constexpr cc_t CTRL_S = 0x13, CTRL_Q = 0x11;  // the usual stop and start characters

struct ptsc {
  int pt_flags;
  struct selinfo pt_selr, pt_selw;
  u_char pt_send;
  u_char pt_ucntl;
  struct tty *pt_tty;
  struct cdev *devs, *devc;
  struct prison *pt_prison;
};

struct ptsc *pair(struct tty *tp) { return static_cast<struct ptsc *>(tp->t_sc); }
struct tty *dev_tty(struct cdev *dev) { return static_cast<struct tty *>(dev->si_tty); }

// Wait channels of the master.
void *master_read_chan(struct tty *tp) { return &tp->t_outq.c_cf; }
void *master_write_chan(struct tty *tp) { return &tp->t_rawq.c_cf; }

void ptcwakeup(struct tty *tp, int flag) {
  struct ptsc *pt = pair(tp);
  if (flag & FREAD) {
    selwakeuppri(&pt->pt_selr, TTIPRI);
    wakeup(master_read_chan(tp));
  }
  if (flag & FWRITE) {
    selwakeuppri(&pt->pt_selw, TTOPRI);
    wakeup(master_write_chan(tp));
  }
}

void ptsstart(struct tty *tp) {
  struct ptsc *pt = pair(tp);
  if (tp->t_state & TS_TTSTOP) return;
  if (pt->pt_flags & PF_STOPPED) {
    pt->pt_flags &= ~PF_STOPPED;
    pt->pt_send = TIOCPKT_START;
  }
  ptcwakeup(tp, FREAD);
}

void ptsstop(struct tty *tp, int flush) {
  struct ptsc *pt = pair(tp);
  int flag;
  if (flush == 0) {
    flush = TIOCPKT_STOP;
    pt->pt_flags |= PF_STOPPED;
  } else {
    pt->pt_flags &= ~PF_STOPPED;
  }
  pt->pt_send |= static_cast<u_char>(flush);
  // A flushed input side lets the master write again, a flushed output
  // side or a stop has news for its reader.
  flag = 0;
  if (flush & FREAD) flag |= FWRITE;
  if (flush & (FWRITE | TIOCPKT_STOP)) flag |= FREAD;
  ptcwakeup(tp, flag);
}

d_open_t ptsopen, ptcopen;
d_close_t ptsclose, ptcclose;
d_read_t ptsread, ptcread;
d_write_t ptswrite, ptcwrite;
d_ioctl_t ptsioctl, ptcioctl;
d_poll_t ptcpoll;

struct cdevsw pts_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_TTY | D_NEEDGIANT,
    .d_name = "pts",
    .d_open = ptsopen,
    .d_close = ptsclose,
    .d_read = ptsread,
    .d_write = ptswrite,
    .d_ioctl = ptsioctl,
    .d_poll = ttypoll,
    .d_kqfilter = ttykqfilter,
};

struct cdevsw ptc_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_TTY | D_NEEDGIANT,
    .d_name = "ptc",
    .d_open = ptcopen,
    .d_close = ptcclose,
    .d_read = ptcread,
    .d_write = ptcwrite,
    .d_ioctl = ptcioctl,
    .d_poll = ptcpoll,
};

// The pair of a master at its first open; NULL for units past the last.
struct ptsc *ptyinit(struct cdev *devc, struct thread *td) {
  int n = minor2unit(minor(devc));
  if (n >= kNpty) return nullptr;
  devc->si_flags &= ~SI_CHEAPCLONE;
  auto *pt = static_cast<struct ptsc *>(malloc(sizeof(struct ptsc), M_PTY, M_WAITOK | M_ZERO));
  struct cdev *devs = make_dev_cred(&pts_cdevsw, minor(devc), td->td_ucred, UID_ROOT, GID_WHEEL, 0666, "tty%c%c",
                                    names[n / 32], ptyletters[n % 32]);
  struct tty *tp = ttymalloc(nullptr);
  tp->t_sc = pt;
  pt->pt_tty = tp;
  pt->devs = devs;
  pt->devc = devc;
  devs->si_drv1 = devc->si_drv1 = pt;
  devs->si_tty = devc->si_tty = tp;
  tp->t_dev = devs;
  return pt;
}

int ptsopen(struct cdev *dev, int flag, int, struct thread *td) {
  if (dev->si_drv1 == nullptr) return ENXIO;
  struct ptsc *pt = static_cast<struct ptsc *>(dev->si_drv1);
  struct tty *tp = dev_tty(dev);
  if (!(tp->t_state & TS_ISOPEN)) {
    ttyinitmode(tp, 1, 0);
  } else if ((tp->t_state & TS_XCLUDE) && suser(td) != 0) {
    return EBUSY;
  } else if (pt->pt_prison != td->td_ucred->cr_prison && suser(td) != 0) {
    return EBUSY;
  }
  if (tp->t_oproc != nullptr) ttyld_modem(tp, 1);
  while (!(tp->t_state & TS_CARR_ON)) {
    if (flag & O_NONBLOCK) break;
    int error = ttysleep(tp, &tp->t_dcdwait, TTIPRI | PCATCH, "ptsopn", 0);
    if (error != 0) return error;
  }
  int error = ttyld_open(tp, dev);
  if (error == 0) ptcwakeup(tp, FREAD | FWRITE);
  return error;
}

int ptsclose(struct cdev *dev, int flag, int, struct thread *) {
  struct tty *tp = dev_tty(dev);
  // Nobody may read what is still queued: the close does not wait long.
  tp->t_timeout = 2;
  int error = ttyld_close(tp, flag);
  (void)tty_close(tp);
  return error;
}

int ptsread(struct cdev *dev, struct uio *uio, int flag) {
  struct tty *tp = dev_tty(dev);
  int error = 0;
  if (tp->t_oproc != nullptr) error = ttyld_read(tp, uio, flag);
  ptcwakeup(tp, FWRITE);
  return error;
}

int ptswrite(struct cdev *dev, struct uio *uio, int flag) {
  struct tty *tp = dev_tty(dev);
  if (tp->t_oproc == nullptr) return EIO;
  return ttyld_write(tp, uio, flag);
}

int ptcopen(struct cdev *dev, int, int, struct thread *td) {
  if (dev->si_drv1 == nullptr && ptyinit(dev, td) == nullptr) return ENXIO;
  struct ptsc *pt = static_cast<struct ptsc *>(dev->si_drv1);
  struct tty *tp = dev_tty(dev);
  if (tp->t_oproc != nullptr) return EIO;
  tp->t_timeout = -1;
  tp->t_oproc = ptsstart;
  tp->t_stop = ptsstop;
  ttyld_modem(tp, 1);
  tp->t_lflag &= ~EXTPROC;
  pt->pt_prison = td->td_ucred->cr_prison;
  pt->pt_flags = 0;
  pt->pt_send = 0;
  pt->pt_ucntl = 0;
  return 0;
}

int ptcclose(struct cdev *dev, int, int, struct thread *) {
  struct tty *tp = dev_tty(dev);
  ttyld_modem(tp, 0);
  // The slave's users see the line gone, without a hang-up signal.
  if (tp->t_state & TS_ISOPEN) {
    tp->t_state &= ~(TS_CARR_ON | TS_CONNECTED);
    tp->t_state |= TS_ZOMBIE;
    ttyflush(tp, FREAD | FWRITE);
  }
  tp->t_oproc = nullptr;  // the master is closed
  return 0;
}

int ptcread(struct cdev *dev, struct uio *uio, int flag) {
  struct tty *tp = dev_tty(dev);
  struct ptsc *pt = static_cast<struct ptsc *>(dev->si_drv1);
  int error;
  for (;;) {
    if (tp->t_state & TS_ISOPEN) {
      if ((pt->pt_flags & PF_PKT) && pt->pt_send) {
        error = ureadc(pt->pt_send, uio);
        if (error != 0) return error;
        if (pt->pt_send & TIOCPKT_IOCTL) {
          int cc = imin(uio->remaining, static_cast<int>(sizeof tp->t_termios));
          (void)uiomove(&tp->t_termios, cc, uio);
        }
        pt->pt_send = 0;
        return 0;
      }
      if ((pt->pt_flags & PF_UCNTL) && pt->pt_ucntl) {
        error = ureadc(pt->pt_ucntl, uio);
        if (error != 0) return error;
        pt->pt_ucntl = 0;
        return 0;
      }
      if (tp->t_outq.c_cc && !(tp->t_state & TS_TTSTOP)) break;
    }
    if (!(tp->t_state & TS_CONNECTED)) return 0;
    if (flag & kIoNonBlock) return EWOULDBLOCK;
    error = tsleep(master_read_chan(tp), TTIPRI | PCATCH, "ptcin", 0);
    if (error != 0) return error;
  }
  error = 0;
  if (pt->pt_flags & (PF_PKT | PF_UCNTL)) error = ureadc(0, uio);
  char buf[kChunk];
  while (uio->remaining > 0 && error == 0) {
    int cc = q_to_b(&tp->t_outq, buf, imin(uio->remaining, kChunk));
    if (cc <= 0) break;
    error = uiomove(buf, cc, uio);
  }
  ttwwakeup(tp);
  return error;
}

int ptcwrite(struct cdev *dev, struct uio *uio, int flag) {
  struct tty *tp = dev_tty(dev);
  u_char locbuf[kChunk];
  u_char *cp = nullptr;
  int cc = 0;
  int cnt = 0;
  int error;
again:
  if (tp->t_state & TS_ISOPEN) {
    while (uio->remaining > 0 || cc > 0) {
      if (cc == 0) {
        cc = imin(uio->remaining, kChunk);
        cp = locbuf;
        error = uiomove(cp, cc, uio);
        if (error != 0) return error;
        if (!(tp->t_state & TS_ISOPEN)) {
          uio->remaining += cc;
          return EIO;
        }
      }
      while (cc > 0) {
        // A canonical line with room for its end still takes input, so
        // that an erase or a newline gets through.
        if (tp->t_rawq.c_cc + tp->t_canq.c_cc >= TTYHOG - 2 &&
            (tp->t_canq.c_cc > 0 || !(tp->t_lflag & ICANON))) {
          wakeup(&tp->t_inwait);
          goto block;
        }
        ttyld_rint(tp, *cp++);
        cnt++;
        cc--;
      }
    }
    return 0;
  }
block:
  if (!(tp->t_state & TS_CONNECTED)) {
    uio->remaining += cc;
    return EIO;
  }
  if (flag & kIoNonBlock) {
    uio->remaining += cc;
    return cnt == 0 ? EWOULDBLOCK : 0;
  }
  error = tsleep(master_write_chan(tp), TTOPRI | PCATCH, "ptcout", 0);
  if (error != 0) {
    uio->remaining += cc;
    return error;
  }
  goto again;
}

int ptcpoll(struct cdev *dev, int events, struct thread *td) {
  struct tty *tp = dev_tty(dev);
  struct ptsc *pt = static_cast<struct ptsc *>(dev->si_drv1);
  if (!(tp->t_state & TS_CONNECTED)) return events & (POLLHUP | POLLIN | POLLRDNORM | POLLOUT);
  int revents = 0;
  bool open = (tp->t_state & TS_ISOPEN) != 0;
  if (events & (POLLIN | POLLRDNORM))
    if (open && ((tp->t_outq.c_cc && !(tp->t_state & TS_TTSTOP)) || ((pt->pt_flags & PF_PKT) && pt->pt_send) ||
                 ((pt->pt_flags & PF_UCNTL) && pt->pt_ucntl)))
      revents |= events & (POLLIN | POLLRDNORM);
  if (events & POLLOUT)
    if (open && (tp->t_rawq.c_cc + tp->t_canq.c_cc < TTYHOG - 2 ||
                 (tp->t_canq.c_cc == 0 && (tp->t_lflag & ICANON))))
      revents |= events & POLLOUT;
  if ((events & POLLHUP) && !(tp->t_state & TS_CARR_ON)) revents |= POLLHUP;
  if (revents == 0) {
    if (events & (POLLIN | POLLRDNORM)) selrecord(td, &pt->pt_selr);
    if (events & POLLOUT) selrecord(td, &pt->pt_selw);
  }
  return revents;
}

bool is_set_request(u_long cmd) {
  switch (cmd) {
    case TIOCSETA: case TIOCSETAW: case TIOCSETAF: case TIOCSETP: case TIOCSETN: case TIOCSETC:
    case TIOCSLTC: case TIOCLBIS: case TIOCLBIC: case TIOCLSET:
      return true;
    default:
      return false;
  }
}

int ptsioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  struct tty *tp = dev_tty(dev);
  struct ptsc *pt = static_cast<struct ptsc *>(dev->si_drv1);
  if (cmd == TIOCEXT) {
    bool on = *reinterpret_cast<int *>(data) != 0;
    if (on || (tp->t_lflag & EXTPROC)) {
      if (pt->pt_flags & PF_PKT) {
        pt->pt_send |= TIOCPKT_IOCTL;
        ptcwakeup(tp, FREAD);
      }
    }
    if (on)
      tp->t_lflag |= EXTPROC;
    else
      tp->t_lflag &= ~EXTPROC;
    return 0;
  }
  int error = ttyioctl(dev, cmd, data, flag, td);
  if (error == ENOTTY) {
    if ((pt->pt_flags & PF_UCNTL) && (cmd & ~0xffUL) == UIOCCMD(0)) {
      if (cmd & 0xff) {
        pt->pt_ucntl = static_cast<u_char>(cmd & 0xff);
        ptcwakeup(tp, FREAD);
      }
      return 0;
    }
  }
  if ((tp->t_lflag & EXTPROC) && (pt->pt_flags & PF_PKT) && is_set_request(cmd)) {
    pt->pt_send |= TIOCPKT_IOCTL;
    ptcwakeup(tp, FREAD);
  }
  bool stop = (tp->t_iflag & IXON) && tp->t_cc[VSTOP] == CTRL_S && tp->t_cc[VSTART] == CTRL_Q;
  if (pt->pt_flags & PF_NOSTOP) {
    if (stop) {
      pt->pt_send &= ~TIOCPKT_NOSTOP;
      pt->pt_send |= TIOCPKT_DOSTOP;
      pt->pt_flags &= ~PF_NOSTOP;
      ptcwakeup(tp, FREAD);
    }
  } else if (!stop) {
    pt->pt_send &= ~TIOCPKT_DOSTOP;
    pt->pt_send |= TIOCPKT_NOSTOP;
    pt->pt_flags |= PF_NOSTOP;
    ptcwakeup(tp, FREAD);
  }
  return error;
}

int ptcioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td) {
  struct tty *tp = dev_tty(dev);
  struct ptsc *pt = static_cast<struct ptsc *>(dev->si_drv1);
  switch (cmd) {
    case TIOCGPGRP:
      *reinterpret_cast<int *>(data) = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : 0;
      return 0;
    case TIOCPKT:
      if (*reinterpret_cast<int *>(data)) {
        if (pt->pt_flags & PF_UCNTL) return EINVAL;
        pt->pt_flags |= PF_PKT;
      } else {
        pt->pt_flags &= ~PF_PKT;
      }
      return 0;
    case TIOCUCNTL:
      if (*reinterpret_cast<int *>(data)) {
        if (pt->pt_flags & PF_PKT) return EINVAL;
        pt->pt_flags |= PF_UCNTL;
      } else {
        pt->pt_flags &= ~PF_UCNTL;
      }
      return 0;
    default:
      break;
  }
  if (!(tp->t_state & TS_ISOPEN)) return EAGAIN;
  switch (cmd) {
    case TIOCSETP: case TIOCSETN: case TIOCSETD: case TIOCSETA: case TIOCSETAW: case TIOCSETAF:
      // A drain must not wait for output that only this master reads.
      ndflush(&tp->t_outq, tp->t_outq.c_cc);
      break;
    case TIOCSIG: {
      int sig = *reinterpret_cast<int *>(data);
      if (sig <= 0 || sig >= kSigMax) return EINVAL;
      if (!(tp->t_lflag & NOFLSH)) ttyflush(tp, FREAD | FWRITE);
      tty_pgsignal(tp->t_pgrp, sig);
      if (sig == SIGINFO && !(tp->t_lflag & NOKERNINFO)) ttyinfo(tp);
      return 0;
    }
    default:
      break;
  }
  return ptsioctl(dev, cmd, data, flag, td);
}

int letter_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" void pty_clone(void *, struct ucred *cred, char *name, int namelen, struct cdev **dev) {
  if (*dev != nullptr) return;
  if (namelen != 5 || memcmp(name, "pty", 3) != 0) return;
  const char *first = strchr(names, name[3]);
  int second = letter_value(name[4]);
  if (name[3] == '\0' || first == nullptr || second < 0) return;
  int u = static_cast<int>(first - names) * 32 + second;
  *dev = make_dev_cred(&ptc_cdevsw, unit2minor(u), cred, UID_ROOT, GID_WHEEL, 0666, "pty%c%c", names[u / 32],
                       ptyletters[u % 32]);
  dev_ref(*dev);
  (*dev)->si_flags |= SI_CHEAPCLONE;
}

namespace {
void ptc_drvinit(void *) { EVENTHANDLER_REGISTER(dev_clone, pty_clone, nullptr, 1000); }
}  // namespace
SYSINIT(ptc, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, ptc_drvinit, nullptr);
