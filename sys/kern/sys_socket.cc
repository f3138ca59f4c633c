// The file operations of sockets: what read, write, ioctl, poll, kqueue,
// fstat and close do on a descriptor that names a socket.

#include "net/if_ioctl.h"
#include "net/netisr.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/stat.h"
#include "sys/ucred.h"
#include "sys/uio.h"

#include "kern/sys_socket.h"

// Carries descriptor operations to the socket's protocol through its pr_usrreqs table, handling
// generic ioctls, most stat fields and SIGPIPE itself. Each soo_ function defined here takes the
// socket from f_object and holds a net_giant until it returns, so Giant covers the protocol call
// when debug_mpsafenet is zero. The socketops table hands these functions to the descriptor layer,
// and soo_close cuts the file's link to the socket before releasing it.
void net_giant::enter() {
  held_ = debug_mpsafenet == 0;
  if (held_) mtx_lock(&Giant);
}
// Goes by held_ rather than debug_mpsafenet, so a lock that was taken is released even if the
// setting has changed since. Clearing held_ lets the destructor run harmlessly after an explicit
// leave.
void net_giant::leave() {
  if (held_) mtx_unlock(&Giant);
  held_ = false;
}

void sopipe_signal(struct thread *td) {
  if (td == nullptr || td->td_proc == nullptr) return;
  PROC_LOCK(td->td_proc);
  psignal(td->td_proc, SIGPIPE);
  PROC_UNLOCK(td->td_proc);
}

namespace {

struct socket *socket_of(struct file *fp) { return static_cast<struct socket *>(fp->f_object); }

void set_async(struct socket *so, bool on) {
  SOCK_LOCK(so);
  if (on)
    so->so_state |= SS_ASYNC;
  else
    so->so_state &= ~SS_ASYNC;
  SOCK_UNLOCK(so);
  // The state lock is already dropped and each buffer is locked on its own, so this function never
  // holds two of these locks together.
  struct sockbuf *const bufs[] = {&so->so_rcv, &so->so_snd};
  for (struct sockbuf *sb : bufs) {
    mtx_guard g(SOCKBUF_MTX(sb));
    if (on)
      sb->sb_flags |= SB_ASYNC;
    else
      sb->sb_flags &= ~SB_ASYNC;
  }
}

}  // namespace

extern "C" int soo_read(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *) {
  struct socket *so = socket_of(fp);
  net_giant g;
  return so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, uio, nullptr, nullptr, nullptr);
}

extern "C" int soo_write(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *) {
  struct socket *so = socket_of(fp);
  net_giant g;
  int error = so->so_proto->pr_usrreqs->pru_sosend(so, nullptr, uio, nullptr, nullptr, 0, uio->td);
  // SO_NOSIGPIPE suppresses only the signal; the caller still gets EPIPE.
  if (error == EPIPE && (so->so_options & SO_NOSIGPIPE) == 0) sopipe_signal(uio->td);
  return error;
}

extern "C" int soo_ioctl(struct file *fp, u_long cmd, void *data, struct ucred *, struct thread *td) {
  struct socket *so = socket_of(fp);
  auto *ip = static_cast<int *>(data);
  net_giant g;
  switch (cmd) {
    case FIONBIO:
      SOCK_LOCK(so);
      if (*ip != 0)
        so->so_state |= SS_NBIO;
      else
        so->so_state &= ~SS_NBIO;
      SOCK_UNLOCK(so);
      return 0;
    case FIOASYNC:
      set_async(so, *ip != 0);
      return 0;
    case FIONREAD:
      *ip = static_cast<int>(so->so_rcv.sb_cc);
      return 0;
    case FIOSETOWN:
      return fsetown(*ip, &so->so_sigio);
    case FIOGETOWN:
      *ip = fgetown(&so->so_sigio);
      return 0;
    case SIOCSPGRP:
      return fsetown(sigio_group_owner(*ip), &so->so_sigio);
    // Negated, unlike FIOGETOWN: an owner that fgetown gives as -42 is reported as 42.
    case SIOCGPGRP:
      *ip = -fgetown(&so->so_sigio);
      return 0;
    case SIOCATMARK:
      *ip = (so->so_rcv.sb_state & SS_RCVATMARK) != 0;
      return 0;
  }
  // The group letter sits in bits 8 to 15: 0x8020690c gives 0x69, which is 'i'.
  switch ((cmd >> 8) & 0xff) {
    case 'i':
      return ifioctl(so, cmd, data, td);
    case 'r':
      // Route-table changes travel over routing sockets, not ioctls.
      return EINVAL;
    default:
      return so->so_proto->pr_usrreqs->pru_control(so, cmd, data, nullptr, td);
  }
}

extern "C" int soo_poll(struct file *fp, int events, struct ucred *, struct thread *td) {
  struct socket *so = socket_of(fp);
  net_giant g;
  // Polls with the credentials stored in the file, not those passed by the caller.
  return so->so_proto->pr_usrreqs->pru_sopoll(so, events, fp->f_ucred, td);
}

extern "C" int soo_stat(struct file *fp, struct stat *ub, struct ucred *, struct thread *) {
  struct socket *so = socket_of(fp);
  memset(ub, 0, sizeof(*ub));
  net_giant g;
  uint16_t mode = S_IFSOCK;
  // The read bits stay on after the receive side is shut until the buffer is drained.
  if (!((so->so_rcv.sb_state & SS_CANTRCVMORE) && so->so_rcv.sb_cc == 0)) mode |= 0444;
  if ((so->so_snd.sb_state & SS_CANTSENDMORE) == 0) mode |= 0222;
  ub->st_mode = mode;
  // Control bytes do not count: 120 buffered bytes with 20 of control give 100.
  ub->st_size = static_cast<int64_t>(so->so_rcv.sb_cc) - so->so_rcv.sb_ctl;
  ub->st_uid = so->so_cred->cr_uid;
  ub->st_gid = so->so_cred->cr_groups[0];
  return so->so_proto->pr_usrreqs->pru_sense(so, ub);
}

extern "C" int soo_close(struct file *fp, struct thread *) {
  struct socket *so = socket_of(fp);
  net_giant g;
  // Detached first, so the file no longer leads to the socket while soclose works on it.
  fp->f_fops = &badfileops;
  fp->f_object = nullptr;
  return so != nullptr ? soclose(so) : 0;
}

extern "C" const struct fileops socketops = {soo_read, soo_write, soo_ioctl, soo_poll,
                                             soo_kqfilter, soo_stat, soo_close, FOF_PASSABLE};
