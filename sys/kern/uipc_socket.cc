// Sockets: the record's allocation and accounting, creation through a
// domain's protocol, the connection states protocols drive, listen queues
// with their limits, binding, connecting, accepting, shutting down,
// aborting, closing with lingering and freeing; the close-on-disconnect
// list and the exported socket record.
//
// Lock order: accept_mtx, then the socket lock (the so_rcv mutex), then the
// so_snd mutex; so_global_mtx after those or alone. A socket is freed once
// it has no descriptor (SS_NOFDREF), no references and no protocol block.

#include "sys/libkern.h"

#include "netkey/ipsec_sainfo.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sigio.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "vm/uma.h"

MALLOC_DEFINE(M_SONAME, "soname", "socket name");
MALLOC_DEFINE(M_PCB, "pcb", "protocol control block");

extern "C" {
uma_zone_t socket_zone;
int maxsockets;
int numopensockets;
uint64_t so_gencnt;
int somaxconn = SOMAXCONN;
struct mtx so_global_mtx;
struct mtx accept_mtx;
list_head<struct socket> close_on_disconnect_list;
extern int jail_socket_unixiproute_only;  // security.jail.socket_unixiproute_only
int jailed(struct ucred *cred);
}

MTX_SYSINIT(so_global_mtx, &so_global_mtx, "so_glabel", MTX_DEF);
MTX_SYSINIT(accept_mtx, &accept_mtx, "accept", MTX_DEF);

namespace {

int somaxconn_sysctl(SYSCTL_HANDLER_ARGS) {
  int val = somaxconn;
  int error = sysctl_handle_int(oidp, &val, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (val < 1 || val > 65535) return EINVAL;
  somaxconn = val;
  return 0;
}

}  // namespace

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, maxsockets, CTLFLAG_RD, &maxsockets, 0, "Maximum number of sockets avaliable");
SYSCTL_INT(_kern_ipc, OID_AUTO, numopensockets, CTLFLAG_RD, &numopensockets, 0, "Number of open sockets");
SYSCTL_PROC(_kern_ipc, OID_AUTO, somaxconn, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, somaxconn_sysctl, "I",
            "Maximum pending socket connection queue size");

extern "C" void init_maxsockets(void *) {
  (void)getenv_int("kern.ipc.maxsockets", &maxsockets);
  if (maxsockets < maxfiles) maxsockets = maxfiles;
  if (maxsockets < nmbclusters) maxsockets = nmbclusters;
}
SYSINIT(param, SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, init_maxsockets, nullptr);

extern "C" uint32_t so_kaddr_handle(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  KASSERT(a < VM_MAX_KERNEL_ADDRESS, ("so_kaddr_handle: %p outside the kernel", p));
  return static_cast<uint32_t>(a);
}

// ---- allocation -------------------------------------------------------------

namespace {

// The socket's IPsec record, zeroed and with its tree started.
bool sainfo_attach(struct socket *so) {
  auto *sai = static_cast<struct ipsec_sainfo *>(malloc(sizeof(struct ipsec_sainfo), M_SECA, M_NOWAIT | M_ZERO));
  if (sai == nullptr) return false;
  ipsec_init_sainfo_tree(sai);
  so->so_sainfo = sai;
  return true;
}

void sainfo_detach(struct socket *so) {
  if (so->so_sainfo == nullptr) return;
  ipsec_delete_sainfo_tree(so->so_sainfo);
  free(so->so_sainfo, M_SECA);
  so->so_sainfo = nullptr;
}

void knlists_init(struct socket *so) {
  knlist_init(&so->so_rcv.sb_sel.si_note, SOCKBUF_MTX(&so->so_rcv), nullptr, nullptr, nullptr);
  knlist_init(&so->so_snd.sb_sel.si_note, SOCKBUF_MTX(&so->so_snd), nullptr, nullptr, nullptr);
}

void credit_back(struct socket *so, struct sockbuf *sb) {
  if (sb->sb_hiwat != 0) (void)chgsbsize(so->so_cred->cr_uidinfo, &sb->sb_hiwat, 0, RLIM_INFINITY);
}

}  // namespace

extern "C" struct socket *soalloc(int how) {
  auto *so = static_cast<struct socket *>(uma_zalloc(socket_zone, how | M_ZERO));
  if (so == nullptr) return nullptr;
  mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
  mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  so->so_aiojobq.tqh_first = nullptr;
  so->so_aiojobq.tqh_last = &so->so_aiojobq.tqh_first;
  mtx_guard g(&so_global_mtx);
  so->so_gen = ++so_gencnt;
  so->so_lrid = SO_LRID_NONE;
  ++numopensockets;
  return so;
}

extern "C" void sodealloc(struct socket *so) {
  KASSERT(so->so_count == 0, ("sodealloc(): so_count %d", so->so_count));
  {
    mtx_guard g(&so_global_mtx);
    so->so_gen = ++so_gencnt;
  }
  if (so->so_cred != nullptr) {
    credit_back(so, &so->so_rcv);
    credit_back(so, &so->so_snd);
  }
  if (so->so_accf != nullptr) (void)do_setopt_accept_filter(so, nullptr);
  if (so->so_cred != nullptr) crfree(so->so_cred);
  mtx_destroy(&so->so_snd.sb_mtx);
  mtx_destroy(&so->so_rcv.sb_mtx);
  uma_zfree(socket_zone, so);
  mtx_guard g(&so_global_mtx);
  --numopensockets;
}

// ---- references ---------------------------------------------------------------

extern "C" void soref(struct socket *so) {
  SOCK_LOCK_ASSERT(so);
  so->so_count++;
}

extern "C" void sorele(struct socket *so) {
  ACCEPT_LOCK_ASSERT();
  SOCK_LOCK_ASSERT(so);
  if (so->so_count <= 0) panic("sorele");
  if (--so->so_count > 0) {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
    return;
  }
  sofree(so);
}

extern "C" void sotryfree(struct socket *so) {
  ACCEPT_LOCK_ASSERT();
  SOCK_LOCK_ASSERT(so);
  if (so->so_count == 0) {
    sofree(so);
  } else {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
  }
}

extern "C" void so_pcb_release(struct socket *so) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_pcb = nullptr;
  if (so->so_state & SS_NOFDREF) {
    sotryfree(so);
  } else {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
  }
}

// Drops the owner's reference of a socket that no descriptor refers to.
static void so_drop_owner(struct socket *so) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_state |= SS_NOFDREF;
  sorele(so);
}

extern "C" int fgetsock(struct thread *td, int fd, struct socket **spp, u_int *fflagp) {
  *spp = nullptr;
  if (fflagp != nullptr) *fflagp = 0;
  struct file *fp;
  int error = fget(td, fd, &fp);
  if (error != 0) return error;
  if (fp->f_kind != FTYPE_SOCKET) {
    error = ENOTSOCK;
  } else {
    auto *so = static_cast<struct socket *>(fp->f_object);
    SOCK_LOCK(so);
    soref(so);
    SOCK_UNLOCK(so);
    *spp = so;
    if (fflagp != nullptr) *fflagp = fp->f_mode;
  }
  fdrop(fp, td);
  return error;
}

extern "C" void fputsock(struct socket *so) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  sorele(so);
}

// ---- creation -------------------------------------------------------------------

extern "C" int socreate(int dom, struct socket **aso, int type, int proto, struct ucred *cred,
                        struct thread *td) {
  struct protosw *prp = proto != 0 ? pffindproto(dom, proto, type) : pffindtype(dom, type);
  if (prp == nullptr || prp->pr_usrreqs->pru_attach == nullptr ||
      prp->pr_usrreqs->pru_attach == pru_attach_notsupp)
    return EPROTONOSUPPORT;
  if (jailed(cred) && jail_socket_unixiproute_only && dom != PF_LOCAL && dom != PF_INET && dom != PF_ROUTE)
    return EPROTONOSUPPORT;
  if (prp->pr_type != type) return EPROTOTYPE;

  // The zone is capped at maxsockets: a caller at the cap is told so at
  // once rather than put to sleep until some other socket goes.
  struct socket *so = soalloc(M_NOWAIT);
  if (so == nullptr) return ENOBUFS;
  soqueue::of(so->so_incomp).init();
  soqueue::of(so->so_comp).init();
  if (!sainfo_attach(so)) {
    sodealloc(so);
    return ENOBUFS;
  }
  so->so_type = static_cast<int16_t>(type);
  so->so_cred = crhold(cred);
  so->so_proto = prp;
  knlists_init(so);
  so->so_count = 1;
  int error = prp->pr_usrreqs->pru_attach(so, proto, td);
  if (error != 0) {
    so_drop_owner(so);
    return error;
  }
  *aso = so;
  return 0;
}

extern "C" int sobind(struct socket *so, struct sockaddr *nam, struct thread *td) {
  return so->so_proto->pr_usrreqs->pru_bind(so, nam, td);
}

extern "C" int solisten(struct socket *so, int backlog, struct thread *td) {
  int error = so->so_proto->pr_usrreqs->pru_listen(so, td);
  if (error != 0) return error;
  SOCK_LOCK(so);
  so->so_qlimit = static_cast<uint16_t>(backlog < 0 || backlog > somaxconn ? somaxconn : backlog);
  SOCK_UNLOCK(so);
  return 0;
}

// For protocols' listen requests, with the socket lock held.
extern "C" int solisten_proto_check(struct socket *so) {
  if (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING)) return EINVAL;
  return 0;
}

extern "C" void solisten_proto(struct socket *so) { so->so_options |= SO_ACCEPTCONN; }

extern "C" struct socket *sonewconn(struct socket *head, int connstatus) {
  {
    mtx_guard g(&accept_mtx);
    if (head->so_qlen > 3 * head->so_qlimit / 2) return nullptr;
  }
  struct socket *so = soalloc(M_NOWAIT);
  if (so == nullptr) return nullptr;
  if (head->so_options & SO_ACCEPTFILTER) connstatus = 0;
  soqueue::of(so->so_incomp).init();
  soqueue::of(so->so_comp).init();
  so->so_head = head;
  so->so_type = head->so_type;
  so->so_options = head->so_options & ~uint32_t{SO_ACCEPTCONN};
  so->so_linger = head->so_linger;
  so->so_state = head->so_state | SS_NOFDREF;
  so->so_proto = head->so_proto;
  so->so_timeo = head->so_timeo;
  so->so_lrid = head->so_lrid;
  so->so_cred = crhold(head->so_cred);
  // A failure from here on releases the record with what it holds (the
  // IPsec record too, which the release itself does not know of).
  if (!sainfo_attach(so)) {
    sodealloc(so);
    return nullptr;
  }
  knlists_init(so);
  if (soreserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat) != 0 ||
      so->so_proto->pr_usrreqs->pru_attach(so, 0, nullptr) != 0) {
    knlist_destroy(&so->so_rcv.sb_sel.si_note);
    knlist_destroy(&so->so_snd.sb_sel.si_note);
    sainfo_detach(so);
    sodealloc(so);
    return nullptr;
  }
  so->so_state |= static_cast<uint16_t>(connstatus);

  ACCEPT_LOCK();
  if (connstatus) {
    soqueue::of(head->so_comp).insert_tail(so);
    so->so_qstate |= SQ_COMP;
    head->so_qlen++;
  } else {
    // The incomplete queue never outgrows the backlog: its oldest go first.
    while (head->so_incqlen > head->so_qlimit) {
      struct socket *sp = soqueue::of(head->so_incomp).first();
      soqueue::of(head->so_incomp).remove(sp);
      head->so_incqlen--;
      sp->so_qstate &= ~SQ_INCOMP;
      sp->so_head = nullptr;
      ACCEPT_UNLOCK();
      (void)soabort(sp);
      ACCEPT_LOCK();
    }
    soqueue::of(head->so_incomp).insert_tail(so);
    so->so_qstate |= SQ_INCOMP;
    head->so_incqlen++;
  }
  ACCEPT_UNLOCK();
  if (connstatus) {
    sorwakeup(head);
    wakeup_one(&head->so_timeo);
  }
  return so;
}

// ---- connection states -------------------------------------------------------

extern "C" void soisconnecting(struct socket *so) {
  SOCK_LOCK(so);
  so->so_state &= ~(SS_ISCONNECTED | SS_ISDISCONNECTING);
  so->so_state |= SS_ISCONNECTING;
  SOCK_UNLOCK(so);
}

extern "C" void soisconnected(struct socket *so) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_state &= ~(SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISCONFIRMING);
  so->so_state |= SS_ISCONNECTED;
  struct socket *head = so->so_head;
  if (head != nullptr && (so->so_qstate & SQ_INCOMP)) {
    if ((so->so_options & SO_ACCEPTFILTER) == 0) {
      SOCK_UNLOCK(so);
      soqueue::of(head->so_incomp).remove(so);
      head->so_incqlen--;
      so->so_qstate &= ~SQ_INCOMP;
      soqueue::of(head->so_comp).insert_tail(so);
      head->so_qlen++;
      so->so_qstate |= SQ_COMP;
      ACCEPT_UNLOCK();
      sorwakeup(head);
      wakeup_one(&head->so_timeo);
    } else {
      // Held back: the filter sees the connection's data through the
      // upcall and completes it by calling here again.
      ACCEPT_UNLOCK();
      so->so_upcall = head->so_accf->so_accept_filter->accf_callback;
      so->so_upcallarg = head->so_accf->so_accept_filter_arg;
      so->so_rcv.sb_flags |= SB_UPCALL;
      so->so_options &= ~uint32_t{SO_ACCEPTFILTER};
      SOCK_UNLOCK(so);
      so->so_upcall(so, so->so_upcallarg, M_NOWAIT);
    }
    return;
  }
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  wakeup(&so->so_timeo);
  sorwakeup(so);
  sowwakeup(so);
}

namespace {
// Both directions end: the state bits change, readers and writers are told,
// and with drop_unsent what was still to be sent goes.
void so_ending(struct socket *so, uint16_t clear, uint16_t set, bool drop_unsent) {
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_state &= ~clear;
  so->so_state |= set;
  socantrcvmore_locked(so);
  SOCKBUF_LOCK(&so->so_snd);
  if (drop_unsent) sbdrop_locked(&so->so_snd, static_cast<int>(so->so_snd.sb_cc));
  socantsendmore_locked(so);
  wakeup(&so->so_timeo);
}
}  // namespace

extern "C" void soisdisconnecting(struct socket *so) {
  so_ending(so, SS_ISCONNECTING, SS_ISDISCONNECTING, false);
}

extern "C" void soisdisconnected(struct socket *so) {
  so_ending(so, SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING, SS_ISDISCONNECTED, true);
}

extern "C" void socantsendmore_locked(struct socket *so) {
  SOCKBUF_LOCK_ASSERT(&so->so_snd);
  so->so_snd.sb_state |= SS_CANTSENDMORE;
  sowwakeup_locked(so);
}

extern "C" void socantsendmore(struct socket *so) {
  SOCKBUF_LOCK(&so->so_snd);
  socantsendmore_locked(so);
}

extern "C" void socantrcvmore_locked(struct socket *so) {
  SOCKBUF_LOCK_ASSERT(&so->so_rcv);
  so->so_rcv.sb_state |= SS_CANTRCVMORE;
  sorwakeup_locked(so);
}

extern "C" void socantrcvmore(struct socket *so) {
  SOCKBUF_LOCK(&so->so_rcv);
  socantrcvmore_locked(so);
}

// ---- requests -------------------------------------------------------------------

extern "C" int soconnect(struct socket *so, struct sockaddr *nam, struct thread *td) {
  if (so->so_options & SO_ACCEPTCONN) return EOPNOTSUPP;
  // A connected datagram socket may connect elsewhere: it is disconnected
  // first.
  if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) &&
      ((so->so_proto->pr_flags & PR_CONNREQUIRED) || sodisconnect(so) != 0))
    return EISCONN;
  so->so_error = 0;
  return so->so_proto->pr_usrreqs->pru_connect(so, nam, td);
}

extern "C" int soconnect2(struct socket *so1, struct socket *so2) {
  return so1->so_proto->pr_usrreqs->pru_connect2(so1, so2);
}

extern "C" int sodisconnect(struct socket *so) {
  if ((so->so_state & SS_ISCONNECTED) == 0) return ENOTCONN;
  if (so->so_state & SS_ISDISCONNECTING) return EALREADY;
  return so->so_proto->pr_usrreqs->pru_disconnect(so);
}

extern "C" int soaccept(struct socket *so, struct sockaddr **nam) {
  SOCK_LOCK(so);
  so->so_state &= ~SS_NOFDREF;
  SOCK_UNLOCK(so);
  return so->so_proto->pr_usrreqs->pru_accept(so, nam);
}

extern "C" int soabort(struct socket *so) {
  int error = so->so_proto->pr_usrreqs->pru_abort(so);
  if (error != 0) {
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    sotryfree(so);
    return error;
  }
  return 0;
}

extern "C" int soshutdown(struct socket *so, int how) {
  if (how < SHUT_RD || how > SHUT_RDWR) return EINVAL;
  if (how != SHUT_WR) sorflush(so);
  if (how != SHUT_RD) return so->so_proto->pr_usrreqs->pru_shutdown(so);
  return 0;
}

extern "C" void sorflush(struct socket *so) {
  struct sockbuf *sb = &so->so_rcv;
  SOCKBUF_LOCK(sb);
  sb->sb_flags |= SB_NOINTR;
  (void)sblock(sb, M_WAITOK);
  socantrcvmore_locked(so);
  SOCKBUF_LOCK(sb);
  sbunlock(sb);

  // The data fields go to a private copy, so that rights in them are
  // disposed of without the socket's lock; the socket keeps its selection
  // record and mutex.
  constexpr size_t kDataFrom = offsetof(struct sockbuf, sb_mb);
  struct sockbuf asb;
  memset(&asb, 0, kDataFrom);
  memcpy(reinterpret_cast<char *>(&asb) + kDataFrom, reinterpret_cast<char *>(sb) + kDataFrom,
         sizeof(*sb) - kDataFrom);
  memset(reinterpret_cast<char *>(sb) + kDataFrom, 0, sizeof(*sb) - kDataFrom);
  SOCKBUF_UNLOCK(sb);

  mtx_init(&asb.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  struct protosw *pr = so->so_proto;
  if ((pr->pr_flags & PR_RIGHTS) && pr->pr_domain->dom_dispose != nullptr) pr->pr_domain->dom_dispose(asb.sb_mb);
  sbrelease(&asb, so);
  mtx_destroy(&asb.sb_mtx);
}

extern "C" void sofree(struct socket *so) {
  ACCEPT_LOCK_ASSERT();
  SOCK_LOCK_ASSERT(so);
  if (so->so_pcb != nullptr || (so->so_state & SS_NOFDREF) == 0 || so->so_count != 0) {
    SOCK_UNLOCK(so);
    ACCEPT_UNLOCK();
    return;
  }
  struct socket *head = so->so_head;
  if (head != nullptr) {
    KASSERT(so->so_qstate & (SQ_COMP | SQ_INCOMP), ("sofree: so_head but not queued"));
    if (so->so_qstate & SQ_COMP) {
      // accept will take it.
      SOCK_UNLOCK(so);
      ACCEPT_UNLOCK();
      return;
    }
    soqueue::of(head->so_incomp).remove(so);
    head->so_incqlen--;
    so->so_qstate &= ~SQ_INCOMP;
    so->so_head = nullptr;
  }
  sainfo_detach(so);
  if (so->so_options & SO_CLOSE_ON_DISCONNECT) {
    mtx_guard g(&so_global_mtx);
    codlist::remove(so);
  }
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();

  SOCKBUF_LOCK(&so->so_snd);
  so->so_snd.sb_flags |= SB_NOINTR;
  (void)sblock(&so->so_snd, M_WAITOK);
  socantsendmore_locked(so);
  SOCKBUF_LOCK(&so->so_snd);
  sbunlock(&so->so_snd);
  sbrelease_locked(&so->so_snd, so);
  SOCKBUF_UNLOCK(&so->so_snd);

  sorflush(so);
  knlist_destroy(&so->so_rcv.sb_sel.si_note);
  knlist_destroy(&so->so_snd.sb_sel.si_note);
  sodealloc(so);
}

namespace {

// Takes the first socket off a listener's queue (accept_mtx held).
struct socket *dequeue_first(struct socket *head, bool complete) {
  auto &q = soqueue::of(complete ? head->so_comp : head->so_incomp);
  struct socket *sp = q.first();
  if (sp == nullptr) return nullptr;
  q.remove(sp);
  if (complete) {
    head->so_qlen--;
    sp->so_qstate &= ~SQ_COMP;
  } else {
    head->so_incqlen--;
    sp->so_qstate &= ~SQ_INCOMP;
  }
  sp->so_head = nullptr;
  return sp;
}

void abort_queued(struct socket *head) {
  ACCEPT_LOCK();
  // Incomplete connections first, then those waiting for accept.
  for (int complete = 0; complete <= 1; complete++) {
    while (struct socket *sp = dequeue_first(head, complete != 0)) {
      ACCEPT_UNLOCK();
      (void)soabort(sp);
      ACCEPT_LOCK();
    }
  }
  ACCEPT_UNLOCK();
}

}  // namespace

extern "C" int soclose(struct socket *so) {
  int error = 0;
  funsetown(&so->so_sigio);
  if (so->so_options & SO_ACCEPTCONN) abort_queued(so);

  if (so->so_pcb != nullptr && (so->so_state & SS_ISCONNECTED)) {
    bool drop = false;
    if ((so->so_state & SS_ISDISCONNECTING) == 0) {
      error = sodisconnect(so);
      drop = error != 0;
    }
    if (!drop && (so->so_options & SO_LINGER)) {
      SOCK_LOCK(so);
      if (!((so->so_state & SS_ISDISCONNECTING) && (so->so_state & SS_NBIO))) {
        while (so->so_state & SS_ISCONNECTED) {
          error = msleep(&so->so_timeo, SOCK_MTX(so), PSOCK | PCATCH, "soclos", so->so_linger * hz);
          if (error != 0) break;
        }
      }
      SOCK_UNLOCK(so);
    }
  }
  if (so->so_pcb != nullptr) {
    int error2 = so->so_proto->pr_usrreqs->pru_detach(so);
    if (error == 0) error = error2;
  }
  so_drop_owner(so);
  return error;
}

// Shuts down every socket on the close-on-disconnect list. The current
// socket is held while so_global_mtx is released for its shutdown, so a
// close meanwhile leaves it (and its place in the list) valid until it is
// released here; one unlinked meanwhile sends the walk back to the head.
extern "C" void close_re_sockets(void) {
  auto &cod = codlist::of(close_on_disconnect_list);
  // accept_mtx first keeps sofree, which unlinks under so_global_mtx with
  // the socket locked, out while a socket is locked here.
  auto hold_next = [&](struct socket *after) -> struct socket * {
    struct socket *so = after == nullptr ? cod.first() : codlist::next(after);
    if (so != nullptr) {
      SOCK_LOCK(so);
      soref(so);
      SOCK_UNLOCK(so);
    }
    return so;
  };
  ACCEPT_LOCK();
  mtx_lock(&so_global_mtx);
  struct socket *so = hold_next(nullptr);
  mtx_unlock(&so_global_mtx);
  ACCEPT_UNLOCK();
  while (so != nullptr) {
    (void)soshutdown(so, SHUT_RDWR);
    ACCEPT_LOCK();
    mtx_lock(&so_global_mtx);
    struct socket *next = hold_next((so->so_options & SO_CLOSE_ON_DISCONNECT) ? so : nullptr);
    mtx_unlock(&so_global_mtx);
    SOCK_LOCK(so);
    sorele(so);
    so = next;
  }
}

extern "C" int socheckuid(struct socket *so, uid_t uid) {
  if (so == nullptr) return 1;
  return so->so_cred->cr_uid == uid ? 0 : 1;
}

extern "C" struct sockaddr *sodupsockaddr(const struct sockaddr *sa, int mflags) {
  auto *sa2 = static_cast<struct sockaddr *>(malloc(sa->sa_len, M_SONAME, mflags));
  if (sa2 != nullptr) memcpy(sa2, sa, sa->sa_len);
  return sa2;
}

extern "C" void sotoxsocket(struct socket *so, struct xsocket *xso) {
  memset(xso, 0, sizeof(*xso));
  xso->xso_len = XSOCKET_LEN;
  xso->xso_so = so_kaddr_handle(so);
  xso->so_type = so->so_type;
  xso->so_options = static_cast<int16_t>(so->so_options & 0xffff);
  xso->so_linger = so->so_linger;
  xso->so_state = static_cast<int16_t>(so->so_state);
  xso->so_pcb = so_kaddr_handle(so->so_pcb);
  xso->xso_protocol = so->so_proto->pr_protocol;
  xso->xso_family = so->so_proto->pr_domain->dom_family;
  xso->so_qlen = so->so_qlen;
  xso->so_incqlen = so->so_incqlen;
  xso->so_qlimit = so->so_qlimit;
  xso->so_timeo = so->so_timeo;
  xso->so_error = so->so_error;
  xso->so_pgid = so->so_sigio != nullptr ? so->so_sigio->sio_id : 0;
  xso->so_oobmark = so->so_oobmark;
  sbtoxsockbuf(&so->so_snd, &xso->so_snd);
  sbtoxsockbuf(&so->so_rcv, &xso->so_rcv);
  xso->so_uid = so->so_cred->cr_uid;
}
