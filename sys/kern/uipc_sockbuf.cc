// Socket buffers: space reserved against a high-water mark and charged to
// the owner's uid, queues of records built from mbuf chains with their
// accounting, the append and drop operations protocols and the generic
// send and receive paths use, and the waits and wakeups of readers and
// writers.
//
// A record is a chain linked by m_next; records are linked by m_nextpkt of
// their first mbuf. A datagram record holds an optional address mbuf, then
// optional control mbufs, then data. sb_lastrecord and sb_mbtail are kept
// exact, so appends never walk the buffer.

#include "sys/libkern.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/sigio.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

extern "C" {
u_long sb_max = 1048576;
// The share of sb_max that is payload when data sits in full clusters, each with its own mbuf.
// sysctl_handle_sb_max uses the same formula, and the two must stay in step.
u_long sb_max_adj = static_cast<u_long>(uint64_t{1048576} * MCLSIZE / (MBUF_SIZE + MCLSIZE));
u_long sb_efficiency = 8;
int sb_max_compress = 1024;
void (*aio_swake)(struct socket *so, struct sockbuf *sb);
}

namespace {

// PCATCH lets a signal end the sleep early, so callers of sbwait and sb_lock must expect an error
// unless SB_NOINTR is set.
int wait_pri(const struct sockbuf *sb) { return PSOCK | ((sb->sb_flags & SB_NOINTR) ? 0 : PCATCH); }

}  // namespace

// The handler of kern.ipc.maxsockbuf: a size below one mbuf and one cluster
// is refused and the old one kept.
extern "C" int sysctl_handle_sb_max(SYSCTL_HANDLER_ARGS) {
  uint32_t val = static_cast<uint32_t>(sb_max);
  int error = sysctl_handle_long(oidp, &val, arg2, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (val < MBUF_SIZE + MCLSIZE) return EINVAL;
  sb_max = val;
  // The product is formed in 64 bits because a large limit times MCLSIZE can exceed 32 bits.
  // Buffers already reserved keep their old limits, as sb_max_adj and sb_max are read only when
  // space is reserved.
  sb_max_adj = static_cast<u_long>(uint64_t{val} * MCLSIZE / (MBUF_SIZE + MCLSIZE));
  return 0;
}

SYSCTL_DECL(_kern_ipc);
SYSCTL_PROC(_kern_ipc, OID_AUTO, maxsockbuf, CTLTYPE_ULONG | CTLFLAG_RW, &sb_max, 0, sysctl_handle_sb_max, "LU",
            "Maximum socket buffer size");
SYSCTL_ULONG(_kern_ipc, OID_AUTO, sockbuf_waste_factor, CTLFLAG_RW, &sb_efficiency, 0, "");
SYSCTL_INT(_kern_ipc, OID_AUTO, sockbuf_max_compress, CTLFLAG_RW, &sb_max_compress, 0,
           "Maximum size of socket buffer that can be compressed");

// ---- accounting ---------------------------------------------------------------

extern "C" void sballoc(struct sockbuf *sb, struct mbuf *m) {
  // sb_cc counts the bytes held, sb_ctl the part of them that is not data, and sb_mbcnt the
  // storage they occupy. sbfree must see the same m_len, type and M_EXT state that was charged
  // here, or the counters drift and sbflush_locked panics.
  sb->sb_cc += m->m_len;
  if (!sb_data_type(m->m_type)) sb->sb_ctl += m->m_len;
  sb->sb_mbcnt += SB_MBUF_STORAGE;
  if (m->m_flags & M_EXT) sb->sb_mbcnt += m->m_ext.ext_size;
}

extern "C" void sbfree(struct sockbuf *sb, struct mbuf *m) {
  sb->sb_cc -= m->m_len;
  if (!sb_data_type(m->m_type)) sb->sb_ctl -= m->m_len;
  sb->sb_mbcnt -= SB_MBUF_STORAGE;
  if (m->m_flags & M_EXT) sb->sb_mbcnt -= m->m_ext.ext_size;
}

// ---- waits, the long-term lock and wakeups -------------------------------------

extern "C" int sbwait(struct sockbuf *sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  // SB_WAIT tells sowakeup that someone sleeps on sb_cc. It is set under the buffer lock, which
  // msleep drops while asleep, so a wakeup cannot slip in between. The caller must test its
  // condition again after waking.
  sb->sb_flags |= SB_WAIT;
  return msleep(&sb->sb_cc, SOCKBUF_MTX(sb), wait_pri(sb), "sbwait", sb->sb_timeo);
}

extern "C" int sb_lock(struct sockbuf *sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  // This is a flag held across sleeps, apart from the buffer mutex. wakeup rouses all sleepers but
  // only one finds SB_LOCK clear, so the rest loop and set SB_WANT again. On an error the lock has
  // not been taken.
  while (sb->sb_flags & SB_LOCK) {
    sb->sb_flags |= SB_WANT;
    int error = msleep(&sb->sb_flags, SOCKBUF_MTX(sb), wait_pri(sb), "sblock", 0);
    if (error != 0) return error;
  }
  sb->sb_flags |= SB_LOCK;
  return 0;
}

extern "C" int sblock(struct sockbuf *sb, int wf) {
  // A caller that does not pass M_WAITOK gets EWOULDBLOCK at once instead of sleeping.
  if (sb->sb_flags & SB_LOCK) return wf == M_WAITOK ? sb_lock(sb) : EWOULDBLOCK;
  sb->sb_flags |= SB_LOCK;
  return 0;
}

extern "C" void sbunlock(struct sockbuf *sb) {
  sb->sb_flags &= ~SB_LOCK;
  if (sb->sb_flags & SB_WANT) {
    sb->sb_flags &= ~SB_WANT;
    wakeup(&sb->sb_flags);
  }
}

// Entered with the buffer lock held and returns with it released. Sleepers, pollers and knotes are
// notified under the lock, then the signal, upcall and AIO hook run without it.
extern "C" void sowakeup(struct socket *so, struct sockbuf *sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  selwakeuppri(&sb->sb_sel, PSOCK);
  sb->sb_flags &= ~SB_SEL;
  if (sb->sb_flags & SB_WAIT) {
    sb->sb_flags &= ~(SB_WAIT | SB_SEL);
    wakeup(&sb->sb_cc);
  }
  KNOTE_LOCKED(&sb->sb_sel.si_note, 0);
  // The flags are copied while still locked, since they may change once the lock is dropped.
  uint16_t flags = sb->sb_flags;
  SOCKBUF_UNLOCK(sb);
  // What may call out runs without the buffer lock.
  if ((so->so_state & SS_ASYNC) && so->so_sigio != nullptr) pgsigio(&so->so_sigio, SIGIO, 0);
  if (flags & SB_UPCALL) so->so_upcall(so, so->so_upcallarg, M_NOWAIT);
  if ((flags & SB_AIO) && aio_swake != nullptr) aio_swake(so, sb);
}

namespace {
void wake_if_waited(struct socket *so, struct sockbuf *sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  // Both branches release the lock: sowakeup does it itself, the other branch does it here.
  // Callers of the _locked wakeups must therefore not unlock again.
  if (sb->sb_flags & SB_WAKEUP_MASK)
    sowakeup(so, sb);
  else
    SOCKBUF_UNLOCK(sb);
}
}  // namespace

extern "C" void sorwakeup_locked(struct socket *so) { wake_if_waited(so, &so->so_rcv); }
extern "C" void sowwakeup_locked(struct socket *so) { wake_if_waited(so, &so->so_snd); }

extern "C" void sorwakeup(struct socket *so) {
  SOCKBUF_LOCK(&so->so_rcv);
  sorwakeup_locked(so);
}

extern "C" void sowwakeup(struct socket *so) {
  SOCKBUF_LOCK(&so->so_snd);
  sowwakeup_locked(so);
}

extern "C" void sohasoutofband(struct socket *so) {
  if (so->so_sigio != nullptr) pgsigio(&so->so_sigio, SIGURG, 0);
  selwakeuppri(&so->so_rcv.sb_sel, PSOCK);
}

// ---- reservation -------------------------------------------------------------

extern "C" int sbreserve_locked(struct sockbuf *sb, u_long cc, struct socket *so, struct thread *td) {
  SOCKBUF_LOCK_ASSERT(sb);
  // Refuses sizes whose mbuf overhead would push real storage past sb_max. Nothing has been
  // changed at this point.
  if (cc > sb_max_adj) return 0;
  int64_t limit = RLIM_INFINITY;
  if (td != nullptr && td->td_proc != nullptr) {
    PROC_LOCK(td->td_proc);
    // Without a thread the limit stays infinite, so only the sb_max_adj check and chgsbsize itself
    // can refuse.
    limit = lim_cur(td->td_proc, RLIMIT_SBSIZE);
    PROC_UNLOCK(td->td_proc);
  }
  // chgsbsize gets the address of sb_hiwat so that the uid's charge and the high-water mark change
  // together.
  if (!chgsbsize(so->so_cred->cr_uidinfo, &sb->sb_hiwat, static_cast<u_int>(cc), limit)) return 0;
  // Storage may exceed the payload limit by the factor sb_efficiency, but never sb_max. With the
  // defaults, cc = 65536 gives 524288, while anything above 131072 is capped at 1048576.
  u_long mbmax = cc * sb_efficiency;
  sb->sb_mbmax = static_cast<u_int>(mbmax < sb_max ? mbmax : sb_max);
  // A low-water mark above the high-water mark could never be reached, so it is pulled down.
  if (sb->sb_lowat > static_cast<int32_t>(sb->sb_hiwat)) sb->sb_lowat = static_cast<int32_t>(sb->sb_hiwat);
  return 1;
}

extern "C" int sbreserve(struct sockbuf *sb, u_long cc, struct socket *so, struct thread *td) {
  mtx_guard g(SOCKBUF_MTX(sb));
  return sbreserve_locked(sb, cc, so, td);
}

extern "C" int soreserve(struct socket *so, u_long sndcc, u_long rcvcc) {
  struct thread *td = curthread;
  // Both locks are held throughout, send before receive, so the two reservations succeed or fail
  // as a pair.
  SOCKBUF_LOCK(&so->so_snd);
  SOCKBUF_LOCK(&so->so_rcv);
  int error = 0;
  if (!sbreserve_locked(&so->so_snd, sndcc, so, td)) {
    error = ENOBUFS;
  } else if (!sbreserve_locked(&so->so_rcv, rcvcc, so, td)) {
    // The send side was already reserved, so its charge is given back. This also flushes any data
    // it holds.
    sbrelease_locked(&so->so_snd, so);
    error = ENOBUFS;
  } else {
    // Zero means the mark was never set: a reader then wakes for one byte and a writer waits for a
    // cluster's worth of room, cut down below if the buffer is smaller than that.
    if (so->so_rcv.sb_lowat == 0) so->so_rcv.sb_lowat = 1;
    if (so->so_snd.sb_lowat == 0) so->so_snd.sb_lowat = MCLSIZE;
    if (so->so_snd.sb_lowat > static_cast<int32_t>(so->so_snd.sb_hiwat))
      so->so_snd.sb_lowat = static_cast<int32_t>(so->so_snd.sb_hiwat);
  }
  SOCKBUF_UNLOCK(&so->so_rcv);
  SOCKBUF_UNLOCK(&so->so_snd);
  return error;
}

extern "C" void sbrelease_locked(struct sockbuf *sb, struct socket *so) {
  SOCKBUF_LOCK_ASSERT(sb);
  // The flush comes first and panics if SB_LOCK is held, so the long-term lock must be free by
  // now.
  sbflush_locked(sb);
  (void)chgsbsize(so->so_cred->cr_uidinfo, &sb->sb_hiwat, 0, RLIM_INFINITY);
  sb->sb_mbmax = 0;
}

extern "C" void sbrelease(struct sockbuf *sb, struct socket *so) {
  mtx_guard g(SOCKBUF_MTX(sb));
  sbrelease_locked(sb, so);
}

// ---- appending ------------------------------------------------------------------

namespace {

// Links a chain as the buffer's new last record; its mbufs are accounted
// by the caller.
void link_record(struct sockbuf *sb, struct mbuf *m0) {
  // sb_lastrecord is null exactly when the buffer is empty, in which case the record also becomes
  // the head. sb_mbtail is left for the caller to set.
  if (sb->sb_lastrecord != nullptr)
    sb->sb_lastrecord->m_nextpkt = m0;
  else
    sb->sb_mb = m0;
  sb->sb_lastrecord = m0;
}

// Accounts every mbuf of a chain and links it as the new last record.
void append_whole_record(struct sockbuf *sb, struct mbuf *m0) {
  struct mbuf *last = nullptr;
  for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
    sballoc(sb, m);
    last = m;
  }
  link_record(sb, m0);
  sb->sb_mbtail = last;
}

// The rest of a new record's chain, compressed after its first mbuf, which
// passes its end-of-record mark on to the rest.
void compress_rest(struct sockbuf *sb, struct mbuf *m0) {
  struct mbuf *m = m0->m_next;
  m0->m_next = nullptr;
  // The mark must end up on the record's final mbuf. Left on m0 it would also stop can_fold_into
  // from using the space behind m0. A record of one mbuf keeps its mark.
  if (m != nullptr && (m0->m_flags & M_EOR)) {
    m0->m_flags &= ~M_EOR;
    m->m_flags |= M_EOR;
  }
  sbcompress(sb, m, m0);
}

bool has_eor(const struct mbuf *m) {
  for (; m != nullptr; m = m->m_next)
    if (m->m_flags & M_EOR) return true;
  return false;
}

// Free space at the end of n that appended bytes may use in place.
bool can_fold_into(const struct mbuf *n, const struct mbuf *m) {
  if (n->m_flags & (M_EOR | M_RDONLY)) return false;
  // A cluster with more than one reference is visible to others, so nothing may be written into
  // it.
  if ((n->m_flags & M_EXT) && n->m_ext.ext_refcnt != nullptr && *n->m_ext.ext_refcnt > 1) return false;
  return m->m_len <= sb_max_compress && m->m_len <= m_trailingspace(n) && n->m_type == m->m_type;
}

}  // namespace

// Appends chain m behind n, or makes it the head if n is null, dropping empty mbufs and copying
// small ones into the tail. M_EOR marks met on the way are gathered and put on the last mbuf kept.
// It consumes the whole chain and charges it as it goes.
extern "C" void sbcompress(struct sockbuf *sb, struct mbuf *m, struct mbuf *n) {
  SOCKBUF_LOCK_ASSERT(sb);
  uint32_t eor = 0;
  while (m != nullptr) {
    eor |= m->m_flags & M_EOR;
    if (m->m_len == 0) {
      struct mbuf *o = m->m_next != nullptr ? m->m_next : n;
      // An empty mbuf is dropped unless it must carry the end-of-record mark, which is when no
      // neighbour of its own type can take it over.
      if (eor == 0 || (o != nullptr && o->m_type == m->m_type)) {
        // sbappend_locked sets sb_lastrecord to the chain before calling, so when that first mbuf
        // is dropped the pointer must move on. If all mbufs are empty it ends up null again,
        // matching an empty buffer.
        if (sb->sb_lastrecord == m) sb->sb_lastrecord = m->m_next;
        m = m_freeone(m);
        continue;
      }
    }
    if (n != nullptr && can_fold_into(n, m)) {
      memcpy(mtod(n, uint8_t *) + n->m_len, mtod(m, uint8_t *), m->m_len);
      m_wipe_carry1(n, m);
      n->m_len += m->m_len;
      // Only the byte counts grow, as m's storage is freed and was never charged. If n holds 100
      // bytes and m 40, n ends with 140, sb_cc rises by 40 and sb_mbcnt stays.
      sb->sb_cc += m->m_len;
      if (!sb_data_type(m->m_type)) sb->sb_ctl += m->m_len;
      m = m_freeone(m);
      continue;
    }
    if (n != nullptr)
      n->m_next = m;
    else
      sb->sb_mb = m;
    sb->sb_mbtail = m;
    sballoc(sb, m);
    n = m;
    m->m_flags &= ~M_EOR;
    m = m->m_next;
    n->m_next = nullptr;
  }
  if (eor) {
    KASSERT(n != nullptr, ("sbcompress: eor && n == NULL"));
    n->m_flags |= eor;
  }
}

extern "C" void sbappend_locked(struct sockbuf *sb, struct mbuf *m) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (m == nullptr) return;
  struct mbuf *n = sb->sb_mb;
  if (n != nullptr) {
    while (n->m_nextpkt != nullptr) n = n->m_nextpkt;
  } else {
    n = sb->sb_lastrecord;
  }
  if (n == nullptr) {
    // Set before the call because sbcompress links the head and tail but only adjusts this
    // pointer.
    sb->sb_lastrecord = m;
    sbcompress(sb, m, nullptr);
    return;
  }
  // A record that ended takes no more data: the chain starts a new one.
  if (has_eor(n)) {
    sbappendrecord_locked(sb, m);
    return;
  }
  while (n->m_next != nullptr) n = n->m_next;
  sbcompress(sb, m, n);
}

extern "C" void sbappend(struct sockbuf *sb, struct mbuf *m) {
  mtx_guard g(SOCKBUF_MTX(sb));
  sbappend_locked(sb, m);
}

extern "C" void sbappendstream_locked(struct sockbuf *sb, struct mbuf *m) {
  SOCKBUF_LOCK_ASSERT(sb);
  // A stream buffer holds a single record, so data goes straight behind the tail and the last
  // record is the head.
  sbcompress(sb, m, sb->sb_mbtail);
  sb->sb_lastrecord = sb->sb_mb;
}

extern "C" void sbappendstream(struct sockbuf *sb, struct mbuf *m) {
  mtx_guard g(SOCKBUF_MTX(sb));
  sbappendstream_locked(sb, m);
}

extern "C" void sbappendrecord_locked(struct sockbuf *sb, struct mbuf *m0) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (m0 == nullptr) return;
  // Only the first mbuf is charged here. sbcompress, reached through compress_rest, charges the
  // others.
  sballoc(sb, m0);
  link_record(sb, m0);
  sb->sb_mbtail = m0;
  compress_rest(sb, m0);
}

extern "C" void sbappendrecord(struct sockbuf *sb, struct mbuf *m0) {
  mtx_guard g(SOCKBUF_MTX(sb));
  sbappendrecord_locked(sb, m0);
}

extern "C" void sbinsertoob_locked(struct sockbuf *sb, struct mbuf *m0) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (m0 == nullptr) return;
  // After the leading out-of-band records, before the first other one.
  struct mbuf *prev = nullptr;
  for (struct mbuf *rec = sb->sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
    struct mbuf *m = rec;
    while (m != nullptr && m->m_type == MT_CONTROL) m = m->m_next;
    // Leading control mbufs are skipped to judge a record by what follows them. A record of
    // control mbufs alone counts as not out-of-band and ends the search.
    if (m == nullptr || m->m_type != MT_OOBDATA) break;
    prev = rec;
  }
  sballoc(sb, m0);
  struct mbuf **link = prev != nullptr ? &prev->m_nextpkt : &sb->sb_mb;
  m0->m_nextpkt = *link;
  *link = m0;
  if (m0->m_nextpkt == nullptr) {
    // With no record behind it, the new one is the last, so both end pointers move to it before
    // compress_rest advances the tail.
    sb->sb_lastrecord = m0;
    sb->sb_mbtail = m0;
    compress_rest(sb, m0);
  } else {
    // A record inserted before others must leave the tail where it is.
    struct mbuf *tail = sb->sb_mbtail;
    compress_rest(sb, m0);
    sb->sb_mbtail = tail;
  }
}

extern "C" void sbinsertoob(struct sockbuf *sb, struct mbuf *m0) {
  mtx_guard g(SOCKBUF_MTX(sb));
  sbinsertoob_locked(sb, m0);
}

extern "C" int sbappendaddr_locked(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0,
                                   struct mbuf *control) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (m0 != nullptr && (m0->m_flags & M_PKTHDR) == 0) panic("sbappendaddr_locked");
  long space = asa->sa_len;
  if (m0 != nullptr) space += m0->m_pkthdr.len;
  struct mbuf *ctl_last = nullptr;
  for (struct mbuf *n = control; n != nullptr; n = n->m_next) {
    space += n->m_len;
    ctl_last = n;
  }
  // Address, data and control are all counted before anything is linked. On a return of 0 both
  // chains are untouched and still belong to the caller.
  if (space > sbspace(sb)) return 0;
  if (asa->sa_len > MLEN) return 0;
  struct mbuf *m = m_getone(M_NOWAIT, MT_SONAME);
  if (m == nullptr) return 0;
  m->m_len = asa->sa_len;
  memcpy(mtod(m, void *), asa, asa->sa_len);
  // The order becomes address, control, data. Without control the data follows the address
  // directly.
  if (ctl_last != nullptr)
    ctl_last->m_next = m0;
  else
    control = m0;
  m->m_next = control;
  append_whole_record(sb, m);
  return 1;
}

extern "C" int sbappendaddr(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0,
                            struct mbuf *control) {
  mtx_guard g(SOCKBUF_MTX(sb));
  return sbappendaddr_locked(sb, asa, m0, control);
}

extern "C" int sbappendcontrol_locked(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (control == nullptr) panic("sbappendcontrol_locked");
  struct mbuf *ctl_last;
  long space = static_cast<long>(m_length(control, &ctl_last)) + static_cast<long>(m_length(m0, nullptr));
  if (space > sbspace(sb)) return 0;
  // Joined only after the space check, so a refusal leaves the two chains separate.
  ctl_last->m_next = m0;
  append_whole_record(sb, control);
  return 1;
}

extern "C" int sbappendcontrol(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control) {
  mtx_guard g(SOCKBUF_MTX(sb));
  return sbappendcontrol_locked(sb, m0, control);
}

// ---- dropping -------------------------------------------------------------------

extern "C" void sbflush_locked(struct sockbuf *sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  if (sb->sb_flags & SB_LOCK) panic("sbflush_locked: locked");
  // One pass drops all bytes, but records made only of empty mbufs may remain with sb_cc at 0.
  // Further passes with length 0 then free them one record at a time.
  while (sb->sb_mbcnt != 0 && (sb->sb_cc != 0 || (sb->sb_mb != nullptr && sb->sb_mb->m_len == 0)))
    sbdrop_locked(sb, static_cast<int>(sb->sb_cc));
  if (sb->sb_cc != 0 || sb->sb_mb != nullptr || sb->sb_mbcnt != 0)
    panic("sbflush_locked: cc %u || mb %p || mbcnt %u", sb->sb_cc, static_cast<void *>(sb->sb_mb), sb->sb_mbcnt);
}

extern "C" void sbflush(struct sockbuf *sb) {
  mtx_guard g(SOCKBUF_MTX(sb));
  sbflush_locked(sb);
}

extern "C" void sbsync_head(struct sockbuf *sb, struct mbuf *m, struct mbuf *next) {
  if (m != nullptr) {
    sb->sb_mb = m;
    // m may have been in the middle of its record and now leads it, so it takes over the link to
    // the next record.
    m->m_nextpkt = next;
  } else {
    sb->sb_mb = next;
  }
  if (sb->sb_mb == nullptr) {
    // With nothing left the end pointers would refer to freed mbufs, and the next append would
    // write through them.
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  } else if (sb->sb_mb->m_nextpkt == nullptr) {
    sb->sb_lastrecord = sb->sb_mb;
  }
}

extern "C" void sbdrop_locked(struct sockbuf *sb, int len) {
  SOCKBUF_LOCK_ASSERT(sb);
  struct mbuf *m = sb->sb_mb;
  struct mbuf *next = m != nullptr ? m->m_nextpkt : nullptr;
  while (len > 0) {
    if (m == nullptr) {
      // Asked to drop more than the buffer holds.
      if (next == nullptr) panic("sbdrop");
      m = next;
      next = m->m_nextpkt;
      continue;
    }
    if (m->m_len > len) {
      // Trimming part of an mbuf leaves sb_mbcnt alone, since its storage is still held. Dropping
      // 120 from mbufs of 100 and 50 frees the first and leaves 30 bytes in the second, which
      // becomes the head.
      m->m_len -= len;
      m->m_data += len;
      sb->sb_cc -= len;
      if (!sb_data_type(m->m_type)) sb->sb_ctl -= len;
      break;
    }
    len -= m->m_len;
    sbfree(sb, m);
    m = m_freeone(m);
  }
  // Empty mbufs at the front are freed too, so that the head holds data unless its whole record is
  // used up.
  while (m != nullptr && m->m_len == 0) {
    sbfree(sb, m);
    m = m_freeone(m);
  }
  sbsync_head(sb, m, next);
}

extern "C" void sbdrop(struct sockbuf *sb, int len) {
  mtx_guard g(SOCKBUF_MTX(sb));
  sbdrop_locked(sb, len);
}

extern "C" void sbdroprecord_locked(struct sockbuf *sb) {
  SOCKBUF_LOCK_ASSERT(sb);
  struct mbuf *m = sb->sb_mb;
  if (m == nullptr) return;
  // The link is read before the loop frees the mbuf that holds it. While other records remain, the
  // tail and last record are not affected.
  sb->sb_mb = m->m_nextpkt;
  do {
    sbfree(sb, m);
    m = m_freeone(m);
  } while (m != nullptr);
  if (sb->sb_mb == nullptr) {
    sb->sb_mbtail = nullptr;
    sb->sb_lastrecord = nullptr;
  }
}

extern "C" void sbdroprecord(struct sockbuf *sb) {
  mtx_guard g(SOCKBUF_MTX(sb));
  sbdroprecord_locked(sb);
}

// ---- control messages and export -------------------------------------------------

extern "C" struct mbuf *sbcreatecontrol(const void *p, int size, int type, int level) {
  u_int total = CMSG_SPACE(static_cast<u_int>(size));
  // The message must fit in one mbuf, with a cluster at most. Null is returned for a larger one
  // and when allocation fails.
  if (total > MCLSIZE) return nullptr;
  struct mbuf *m = m_getone(M_NOWAIT, MT_CONTROL);
  if (m == nullptr) return nullptr;
  if (total > MLEN) {
    m_addclust(m, M_NOWAIT);
    // The flag is how a failed cluster allocation shows, and the mbuf is then given back.
    if ((m->m_flags & M_EXT) == 0) {
      m_freeone(m);
      return nullptr;
    }
  }
  auto *cp = mtod(m, struct cmsghdr *);
  // The padding is cleared so that no kernel bytes reach the receiver.
  memset(cp, 0, total);
  if (p != nullptr) memcpy(CMSG_DATA(cp), p, static_cast<size_t>(size));
  // m_len covers the padding after the payload, while cmsg_len stops at the payload's end. A null
  // p leaves the payload zeroed for the caller to fill in.
  m->m_len = static_cast<int32_t>(total);
  cp->cmsg_len = CMSG_LEN(static_cast<u_int>(size));
  cp->cmsg_level = level;
  cp->cmsg_type = type;
  return m;
}

extern "C" void sbtoxsockbuf(struct sockbuf *sb, struct xsockbuf *xsb) {
  xsb->sb_cc = sb->sb_cc;
  xsb->sb_hiwat = sb->sb_hiwat;
  xsb->sb_mbcnt = sb->sb_mbcnt;
  xsb->sb_mbmax = sb->sb_mbmax;
  xsb->sb_lowat = sb->sb_lowat;
  xsb->sb_timeo = sb->sb_timeo;
  xsb->sb_flags = static_cast<int16_t>(sb->sb_flags);
  // Cleared so that the exported structure carries no leftover bytes.
  xsb->sb_pad = 0;
}
