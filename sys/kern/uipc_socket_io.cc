// The generic data paths between a socket's callers and its protocol:
// sosend copies data into mbuf chains sized to the send buffer's free space
// and hands them to the protocol, marked with the socket's output queue and
// loss priority; soreceive takes records from the receive buffer with their
// addresses and control messages, honouring out-of-band marks and peeking,
// and can hand mbufs to in-kernel callers instead of copying.
//
// The buffer mutex is dropped around copies, protocol calls and waits; the
// buffer's long-term lock keeps other senders or receivers out meanwhile.

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// Packet marks read by the forwarding-engine output path.
constexpr uint32_t kOutputQueueShift = 4;
constexpr uint32_t kOutputQueueMask = 0x7u << kOutputQueueShift;
constexpr uint32_t kLossPriority = 0x200;

// Extra send space allowed for out-of-band data.
constexpr long kOobSlack = 1024;

long min3(long a, long b, long c) {
  long m = a < b ? a : b;
  return m < c ? m : c;
}

void count_message(struct thread *td, bool sent) {
  if (td == nullptr || td->td_proc == nullptr || td->td_proc->p_stats == nullptr) return;
  struct rusage &ru = td->td_proc->p_stats->p_ru;
  if (sent)
    ru.ru_msgsnd++;
  else
    ru.ru_msgrcv++;
}

void mark_packet(struct socket *so, struct mbuf *top) {
  top->m_flags = (top->m_flags & ~kOutputQueueMask) |
                 ((static_cast<uint32_t>(so->so_output_queue) << kOutputQueueShift) & kOutputQueueMask);
  if (so->so_snd.sb_flags & SB_PLP) top->m_flags |= kLossPriority;
}

// One mbuf of a chain being built from a uio: a cluster for large
// residuals, else a header mbuf first and plain ones after. Its usable
// length is returned in *lenp.
struct mbuf *sosend_mbuf(bool first, bool atomic, long resid, long space, long *lenp) {
  struct mbuf *m;
  if (resid >= MCLMIN) {
    m = first ? m_getclust(M_WAITOK, MT_SOSEND, M_PKTHDR) : m_getclust(M_WAITOK, MT_DATA, 0);
    *lenp = min3(MCLSIZE, resid, space);
  } else if (first) {
    m = m_gethead(M_WAITOK, MT_SOSEND);
    *lenp = min3(MHDRLEN, resid, space);
    // Room for protocol headers in front of a short datagram.
    if (m != nullptr && atomic && *lenp < MHDRLEN) m->m_data += (MHDRLEN - *lenp) & ~3L;
  } else {
    m = m_getone(M_WAITOK, MT_SOSEND);
    *lenp = min3(MLEN, resid, space);
  }
  if (m != nullptr && first) {
    m->m_pkthdr.len = 0;
    m->m_pkthdr.rcvif = null_ifl_idx;
  }
  return m;
}

// Copies up to `space` bytes of the uio into a new chain: one mbuf for a
// stream, as many as fit for an atomic send.
int sosend_copyin(struct uio *uio, bool atomic, int flags, long *space, long *resid, struct mbuf **topp) {
  struct mbuf **mp = topp;
  struct mbuf *top = nullptr;
  do {
    long len;
    struct mbuf *m = sosend_mbuf(top == nullptr, atomic, *resid, *space, &len);
    if (m == nullptr) return ENOBUFS;
    *space -= len;
    int error = uiomove(mtod(m, void *), static_cast<int>(len), uio);
    *resid = uio->remaining;
    m->m_len = static_cast<int32_t>(len);
    *mp = m;
    if (top == nullptr) top = m;
    top->m_pkthdr.len += static_cast<int32_t>(len);
    if (error != 0) return error;
    mp = &m->m_next;
    if (*resid <= 0) {
      if (flags & MSG_EOR) top->m_flags |= M_EOR;
      break;
    }
  } while (*space > 0 && atomic);
  return 0;
}

}  // namespace

extern "C" int sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
                      struct mbuf *control, int flags, struct thread *td) {
  struct protosw *pr = so->so_proto;
  struct sockbuf *sb = &so->so_snd;
  bool atomic = (pr->pr_flags & PR_ATOMIC) || top != nullptr;
  long resid = uio != nullptr ? uio->remaining : top->m_pkthdr.len;
  int error = 0;
  long space = 0;
  if (resid < 0 || (so->so_type == SOCK_STREAM && (flags & MSG_EOR))) {
    error = EINVAL;
    goto out;
  }
  {
    bool dontroute = (flags & MSG_DONTROUTE) && (so->so_options & SO_DONTROUTE) == 0 && atomic;
    count_message(td, true);
    long clen = control != nullptr ? control->m_len : 0;

    SOCKBUF_LOCK(sb);
  restart:
    error = sblock(sb, (flags & MSG_DONTWAIT) ? M_NOWAIT : M_WAITOK);
    if (error != 0) goto out_locked;
    do {
      if (sb->sb_state & SS_CANTSENDMORE) {
        error = EPIPE;
        goto release;
      }
      if (so->so_error != 0) {
        error = so->so_error;
        so->so_error = 0;
        goto release;
      }
      if ((so->so_state & SS_ISCONNECTED) == 0) {
        if ((pr->pr_flags & PR_CONNREQUIRED) && (pr->pr_flags & PR_IMPLOPCL) == 0) {
          // A control-only send may go ahead, for protocols that pass rights
          // while connecting.
          if ((so->so_state & SS_ISCONFIRMING) == 0 && !(resid == 0 && clen != 0)) {
            error = ENOTCONN;
            goto release;
          }
        } else if (addr == nullptr) {
          error = (pr->pr_flags & PR_CONNREQUIRED) ? ENOTCONN : EDESTADDRREQ;
          goto release;
        }
      }
      space = sbspace(sb);
      if (flags & MSG_OOB) space += kOobSlack;
      if ((atomic && resid > static_cast<long>(sb->sb_hiwat)) || clen > static_cast<long>(sb->sb_hiwat)) {
        error = EMSGSIZE;
        goto release;
      }
      if (space < resid + clen && uio != nullptr &&
          (atomic || space < sb->sb_lowat || space == 0 || space < clen)) {
        if ((so->so_state & SS_NBIO) || (flags & (MSG_NBIO | MSG_DONTWAIT))) {
          error = EWOULDBLOCK;
          goto release;
        }
        sbunlock(sb);
        error = sbwait(sb);
        if (error != 0) goto out_locked;
        goto restart;
      }
      SOCKBUF_UNLOCK(sb);
      space -= clen;
      do {
        if (uio == nullptr) {
          resid = 0;
          if (flags & MSG_EOR) top->m_flags |= M_EOR;
        } else {
          error = sosend_copyin(uio, atomic, flags, &space, &resid, &top);
          if (error != 0) goto release_unlocked;
        }
        if (dontroute) {
          SOCK_LOCK(so);
          so->so_options |= SO_DONTROUTE;
          SOCK_UNLOCK(so);
        }
        mark_packet(so, top);
        if (sb->sb_state & SS_CANTSENDMORE) kern_log(LOG_ERR, "sosend(): SS_CANTSENDMORE unexpectedly set\n");
        int prus = 0;
        if (flags & MSG_OOB)
          prus = PRUS_OOB;
        else if ((flags & MSG_EOF) && (pr->pr_flags & PR_IMPLOPCL) && resid <= 0)
          prus = PRUS_EOF;
        else if (resid > 0 && space > 0)
          prus = PRUS_MORETOCOME;
        // The protocol takes both chains, whatever it returns.
        error = pr->pr_usrreqs->pru_send(so, prus, top, addr, control, td);
        if (dontroute) {
          SOCK_LOCK(so);
          so->so_options &= ~uint32_t{SO_DONTROUTE};
          SOCK_UNLOCK(so);
        }
        clen = 0;
        control = nullptr;
        top = nullptr;
        if (error != 0) goto release_unlocked;
      } while (resid > 0 && space > 0);
      SOCKBUF_LOCK(sb);
    } while (resid > 0);
    goto release;
  }

release_unlocked:
  SOCKBUF_LOCK(sb);
release:
  sbunlock(sb);
out_locked:
  SOCKBUF_UNLOCK(sb);
out:
  if (top != nullptr) m_freem(top);
  if (control != nullptr) m_freem(control);
  return error;
}

extern "C" int soreceive_rcvoob(struct socket *so, struct uio *uio, int flags) {
  struct mbuf *m = m_getone(M_WAITOK, MT_SORCVOOB);
  if (m == nullptr) return ENOBUFS;
  int error = so->so_proto->pr_usrreqs->pru_rcvoob(so, m, flags & MSG_PEEK);
  if (error == 0) {
    do {
      int len = uio->remaining < m->m_len ? uio->remaining : m->m_len;
      error = uiomove(mtod(m, void *), len, uio);
      m = m_freeone(m);
    } while (uio->remaining > 0 && error == 0 && m != nullptr);
  }
  if (m != nullptr) m_freem(m);
  return error;
}

namespace {

bool must_wait(const struct socket *so, const struct mbuf *m, const struct uio *uio, int flags) {
  const struct sockbuf *sb = &so->so_rcv;
  if (m == nullptr) return true;
  if (flags & MSG_DONTWAIT) return false;
  auto resid = static_cast<u_int>(uio->remaining);
  return sb->sb_cc < resid &&
         (sb->sb_cc < static_cast<u_int>(sb->sb_lowat) || ((flags & MSG_WAITALL) && resid <= sb->sb_hiwat)) &&
         m->m_nextpkt == nullptr && (so->so_proto->pr_flags & PR_ATOMIC) == 0;
}

// A record the caller may take at once although it is short: it holds
// out-of-band data or ends.
bool record_ready(const struct mbuf *m) {
  for (; m != nullptr; m = m->m_next)
    if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR)) return true;
  return false;
}

void call_rcvd(struct socket *so, int flags) {
  SOCKBUF_UNLOCK(&so->so_rcv);
  (void)so->so_proto->pr_usrreqs->pru_rcvd(so, flags);
  SOCKBUF_LOCK(&so->so_rcv);
}

}  // namespace

extern "C" int soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0,
                         struct mbuf **controlp, int *flagsp) {
  struct protosw *pr = so->so_proto;
  struct sockbuf *sb = &so->so_rcv;
  struct mbuf **mp = mp0;
  int error = 0;
  if (psa != nullptr) *psa = nullptr;
  if (controlp != nullptr) *controlp = nullptr;
  if (mp != nullptr) *mp = nullptr;
  int flags = flagsp != nullptr ? (*flagsp & ~MSG_EOR) : 0;
  if (flags & MSG_OOB) return soreceive_rcvoob(so, uio, flags);
  if ((pr->pr_flags & PR_WANTRCVD) && (so->so_state & SS_ISCONFIRMING) && uio->remaining > 0)
    (void)pr->pr_usrreqs->pru_rcvd(so, 0);

  SOCKBUF_LOCK(sb);
restart:
  error = sblock(sb, (flags & MSG_DONTWAIT) ? M_NOWAIT : M_WAITOK);
  if (error != 0) goto out;
  {
    struct mbuf *m = sb->sb_mb;
    if (must_wait(so, m, uio, flags)) {
      if (so->so_error != 0) {
        if (m != nullptr) goto dontblock;
        error = so->so_error;
        if ((flags & MSG_PEEK) == 0) so->so_error = 0;
        goto release;
      }
      if (sb->sb_state & SS_CANTRCVMORE) {
        if (m != nullptr) goto dontblock;
        goto release;
      }
      if (record_ready(m)) goto dontblock;
      if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) == 0 && (pr->pr_flags & PR_CONNREQUIRED)) {
        error = ENOTCONN;
        goto release;
      }
      if (uio->remaining == 0) goto release;
      if ((so->so_state & SS_NBIO) || (flags & (MSG_DONTWAIT | MSG_NBIO))) {
        error = EWOULDBLOCK;
        goto release;
      }
      sbunlock(sb);
      error = sbwait(sb);
      if (error != 0) goto out;
      goto restart;
    }

  dontblock:
    count_message(uio->td, false);
    struct mbuf *nextrecord = m->m_nextpkt;
    int orig_resid = uio->remaining;

    if (pr->pr_flags & PR_ADDR) {
      KASSERT(m->m_type == MT_SONAME, ("soreceive: record without address: type %d", m->m_type));
      orig_resid = 0;
      if (psa != nullptr) *psa = sodupsockaddr(mtod(m, struct sockaddr *), M_NOWAIT);
      if (flags & MSG_PEEK) {
        m = m->m_next;
      } else {
        sbfree(sb, m);
        m = m_freeone(m);
        sbsync_head(sb, m, nextrecord);
      }
    }

    if (m != nullptr && m->m_type == MT_CONTROL) {
      struct mbuf *cm = nullptr;
      struct mbuf **cme = &cm;
      do {
        if (flags & MSG_PEEK) {
          if (controlp != nullptr) {
            *controlp = m_copym(m, 0, m->m_len, M_NOWAIT);
            if (*controlp != nullptr) controlp = &(*controlp)->m_next;
          }
          m = m->m_next;
        } else {
          sbfree(sb, m);
          struct mbuf *n = m->m_next;
          m->m_next = nullptr;
          m->m_nextpkt = nullptr;
          *cme = m;
          cme = &m->m_next;
          m = n;
        }
      } while (m != nullptr && m->m_type == MT_CONTROL);
      if ((flags & MSG_PEEK) == 0) sbsync_head(sb, m, nextrecord);
      while (cm != nullptr) {
        struct mbuf *cmn = cm->m_next;
        cm->m_next = nullptr;
        if (pr->pr_domain->dom_externalize != nullptr) {
          SOCKBUF_UNLOCK(sb);
          error = pr->pr_domain->dom_externalize(cm, controlp);
          SOCKBUF_LOCK(sb);
        } else if (controlp != nullptr) {
          *controlp = cm;
        } else {
          m_freem(cm);
        }
        if (controlp != nullptr) {
          while (*controlp != nullptr) controlp = &(*controlp)->m_next;
        }
        cm = cmn;
      }
      orig_resid = 0;
      if ((flags & MSG_PEEK) == 0) {
        // A record of only an address and control is used up: what now
        // heads the buffer (appended while it was unlocked, perhaps) is
        // the next one, and must not be skipped.
        nextrecord = m != nullptr ? m->m_nextpkt : sb->sb_mb;
      }
    }

    int type = 0;
    if (m != nullptr) {
      type = m->m_type;
      if (type == MT_OOBDATA) flags |= MSG_OOB;
    }

    int moff = 0;
    u_int offset = 0;
    while (m != nullptr && uio->remaining > 0 && error == 0) {
      if ((m->m_type == MT_OOBDATA) != (type == MT_OOBDATA)) break;
      sb->sb_state &= ~SS_RCVATMARK;
      int len = uio->remaining;
      if (so->so_oobmark != 0 && static_cast<u_int>(len) > so->so_oobmark - offset)
        len = static_cast<int>(so->so_oobmark - offset);
      if (len > m->m_len - moff) len = m->m_len - moff;
      if (mp == nullptr) {
        SOCKBUF_UNLOCK(sb);
        error = uiomove(mtod(m, uint8_t *) + moff, len, uio);
        SOCKBUF_LOCK(sb);
        if (error != 0) {
          // A record is taken whole or not at all: its address and control
          // are gone already, so what is left of it goes too, and the
          // buffer starts with a whole record again.
          if ((pr->pr_flags & PR_ATOMIC) && (flags & MSG_PEEK) == 0) sbdroprecord_locked(sb);
          goto release;
        }
      } else {
        uio->remaining -= len;
      }
      if (len == m->m_len - moff) {
        if (m->m_flags & M_EOR) flags |= MSG_EOR;
        if (flags & MSG_PEEK) {
          m = m->m_next;
          moff = 0;
        } else {
          nextrecord = m->m_nextpkt;
          sbfree(sb, m);
          struct mbuf *n = m->m_next;
          if (mp != nullptr) {
            m->m_nextpkt = nullptr;
            m->m_next = nullptr;
            *mp = m;
            mp = &m->m_next;
          } else {
            m->m_next = nullptr;
            m_freem(m);
          }
          m = n;
          sbsync_head(sb, m, nextrecord);
        }
      } else if (flags & MSG_PEEK) {
        moff += len;
      } else {
        if (mp != nullptr) {
          bool wait = (flags & MSG_DONTWAIT) == 0;
          if (wait) SOCKBUF_UNLOCK(sb);
          *mp = m_copym(m, 0, len, wait ? M_WAITOK : M_NOWAIT);
          if (wait) SOCKBUF_LOCK(sb);
          if (*mp == nullptr) {
            uio->remaining += len;
            break;
          }
        }
        m->m_data += len;
        m->m_len -= len;
        sb->sb_cc -= len;
        // The send path's own type counts as control: its bytes leave the
        // control count too, as when the buffer drops them.
        if (!sb_data_type(m->m_type)) sb->sb_ctl -= len;
      }
      if (so->so_oobmark != 0) {
        if ((flags & MSG_PEEK) == 0) {
          so->so_oobmark -= len;
          if (so->so_oobmark == 0) {
            sb->sb_state |= SS_RCVATMARK;
            break;
          }
        } else {
          offset += len;
          if (offset == so->so_oobmark) break;
        }
      }
      if (flags & MSG_EOR) break;
      while ((flags & MSG_WAITALL) && m == nullptr && uio->remaining > 0 && (pr->pr_flags & PR_ATOMIC) == 0 &&
             nextrecord == nullptr) {
        if (so->so_error != 0 || (sb->sb_state & SS_CANTRCVMORE)) break;
        if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr) call_rcvd(so, flags);
        error = sbwait(sb);
        if (error != 0) goto release;
        m = sb->sb_mb;
        if (m != nullptr) nextrecord = m->m_nextpkt;
      }
    }

    if (m != nullptr && (pr->pr_flags & PR_ATOMIC)) {
      flags |= MSG_TRUNC;
      if ((flags & MSG_PEEK) == 0) sbdroprecord_locked(sb);
    }
    if ((flags & MSG_PEEK) == 0) {
      if (m == nullptr) sbsync_head(sb, nullptr, nextrecord);
      if ((flags & MSG_SOCALLBCK) == 0 && (pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr)
        call_rcvd(so, flags);
    }
    if (orig_resid == uio->remaining && orig_resid != 0 && (flags & MSG_EOR) == 0 &&
        (sb->sb_state & SS_CANTRCVMORE) == 0) {
      // A peek passes over empty mbufs without taking them, so a call that
      // may not wait would meet the same buffer again at once: nothing is
      // there to read yet.
      if ((flags & MSG_PEEK) && ((so->so_state & SS_NBIO) || (flags & (MSG_DONTWAIT | MSG_NBIO)))) {
        error = EWOULDBLOCK;
        goto release;
      }
      sbunlock(sb);
      goto restart;
    }
    if (flagsp != nullptr) *flagsp |= flags;
  }
release:
  sbunlock(sb);
out:
  SOCKBUF_UNLOCK(sb);
  return error;
}
