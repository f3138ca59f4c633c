// The socket system calls: each resolves its descriptor to a socket, runs
// the socket layer's operation, and converts addresses, lengths, flags and
// messages between the caller's i386 records and the kernel's forms. The
// kern_ bodies take their buffers with an address space so that kernel
// code can call them too.

#include "kern/uipc_syscalls.h"

#include "kern/sys_socket.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/ktrace.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sigio.h"
#include "sys/socket.h"
#include "sys/socket_user.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

// Turns the caller's argument words into kernel objects, runs one socket operation on them and
// copies the results back. A descriptor goes through getsock or fgetsock, which take a reference
// that is given back at the end, and the protocol work runs inside a net_giant scope. Old and new
// forms of a call share one body, told apart by a compat argument or by MSG_COMPAT in the message
// flags. Sends funnel through sendit into kern_sendit, and receives end in kern_recvit. Addresses
// and control chains have one owner at a time, so error paths free just what they still hold.
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
int32_t sarg(uint32_t w) { return static_cast<int32_t>(w); }

// An old-form address has a 16-bit family where the length byte would be.
constexpr uint8_t kOldFormLimit = 62;

// On little-endian i386 an old address of family 2 starts with the bytes 2, 0, which read as
// sa_len 2 and sa_family 0; the family is then moved to its place. The length byte is overwritten
// in either case, so the caller's own sa_len is not used. Both header bytes must exist, whatever
// len is.
void fix_old_form(struct sockaddr *sa, size_t len) {
  if (sa->sa_family == 0 && sa->sa_len < kOldFormLimit) sa->sa_family = sa->sa_len;
  sa->sa_len = static_cast<uint8_t>(len);
}

// Rewrites a kernel address in place as the old form.
void to_old_form(struct sockaddr *sa) {
  // The family is widened into a local first, because the two bytes written cover both sa_len and
  // sa_family. The real length is lost here, so callers work out how much to copy before
  // converting.
  const uint16_t family = sa->sa_family;
  memcpy(sa, &family, sizeof(family));
}

int copy_out(const void *k, void *to, size_t len, enum uio_seg seg) {
  if (seg == SEG_USER) return copyout(k, to, len);
  bcopy(k, to, len);
  return 0;
}

struct socket *socket_of(struct file *fp) { return static_cast<struct socket *>(fp->f_object); }

// The open file of a new socket.
void install_socket_file(struct file *fp, struct socket *so, uint32_t mode) {
  // All four fields change under the file's mutex. From here on the socket belongs to the file:
  // the error paths that follow an install close the descriptor and do not call soclose.
  mtx_lock(fp->f_mutexp);
  fp->f_mode = mode;
  fp->f_kind = FTYPE_SOCKET;
  fp->f_object = so;
  fp->f_fops = &socketops;
  mtx_unlock(fp->f_mutexp);
}

struct filedesc *fdp_of(struct thread *td) { return td->td_proc->p_fd; }

// A uio over a message's vectors, or EINVAL when their lengths overflow.
int message_uio(struct thread *td, struct ksockmsg *mp, enum uio_seg seg, enum uio_rw rw, struct uio *uio) {
  // The sum is 64 bits wide and checked after each vector, so it cannot wrap before the test.
  // Vectors of 0x7fffffff and 1 bytes give EINVAL, since the uio keeps its remaining count in 32
  // signed bits.
  int64_t total = 0;
  for (int i = 0; i < mp->msg_iovlen; i++) {
    total += mp->msg_iov[i].len;
    if (total > INT32_MAX) return EINVAL;
  }
  *uio = {mp->msg_iov, mp->msg_iovlen, 0, static_cast<int32_t>(total), seg, rw, td};
  return 0;
}

// A transfer that moved bytes before it was interrupted counts as done.
int partial_ok(int error, const struct uio &uio, int32_t len) {
  // With len 1000 and 400 bytes remaining, EINTR becomes 0 and the caller reports 600. If nothing
  // moved, or the error is not one of these three, the error stands.
  if (error != 0 && uio.remaining != len && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
    return 0;
  return error;
}

// The length to copy out of an address: the caller's room, bounded by the
// address itself.
uint32_t address_length(uint32_t room, const struct sockaddr *sa) {
  return room < sa->sa_len ? room : sa->sa_len;
}

// Copies out an address shortened to the room, then its length; 0 length
// when there is none.
int copyout_address(struct sockaddr *sa, bool compat, uint32_t room, uint32_t ua, uint32_t ualen) {
  uint32_t len = 0;
  if (sa != nullptr) {
    // The length must be taken before to_old_form, which overwrites sa_len. A 16-byte address of
    // family 2 would otherwise be cut to 2 bytes.
    len = address_length(room, sa);
    if (compat) to_old_form(sa);
    int error = copyout(sa, uptr(ua), len);
    if (error != 0) return error;
  }
  return copyout(&len, uptr(ualen), sizeof(len));
}

}  // namespace

// ---- shared steps -------------------------------------------------------------

extern "C" int getsock(struct filedesc *fdp, int fd, struct file **fpp) {
  *fpp = nullptr;
  if (fdp == nullptr) return EBADF;
  // The lookup and file_hold happen under one hold of the table lock, so another thread cannot
  // close the descriptor and free the file in between. On success the caller owes one fdrop; on
  // failure the result stays null and nothing is held.
  fdtable_lock(fdp);
  struct file *fp = fd >= 0 && fd < fdp->fd_tablesize ? fdp->fd_ofiles[fd] : nullptr;
  int error = 0;
  // A file that still has badfileops is a descriptor handed out but not yet set up, so it is
  // treated as not open.
  if (fp == nullptr || fp->f_fops == &badfileops)
    error = EBADF;
  else if (fp->f_kind != FTYPE_SOCKET)
    error = ENOTSOCK;
  else
    file_hold(fp);
  fdtable_unlock(fdp);
  if (error == 0) *fpp = fp;
  return error;
}

extern "C" int getsockaddr(struct sockaddr **namp, const void *uaddr, size_t len) {
  *namp = nullptr;
  if (len > SOCK_MAXADDRLEN) return ENAMETOOLONG;
  // At least two bytes are allocated because fix_old_form reads and writes both header bytes even
  // when len is 0 or 1. M_ZERO makes the bytes that were not copied in read as zero.
  const size_t size = len < 2 ? 2 : len;
  auto *sa = static_cast<struct sockaddr *>(malloc(size, M_SONAME, M_WAITOK | M_ZERO));
  int error = copyin(uaddr, sa, len);
  if (error != 0) {
    free(sa, M_SONAME);
    return error;
  }
  fix_old_form(sa, len);
  *namp = sa;
  return 0;
}

extern "C" int sockargs(struct mbuf **mp, const void *buf, int buflen, int type) {
  // A negative length is refused before it can be converted to size_t. One mbuf must hold
  // everything: up to MLEN bytes sit in the mbuf itself, and more than that needs a cluster of at
  // most MCLSIZE.
  if (buflen < 0 || (buflen > MLEN && buflen > MCLSIZE)) return EINVAL;
  struct mbuf *m = m_getone(M_WAITOK, type);
  if (buflen > MLEN) {
    m_addclust(m, M_WAITOK);
    // m_addclust reports no error here, so the M_EXT flag shows whether a cluster was attached.
    // Without one, the copy below would run past the mbuf's own storage.
    if ((m->m_flags & M_EXT) == 0) {
      (void)m_freeone(m);
      return ENOBUFS;
    }
  }
  m->m_len = buflen;
  int error = copyin(buf, mtod(m, void *), static_cast<size_t>(buflen));
  if (error != 0) {
    (void)m_freeone(m);
    return error;
  }
  if (type == MT_SONAME) fix_old_form(mtod(m, struct sockaddr *), static_cast<size_t>(buflen));
  *mp = m;
  return 0;
}

// ---- creation ------------------------------------------------------------------

extern "C" int sys_socket(struct thread *td, const uint32_t *a) {
  struct file *fp;
  int fd;
  // The descriptor is reserved before the socket is made, so a failure of socreate needs only the
  // descriptor undone. fdclose takes the file out of the table, and the fdrop below gives up the
  // reference this call holds, on both paths.
  int error = falloc(td, &fp, &fd);
  if (error != 0) return error;
  struct socket *so;
  {
    net_giant g;
    error = socreate(sarg(a[0]), &so, sarg(a[1]), sarg(a[2]), td->td_ucred, td);
  }
  if (error != 0) {
    fdclose(fdp_of(td), fp, fd, td);
  } else {
    install_socket_file(fp, so, FMODE_READ | FMODE_WRITE);
    td->td_retval[0] = fd;
  }
  (void)fdrop(fp, td);
  return error;
}

extern "C" int sys_socketpair(struct thread *td, const uint32_t *a) {
  const int type = sarg(a[1]);
  struct socket *so1, *so2;
  struct file *fp1, *fp2;
  int fd[2];
  // Declared ahead of the first goto so that the labels below still run inside it; soclose on the
  // failure paths is therefore called with the scope entered.
  net_giant g;
  int error = socreate(sarg(a[0]), &so1, type, sarg(a[2]), td->td_ucred, td);
  if (error != 0) return error;
  if ((error = socreate(sarg(a[0]), &so2, type, sarg(a[2]), td->td_ucred, td)) != 0) goto free1;
  if ((error = falloc(td, &fp1, &fd[0])) != 0) goto free2;
  if ((error = falloc(td, &fp2, &fd[1])) != 0) goto free3;
  if ((error = soconnect2(so1, so2)) != 0) goto free4;
  // soconnect2 links one direction for datagram sockets, so a second call with the arguments
  // swapped lets so2 send to so1 as well.
  if (type == SOCK_DGRAM && (error = soconnect2(so2, so1)) != 0) goto free4;
  install_socket_file(fp1, so1, FMODE_READ | FMODE_WRITE);
  install_socket_file(fp2, so2, FMODE_READ | FMODE_WRITE);
  // Left before copyout, which may fault and sleep on the user's page.
  g.leave();
  // Both descriptors stay open when the caller's array cannot be written.
  error = copyout(fd, uptr(a[3]), sizeof(fd));
  (void)fdrop(fp1, td);
  (void)fdrop(fp2, td);
  return error;
// The labels undo the steps in reverse and fall through, each entered at the last step that
// succeeded. The files were not yet given their sockets, so the sockets need their own soclose.
free4:
  fdclose(fdp_of(td), fp2, fd[1], td);
  (void)fdrop(fp2, td);
free3:
  fdclose(fdp_of(td), fp1, fd[0], td);
  (void)fdrop(fp1, td);
free2:
  (void)soclose(so2);
free1:
  (void)soclose(so1);
  return error;
}

// ---- addresses, listening and shutdown -----------------------------------------

extern "C" int kern_bind(struct thread *td, int fd, struct sockaddr *sa) {
  struct file *fp;
  int error = getsock(fdp_of(td), fd, &fp);
  if (error == 0) {
    net_giant g;
    error = sobind(socket_of(fp), sa, td);
    g.leave();
    (void)fdrop(fp, td);
  }
  free(sa, M_SONAME);
  return error;
}

extern "C" int sys_bind(struct thread *td, const uint32_t *a) {
  struct sockaddr *sa;
  int error = getsockaddr(&sa, uptr(a[1]), a[2]);
  return error != 0 ? error : kern_bind(td, sarg(a[0]), sa);
}

extern "C" int sys_listen(struct thread *td, const uint32_t *a) {
  struct file *fp;
  int error = getsock(fdp_of(td), sarg(a[0]), &fp);
  if (error != 0) return error;
  {
    net_giant g;
    error = solisten(socket_of(fp), sarg(a[1]), td);
  }
  (void)fdrop(fp, td);
  return error;
}

extern "C" int sys_shutdown(struct thread *td, const uint32_t *a) {
  struct file *fp;
  int error = getsock(fdp_of(td), sarg(a[0]), &fp);
  if (error != 0) return error;
  {
    net_giant g;
    error = soshutdown(socket_of(fp), sarg(a[1]));
  }
  (void)fdrop(fp, td);
  return error;
}

// Frees sa on every path, as kern_bind does. A blocking socket sleeps until the connection
// settles, while a non-blocking one returns EINPROGRESS with the attempt still running.
extern "C" int kern_connect(struct thread *td, int fd, struct sockaddr *sa) {
  struct file *fp;
  int error = getsock(fdp_of(td), fd, &fp);
  if (error != 0) {
    free(sa, M_SONAME);
    return error;
  }
  struct socket *so = socket_of(fp);
  bool keep_connecting = false;  // after EINPROGRESS or an interrupted wait
  net_giant g;
  // An attempt still running from an earlier call gives EALREADY and leaves by done, so the code
  // at bad does not clear that attempt's SS_ISCONNECTING.
  if (so->so_state & SS_ISCONNECTING) {
    error = EALREADY;
    goto done;
  }
  if ((error = soconnect(so, sa, td)) != 0) goto bad;
  if ((so->so_state & SS_NBIO) && (so->so_state & SS_ISCONNECTING)) {
    error = EINPROGRESS;
    keep_connecting = true;
    goto done;
  }
  SOCK_LOCK(so);
  // The socket lock is held for the test and released by msleep as it sleeps, so a wakeup between
  // the two is not lost. The loop rechecks because a wakeup alone does not prove that the
  // connection settled.
  while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
    error = msleep(&so->so_timeo, SOCK_MTX(so), PSOCK | PCATCH, "connec", 0);
    if (error != 0) {
      keep_connecting = error == EINTR || error == ERESTART;
      break;
    }
  }
  if (error == 0) {
    // The asynchronous result is moved out and cleared, so that it is reported once and does not
    // fail the next operation too.
    error = so->so_error;
    so->so_error = 0;
  }
  SOCK_UNLOCK(so);
bad:
  // After a real failure the flag is cleared so that a later connect can start afresh. After a
  // signal the protocol is still connecting, so the flag must stay.
  if (!keep_connecting) {
    SOCK_LOCK(so);
    so->so_state &= ~SS_ISCONNECTING;
    SOCK_UNLOCK(so);
  }
  // A restarted call would find SS_ISCONNECTING still set and fail with EALREADY, so the caller
  // gets EINTR instead.
  if (error == ERESTART) error = EINTR;
done:
  g.leave();
  (void)fdrop(fp, td);
  free(sa, M_SONAME);
  return error;
}

extern "C" int sys_connect(struct thread *td, const uint32_t *a) {
  struct sockaddr *sa;
  int error = getsockaddr(&sa, uptr(a[1]), a[2]);
  return error != 0 ? error : kern_connect(td, sarg(a[0]), sa);
}

namespace {

// getsockname and getpeername: s, address buffer, length pointer.
int sockname_common(struct thread *td, const uint32_t *a, bool compat, bool peer) {
  struct file *fp;
  int error = getsock(fdp_of(td), sarg(a[0]), &fp);
  if (error != 0) return error;
  struct socket *so = socket_of(fp);
  struct sockaddr *sa = nullptr;
  uint32_t room;
  net_giant g;
  if ((error = copyin(uptr(a[2]), &room, sizeof(room))) != 0) goto done;
  if (peer && (so->so_state & (SS_ISCONNECTED | SS_ISCONFIRMING)) == 0) {
    error = ENOTCONN;
    goto done;
  }
  error = peer ? so->so_proto->pr_usrreqs->pru_peeraddr(so, &sa) : so->so_proto->pr_usrreqs->pru_sockaddr(so, &sa);
  if (error == 0) error = copyout_address(sa, compat, room, a[1], a[2]);
done:
  g.leave();
  if (sa != nullptr) free(sa, M_SONAME);
  (void)fdrop(fp, td);
  return error;
}

}  // namespace

extern "C" int sys_getsockname(struct thread *td, const uint32_t *a) { return sockname_common(td, a, false, false); }
extern "C" int sys_ogetsockname(struct thread *td, const uint32_t *a) { return sockname_common(td, a, true, false); }
extern "C" int sys_getpeername(struct thread *td, const uint32_t *a) { return sockname_common(td, a, false, true); }
extern "C" int sys_ogetpeername(struct thread *td, const uint32_t *a) { return sockname_common(td, a, true, true); }

// ---- accept --------------------------------------------------------------------

namespace {

// Holds two references through the call: head from fgetsock, and nfp from falloc. The descriptor
// is allocated before a connection is taken from the queue, so running out of descriptors leaves
// the connection waiting for a later accept. Length and address pointers matter only when name is
// set.
int accept1(struct thread *td, const uint32_t *a, bool compat) {
  const uint32_t name = a[1], anamelen = a[2];
  uint32_t namelen = 0;
  int error;
  if (name != 0 && (error = copyin(uptr(anamelen), &namelen, sizeof(namelen))) != 0) return error;
  struct socket *head, *so = nullptr;
  u_int fflag;
  if ((error = fgetsock(td, sarg(a[0]), &head, &fflag)) != 0) return error;
  struct file *nfp = nullptr;
  struct sockaddr *sa = nullptr;
  int fd = -1;
  net_giant g;
  if ((head->so_options & SO_ACCEPTCONN) == 0) {
    error = EINVAL;
    goto done;
  }
  if ((error = falloc(td, &nfp, &fd)) != 0) goto done;
  ACCEPT_LOCK();
  // Tested under the accept lock, so the queue seen as empty here is the same one that the loop
  // below would wait on.
  if ((head->so_state & SS_NBIO) && head->so_comp.tqh_first == nullptr) {
    ACCEPT_UNLOCK();
    error = EWOULDBLOCK;
    goto noconnection;
  }
  while (head->so_comp.tqh_first == nullptr && head->so_error == 0) {
    if (head->so_rcv.sb_state & SS_CANTRCVMORE) {
      // The condition is stored as the socket's error so that it leaves through the common branch
      // below, which also clears it.
      head->so_error = ECONNABORTED;
      break;
    }
    if ((error = msleep(&head->so_timeo, &accept_mtx, PSOCK | PCATCH, "accept", 0)) != 0) {
      ACCEPT_UNLOCK();
      goto noconnection;
    }
  }
  if (head->so_error != 0) {
    error = head->so_error;
    head->so_error = 0;
    ACCEPT_UNLOCK();
    goto noconnection;
  }
  so = head->so_comp.tqh_first;
  SOCK_LOCK(so);
  // The reference for the new file is taken before the socket leaves the queue and loses its
  // so_head, so that it is not left without an owner.
  soref(so);
  SOCK_UNLOCK(so);
  soqueue::of(head->so_comp).remove(so);
  head->so_qlen--;
  so->so_state |= head->so_state & SS_NBIO;
  so->so_qstate &= ~SQ_COMP;
  so->so_head = nullptr;
  ACCEPT_UNLOCK();

  td->td_retval[0] = fd;
  // The queue just shrank, so listeners' knotes are told to look again. The accept lock has been
  // dropped by now.
  KNOTE_UNLOCKED(&head->so_rcv.sb_sel.si_note, 0);
  // The new socket inherits the listener's signal owner; an owner of 0 means that none was set.
  if (pid_t pgid = fgetown(&head->so_sigio); pgid != 0) (void)fsetown(pgid, &so->so_sigio);
  install_socket_file(nfp, so, fflag);
  {
    // The file's flags came from the listener. Passing them through the ioctls brings the socket's
    // own state into line with them, and their results are ignored.
    int on = (fflag & O_NONBLOCK) != 0;
    (void)soo_ioctl(nfp, FIONBIO, &on, td->td_ucred, td);
    on = (fflag & O_ASYNC) != 0;
    (void)soo_ioctl(nfp, FIOASYNC, &on, td->td_ucred, td);
  }
  if ((error = soaccept(so, &sa)) != 0) {
    if (name != 0) {
      // The length is set to zero for callers that look at it without checking the result. The
      // copyout's own failure is ignored, as soaccept's error is already being returned.
      namelen = 0;
      (void)copyout(&namelen, uptr(anamelen), sizeof(namelen));
    }
    goto noconnection;
  }
  if (name != 0) error = copyout_address(sa, compat, namelen, name, anamelen);
noconnection:
  // Reached on success as well, hence the test. A failure to copy out the address also closes the
  // new descriptor, and the accepted connection goes with its file instead of returning to the
  // queue.
  if (error != 0 && fd >= 0) fdclose(fdp_of(td), nfp, fd, td);
done:
  g.leave();
  if (sa != nullptr) free(sa, M_SONAME);
  if (nfp != nullptr) (void)fdrop(nfp, td);
  fputsock(head);
  return error;
}

}  // namespace

extern "C" int sys_accept(struct thread *td, const uint32_t *a) { return accept1(td, a, false); }
extern "C" int sys_oaccept(struct thread *td, const uint32_t *a) { return accept1(td, a, true); }

// ---- sending -------------------------------------------------------------------

extern "C" int kern_sendit(struct thread *td, int s, struct ksockmsg *mp, int flags, struct mbuf *control,
                           enum uio_seg segflg) {
  struct file *fp;
  int error = getsock(fdp_of(td), s, &fp);
  struct uio uio;
  if (error == 0 && (error = message_uio(td, mp, segflg, DIR_WRITE, &uio)) != 0) (void)fdrop(fp, td);
  if (error != 0) {
    m_freem(control);
    return error;
  }
  struct socket *so = socket_of(fp);
  const int32_t len = uio.remaining;
  // Copied before the transfer, which uses up the uio as it goes; the trace needs the vectors as
  // they were.
  struct uio *trace = ktrgenio_copy(td, &uio);
  net_giant g;
  error = so->so_proto->pr_usrreqs->pru_sosend(so, static_cast<struct sockaddr *>(mp->msg_name), &uio, nullptr,
                                               control, flags, td);
  error = partial_ok(error, uio, len);
  // Runs after partial_ok, which leaves EPIPE alone. Either the socket option or the per-call flag
  // is enough to suppress the signal.
  if (error == EPIPE && (so->so_options & SO_NOSIGPIPE) == 0 && (flags & MSG_NOSIGNAL) == 0) sopipe_signal(td);
  if (error == 0) td->td_retval[0] = len - uio.remaining;
  g.leave();
  (void)fdrop(fp, td);
  ktrgenio_done(s, DIR_WRITE, trace, len - uio.remaining, error);
  return error;
}

namespace {

// A user message to send: name and control copied in, then kern_sendit.
int sendit(struct thread *td, int s, struct ksockmsg *mp, uint32_t uname, int flags) {
  struct sockaddr *to = nullptr;
  struct mbuf *control = nullptr;
  const bool compat = (mp->msg_flags & MSG_COMPAT) != 0;
  int error;
  if (uname != 0 && (error = getsockaddr(&to, uptr(uname), mp->msg_namelen)) != 0) return error;
  mp->msg_name = to;
  if (mp->msg_control != nullptr) {
    // New-style control data must at least hold a header. Old access rights come without one, so
    // the test does not apply to them.
    if (mp->msg_controllen < sizeof(struct cmsghdr) && !compat) {
      error = EINVAL;
      goto bad;
    }
    // A length above INT32_MAX turns negative in the cast, and sockargs refuses it with EINVAL.
    if ((error = sockargs(&control, mp->msg_control, static_cast<int>(mp->msg_controllen), MT_CONTROL)) != 0)
      goto bad;
    if (compat) {
      // Old access rights travel as one rights message.
      control = m_prepend(control, sizeof(struct cmsghdr), M_WAITOK);
      if (control == nullptr) {
        error = ENOBUFS;
        goto bad;
      }
      // The header covers the rights after it, whether or not they share
      // its mbuf.
      auto *cm = mtod(control, struct cmsghdr *);
      // m_length adds up the whole chain, because m_prepend may have put the header in an mbuf of
      // its own. A single 4-byte right behind a 12-byte header gives 16.
      cm->cmsg_len = m_length(control, nullptr);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
    }
  }
  // control now belongs to kern_sendit, even if that fails, so the cleanup below frees only the
  // address.
  error = kern_sendit(td, s, mp, flags, control, SEG_USER);
bad:
  if (to != nullptr) free(to, M_SONAME);
  return error;
}

// One buffer of the caller's as a vector.
struct single_vector {
  // Lives on the caller's stack, and the message points into it, so it must outlast the call that
  // uses the message. The length is not checked here; message_uio refuses one above INT32_MAX.
  struct iovec iov;
  single_vector(uint32_t buf, uint32_t len) : iov{uptr(buf), len} {}
};

int send_buffer(struct thread *td, const uint32_t *a, uint32_t to, uint32_t tolen) {
  single_vector v(a[1], a[2]);
  struct ksockmsg msg = {nullptr, tolen, &v.iov, 1, nullptr, 0, 0};
  return sendit(td, sarg(a[0]), &msg, to, sarg(a[3]));
}

// sendmsg and osendmsg: the vectors of a user message.
int send_message(struct thread *td, int s, uint32_t uname, struct ksockmsg *msg, uint32_t uiov, int flags) {
  // The count is cast to unsigned, so a negative one becomes huge and fails with EMSGSIZE. On
  // success the kernel array is ours and is freed after the send, whatever its result.
  int error = copyiniov(uptr(uiov), static_cast<u_int>(msg->msg_iovlen), &msg->msg_iov, EMSGSIZE);
  if (error != 0) return error;
  error = sendit(td, s, msg, uname, flags);
  free(msg->msg_iov, M_IOV);
  return error;
}

}  // namespace

extern "C" int sys_sendto(struct thread *td, const uint32_t *a) { return send_buffer(td, a, a[4], a[5]); }
extern "C" int sys_osend(struct thread *td, const uint32_t *a) { return send_buffer(td, a, 0, 0); }

extern "C" int sys_sendmsg(struct thread *td, const uint32_t *a) {
  struct msghdr um;
  int error = copyin(uptr(a[1]), &um, sizeof(um));
  if (error != 0) return error;
  struct ksockmsg msg = {nullptr, um.msg_namelen, nullptr, um.msg_iovlen, uptr(um.msg_control), um.msg_controllen, 0};
  return send_message(td, sarg(a[0]), um.msg_name, &msg, um.msg_iov, sarg(a[2]));
}

extern "C" int sys_osendmsg(struct thread *td, const uint32_t *a) {
  struct omsghdr om;
  int error = copyin(uptr(a[1]), &om, sizeof(om));
  if (error != 0) return error;
  // The old access rights take the place of control data, and MSG_COMPAT makes sendit wrap them in
  // a header. The user's name is passed separately, as msg_name is filled in with a kernel address
  // later.
  struct ksockmsg msg = {nullptr, static_cast<uint32_t>(om.msg_namelen), nullptr, om.msg_iovlen,
                         uptr(om.msg_accrights), static_cast<uint32_t>(om.msg_accrightslen), MSG_COMPAT};
  return send_message(td, sarg(a[0]), om.msg_name, &msg, om.msg_iov, sarg(a[2]));
}

// ---- receiving -----------------------------------------------------------------

namespace {

// Copies the control chain out to the message's buffer, truncating where
// it does not fit.
int copyout_control(struct ksockmsg *mp, struct mbuf *control, enum uio_seg segflg) {
  const bool compat = (mp->msg_flags & MSG_COMPAT) != 0;
  uint32_t room = mp->msg_controllen;
  auto *at = static_cast<uint8_t *>(mp->msg_control);
  struct mbuf *m = control;
  int skip = 0;
  if (compat) {
    // Old receivers know only access rights, and without their header.
    const auto *cm = m != nullptr && m->m_len >= static_cast<int32_t>(sizeof(struct cmsghdr))
                         ? mtod(m, const struct cmsghdr *)
                         : nullptr;
    // Only the first message of the chain is examined. If it does not carry rights, the old
    // receiver gets a zero length and no error.
    if (cm == nullptr || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
      mp->msg_controllen = 0;
      return 0;
    }
    skip = sizeof(struct cmsghdr);
  }
  // skip applies to the first mbuf alone and is reset as the loop steps. A 16-byte first mbuf with
  // a 12-byte header thus yields 4 bytes, and later mbufs are copied from their start.
  for (; m != nullptr && room > 0; m = m->m_next, skip = 0) {
    uint32_t tocopy = static_cast<uint32_t>(m->m_len - skip);
    // With 20 bytes of room and a 28-byte mbuf, 20 bytes are copied, MSG_CTRUNC is set and the
    // loop ends because no room is left.
    if (room < tocopy) {
      mp->msg_flags |= MSG_CTRUNC;
      tocopy = room;
    }
    int error = copy_out(mtod(m, uint8_t *) + skip, at, tocopy, segflg);
    if (error != 0) return error;
    at += tocopy;
    room -= tocopy;
  }
  // The length becomes the number of bytes written, not the room offered, which the callers then
  // pass back to the user.
  mp->msg_controllen = static_cast<uint32_t>(at - static_cast<uint8_t *>(mp->msg_control));
  return 0;
}

}  // namespace

// A kernel caller that passes controlp receives the control chain itself and must free it;
// otherwise the chain is copied to msg_control or dropped. On return msg_namelen, msg_controllen
// and msg_flags in mp hold results rather than limits.
extern "C" int kern_recvit(struct thread *td, int s, struct ksockmsg *mp, void *namelenp, enum uio_seg segflg,
                           struct mbuf **controlp) {
  if (controlp != nullptr) *controlp = nullptr;
  struct file *fp;
  int error = getsock(fdp_of(td), s, &fp);
  if (error != 0) return error;
  struct uio uio;
  if ((error = message_uio(td, mp, segflg, DIR_READ, &uio)) != 0) {
    (void)fdrop(fp, td);
    return error;
  }
  struct socket *so = socket_of(fp);
  const bool compat = (mp->msg_flags & MSG_COMPAT) != 0;
  const int32_t len = uio.remaining;
  struct sockaddr *fromsa = nullptr;
  struct mbuf *control = nullptr;
  // A null pointer tells the protocol that nobody wants control data, so no chain is returned for
  // us to handle.
  const bool want_control = mp->msg_control != nullptr || controlp != nullptr;
  struct uio *trace = ktrgenio_copy(td, &uio);
  net_giant g;
  error = so->so_proto->pr_usrreqs->pru_soreceive(so, &fromsa, &uio, nullptr, want_control ? &control : nullptr,
                                                  &mp->msg_flags);
  error = partial_ok(error, uio, len);
  // Kept apart because error may be changed below by a failed copyout, although the transfer
  // itself went through.
  const int xfer_error = error;  // what the trace records
  if (error != 0) goto out;
  td->td_retval[0] = len - uio.remaining;
  if (mp->msg_name != nullptr) {
    uint32_t namelen = mp->msg_namelen;
    // No sender address, or no room for one, is reported as length 0 and is not an error.
    if (namelen == 0 || fromsa == nullptr) {
      namelen = 0;
    } else {
      // As in copyout_address, the length is fixed before to_old_form destroys sa_len.
      namelen = address_length(namelen, fromsa);
      if (compat) to_old_form(fromsa);
      if ((error = copy_out(fromsa, mp->msg_name, namelen, segflg)) != 0) goto out;
    }
    mp->msg_namelen = namelen;
    if (namelenp != nullptr) {
      int e = copy_out(&namelen, namelenp, sizeof(namelen), segflg);
      // An old-form caller is not told that its length word could not be written; a new-form
      // caller gets the error, although the data has already been consumed.
      if (!compat) error = e;
      if (error != 0) goto out;
    }
  }
  if (mp->msg_control != nullptr && controlp == nullptr) error = copyout_control(mp, control, segflg);
out:
  g.leave();
  (void)fdrop(fp, td);
  ktrgenio_done(s, DIR_READ, trace, len - uio.remaining, xfer_error);
  if (fromsa != nullptr) free(fromsa, M_SONAME);
  // The chain passes to the caller only on success. In every other case it is freed here, and
  // controlp keeps the null stored at entry.
  if (error == 0 && controlp != nullptr)
    *controlp = control;
  else
    m_freem(control);
  return error;
}

namespace {

int recv_buffer(struct thread *td, const uint32_t *a, uint32_t from, uint32_t fromlenaddr, int extra_flags) {
  uint32_t namelen = 0;
  int error;
  // The length word is optional: without it the room is 0. kern_recvit writes the word back only
  // when there is also a name buffer, so a null from leaves it as it was.
  if (fromlenaddr != 0 && (error = copyin(uptr(fromlenaddr), &namelen, sizeof(namelen))) != 0) return error;
  single_vector v(a[1], a[2]);
  struct ksockmsg msg = {uptr(from), namelen, &v.iov, 1, nullptr, 0, sarg(a[3]) | extra_flags};
  return kern_recvit(td, sarg(a[0]), &msg, fromlenaddr != 0 ? uptr(fromlenaddr) : nullptr, SEG_USER, nullptr);
}

}  // namespace

extern "C" int sys_recvfrom(struct thread *td, const uint32_t *a) { return recv_buffer(td, a, a[4], a[5], 0); }
extern "C" int sys_orecvfrom(struct thread *td, const uint32_t *a) {
  return recv_buffer(td, a, a[4], a[5], MSG_COMPAT);
}
extern "C" int sys_orecv(struct thread *td, const uint32_t *a) { return recv_buffer(td, a, 0, 0, 0); }

extern "C" int sys_recvmsg(struct thread *td, const uint32_t *a) {
  struct msghdr um;
  int error = copyin(uptr(a[1]), &um, sizeof(um));
  if (error != 0) return error;
  // MSG_COMPAT is masked out of the caller's flags, so that a new-form call cannot be switched to
  // old-form addresses and control data.
  struct ksockmsg msg = {uptr(um.msg_name), um.msg_namelen, nullptr,         um.msg_iovlen,
                         uptr(um.msg_control), um.msg_controllen, sarg(a[2]) & ~MSG_COMPAT};
  if ((error = copyiniov(uptr(um.msg_iov), static_cast<u_int>(um.msg_iovlen), &msg.msg_iov, EMSGSIZE)) != 0)
    return error;
  error = kern_recvit(td, sarg(a[0]), &msg, nullptr, SEG_USER, nullptr);
  free(msg.msg_iov, M_IOV);
  if (error != 0) return error;
  // Only the result fields are updated before the whole record goes back. um still holds the
  // user's own vector pointer, because the kernel array was kept in msg.
  um.msg_namelen = msg.msg_namelen;
  um.msg_controllen = msg.msg_controllen;
  um.msg_flags = msg.msg_flags;
  return copyout(&um, uptr(a[1]), sizeof(um));
}

extern "C" int sys_orecvmsg(struct thread *td, const uint32_t *a) {
  struct omsghdr om;
  int error = copyin(uptr(a[1]), &om, sizeof(om));
  if (error != 0) return error;
  struct ksockmsg msg = {uptr(om.msg_name),     static_cast<uint32_t>(om.msg_namelen),
                         nullptr,               om.msg_iovlen,
                         uptr(om.msg_accrights), static_cast<uint32_t>(om.msg_accrightslen),
                         sarg(a[2]) | MSG_COMPAT};
  if ((error = copyiniov(uptr(om.msg_iov), static_cast<u_int>(om.msg_iovlen), &msg.msg_iov, EMSGSIZE)) != 0)
    return error;
  // The length pointer is the field inside the user's own record, so kern_recvit updates it there
  // and the old record is not copied back whole.
  error = kern_recvit(td, sarg(a[0]), &msg, uptr(a[1] + offsetof(struct omsghdr, msg_namelen)), SEG_USER, nullptr);
  free(msg.msg_iov, M_IOV);
  if (error == 0 && msg.msg_controllen != 0)
    error = copyout(&msg.msg_controllen, uptr(a[1] + offsetof(struct omsghdr, msg_accrightslen)),
                    sizeof(msg.msg_controllen));
  return error;
}

// ---- options -------------------------------------------------------------------

extern "C" int kern_setsockopt(struct thread *td, int s, int level, int name, void *val, enum uio_seg valseg,
                               uint32_t valsize) {
  if (val == nullptr && valsize != 0) return EFAULT;
  if (valseg != SEG_USER && valseg != SEG_SYS) panic("kern_setsockopt called with bad valseg");
  // The thread in sockopt tells the option code where val lives: a thread means user space, and
  // null means a kernel address that is copied directly.
  struct sockopt sopt = {SOPT_SET, level, name, val, valsize, valseg == SEG_USER ? td : nullptr};
  struct file *fp;
  int error = getsock(fdp_of(td), s, &fp);
  if (error != 0) return error;
  {
    net_giant g;
    error = sosetopt(socket_of(fp), &sopt);
  }
  (void)fdrop(fp, td);
  return error;
}

extern "C" int kern_getsockopt(struct thread *td, int s, int level, int name, void *val, enum uio_seg valseg,
                               uint32_t *valsize) {
  // A null buffer is a request with no room, whatever size was passed in. valsize itself must
  // point to kernel memory.
  if (val == nullptr) *valsize = 0;
  if (valseg != SEG_USER && valseg != SEG_SYS) panic("kern_getsockopt called with bad valseg");
  struct sockopt sopt = {SOPT_GET, level, name, val, *valsize, valseg == SEG_USER ? td : nullptr};
  struct file *fp;
  int error = getsock(fdp_of(td), s, &fp);
  if (error != 0) return error;
  {
    net_giant g;
    error = sogetopt(socket_of(fp), &sopt);
  }
  *valsize = sopt.sopt_valsize;
  (void)fdrop(fp, td);
  return error;
}

extern "C" int sys_setsockopt(struct thread *td, const uint32_t *a) {
  return kern_setsockopt(td, sarg(a[0]), sarg(a[1]), sarg(a[2]), uptr(a[3]), SEG_USER, a[4]);
}

extern "C" int sys_getsockopt(struct thread *td, const uint32_t *a) {
  uint32_t valsize = 0;
  int error;
  // The size word is read only if there is a value buffer; otherwise it stays 0. It is written
  // back after success in both cases, so a[4] must be writable even when a[3] is null.
  if (a[3] != 0 && (error = copyin(uptr(a[4]), &valsize, sizeof(valsize))) != 0) return error;
  error = kern_getsockopt(td, sarg(a[0]), sarg(a[1]), sarg(a[2]), uptr(a[3]), SEG_USER, &valsize);
  if (error == 0) error = copyout(&valsize, uptr(a[4]), sizeof(valsize));
  return error;
}
