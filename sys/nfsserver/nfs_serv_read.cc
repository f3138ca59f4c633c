// READ: file data straight into the reply's clusters, with a per-file
// guess at sequential access that the file system uses for read-ahead.

#include "nfsserver/nfs_srv.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// Answers a READ call by letting the file system read straight into a reply built beforehand.
// nfsrv_read decodes the call, gets a locked vnode, checks access, clips the length to the file
// size and takes a sequential-access count from heuristic_of for the I/O flags. nfsd_mtx is held
// on entry and on return, and is dropped before Giant is taken for file-system calls. Once there
// is a vnode, each way out releases it with vput under Giant.
constexpr int kHeurSize = 1017;  // prime
constexpr int kHeurProbes = 32;
constexpr int kMaxSeqCount = 127;

struct nfsheur {
  struct vnode *nh_vp;  // compared only, never referenced
  // Where the last read through this record ended; a read starting there counts as sequential.
  int64_t nh_nextr;
  // Starts at 64, gains 16 per read up to 2048 and loses 1 when a search steps over the slot, so
  // idle records become the ones to replace.
  int nh_use;
  int nh_seqcount;
};
nfsheur nfsheur_tab[kHeurSize];

// The slot of the file's sequential-access record, taken over from the
// least used nearby slot when the file has none.
nfsheur *heuristic_of(struct vnode *vp, int64_t off) {
  int hi = static_cast<int>((reinterpret_cast<uintptr_t>(vp) / sizeof(struct vnode)) % kHeurSize);
  nfsheur *nh = &nfsheur_tab[hi];
  // The walk goes at most 32 slots on, and the one it stops at is compared after the loop.
  for (int tries = kHeurProbes; tries > 0 && nfsheur_tab[hi].nh_vp != vp; tries--) {
    if (nfsheur_tab[hi].nh_use > 0) --nfsheur_tab[hi].nh_use;
    hi = (hi + 1) % kHeurSize;
    if (nfsheur_tab[hi].nh_use < nh->nh_use) nh = &nfsheur_tab[hi];
  }
  if (nfsheur_tab[hi].nh_vp == vp) nh = &nfsheur_tab[hi];
  if (nh->nh_vp != vp) {
    nh->nh_vp = vp;
    nh->nh_nextr = off;
    nh->nh_use = 64;
    // A new record at offset 0 leaves here with 5 and one elsewhere with 2, because nh_nextr was
    // just set to off and the next test adds one.
    nh->nh_seqcount = off == 0 ? 4 : 1;
  }
  if ((off == 0 && nh->nh_seqcount > 0) || off == nh->nh_nextr) {
    if (++nh->nh_seqcount > kMaxSeqCount) nh->nh_seqcount = kMaxSeqCount;
  } else if (nh->nh_seqcount > 1) {
    // A first jump leaves 1 and a second 0, after which a read at offset 0 no longer counts as
    // sequential by itself.
    nh->nh_seqcount = 1;
  } else {
    nh->nh_seqcount = 0;
  }
  nh->nh_use += 16;
  if (nh->nh_use > 2048) nh->nh_use = 2048;
  return nh;
}

int v3_attr_reply(struct nfsrv_request *nd, int error, int getret, const struct vattr *va, struct mbuf **mrq);

// Gives the vnode up (Giant held) and answers the error.
int release_and_reply(struct vnode *vp, struct nfsrv_request *nd, int error, int getret, const struct vattr *va,
                      struct mbuf **mrq) {
  vput(vp);
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);
  return v3_attr_reply(nd, error, getret, va, mrq);
}

int v3_attr_reply(struct nfsrv_request *nd, int error, int getret, const struct vattr *va, struct mbuf **mrq) {
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR, error, &b);
  if (error != EBADRPC && (nd->nd_flag & ND_NFSV3) != 0) nfsm_srvpostopattr(nd, getret, va, &b);
  return 0;
}

}  // namespace

int nfsrv_read(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  union nfsrv_fharea fh;
  struct nfsm_dcursor *d = &nd->nd_dc;
  int error = nfsm_srvmtofh_xx(&fh, nd, d);
  if (error != 0) return v3_attr_reply(nd, error, 1, nullptr, mrq);
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(v3 ? 2 * NFSX_UNSIGNED : NFSX_UNSIGNED, d));
  if (tl == nullptr) {
    m_freem(nd->nd_mreq);
    nd->nd_mreq = nullptr;
    return EBADRPC;
  }
  int64_t off = v3 ? static_cast<int64_t>(uint64_t{fxdr_get(tl)} << 32 | fxdr_get(tl + NFSX_UNSIGNED))
                   : static_cast<int64_t>(fxdr_get(tl));
  int limit = !v3 ? NFS_V2MAXDATA : nd->nd_nam2 != nullptr ? NFS_MAXDGRAMDATA : NFS_MAXDATA;
  int reqlen = 0;
  if (nfsm_srvstrsiz_xx(&reqlen, limit, d) != 0) return v3_attr_reply(nd, EBADRPC, 1, nullptr, mrq);

  struct vnode *vp = nullptr;
  int rdonly = 0;
  error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
  if (error != 0) return v3_attr_reply(nd, error, 1, nullptr, mrq);
  // Not answered yet: the vnode must first be released under Giant, and the version 3 error reply
  // carries attributes.
  if (vp->v_type != VREG) error = v3 ? EINVAL : vp->v_type == VDIR ? EISDIR : EACCES;

  struct vattr va;
  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
  struct ucred *cred = nd->nd_cr;
  // Execute permission is enough, since a client has to read a program to run it.
  if (error == 0 && (error = nfsrv_access_withgiant(vp, VREAD, cred, rdonly, td, 1)) != 0)
    error = nfsrv_access_withgiant(vp, VEXEC, cred, rdonly, td, 1);
  int getret = VOP_GETATTR(vp, &va, cred, td);
  if (error == 0) error = getret;
  if (error != 0) return release_and_reply(vp, nd, error, getret, &va, mrq);
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);

  int cnt;
  // With a size of 10000, an offset of 8192 and 4096 bytes asked, 12288 exceeds the size and cnt
  // is 1808.
  if (off >= static_cast<int64_t>(va.va_size))
    cnt = 0;
  else if (off + reqlen > static_cast<int64_t>(va.va_size))
    cnt = static_cast<int>(static_cast<int64_t>(va.va_size) - off);
  else
    cnt = reqlen;
  nfsheur *nh = heuristic_of(vp, off);
  int ioflag = nh->nh_seqcount << IOF_SEQSHIFT | IOF_NODELOCKED;

  const int attrlen = v3 ? NFSX_UNSIGNED + NFSX_V3FATTR + 3 * NFSX_UNSIGNED : NFSX_V2FATTR + NFSX_UNSIGNED;
  struct nfsm_bcursor b;
  struct mbuf *mreq = nfsrv_reply(nd, attrlen + nfsm_rndup(cnt), 0, &b);
  // The fixed part is reserved now and filled after the read, when the byte count and the new
  // attributes are known.
  auto *fixed = static_cast<uint8_t *>(nfsm_build_xx(attrlen, &b));
  const int padded = nfsm_rndup(cnt);
  int got = 0;
  if (padded > 0) {
    // Room for the data: the build buffer's trailing space, then clusters.
    mtx_unlock(&nfsd_mtx);
    struct iovec iv[NFS_MAXDATA / MCLSIZE + 2];
    int niov = 0, left = padded;
    struct mbuf *m = b.mb;
    for (;;) {
      int room = imin(left, m_trailingspace(m));
      if (room > 0) {
        iv[niov++] = {mtod(m, uint8_t *) + m->m_len, static_cast<uint32_t>(room)};
        // Counted before the bytes exist; nfsm_adj cuts off at the end what the read did not fill.
        m->m_len += room;
        left -= room;
      }
      if (left == 0) break;
      struct mbuf *n = m_getclust(M_WAITOK, MT_DATA, 0);
      n->m_len = 0;
      m->m_next = n;
      m = n;
      if (niov == static_cast<int>(sizeof iv / sizeof iv[0])) panic("nfsrv_read iov");
    }
    struct uio io = {};
    io.vectors = iv;
    io.vector_count = niov;
    io.offset = off;
    io.remaining = padded;
    io.space = SEG_SYS;
    io.rw = DIR_READ;
    io.td = nullptr;
    mtx_lock(&Giant);
    error = VOP_READ(vp, &io, ioflag, cred);
    nh->nh_nextr = io.offset;
    getret = VOP_GETATTR(vp, &va, cred, td);
    if (error == 0) error = getret;
    // The read asks for the padded length, so it can return up to three bytes beyond cnt.
    got = imin(cnt, padded - static_cast<int>(io.remaining));
    if (error != 0) {
      m_freem(mreq);
      return release_and_reply(vp, nd, error, getret, &va, mrq);
    }
    mtx_unlock(&Giant);
    mtx_lock(&nfsd_mtx);
  }
  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
  vput(vp);
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);

  uint8_t *p = fixed;
  if (v3) {
    txdr_put(p, 1);
    nfsm_srvfattr(nd, &va, p + NFSX_UNSIGNED);
    p += NFSX_UNSIGNED + NFSX_V3FATTR;
    txdr_put(p, static_cast<uint32_t>(got));
    txdr_put(p + NFSX_UNSIGNED, got < reqlen ? 1 : 0);
    p += 2 * NFSX_UNSIGNED;
  } else {
    nfsm_srvfattr(nd, &va, p);
    p += NFSX_V2FATTR;
  }
  txdr_put(p, static_cast<uint32_t>(got));
  int tlen = nfsm_rndup(got);
  // For cnt 1805 and 1001 bytes read, padded is 1808 and tlen 1004: 804 bytes go and the last 3
  // are padding to clear.
  if (padded != tlen || tlen != got) nfsm_adj(mreq, padded - tlen, tlen - got);
  *mrq = mreq;
  return 0;
}
