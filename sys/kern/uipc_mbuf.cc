// Chain operations on packet buffers: allocation and release, external
// storage and its sharing, packet headers, copies, and reshaping. A chain has
// one owner at a time; only the external-storage counters are shared, and
// they change atomically.

#include "sys/mbuf.h"

#include "machine/atomic.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/uio.h"

// m_print uses the kernel formatter's %b and %D conversions.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

extern "C" {
// Builds, copies, trims and frees chains of mbufs linked by m_next, whose bytes lie inside the
// mbuf or in external storage flagged by M_EXT. m_copym, m_copypacket and m_split share external
// storage through share_ext, and mb_free_ext gives it back when the last reference goes. Packet
// headers move with m_move_pkthdr or are duplicated with m_dup_pkthdr, and the M_WIPE mark follows
// copied bytes so that freeing can zero them. Contracts on failure differ: m_pullup, m_prepend and
// m_unshare free their input, while m_defrag and m_split leave it with the caller.
u_int MSFail;
}

namespace {

// The zone a cluster-backed buffer of this kind came from.
uma_zone_t storage_zone(int kind) {
  // Kinds not listed, EXT_CLUST and EXT_PACK among them, get the ordinary cluster zone.
  switch (kind) {
    case EXT_JUMBO_PAGE: return zone_jumbop;
    case EXT_JUMBO_9K: return zone_jumbo9;
    case EXT_JUMBO_16K: return zone_jumbo16;
  }
  return zone_clust;
}

// n takes a reference on m's external storage; m_data is the caller's.
void share_ext(struct mbuf *n, struct mbuf *m) {
  // A null counter means the storage has had a single holder so far, so nobody else can be
  // changing it and a plain store of 2, for m and n, is enough. Later shares have to add
  // atomically.
  if (m->m_ext.ext_refcnt == nullptr) {
    m->m_ext.ext_refcnt = uma_find_refcnt(storage_zone(m->m_ext.ext_type), m->m_ext.ext_buf);
    *m->m_ext.ext_refcnt = 2;
  } else {
    atomic_add_int(m->m_ext.ext_refcnt, 1);
  }
  // Copied after the counter is in place, so both mbufs point at the same one. The read-only and
  // wipe marks describe the storage and must go with it.
  n->m_ext = m->m_ext;
  n->m_flags |= M_EXT | (m->m_flags & (M_RDONLY | M_WIPE));
}

// One mbuf with (cluster) or without storage, with or without a header.
struct mbuf *get_mbuf(int how, int type, bool cluster, bool header) {
  if (cluster) return m_getclust(how, type, header ? M_PKTHDR : 0);
  return header ? m_gethead(how, type) : m_getone(how, type);
}

// Moves `len` bytes (at least max_protohdr at a time) from the chain at *np
// to the end of m's data, within `space` bytes, freeing emptied source mbufs,
// and links the rest of the chain after m. When the chain runs out first, m
// is freed, NULL returned and *np is what is left of the chain.
struct mbuf *pull_into(struct mbuf *m, struct mbuf **np, int len, int space) {
  struct mbuf *n = *np;
  do {
    // With len 20, max_protohdr 40 and 100 bytes in n, count is 40: the extra bytes come along if
    // they fit, and len drops to -20, which ends the loop. The caller must pass a space of at
    // least len, or count reaches 0 before len does.
    u_int count = ulmin(ulmin(static_cast<u_int>(imax(len, max_protohdr)), static_cast<u_int>(space)),
                       static_cast<u_int>(n->m_len));
    bcopy(n->m_data, m->m_data + m->m_len, count);
    m_wipe_carry1(m, n);
    len -= static_cast<int>(count);
    m->m_len += static_cast<int>(count);
    n->m_len -= static_cast<int>(count);
    space -= static_cast<int>(count);
    if (n->m_len != 0)
      n->m_data += count;
    else
      n = m_freeone(n);
  } while (len > 0 && n != nullptr);
  *np = n;
  // The loop ends with len still positive only when the source ran out, so *np is null here.
  if (len > 0) {
    m_freeone(m);
    return nullptr;
  }
  m->m_next = n;
  return m;
}

// The flags that describe an mbuf's own storage rather than its packet.
constexpr uint32_t kStorageFlags = M_EXT | M_RDONLY | M_WIPE;

// Zeroes memory about to go back to its zone; the barrier keeps the
// compiler from leaving the stores out.
void zero(void *p, size_t n) {
  bzero(p, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Zeroes a zone cluster whose last reference goes; other external storage
// belongs to its provider.
void wipe_ext(struct mbuf *m) {
  switch (m->m_ext.ext_type) {
    case EXT_PACK:
    case EXT_CLUST:
    case EXT_JUMBO_PAGE:
    case EXT_JUMBO_9K:
    case EXT_JUMBO_16K: zero(m->m_ext.ext_buf, m->m_ext.ext_size); break;
  }
}

void set_pkthdr_flags(struct mbuf *to, const struct mbuf *from) {
  // Packet flags come from `from`, but storage flags stay those of `to`; copying M_EXT would make
  // it claim storage it does not hold.
  to->m_flags = (from->m_flags & M_COPYFLAGS & ~kStorageFlags) | (to->m_flags & kStorageFlags);
  // The header occupies the front of the internal area, so data restarts behind it. Callers that
  // want another position must set m_data after this call.
  if ((to->m_flags & M_EXT) == 0) to->m_data = to->m_pktdat;
  to->m_pkthdr = from->m_pkthdr;
}

}  // namespace

// ---- allocation and release ---------------------------------------------

extern "C" struct mbuf *m_getm(struct mbuf *m, int len, int how, int type) {
  struct mbuf *top = nullptr, **np = &top;
  // With MCLSIZE at 2048, a len of 5000 gives two clusters and a rest of 904, which takes one more
  // cluster or a plain mbuf depending on MCLMIN. A len of 0 allocates nothing and returns null
  // although nothing failed.
  int nclust = len / MCLSIZE, rest = len % MCLSIZE;
  for (int i = 0; i <= nclust; i++) {
    bool cluster = i < nclust || rest > MCLMIN;
    if (i == nclust && rest == 0) break;
    struct mbuf *n = get_mbuf(how, type, cluster, false);
    if (n == nullptr) {
      // The new mbufs are not linked to m yet, so a failure leaves the caller's chain as it was.
      m_freem(top);
      return nullptr;
    }
    *np = n;
    np = &n->m_next;
  }
  if (m != nullptr && top != nullptr) {
    while (m->m_next != nullptr) m = m->m_next;
    m->m_next = top;
  }
  // This is the first new mbuf, not m, even when the new part was appended to m.
  return top;
}

extern "C" void m_freem(struct mbuf *m) {
  while (m != nullptr) m = m_freeone(m);
}

extern "C" void m_freem_list(struct mbuf *list, void (*release)(struct mbuf *)) {
  while (list != nullptr) {
    // The link is read and cleared before the call, because release may free the packet.
    struct mbuf *next = list->m_nextpkt;
    list->m_nextpkt = nullptr;
    release(list);
    list = next;
  }
}

namespace {

// A queue is on the pool's list exactly while it holds packets. Where a neighbour is missing, the
// pool's own end pointer is patched instead.
void pool_unlink(struct m_holdpool *pool, struct m_holdq *q) {
  (q->mh_older != nullptr ? q->mh_older->mh_newer : pool->mp_oldest) = q->mh_newer;
  (q->mh_newer != nullptr ? q->mh_newer->mh_older : pool->mp_newest) = q->mh_older;
  q->mh_older = q->mh_newer = nullptr;
}

// Takes the oldest packet off q, which holds one.
struct mbuf *hold_shift(struct m_holdpool *pool, struct m_holdq *q) {
  struct mbuf *old = q->mh_head;
  q->mh_head = old->m_nextpkt;
  // The tail must not keep pointing at the packet that leaves, or the next append would link onto
  // it.
  if (q->mh_head == nullptr) q->mh_tail = nullptr;
  old->m_nextpkt = nullptr;
  q->mh_count--;
  pool->mp_held--;
  if (q->mh_count == 0) pool_unlink(pool, q);
  return old;
}

}  // namespace

// Takes m over in either case: false means it was dropped, true that it was queued, perhaps at the
// cost of older packets. Nothing here locks, so the caller must serialise access to pool and q.
extern "C" bool m_hold_append(struct m_holdpool *pool, struct m_holdq *q, struct mbuf *m, int limit, int maxheld,
                              void (*drop)(struct mbuf *)) {
  m->m_nextpkt = nullptr;
  if (limit <= 0) {
    drop(m);
    return false;
  }
  // The pool limit matters only when q would grow. A queue at its limit of 3 goes to 4 and then
  // loses its own oldest packet below, which leaves the pool's total unchanged.
  if (maxheld > 0 && pool->mp_held >= static_cast<uint32_t>(maxheld) && q->mh_count < limit) {
    struct m_holdq *victim = pool->mp_oldest;
    // Another queue has to pay for the new packet. When q is the only one holding packets there is
    // no such queue, and the new packet is refused.
    if (victim == q) victim = q->mh_newer;
    if (victim == nullptr) {
      drop(m);
      return false;
    }
    pool->mp_replaced++;
    drop(hold_shift(pool, victim));
  }
  // Must come before linking, because m_compact may free m and return a different mbuf.
  m = m_compact(m, max_linkhdr);
  // A queue joins at the newest end with its first packet and keeps its place for later ones, so
  // the list is ordered by when each queue last became non-empty.
  if (q->mh_count == 0) {
    q->mh_older = pool->mp_newest;
    q->mh_newer = nullptr;
    (pool->mp_newest != nullptr ? pool->mp_newest->mh_newer : pool->mp_oldest) = q;
    pool->mp_newest = q;
  }
  (q->mh_tail != nullptr ? q->mh_tail->m_nextpkt : q->mh_head) = m;
  q->mh_tail = m;
  q->mh_count++;
  pool->mp_held++;
  while (q->mh_count > limit) drop(hold_shift(pool, q));
  return true;
}

// Hands over the whole queue, oldest packet first, linked by m_nextpkt. An empty queue is not on
// the pool's list, so it returns before the unlink.
extern "C" struct mbuf *m_hold_take(struct m_holdpool *pool, struct m_holdq *q) {
  struct mbuf *m = q->mh_head;
  if (m == nullptr) return nullptr;
  pool->mp_held -= q->mh_count;
  pool_unlink(pool, q);
  q->mh_head = q->mh_tail = nullptr;
  q->mh_count = 0;
  return m;
}

// The caller must go on with the returned pointer: it is m itself, or a single mbuf replacing it
// with m freed. m comes back unchanged if it has no header, is too long, uses no external storage,
// or no mbuf is available.
extern "C" struct mbuf *m_compact(struct mbuf *m, int room) {
  if ((m->m_flags & M_PKTHDR) == 0) return m;
  const int len = m->m_pkthdr.len;
  if (len < 0 || len > MHDRLEN - room) return m;
  bool external = false;
  for (struct mbuf *n = m; n != nullptr; n = n->m_next) external |= (n->m_flags & M_EXT) != 0;
  if (!external) return m;
  struct mbuf *n = m_gethead(M_NOWAIT, m->m_type);
  if (n == nullptr) return m;
  m_move_pkthdr(n, m);
  // Placed after m_move_pkthdr, which resets m_data. Data goes at the very end so that at least
  // `room` bytes precede it: with MHDRLEN 160 and len 60 it starts at 100.
  n->m_data = n->m_pktdat + MHDRLEN - len;
  m_copydata(m, 0, len, n->m_data);
  m_wipe_carry(n, m, 0, len);
  n->m_len = len;
  // m_nextpkt is not part of the packet header, so m_move_pkthdr has not carried it.
  n->m_nextpkt = m->m_nextpkt;
  m_freem(m);
  return n;
}

// Returns the next mbuf, read before m is given back, which lets m_freem walk the chain.
extern "C" struct mbuf *m_free_no_debug(struct mbuf *m) {
  struct mbuf *n = m->m_next;
  if (m->m_flags & M_EXT) {
    mb_free_ext(m);
  } else {
    if (m->m_flags & M_WIPE) m_wipe_dat(m);
    uma_zfree(zone_mbuf, m);
  }
  return n;
}

extern "C" void mb_free_ext(struct mbuf *m) {
  // Storage that was never shared may have no counter; it then has one holder, and this is the
  // last reference.
  bool last = true;
  if (volatile u_int *ref = m->m_ext.ext_refcnt; ref != nullptr) {
    u_int v;
    // Repeated until no other holder changed the counter between the read and the store. Two
    // holders letting go at once see 2 and 1, so just one of them takes the release path.
    do {
      v = *ref;
    } while (!atomic_cmpset_int(ref, v, v - 1));
    last = v == 1;
  }
  if (!last) {
    uma_zfree(zone_mbuf, m);
    return;
  }
  if (m->m_flags & M_WIPE) wipe_ext(m);
  switch (m->m_ext.ext_type) {
    // The mbuf and its cluster go back together, so this returns before m could also be freed to
    // zone_mbuf.
    case EXT_PACK: uma_zfree(zone_pack, m); return;
    case EXT_CLUST:
    case EXT_JUMBO_PAGE:
    case EXT_JUMBO_9K:
    case EXT_JUMBO_16K:
      uma_zfree(storage_zone(m->m_ext.ext_type), m->m_ext.ext_buf);
      break;
    default:
      m->m_ext.ext_free(m->m_ext.ext_buf, m->m_ext.ext_args);
      // An EXT_OWNREF counter is supplied by the provider and is left alone; other provider types
      // use one that m_extadd allocated.
      if (m->m_ext.ext_type != EXT_OWNREF) {
        free(const_cast<u_int *>(m->m_ext.ext_refcnt), M_MBUF);
        m->m_ext.ext_refcnt = nullptr;
      }
  }
  m->m_ext.ext_buf = nullptr;
  uma_zfree(zone_mbuf, m);
}

extern "C" void m_extadd(struct mbuf *m, uint8_t *buf, u_int size, void (*freef)(void *, void *), void *args,
                         int flags, int type) {
  volatile u_int *ref = nullptr;
  if (type == EXT_CLUST)
    ref = uma_find_refcnt(zone_clust, buf);
  else if (type == EXT_OWNREF)
    ref = m->m_ext.ext_refcnt;
  if (ref == nullptr) ref = static_cast<u_int *>(malloc(sizeof(u_int), M_MBUF, M_NOWAIT));
  if (ref == nullptr) return;
  *ref = 1;
  m->m_flags |= M_EXT | static_cast<uint32_t>(flags);
  m->m_ext.ext_buf = buf;
  m->m_data = buf;
  m->m_ext.ext_size = size;
  m->m_ext.ext_free = freef;
  m->m_ext.ext_args = args;
  m->m_ext.ext_type = type;
  m->m_ext.ext_refcnt = ref;
}

// ---- secret data ----------------------------------------------------------

extern "C" void m_wipe_mark(struct mbuf *m) {
  for (; m != nullptr; m = m->m_next) m->m_flags |= M_WIPE;
}

// Marks `to` if an mbuf holding part of the range is marked. With lengths 10 and 20, off 15 and
// len 5, the first mbuf is skipped, off becomes 5 and only the second one's mark counts.
extern "C" void m_wipe_carry(struct mbuf *to, const struct mbuf *from, int off, int len) {
  for (; from != nullptr && off >= from->m_len; from = from->m_next) off -= from->m_len;
  for (; from != nullptr && len > 0; from = from->m_next) {
    if (from->m_flags & M_WIPE) {
      to->m_flags |= M_WIPE;
      return;
    }
    len -= from->m_len - off;
    off = 0;
  }
}

extern "C" void m_wipe_dat(struct mbuf *m) {
  // With a packet header the zeroing starts at m_pktdat, so the header's own fields survive it.
  if (m->m_flags & M_PKTHDR)
    zero(m->m_pktdat, MHDRLEN);
  else
    zero(m->m_dat, sizeof(m->m_dat));
}

// ---- packet headers -----------------------------------------------------

extern "C" void m_move_pkthdr(struct mbuf *to, struct mbuf *from) {
  set_pkthdr_flags(to, from);
  // set_pkthdr_flags copied the tag pointer, and the tags may have only one owner, so `from` lets
  // go of them.
  from->m_pkthdr.tags = nullptr;
  from->m_flags &= ~M_PKTHDR;
}

extern "C" int m_dup_pkthdr(struct mbuf *to, struct mbuf *from, int how) {
  set_pkthdr_flags(to, from);
  // Drops the pointer just copied from `from`, so a failed tag copy cannot leave both headers
  // owning the same tags. Callers take a zero result as failure.
  to->m_pkthdr.tags = nullptr;
  return m_tag_copy_chain(to, from, how);
}

// Sets the header length from the bytes actually in the chain, so m must carry a packet header.
extern "C" u_int m_fixhdr(struct mbuf *m) {
  u_int len = m_length(m, nullptr);
  m->m_pkthdr.len = static_cast<int32_t>(len);
  return len;
}

extern "C" u_int m_length(struct mbuf *m, struct mbuf **last) {
  u_int len = 0;
  struct mbuf *prev = nullptr;
  for (; m != nullptr; prev = m, m = m->m_next) len += static_cast<u_int>(m->m_len);
  // For an empty chain this is null, so a caller that uses *last needs at least one mbuf.
  if (last != nullptr) *last = prev;
  return len;
}

// ---- copies ---------------------------------------------------------------

extern "C" struct mbuf *m_copym(struct mbuf *m, int off0, int len, int how) {
  int off = off0;
  // Only a copy starting at byte 0 is a packet of its own; others come back without a header.
  bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR);
  while (off > 0) {
    if (m == nullptr) goto nospace;
    if (off < m->m_len) break;
    off -= m->m_len;
    m = m->m_next;
  }
  {
    struct mbuf *top = nullptr, **np = &top;
    // m is null here if off0 equals the chain's exact length. The loop is then skipped and the
    // call ends as a failure with null.
    int total = m != nullptr && copyhdr ? m->m_pkthdr.len : 0;
    while (len > 0 && m != nullptr) {
      struct mbuf *n = get_mbuf(how, m->m_type, false, copyhdr);
      if (n == nullptr) {
        m_freem(top);
        goto nospace;
      }
      *np = n;
      if (copyhdr) {
        if (!m_dup_pkthdr(n, m, how)) {
          m_freem(top);
          goto nospace;
        }
        n->m_pkthdr.len = len == M_COPYALL ? total - off0 : len;
        copyhdr = false;
      }
      // M_COPYALL has to exceed the length of an mbuf, so that imin picks what is left of it. It
      // is not counted down below, and the end of the chain stops the loop.
      n->m_len = imin(len, m->m_len - off);
      if (m->m_flags & M_EXT) {
        n->m_data = m->m_data + off;
        share_ext(n, m);
      } else {
        // The bytes fit: n gets a header only when m has one and is read from offset 0, so n has
        // at least as much internal room.
        bcopy(m->m_data + off, n->m_data, static_cast<size_t>(n->m_len));
        m_wipe_carry1(n, m);
      }
      if (len != M_COPYALL) len -= n->m_len;
      off = 0;
      m = m->m_next;
      np = &n->m_next;
    }
    // A len of 0 also ends up below, counted as a failed copy, since no mbuf was made.
    if (top != nullptr) return top;
  }
nospace:
  mbstat.ms_copyfail++;
  return nullptr;
}

// m must be the start of a packet, because the header of the first mbuf is duplicated without a
// check.
extern "C" struct mbuf *m_copypacket(struct mbuf *m, int how) {
  struct mbuf *top = nullptr, **np = &top;
  for (bool first = true; m != nullptr; m = m->m_next, first = false) {
    struct mbuf *n = get_mbuf(how, m->m_type, false, first);
    if (n == nullptr) goto nospace;
    *np = n;
    // Linked before the header copy, so that the failure path frees n along with the rest.
    np = &n->m_next;
    if (first && !m_dup_pkthdr(n, m, how)) goto nospace;
    n->m_len = m->m_len;
    if (m->m_flags & M_EXT) {
      n->m_data = m->m_data;
      share_ext(n, m);
    } else {
      // Internal data keeps its distance from the end of the data area.
      n->m_data = M_DATAEND(n) - (M_DATAEND(m) - m->m_data);
      bcopy(m->m_data, n->m_data, static_cast<size_t>(n->m_len));
      m_wipe_carry1(n, m);
    }
  }
  return top;
nospace:
  m_freem(top);
  mbstat.ms_copyfail++;
  return nullptr;
}

// Copies external bytes too instead of sharing them, so the result has no storage in common with
// m.
extern "C" struct mbuf *m_dup(struct mbuf *m, int how) {
  if (m == nullptr) return nullptr;
  struct mbuf *top = nullptr, **np = &top;
  int remain = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : static_cast<int>(m_length(m, nullptr));
  int moff = 0;
  // The second test makes an empty packet still yield one mbuf, which carries its header.
  while (remain > 0 || top == nullptr) {
    bool cluster = remain >= MCLMIN;
    struct mbuf *n = get_mbuf(how, m->m_type, cluster, false);
    int nsize = cluster ? MCLSIZE : MLEN;
    if (n == nullptr) goto nospace;
    if (top == nullptr) {
      if ((m->m_flags & M_PKTHDR) && !m_dup_pkthdr(n, m, how)) {
        // n is not linked into top yet, so it needs its own release.
        m_freeone(n);
        goto nospace;
      }
      // n was taken without a header, and m_dup_pkthdr may have added one, which shrinks the
      // internal area from MLEN to MHDRLEN. A headerless copy just leaves that difference unused.
      if ((n->m_flags & M_EXT) == 0) nsize = MHDRLEN;
    }
    *np = n;
    np = &n->m_next;
    while (n->m_len < nsize && m != nullptr) {
      int chunk = imin(nsize - n->m_len, m->m_len - moff);
      bcopy(m->m_data + moff, n->m_data + n->m_len, static_cast<size_t>(chunk));
      m_wipe_carry1(n, m);
      moff += chunk;
      n->m_len += chunk;
      remain -= chunk;
      if (moff == m->m_len) {
        m = m->m_next;
        moff = 0;
      }
    }
    if (m == nullptr) break;
  }
  return top;
nospace:
  m_freem(top);
  mbstat.ms_copyfail++;
  return nullptr;
}

// Returns 1 for a negative argument or a chain that ends early; buf may be partly written by then.
extern "C" int m_copydata_nopanic(const struct mbuf *m, int off, int len, void *buf) {
  if (off < 0 || len < 0) return 1;
  auto *out = static_cast<uint8_t *>(buf);
  while (off > 0) {
    if (m == nullptr) return 1;
    if (off < m->m_len) break;
    off -= m->m_len;
    m = m->m_next;
  }
  while (len > 0) {
    if (m == nullptr) return 1;
    int n = imin(m->m_len - off, len);
    bcopy(m->m_data + off, out, static_cast<size_t>(n));
    out += n;
    len -= n;
    off = 0;
    m = m->m_next;
  }
  return 0;
}

extern "C" void m_copydata(const struct mbuf *m, int off, int len, void *buf) {
  if (m_copydata_nopanic(m, off, len, buf) != 0) panic("m_copydata: chain too short");
}

// Overwrites in place and lengthens the chain when the range runs past its end, so the storage
// must be the caller's to change. If an mbuf cannot be had it stops early without telling the
// caller.
extern "C" void m_copyback(struct mbuf *m0, int off, int len, const void *buf) {
  if (m0 == nullptr) return;
  auto *cp = static_cast<const uint8_t *>(buf);
  struct mbuf *m = m0;
  int totlen = 0;
  // Strictly greater, so a write starting exactly at an mbuf's end stays here, copies 0 bytes in
  // the first round below and moves on.
  while (off > m->m_len) {
    off -= m->m_len;
    totlen += m->m_len;
    if (m->m_next == nullptr) {
      struct mbuf *n = m_getone(M_NOWAIT, m0->m_type);
      if (n == nullptr) goto out;
      bzero(n->m_data, MLEN);
      // A 100-byte chain written at off 150 with len 20 has 50 left in off, so the new mbuf gets
      // 70 bytes if MLEN allows: a zeroed gap of 50 and room for the data.
      n->m_len = imin(MLEN, len + off);
      m->m_next = n;
    }
    m = m->m_next;
  }
  while (len > 0) {
    int mlen = imin(m->m_len - off, len);
    bcopy(cp, m->m_data + off, static_cast<size_t>(mlen));
    cp += mlen;
    len -= mlen;
    // off is added because the bytes skipped in this mbuf count towards the packet too. In that
    // example the total is 100 + 20 + 50 = 170.
    totlen += mlen + off;
    off = 0;
    if (len == 0) break;
    if (m->m_next == nullptr) {
      struct mbuf *n = m_getone(M_NOWAIT, m0->m_type);
      if (n == nullptr) break;
      n->m_len = imin(MLEN, len);
      m->m_next = n;
    }
    m = m->m_next;
  }
out:
  // The length is only ever raised, as a write inside the packet does not shorten it.
  if ((m0->m_flags & M_PKTHDR) && m0->m_pkthdr.len < totlen) m0->m_pkthdr.len = totlen;
}

// Returns 1 only if all len bytes were stored. After a failed allocation the part already appended
// stays in the chain.
extern "C" int m_append(struct mbuf *m0, int len, const void *buf) {
  auto *cp = static_cast<const uint8_t *>(buf);
  struct mbuf *m;
  m_length(m0, &m);
  int remainder = len;
  if (int space = m_trailingspace(m); space > 0) {
    space = imin(space, remainder);
    bcopy(cp, m->m_data + m->m_len, static_cast<size_t>(space));
    m->m_len += space;
    cp += space;
    remainder -= space;
  }
  while (remainder > 0) {
    struct mbuf *n = m_getone(M_NOWAIT, m->m_type);
    if (n == nullptr) break;
    n->m_len = imin(MLEN, remainder);
    bcopy(cp, n->m_data, static_cast<size_t>(n->m_len));
    cp += n->m_len;
    remainder -= n->m_len;
    m->m_next = n;
    m = n;
  }
  // Counts what was stored, so the header matches the chain after a partial append as well.
  if (m0->m_flags & M_PKTHDR) m0->m_pkthdr.len += len - remainder;
  return remainder == 0;
}

// Builds a packet from a device buffer, with off bytes left free at the front of the first mbuf. A
// totlen of 0 gives null, as does a bad off or a failed allocation.
extern "C" struct mbuf *m_devget(const uint8_t *buf, int totlen, int off, ifl_idx_t rcvif,
                                 void (*copy)(const void *, void *, size_t)) {
  if (off < 0 || off > MHDRLEN) return nullptr;
  struct mbuf *top = nullptr, **mp = &top;
  while (totlen > 0) {
    bool cluster = totlen + off >= MCLMIN;
    struct mbuf *m = get_mbuf(M_NOWAIT, MT_DATA, cluster, top == nullptr);
    if (m == nullptr) {
      m_freem(top);
      return nullptr;
    }
    int len = cluster ? MCLSIZE : top == nullptr ? MHDRLEN : MLEN;
    if (top == nullptr) {
      m->m_pkthdr.rcvif = rcvif;
      m->m_pkthdr.len = totlen;
      // A packet small enough also gets room for a link header, so that one can be put in front
      // without another mbuf. len shrinks with the shift, which keeps the copy inside the data
      // area.
      if (!cluster && totlen + off + max_linkhdr <= MLEN) {
        m->m_data += max_linkhdr;
        len -= max_linkhdr;
      }
    }
    if (off != 0) {
      m->m_data += off;
      len -= off;
      // Cleared so that later mbufs start at the beginning of their data area.
      off = 0;
    }
    m->m_len = len = imin(totlen, len);
    if (copy != nullptr)
      copy(buf, m->m_data, static_cast<size_t>(len));
    else
      bcopy(buf, m->m_data, static_cast<size_t>(len));
    buf += len;
    *mp = m;
    mp = &m->m_next;
    totlen -= len;
  }
  return top;
}

// Takes at most len bytes from uio, or everything when len is not positive. A failure frees the
// mbufs, but what uiomove already consumed stays consumed.
extern "C" struct mbuf *m_uiotombuf(struct uio *uio, int how, int len, int align) {
  int total = len > 0 ? imin(uio->remaining, len) : uio->remaining;
  if (align >= MHDRLEN) return nullptr;
  struct mbuf *top = get_mbuf(how, MT_DATA, total + align > MHDRLEN, true);
  if (top == nullptr) return nullptr;
  top->m_data += align;
  // The first mbuf is filled first, then pieces of at most a cluster follow.
  int piece = imin(total, ((top->m_flags & M_EXT) ? MCLSIZE : MHDRLEN) - align);
  if (uiomove(top->m_data, piece, uio) != 0) goto fail;
  top->m_len = piece;
  for (total -= piece; total > 0; total -= piece) {
    piece = imin(total, MCLSIZE);
    struct mbuf *m = get_mbuf(how, MT_DATA, piece > MLEN, false);
    if (m == nullptr) goto fail;
    if (uiomove(m->m_data, piece, uio) != 0) {
      m_freeone(m);
      goto fail;
    }
    m->m_len = piece;
    m_cat(top, m);
  }
  // m_cat does not touch the packet header, so the length is set once from the finished chain.
  m_fixhdr(top);
  return top;
fail:
  m_freem(top);
  return nullptr;
}

// Returns a compact copy and frees m0. On null m0 is still the caller's, with only its header
// length refreshed; a chain without a header comes back as it is.
extern "C" struct mbuf *m_defrag(struct mbuf *m0, int how) {
  if ((m0->m_flags & M_PKTHDR) == 0) return m0;
  int total = static_cast<int>(m_fixhdr(m0));
  struct mbuf *final = get_mbuf(how, MT_DATA, total > MHDRLEN, true);
  if (final == nullptr) return nullptr;
  if (!m_dup_pkthdr(final, m0, how)) goto nospace;
  for (int progress = 0; progress < total;) {
    // A packet of 5000 bytes with 2048-byte clusters is cut into 2048, 2048 and 904. The first
    // piece goes into `final`, which already carries the header.
    int length = imin(total - progress, MCLSIZE);
    struct mbuf *n = final;
    if (progress != 0) {
      n = get_mbuf(how, MT_DATA, length > MLEN, false);
      if (n == nullptr) goto nospace;
    }
    m_copydata(m0, progress, length, n->m_data);
    m_wipe_carry(n, m0, progress, length);
    n->m_len = length;
    progress += length;
    if (n != final) m_cat(final, n);
  }
  m_freem(m0);
  return final;
nospace:
  m_freem(final);
  return nullptr;
}

// Appends m's bytes to prev's when prev has external storage with room; the
// emptied m is unlinked and freed.
static bool fold_into_prev(struct mbuf *prev, struct mbuf *m) {
  if (prev == nullptr || (prev->m_flags & M_EXT) == 0 || m->m_len > m_trailingspace(prev)) return false;
  bcopy(m->m_data, prev->m_data + prev->m_len, static_cast<size_t>(m->m_len));
  m_wipe_carry1(prev, m);
  prev->m_len += m->m_len;
  // m leaves the chain but prev stays where it is, so the loop in m_unshare finds the next mbuf
  // through prev->m_next.
  prev->m_next = m->m_next;
  m_freeone(m);
  return true;
}

extern "C" struct mbuf *m_unshare(struct mbuf *m0, int how) {
  struct mbuf *prev = nullptr;
  // prev is the last mbuf already dealt with. The first round sets it, because folding needs a
  // prev, so the step expression never reads through null.
  for (struct mbuf *m = m0; m != nullptr; m = prev->m_next) {
    if ((m->m_flags & M_EXT) == 0 || m_writable(m)) {
      // Writable external storage stays as it is, while a plain mbuf is folded into the cluster
      // before it if it fits.
      if ((m->m_flags & M_EXT) != 0 || !fold_into_prev(prev, m)) prev = m;
      continue;
    }
    if (fold_into_prev(prev, m)) continue;

    // Replace the shared or read-only mbuf by writable copies of its bytes.
    // The copies keep the mbuf's own flags, never its read-only mark.
    int flags = static_cast<int>(m->m_flags & M_COPYFLAGS & ~(M_PKTHDR | M_RDONLY));
    struct mbuf *first = nullptr, *last = nullptr;
    // The second test gives a zero-length mbuf one replacement too, so last is set and a header is
    // not lost.
    for (int off = 0; off < m->m_len || first == nullptr;) {
      struct mbuf *n;
      if (first == nullptr && m == m0 && (m->m_flags & M_PKTHDR)) {
        n = m_gethead(how, m->m_type);
        if (n != nullptr) {
          m_move_pkthdr(n, m);
          m_addclust(n, how);
          // m_addclust reports failure only by leaving M_EXT clear. n already owns the packet
          // header here, so freeing it releases that as well.
          if ((n->m_flags & M_EXT) == 0) {
            m_freeone(n);
            n = nullptr;
          }
        }
      } else {
        n = m_getclust(how, m->m_type, flags);
      }
      if (n == nullptr) {
        // m is still linked under m0, so these two calls cover the partial copy and the whole
        // chain; the caller is left with nothing to free.
        m_freem(first);
        m_freem(m0);
        return nullptr;
      }
      n->m_len = imin(m->m_len - off, MCLSIZE);
      bcopy(m->m_data + off, n->m_data, static_cast<size_t>(n->m_len));
      m_wipe_carry1(n, m);
      off += n->m_len;
      if (first == nullptr)
        first = n;
      else
        last->m_next = n;
      last = n;
    }
    last->m_next = m->m_next;
    if (prev == nullptr)
      m0 = first;
    else
      prev->m_next = first;
    // m's successors now hang off the copies, so its own link is cut before it is freed.
    m->m_next = nullptr;
    m_freeone(m);
    prev = last;
  }
  return m0;
}

// ---- reshaping ------------------------------------------------------------

extern "C" struct mbuf *m_prepend(struct mbuf *m, int len, int how) {
  // Puts a new mbuf of len bytes in front and moves the packet header to it, but leaves
  // m_pkthdr.len alone; m_prepend_room adds it. A failed allocation frees m.
  struct mbuf *mn = get_mbuf(how, m->m_type, false, m->m_flags & M_PKTHDR);
  if (mn == nullptr) {
    m_freem(m);
    return nullptr;
  }
  if (m->m_flags & M_PKTHDR) m_move_pkthdr(mn, m);
  mn->m_next = m;
  // Pushes the data to the end, rounded down to four bytes, to leave room for more headers. With
  // MHDRLEN 160 and len 14, 146 becomes 144.
  if (len < MHDRLEN) mn->m_data += (MHDRLEN - len) & ~3;
  mn->m_len = len;
  return mn;
}

extern "C" struct mbuf *m_prepend_room(struct mbuf *m, int len, int how) {
  if (m_leadingspace(m) >= len) {
    m->m_data -= len;
    m->m_len += len;
  } else if ((m = m_prepend(m, len, how)) == nullptr) {
    return nullptr;
  }
  // Done once for both paths, since neither has counted the added bytes yet.
  if (m->m_flags & M_PKTHDR) m->m_pkthdr.len += len;
  return m;
}

extern "C" void m_cat(struct mbuf *m, struct mbuf *n) {
  while (m->m_next != nullptr) m = m->m_next;
  while (n != nullptr) {
    // Bytes are merged only into an internal tail with room to spare; otherwise the rest of n is
    // linked as it stands. n's mbufs may be freed here, so the caller must not use n again, and
    // m's header length is its own job.
    if ((m->m_flags & M_EXT) || m->m_data + m->m_len + n->m_len >= M_DATAEND(m)) {
      m->m_next = n;
      return;
    }
    bcopy(n->m_data, m->m_data + m->m_len, static_cast<size_t>(n->m_len));
    m_wipe_carry1(m, n);
    m->m_len += n->m_len;
    n = m_freeone(n);
  }
}

// A positive req_len trims the front, a negative one the tail.
extern "C" void m_adj(struct mbuf *mp, int req_len) {
  if (mp == nullptr) return;
  int len = req_len;
  if (len >= 0) {
    // Emptied mbufs stay in the chain with length 0, so mp remains valid as its head.
    for (struct mbuf *m = mp; m != nullptr && len > 0; m = m->m_next) {
      if (m->m_len <= len) {
        len -= m->m_len;
        m->m_len = 0;
      } else {
        m->m_len -= len;
        m->m_data += len;
        len = 0;
      }
    }
    // len holds what could not be trimmed, so a request longer than the chain takes off only the
    // bytes that existed.
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= req_len - len;
    return;
  }
  len = -len;
  struct mbuf *last;
  int count = static_cast<int>(m_length(mp, &last));
  if (last->m_len >= len) {
    last->m_len -= len;
    if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len -= len;
    return;
  }
  // Lengths 10, 5 and 5 trimmed by 8 give a count of 12: the first mbuf is kept whole, the second
  // is cut to 2 and the third freed. Trimming more than the chain holds leaves a first mbuf of
  // length 0.
  count = imax(count - len, 0);
  if (mp->m_flags & M_PKTHDR) mp->m_pkthdr.len = count;
  for (struct mbuf *m = mp; m != nullptr; m = m->m_next) {
    if (m->m_len >= count) {
      m->m_len = count;
      m_freem(m->m_next);
      m->m_next = nullptr;
      break;
    }
    count -= m->m_len;
  }
}

// Returns a chain whose first mbuf holds at least len bytes in one piece. On failure the whole
// chain is freed, so the caller must replace its pointer with the result.
extern "C" struct mbuf *m_pullup(struct mbuf *n, int len) {
  struct mbuf *m;
  bool cluster = false;
  // The first mbuf is reused only if it has internal storage with room for len bytes and a
  // successor to draw from. Anything else gets a fresh mbuf in front.
  if ((n->m_flags & M_EXT) == 0 && n->m_data + len < M_DATAEND(n) && n->m_next != nullptr) {
    if (n->m_len >= len) return n;
    m = n;
    n = n->m_next;
    len -= m->m_len;
  } else {
    if (len > MCLSIZE) goto bad;
    m = m_getone(M_NOWAIT, n->m_type);
    if (m == nullptr) goto bad;
    if (len > MHDRLEN) {
      cluster = true;
      m_addclust(m, M_NOWAIT);
      if ((m->m_flags & M_EXT) == 0) {
        m_freeone(m);
        goto bad;
      }
    }
    if (n->m_flags & M_PKTHDR) {
      if (cluster) {
        // m already has its cluster, so its storage flags are kept and only packet flags are
        // added. Clearing the tags and M_PKTHDR in n leaves one header owner.
        m->m_flags |= n->m_flags & M_COPYFLAGS & ~kStorageFlags;
        m->m_pkthdr = n->m_pkthdr;
        n->m_pkthdr.tags = nullptr;
        n->m_flags &= ~M_PKTHDR;
      } else {
        m_move_pkthdr(m, n);
      }
    }
  }
  // In the reuse case len and the space both exclude the bytes already in m, since pull_into
  // appends behind them.
  m = pull_into(m, &n, len, cluster ? MCLSIZE : static_cast<int>(M_DATAEND(m) - (m->m_data + m->m_len)));
  if (m != nullptr) return m;
bad:
  m_freem(n);
  if (cluster)
    mbstat.ms_pullupclfail++;
  else
    mbstat.ms_pullupfail++;
  return nullptr;
}

// Like m_pullup, but it takes a new mbuf in any case and leaves dstoff bytes free before the data.
// Failure frees the chain and counts in MSFail.
extern "C" struct mbuf *m_copyup(struct mbuf *n, int len, int dstoff) {
  struct mbuf *m;
  if (static_cast<u_int>(len) > static_cast<u_int>(MHDRLEN - dstoff)) goto bad;
  m = m_getone(M_NOWAIT, n->m_type);
  if (m == nullptr) goto bad;
  if (n->m_flags & M_PKTHDR) m_move_pkthdr(m, n);
  // After m_move_pkthdr, which would otherwise reset the offset.
  m->m_data += dstoff;
  m = pull_into(m, &n, len, static_cast<int>(M_DATAEND(m) - m->m_data));
  if (m != nullptr) return m;
bad:
  m_freem(n);
  MSFail++;
  return nullptr;
}

// Copies the range into one mbuf, hence the MCLSIZE limit. The range must exist in the chain, as
// m_copydata panics when it runs out.
extern "C" struct mbuf *m_dup1(struct mbuf *m, int off, int len, int how) {
  if (len > MCLSIZE) return nullptr;
  bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR);
  struct mbuf *n = get_mbuf(how, m->m_type, len >= MCLMIN, copyhdr);
  if (n == nullptr) return nullptr;
  if (copyhdr && !m_dup_pkthdr(n, m, how)) {
    m_freeone(n);
    return nullptr;
  }
  m_copydata(m, off, len, n->m_data);
  m_wipe_carry(n, m, off, len);
  n->m_len = len;
  return n;
}

// Works on the bytes from off without moving what lies before them. With offp the result may start
// inside the returned mbuf and *offp says where; with a null offp it starts at its first byte.
// When null is returned, the whole chain has been freed.
extern "C" struct mbuf *m_pulldown(struct mbuf *m, int off, int len, int *offp) {
  if (m == nullptr) panic("m == NULL in m_pulldown()");
  if (len > MCLSIZE) {
    m_freem(m);
    return nullptr;
  }
  struct mbuf *n = m, *o;
  while (n != nullptr && off > 0) {
    if (n->m_len > off) break;
    off -= n->m_len;
    n = n->m_next;
  }
  while (n != nullptr && n->m_len == 0) n = n->m_next;
  if (n == nullptr) {
    m_freem(m);
    return nullptr;
  }
  // A cluster must have no other holder before it may be written; other kinds of external storage
  // are treated as read-only.
  bool writable = (n->m_flags & M_EXT) == 0 || (n->m_ext.ext_type == EXT_CLUST && m_writable(n));
  bool in_place = off == 0 || offp != nullptr;
  // hlen is what n holds from off on, tlen what must come from later mbufs. With 100 bytes in n,
  // off 80 and len 40, both are 20.
  int hlen = n->m_len - off, tlen = len - hlen, olen;

  if (len <= hlen) {
    if (in_place && writable) goto ok;
    // The whole remainder is copied, not just len, so that n can be cut at off with nothing lost.
    // For 100 bytes, off 60 and len 10, n keeps 60 and o holds 40.
    o = m_dup1(n, off, hlen, M_NOWAIT);
    if (o == nullptr) {
      m_freem(m);
      return nullptr;
    }
    n->m_len = off;
    o->m_next = n->m_next;
    n->m_next = o;
    n = o;
    off = 0;
    goto ok;
  }
  olen = static_cast<int>(m_length(n->m_next, nullptr));
  if (olen < tlen) {
    m_freem(m);
    return nullptr;
  }
  if (in_place && writable && m_trailingspace(n) >= tlen) {
    m_copydata(n->m_next, 0, tlen, n->m_data + n->m_len);
    m_wipe_carry(n, n->m_next, 0, tlen);
    n->m_len += tlen;
    // The same tlen bytes are cut from the following mbufs, so the chain's total length does not
    // change.
    m_adj(n->m_next, tlen);
    goto ok;
  }
  if (in_place && writable && m_leadingspace(n->m_next) >= hlen) {
    n->m_next->m_data -= hlen;
    n->m_next->m_len += hlen;
    bcopy(n->m_data + off, n->m_next->m_data, static_cast<size_t>(hlen));
    m_wipe_carry1(n->m_next, n);
    n->m_len -= hlen;
    n = n->m_next;
    off = 0;
    goto ok;
  }
  // Gathers both parts in a new mbuf placed between n and the rest: hlen bytes leave the end of n
  // and tlen bytes the front of what follows.
  o = get_mbuf(M_NOWAIT, m->m_type, len > MLEN, false);
  if (o == nullptr) {
    m_freem(m);
    return nullptr;
  }
  bcopy(n->m_data + off, o->m_data, static_cast<size_t>(hlen));
  m_wipe_carry1(o, n);
  o->m_len = hlen;
  n->m_len -= hlen;
  m_copydata(n->m_next, 0, tlen, o->m_data + o->m_len);
  m_wipe_carry(o, n->m_next, 0, tlen);
  o->m_len += tlen;
  m_adj(n->m_next, tlen);
  o->m_next = n->m_next;
  n->m_next = o;
  n = o;
  off = 0;
ok:
  if (offp != nullptr) *offp = off;
  return n;
}

// Cuts the chain after len0 bytes and returns the second part, leaving m0 as the first. Null can
// mean a failed allocation, a len0 past the end, or, without a header, that nothing follows the
// cut.
extern "C" struct mbuf *m_split(struct mbuf *m0, int len0, int how) {
  int len = len0;
  struct mbuf *m = m0, *n;
  // The strict comparison makes a cut on a boundary stop in the earlier mbuf. Lengths 100 and 200
  // cut at 100 give len 100 and remain 0 in the first.
  for (; m != nullptr && len > m->m_len; m = m->m_next) len -= m->m_len;
  if (m == nullptr) return nullptr;
  int remain = m->m_len - len;
  if (m0->m_flags & M_PKTHDR) {
    n = m_gethead(how, m0->m_type);
    if (n == nullptr) return nullptr;
    n->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
    n->m_pkthdr.len = m0->m_pkthdr.len - len0;
    m0->m_pkthdr.len = len0;
    if ((m->m_flags & M_EXT) == 0) {
      // The tail does not fit beside a packet header, so n becomes an empty header mbuf and the
      // inner call splits m without one. It has bytes left to return, so null there means an
      // allocation failed.
      if (remain > MHDRLEN) {
        n->m_data += MHDRLEN;
        n->m_next = m_split(m, len, how);
        if (n->m_next == nullptr) {
          m0->m_pkthdr.len += n->m_pkthdr.len;  // a failed split leaves the packet as it was
          m_freeone(n);
          return nullptr;
        }
        n->m_len = 0;
        return n;
      }
      m_align(n, remain);
    }
  } else if (remain == 0) {
    n = m->m_next;
    m->m_next = nullptr;
    return n;
  } else {
    n = m_getone(how, m->m_type);
    if (n == nullptr) return nullptr;
    m_align(n, remain);
  }
  if (m->m_flags & M_EXT) {
    // External bytes are not copied: both halves refer to the same storage, which makes it shared.
    n->m_data = m->m_data + len;
    share_ext(n, m);
  } else {
    bcopy(m->m_data + len, n->m_data, static_cast<size_t>(remain));
    m_wipe_carry1(n, m);
  }
  n->m_len = remain;
  m->m_len = len;
  n->m_next = m->m_next;
  m->m_next = nullptr;
  return n;
}

extern "C" void m_align(struct mbuf *m, int len) {
  int size = (m->m_flags & M_EXT) ? static_cast<int>(m->m_ext.ext_size) : (m->m_flags & M_PKTHDR) ? MHDRLEN : MLEN;
  // Puts len bytes at the end of the data area, rounded down to four: size 200 and len 50 move
  // m_data by 148. m_data must still be at the start of the area.
  m->m_data += (size - len) & ~3;
}

extern "C" struct mbuf *m_getptr(struct mbuf *m, int loc, int *off) {
  while (loc >= 0) {
    if (m->m_len > loc) {
      *off = loc;
      return m;
    }
    loc -= m->m_len;
    if (m->m_next == nullptr) {
      // A loc equal to the chain's length is accepted and gives the last mbuf with its end as
      // offset. For lengths 10 and 5, loc 15 gives the second mbuf and 5, while 16 gives null.
      if (loc != 0) return nullptr;
      *off = m->m_len;
      return m;
    }
    m = m->m_next;
  }
  return nullptr;
}

// Calls f once for each piece of the range, in order, and stops at the first nonzero result, which
// it returns. A range longer than the chain panics, after f has seen the bytes that exist.
extern "C" int m_apply(struct mbuf *m, int off, int len, int (*f)(void *, void *, u_int), void *arg) {
  for (; off > 0; m = m->m_next) {
    if (m == nullptr) panic("m_apply: chain too short");
    if (off < m->m_len) break;
    off -= m->m_len;
  }
  for (; len > 0; m = m->m_next) {
    if (m == nullptr) panic("m_apply: chain too short");
    int count = imin(m->m_len - off, len);
    if (int rval = f(arg, m->m_data + off, static_cast<u_int>(count)); rval != 0) return rval;
    len -= count;
    off = 0;
  }
  return 0;
}

extern "C" void m_print(const struct mbuf *m, int maxlen) {
  static constexpr char kFlagNames[] =
      "\20\26wipe\20freelist\17skipfw\11proto5\10proto4\7proto3\6proto2\5proto1\4rdonly\3eor\2pkthdr\1ext";
  bool counted = (m->m_flags & M_PKTHDR) != 0;
  int left = counted ? m->m_pkthdr.len : 0;
  // With a packet header, printing stops once its length is used up; without one it runs to the
  // end of the chain.
  for (const struct mbuf *m2 = m; m2 != nullptr && (!counted || left != 0); m2 = m2->m_next) {
    int pdata = m2->m_len;
    // A maxlen of -1 prints whole mbufs, and 0 prints no data, which is why the line above may
    // have to end itself.
    if (maxlen != -1 && pdata > maxlen) pdata = maxlen;
    printf("mbuf: %p len: %d, next: %p, %b%s", static_cast<const void *>(m2), m2->m_len,
           static_cast<const void *>(m2->m_next), m2->m_flags, kFlagNames, pdata ? "" : "\n");
    if (pdata) printf(", %*D\n", pdata, m2->m_data, "-");
    left -= m2->m_len;
  }
  if (counted && left > 0) printf("%d bytes unaccounted for.\n", left);
}
