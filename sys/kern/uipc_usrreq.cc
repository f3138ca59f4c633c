// The local domain: stream and datagram sockets between processes of this
// host, named by socket nodes of the file system. A control block links a
// socket to its peer, to the node of its bound path and to the datagram
// sockets connected to it. A stream pair does its flow control inside the
// kernel: the sender's send buffer shrinks by what waits unread in the
// receiver's receive buffer and grows again as the receiver reads.
//
// unp_mtx guards every control block, its links and the counters. It is
// let go around file-system calls (which run under Giant), around
// sonewconn and before control data is converted for a receiver; buffer
// locks are taken inside it, Giant never is.

#include "kern/uipc_usrreq.h"
#include "net/raw_cb.h"


#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vm/uma.h"

// The two connection requests unp_connect2 tells apart.
#define PRU_CONNECT 4
#define PRU_CONNECT2 17

extern "C" {
struct mtx unp_mtx;
// Blocks of both socket types together: unp_attach adds one, unp_detach takes one away.
u_int unp_count;
// Raised under unp_mtx by each attach and each detach, and stamped into the block concerned.
// unp_pcblist compares these stamps to tell blocks that existed when it began from later ones.
uint64_t unp_gencnt;
// The last pseudo inode number uipc_sense handed out. Zero is skipped on wrap, because a zero
// up_ino means that no number was assigned yet.
uint32_t unp_ino;
// The four sizes are read when a socket is attached, so a change through sysctl reaches sockets
// attached later and leaves existing buffers as they are.
u_long unpst_sendspace = 8192;
u_long unpst_recvspace = 8192;
u_long unpdg_sendspace = 2048;  // the largest datagram
u_long unpdg_recvspace = 4096;
// Stands in for the address of an unbound socket or an absent peer. Its length byte covers just
// this small structure, which is why name_copy pads the result.
const struct sockaddr sun_noname = {sizeof(sun_noname), AF_LOCAL, {}};
}

namespace {

uma_zone_t unp_zone;
list_head<struct unpcb> unp_shead;  // stream blocks, newest first
list_head<struct unpcb> unp_dhead;  // datagram blocks, newest first

// Any type other than SOCK_STREAM selects the datagram list. Attach and unp_pcblist both choose
// through here, so they agree on where a block is found.
unp_list &list_of(int type) { return unp_list::of(type == SOCK_STREAM ? unp_shead : unp_dhead); }

// Returns with unp_mtx released where it was taken.
struct unp_guard {
  unp_guard() { mtx_lock(&unp_mtx); }
  ~unp_guard() { mtx_unlock(&unp_mtx); }
  unp_guard(const unp_guard &) = delete;
};

// A copy of an address for a caller that may hold up to a whole bound
// address: never smaller than a sockaddr_un, so the caller may read it as
// one, and never shorter than the address it holds.
struct sockaddr *name_copy(const struct sockaddr *sa) {
  // A 16-byte sun_noname is given a zeroed block of 106 bytes, whereas an address with sa_len 200
  // gets 200 bytes. The zero fill ends a short path and leaves no old heap contents behind the
  // copied bytes.
  size_t len = sa->sa_len > sizeof(struct sockaddr_un) ? sa->sa_len : sizeof(struct sockaddr_un);
  auto *out = static_cast<struct sockaddr *>(malloc(len, M_SONAME, M_WAITOK | M_ZERO));
  memcpy(out, sa, sa->sa_len);
  return out;
}

// Accepts a null block so that callers can pass up_conn directly without testing for a peer. The
// result may point into the control block, so it is to be used while unp_mtx is held.
const struct sockaddr *name_or_noname(const struct unpcb *unp) {
  return unp != nullptr && unp->up_addr != nullptr ? reinterpret_cast<const struct sockaddr *>(unp->up_addr)
                                                   : &sun_noname;
}

// The path of an address (sun_len - 2 bytes at most) as a C string in buf
// of size n; its length, or -1 when the address has none.
int path_of(const struct sockaddr *nam, char *buf, size_t n) {
  // The two bytes taken off are the length and family bytes. With sa_len 10 at most 8 path bytes
  // are read, and fewer if a zero byte comes first. An address whose first path byte is zero gives
  // length 0 and an empty string, which callers do not treat as the -1 case.
  int len = static_cast<int>(nam->sa_len) - 2;
  if (len <= 0) return -1;
  const char *p = reinterpret_cast<const char *>(nam) + 2;
  size_t i = 0;
  while (i < static_cast<size_t>(len) && i + 1 < n && p[i] != '\0') {
    buf[i] = p[i];
    i++;
  }
  // The loop stops while one byte of buf is still free, so the terminator fits even when the path
  // is cut short. n must therefore be at least 1.
  buf[i] = '\0';
  return static_cast<int>(i);
}

void unp_disconnect(struct unpcb *unp);

void unp_drop(struct unpcb *unp, int error) {
  // The error is stored before the disconnect, since for a stream soisdisconnected wakes sleepers,
  // and they must find so_error already set.
  unp->up_socket->so_error = static_cast<uint16_t>(error);
  unp_disconnect(unp);
}

void unp_shutdown(struct unpcb *unp) {
  mtx_assert(&unp_mtx, MA_OWNED);
  // The end of data is passed on for streams alone. A datagram peer may be receiving from many
  // other senders, so one sender's shutdown must not close its receive side.
  if (unp->up_socket->so_type == SOCK_STREAM && unp->up_conn != nullptr)
    socantrcvmore(unp->up_conn->up_socket);
}

int unp_connect2(struct socket *so, struct socket *so2, int req) {
  mtx_assert(&unp_mtx, MA_OWNED);
  // Checked before any link is made, so a mismatch leaves both blocks untouched.
  if (so2->so_type != so->so_type) return EPROTOTYPE;
  struct unpcb *unp = sotounpcb(so);
  struct unpcb *unp2 = sotounpcb(so2);
  unp->up_conn = unp2;
  switch (so->so_type) {
    case SOCK_DGRAM:
      // A datagram connection runs one way: unp2 keeps its own up_conn and merely lists unp among
      // its referrers. That list is how unp_detach finds the sockets to reset when their target
      // goes away.
      unp_reflist::of(unp2->up_refs).insert_head(unp);
      soisconnected(so);
      break;
    case SOCK_STREAM:
      // A stream is linked in both directions, so each end reaches the other through up_conn and
      // unp_disconnect has to clear both.
      unp2->up_conn = unp;
      // Only the connecting block's own flag counts: a new server-side
      // socket has nothing but UPF_HAVEPC yet.
      if (req == PRU_CONNECT && ((unp->up_flags | unp2->up_flags) & UPF_CONNWAIT))
        soisconnecting(so);
      else
        soisconnected(so);
      // For a socket made by sonewconn this is the step that moves it to the listener's completed
      // queue and wakes accept. Its address and credentials must therefore be in place before
      // unp_connect2 is called.
      soisconnected(so2);
      break;
    default:
      panic("unp_connect2");
  }
  return 0;
}

void unp_disconnect(struct unpcb *unp) {
  mtx_assert(&unp_mtx, MA_OWNED);
  struct unpcb *unp2 = unp->up_conn;
  // Having no peer is not an error, so callers may disconnect a block without testing it first.
  if (unp2 == nullptr) return;
  unp->up_conn = nullptr;
  switch (unp->up_socket->so_type) {
    case SOCK_DGRAM: {
      // Takes the block off the up_refs list of its former peer. This matches the insertion in
      // unp_connect2, and it is what lets the loop in unp_detach come to an end.
      unp_reflist::remove(unp);
      struct socket *so = unp->up_socket;
      SOCK_LOCK(so);
      so->so_state &= ~SS_ISCONNECTED;
      SOCK_UNLOCK(so);
      break;
    }
    case SOCK_STREAM:
      soisdisconnected(unp->up_socket);
      // Both ends are unlinked under one hold of unp_mtx, so nobody who holds the lock sees a
      // stream linked from one side only.
      unp2->up_conn = nullptr;
      soisdisconnected(unp2->up_socket);
      break;
  }
}

int unp_attach(struct socket *so) {
  // Default sizes are reserved when either buffer has none yet. A socket that arrives with both
  // already sized, as one set up by sonewconn does, keeps what it has.
  if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
    int error;
    switch (so->so_type) {
      case SOCK_STREAM: error = soreserve(so, unpst_sendspace, unpst_recvspace); break;
      case SOCK_DGRAM: error = soreserve(so, unpdg_sendspace, unpdg_recvspace); break;
      default: panic("unp_attach");
    }
    if (error != 0) return error;
  }
  // The allocation may sleep, so it comes before unp_mtx is taken. The zero fill gives a block
  // without peer, node, address or flags, and with nothing accounted in up_cc and up_mbcnt.
  auto *unp = static_cast<struct unpcb *>(uma_zalloc(unp_zone, M_WAITOK | M_ZERO));
  if (unp == nullptr) return ENOBUFS;
  unp_reflist::of(unp->up_refs).init();
  unp->up_socket = so;
  so->so_pcb = unp;
  // The block is filled in before this point. Once it is on the list, anyone holding unp_mtx can
  // find it.
  unp_guard g;
  unp->up_gencnt = ++unp_gencnt;
  unp_count++;
  list_of(so->so_type).insert_head(unp);
  return 0;
}

// Entered with unp_mtx held; returns with it released.
void unp_detach(struct unpcb *unp) {
  mtx_assert(&unp_mtx, MA_OWNED);
  // Everything that leads to the block is cut under the lock: the type list, the node's v_socket,
  // the peer and the referrers. After that the memory can be freed without the lock.
  unp_list::remove(unp);
  unp->up_gencnt = ++unp_gencnt;
  --unp_count;
  struct vnode *vp = unp->up_vnode;
  if (vp != nullptr) {
    // unp_connect reads v_socket under unp_mtx. Clearing it here means that a later connect to the
    // path gets ECONNREFUSED instead of a socket without a control block.
    vp->v_socket = nullptr;
    unp->up_vnode = nullptr;
  }
  if (unp->up_conn != nullptr) unp_disconnect(unp);
  while (struct unpcb *ref = unp_reflist::of(unp->up_refs).first()) unp_drop(ref, ECONNRESET);
  struct socket *so = unp->up_socket;
  soisdisconnected(so);
  so->so_pcb = nullptr;
  // Sampled while the lock still guards the counter, since the decision to start the collector is
  // taken after the lock is gone.
  const bool rights_in_flight = unp_rights != 0;
  mtx_unlock(&unp_mtx);
  if (unp->up_addr != nullptr) free(unp->up_addr, M_SONAME);
  uma_zfree(unp_zone, unp);
  if (vp != nullptr) {
    // Dropping the reference taken by bind can enter the file system and may need Giant, which
    // must not be acquired inside unp_mtx. This is why vp was saved before the block was freed.
    bool giant = vfs_lock_giant(vp);
    vrele(vp);
    vfs_unlock_giant(giant);
  }
  // A socket that goes while rights travel may have held the last way to
  // reach some of them.
  if (rights_in_flight && taskqueue_thread != nullptr) taskqueue_enqueue(taskqueue_thread, &unp_gc_task);
}

int process_umask(struct thread *td) {
  struct filedesc *fdp = td->td_proc->p_fd;
  fdtable_lock_fast(fdp);
  int m = fdp->fd_umask;
  fdtable_unlock_fast(fdp);
  return m;
}

// Entered and left with unp_mtx held.
int unp_bind(struct unpcb *unp, struct sockaddr *nam, struct thread *td) {
  mtx_assert(&unp_mtx, MA_OWNED);
  // A block that already has a node cannot be bound a second time.
  if (unp->up_vnode != nullptr) return EINVAL;
  // One byte longer than the longest address, which leaves room for the terminator.
  char buf[SOCK_MAXADDRLEN + 1];
  if (path_of(nam, buf, sizeof buf) < 0) return EINVAL;
  mtx_unlock(&unp_mtx);
  mtx_lock(&Giant);
  struct nameidata nd;
  struct mount *mp;
  int error;
restart:
  NDINIT(&nd, CREATE, CN_LOCK_PARENT | CN_SAVE_NAME, SEG_SYS, buf, td);
  if ((error = namei(&nd)) != 0) goto done;
  // The name exists already, even if it is a stale socket node from an earlier process, so bind
  // fails with EADDRINUSE. When the directory and the found node are the same vnode, it carries
  // two references but must not be unlocked as a separate parent, hence vrele in place of vput.
  if (nd.ni_vp != nullptr) {
    NDFREE(&nd, ND_ONLY_BUFFER);
    if (nd.ni_dvp == nd.ni_vp)
      vrele(nd.ni_dvp);
    else
      vput(nd.ni_dvp);
    vrele(nd.ni_vp);
    error = EADDRINUSE;
    goto done;
  }
  // Asks for write access without waiting, because the parent directory is locked here and
  // sleeping on a suspended file system could block others. On refusal the name buffer and
  // directory are released, the wait happens with nothing locked, and the lookup starts over since
  // the directory may have changed meanwhile.
  if (vn_start_write(nd.ni_dvp, &mp, WS_NOWAIT) != 0) {
    NDFREE(&nd, ND_ONLY_BUFFER);
    vput(nd.ni_dvp);
    if ((error = vn_start_write(nullptr, &mp, WS_SLEEP_ONLY | WS_PCATCH)) != 0) goto done;
    goto restart;
  }
  {
    struct vattr vattr;
    VATTR_NULL(&vattr);
    vattr.va_type = VSOCK;
    // The creating process's umask decides who may connect later, as unp_connect asks for write
    // permission on the node. With umask 022 the mode is 0777 & ~022 = 0755, which gives write
    // permission to the owner alone.
    vattr.va_mode = static_cast<uint16_t>(ACCESSPERMS & ~process_umask(td));
    (void)VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
    struct vnode *vp = nullptr;
    error = VOP_CREATE(nd.ni_dvp, &vp, &nd.ni_cnd, &vattr);
    NDFREE(&nd, ND_ONLY_BUFFER);
    vput(nd.ni_dvp);
    if (error == 0) {
      // Duplicated before unp_mtx is taken because the allocation may sleep. The node, its back
      // pointer and the address then appear together under the lock. Afterwards the vnode is
      // unlocked but its reference is kept, and unp_detach drops it.
      auto *addr = reinterpret_cast<struct sockaddr_un *>(sodupsockaddr(nam, M_WAITOK));
      mtx_lock(&unp_mtx);
      vp->v_socket = unp->up_socket;
      unp->up_vnode = vp;
      unp->up_addr = addr;
      mtx_unlock(&unp_mtx);
      (void)VOP_UNLOCK(vp, 0, td);
    }
    // Pairs with the successful vn_start_write, whether or not the node could be created.
    vn_finished_write(mp);
  }
done:
  mtx_unlock(&Giant);
  // with_pcb releases unp_mtx when it finishes, so the lock is taken back on the success and
  // failure paths alike.
  mtx_lock(&unp_mtx);
  return error;
}

// Entered and left with unp_mtx held.
int unp_connect(struct socket *so, struct sockaddr *nam, struct thread *td) {
  mtx_assert(&unp_mtx, MA_OWNED);
  char buf[SOCK_MAXADDRLEN];
  if (path_of(nam, buf, sizeof buf) < 0) return EINVAL;
  mtx_unlock(&unp_mtx);
  // Room for any bound address the listener may hold.
  auto *sa = static_cast<struct sockaddr_un *>(malloc(SOCK_MAXADDRLEN, M_SONAME, M_WAITOK | M_ZERO));
  mtx_lock(&Giant);
  struct nameidata nd;
  // The leaf comes back locked and referenced, and both last until the vput at the end. The name
  // buffer can be released early without affecting that.
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, SEG_SYS, buf, td);
  int error = namei(&nd);
  struct vnode *vp = nullptr;
  if (error != 0) goto bad;
  vp = nd.ni_vp;
  NDFREE(&nd, ND_ONLY_BUFFER);
  if (vp->v_type != VSOCK) {
    error = ENOTSOCK;
    goto bad;
  }
  // Connecting requires write permission on the socket node, so its mode acts as the access
  // control for the service behind it.
  if ((error = VOP_ACCESS(vp, VWRITE, td->td_ucred, td)) != 0) goto bad;
  mtx_lock(&unp_mtx);
  {
    // The control block is looked up again because unp_mtx was free during the path lookup, and
    // the socket may have lost its block in that time.
    struct unpcb *unp = sotounpcb(so);
    struct socket *so2 = vp->v_socket;
    if (unp == nullptr) {
      error = EINVAL;
    } else if (so2 == nullptr) {
      error = ECONNREFUSED;
    } else if (so->so_type != so2->so_type) {
      error = EPROTOTYPE;
    } else if (so->so_proto->pr_flags & PR_CONNREQUIRED) {
      if ((so2->so_options & SO_ACCEPTCONN) == 0) {
        error = ECONNREFUSED;
      } else {
        // sonewconn attaches the new socket, and unp_attach takes unp_mtx itself, so holding the
        // lock across the call would deadlock. Both control blocks are fetched afresh afterwards.
        mtx_unlock(&unp_mtx);
        struct socket *so3 = sonewconn(so2, 0);
        mtx_lock(&unp_mtx);
        unp = sotounpcb(so);
        struct unpcb *unp2 = sotounpcb(so2);
        // sonewconn gives null when it cannot add a connection, for instance because the
        // listener's queue is full. The client sees this as a refusal.
        if (so3 == nullptr) {
          error = ECONNREFUSED;
        } else if (unp == nullptr || unp2 == nullptr) {
          // Either end went while the lock was let go; the new socket is
          // left on the listener's queue, which drops it with the listener.
          error = unp == nullptr ? EINVAL : ECONNREFUSED;
        } else {
          struct unpcb *unp3 = sotounpcb(so3);
          // The new socket inherits the listener's path, so the client's peer name is the path it
          // connected to although its peer is unp3. Ownership of sa passes to unp3, and clearing
          // the local pointer keeps the cleanup below from freeing it.
          if (unp2->up_addr != nullptr) {
            memcpy(sa, unp2->up_addr, unp2->up_addr->sun_len);
            unp3->up_addr = sa;
            sa = nullptr;
          }
          // Each side records the other: the server end gets the credentials of the connecting
          // thread, the client end those cached when the listener called listen. Later credential
          // changes in either process do not alter these copies.
          cru2x(td->td_ucred, &unp3->up_peercred);
          unp3->up_flags |= UPF_HAVEPC;
          KASSERT(unp2->up_flags & UPF_PCCACHED, ("unp_connect: listener without cached credentials"));
          unp->up_peercred = unp2->up_peercred;
          unp->up_flags |= UPF_HAVEPC;
          error = unp_connect2(so, so3, PRU_CONNECT);
        }
        goto locked;
      }
    }
    if (error == 0) error = unp_connect2(so, so2, PRU_CONNECT);
  }
locked:
  mtx_unlock(&unp_mtx);
bad:
  // Unlocks and releases the node, and must run before Giant is dropped. vp is still null when the
  // lookup itself failed.
  if (vp != nullptr) vput(vp);
  mtx_unlock(&Giant);
  if (sa != nullptr) free(sa, M_SONAME);
  mtx_lock(&unp_mtx);
  return error;
}

void unp_listen(struct unpcb *unp, struct thread *td) {
  struct socket *so = unp->up_socket;
  // The listener's own credentials are stored in up_peercred, ready for unp_connect to copy to
  // each client. UPF_PCCACHED, not UPF_HAVEPC, marks them, so LOCAL_PEERCRED on the listener does
  // not report them as a peer's.
  cru2x(td->td_ucred, &unp->up_peercred);
  unp->up_flags |= UPF_PCCACHED;
  solisten_proto(so);
}

// ---- requests -----------------------------------------------------------------

// Runs a request on the socket's control block under unp_mtx; EINVAL when
// the socket has none.
template <class F>
int with_pcb(struct socket *so, F f) {
  // The guard unlocks on return, so a callback that lets go of unp_mtx, as unp_bind and
  // unp_connect do, must hold it again when it returns.
  unp_guard g;
  struct unpcb *unp = sotounpcb(so);
  if (unp == nullptr) return EINVAL;
  return f(unp);
}

int uipc_abort(struct socket *so) {
  // Locked by hand because unp_detach returns with unp_mtx released. A guard would unlock it a
  // second time.
  mtx_lock(&unp_mtx);
  struct unpcb *unp = sotounpcb(so);
  if (unp == nullptr) {
    mtx_unlock(&unp_mtx);
    return EINVAL;
  }
  unp_drop(unp, ECONNABORTED);
  unp_detach(unp);
  // sofree expects the accept lock and the socket lock to be held and releases both itself.
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  sofree(so);
  return 0;
}

// The bound address of the socket's own block or of its peer's (or none),
// copied under the lock and handed out in a block that holds all of it.
int socket_name(struct socket *so, bool peer, struct sockaddr **nam) {
  // The address goes through a stack buffer because name_copy may sleep in malloc, which is not
  // allowed while unp_mtx is held. The original may be freed once the lock is gone.
  uint8_t buf[SOCK_MAXADDRLEN];
  int error = with_pcb(so, [&](struct unpcb *unp) {
    const struct sockaddr *sa = name_or_noname(peer ? unp->up_conn : unp);
    memcpy(buf, sa, sa->sa_len);
    return 0;
  });
  if (error == 0) *nam = name_copy(reinterpret_cast<const struct sockaddr *>(buf));
  return error;
}

int uipc_accept(struct socket *so, struct sockaddr **nam) { return socket_name(so, true, nam); }
int uipc_peeraddr(struct socket *so, struct sockaddr **nam) { return socket_name(so, true, nam); }
int uipc_sockaddr(struct socket *so, struct sockaddr **nam) { return socket_name(so, false, nam); }

int uipc_attach(struct socket *so, int, struct thread *) {
  if (sotounpcb(so) != nullptr) return EISCONN;
  return unp_attach(so);
}

int uipc_bind(struct socket *so, struct sockaddr *nam, struct thread *td) {
  return with_pcb(so, [&](struct unpcb *unp) { return unp_bind(unp, nam, td); });
}

int uipc_connect(struct socket *so, struct sockaddr *nam, struct thread *td) {
  return with_pcb(so, [&](struct unpcb *) { return unp_connect(so, nam, td); });
}

int uipc_connect2(struct socket *so1, struct socket *so2) {
  return with_pcb(so1, [&](struct unpcb *) { return unp_connect2(so1, so2, PRU_CONNECT2); });
}

int uipc_detach(struct socket *so) {
  // As in uipc_abort, the lock is handled directly since unp_detach gives it up.
  mtx_lock(&unp_mtx);
  struct unpcb *unp = sotounpcb(so);
  if (unp == nullptr) {
    mtx_unlock(&unp_mtx);
    return EINVAL;
  }
  unp_detach(unp);
  return 0;
}

int uipc_disconnect(struct socket *so) {
  return with_pcb(so, [&](struct unpcb *unp) {
    unp_disconnect(unp);
    return 0;
  });
}

int uipc_listen(struct socket *so, struct thread *td) {
  return with_pcb(so, [&](struct unpcb *unp) {
    // A listener needs a bound path, as clients have no other way to name it.
    if (unp->up_vnode == nullptr) return EINVAL;
    SOCK_LOCK(so);
    // The check and the change to listening state in unp_listen happen under one hold of the
    // socket lock, so the state cannot change between them. Credentials are cached only after the
    // check passes.
    int error = solisten_proto_check(so);
    if (error == 0) unp_listen(unp, td);
    SOCK_UNLOCK(so);
    return error;
  });
}

// The low-water mark never stays above a shrunken send buffer.
void clamp_lowat(struct sockbuf *sb) {
  // A writer waits until the free space reaches the low-water mark. With sb_hiwat down to 1000 and
  // a mark of 2048 that could not happen even with an empty buffer, so the mark drops to 1000.
  if (static_cast<int64_t>(sb->sb_hiwat) < sb->sb_lowat) sb->sb_lowat = static_cast<int32_t>(sb->sb_hiwat);
}

// Moves the sender's send limits by what the receiver's buffer gained
// (positive) or lost since it was last accounted.
void account_flow(struct socket *sender, struct unpcb *receiver_pcb, const struct sockbuf *rcv) {
  struct sockbuf *snd = &sender->so_snd;
  SOCKBUF_LOCK_ASSERT(snd);
  // Growth is measured from the last accounted values. Starting at sb_hiwat 8192 with up_cc 0, an
  // append of 3000 bytes gives growth 3000 and a limit of 5192. When the reader leaves 1000 bytes,
  // growth is -2000 and the limit rises to 7192. Signed 64-bit arithmetic keeps the differences
  // from wrapping.
  int64_t mbgrowth = static_cast<int64_t>(rcv->sb_mbcnt) - receiver_pcb->up_mbcnt;
  int64_t ccgrowth = static_cast<int64_t>(rcv->sb_cc) - receiver_pcb->up_cc;
  int64_t mbmax = static_cast<int64_t>(snd->sb_mbmax) - mbgrowth;
  int64_t hiwat = static_cast<int64_t>(snd->sb_hiwat) - ccgrowth;
  // Negative results become 0 before the cast, since as unsigned values they would turn into huge
  // limits.
  snd->sb_mbmax = static_cast<u_int>(mbmax < 0 ? 0 : mbmax);
  (void)chgsbsize(sender->so_cred->cr_uidinfo, &snd->sb_hiwat, static_cast<u_int>(hiwat < 0 ? 0 : hiwat),
                  RLIM_INFINITY);
  // The present fill becomes the baseline for the next call. Without this step the same bytes
  // would be charged or credited twice.
  receiver_pcb->up_mbcnt = static_cast<int32_t>(rcv->sb_mbcnt);
  receiver_pcb->up_cc = static_cast<int32_t>(rcv->sb_cc);
  clamp_lowat(snd);
}

int uipc_rcvd(struct socket *so, int) {
  unp_guard g;
  struct unpcb *unp = sotounpcb(so);
  if (unp == nullptr) return EINVAL;
  switch (so->so_type) {
    // The datagram entry of localsw does not set PR_WANTRCVD, so a receive on such a socket does
    // not lead here.
    case SOCK_DGRAM: panic("uipc_rcvd DGRAM?");
    case SOCK_STREAM: {
      if (unp->up_conn == nullptr) break;
      struct socket *so2 = unp->up_conn->up_socket;
      // The receiver's receive buffer is locked before the sender's send buffer, in the same order
      // as send_locked, so the two paths cannot deadlock. sowwakeup_locked releases the send
      // buffer's lock, which is why just one unlock follows.
      SOCKBUF_LOCK(&so->so_rcv);
      SOCKBUF_LOCK(&so2->so_snd);
      account_flow(so2, unp, &so->so_rcv);
      sowwakeup_locked(so2);
      SOCKBUF_UNLOCK(&so->so_rcv);
      break;
    }
    default: panic("uipc_rcvd unknown socktype");
  }
  return 0;
}

// The data and control of one send, freed unless a buffer took them.
int send_locked(struct socket *so, struct unpcb *unp, int flags, struct mbuf *&m, struct sockaddr *nam,
                struct mbuf *&control, struct thread *td) {
  switch (so->so_type) {
    case SOCK_DGRAM: {
      if (nam != nullptr) {
        if (unp->up_conn != nullptr) return EISCONN;
        int error = unp_connect(so, nam, td);
        if (error != 0) return error;
        // unp_connect let go of unp_mtx on the way, so the block is fetched again. For the same
        // reason the peer is tested once more below: it may have detached before the lock was
        // retaken.
        unp = sotounpcb(so);
        if (unp == nullptr) return EINVAL;
      } else if (unp->up_conn == nullptr) {
        return ENOTCONN;
      }
      int error = 0;
      if (unp->up_conn == nullptr) {
        error = ENOTCONN;
      } else {
        struct socket *so2 = unp->up_conn->up_socket;
        const struct sockaddr *from = name_or_noname(unp);
        if (unp->up_conn->up_flags & UPF_WANTCRED) control = unp_addsockcred(td, control);
        SOCKBUF_LOCK(&so2->so_rcv);
        // sbappendaddr_locked takes the sender's address, data and control together or not at all.
        // Only on success do the buffers belong to the receiver, and the null pointers tell
        // uipc_send to leave them alone.
        if (sbappendaddr_locked(&so2->so_rcv, from, m, control)) {
          sorwakeup_locked(so2);
          m = nullptr;
          control = nullptr;
        } else {
          SOCKBUF_UNLOCK(&so2->so_rcv);
          error = ENOBUFS;
        }
      }
      // An address given with the data connects for this one datagram. The link is undone whether
      // or not the append succeeded.
      if (nam != nullptr) unp_disconnect(unp);
      return error;
    }
    case SOCK_STREAM: {
      // A stream send that names an address may connect first. Without an address, an unconnected
      // socket gets ENOTCONN.
      if ((so->so_state & SS_ISCONNECTED) == 0) {
        if (nam == nullptr) return ENOTCONN;
        int error = unp_connect(so, nam, td);
        if (error != 0) return error;
        unp = sotounpcb(so);
        if (unp == nullptr) return EINVAL;
      }
      if (so->so_snd.sb_state & SS_CANTSENDMORE) return EPIPE;
      if (unp->up_conn == nullptr) panic("uipc_send connected but no connection?");
      struct unpcb *unp2 = unp->up_conn;
      struct socket *so2 = unp2->up_socket;
      if (unp2->up_flags & UPF_WANTCRED) {
        // Credentials go once per stream.
        unp2->up_flags &= ~UPF_WANTCRED;
        control = unp_addsockcred(td, control);
      }
      SOCKBUF_LOCK(&so2->so_rcv);
      int error = 0;
      if (control != nullptr) {
        // Data with control that does not fit is refused, not lost: the
        // rights it carries are released and the sender told.
        if (sbappendcontrol_locked(&so2->so_rcv, m, control)) {
          control = nullptr;
          m = nullptr;
        } else {
          error = ENOBUFS;
        }
      } else {
        sbappend_locked(&so2->so_rcv, m);
        m = nullptr;
      }
      SOCKBUF_LOCK(&so->so_snd);
      // Charged before the receive buffer is unlocked by the wakeup, so the reader cannot drain
      // the data before it is accounted. After a refused append the buffer has not grown and the
      // limits stay as they were.
      account_flow(so, unp2, &so2->so_rcv);
      SOCKBUF_UNLOCK(&so->so_snd);
      sorwakeup_locked(so2);
      if (error != 0) return error;
      break;
    }
    default: panic("uipc_send unknown socktype");
  }
  // Comes after the append, so the peer reads the data sent with this call before it sees the end
  // of the stream.
  if (flags & PRUS_EOF) {
    socantsendmore(so);
    unp_shutdown(unp);
  }
  return 0;
}

int uipc_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
              struct thread *td) {
  int error = 0;
  // Until internalization the control data holds the sender's descriptor
  // numbers, which reference nothing; after it, references to open files.
  bool holds_files = false;
  // This early test spares converting control data for a detached socket. It is repeated under
  // unp_mtx below, because the conversion runs without the lock and the block may be gone by then.
  if (sotounpcb(so) == nullptr) {
    error = EINVAL;
  } else if (flags & PRUS_OOB) {
    error = EOPNOTSUPP;
  } else if (control != nullptr && (error = unp_internalize(&control, td)) != 0) {
    // What was converted before the failure is released with the rest.
    holds_files = true;
  } else {
    holds_files = true;
    mtx_lock(&unp_mtx);
    struct unpcb *unp = sotounpcb(so);
    error = unp == nullptr ? EINVAL : send_locked(so, unp, flags, m, nam, control, td);
    mtx_unlock(&unp_mtx);
  }
  if (control != nullptr) {
    // m_freem returns storage but knows nothing of the file references inside the message, so
    // unp_dispose has to drop those first. Unconverted control data holds mere numbers and must
    // not be passed to it.
    if (error != 0 && holds_files) unp_dispose(control);
    m_freem(control);
  }
  if (m != nullptr) m_freem(m);
  return error;
}

int uipc_sense(struct socket *so, struct stat *sb) {
  return with_pcb(so, [&](struct unpcb *unp) {
    // Unread bytes at the peer have been taken off sb_hiwat, so adding them back gives the whole
    // pipe size. With 3000 bytes waiting, 5192 + 3000 is 8192 again.
    sb->st_blksize = so->so_snd.sb_hiwat;
    if (so->so_type == SOCK_STREAM && unp->up_conn != nullptr)
      sb->st_blksize += unp->up_conn->up_socket->so_rcv.sb_cc;
    sb->st_dev = 0xffffffffu;  // no device
    if (unp->up_ino == 0) {
      // A number is assigned on the first request and kept for the life of the block, so repeated
      // calls report the same inode.
      if (++unp_ino == 0) ++unp_ino;
      unp->up_ino = unp_ino;
    }
    sb->st_ino = unp->up_ino;
    return 0;
  });
}

int uipc_shutdown(struct socket *so) {
  return with_pcb(so, [&](struct unpcb *unp) {
    socantsendmore(so);
    unp_shutdown(unp);
    return 0;
  });
}

// A flag option: a 32-bit value, exactly 4 bytes when set.
int flag_option(struct sockopt *sopt, struct unpcb *unp, int flag) {
  if (sopt->sopt_dir == SOPT_GET) {
    int32_t v = (unp->up_flags & flag) != 0;
    return sooptcopyout(sopt, &v, sizeof v);
  }
  // The size is checked before the copy, so a wrong length leaves the flag unchanged. The copy
  // itself is done before the lock is taken, as it may fault on user memory.
  if (sopt->sopt_valsize != sizeof(int32_t)) return EINVAL;
  int32_t v;
  int error = sooptcopyin(sopt, &v, sizeof v, sizeof v);
  if (error != 0) return error;
  mtx_guard g(&unp_mtx);
  if (v != 0)
    unp->up_flags |= flag;
  else
    unp->up_flags &= ~flag;
  return 0;
}

}  // namespace

extern "C" int uipc_ctloutput(struct socket *so, struct sockopt *sopt) {
  if (sopt->sopt_level != 0) return EINVAL;
  struct unpcb *unp;
  {
    unp_guard g;
    unp = sotounpcb(so);
  }
  if (unp == nullptr) return EINVAL;
  const bool get = sopt->sopt_dir == SOPT_GET;
  switch (sopt->sopt_name) {
    case LOCAL_PEERCRED: {
      if (!get) return ENOPROTOOPT;
      struct xucred xu;
      {
        unp_guard g;
        // The credentials are copied to the stack under the lock and handed to the user after its
        // release, since the copy out may sleep.
        if ((unp->up_flags & UPF_HAVEPC) == 0) return so->so_type == SOCK_STREAM ? ENOTCONN : EINVAL;
        xu = unp->up_peercred;
      }
      return sooptcopyout(sopt, &xu, sizeof xu);
    }
    case LOCAL_CREDS: return flag_option(sopt, unp, UPF_WANTCRED);
    case LOCAL_CONNWAIT: return flag_option(sopt, unp, UPF_CONNWAIT);
    default: return get ? EOPNOTSUPP : ENOPROTOOPT;
  }
}

extern "C" {
// Both protocols share this table, which is why many of the handlers above branch on so_type.
struct pr_usrreqs uipc_usrreqs = {
    .pru_abort = uipc_abort,
    .pru_accept = uipc_accept,
    .pru_attach = uipc_attach,
    .pru_bind = uipc_bind,
    .pru_connect = uipc_connect,
    .pru_connect2 = uipc_connect2,
    .pru_control = nullptr,
    .pru_detach = uipc_detach,
    .pru_disconnect = uipc_disconnect,
    .pru_listen = uipc_listen,
    .pru_peeraddr = uipc_peeraddr,
    .pru_rcvd = uipc_rcvd,
    .pru_rcvoob = nullptr,
    .pru_send = uipc_send,
    .pru_sense = uipc_sense,
    .pru_shutdown = uipc_shutdown,
    .pru_sockaddr = uipc_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = nullptr,
};

// The flags steer code elsewhere: PR_CONNREQUIRED selects the listener path in unp_connect, and
// PR_WANTRCVD makes a receive call uipc_rcvd, without which a stream sender's limits would not
// grow back. PR_ATOMIC and PR_ADDR keep datagrams whole and paired with their sender's address.
// The last entry hands type 0 to the raw socket code.
struct protosw localsw[] = {
    {.pr_type = SOCK_STREAM,
     .pr_domain = &localdomain,
     .pr_protocol = 0,
     .pr_flags = PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS,
     .pr_input = nullptr,
     .pr_output = nullptr,
     .pr_ctlinput = nullptr,
     .pr_ctloutput = uipc_ctloutput,
     .pr_ousrreq = nullptr,
     .pr_init = nullptr,
     .pr_fasttimo = nullptr,
     .pr_slowtimo = nullptr,
     .pr_drain = nullptr,
     .pr_usrreqs = &uipc_usrreqs},
    {.pr_type = SOCK_DGRAM,
     .pr_domain = &localdomain,
     .pr_protocol = 0,
     .pr_flags = PR_ATOMIC | PR_ADDR | PR_RIGHTS,
     .pr_input = nullptr,
     .pr_output = nullptr,
     .pr_ctlinput = nullptr,
     .pr_ctloutput = nullptr,
     .pr_ousrreq = nullptr,
     .pr_init = nullptr,
     .pr_fasttimo = nullptr,
     .pr_slowtimo = nullptr,
     .pr_drain = nullptr,
     .pr_usrreqs = &uipc_usrreqs},
    {.pr_type = 0,
     .pr_domain = nullptr,
     .pr_protocol = 0,
     .pr_flags = 0,
     .pr_input = nullptr,
     .pr_output = nullptr,
     .pr_ctlinput = raw_ctlinput,
     .pr_ctloutput = nullptr,
     .pr_ousrreq = nullptr,
     .pr_init = raw_init,
     .pr_fasttimo = nullptr,
     .pr_slowtimo = nullptr,
     .pr_drain = nullptr,
     .pr_usrreqs = &raw_usrreqs},
};

// The externalize and dispose hooks let the generic socket layer turn passed files into
// descriptors, or release them when a buffer is discarded unread, without knowing the format of
// the messages.
struct domain localdomain = {
    .dom_family = AF_LOCAL,
    .dom_name = "local",
    .dom_init = unp_init,
    .dom_externalize = unp_externalize,
    .dom_dispose = unp_dispose,
    .dom_protosw = localsw,
    .dom_protoswNPROTOSW = localsw + sizeof(localsw) / sizeof(localsw[0]),
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};
}

DOMAIN_SET(local);

extern "C" void unp_init(void) {
  unp_zone = uma_zcreate("unpcb", sizeof(struct unpcb), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                         ZONE_NOFREE);
  if (unp_zone == nullptr) panic("unp_init");
  // Caps the number of control blocks at the count of mbuf clusters.
  uma_zone_set_max(unp_zone, nmbclusters);
  unp_list::of(unp_shead).init();
  unp_list::of(unp_dhead).init();
  TASK_INIT(&unp_gc_task, 0, unp_gc, nullptr);
  // The mutex is not recursive, so functions entered with unp_mtx held must not call one that
  // takes it again.
  mtx_init(&unp_mtx, "unp", nullptr, MTX_DEF);
}

// ---- the exported lists -----------------------------------------------------------

namespace {

// memcpy writes in host byte order and works at any offset of a byte buffer, whatever its
// alignment.
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// The handle of the list link a back pointer points at.
uint32_t link_handle(const void *p) { return so_kaddr_handle(p); }

}  // namespace

// The layout is fixed by the offsets below and not by struct unpcb, so fields can move in the
// structure without changing the export. Pointers go out as 32-bit handles from so_kaddr_handle.
extern "C" void unp_image(const struct unpcb *unp, uint8_t out[UNPCB_IMAGE_LEN]) {
  memset(out, 0, UNPCB_IMAGE_LEN);
  put32(out + 0, so_kaddr_handle(unp->up_link.le_next));
  put32(out + 4, link_handle(unp->up_link.le_prev));
  put32(out + 8, so_kaddr_handle(unp->up_socket));
  put32(out + 12, so_kaddr_handle(unp->up_vnode));
  put32(out + 16, unp->up_ino);
  put32(out + 20, so_kaddr_handle(unp->up_conn));
  put32(out + 24, so_kaddr_handle(unp->up_refs.lh_first));
  put32(out + 28, so_kaddr_handle(unp->up_reflink.le_next));
  put32(out + 32, link_handle(unp->up_reflink.le_prev));
  put32(out + 36, so_kaddr_handle(unp->up_addr));
  put32(out + 40, static_cast<uint32_t>(unp->up_cc));
  put32(out + 44, static_cast<uint32_t>(unp->up_mbcnt));
  put64(out + 48, unp->up_gencnt);
  put32(out + 56, static_cast<uint32_t>(unp->up_flags));
  static_assert(sizeof(struct xucred) == 80);
  // Fills the rest of the image exactly: 60 + 80 = 140. The assertion above stops the build if the
  // structure changes size.
  memcpy(out + 60, &unp->up_peercred, sizeof(struct xucred));
}

namespace {

struct xunpgen_image {
  uint8_t b[XUNPGEN_LEN];
};

// Reads the unp counters, so callers hold unp_mtx.
xunpgen_image gen_record(u_int count) {
  xunpgen_image g{};
  put32(g.b, XUNPGEN_LEN);
  put32(g.b + 4, count);
  put64(g.b + 8, unp_gencnt);
  put64(g.b + 16, so_gencnt);
  return g;
}

void put_name(uint8_t *area, const struct sockaddr_un *a) {
  // An unbound socket leaves its area zeroed. sun_len is a single byte, at most 255, so the copy
  // stays within the 256-byte area.
  if (a != nullptr) memcpy(area, a, a->sun_len);
}

// One 776-byte record of a control block (unp_mtx held).
void pcb_record(const struct unpcb *unp, uint8_t *rec) {
  memset(rec, 0, XUNPCB_LEN);
  put32(rec, XUNPCB_LEN);
  put32(rec + 4, so_kaddr_handle(unp));
  unp_image(unp, rec + 8);
  uint8_t *addr = rec + 8 + UNPCB_IMAGE_LEN;
  put_name(addr, unp->up_addr);
  put_name(addr + XUNPCB_ADDR_LEN, unp->up_conn != nullptr ? unp->up_conn->up_addr : nullptr);
  struct xsocket xso;
  sotoxsocket(unp->up_socket, &xso);
  memcpy(addr + 2 * XUNPCB_ADDR_LEN, &xso, XSOCKET_LEN);
}
// The pieces are 8 bytes of header, 140 of image, 512 for the two addresses, the socket record and
// 8 closing bytes that stay zero. For a total of 776, XSOCKET_LEN has to be 108.
static_assert(8 + UNPCB_IMAGE_LEN + 2 * XUNPCB_ADDR_LEN + XSOCKET_LEN + 8 == XUNPCB_LEN);

int unp_pcblist(SYSCTL_HANDLER_ARGS) {
  const int type = arg2 == 1 ? SOCK_STREAM : SOCK_DGRAM;
  if (req->newptr != nullptr) return EPERM;
  if (req->oldptr == nullptr) {
    // A size query is answered with an estimate that leaves an eighth spare for sockets created
    // before the real read. With 80 blocks it is 48 + 90 * 776 = 69888 bytes. The count includes
    // both types, so it is generous for either list.
    size_t n = unp_count;
    return SYSCTL_OUT(req, nullptr, 2 * XUNPGEN_LEN + (n + n / 8) * XUNPCB_LEN);
  }
  uint64_t gencnt;
  u_int n;
  xunpgen_image g;
  {
    unp_guard lk;
    // Taken together under one hold of the lock, so the header matches the limits used for the
    // walk below. The count covers both types and sockets hidden from the caller, so fewer records
    // than that may follow.
    gencnt = unp_gencnt;
    n = unp_count;
    g = gen_record(n);
  }
  int error = SYSCTL_OUT(req, g.b, sizeof g.b);
  if (error != 0) return error;

  // The records are made under the lock, then copied out without it.
  auto *recs = static_cast<uint8_t *>(malloc(static_cast<size_t>(n) * XUNPCB_LEN + 1, M_TEMP, M_WAITOK));
  u_int made = 0;
  {
    unp_guard lk;
    // The bound on made protects the buffer, which has room for n records even if more sockets
    // were attached since.
    for (struct unpcb *unp = list_of(type).first(); unp != nullptr && made < n; unp = unp_list::next(unp)) {
      // Leaves out blocks attached after the header was made. If the header holds generation 41, a
      // block stamped 42 is skipped.
      if (unp->up_gencnt > gencnt) continue;
      // Sockets whose credentials the caller may not see are passed over without an error.
      if (cr_cansee(req->td->td_ucred, unp->up_socket->so_cred) != 0) continue;
      pcb_record(unp, recs + static_cast<size_t>(made) * XUNPCB_LEN);
      made++;
    }
  }
  for (u_int i = 0; i < made && error == 0; i++)
    error = SYSCTL_OUT(req, recs + static_cast<size_t>(i) * XUNPCB_LEN, XUNPCB_LEN);
  free(recs, M_TEMP);
  if (error == 0) {
    // The reader compares the two to see whether the list changed meanwhile.
    {
      unp_guard lk;
      g = gen_record(unp_count);
    }
    error = SYSCTL_OUT(req, g.b, sizeof g.b);
  }
  return error;
}

}  // namespace

SYSCTL_NODE(_net, PF_LOCAL, local, CTLFLAG_RW, nullptr, "Local domain");
SYSCTL_NODE(_net_local, SOCK_STREAM, stream, CTLFLAG_RW, nullptr, "SOCK_STREAM");
SYSCTL_NODE(_net_local, SOCK_DGRAM, dgram, CTLFLAG_RW, nullptr, "SOCK_DGRAM");
// The buffer sizes can be written at run time, while the collector's counters further down are
// read-only.
SYSCTL_ULONG(_net_local_stream, OID_AUTO, sendspace, CTLFLAG_RW, &unpst_sendspace, 0, "");
SYSCTL_ULONG(_net_local_stream, OID_AUTO, recvspace, CTLFLAG_RW, &unpst_recvspace, 0, "");
SYSCTL_ULONG(_net_local_dgram, OID_AUTO, maxdgram, CTLFLAG_RW, &unpdg_sendspace, 0, "");
SYSCTL_ULONG(_net_local_dgram, OID_AUTO, recvspace, CTLFLAG_RW, &unpdg_recvspace, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, inflight, CTLFLAG_RD, &unp_rights, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, taskcount, CTLFLAG_RD, &unp_taskcount, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, recycled, CTLFLAG_RD, &unp_recycled, 0, "");
// The argument before the handler's name arrives as arg2: 1 selects the stream list, and the 2 of
// the datagram node falls to the other case.
SYSCTL_PROC(_net_local_stream, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 1, unp_pcblist, "S,xunpcb",
            "List of active local stream sockets");
SYSCTL_PROC(_net_local_dgram, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 2, unp_pcblist, "S,xunpcb",
            "List of active local datagram sockets");
