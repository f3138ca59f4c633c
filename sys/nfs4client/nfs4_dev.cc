// The upcall device: a caller's request waits on the new queue until the
// daemon fetches it, then on the wait queue until the daemon's reply, a
// close of the device or a purge wakes it.

#include "nfs4client/nfs4_dev.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_NFS4DEV, "NFS4 dev", "NFS4 device upcalls");

// Set by nfs4dev_init and null again after nfs4dev_uninit; the entry points refuse any other
// device.
struct cdev *nfs4device;

namespace {

// Allocated and freed by nfs4dev_call alone; the daemon's side only moves it between queues and
// fills it in. Its address is also the sleep channel.
struct nfs4dev_upcall {
  struct nfs4dev_msg up_reqmsg;
  void *up_rep;
  // In and out: the room at up_rep before the reply, the reply's length after it.
  size_t *up_replen;
  // Doubles as the done flag, so a successful reply must store a nonzero count.
  int up_copied;
  int up_error;
  tailq_entry<nfs4dev_upcall> up_entry;
};
using upcall_q = tailq<nfs4dev_upcall, &nfs4dev_upcall::up_entry>;

upcall_q nfs4dev_newq;   // nfs4dev_newq_mtx
upcall_q nfs4dev_waitq;  // nfs4dev_waitq_mtx
struct mtx nfs4dev_newq_mtx, nfs4dev_waitq_mtx, nfs4dev_daemon_mtx;
int nfs4dev_nopen;                      // nfs4dev_daemon_mtx
struct proc *nfs4dev_reader;            // nfs4dev_daemon_mtx
// Id of the last request queued.
uint32_t nfs4dev_xid;                   // nfs4dev_newq_mtx

struct cdevsw nfs4dev_cdevsw = {
    .d_version = D_VERSION,
    .d_name = "nfs4",
    .d_open = nfs4dev_open,
    .d_close = nfs4dev_close,
    .d_ioctl = nfs4dev_ioctl,
    .d_poll = nfs4dev_poll,
};

// The error must be nonzero or the caller goes on sleeping. The record must already be off its
// queue, because the woken caller frees it.
void fail_upcall(struct nfs4dev_upcall *u, int error) {
  u->up_error = error;
  wakeup(u);
}

// Empties a queue under its mutex, failing every upcall with EINTR.
void drain(upcall_q &q, struct mtx *m) {
  mtx_guard g(m);
  while (struct nfs4dev_upcall *u = q.first()) {
    q.remove(u);
    fail_upcall(u, EINTR);
  }
}

// Hands out the oldest request and never blocks: an empty queue gives EAGAIN. The two queue
// mutexes are taken in turn, not nested.
int nfs4dev_request(struct nfs4dev_msg *out) {
  struct nfs4dev_upcall *u;
  {
    mtx_guard g(&nfs4dev_newq_mtx);
    u = nfs4dev_newq.first();
    if (u == nullptr) return EAGAIN;
    nfs4dev_newq.remove(u);
    *out = u->up_reqmsg;
  }
  mtx_guard g(&nfs4dev_waitq_mtx);
  nfs4dev_waitq.insert_tail(u);
  return 0;
}

int nfs4dev_reply(const struct nfs4dev_msg *m) {
  if (m->msg_vers != NFS4DEV_VERSION) {
    printf("nfs4dev version mismatch\n");
    return EINVAL;
  }
  // A zero length is refused because up_copied would stay 0 and the caller would not see the
  // reply.
  if (m->msg_type >= 2 || m->msg_len == 0 || m->msg_len > NFS4DEV_MAXMSGLEN) return EINVAL;
  mtx_guard g(&nfs4dev_waitq_mtx);
  struct nfs4dev_upcall *u = nullptr;
  // Matching by transaction id lets the daemon answer in any order.
  for (struct nfs4dev_upcall *w : iterate(nfs4dev_waitq)) {
    if (w->up_reqmsg.msg_xid == m->msg_xid) {
      u = w;
      break;
    }
  }
  // The request may have been failed by a close or purge in the meantime.
  if (u == nullptr) return EIO;
  nfs4dev_waitq.remove(u);
  if (u->up_reqmsg.msg_type != m->msg_type) {
    fail_upcall(u, EIO);
    return EIO;
  }
  // The daemon's own error goes to the waiting caller and also becomes the result of this ioctl.
  if (m->msg_error != 0) {
    int error = static_cast<int>(m->msg_error);
    fail_upcall(u, error);
    return error;
  }
  // Nothing is copied when the reply is too big: 100 bytes for a 64-byte buffer gives EFAULT on
  // both sides.
  if (m->msg_len > *u->up_replen) {
    fail_upcall(u, EFAULT);
    return EFAULT;
  }
  memcpy(u->up_rep, m->msg_data, m->msg_len);
  *u->up_replen = m->msg_len;
  // Set after the data and length are in place, since the caller also wakes on a timer and returns
  // as soon as it sees this.
  u->up_copied = static_cast<int>(m->msg_len);
  wakeup(u);
  return 0;
}

}  // namespace

void nfs4dev_init(void) {
  nfs4dev_xid = arc4random();
  nfs4dev_newq.init();
  nfs4dev_waitq.init();
  mtx_init(&nfs4dev_newq_mtx, "nfs4dev newq", nullptr, MTX_DEF);
  mtx_init(&nfs4dev_waitq_mtx, "nfs4dev waitq", nullptr, MTX_DEF);
  mtx_init(&nfs4dev_daemon_mtx, "nfs4dev state", nullptr, MTX_DEF);
  // Comes last, because the device can be opened as soon as it exists.
  nfs4device = make_dev(&nfs4dev_cdevsw, 1, UID_ROOT, GID_WHEEL, 0600, "nfs4");
}

void nfs4dev_uninit(void) {
  mtx_lock(&nfs4dev_daemon_mtx);
  // Picked under the mutex but signalled after its release, so the process lock is not taken
  // inside it.
  struct proc *reader = nfs4dev_nopen ? nfs4dev_reader : nullptr;
  mtx_unlock(&nfs4dev_daemon_mtx);
  if (reader != nullptr) {
    PROC_LOCK(reader);
    psignal(reader, SIGTERM);
    PROC_UNLOCK(reader);
  }
  nfs4dev_purge();
  mtx_destroy(&nfs4dev_newq_mtx);
  mtx_destroy(&nfs4dev_waitq_mtx);
  mtx_destroy(&nfs4dev_daemon_mtx);
  if (nfs4device != nullptr) destroy_dev(nfs4device);
  nfs4device = nullptr;
}

// Blocks until answered or failed, and signals do not interrupt the sleep. The reply buffer and
// replen must stay valid until it returns. Gives EINVAL when no daemon has the device open.
int nfs4dev_call(uint32_t type, const void *data, size_t len, void *reply, size_t *replen) {
  {
    mtx_guard g(&nfs4dev_daemon_mtx);
    if (!nfs4dev_nopen) return EINVAL;
  }
  if (type >= 2) return EOPNOTSUPP;
  if (len > NFS4DEV_MAXMSGLEN) return EINVAL;
  // Zeroing matters: the wait loop below runs while up_copied and up_error are both 0.
  auto *u = static_cast<struct nfs4dev_upcall *>(malloc(sizeof(struct nfs4dev_upcall), M_NFS4DEV, M_WAITOK | M_ZERO));
  u->up_rep = reply;
  u->up_replen = replen;
  u->up_reqmsg.msg_vers = NFS4DEV_VERSION;
  u->up_reqmsg.msg_type = type;
  memcpy(u->up_reqmsg.msg_data, data, len);
  u->up_reqmsg.msg_len = static_cast<uint32_t>(len);
  mtx_lock(&nfs4dev_newq_mtx);
  // Steps by 1 to 255; a step of 0 would repeat the previous request's id.
  uint32_t step;
  do step = arc4random() & 0xff;
  while (step == 0);
  nfs4dev_xid += step;
  u->up_reqmsg.msg_xid = nfs4dev_xid;
  nfs4dev_newq.insert_tail(u);
  // Sleeping under the new queue's mutex closes the window before a
  // daemon could answer; a reply or failure comes under the wait queue's,
  // which wakes the record too.
  while (u->up_copied == 0 && u->up_error == 0) (void)msleep(u, &nfs4dev_newq_mtx, PZERO, "nfs4dev", hz / 10 + 1);
  mtx_unlock(&nfs4dev_newq_mtx);
  int error = u->up_error;
  free(u, M_NFS4DEV);
  return error;
}

void nfs4dev_purge(void) {
  drain(nfs4dev_newq, &nfs4dev_newq_mtx);
  drain(nfs4dev_waitq, &nfs4dev_waitq_mtx);
}

// One opener at a time; a second gets EBUSY.
int nfs4dev_open(struct cdev *dev, int, int, struct thread *td) {
  if (dev != nfs4device) return ENODEV;
  mtx_guard g(&nfs4dev_daemon_mtx);
  if (nfs4dev_nopen) return EBUSY;
  nfs4dev_nopen = 1;
  nfs4dev_reader = td->td_proc;
  return 0;
}

int nfs4dev_close(struct cdev *dev, int, int, struct thread *) {
  if (dev != nfs4device) return ENODEV;
  {
    mtx_guard g(&nfs4dev_daemon_mtx);
    if (!nfs4dev_nopen) return ENOENT;
    // Cleared before the drain so that new calls are already turned away. Requests not yet fetched
    // stay on the new queue.
    nfs4dev_nopen = 0;
    nfs4dev_reader = nullptr;
  }
  drain(nfs4dev_waitq, &nfs4dev_waitq_mtx);
  return 0;
}

int nfs4dev_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *td) {
  if (dev != nfs4device) return ENODEV;
  if (data == nullptr) return EFAULT;
  {
    mtx_guard g(&nfs4dev_daemon_mtx);
    // Refreshed on each call, so the signal at unload goes to the process that last used the
    // device, even if another opened it.
    nfs4dev_reader = td->td_proc;
  }
  auto *m = reinterpret_cast<struct nfs4dev_msg *>(data);
  switch (cmd) {
    case NFS4DEV_IOC_GET:
      return nfs4dev_request(m);
    case NFS4DEV_IOC_PUT:
      return nfs4dev_reply(m);
    default:
      return EOPNOTSUPP;
  }
}

int nfs4dev_poll(struct cdev *dev, int, struct thread *) {
  if (dev != nfs4device) return 0;
  {
    mtx_guard g(&nfs4dev_daemon_mtx);
    if (!nfs4dev_nopen) return 0;
  }
  // Readable means a request is waiting to be fetched, writable that a fetched one still awaits
  // its reply.
  int revents = 0;
  {
    mtx_guard g(&nfs4dev_newq_mtx);
    if (!nfs4dev_newq.empty()) revents |= POLLIN;
  }
  mtx_guard g(&nfs4dev_waitq_mtx);
  if (!nfs4dev_waitq.empty()) revents |= POLLOUT;
  return revents;
}
