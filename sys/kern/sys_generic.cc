// Object-independent descriptor I/O: the read and write families, ioctl,
// select and poll, and the select records through which pollable objects
// wake their selectors.

#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/ktrace.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/signal.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Carries system calls from their argument words to the f_fops methods of an open file. The read
// and write entry points differ in how they build a uio and then meet in rdwr, which holds the
// file for the length of the transfer. Select and poll share one wait loop that calls a scan
// function, and the scan leaves its count in td_retval[0]. Polled objects record the thread
// through selrecord and later wake it through selwakeup. The lock sellock guards the records,
// while sched_lock guards the TDF_SELECT flag that tells a scanning thread it was woken too early
// to be asleep.
MALLOC_DEFINE(M_IOCTLOPS, "ioctlops", "ioctl data buffer");
MALLOC_DEFINE(M_SELECT, "select", "select() buffer");

struct mtx sellock;
struct cv selwait;
// Counts woken collisions. A thread compares it before and after its scan to notice a broadcast it
// was not yet asleep for.
u_int nselcoll;

SYSCTL_UINT(_kern, OID_AUTO, nselcoll, CTLFLAG_RD, &nselcoll, 0, "");

namespace {

using selq = tailq<struct selinfo, &selinfo::si_thrlist>;

// A thread's record list; threads start zero-filled, so an untouched list
// is set up on first use.
selq &thread_selq(struct thread *td) {
  selq &q = selq::of(td->td_selq);
  if (q.tqh_last == nullptr) q.init();
  return q;
}

// A record nobody recorded needs no lock: recording and waking both run
// under the object's own lock.
void doselwakeup(struct selinfo *sip, int pri) {
  if (!SEL_WAITING(sip)) return;
  mtx_guard g(&sellock);
  // A collided record knows just its first thread, so every sleeper on selwait is woken and scans
  // again. The recorded thread is still handled individually below.
  if (sip->si_flags & SI_COLL) {
    nselcoll++;
    sip->si_flags &= ~SI_COLL;
    cv_broadcastpri(&selwait, pri);
  }
  struct thread *td = sip->si_thread;
  if (td == nullptr) return;
  thread_selq(td).remove(sip);
  sip->si_thread = nullptr;
  mtx_lock_spin(&sched_lock);
  // Clearing the flag reaches a thread that is still scanning, since it tests the flag before it
  // sleeps. The sleepq_remove call reaches one that is already asleep.
  td->td_flags &= ~TDF_SELECT;
  mtx_unlock_spin(&sched_lock);
  sleepq_remove(td, &selwait);
}

}  // namespace

extern "C" void selectinit(void *) {
  cv_init(&selwait, "select");
  mtx_init(&sellock, "sellck", nullptr, MTX_DEF);
}
SYSINIT(select, SI_SUB_LOCK, SI_ORDER_FIRST, selectinit, nullptr);

extern "C" void selrecord(struct thread *selector, struct selinfo *sip) {
  mtx_guard g(&sellock);
  // A record links to one thread. The same thread recording again changes nothing, and a second
  // thread is noted only as a collision, so it depends on the broadcast and on nselcoll.
  if (sip->si_thread == nullptr) {
    sip->si_thread = selector;
    thread_selq(selector).insert_tail(sip);
  } else if (sip->si_thread != selector) {
    sip->si_flags |= SI_COLL;
  }
}

extern "C" void selwakeup(struct selinfo *sip) { doselwakeup(sip, -1); }
extern "C" void selwakeuppri(struct selinfo *sip, int pri) { doselwakeup(sip, pri); }

extern "C" void set_selecting(struct thread *td, int on) {
  mtx_lock_spin(&sched_lock);
  if (on)
    td->td_flags |= TDF_SELECT;
  else
    td->td_flags &= ~TDF_SELECT;
  mtx_unlock_spin(&sched_lock);
}

// Ends the thread's recordings; sellock held.
extern "C" void clear_selinfo_list(struct thread *td) {
  selq &q = thread_selq(td);
  while (struct selinfo *sip = q.first()) {
    q.remove(sip);
    // Without this a later wakeup would follow a pointer to a thread that is no longer selecting.
    sip->si_thread = nullptr;
  }
}

// ---- read and write ------------------------------------------------------

namespace {
// The transfer size is kept in the signed 32-bit remaining field, so larger counts cannot be
// represented.
constexpr uint32_t kMaxIo = 2147483647u;
constexpr u_int kIoctlMax = 4096;  // largest ioctl argument

void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
// The low word comes first: lo = 0 and hi = 1 give 4294967296, and both words all ones give -1.
int64_t off64(uint32_t lo, uint32_t hi) { return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo); }

// A partial transfer interrupted by a signal or a timeout succeeds.
int partial_ok(int error, int32_t before, const struct uio *uio) {
  if (error != 0 && uio->remaining != before && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
    return 0;
  return error;
}

int dofileread(struct thread *td, int fd, struct file *fp, struct uio *uio, int64_t offset, int flags) {
  // An empty read ends before the object's method is called. The write side has no such shortcut,
  // so an empty write does reach fo_write.
  if (uio->remaining == 0) {
    td->td_retval[0] = 0;
    return 0;
  }
  uio->rw = DIR_READ;
  uio->offset = offset;
  uio->td = td;
  // The copy is taken before the transfer because uiomove advances the vectors it consumes.
  struct uio *copy = ktrgenio_copy(td, uio);
  int32_t before = uio->remaining;
  int error = partial_ok(fp->f_fops->fo_read(fp, uio, td->td_ucred, flags, td), before, uio);
  td->td_retval[0] = before - uio->remaining;
  ktrgenio_done(fd, DIR_READ, copy, td->td_retval[0], error);
  return error;
}

int dofilewrite(struct thread *td, int fd, struct file *fp, struct uio *uio, int64_t offset, int flags) {
  uio->rw = DIR_WRITE;
  uio->offset = offset;
  uio->td = td;
  struct uio *copy = ktrgenio_copy(td, uio);
  // A writer to a file waits while the buffer cache holds too many dirty
  // buffers, before it takes any lock of the file system.
  if (fp->f_kind == FTYPE_VNODE) bwillwrite();
  int32_t before = uio->remaining;
  int error = partial_ok(fp->f_fops->fo_write(fp, uio, td->td_ucred, flags, td), before, uio);
  // EPIPE is not among the errors partial_ok forgives, so the signal is sent even when some bytes
  // were written.
  if (error == EPIPE) {
    struct proc *p = td->td_proc;
    PROC_LOCK(p);
    psignal(p, SIGPIPE);
    PROC_UNLOCK(p);
  }
  td->td_retval[0] = before - uio->remaining;
  ktrgenio_done(fd, DIR_WRITE, copy, td->td_retval[0], error);
  return error;
}

// The positional forms' checks.
int positional_ok(struct file *fp, int64_t offset) {
  if ((fp->f_fops->fo_flags & FOF_SEEKABLE) == 0) return ESPIPE;
  // A negative offset is accepted for character devices alone, where it can be a valid address
  // above the signed range.
  if (offset < 0 && !(fp->f_kind == FTYPE_VNODE && fp->f_vp != nullptr && fp->f_vp->v_type == VCHR)) return EINVAL;
  return 0;
}

int rdwr(struct thread *td, int fd, struct uio *uio, bool write, bool positional, int64_t offset) {
  struct file *fp;
  int error = write ? fget_write(td, fd, &fp) : fget_read(td, fd, &fp);
  // A write reports each lookup failure as EBADF, while a read passes the error through.
  if (error != 0) return write ? EBADF : error;
  if (positional) error = positional_ok(fp, offset);
  if (error == 0) {
    int flags = positional ? FOF_OFFSET : 0;
    // Without a position the offset is -1 and FOF_OFFSET is absent, which leaves the choice of
    // position to the object.
    int64_t off = positional ? offset : -1;
    error = write ? dofilewrite(td, fd, fp, uio, off, flags) : dofileread(td, fd, fp, uio, off, flags);
  }
  (void)fdrop(fp, td);
  return error;
}

int rdwr_one(struct thread *td, const uint32_t *args, bool write, bool positional, int64_t offset) {
  if (args[2] > kMaxIo) return EINVAL;
  struct iovec iov = {uaddr(args[1]), args[2]};
  // The direction given here is provisional; dofileread or dofilewrite sets the real one.
  struct uio uio = {&iov, 1, 0, static_cast<int32_t>(args[2]), SEG_USER, DIR_READ, td};
  return rdwr(td, static_cast<int>(args[0]), &uio, write, positional, offset);
}

int rdwr_vec(struct thread *td, const uint32_t *args, bool write, bool positional, int64_t offset) {
  struct uio *uio;
  int error = copyinuio(uaddr(args[1]), args[2], &uio);
  if (error != 0) return error;
  error = rdwr(td, static_cast<int>(args[0]), uio, write, positional, offset);
  // Once copyinuio has succeeded the uio belongs to this function, so it is freed whether or not
  // the transfer worked.
  free(uio, M_IOV);
  return error;
}
}  // namespace

extern "C" int kern_readv(struct thread *td, int fd, struct uio *uio) { return rdwr(td, fd, uio, false, false, 0); }
extern "C" int kern_preadv(struct thread *td, int fd, struct uio *uio, int64_t offset) {
  return rdwr(td, fd, uio, false, true, offset);
}
extern "C" int kern_writev(struct thread *td, int fd, struct uio *uio) { return rdwr(td, fd, uio, true, false, 0); }
extern "C" int kern_pwritev(struct thread *td, int fd, struct uio *uio, int64_t offset) {
  return rdwr(td, fd, uio, true, true, offset);
}

extern "C" int sys_read(struct thread *td, const uint32_t *a) { return rdwr_one(td, a, false, false, 0); }
extern "C" int sys_write(struct thread *td, const uint32_t *a) { return rdwr_one(td, a, true, false, 0); }
// pread and pwrite: descriptor, buffer, count, pad, offset (two words).
extern "C" int sys_pread(struct thread *td, const uint32_t *a) {
  return rdwr_one(td, a, false, true, off64(a[4], a[5]));
}
extern "C" int sys_pwrite(struct thread *td, const uint32_t *a) {
  return rdwr_one(td, a, true, true, off64(a[4], a[5]));
}
extern "C" int sys_readv(struct thread *td, const uint32_t *a) { return rdwr_vec(td, a, false, false, 0); }
extern "C" int sys_writev(struct thread *td, const uint32_t *a) { return rdwr_vec(td, a, true, false, 0); }
// preadv and pwritev: descriptor, vectors, count, offset (two words).
extern "C" int sys_preadv(struct thread *td, const uint32_t *a) {
  return rdwr_vec(td, a, false, true, off64(a[3], a[4]));
}
extern "C" int sys_pwritev(struct thread *td, const uint32_t *a) {
  return rdwr_vec(td, a, true, true, off64(a[3], a[4]));
}

// ---- ioctl ---------------------------------------------------------------

extern "C" int sys_ioctl(struct thread *td, const uint32_t *args) {
  int fd = static_cast<int>(args[0]);
  u_long com = args[1];
  struct file *fp;
  int error = fget(td, fd, &fp);
  if (error != 0) return error;
  if ((fp->f_mode & (FMODE_READ | FMODE_WRITE)) == 0) {
    (void)fdrop(fp, td);
    return EBADF;
  }
  // Close-on-exec belongs to the descriptor and not to the open file, so it is settled in the
  // table and the object is not asked.
  if (com == FIOCLEX || com == FIONCLEX) {
    struct filedesc *fdp = td->td_proc->p_fd;
    fdtable_lock_fast(fdp);
    if (com == FIOCLEX)
      fdp->fd_fileflags[fd] |= FD_CLOEXEC;
    else
      fdp->fd_fileflags[fd] &= ~FD_CLOEXEC;
    fdtable_unlock_fast(fdp);
    (void)fdrop(fp, td);
    return 0;
  }
  u_int size = IOCPARM_LEN(com);
  // The command word encodes direction and size. Refused are oversized arguments, commands without
  // a direction, output without a size, and void commands with one.
  if (size > kIoctlMax || (com & (IOC_VOID | IOC_IN | IOC_OUT)) == 0 || ((com & IOC_OUT) && size == 0) ||
      ((com & IOC_VOID) && size > 0)) {
    (void)fdrop(fp, td);
    return ENOTTY;
  }
  // With no encoded size the third argument is itself the value, and the handler receives a
  // pointer to this word.
  uint32_t argword = args[2];
  void *data = &argword;
  char *memp = nullptr;
  if (size > 0) {
    memp = static_cast<char *>(malloc(size, M_IOCTLOPS, M_WAITOK));
    data = memp;
  }
  if (com & IOC_IN) {
    if (size > 0) {
      error = copyin(uaddr(args[2]), data, size);
      if (error != 0) {
        free(memp, M_IOCTLOPS);
        (void)fdrop(fp, td);
        return error;
      }
    }
  } else if (com & IOC_OUT) {
    // Zeroing keeps old kernel memory from reaching the user if the handler fills just part of the
    // buffer.
    memset(data, 0, size);
  }
  if (com == FIONBIO || com == FIOASYNC) {
    int on = *static_cast<int *>(data);
    uint32_t bit = com == FIONBIO ? O_NONBLOCK : O_ASYNC;
    // The mode bits belong to the open file, which several descriptors can share, so they change
    // under its mutex before the object is told.
    mtx_lock(fp->f_mutexp);
    if (on)
      fp->f_mode |= bit;
    else
      fp->f_mode &= ~bit;
    mtx_unlock(fp->f_mutexp);
    error = fp->f_fops->fo_ioctl(fp, com, &on, td->td_ucred, td);
  } else {
    error = fp->f_fops->fo_ioctl(fp, com, data, td->td_ucred, td);
    // Results are copied out only after success, so a failed command leaves the user's buffer as
    // it was.
    if (error == 0 && (com & IOC_OUT)) error = copyout(data, uaddr(args[2]), size);
  }
  if (memp != nullptr) free(memp, M_IOCTLOPS);
  (void)fdrop(fp, td);
  return error;
}

// ---- select and poll -----------------------------------------------------

namespace {
constexpr int kDay = 86400;
constexpr uint32_t kPollMax = 1024;

struct user_timeval {
  int32_t tv_sec, tv_usec;
};
struct pollfd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};
// The array is copied to and from user space as it is, so the layout must match the user's.
static_assert(sizeof(struct pollfd) == 8);


// The wait loop common to select and poll: scan, then sleep on selwait
// until a record of this thread is woken, a collision happens, the end
// passes or a signal comes.
template <class Scan>
int select_wait(struct thread *td, const struct timeval *end, Scan scan) {
  clear_selinfo_list(td);  // a previous call may have left records
  mtx_lock(&sellock);
  int error;
  for (;;) {
    u_int ncoll = nselcoll;
    set_selecting(td, true);
    // The scan runs without sellock because the poll methods call selrecord, which takes it.
    mtx_unlock(&sellock);
    error = scan();
    mtx_lock(&sellock);
    if (error != 0 || td->td_retval[0] != 0) break;
    int timo = 0;
    if (end != nullptr) {
      struct timeval now, left;
      getmicrouptime(&now);
      // The end is tested after a scan, so a zero timeout still polls once, and an event that
      // arrives right at the end is still reported.
      if (timevalcmp(&now, end, >=)) break;
      left = *end;
      timevalsub(&left, &now);
      // A three-day timeout sleeps in pieces of at most 86400 seconds, which keeps the tick count
      // small. A timo of 0 means there is no end.
      timo = left.tv_sec > kDay ? kDay * hz : tvtohz(&left);
    }
    mtx_lock_spin(&sched_lock);
    if ((td->td_flags & TDF_SELECT) == 0 || nselcoll != ncoll) {
      mtx_unlock_spin(&sched_lock);
      continue;
    }
    mtx_unlock_spin(&sched_lock);
    error = timo > 0 ? cv_timedwait_sig(&selwait, &sellock, timo) : cv_wait_sig(&selwait, &sellock);
    // A sleep of at most a day ran out: scan again, and the end decides
    // whether to sleep another piece.
    if (error == EWOULDBLOCK) continue;
    if (error != 0) break;
  }
  clear_selinfo_list(td);
  set_selecting(td, false);
  mtx_unlock(&sellock);
  // A restarted call would begin its relative timeout afresh, so the caller sees EINTR instead.
  if (error == ERESTART) error = EINTR;
  if (error == EWOULDBLOCK) error = 0;
  return error;
}

// The end of a timeout, or an error for a bad one.
int timeout_end(struct timeval tv, struct timeval *end) {
  // The value was passed by copy, so any adjustment by itimerfix does not reach the caller.
  // Counting from uptime keeps the end unaffected when the wall clock is set.
  if (itimerfix(&tv) != 0) return EINVAL;
  getmicrouptime(end);
  timevaladd(end, &tv);
  return 0;
}

// Counts set bits and not descriptors, so one that is both readable and writable adds 2. The
// output bits need no clearing between scans, because a scan that sets one also ends the wait.
int selscan(struct thread *td, uint32_t *ibits[3], uint32_t *obits[3], int nfd) {
  static constexpr int flag[3] = {POLLRDNORM, POLLOUT, POLLRDBAND};
  struct filedesc *fdp = td->td_proc->p_fd;
  int n = 0;
  // Holding the table lock through the scan keeps the files in their slots while their poll
  // methods run.
  fdtable_lock(fdp);
  for (int msk = 0; msk < 3; msk++) {
    if (ibits[msk] == nullptr) continue;
    for (int i = 0; i < nfd; i += 32) {
      uint32_t bits = ibits[msk][i / 32];
      while (bits != 0) {
        int j = __builtin_ctz(bits);
        // Removes the lowest set bit, so a word of binary 1010 yields bits 1 and 3 in turn.
        bits &= bits - 1;
        int fd = i + j;
        // Bits come in rising order, so the rest of this last word is out of range too.
        if (fd >= nfd) break;
        struct file *fp = fd < fdp->fd_tablesize ? fdp->fd_ofiles[fd] : nullptr;
        if (fp == nullptr) {
          fdtable_unlock(fdp);
          return EBADF;
        }
        if (fp->f_fops->fo_poll(fp, flag[msk], td->td_ucred, td) != 0) {
          obits[msk][fd / 32] |= 1u << (fd % 32);
          n++;
        }
      }
    }
  }
  fdtable_unlock(fdp);
  td->td_retval[0] = n;
  return 0;
}

int pollscan(struct thread *td, struct pollfd *fds, u_int nfd) {
  struct filedesc *fdp = td->td_proc->p_fd;
  int n = 0;
  fdtable_lock(fdp);
  for (u_int i = 0; i < nfd; i++) {
    struct pollfd *pfd = &fds[i];
    if (pfd->fd >= fdp->fd_tablesize) {
      pfd->revents = POLLNVAL;
      // A bad descriptor counts as ready and ends the wait, unlike in selscan, where it fails the
      // whole call. Negative ones are skipped without being counted.
      n++;
    } else if (pfd->fd < 0) {
      pfd->revents = 0;
    } else if (struct file *fp = fdp->fd_ofiles[pfd->fd]; fp == nullptr) {
      pfd->revents = POLLNVAL;
      n++;
    } else {
      pfd->revents = static_cast<int16_t>(fp->f_fops->fo_poll(fp, pfd->events, td->td_ucred, td));
      if (pfd->revents != 0) n++;
    }
  }
  fdtable_unlock(fdp);
  td->td_retval[0] = n;
  return 0;
}
}  // namespace

extern "C" int kern_select(struct thread *td, int nd, void *fd_in, void *fd_ou, void *fd_ex, struct timeval *tvp) {
  if (nd < 0) return EINVAL;
  struct filedesc *fdp = td->td_proc->p_fd;
  fdtable_lock_fast(fdp);
  // Descriptors beyond the table are dropped silently; their words are neither read nor written
  // back.
  if (nd > fdp->fd_tablesize) nd = fdp->fd_tablesize;
  fdtable_unlock_fast(fdp);
  void *sets[3] = {fd_in, fd_ou, fd_ex};
  int nbufbytes = 0;
  // Bytes per set, rounded up to whole words: nd = 33 gives 8. With three sets the buffer is then
  // 48 bytes, the outputs in words 0 to 5 and the inputs from word 6.
  size_t ni = static_cast<size_t>((nd + 31) / 32) * sizeof(uint32_t);
  for (void *s : sets)
    if (s != nullptr) nbufbytes += 2 * static_cast<int>(ni);
  // Three sets of up to 320 descriptors need 240 bytes and stay on the stack.
  uint32_t smallbits[256 / sizeof(uint32_t)];
  uint32_t *selbits = smallbits;
  if (nbufbytes > static_cast<int>(sizeof smallbits))
    selbits = static_cast<uint32_t *>(malloc(static_cast<size_t>(nbufbytes), M_SELECT, M_WAITOK));
  // Output halves at the front, zeroed together; input halves behind them.
  uint32_t *ibits[3] = {}, *obits[3] = {};
  uint32_t *sbp = selbits;
  int nsets = 0;
  for (void *s : sets)
    if (s != nullptr) nsets++;
  uint32_t *inp = selbits + nsets * (ni / sizeof(uint32_t));
  int error = 0;
  for (int i = 0; i < 3 && error == 0; i++) {
    if (sets[i] == nullptr) continue;
    obits[i] = sbp;
    sbp += ni / sizeof(uint32_t);
    ibits[i] = inp;
    inp += ni / sizeof(uint32_t);
    error = copyin(sets[i], ibits[i], ni);
  }
  // Clears the output half alone, so the input sets just copied in survive.
  if (nbufbytes != 0) memset(selbits, 0, static_cast<size_t>(nbufbytes) / 2);
  struct timeval end;
  if (error == 0 && tvp != nullptr) error = timeout_end(*tvp, &end);
  if (error == 0)
    error = select_wait(td, tvp != nullptr ? &end : nullptr, [&] { return selscan(td, ibits, obits, nd); });
  // After a timeout the zeroed outputs are copied too, which empties the user's sets. After an
  // error nothing is copied here.
  if (error == 0)
    for (int i = 0; i < 3 && error == 0; i++)
      if (sets[i] != nullptr) error = copyout(obits[i], sets[i], ni);
  if (selbits != smallbits) free(selbits, M_SELECT);
  return error;
}

extern "C" int sys_select(struct thread *td, const uint32_t *a) {
  struct timeval tv, *tvp = nullptr;
  // A null timeout pointer means waiting without an end, whereas a zero timeout means a single
  // scan.
  if (a[4] != 0) {
    struct user_timeval utv;
    int error = copyin(uaddr(a[4]), &utv, sizeof utv);
    if (error != 0) return error;
    tv.tv_sec = utv.tv_sec;
    tv.tv_usec = utv.tv_usec;
    tvp = &tv;
  }
  return kern_select(td, static_cast<int>(a[0]), uaddr(a[1]), uaddr(a[2]), uaddr(a[3]), tvp);
}

extern "C" int sys_poll(struct thread *td, const uint32_t *a) {
  u_int nfds = a[1];
  int timeout = static_cast<int>(a[2]);
  struct proc *p = td->td_proc;
  struct rlimit_pair rl;
  PROC_LOCK(p);
  lim_rlimit(p, RLIMIT_NOFILE, &rl);
  PROC_UNLOCK(p);
  // A count is refused only above both bounds: with a limit of 256 up to 1024 entries pass, and
  // with a limit of 5000 up to 5000 pass.
  if (static_cast<int64_t>(nfds) > rl.rlim_cur && nfds > kPollMax) return EINVAL;
  size_t ni = static_cast<size_t>(nfds) * sizeof(struct pollfd);
  struct pollfd smallbits[32];
  struct pollfd *bits = smallbits;
  if (ni > sizeof smallbits) bits = static_cast<struct pollfd *>(malloc(ni, M_TEMP, M_WAITOK));
  int error = copyin(uaddr(a[0]), bits, ni);
  struct timeval end;
  bool timed = timeout != -1;
  if (error == 0 && timed) {
    // A timeout of 1500 becomes 1 second and 500000 microseconds. Negative values other than -1
    // give a negative time, which timeout_end rejects with EINVAL.
    struct timeval tv = {timeout / 1000, (timeout % 1000) * 1000};
    error = timeout_end(tv, &end);
  }
  if (error == 0) error = select_wait(td, timed ? &end : nullptr, [&] { return pollscan(td, bits, nfds); });
  if (error == 0) error = copyout(bits, uaddr(a[0]), ni);
  if (bits != smallbits) free(bits, M_TEMP);
  return error;
}
