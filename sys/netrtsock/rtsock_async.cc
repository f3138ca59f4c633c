// Asynchronous interface-state mode of routing sockets. A daemon whose
// socket is in this mode does not receive reporter messages: it reads the
// replicated state through its own client of the interface-state chain,
// one object message per receive, built when it reads. Subscriptions of
// the socket become the client's interests; the socket is readable while
// the client has records waiting.

#include "netrtsock/rtsock_async.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "idl/rts_idl.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sysconf.h"
#include "netvpls/stp_idx.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t kKeepBits = ~((1ull << 49) - 1);  // bits 49-63 survive leaving the mode
constexpr uint64_t kUnsupportedKinds = (1ull << 36) | (1ull << 37);
constexpr uint64_t kBit63 = 1ull << 63;

const char *proc_name() {
  struct thread *td = curthread;
  return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_comm : "";
}

uint64_t interests_of(uint64_t kinds) {
  uint64_t out = 0;
  rts_ifstate_interests_init(static_cast<uint32_t>(kinds), static_cast<uint32_t>(kinds >> 32), &out);
  return out;
}

int setflags(struct rtcb *rp, uint64_t v) {
  return rts_setflags(rp, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
}

void rts_ifstate_wakeup(struct rts_ifcl **owner) {
  struct rtcb *rp = rtcb_of_owner(owner);
  if (rp->rtcb_socket != nullptr) sorwakeup(rp->rtcb_socket);
}

// The spanning-tree layer learns which socket is the L2 control daemon's
// and forgets a closing client's pending epochs.
void rts_ifstate_handle_client_open(struct rts_ifcl **owner, uint64_t *interests) {
  stp_handle_client_open(owner, interests);
}
void rts_ifstate_handle_client_close(struct rts_ifcl **owner) { stp_handle_client_close(owner); }

void rtsock_client_type_init(void *) {
  rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
}
SYSINIT(rtsock_client_type, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rtsock_client_type_init, nullptr);

// Stamps and appends one built message; the chain is taken over.
int append_stamped(struct mbuf *m, struct rts_ifstate *ifs, struct rtcb *rp, uint32_t sender) {
  auto *h = mtod(m, struct rts_hdr_legacy *);
  h->rtm_seq = ++rp->rtcb_seq;
  if (rts_ifstate_is_private(&ifs->rts_ifs_ident)) h->rtm_flags |= RTM_F_PRIVATE;
  h->rtm_sender = sender;
  return rts_sockappendmsg_non_idl(m, nullptr, rp);
}

uint32_t sender_for(struct rts_ifstate *ifs, const struct rtcb *rp) {
  const ifs_ident &id = ifs->rts_ifs_ident;
  return id.pid != 0 && static_cast<int32_t>(id.pid) == rp->rtcb_pid ? 0 : id.rtsid;
}

// The trace message that follows an object message on a tracing socket.
void append_trace(int op, struct rts_ifstate *ifs, struct rtcb *rp, uint32_t sender) {
  if (!(rp->rtcb_async & RTS_ASYNC_TRACE) || ifs == nullptr) return;
  struct mbuf *list = nullptr;
  if (rts_ifstrace(op, &ifs->rts_ifs_ident, &list) != -1 || list == nullptr) return;
  list->m_nextpkt = nullptr;
  if (rts_input_checkspace(rp, list->m_pkthdr.len) != 0) {
    m_freem(list);
    return;
  }
  (void)append_stamped(list, ifs, rp, sender);
}

}  // namespace

const struct rts_ifstate_client_methods rtsock_client_methods = {
    rts_ifstate_wakeup, rts_ifstate_handle_client_open, rts_ifstate_handle_client_close};

// ---- options ----

int rts_setasyncflags(struct rtcb *rp, uint32_t lo, uint32_t hi, uint32_t mode) {
  uint64_t value = (static_cast<uint64_t>(hi) << 32) | lo;
  uint64_t old = rp->rtcb_flags;
  bool in_mode = rp->rtcb_async & RTS_ASYNC_IFSTATE;
  if (in_mode && value == old) return 0;
  uint64_t added = (in_mode ? value & ~old : value) & RTCB_F_KINDS;
  if (added & kUnsupportedKinds) {
    kern_log(LOG_ERR, "setsockopt() failed (%s): Unsupported ifstate ROUTE_FLAGS flags=0x%llx", proc_name(),
             (unsigned long long)value);
    return EINVAL;
  }
  uint64_t removed = in_mode ? old & ~value & RTCB_F_KINDS : 0;
  uint64_t more = interests_of(added);
  // Security associations carry keys: an unprivileged client never reads them.
  if ((old & RTCB_F_PRIV) == 0) more &= ~(1ull << 23);
  if (rp->rtcb_client == nullptr) {
    int error = rts_ifstate_client_open(&rp->rtcb_client, IFSTATE_CLIENT_USER_DAEMON, more,
                                        (mode & RTS_ASYNC_NODEL) != 0, (mode & RTS_ASYNC_NEED_RESYNC) != 0, 0,
                                        proc_name());
    if (error != 0) return error;
  } else {
    rts_ifstate_set_interesting(rp->rtcb_client, more);
  }
  if (removed != 0) {
    if (removed == (old & RTCB_F_KINDS) && added == 0)
      rts_ifstate_client_close(rp->rtcb_client);
    else
      rts_ifstate_del_interesting(rp->rtcb_client, interests_of(removed) & ~interests_of(value & RTCB_F_KINDS));
  }
  rp->rtcb_flags = (value & ~kBit63) | (old & kBit63);
  return 0;
}

int rts_setasyncmode(struct rtcb *rp, uint32_t flags) {
  uint32_t was = rp->rtcb_async;
  if (flags == was) return 0;
  struct socket *so = rp->rtcb_socket;
  if (flags == 0) {
    rp->rtcb_async = 0;
    uint64_t kinds = rp->rtcb_flags & RTCB_F_KINDS;
    if (kinds != 0) {
      uint64_t all = rp->rtcb_flags;
      rp->rtcb_flags &= kKeepBits;
      (void)setflags(rp, all);  // back on the reporter lists
    }
    if (rp->rtcb_client != nullptr) rts_ifstate_client_close(rp->rtcb_client);
    if (so != nullptr) so->so_options &= ~SO_RTS_ASYNC;
    return 0;
  }
  if (!(flags & RTS_ASYNC_IFSTATE)) {
    kern_log(LOG_ERR,
             "setsockopt(ROUTE_ASYNC_MODE) failed (%s): RTS_ASYNC_IFSTATE must be set in order for other flags to "
             "be set, flags = 0x%x\n",
             proc_name(), flags);
    return EINVAL;
  }
  bool had_client = rp->rtcb_client != nullptr;
  if (had_client) {
    if ((flags ^ was) & RTS_ASYNC_NODEL) rts_ifstate_client_suppress_del(rp->rtcb_client, (flags & RTS_ASYNC_NODEL) != 0);
  } else if ((rp->rtcb_flags & RTCB_F_KINDS) != 0 && !(was & RTS_ASYNC_IFSTATE)) {
    uint64_t subs = rp->rtcb_flags;
    int error = rts_setasyncflags(rp, static_cast<uint32_t>(subs), static_cast<uint32_t>(subs >> 32), flags);
    if (error != 0) return error;
    (void)setflags(rp, subs & ~RTCB_F_KINDS);  // off every reporter list
    rp->rtcb_flags = subs;
  }
  if ((flags ^ was) & RTS_ASYNC_TRACE)
    kern_log(LOG_INFO, "setsockopt(RTS_ASYNC_TRACE): Ifstate tracing option changed from %s to %s\n",
             (was & RTS_ASYNC_TRACE) ? "on" : "off", (flags & RTS_ASYNC_TRACE) ? "on" : "off");
  if (had_client && ((flags ^ was) & RTS_ASYNC_NEED_RESYNC))
    kern_log(LOG_DEBUG, "setsockopt(RTS_ASYNC_NEED_RESYNC) ignored (%s): client already active\n", proc_name());
  if (so != nullptr) so->so_options |= SO_RTS_ASYNC;
  rp->rtcb_async = flags;
  return 0;
}

// ---- delivery ----

int rts_inputifstate(struct mbuf *m, struct rts_ifstate *ifs, struct rtcb *rp) {
  auto *h = mtod(m, struct rts_hdr_legacy *);
  h->rtm_magic = 0;
  rts_noncontig_check("rts_inputifstate", m);
  if (rts_input_checkspace(rp, m->m_pkthdr.len) != 0) {
    m_freem(m);
    return ENOBUFS;  // the record stays pending; no sequence number is taken
  }
  uint32_t sender = ifs != nullptr ? sender_for(ifs, rp) : 0;
  int op = h->rtm_op;
  if (ifs != nullptr) {
    int error = append_stamped(m, ifs, rp, sender);
    if (error != 0) return error;
  } else {
    h->rtm_seq = ++rp->rtcb_seq;
    int error = rts_sockappendmsg_non_idl(m, nullptr, rp);
    if (error != 0) return error;
  }
  append_trace(op, ifs, rp, sender);
  return 0;
}

int rts_ifstate_deliver(struct mbuf *list, struct rts_ifstate *ifs, struct rts_ifcl **owner, int error) {
  if (error != 0) {
    if (list != nullptr) rtsm_mbuf_free(list);
    return error;
  }
  if (list == nullptr) return -1;
  return rts_inputifstate_idl(list, ifs, rtcb_of_owner(owner));
}

int rts_inputifstate_idl(struct mbuf *list, struct rts_ifstate *ifs, struct rtcb *rp) {
  struct rts_msg msg;
  rtsm_msg(list, &msg);
  auto *hdr = mtod(list, struct rts_hdr *);
  uint32_t sender = sender_for(ifs, rp);
  if (rts_ifstate_is_private(&ifs->rts_ifs_ident)) hdr->flags |= RTM_F_PRIVATE;
  hdr->sender = sender;
  int op = hdr->op;
  // The sequence number is taken first: a message that does not fit is
  // dropped and leaves its gap.
  rp->rtcb_seq++;
  (void)rts_sockappendmsg(&msg, 1, rp);
  rtsm_mbuf_free(list);
  append_trace(op, ifs, rp, sender);
  return 0;
}

int rts_send_ifscli_msg(int op, struct rtcb *rp, struct rts_ifcl *client, int flag) {
  if (flag != 0) return EINVAL;
  int len = rts_ifsclimlen(client);
  struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  auto *buf = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT));
  if (buf == nullptr) {
    m_freem(m);
    return ENOBUFS;
  }
  int ret_len = rts_ifsclimput(op, 0, client, 1, buf);
  if (ret_len != len) panic("rts_ifsclimput length mismatch len=%d ret_len=%d", len, ret_len);
  m_copyback(m, 0, len, buf);
  free(buf, M_TEMP);
  return rts_inputifstate(m, nullptr, rp);
}

int rts_async_fill(struct rtcb *rp) {
  struct rts_ifcl *cl = rp->rtcb_client;
  if (cl == nullptr) return 0;
  for (;;) {
    if (rp->rtcb_async & RTS_ASYNC_END_PENDING) break;
    struct rts_ifstate *ifs = rts_ifstate_get_next(cl);
    if (ifs == nullptr) break;
    int r = rts_ifstate_asyncmsg(rp, ifs, cl);
    if (r == 0) {
      rts_ifstate_dispose(ifs, cl);
      return 0;
    }
    // No room in the buffer, or no message memory now: the record waits
    // for the next read.
    if (r == ENOBUFS) return 0;
    // A message its builder cannot make now will not be made by the next
    // read either: the record is skipped, so that those behind it still
    // reach the reader.
    if (r > 0)
      kern_log(LOG_ERR, "%s: message of object type %d not built (error %d), skipped\n", "rts_async_fill",
               ifs->rts_ifs_ident.type, r);
    rts_ifstate_dispose(ifs, cl);
  }
  if (rp->rtcb_async & RTS_ASYNC_END_REPORT)
    rp->rtcb_async = (rp->rtcb_async & ~RTS_ASYNC_END_REPORT) | RTS_ASYNC_END_PENDING;
  if (rp->rtcb_async & RTS_ASYNC_END_PENDING) {
    int error = rts_send_ifscli_msg(IFS_MSG_CHG, rp, cl, 0);
    rp->rtcb_async &= ~RTS_ASYNC_END_PENDING;
    return error;
  }
  return 0;
}

// The socket layer's receive sleeps until data is in the buffer, but a
// client's records reach the buffer only when a read builds them: a
// blocking reader that found nothing waits here for a record instead, and
// builds it once woken.
int rts_async_receive_wait(struct socket *so, struct rtcb *rp, int nonblocking) {
  for (;;) {
    int error = rts_async_fill(rp);
    if (error != 0) return error;
    if (so->so_rcv.sb_cc != 0 || nonblocking || rp->rtcb_client == nullptr) return 0;
    // Records wait that could not be built now (no memory): the socket
    // layer's own wait takes over.
    if (rts_ifstate_cursor_of(rp) != nullptr) return 0;
    SOCKBUF_LOCK(&so->so_rcv);
    if (so->so_error == 0 && !(so->so_rcv.sb_state & SS_CANTRCVMORE) && so->so_rcv.sb_cc == 0 &&
        rts_ifstate_cursor_of(rp) == nullptr && !(rp->rtcb_async & (RTS_ASYNC_END_REPORT | RTS_ASYNC_END_PENDING)))
      error = sbwait(&so->so_rcv);
    else
      error = -1;
    SOCKBUF_UNLOCK(&so->so_rcv);
    if (error == -1) return 0;
    if (error != 0) return error;
  }
}

int rts_usr_receive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0,
                    struct mbuf **controlp, int *flagsp) {
  auto *rp = static_cast<struct rtcb *>(so->so_pcb);
  if (rp != nullptr && (so->so_options & SO_RTS_ASYNC) && rp->rtcb_client != nullptr && so->so_rcv.sb_cc == 0) {
    int nonblocking = (so->so_state & SS_NBIO) || (flagsp != nullptr && (*flagsp & MSG_DONTWAIT));
    int error = rts_async_receive_wait(so, rp, nonblocking);
    if (error != 0) return error;
  }
  return soreceive(so, psa, uio, mp0, controlp, flagsp);
}

int rts_async_readable(struct socket *so) {
  auto *rp = static_cast<struct rtcb *>(so->so_pcb);
  if (rp == nullptr || !(so->so_options & SO_RTS_ASYNC)) return 0;
  if (so->so_error != 0 || (so->so_rcv.sb_state & SS_CANTRCVMORE)) return 0;
  if (so->so_rcv.sb_cc >= static_cast<u_int>(so->so_rcv.sb_lowat)) return 0;
  if (rts_ifstate_cursor_of(rp) != nullptr || (rp->rtcb_async & RTS_ASYNC_END_PENDING)) return 1;
  if (rp->rtcb_async & RTS_ASYNC_END_REPORT) {
    rp->rtcb_async = (rp->rtcb_async & ~RTS_ASYNC_END_REPORT) | RTS_ASYNC_END_PENDING;
    return 1;
  }
  return 0;
}

int rts_usr_poll(struct socket *so, int events, struct ucred *cred, struct thread *td) {
  int revents = sopoll(so, events, cred, td);
  if ((events & (POLLIN | POLLRDNORM)) && rts_async_readable(so)) revents |= events & (POLLIN | POLLRDNORM);
  return revents;
}
