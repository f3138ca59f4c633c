// The log device "klog": one reader at a time streams the message buffer,
// each message carrying its priority as "<pri>". A periodic callout wakes
// readers, selectors and the asynchronous-I/O owner when new text arrived.

#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ttycom.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#define LOG_RDPRI (PZERO + 1)  // sleep priority of a waiting reader

#define LOG_ASYNC 0x04   // signal the owner on new text
#define LOG_RDWAIT 0x08  // a reader sleeps

static d_open_t logopen;
static d_close_t logclose;
static d_read_t logread;
static d_ioctl_t logioctl;
static d_poll_t logpoll;

static void logtimeout(void *arg);

static struct cdevsw log_cdevsw = {
    D_VERSION, D_NEEDGIANT, "log", logopen, nullptr, logclose, logread, nullptr, logioctl, logpoll,
};

static struct logsoftc {
  int sc_state;              // LOG_ASYNC, LOG_RDWAIT
  struct selinfo sc_selp;    // selectors waiting for text
  struct sigio *sc_sigio;    // owner of SIGIO
  struct callout sc_callout; // periodic wake-up
} logsoftc;

int log_open;

static int log_wakeups_per_second = 5;
SYSCTL_INT(_kern, OID_AUTO, log_wakeups_per_second, CTLFLAG_RW, &log_wakeups_per_second, 0, "");

static void check_wakeup_rate() {
  if (log_wakeups_per_second < 1) {
    printf("syslog wakeup is less than one.  Adjusting to 1.\n");
    log_wakeups_per_second = 1;
  }
}

static void schedule_timeout() {
  callout_reset(&logsoftc.sc_callout, hz / log_wakeups_per_second, logtimeout, nullptr);
}

static int logopen(struct cdev *, int, int, struct thread *td) {
  if (log_open) return EBUSY;
  log_open = 1;
  callout_init(&logsoftc.sc_callout, 0);
  pid_t owner = td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0;
  fsetown(owner, &logsoftc.sc_sigio);
  check_wakeup_rate();
  schedule_timeout();
  return 0;
}

static int logclose(struct cdev *, int, int, struct thread *) {
  log_open = 0;
  callout_stop(&logsoftc.sc_callout);
  logsoftc.sc_state = 0;
  funsetown(&logsoftc.sc_sigio);
  return 0;
}

static int logread(struct cdev *, struct uio *uio, int flag) {
  char buf[128];
  struct msgbuf *mbp = msgbufp;
  while (msgbuf_getcount(mbp) == 0) {
    if (flag & IOF_NDELAY) return EWOULDBLOCK;
    logsoftc.sc_state |= LOG_RDWAIT;
    int error = tsleep(mbp, LOG_RDPRI | PCATCH, "klog", 0);
    if (error) return error;
  }
  logsoftc.sc_state &= ~LOG_RDWAIT;
  int error = 0;
  while (uio->remaining > 0) {
    int l = msgbuf_getbytes(mbp, buf, imin(static_cast<int>(sizeof(buf)), uio->remaining));
    if (l == 0) break;
    error = uiomove(buf, l, uio);
    if (error) break;
  }
  return error;
}

static int logpoll(struct cdev *, int events, struct thread *td) {
  int revents = 0;
  if (events & (POLLIN | POLLRDNORM)) {
    if (msgbuf_getcount(msgbufp) > 0)
      revents |= events & (POLLIN | POLLRDNORM);
    else
      selrecord(td, &logsoftc.sc_selp);
  }
  return revents;
}

static void logtimeout(void *) {
  if (!log_open) return;
  check_wakeup_rate();
  if (msgbuftrigger) {
    msgbuftrigger = 0;
    selwakeuppri(&logsoftc.sc_selp, LOG_RDPRI);
    if ((logsoftc.sc_state & LOG_ASYNC) && logsoftc.sc_sigio != nullptr) pgsigio(&logsoftc.sc_sigio, SIGIO, 0);
    if (logsoftc.sc_state & LOG_RDWAIT) {
      wakeup(msgbufp);
      logsoftc.sc_state &= ~LOG_RDWAIT;
    }
  }
  schedule_timeout();
}

static int logioctl(struct cdev *, u_long com, caddr_t data, int, struct thread *) {
  int *arg = reinterpret_cast<int *>(data);
  switch (com) {
    case FIONREAD:
      *arg = msgbuf_getcount(msgbufp);
      return 0;
    case FIONBIO:
      return 0;
    case FIOASYNC:
      if (*arg)
        logsoftc.sc_state |= LOG_ASYNC;
      else
        logsoftc.sc_state &= ~LOG_ASYNC;
      return 0;
    case FIOSETOWN:
      return fsetown(*arg, &logsoftc.sc_sigio);
    case FIOGETOWN:
      *arg = fgetown(&logsoftc.sc_sigio);
      return 0;
    case TIOCSPGRP:
      return fsetown(sigio_group_owner(*arg), &logsoftc.sc_sigio);
    case TIOCGPGRP:
      *arg = -fgetown(&logsoftc.sc_sigio);
      return 0;
    default:
      return ENOTTY;
  }
}

extern "C" void log_drvinit(void *) { make_dev(&log_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "klog"); }
SYSINIT(logdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, log_drvinit, nullptr);
