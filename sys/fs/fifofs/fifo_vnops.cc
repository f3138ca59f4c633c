// Named pipes. A FIFO vnode of any file system is, while open, a connected
// pair of local stream sockets: writers send on one, readers receive from
// the other. Opens are counted per side so that an open waits for the other
// side to arrive, and the last close of one side shows the other an end of
// file or a broken pipe. An open FIFO file does its I/O through the file
// operations here, straight on the sockets, without the vnode lock.

#include "fs/fifofs/fifo.h"

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

// Turns a FIFO vnode into a connected socket pair and moves an open descriptor onto it. fifo_open
// builds the shared fifoinfo on the first open, counts the opener, waits for the other side unless
// told not to, and then points the descriptor's file at fifoinfo and fifo_ops_f. From then on
// reads, writes, polls and knotes find the sockets through the file, while stat and close go to
// the generic vnode file operations. fifo_close drops the counts, and the state is freed once both
// are zero. The socket buffers' state bits carry end of file and broken pipe between the sides, so
// they must change together with the counts.
MALLOC_DEFINE(M_VNODE, "vnodes", "Dynamically allocated vnodes");

namespace {

// Guards the count increments and the open-time sleeps and wake-ups, so
// that an opener may drop the vnode lock while it waits.
struct mtx fifo_mtx;
MTX_SYSINIT(fifo, &fifo_mtx, "fifo mutex", MTX_DEF);

// Checks the type before reading v_fifoinfo, so other vnodes yield null. A FIFO nobody has open
// also yields null.
struct fifoinfo *fifo_of(struct vnode *vp) { return vp->v_type == VFIFO ? vp->v_fifoinfo : nullptr; }

// Valid once fifo_open has stored the fifoinfo in f_object; the file operations below rely on
// that.
struct fifoinfo *fifo_of(struct file *fp) { return static_cast<struct fifoinfo *>(fp->f_object); }

// A new pair: the write socket connected to the read socket, which starts
// unable to receive (no writer yet).
int fifo_create(struct thread *td, struct ucred *cred, struct fifoinfo **out) {
  // M_WAITOK may sleep but does not return null, and M_ZERO starts both counts at zero.
  auto *fip = static_cast<struct fifoinfo *>(malloc(sizeof(struct fifoinfo), M_VNODE, M_WAITOK | M_ZERO));
  struct socket *rso, *wso;
  int error = socreate(AF_LOCAL, &rso, SOCK_STREAM, 0, cred, td);
  if (error != 0) {
    free(fip, M_VNODE);
    return error;
  }
  if ((error = socreate(AF_LOCAL, &wso, SOCK_STREAM, 0, cred, td)) != 0) {
    (void)soclose(rso);
    free(fip, M_VNODE);
    return error;
  }
  // From here a failure has two sockets to close, where the step above had one; *out is left unset
  // on any error.
  if ((error = soconnect2(wso, rso)) != 0) {
    (void)soclose(wso);
    (void)soclose(rso);
    free(fip, M_VNODE);
    return error;
  }
  fip->fi_readsock = rso;
  fip->fi_writesock = wso;
  // Ties writability to FIFO_PIPE_BUF: filt_fifowrite reports the FIFO ready at 512 free bytes and
  // not at 511.
  wso->so_snd.sb_lowat = FIFO_PIPE_BUF;
  SOCKBUF_LOCK(&rso->so_rcv);
  // Until a first writer clears this bit, a reader that opened without waiting gets end of file
  // instead of blocking.
  rso->so_rcv.sb_state |= SS_CANTRCVMORE;
  SOCKBUF_UNLOCK(&rso->so_rcv);
  *out = fip;
  return 0;
}

// Flips the bit under the buffer's lock but wakes nobody. fifo_open therefore follows it with its
// own wake-ups, while fifo_close uses socantsendmore and socantrcvmore, which do both.
void set_state(struct sockbuf *sb, uint16_t bit, bool on) {
  mtx_guard g(SOCKBUF_MTX(sb));
  if (on)
    sb->sb_state |= bit;
  else
    sb->sb_state &= ~bit;
}

// Both sides gone: the sockets and the state go, and so does anything
// left unread.
void fifo_cleanup(struct vnode *vp) {
  struct fifoinfo *fip = vp->v_fifoinfo;
  if (fip == nullptr || fip->fi_readers != 0 || fip->fi_writers != 0) return;
  // Cleared before the sockets are closed, so the vnode does not point at state being torn down
  // and the next open builds a new pair.
  vp->v_fifoinfo = nullptr;
  (void)soclose(fip->fi_readsock);
  (void)soclose(fip->fi_writesock);
  free(fip, M_VNODE);
}

// Waits once for the other side; a wake-up counts as its arrival.
int wait_for_other_side(struct vnode *vp, struct thread *td, int32_t *chan, const char *wmesg) {
  (void)VOP_UNLOCK(vp, 0, td);
  // PCATCH lets a signal end the wait, giving a nonzero error that makes the caller undo its
  // count. A zero timeout waits without limit. msleep releases fifo_mtx while asleep and holds it
  // again on return, so callers still own it.
  int error = msleep(chan, &fifo_mtx, PCATCH | PSOCK, wmesg, 0);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  return error;
}

int fifo_open(struct vop_open_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct thread *td = ap->a_td;
  // The open ends by switching the file behind this descriptor, so an open without one is refused
  // before anything is allocated or counted.
  if (ap->a_fdidx < 0) return EINVAL;
  struct fifoinfo *fip = vp->v_fifoinfo;
  if (fip == nullptr) {
    int error = fifo_create(td, ap->a_cred, &fip);
    if (error != 0) return error;
    vp->v_fifoinfo = fip;
  }
  const int mode = ap->a_mode;
  mtx_lock(&fifo_mtx);
  if (mode & FMODE_READ) {
    // Counted before any sleep: a nonzero count keeps fifo_cleanup from freeing fip while the
    // vnode is unlocked. The first reader also lifts the send block that the last reader's close
    // left behind.
    if (fip->fi_readers++ == 0) {
      set_state(&fip->fi_writesock->so_snd, SS_CANTSENDMORE, false);
      if (fip->fi_writers > 0) {
        // A side sleeps on the address of its own count, so waiting writers are woken through
        // fi_writers. The socket wake-up after it serves those polling or blocked on the write
        // socket.
        wakeup(&fip->fi_writers);
        sowwakeup(fip->fi_writesock);
      }
    }
  }
  if (mode & FMODE_WRITE) {
    // Tested before the writer is counted, so there is nothing to undo. An open for both reading
    // and writing has already raised fi_readers to at least 1 above and does not fail here.
    if ((mode & O_NONBLOCK) && fip->fi_readers == 0) {
      mtx_unlock(&fifo_mtx);
      // A state this open made for nobody goes again.
      fifo_cleanup(vp);
      return ENXIO;
    }
    if (fip->fi_writers++ == 0) {
      set_state(&fip->fi_readsock->so_rcv, SS_CANTRCVMORE, false);
      if (fip->fi_readers > 0) {
        wakeup(&fip->fi_readers);
        sorwakeup(fip->fi_readsock);
      }
    }
  }
  // Opening a fresh FIFO for both reading and writing sets both counts to 1, so neither wait below
  // happens. A read-only open of it has readers 1 and writers 0, and sleeps until a writer comes.
  if ((mode & O_NONBLOCK) == 0) {
    if ((mode & FMODE_READ) && fip->fi_writers == 0) {
      // The result is not checked against fi_writers again: a writer that opened and closed before
      // this thread ran still lets the open succeed, and the reader then gets what was written,
      // followed by end of file.
      int error = wait_for_other_side(vp, td, &fip->fi_readers, "fifoor");
      if (error != 0) {
        // Takes back this open's count and, if it was the last reader, restores the bit cleared
        // above, so the state matches the counts again.
        if (--fip->fi_readers == 0) set_state(&fip->fi_writesock->so_snd, SS_CANTSENDMORE, true);
        // Released before fifo_cleanup, because closing sockets may sleep and a mutex must not be
        // held across that.
        mtx_unlock(&fifo_mtx);
        fifo_cleanup(vp);
        return error;
      }
    }
    if ((mode & FMODE_WRITE) && fip->fi_readers == 0) {
      int error = wait_for_other_side(vp, td, &fip->fi_writers, "fifoow");
      if (error != 0) {
        if (--fip->fi_writers == 0) set_state(&fip->fi_readsock->so_rcv, SS_CANTRCVMORE, true);
        mtx_unlock(&fifo_mtx);
        fifo_cleanup(vp);
        return error;
      }
    }
  }
  mtx_unlock(&fifo_mtx);
  struct filedesc *fdp = td->td_proc->p_fd;
  struct file *fp = ap->a_fdidx < fdp->fd_tablesize ? fdp->fd_ofiles[ap->a_fdidx] : nullptr;
  if (fp != nullptr) {
    mtx_guard g(fp->f_mutexp);
    // Object and operations change together under the file's mutex, since the fifo_ops_f routines
    // cast f_object to a fifoinfo.
    fp->f_object = fip;
    fp->f_fops = &fifo_ops_f;
  }
  return 0;
}

int fifo_close(struct vop_close_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct fifoinfo *fip = fifo_of(vp);
  if (fip == nullptr) return EBADF;
  if (ap->a_fflag & FMODE_READ) {
    // Later writes fail with a broken pipe, and writers already blocked are woken to see it.
    if (--fip->fi_readers == 0) socantsendmore(fip->fi_writesock);
  }
  if (ap->a_fflag & FMODE_WRITE) {
    // Data already in the buffer stays readable; readers reach end of file after draining it.
    if (--fip->fi_writers == 0) socantrcvmore(fip->fi_readsock);
  }
  fifo_cleanup(vp);
  return 0;
}

// Ioctls on an open FIFO go through fifo_ioctl_f, so arriving here is reported and refused.
int fifo_ioctl(struct vop_ioctl_args *) {
  printf("WARNING: fifo_ioctl called unexpectedly\n");
  return ENOTTY;
}

int fifo_kqfilter(struct vop_kqfilter_args *) {
  printf("WARNING: fifo_kqfilter called unexpectedly\n");
  return EINVAL;
}

int fifo_print(struct vop_print_args *ap) {
  fifo_printinfo(ap->a_vp);
  printf("\n");
  return 0;
}

int fifo_pathconf(struct vop_pathconf_args *ap) {
  switch (ap->a_name) {
    case 1: *ap->a_retval = 32767; return 0;  // links
    case _PC_PIPE_BUF: *ap->a_retval = FIFO_PIPE_BUF; return 0;
    case 7: *ap->a_retval = 1; return 0;  // chown restricted
    default: return EINVAL;
  }
}

// Locks are refused either way; the error tells flock-style requests from the rest.
int fifo_advlock(struct vop_advlock_args *ap) { return (ap->a_flags & F_FLOCK) ? EOPNOTSUPP : EINVAL; }

// ---- file operations ------------------------------------------------------------

int nbio_flag(struct file *fp) { return (fp->f_mode & O_NONBLOCK) ? MSG_NBIO : 0; }

int fifo_read_f(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *) {
  struct fifoinfo *fip = fifo_of(fp);
  if (fip == nullptr) return EBADF;
  // A zero-length read returns at once, even where the socket would block.
  if (uio->remaining == 0) return 0;
  int flags = nbio_flag(fp);
  mtx_guard g(&Giant);
  return soreceive(fip->fi_readsock, nullptr, uio, nullptr, nullptr, &flags);
}

int fifo_write_f(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *td) {
  struct fifoinfo *fip = fifo_of(fp);
  if (fip == nullptr) return EBADF;
  mtx_guard g(&Giant);
  return sosend(fip->fi_writesock, nullptr, uio, nullptr, nullptr, nbio_flag(fp), td);
}

// Socket ioctls through a file record that carries the socket.
int socket_ioctl(struct socket *so, u_long cmd, void *data, struct ucred *cred, struct thread *td) {
  struct file tmp = {};
  tmp.f_object = so;
  tmp.f_kind = FTYPE_SOCKET;
  tmp.f_ucred = cred;
  return soo_ioctl(&tmp, cmd, data, cred, td);
}

int fifo_ioctl_f(struct file *fp, u_long cmd, void *data, struct ucred *cred, struct thread *td) {
  struct fifoinfo *fip = fifo_of(fp);
  if (fip == nullptr) return EBADF;
  const bool reading = (fp->f_mode & FMODE_READ) != 0, writing = (fp->f_mode & FMODE_WRITE) != 0;
  switch (cmd) {
    case FIONBIO: return 0;  // the file's flags carry it
    case FIOASYNC:
    case FIOSETOWN:
    // A descriptor open both ways applies the request to both sockets, read side first, and an
    // error there leaves the write side untouched. For FIOGETOWN both calls fill the same data, so
    // the write socket's answer is the one returned.
    case FIOGETOWN: {
      if (!reading && !writing) return ENOTTY;
      if (reading) {
        int error = socket_ioctl(fip->fi_readsock, cmd, data, cred, td);
        if (error != 0) return error;
      }
      return writing ? socket_ioctl(fip->fi_writesock, cmd, data, cred, td) : 0;
    }
    case FIONREAD:
      if (!reading) {
        *static_cast<int *>(data) = 0;
        return 0;
      }
      return socket_ioctl(fip->fi_readsock, cmd, data, cred, td);
    default: return ENOTTY;
  }
}

int fifo_poll_f(struct file *fp, int events, struct ucred *cred, struct thread *td) {
  struct fifoinfo *fip = fifo_of(fp);
  if (fip == nullptr) return POLLNVAL;
  int revents = 0;
  constexpr int kRead = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLINIGNEOF;
  if ((fp->f_mode & FMODE_READ) && (events & kRead)) {
    // A FIFO without writer and data is not readable: ask the socket for
    // data alone unless the caller did.
    int ask = events & kRead;
    // With events POLLIN, the socket is asked for POLLINIGNEOF, and a hit is turned back into
    // POLLIN. A caller that passes POLLINIGNEOF itself is not translated, so its answer comes back
    // as the socket gave it.
    const bool swapped = (ask & (POLLIN | POLLRDNORM)) && (ask & POLLINIGNEOF) == 0;
    if (swapped) ask = (ask & ~(POLLIN | POLLRDNORM)) | POLLINIGNEOF;
    int got = sopoll(fip->fi_readsock, ask, cred, td);
    if (swapped && (got & POLLINIGNEOF)) got = (got & ~POLLINIGNEOF) | (events & (POLLIN | POLLRDNORM));
    revents |= got;
  }
  if ((fp->f_mode & FMODE_WRITE) && (events & (POLLOUT | POLLWRBAND)))
    revents |= sopoll(fip->fi_writesock, events & (POLLOUT | POLLWRBAND), cred, td);
  return revents;
}

struct socket *read_socket(struct knote *kn) { return fifo_of(kn_fp(kn))->fi_readsock; }
struct socket *write_socket(struct knote *kn) { return fifo_of(kn_fp(kn))->fi_writesock; }

// The final argument 1 tells knlist_remove that the list's lock is already held. SB_KNOTE is
// cleared only when the list is empty, because other knotes may still need the buffer's wake-ups.
void detach_from(struct sockbuf *sb, struct knote *kn) {
  mtx_guard g(SOCKBUF_MTX(sb));
  knlist_remove(&sb->sb_sel.si_note, kn, 1);
  if (knlist_empty(&sb->sb_sel.si_note)) sb->sb_flags &= ~SB_KNOTE;
}

void filt_fifordetach(struct knote *kn) { detach_from(&read_socket(kn)->so_rcv, kn); }
void filt_fifowdetach(struct knote *kn) { detach_from(&write_socket(kn)->so_snd, kn); }

int filt_fiforead(struct knote *kn, long) {
  struct socket *so = read_socket(kn);
  kn->kn_data = static_cast<int32_t>(so->so_rcv.sb_cc);
  // End of file fires the event even with kn_data 0. The flag is cleared again below because a new
  // writer can reopen the stream under the same knote.
  if (so->so_rcv.sb_state & SS_CANTRCVMORE) {
    kn->kn_flags |= EV_EOF;
    return 1;
  }
  kn->kn_flags &= ~EV_EOF;
  return kn->kn_data > 0;
}

int filt_fifowrite(struct knote *kn, long) {
  struct socket *so = write_socket(kn);
  kn->kn_data = static_cast<int32_t>(sbspace(&so->so_snd));
  // Without readers the event fires however little space is left, so a waiting writer learns of
  // the broken pipe.
  if (so->so_snd.sb_state & SS_CANTSENDMORE) {
    kn->kn_flags |= EV_EOF;
    return 1;
  }
  kn->kn_flags &= ~EV_EOF;
  return kn->kn_data >= so->so_snd.sb_lowat;
}

void filt_fifodetach_notsup(struct knote *) {}
int filt_fifo_notsup(struct knote *, long) { return 0; }

constexpr struct filterops fiforead_filtops = {1, nullptr, filt_fifordetach, filt_fiforead};
constexpr struct filterops fifowrite_filtops = {1, nullptr, filt_fifowdetach, filt_fifowrite};
// For a filter on a side the file is not open for: registration succeeds but the event never
// fires. Such a knote joins no list, so its detach has nothing to do.
constexpr struct filterops fifo_notsup_filtops = {1, nullptr, filt_fifodetach_notsup, filt_fifo_notsup};

int fifo_kqfilter_f(struct file *fp, struct knote *kn) {
  struct fifoinfo *fip = fifo_of(fp);
  if (fip == nullptr) return EBADF;
  struct sockbuf *sb;
  switch (kn->kn_filter) {
    case EVFILT_READ:
      if ((fp->f_mode & FMODE_READ) == 0) {
        kn->kn_ops = &fifo_notsup_filtops;
        return 0;
      }
      // Set before the knote joins the list, as a wake-up may run the filter as soon as it is
      // there.
      kn->kn_ops = &fiforead_filtops;
      sb = &fip->fi_readsock->so_rcv;
      break;
    case EVFILT_WRITE:
      if ((fp->f_mode & FMODE_WRITE) == 0) {
        kn->kn_ops = &fifo_notsup_filtops;
        return 0;
      }
      kn->kn_ops = &fifowrite_filtops;
      sb = &fip->fi_writesock->so_snd;
      break;
    default: return EINVAL;
  }
  mtx_guard g(SOCKBUF_MTX(sb));
  knlist_add(&sb->sb_sel.si_note, kn, 1);
  sb->sb_flags |= SB_KNOTE;
  return 0;
}

int fifo_stat_f(struct file *fp, struct stat *sb, struct ucred *cred, struct thread *td) {
  // Answered from the vnode, so callers see the FIFO's own attributes and not a socket's.
  return vnops.fo_stat(fp, sb, cred, td);
}

int fifo_close_f(struct file *fp, struct thread *td) { return vnops.fo_close(fp, td); }

}  // namespace

extern "C" void fifo_printinfo(struct vnode *vp) {
  struct fifoinfo *fip = fifo_of(vp);
  if (fip == nullptr) return;
  printf(", fifo with %ld readers and %ld writers", static_cast<long>(fip->fi_readers),
         static_cast<long>(fip->fi_writers));
}

const struct fileops fifo_ops_f = {fifo_read_f,     fifo_write_f, fifo_ioctl_f, fifo_poll_f,
                                   fifo_kqfilter_f, fifo_stat_f,  fifo_close_f, FOF_PASSABLE};

// Read and write panic because an open FIFO does its I/O through fifo_ops_f and must not reach
// them here. Access and attribute calls return EBADF, so a file system's own FIFO vector has to
// supply them.
const struct vop_vector fifo_specops = {
    .vop_default = &default_vnodeops,
    .vop_create = vop_panic,
    .vop_mknod = vop_panic,
    .vop_open = fifo_open,
    .vop_close = fifo_close,
    .vop_access = vop_ebadf,
    .vop_getattr = vop_ebadf,
    .vop_setattr = vop_ebadf,
    .vop_read = vop_panic,
    .vop_write = vop_panic,
    .vop_lease = vop_null,
    .vop_ioctl = fifo_ioctl,
    .vop_kqfilter = fifo_kqfilter,
    .vop_remove = vop_panic,
    .vop_link = vop_panic,
    .vop_rename = vop_panic,
    .vop_mkdir = vop_panic,
    .vop_rmdir = vop_panic,
    .vop_symlink = vop_panic,
    .vop_readdir = vop_panic,
    .vop_readlink = vop_panic,
    .vop_reclaim = vop_null,
    .vop_print = fifo_print,
    .vop_pathconf = fifo_pathconf,
    .vop_advlock = fifo_advlock,
    .vop_reallocblks = vop_panic,
};
