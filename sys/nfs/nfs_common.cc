// XDR over packet-buffer chains. NFS messages are never flattened: encoders
// append to a chain through a build cursor and decoders walk a received
// chain through a dissect cursor, getting pointers into its buffers. Only
// an item that straddles buffers is copied, into a small buffer spliced in
// its place.

#include "nfs/nfs_common.h"

#include "nfsclient/nfsargs.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"

const uint32_t rpc_call = txdr_unsigned(RPC_CALL);
const uint32_t rpc_reply = txdr_unsigned(RPC_REPLY);
const uint32_t rpc_vers = txdr_unsigned(RPC_VER2);
const uint32_t rpc_msgaccepted = txdr_unsigned(RPC_MSGACCEPTED);
const uint32_t rpc_msgdenied = txdr_unsigned(RPC_MSGDENIED);
const uint32_t rpc_mismatch = txdr_unsigned(RPC_MISMATCH);
const uint32_t rpc_autherr = txdr_unsigned(RPC_AUTHERR);
const uint32_t rpc_auth_unix = txdr_unsigned(RPCAUTH_UNIX);
const uint32_t nfs_true = txdr_unsigned(1);
const uint32_t nfs_false = txdr_unsigned(0);
const uint32_t nfs_xdrneg1 = txdr_unsigned(0xffffffffu);

uint32_t nfs_xid;

// Version 2 has no ACCESS, READDIRPLUS, FSINFO, PATHCONF or COMMIT: they and
// the no-operation call go out as the obsolete ROOT call (3), which servers
// answer harmlessly. MKNOD is a CREATE, FSSTAT a STATFS.
const int nfsv2_procid[NFS_NPROCS] = {0, 1, 2, 4, 3, 5, 6, 8, 9, 14, 13, 9, 10, 15, 11, 12, 16, 3, 17, 3, 3, 3, 3};

namespace {

// Bytes of the current buffer not yet read.
int dissect_left(const struct nfsm_dcursor *d) {
  return static_cast<int>(mtod(d->md, uint8_t *) + d->md->m_len - d->dpos);
}

// A new empty buffer after the cursor's, made current.
void append_buffer(struct nfsm_bcursor *b, bool cluster) {
  struct mbuf *m = cluster ? m_getclust(M_WAITOK, MT_DATA, 0) : m_getone(M_WAITOK, MT_DATA);
  m->m_len = 0;
  b->mb->m_next = m;
  b->mb = m;
  b->bpos = mtod(m, uint8_t *);
}

// Appends n bytes to the current buffer, which has room for them.
uint8_t *take_room(struct nfsm_bcursor *b, int n) {
  uint8_t *p = b->bpos;
  b->mb->m_len += n;
  b->bpos += n;
  return p;
}

// Zero bytes after the data up to the next XDR unit, in the last buffer or
// in a plain one appended when it has no room.
void pad_to_unit(struct nfsm_bcursor *b, int pad) {
  if (pad == 0) return;
  if (m_trailingspace(b->mb) < pad) append_buffer(b, false);
  bzero(take_room(b, pad), pad);
}

}  // namespace

struct mbuf *nfsm_reqhead(struct vnode *, u_long, int hsiz) {
  struct mbuf *m = hsiz >= MCLMIN ? m_getclust(M_WAITOK, MT_DATA, 0) : m_getone(M_WAITOK, MT_DATA);
  m->m_len = 0;
  return m;
}

void *nfsm_build_xx(int s, struct nfsm_bcursor *b) {
  if (m_trailingspace(b->mb) < s) {
    if (s > MLEN) panic("build > MLEN");
    append_buffer(b, false);
  }
  return take_room(b, s);
}

int nfsm_strtom_xx(const char *a, int s, int m, struct nfsm_bcursor *b) {
  if (s > m) return ENAMETOOLONG;
  int t = nfsm_rndup(s) + NFSX_UNSIGNED;
  if (t > m_trailingspace(b->mb)) return nfsm_strtmbuf(b, a, s);
  uint8_t *p = take_room(b, t);
  txdr_put(p, static_cast<uint32_t>(s));
  // The last word first, so that the bytes past the string are zero.
  if (s > 0) nfsm_setword(p + t - NFSX_UNSIGNED, 0);
  bcopy(a, p + NFSX_UNSIGNED, s);
  return 0;
}

int nfsm_strtmbuf(struct nfsm_bcursor *b, const char *cp, long siz) {
  int pad = nfsm_rndup(static_cast<int>(siz)) - static_cast<int>(siz);
  bool size_put = false;
  if (m_trailingspace(b->mb) >= NFSX_UNSIGNED) {
    txdr_put(take_room(b, NFSX_UNSIGNED), static_cast<uint32_t>(siz));
    size_put = true;
    long n = imin(m_trailingspace(b->mb), static_cast<int>(siz));
    bcopy(cp, take_room(b, static_cast<int>(n)), n);
    cp += n;
    siz -= n;
  }
  while (!size_put || siz > 0) {
    append_buffer(b, siz > MLEN);
    int room = (b->mb->m_flags & M_EXT) ? MCLSIZE : (b->mb->m_flags & M_PKTHDR) ? MHDRLEN : MLEN;
    if (!size_put) {
      txdr_put(take_room(b, NFSX_UNSIGNED), static_cast<uint32_t>(siz));
      room -= NFSX_UNSIGNED;
      size_put = true;
    }
    long n = siz < room ? siz : room;
    bcopy(cp, take_room(b, static_cast<int>(n)), n);
    cp += n;
    siz -= n;
  }
  pad_to_unit(b, pad);
  return 0;
}

int nfsm_uiotombuf(struct uio *uiop, struct nfsm_bcursor *b, int siz) {
  KASSERT(uiop->vector_count == 1, ("nfsm_uiotombuf: %d segments", uiop->vector_count));
  struct iovec *iov = uiop->vectors;
  int left = siz;
  while (left > 0) {
    int room = m_trailingspace(b->mb);
    if (room == 0) {
      append_buffer(b, left > MLEN);
      room = m_trailingspace(b->mb);
    }
    int n = imin(room, left);
    int error = 0;
    if (uiop->space == SEG_SYS)
      bcopy(iov->base, b->bpos, n);
    else
      error = copyin(iov->base, b->bpos, n);
    if (error != 0) return EFAULT;
    take_room(b, n);
    iov->base = static_cast<uint8_t *>(iov->base) + n;
    iov->len -= n;
    uiop->offset += n;
    uiop->remaining -= n;
    left -= n;
  }
  pad_to_unit(b, nfsm_rndup(siz) - siz);
  return 0;
}

void *nfsm_dissect_xx(int s, struct nfsm_dcursor *d) { return nfsm_dissect_xx_sub(s, d, M_WAITOK); }

void *nfsm_dissect_xx_nonblock(int s, struct nfsm_dcursor *d) { return nfsm_dissect_xx_sub(s, d, M_NOWAIT); }

void *nfsm_dissect_xx_sub(int s, struct nfsm_dcursor *d, int how) {
  int left = dissect_left(d);
  if (left < s) return nfsm_disct(d, s, left, how);
  void *p = d->dpos;
  d->dpos += s;
  return p;
}

void *nfsm_disct(struct nfsm_dcursor *d, int siz, int left, int how) {
  struct mbuf *mp = d->md;
  uint8_t *pos = d->dpos;
  while (left == 0) {
    mp = mp->m_next;
    if (mp == nullptr) return nullptr;
    left = mp->m_len;
    pos = mtod(mp, uint8_t *);
  }
  if (left >= siz) {
    d->md = mp;
    d->dpos = pos + siz;
    return pos;
  }
  if (mp->m_next == nullptr) return nullptr;
  if (siz > MHDRLEN) panic("nfs S too big");

  // The item straddles buffers: its first part moves into a buffer of its
  // own spliced after the current one, and the rest is pulled in from the
  // buffers that follow.
  struct mbuf *m = m_getone(how, MT_DATA);
  if (m == nullptr) return nullptr;
  m->m_next = mp->m_next;
  mp->m_next = m;
  mp->m_len -= left;
  uint8_t *dst = mtod(m, uint8_t *);
  bcopy(pos, dst, left);
  int have = left;
  struct mbuf *src = m->m_next;
  while (have < siz) {
    if (src == nullptr) {
      m->m_len = have;
      d->md = m;
      d->dpos = dst + have;
      return nullptr;
    }
    int n = imin(src->m_len, siz - have);
    bcopy(mtod(src, uint8_t *), dst + have, n);
    src->m_data += n;
    src->m_len -= n;
    have += n;
    // Still short: this buffer gave all it had.
    if (have < siz) src = src->m_next;
  }
  m->m_len = siz;
  while (src->m_len == 0 && src->m_next != nullptr) src = src->m_next;
  d->md = src;
  d->dpos = mtod(src, uint8_t *);
  return dst;
}

int nfs_adv(struct nfsm_dcursor *d, int offs, int left) {
  struct mbuf *m = d->md;
  uint8_t *pos = d->dpos;
  while (offs > left) {
    offs -= left;
    m = m->m_next;
    if (m == nullptr) return EBADRPC;
    left = m->m_len;
    pos = mtod(m, uint8_t *);
  }
  d->md = m;
  d->dpos = pos + offs;
  return 0;
}

int nfsm_adv_xx(int s, struct nfsm_dcursor *d) {
  int left = dissect_left(d);
  if (left < s) return nfs_adv(d, s, left);
  d->dpos += s;
  return 0;
}

int nfsm_strsiz_xx(int *s, int m, struct nfsm_dcursor *d) {
  void *tl = nfsm_dissect_xx(NFSX_UNSIGNED, d);
  if (tl == nullptr) return EBADRPC;
  uint32_t len = fxdr_get(tl);
  // Taken as an unsigned count, so that a huge length is never a small
  // negative one.
  if (len > 0x7fffffffu || m < 0 || len > static_cast<uint32_t>(m)) return EBADRPC;
  *s = static_cast<int>(len);
  return 0;
}

int nfsm_mbuftouio(struct nfsm_dcursor *d, struct uio *uiop, int siz) {
  int want = siz;
  int left = dissect_left(d);
  while (siz > 0) {
    if (uiop->vector_count <= 0 || uiop->vectors == nullptr) return EFBIG;
    struct iovec *iov = uiop->vectors;
    int seg = static_cast<int>(imin(static_cast<int>(iov->len), siz));
    while (seg > 0) {
      while (left == 0) {
        if (d->md->m_next == nullptr) return EBADRPC;
        d->md = d->md->m_next;
        d->dpos = mtod(d->md, uint8_t *);
        left = d->md->m_len;
      }
      int n = imin(left, seg);
      int error = 0;
      if (uiop->space == SEG_SYS)
        bcopy(d->dpos, iov->base, n);
      else
        error = copyout(d->dpos, iov->base, n);
      if (error != 0) return EFAULT;
      d->dpos += n;
      left -= n;
      seg -= n;
      siz -= n;
      iov->base = static_cast<uint8_t *>(iov->base) + n;
      iov->len -= n;
      uiop->offset += n;
      uiop->remaining -= n;
    }
    if (iov->len == 0) {
      uiop->vectors++;
      uiop->vector_count--;
    }
  }
  int pad = nfsm_rndup(want) - want;
  if (pad == 0) return 0;
  if (left >= pad) {
    d->dpos += pad;
    return 0;
  }
  return nfs_adv(d, pad, left);
}

struct mbuf *nfsm_rpchead(struct ucred *cr, int nmflag, int procid, int auth_type, int auth_len,
                          struct mbuf *mrest, int mrest_len, struct mbuf **mheadend, uint32_t **xidpp) {
  int authsiz = nfsm_rndup(auth_len);
  int hdr = authsiz + RPC_CALLHDR;
  struct mbuf *mb;
  if (hdr >= MCLMIN) {
    mb = m_getclust(M_WAITOK, MT_DATA, M_PKTHDR);
  } else {
    mb = m_gethead(M_WAITOK, MT_DATA);
    // A small credential, the header and the start of the body share the
    // first buffer: the header ends where its data area ends.
    int lead = hdr < MHDRLEN ? (MHDRLEN - hdr) & ~3 : MHDRLEN - 8 * NFSX_UNSIGNED;
    mb->m_data = mb->m_pktdat + lead;
  }
  mb->m_len = 0;
  struct nfsm_bcursor b = {mb, mtod(mb, uint8_t *)};

  uint8_t *tl = static_cast<uint8_t *>(nfsm_build_xx(8 * NFSX_UNSIGNED, &b));
  if (nfs_xid == 0) nfs_xid = static_cast<uint32_t>(random());
  if (++nfs_xid == 0) nfs_xid = 1;
  *xidpp = reinterpret_cast<uint32_t *>(tl);
  txdr_put(tl, nfs_xid);
  nfsm_setword(tl + 4, rpc_call);
  nfsm_setword(tl + 8, rpc_vers);
  txdr_put(tl + 12, NFS_PROG);
  bool v3 = (nmflag & NFSMNT_NFSV3) != 0;
  txdr_put(tl + 16, v3 ? NFS_VER3 : NFS_VER2);
  txdr_put(tl + 20, static_cast<uint32_t>(v3 ? procid : nfsv2_procid[procid]));
  txdr_put(tl + 24, static_cast<uint32_t>(auth_type));
  txdr_put(tl + 28, static_cast<uint32_t>(authsiz));

  if (auth_type == RPCAUTH_UNIX) {
    int ngroups = auth_len / NFSX_UNSIGNED - RPCX_UNIXBASE / NFSX_UNSIGNED;
    if (ngroups < 0 || ngroups > cr->cr_ngroups - 1) panic("nfsm_rpchead: %d groups", ngroups);
    tl = static_cast<uint8_t *>(nfsm_build_xx(RPCX_UNIXBASE, &b));
    nfsm_setword(tl, 0);      // stamp
    nfsm_setword(tl + 4, 0);  // machine name: empty
    txdr_put(tl + 8, cr->cr_uid);
    txdr_put(tl + 12, cr->cr_groups[0]);
    txdr_put(tl + 16, static_cast<uint32_t>(ngroups));
    for (int i = 1; i <= ngroups; i++) txdr_put(nfsm_build_xx(NFSX_UNSIGNED, &b), cr->cr_groups[i]);
  } else {
    for (int i = 0; i < authsiz; i += NFSX_UNSIGNED) nfsm_setword(nfsm_build_xx(NFSX_UNSIGNED, &b), 0);
  }

  tl = static_cast<uint8_t *>(nfsm_build_xx(2 * NFSX_UNSIGNED, &b));
  txdr_put(tl, RPCAUTH_NULL);
  nfsm_setword(tl + 4, 0);
  b.mb->m_next = mrest;
  *mheadend = b.mb;
  mb->m_pkthdr.len = hdr + mrest_len;
  mb->m_pkthdr.rcvif = null_ifl_idx;
  return mb;
}

int nfsm_rpcreply(struct nfsm_dcursor *d) {
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(3 * NFSX_UNSIGNED, d));
  if (tl == nullptr) return EBADRPC;
  if (nfsm_word(tl) == rpc_msgdenied) return nfsm_word(tl + 4) == rpc_mismatch ? EOPNOTSUPP : EACCES;
  // Accepted: the verifier's flavour does not matter and its body is
  // skipped.
  auto verflen = static_cast<int32_t>(fxdr_get(tl + 8));
  if (verflen > 0) {
    if (verflen > NFS_MAXPACKET) return EBADRPC;
    if (nfsm_adv_xx(nfsm_rndup(verflen), d) != 0) return EBADRPC;
  }
  tl = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_UNSIGNED, d));
  if (tl == nullptr) return EBADRPC;
  return nfsm_word(tl) == txdr_unsigned(RPC_SUCCESS) ? 0 : EPROTONOSUPPORT;
}

namespace {

bool aligned(const struct mbuf *m) {
  return (m->m_len & 3) == 0 && (reinterpret_cast<uintptr_t>(m->m_data) & 3) == 0;
}

}  // namespace

int nfsm_realign(struct mbuf **pm, int how, bool *copied) {
  *copied = false;
  struct mbuf **where = pm;
  while (*where != nullptr && aligned(*where)) where = &(*where)->m_next;
  if (*where == nullptr) return 0;
  // The rest of the chain, from the first misaligned buffer on, is copied
  // into aligned buffers.
  struct mbuf *bad = *where;
  uint32_t hdr = bad->m_flags & M_PKTHDR;
  struct mbuf *n = bad->m_len >= MCLMIN ? m_getclust(how, MT_DATA, static_cast<int>(hdr))
                                        : hdr ? m_gethead(how, MT_DATA) : m_getone(how, MT_DATA);
  if (n == nullptr) return ENOMEM;
  n->m_len = 0;
  if (hdr) n->m_pkthdr.len = 0;
  for (struct mbuf *m = bad; m != nullptr; m = m->m_next) {
    if (!m_append(n, m->m_len, m->m_data)) {
      m_freem(n);
      return ENOMEM;
    }
  }
  if (hdr) {
    int32_t len = n->m_pkthdr.len;
    m_move_pkthdr(n, bad);
    n->m_pkthdr.len = len;
  }
  *where = n;
  m_freem(bad);
  *copied = true;
  return 0;
}

uint32_t nfsm_recmark(uint32_t len) { return RPC_LASTFRAG | len; }

uint32_t nfsm_reclen(uint32_t mark) {
  uint32_t len = mark & RPC_FRAGLEN;
  return len == 0 || len > NFS_MAXPACKET ? 0 : len;
}

uint64_t nfs_curusec(void) {
  struct timeval tv;
  getmicrotime(&tv);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

namespace {
constexpr int kCwndScale = 256;
constexpr int kMaxCwnd = kCwndScale * 32;
}  // namespace

void nfsm_cwnd_reply(int *cwnd, int sent) {
  if (*cwnd > sent) return;
  *cwnd += (kCwndScale * kCwndScale + (*cwnd >> 1)) / *cwnd;
  if (*cwnd > kMaxCwnd) *cwnd = kMaxCwnd;
}

void nfsm_cwnd_rexmit(int *cwnd) {
  *cwnd >>= 1;
  if (*cwnd < kCwndScale) *cwnd = kCwndScale;
}

void nfsm_rtt_sample(int *srtt, int *sdrtt, int rtt) {
  int delta = rtt + 1 - (*srtt >> 3);
  *srtt += delta;
  if (delta < 0) delta = -delta;
  *sdrtt += delta - (*sdrtt >> 2);
}

int nfsm_rto(int srtt, int sdrtt, int cls) {
  if (cls <= 2) return (((srtt + 3) >> 2) + sdrtt + 1) >> 1;
  return ((srtt + 7) >> 3) + sdrtt + 1;
}
