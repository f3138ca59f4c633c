// The two processes that accept peer connections: "if_pfe_listen" on the
// internal network's reliable record sockets (port 1020) for forwarding
// engines and routing engines, "if_pic_listen" on TCP port 6234 for
// services PICs. A new connection waits on a pending list until its first
// packet, the peer information, is all there; the peer is then made for
// the type and index it announces and the packet is left for its proxy.

#include "netpfe/pfe_peer.h"

#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet/ip_lookup.h"
#include "netinet/tcp_var.h"
#include "netrtsock/rtsock_ksync.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_usrreq.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/condvar.h"
#include "sys/domain.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/socket_user.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct socket *pfe_mgmt_bind, *pic_mgmt_socket;
struct pfe_pending_conn *if_pfe_socket_list_head, *if_pfe_tcp_socket_list_head;
struct pfe_listener_stats if_pfe_tnp_listener_stats, if_pfe_tcp_listener_stats;
struct proc *if_pfe_conn_ear, *if_pic_conn_ear;
struct pfe_listener_ctx pfe_tnp_listener_ctx = {&pfe_mgmt_bind,           &if_pfe_socket_list_head,
                                                &if_pfe_tnp_listener_stats, pfe_listener_connect,
                                                pfe_listener_open_timeout, &if_pfe_conn_ear};
struct pfe_listener_ctx pfe_tcp_listener_ctx = {&pic_mgmt_socket,          &if_pfe_tcp_socket_list_head,
                                                &if_pfe_tcp_listener_stats, pic_listener_connect,
                                                pfe_tcp_listener_open_timeout, &if_pic_conn_ear};

extern struct cv selwait;

namespace {

constexpr uint16_t kTnpPort = 1020;
constexpr uint16_t kPicPort = 6234;
constexpr int kOpenTimeoutSec = 300;
constexpr int kIpOpt109 = 109;
constexpr int kProtoIp = 0, kProtoTcp = 6;
int pfe_listener_wchan, pic_peer_listener_wchan;

bool readable(const struct socket *so) {
  return so->so_rcv.sb_cc != 0 || so->so_error != 0 || (so->so_rcv.sb_state & SS_CANTRCVMORE);
}

// Sleeps in "pfeacc" until the listening socket or a pending connection
// has something to look at, or the listening socket goes.
int listener_selwait(struct thread *td, struct pfe_listener_ctx *ctx) {
  clear_selinfo_list(td);
  set_selecting(td, true);
  struct socket *head = *ctx->lc_so;
  pfe_sb_selrecord(td, &head->so_rcv);
  bool ready = head->so_comp.tqh_first != nullptr || head->so_error != 0;
  for (struct pfe_pending_conn *pc = *ctx->lc_pending; pc != nullptr; pc = pc->ppc_next) {
    pfe_sb_selrecord(td, &pc->ppc_so->so_rcv);
    // One whose peer waits on a probe is looked at again when the probe's
    // time is up, not at once.
    ready = ready || (!pc->ppc_waiting && readable(pc->ppc_so));
  }
  int error = 0;
  mtx_lock(&sellock);
  mtx_lock_spin(&sched_lock);
  const bool still = (td->td_flags & TDF_SELECT) != 0;
  mtx_unlock_spin(&sched_lock);
  if (still && !ready) error = cv_wait_sig(&selwait, &sellock);
  clear_selinfo_list(td);
  set_selecting(td, false);
  mtx_unlock(&sellock);
  return error;
}

struct pfe_listener_ctx *ctx_of(int record_conn) {
  return record_conn ? &pfe_tnp_listener_ctx : &pfe_tcp_listener_ctx;
}

void pending_unlink(struct pfe_pending_conn **list, struct pfe_pending_conn *pc) {
  if (pc->ppc_prev != nullptr)
    pc->ppc_prev->ppc_next = pc->ppc_next;
  else
    *list = pc->ppc_next;
  if (pc->ppc_next != nullptr) pc->ppc_next->ppc_prev = pc->ppc_prev;
  pc->ppc_next = pc->ppc_prev = nullptr;
}

void pending_append(struct pfe_pending_conn **list, struct pfe_pending_conn *pc) {
  struct pfe_pending_conn **link = list;
  struct pfe_pending_conn *prev = nullptr;
  while (*link != nullptr) {
    prev = *link;
    link = &(*link)->ppc_next;
  }
  pc->ppc_prev = prev;
  pc->ppc_next = nullptr;
  *link = pc;
}

// A pending connection ends: its socket (unless a peer took it), its
// address and its open timeout go.
void pending_release(struct pfe_pending_conn **list, struct pfe_pending_conn *pc, void (*timeout_fn)(void *),
                     bool close_socket) {
  untimeout(timeout_fn, pc, pc->ppc_open_timeout);
  pending_unlink(list, pc);
  if (close_socket) {
    (void)soclose(pc->ppc_so);
    if (pc->ppc_remote != nullptr) free(pc->ppc_remote, M_SONAME);
  }
  free(pc, M_TEMP);
}

void drop_all_pending(struct pfe_listener_ctx *ctx) {
  while (*ctx->lc_pending != nullptr) pending_release(ctx->lc_pending, *ctx->lc_pending, ctx->lc_open_timeout, true);
}

// Completes the accept common to both listeners: takes the new socket off
// its listener's queue and turns keep-alive on.
int accept_common(struct socket *so, struct sockaddr **remote) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  soref(so);
  if (so->so_head != nullptr && (so->so_qstate & SQ_COMP)) {
    soqueue::of(so->so_head->so_comp).remove(so);
    so->so_head->so_qlen--;
  }
  so->so_qstate &= ~SQ_COMP;
  so->so_head = nullptr;
  so->so_options |= SO_KEEPALIVE;
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  *remote = nullptr;
  if (int error = soaccept(so, remote)) {
    kern_log(LOG_ERR, "soaccept failed when trying accept connection, err=%d\n", error);
    return error;
  }
  return 0;
}

void release(struct sockaddr **remote) {
  if (*remote != nullptr) free(*remote, M_SONAME);
  *remote = nullptr;
}

bool slave_outside_issu() { return !pfe_engine_is_master() && !pfe_in_issu_window(); }

bool may_listen() {
  return qrv_cap_p->sys_master || qrv_cap_p->sys_backup || rts_pfe_ok_to_connect();
}

// Marks the peers of one listener for closing when its socket goes.
void close_listener_peers(int record_conn, int soft) {
  for (struct pfe_peer *p : pfe_listeners) {
    if (p == nullptr || (p->peer_record_conn != 0) != (record_conn != 0)) continue;
    if (!soft) {
      p->peer_close_reason = PFE_CLOSE_SOCKET;
      kern_log(LOG_DEBUG, record_conn ? "Mark peer 0x%x for socket close, state %d\n"
                                      : "closing socket for peer 0x%x, state %d\n",
               p->peer_tnp_addr, p->peer_state);
      pfe_peer_mark_close(p);
      continue;
    }
    if (record_conn && p->peer_type == PFE_PEER_TYPE_SLAVE) continue;
    if (p->peer_state == PFE_MGMT_STATE_ONLINE || p->peer_state == PFE_MGMT_STATE_VALID) {
      kern_log(LOG_DEBUG, "Mark peer 0x%x for socket close, state %d\n", p->peer_tnp_addr, p->peer_state);
      pfe_peer_mark_socket_close(p);
    } else {
      kern_log(LOG_DEBUG, "Mark peer 0x%x for close, state %d\n", p->peer_tnp_addr, p->peer_state);
      p->peer_close_reason = PFE_CLOSE_NO_GLOBAL_MASTER;
      pfe_peer_mark_close(p);
    }
  }
}

void listener_close(int record_conn, int soft) {
  struct pfe_listener_ctx *ctx = ctx_of(record_conn);
  kern_log(LOG_INFO, "%s: listener socket %s close.\n", record_conn ? "if_pfe_close" : "if_pic_close",
           soft ? "soft" : "hard");
  if (*ctx->lc_so != nullptr) (void)soclose(*ctx->lc_so);
  *ctx->lc_so = nullptr;
  drop_all_pending(ctx);
  close_listener_peers(record_conn, soft);
}

// The listeners share the peer tables and the pending lists with the
// proxies and the open timeouts, which run under Giant.
void listener_process(int record_conn) {
  if (!debug_mpsafenet) mtx_lock(&Giant);
  struct pfe_listener_ctx *ctx = ctx_of(record_conn);
  *ctx->lc_pending = nullptr;
  struct thread *td = FIRST_THREAD_IN_PROC(curthread->td_proc);
  if (td == nullptr) panic("Unable to create pfe listener thread");
  if (record_conn) {
    if_pfe_init();
    if_pfe_msg_init();
  }
  pfe_listener_init();
  pfe_peer_init();
  for (;;) {
    if (may_listen()) {
      const int error = record_conn ? if_pfe_open() : if_pic_open();
      // A listening socket that cannot be made is tried again a second
      // later, not at once, or the listener would spin; a reset wakes it.
      if (error != 0 && error != ENOTCONN)
        (void)tsleep(record_conn ? &pfe_listener_wchan : &pic_peer_listener_wchan, PSOCK, "pfeagain", hz);
      continue;
    }
    (void)tsleep(record_conn ? &pfe_listener_wchan : &pic_peer_listener_wchan, PSOCK,
                 record_conn ? "pfenoconn" : "pic_noconn", 0);
    if (!record_conn) kern_log(LOG_DEBUG, "%s: listener process woken up\n", "if_pic_listen");
  }
}

}  // namespace

void pfe_sb_selrecord(struct thread *td, struct sockbuf *sb) {
  selrecord(td, &sb->sb_sel);
  SOCKBUF_LOCK(sb);
  sb->sb_flags |= SB_SEL;
  SOCKBUF_UNLOCK(sb);
}

// ---- the processes ----

void if_pfe_listen(void) { listener_process(1); }
void if_pic_listen(void) { listener_process(0); }

namespace {
const struct kproc_record if_pfe_conn_kp = {"if_pfe_listen", if_pfe_listen, &if_pfe_conn_ear};
const struct kproc_record if_pic_conn_kp = {"if_pic_listen", if_pic_listen, &if_pic_conn_ear};
}  // namespace
SYSINIT(if_pfe_conn, SI_SUB_KTHREAD_LATE, SI_ORDER_ANY, kproc_start, &if_pfe_conn_kp);
SYSINIT(if_pic_conn, SI_SUB_KTHREAD_LATE, SI_ORDER_ANY, kproc_start, &if_pic_conn_kp);

// ---- opening and closing ----

int pfe_listener_socket_open(int record_conn) {
  struct thread *td = curthread;
  struct socket *so = nullptr;
  if (record_conn) {
    static const char kFn[] = "if_pfe_open";
    if (int error = socreate(AF_TNP, &so, SOCK_SEQPACKET, 3, td->td_ucred, td)) {
      kern_log(LOG_ERR, "%s: socreate failed, PFE will not come up (error=%d)\n", kFn, error);
      return error;
    }
    (void)pfe_so_set_int(so, SOL_SOCKET, SO_REUSEADDR, 1);
    (void)pfe_so_set_int(so, SOL_SOCKET, SO_REUSEPORT, 1);
    struct sockaddr_tnp sa = {sizeof(sa), AF_TNP, htons(kTnpPort), 0};
    if (int error = sobind(so, reinterpret_cast<struct sockaddr *>(&sa), td)) {
      kern_log(LOG_ERR, "%s: sobind failed, PFE will not come up (error = %d)\n", kFn, error);
      (void)soclose(so);
      return error;
    }
    if (int error = solisten(so, max_peer_listeners, td)) {
      kern_log(LOG_ERR, "%s: solisten failed, PFE will not come up (error = %d)\n", kFn, error);
      (void)soclose(so);
      return error;
    }
    pfe_mgmt_bind = so;
    kern_log(LOG_INFO, "%s: listener socket opened, listening on ...\n", kFn);
    return 0;
  }
  if (int error = socreate(AF_INET, &so, SOCK_STREAM, kProtoTcp, td->td_ucred, td)) {
    kern_log(LOG_EMERG, "if_pic_open():socreate error %d , PIC will not come up\n", error);
    return error;
  }
  if (int error = pfe_so_set_int(so, kProtoIp, kIpOpt109, 1)) {
    kern_log(LOG_EMERG, "if_pic_open(): sosetopt error %d, PIC will not come up\n", error);
    (void)soclose(so);
    return error;
  }
  if (int error = pfe_so_set_int(so, SOL_SOCKET, SO_REUSEADDR, 1))
    kern_log(LOG_ERR, "%s(): sosetopt SO_REUSEADDR failed. error %d\n", "if_pic_open", error);
  if (int error = pfe_so_set_int(so, SOL_SOCKET, SO_REUSEPORT, 1))
    kern_log(LOG_ERR, "%s(): sosetopt SO_REUSEPORT failed. error %d\n", "if_pic_open", error);
  struct sockaddr_in sin = {};
  sin.sin_len = sizeof(sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kPicPort);
  if (int error = sobind(so, reinterpret_cast<struct sockaddr *>(&sin), td)) {
    kern_log(LOG_EMERG, "if_pic_open():sobind error %d, PIC will not come up\n", error);
    (void)soclose(so);
    return error;
  }
  if (int error = solisten(so, max_peer_listeners, td)) {
    kern_log(LOG_EMERG, "if_pic_open():solisten error %d, PIC will not come up\n", error);
    (void)soclose(so);
    return error;
  }
  pic_mgmt_socket = so;
  return 0;
}

int if_pfe_open(void) {
  int error = pfe_listener_socket_open(1);
  if (error == 0) error = pfe_listener_common_task(1, &pfe_tnp_listener_ctx);
  if_pfe_close(error == ENOTCONN);
  return error;
}

int if_pic_open(void) {
  int error = pfe_listener_socket_open(0);
  if (error == 0) error = pfe_listener_common_task(0, &pfe_tcp_listener_ctx);
  kern_log(LOG_ERR, "if_pic_open: error %d, closing all PIC connections\n", error);
  if_pic_close(error == ENOTCONN);
  return error;
}

void if_pfe_close(int soft) { listener_close(1, soft); }
void if_pic_close(int soft) { listener_close(0, soft); }

void if_pfe_reset(void) {
  kern_log(LOG_INFO, "%s: closing listener socket\n", "if_pfe_reset");
  if (pfe_mgmt_bind != nullptr) {
    selwakeup(&pfe_mgmt_bind->so_rcv.sb_sel);  // the accept loop sees it gone
    (void)soclose(pfe_mgmt_bind);
  }
  pfe_mgmt_bind = nullptr;
  wakeup(&pfe_listener_wchan);
}

void if_pic_reset(void) {
  kern_log(LOG_INFO, "%s: closing listener socket\n", "if_pic_reset");
  if (pic_mgmt_socket != nullptr) {
    selwakeup(&pic_mgmt_socket->so_rcv.sb_sel);
    (void)soclose(pic_mgmt_socket);
  }
  pic_mgmt_socket = nullptr;
  kern_log(LOG_DEBUG, "%s: waking up the listener process\n", "if_pic_reset");
  wakeup(&pic_peer_listener_wchan);
}

// ---- the accept loop ----

int pfe_listener_common_task(int record_conn, struct pfe_listener_ctx *ctx) {
  struct thread *td = curthread;
  for (;;) {
    struct socket *head = *ctx->lc_so;
    if (head == nullptr) return ENOTCONN;
    if (head->so_comp.tqh_first == nullptr && head->so_error == 0) {
      if (head->so_rcv.sb_state & SS_CANTRCVMORE) return ECONNABORTED;
      const int error = listener_selwait(td, ctx);
      if (*ctx->lc_so == nullptr) return ENOTCONN;
      if (error != 0) return error;
    }
    if (int error = pfe_listener_pass(record_conn, ctx)) return error;
  }
}

int pfe_listener_pass(int record_conn, struct pfe_listener_ctx *ctx) {
  struct socket *head = *ctx->lc_so;
  if (head == nullptr) return ENOTCONN;
  if (head->so_error != 0) {
    kern_log(LOG_ERR, "error when listening for new connections, err=%d\n", head->so_error);
    return head->so_error;
  }
  while (struct socket *so = soqueue::of(head->so_comp).first()) {
    struct sockaddr *remote = nullptr;
    uint32_t addr = 0;
    if (int error = ctx->lc_connect(so, &remote, &addr)) {
      (void)error;
      (void)soclose(so);
      ctx->lc_stats->pls_errors++;
      continue;
    }
    pfe_listener_monitor(curthread, so, remote, addr, record_conn, ctx->lc_pending, ctx->lc_open_timeout);
  }
  for (struct pfe_pending_conn *pc = *ctx->lc_pending, *next; pc != nullptr; pc = next) {
    next = pc->ppc_next;
    struct pfe_peer *peer = nullptr;
    int error = if_pfe_peek_peer_info(pc, record_conn, ctx->lc_stats, &peer);
    if (error == EAGAIN) {
      error = if_pfe_peek_peer_info(pc, record_conn, ctx->lc_stats, &peer);
      if (error == 0 && peer == nullptr) continue;  // the next wait watches it again
    }
    if (error != 0) {
      pending_release(ctx->lc_pending, pc, ctx->lc_open_timeout, true);
      continue;
    }
    if (peer != nullptr) pending_release(ctx->lc_pending, pc, ctx->lc_open_timeout, false);
  }
  return 0;
}

int pfe_listener_connect(struct socket *so, struct sockaddr **remote, uint32_t *addr) {
  static const char kFn[] = "pfe_listener_connect";
  if (int error = accept_common(so, remote)) return error;
  *addr = sotcb(so)->tcb_faddr.stnp_addr;
  if (slave_outside_issu()) {
    kern_log(LOG_WARNING, "%s: connect from tnp 0x%x: connection on slave while not in issu window\n", kFn, *addr);
    release(remote);
    return ECONNREFUSED;
  }
  if (tnp_neighbor_lookup(*addr, nullptr) == nullptr) {
    release(remote);
    kern_log(LOG_ERR, "if_pfe: tnp_lookup failed, dst_addr=0x%x, error=%d\n", *addr, EHOSTUNREACH);
    return EHOSTUNREACH;
  }
  kern_log(LOG_INFO, "%s: conn established: tnpaddr=0x%x\n", kFn, *addr);
  return 0;
}

// A services PIC sits on the internal network: its address must be reached
// through a unit of an internal link, in the table the connection's
// replies are routed by (an internal unit's connection lives in that
// unit's table, not in the default one).
int pic_addr_is_internal(uint32_t addr_net, const struct socket *so) {
  const bool inet = so != nullptr && so->so_proto != nullptr && so->so_proto->pr_domain != nullptr &&
                    so->so_proto->pr_domain->dom_family == AF_INET;
  const auto *inp = inet ? static_cast<const struct inpcb *>(so->so_pcb) : nullptr;
  struct rtb *rtb = in_rtb_lookup(AF_INET, inp, 0, IN_RTB_NO_ID, 0);
  if (rtb == nullptr) return 0;
  struct in_addr a = {addr_net};
  struct rtentry *rt = in_src_rtlookup(IP_RTM_LONGEST4, a, 0, rtb, 0);
  if (rt == nullptr || rt->rt_nh == nullptr) return 0;
  ifl_t *ifl = ifl_lookup_index(rt->rt_nh->rnh_ifl_index);
  return ifl != nullptr && ifl->ifl_dev != nullptr && is_internal_link(ifl->ifl_dev);
}

int pic_listener_connect(struct socket *so, struct sockaddr **remote, uint32_t *addr) {
  static const char kFn[] = "pic_listener_connect";
  if (int error = accept_common(so, remote)) return error;
  const auto *sin = reinterpret_cast<const struct sockaddr_in *>(*remote);
  *addr = sin != nullptr ? sin->sin_addr.s_addr : 0;
  if (slave_outside_issu()) {
    kern_log(LOG_WARNING, "%s: connect from ip 0x%08x: connection on slave while not in issu window\n", kFn,
             ntohl(*addr));
    release(remote);
    return ECONNREFUSED;
  }
  if (!pic_addr_is_internal(*addr, so)) {
    kern_log(LOG_WARNING, "%s: connect from ip 0x%08x: not an internal address\n", kFn, ntohl(*addr));
    release(remote);
    return ECONNREFUSED;
  }
  kern_log(LOG_WARNING, "%s: conn established: mgmt addr=0x%x,", kFn, ntohl(*addr));
  return 0;
}

void pfe_listener_monitor(struct thread *td, struct socket *so, struct sockaddr *remote, uint32_t addr,
                          int record_conn, struct pfe_pending_conn **list, void (*open_timeout)(void *)) {
  (void)record_conn;
  auto *pc = static_cast<struct pfe_pending_conn *>(malloc(sizeof(struct pfe_pending_conn), M_TEMP,
                                                           M_NOWAIT | M_ZERO));
  if (pc == nullptr) {
    kern_log(LOG_ERR, "%s: Unable to allocate memory\n", "pfe_listener_monitor");
    (void)soclose(so);
    if (remote != nullptr) free(remote, M_SONAME);
    return;
  }
  pc->ppc_so = so;
  pc->ppc_remote = remote;
  pc->ppc_addr = addr;
  callout_handle_init(&pc->ppc_open_timeout);
  pending_append(list, pc);
  (void)td;  // the accept loop's wait watches every pending socket
  pfe_listener_set_open_timeout(pc, open_timeout);
}

void pfe_listener_set_open_timeout(struct pfe_pending_conn *pc, void (*routine)(void *)) {
  pc->ppc_open_timeout = timeout(routine, pc, hz * kOpenTimeoutSec);
}

namespace {
void open_timeout(struct pfe_listener_ctx *ctx, struct pfe_pending_conn *pc, const char *fn) {
  pending_unlink(ctx->lc_pending, pc);
  (void)soclose(pc->ppc_so);
  if (pc->ppc_remote != nullptr) free(pc->ppc_remote, M_SONAME);
  ctx->lc_stats->pls_errors++;
  free(pc, M_TEMP);
  kern_log(LOG_ERR, "%s: Peer info msg not received\n", fn);
}
}  // namespace

void pfe_listener_open_timeout(void *arg) {
  open_timeout(&pfe_tnp_listener_ctx, static_cast<struct pfe_pending_conn *>(arg), "pfe_listener_open_timeout");
}

void pfe_tcp_listener_open_timeout(void *arg) {
  open_timeout(&pfe_tcp_listener_ctx, static_cast<struct pfe_pending_conn *>(arg),
               "pfe_tcp_listener_open_timeout");
}

// ---- making the peer ----

namespace {
// Probes a second connection sends the first, one a second; unanswered,
// the first is taken for gone.
constexpr int kStaleProbes = 3;

// The listener's next pass looks at the connections waiting on a probe.
void probe_wake(void *) {
  if (pic_mgmt_socket != nullptr) selwakeup(&pic_mgmt_socket->so_rcv.sb_sel);
}

int probe_again(struct pfe_peer *old) {
  old->peer_probe_tick = ticks;
  (void)timeout(probe_wake, nullptr, hz);
  return EINPROGRESS;
}
}  // namespace

// A second connection for a live type and index replaces the first only
// once the first has stopped answering, so that no host can evict a card
// by connecting in its name. A card that restarted without closing its old
// connection must not wait for the keep-alive to give up (hours): the old
// connection is probed at once and replaced when it answers none of the
// probes (a restarted card's reset ends it sooner).
int pfe_tcp_listener_stale_peer_blocks(const struct pfe_msg_peer_info_rec *info) {
  struct pfe_peer **e = pfe_listener_find_by_type(info->pi_type, info->pi_index);
  if (e == nullptr) return 0;
  struct pfe_peer *old = *e;
  struct socket *so = old->peer_so;
  const bool failed = so == nullptr || so->so_error != 0 || (so->so_rcv.sb_state & SS_CANTRCVMORE) ||
                      !(so->so_state & SS_ISCONNECTED);
  if (failed || old->peer_state == PFE_MGMT_STATE_CLOSED || old->peer_state == PFE_MGMT_STATE_VALID) {
    old->peer_probes = 0;
    return 0;
  }
  if (old->peer_probes == 0) {
    // A connection that cannot be probed keeps its place.
    if (tcp_probe_now(so, &old->peer_probe_mark) != 0) return EBUSY;
    old->peer_probes = 1;
    return probe_again(old);
  }
  if (tcp_heard_since(so, old->peer_probe_mark)) {
    old->peer_probes = 0;
    return EBUSY;
  }
  if (ticks - old->peer_probe_tick < hz) return EINPROGRESS;
  if (old->peer_probes < kStaleProbes) {
    uint32_t later;
    (void)tcp_probe_now(so, &later);  // the first probe's mark stands for all
    old->peer_probes++;
    return probe_again(old);
  }
  kern_log(LOG_WARNING, "%s: type %u index %u: the old connection answers no probe, replaced\n",
           "pfe_listener_expand", info->pi_type, info->pi_index);
  old->peer_probes = 0;
  return 0;
}

void pfe_tcp_listener_cleanup_stale_peer(const struct pfe_msg_peer_info_rec *info) {
  struct pfe_peer **e = pfe_listener_find_by_type(info->pi_type, info->pi_index);
  if (e == nullptr) return;
  struct pfe_peer *old = *e;
  if (old->peer_state == PFE_MGMT_STATE_VALID) {
    pic_peer_socket_close(old);
  } else if (old->peer_state != PFE_MGMT_STATE_CLOSED) {
    pfe_peer_close(old, PFE_CLOSE_EXISTS);
  }
}

void pfe_tcp_listener_expand(struct pfe_peer *peer) {
  struct socket *so = peer->peer_so;
  struct linger l = {1, 0};
  struct sockopt sopt = {SOPT_SET, SOL_SOCKET, SO_LINGER, &l, sizeof(l), nullptr};
  (void)sosetopt(so, &sopt);
  (void)pfe_so_set_int(so, SOL_SOCKET, SO_SNDBUF, 131072);
}

int pfe_listener_expand(struct socket *so, const struct pfe_msg_peer_info_rec *info, uint32_t addr, int record_conn,
                        struct sockaddr *remote, struct pfe_peer **peer_out) {
  static const char kFn[] = "pfe_listener_expand";
  *peer_out = nullptr;
  if (!record_conn) {
    const int stale = pfe_tcp_listener_stale_peer_blocks(info);
    if (stale == EINPROGRESS) return EINPROGRESS;  // the old connection's probe decides
    if (stale != 0) {
      kern_log(LOG_WARNING, "%s: connect from addr 0x%x: type %u index %u already connected\n", kFn, addr,
               info->pi_type, info->pi_index);
      return EBUSY;
    }
    pfe_tcp_listener_cleanup_stale_peer(info);
  }
  struct pfe_peer *peer = pfe_peer_alloc(so, info->pi_type, info->pi_index, addr, record_conn);
  if (peer == nullptr) {
    kern_log(LOG_ERR, "%s: connect from addr 0x%x: too many open connections\n", kFn, addr);
    return EAGAIN;
  }
  peer->peer_type = info->pi_type;
  peer->peer_index = info->pi_index;
  peer->peer_remote = remote;
  if (!pfe_engine_is_master() && pfe_in_issu_window()) peer->peer_issu = 1;
  if (!record_conn) pfe_tcp_listener_expand(peer);
  *peer_out = peer;
  return 0;
}
