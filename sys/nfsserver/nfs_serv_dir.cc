// READDIR and READDIRPLUS: the directory read through the file system's
// readdir operation with cookies, its records re-encoded as entries straight
// into the reply's clusters, resuming after the cookie the client sent.

#include "nfsserver/nfs_srv.h"

#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// Read sizes are rounded up to a multiple of this before the cap is applied: a client count of
// 1000 gives (1000 + 511) & ~511 = 1024. The mask works because the value is a power of two.
constexpr int kDirBlock = 512;
// Passed to nfsrv_reply in the same argument as errno values. kTooSmall answers a version 3 count
// of zero or less, kNotSupp a file system whose VFS_VGET returns EOPNOTSUPP.
constexpr int kNotSupp = 10004, kTooSmall = 10005;

// For arguments that run out: the request chain is freed and the pointer cleared so that it cannot
// be freed twice. No reply is built here; the caller returns EBADRPC instead of the 0 that goes
// with a filled *mrq.
int drop_call(struct nfsrv_request *nd) {
  m_freem(nd->nd_mreq);
  nd->nd_mreq = nullptr;
  return EBADRPC;
}

// Version 2 has one limit; in version 3 a set nd_nam2 selects the datagram limit. Callers cap the
// read size and the reply count with it.
int largest_reply(const struct nfsrv_request *nd) {
  if ((nd->nd_flag & ND_NFSV3) == 0) return NFS_V2MAXDATA;
  return nd->nd_nam2 != nullptr ? NFS_MAXDGRAMDATA : NFS_MAXDATA;
}

// Writes words and bytes into the reply's clusters.
struct cluster_writer {
  struct nfsm_bcursor *b;
  struct mbuf *mp;
  uint8_t *bp, *be;
  // Passed on to nfsm_clget_xx: 1 while the caller holds nfsd_mtx, 0 while it runs under Giant. It
  // has to follow the lock held at the time of the write, which is why end_listing changes it.
  int droplock;

  cluster_writer(struct nfsm_bcursor *bc, int drop) : b(bc), mp(bc->mb), bp(bc->bpos), droplock(drop) {
    // The room is cut to whole words, so 103 free bytes count as 100. With the padding done in
    // bytes(), be - bp stays a multiple of four and a word never straddles two buffers.
    be = bp + (m_trailingspace(mp) & ~(NFSX_UNSIGNED - 1));
  }
  void word(uint32_t v) {
    uint8_t *p = nfsm_clget_xx(b, &mp, &bp, &be, droplock);
    txdr_put(p, v);
    bp += NFSX_UNSIGNED;
  }
  void bytes(const void *src, int len) {
    const auto *s = static_cast<const uint8_t *>(src);
    int pad = nfsm_rndup(len) - len;
    while (len > 0) {
      // Repeated on each turn because a run may cross buffers: with 8 bytes left and 12 to write,
      // the first turn copies 8 and the second puts 4 into the next cluster.
      nfsm_clget_xx(b, &mp, &bp, &be, droplock);
      int n = imin(len, static_cast<int>(be - bp));
      bcopy(s, bp, n);
      bp += n;
      s += n;
      len -= n;
    }
    // A 5-byte name is followed by three zero bytes. This keeps the next word aligned and old
    // cluster contents out of the reply.
    while (pad > 0) {
      nfsm_clget_xx(b, &mp, &bp, &be, droplock);
      *bp++ = 0;
      pad--;
    }
  }
  // The last buffer's length set to what was written.
  void finish() {
    // The buffer the reply began in already counts the bytes before b->bpos, so the new bytes are
    // added; a later cluster is measured from its own start. Call this once, after the last write:
    // a second call would add the same bytes again.
    if (mp == b->mb)
      mp->m_len += static_cast<int>(bp - b->bpos);
    else
      mp->m_len = static_cast<int>(bp - mtod(mp, uint8_t *));
  }
};

// The directory's va_filerev serves as the cookie verifier, high word first. Version 3 only; the
// attributes must have been fetched before.
void put_verifier(struct nfsm_bcursor *b, const struct vattr *at) {
  auto *p = static_cast<uint8_t *>(nfsm_build_xx(2 * NFSX_UNSIGNED, b));
  txdr_put(p, static_cast<uint32_t>(at->va_filerev >> 32));
  txdr_put(p + NFSX_UNSIGNED, static_cast<uint32_t>(at->va_filerev));
}

// The pointer must stand on a record boundary inside the buffer, so callers compare cpos with cend
// first or rely on read_directory having done so.
const struct dirent *record_at(const char *p) { return reinterpret_cast<const struct dirent *>(p); }

// The directory read shared by both procedures: the records after the
// requested cookie, or a reply already built.
struct dir_read {
  // rbuf and cookies are owned here and go back through free_all. cpos and cend point into the
  // first and cookiep into the second, so they are dead once free_all has run.
  char *rbuf = nullptr;
  uint32_t *cookies = nullptr;
  int ncookies = 0;
  int eof = 0;
  const char *cpos = nullptr, *cend = nullptr;
  // Cookies run parallel to records: cpos, cookiep and left have to move together, also over
  // records that are not sent, or entries would carry a neighbour's cookie.
  const uint32_t *cookiep = nullptr;
  int left = 0;  // cookies not yet consumed

  void free_all() {
    free(rbuf, M_TEMP);
    free(cookies, M_TEMP);
    rbuf = nullptr;
    cookies = nullptr;
  }
};

// Under Giant: the directory released, then the list's end and the end of
// file (not when the listing stopped for room); the buffers freed.
int end_listing(struct vnode *vp, cluster_writer &w, dir_read &r, bool full) {
  // Entered with Giant held and the directory referenced but unlocked; Giant has been left on
  // return.
  vrele(vp);
  nfsrv_giant_leave();
  w.droplock = 1;  // nfsd_mtx is held again
  w.word(0);
  // An end of file reported by the file system is withheld when entries were left out for room:
  // with r.eof 1 and full true the word is 0, and the client asks again from its last cookie.
  w.word(r.eof && !full ? 1 : 0);
  w.finish();
  r.free_all();
  return 0;
}

// The reply of an empty listing.
void empty_reply(struct nfsrv_request *nd, int getret, const struct vattr *at, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR + 4 * NFSX_UNSIGNED, 0, &b);
  if (v3) {
    nfsm_srvpostopattr(nd, getret, at, &b);
    put_verifier(&b, at);
  }
  // No entry follows, then end of file. Version 2 gets just these two words after the status, so
  // its attributes, which were never fetched, are not read.
  auto *p = static_cast<uint8_t *>(nfsm_build_xx(2 * NFSX_UNSIGNED, &b));
  txdr_put(p, 0);
  txdr_put(p + NFSX_UNSIGNED, 1);
}

// Callers that have fetched nothing pass getret 1 with a null at. An EBADRPC reply has no version
// 3 body, since the arguments could not be read.
void error_reply(struct nfsrv_request *nd, int error, int getret, const struct vattr *at, struct mbuf **mrq) {
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR, error, &b);
  if ((nd->nd_flag & ND_NFSV3) != 0 && error != EBADRPC) nfsm_srvpostopattr(nd, getret, at, &b);
}

// Steps shared by READDIR and READDIRPLUS from the handle on. True with
// the vnode referenced and unlocked when entries are to be packed; false
// when the reply (an error or an empty listing) is built.
bool read_directory(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td,
                    const union nfsrv_fharea *fh, uint64_t cookie, int siz, struct vnode **vpp, struct vattr *at,
                    int *getret, dir_read *r, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  struct vnode *vp = nullptr;
  int rdonly = 0;
  union nfsrv_fharea h = *fh;
  int error = nfsrv_fhtovp(&h.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
  *getret = 1;
  // The vnode came back locked and referenced, so a handle that is not a directory is given up
  // with vput before the reply is made.
  if (error == 0 && vp->v_type != VDIR) {
    error = ENOTDIR;
    nfsrv_giant_enter();
    vput(vp);
    nfsrv_giant_leave();
    vp = nullptr;
  }
  if (error != 0) {
    error_reply(nd, error, *getret, at, mrq);
    return false;
  }
  nfsrv_giant_enter();
  // Fetched ahead of the access check so that a refusal in version 3 can still carry the
  // directory's attributes.
  if (v3) error = *getret = VOP_GETATTR(vp, at, nd->nd_cr, td);
  if (error == 0) error = nfsrv_access_withgiant(vp, VEXEC, nd->nd_cr, rdonly, td, 0);
  if (error != 0) {
    vput(vp);
    nfsrv_giant_leave();
    error_reply(nd, error, *getret, at, mrq);
    return false;
  }
  (void)VOP_UNLOCK(vp, 0, td);
  nfsrv_giant_leave();
  // A version 3 cookie beyond the largest offset lies past the end of any
  // directory: the listing is empty. As an offset it would be negative,
  // which no file system's read is given.
  if (cookie > static_cast<uint64_t>(INT64_MAX)) {
    nfsrv_giant_enter();
    vrele(vp);
    nfsrv_giant_leave();
    empty_reply(nd, *getret, at, mrq);
    return false;
  }

  // An M_WAITOK allocation may sleep, so the mutex is let go around it. The reference on vp keeps
  // the directory's vnode alive meanwhile.
  mtx_unlock(&nfsd_mtx);
  r->rbuf = static_cast<char *>(malloc(static_cast<size_t>(siz), M_TEMP, M_WAITOK));
  mtx_lock(&nfsd_mtx);
  // siz is reused below for the number of bytes read; a further turn of the loop needs the
  // buffer's full size again.
  const int fullsiz = siz;
  int64_t off = static_cast<int64_t>(cookie);
  for (;;) {
    struct iovec iv = {r->rbuf, static_cast<uint32_t>(fullsiz)};
    struct uio io = {};
    io.vectors = &iv;
    io.vector_count = 1;
    io.offset = off;
    io.remaining = fullsiz;
    io.space = SEG_SYS;
    io.rw = DIR_READ;
    nfsrv_giant_enter();
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    // VOP_READDIR hands over a new cookie array on each read, so the one from the previous turn is
    // freed first. On the first turn the pointer is null.
    free(r->cookies, M_TEMP);
    r->cookies = nullptr;
    r->ncookies = 0;
    r->eof = 0;
    error = VOP_READDIR(vp, &io, nd->nd_cr, &r->eof, &r->ncookies, &r->cookies);
    off = io.offset;
    // Without cookies the client could not resume the listing, so such a read counts as failed.
    if (error == 0 && r->cookies == nullptr) error = EPERM;
    // Attributes are taken again after the read for the reply and its verifier. A read error takes
    // precedence over one from VOP_GETATTR.
    if (v3) {
      *getret = VOP_GETATTR(vp, at, nd->nd_cr, td);
      if (error == 0) error = *getret;
    }
    (void)VOP_UNLOCK(vp, 0, td);
    nfsrv_giant_leave();
    if (error != 0) {
      nfsrv_giant_enter();
      vrele(vp);
      nfsrv_giant_leave();
      r->free_all();
      error_reply(nd, error, *getret, at, mrq);
      return false;
    }
    siz = fullsiz - static_cast<int>(io.remaining);
    if (siz == 0) {
      nfsrv_giant_enter();
      vrele(vp);
      nfsrv_giant_leave();
      r->free_all();
      empty_reply(nd, *getret, at, mrq);
      return false;
    }
    // Records before the requested cookie are passed over.
    r->cpos = r->rbuf;
    r->cend = r->rbuf + siz;
    r->cookiep = r->cookies;
    r->left = r->ncookies;
    while (r->cpos < r->cend && r->left > 0) {
      const struct dirent *dp = record_at(r->cpos);
      // A cookie marks the position after its record. With a requested cookie of 24 and records
      // carrying 12, 24 and 40, the first two are passed over and the third stops the scan. Unused
      // records and whiteouts are passed over whatever their cookie.
      if (dp->d_fileno != 0 && dp->d_type != DT_WHT && uint64_t{*r->cookiep} > cookie) break;
      // A record of length zero would keep cpos in place, so the scan stops at it.
      if (dp->d_reclen == 0) break;
      r->cpos += dp->d_reclen;
      r->cookiep++;
      r->left--;
    }
    // Leaving the loop here guarantees a live record of nonzero length at cpos, beyond the cookie.
    // nfsrv_readdirplus uses its d_fileno without checking again.
    if (r->cpos < r->cend && r->left > 0 && record_at(r->cpos)->d_reclen != 0) break;
    // Everything read lay before the cookie: read on from where the read
    // ended. A read that does not advance ends the listing.
    if (static_cast<uint64_t>(off) <= cookie) {
      nfsrv_giant_enter();
      vrele(vp);
      nfsrv_giant_leave();
      r->free_all();
      empty_reply(nd, *getret, at, mrq);
      return false;
    }
    // The offset has just been found greater than the old cookie, so this value rises on each turn
    // and the loop cannot repeat a position.
    cookie = static_cast<uint64_t>(off);
  }
  *vpp = vp;
  return true;
}

}  // namespace

// Returns 0 whenever *mrq holds a reply, error replies included, and EBADRPC when the call was
// dropped.
int nfsrv_readdir(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  union nfsrv_fharea fh;
  struct vattr at;
  if (nfsm_srvmtofh_xx(&fh, nd, &nd->nd_dc) != 0) {
    error_reply(nd, EBADRPC, 1, nullptr, mrq);
    return 0;
  }
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(v3 ? 5 * NFSX_UNSIGNED : 2 * NFSX_UNSIGNED, &nd->nd_dc));
  if (tl == nullptr) return drop_call(nd);
  uint64_t cookie;
  int32_t cnt;
  if (v3) {
    // The version 3 cookie is sent high word first. The count is the fifth word, at byte 16, after
    // the 8-byte cookie and the 8-byte verifier.
    cookie = uint64_t{fxdr_get(tl)} << 32 | fxdr_get(tl + 4);
    cnt = static_cast<int32_t>(fxdr_get(tl + 16));
  } else {
    cookie = fxdr_get(tl);
    cnt = static_cast<int32_t>(fxdr_get(tl + 4));
  }
  // Room for nothing: nothing is read.
  if (cnt <= 0) {
    error_reply(nd, v3 ? kTooSmall : EIO, 1, nullptr, mrq);
    return 0;
  }
  const int maxdata = largest_reply(nd);
  int siz = (cnt + kDirBlock - 1) & ~(kDirBlock - 1);
  // cnt limits the entries put into the reply, siz the bytes read from the directory.
  if (cnt > maxdata) cnt = maxdata;
  if (siz > maxdata) siz = maxdata;
  struct vnode *vp = nullptr;
  int getret = 1;
  dir_read r;
  if (!read_directory(nd, slp, td, &fh, cookie, siz, &vp, &at, &getret, &r, mrq)) return 0;
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR + 2 * NFSX_UNSIGNED, 0, &b);
  if (v3) {
    nfsm_srvpostopattr(nd, getret, &at, &b);
    put_verifier(&b, &at);
  }
  cluster_writer w(&b, 1);
  int len = 3 * NFSX_UNSIGNED;
  bool full = false;
  while (r.cpos < r.cend && r.left > 0) {
    const struct dirent *dp = record_at(r.cpos);
    if (dp->d_reclen == 0) break;
    if (dp->d_fileno != 0 && dp->d_type != DT_WHT) {
      const int nlen = dp->d_namlen;
      // A version 2 entry with a 5-byte name costs 16 + 8 = 24 bytes, in version 3 32. With cnt 64
      // in version 2 the total goes 12, 36, 60, 84, so two entries fit and the third sets full
      // before anything of it is written.
      len += 4 * NFSX_UNSIGNED + nfsm_rndup(nlen) + (v3 ? 2 * NFSX_UNSIGNED : 0);
      if (len > cnt) {
        full = true;
        break;
      }
      w.word(1);
      // File numbers and cookies are 64 bits wide in version 3 but 32 bits here, so a zero high
      // word goes before each.
      if (v3) w.word(0);
      w.word(dp->d_fileno);
      w.word(static_cast<uint32_t>(nlen));
      w.bytes(dp->d_name, nlen);
      if (v3) w.word(0);
      w.word(*r.cookiep);
    }
    r.cpos += dp->d_reclen;
    r.cookiep++;
    r.left--;
  }
  nfsrv_giant_enter();
  return end_listing(vp, w, r, full);
}

int nfsrv_readdirplus(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  if ((nd->nd_flag & ND_NFSV3) == 0) panic("nfsrv_readdirplus: v3 proc called on a v2 connection");
  union nfsrv_fharea fh;
  struct vattr at;
  if (nfsm_srvmtofh_xx(&fh, nd, &nd->nd_dc) != 0) {
    error_reply(nd, EBADRPC, 1, nullptr, mrq);
    return 0;
  }
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(6 * NFSX_UNSIGNED, &nd->nd_dc));
  if (tl == nullptr) return drop_call(nd);
  const uint64_t cookie = uint64_t{fxdr_get(tl)} << 32 | fxdr_get(tl + 4);
  int32_t dircount = static_cast<int32_t>(fxdr_get(tl + 16));
  int32_t maxcount = static_cast<int32_t>(fxdr_get(tl + 20));
  if (dircount <= 0 || maxcount <= 0) {
    error_reply(nd, kTooSmall, 1, nullptr, mrq);
    return 0;
  }
  const int maxdata = largest_reply(nd);
  int siz = (dircount + kDirBlock - 1) & ~(kDirBlock - 1);
  // Taken before siz is capped, so the limit on names is the client's dircount rounded up, not the
  // size of the read.
  const int dirlimit = siz;
  if (maxcount > maxdata) maxcount = maxdata;
  if (siz > maxdata) siz = maxdata;
  struct vnode *vp = nullptr;
  int getret = 1;
  dir_read r;
  if (!read_directory(nd, slp, td, &fh, cookie, siz, &vp, &at, &getret, &r, mrq)) return 0;
  // A file system that cannot give an entry's node cannot be listed with
  // attributes.
  nfsrv_giant_enter();
  struct vnode *nvp = nullptr;
  // A trial on the first record. Other errors are ignored here, because the loop below leaves out
  // an entry whose node cannot be had.
  int error = VFS_VGET(vp->v_mount, record_at(r.cpos)->d_fileno, LK_EXCLUSIVE, &nvp);
  if (error == 0) vput(nvp);
  if (error == EOPNOTSUPP) {
    vrele(vp);
    nfsrv_giant_leave();
    r.free_all();
    error_reply(nd, kNotSupp, getret, &at, mrq);
    return 0;
  }
  nfsrv_giant_leave();
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR + 2 * NFSX_UNSIGNED, 0, &b);
  nfsm_srvpostopattr(nd, getret, &at, &b);
  put_verifier(&b, &at);
  // Held through the whole loop for the file system calls, hence the writer's droplock of 0.
  nfsrv_giant_enter();
  cluster_writer w(&b, 0);
  int len = 104, dirlen = 104;
  bool full = false;
  while (r.cpos < r.cend && r.left > 0) {
    const struct dirent *dp = record_at(r.cpos);
    if (dp->d_reclen == 0) break;
    if (dp->d_fileno != 0 && dp->d_type != DT_WHT) {
      struct vattr va;
      union nfsrv_fharea efh;
      // The full NFSX_V3FH bytes are sent, so bytes the file system does not fill must be zero.
      bzero(&efh, sizeof efh);
      nvp = nullptr;
      bool ok = VFS_VGET(vp->v_mount, dp->d_fileno, LK_EXCLUSIVE, &nvp) == 0;
      if (ok) {
        efh.fh.fh_fsid = nvp->v_mount->mnt_stat.f_fsid;
        ok = VFS_VPTOFH(nvp->v_mount, nvp, &efh.fh.fh_fid) == 0 && VOP_GETATTR(nvp, &va, nd->nd_cr, td) == 0;
        // Given back whether or not the handle and attributes were obtained. A failure drops this
        // entry from the listing but not the call.
        vput(nvp);
      }
      if (ok) {
        const int nlen = dp->d_namlen;
        // The 37 words are nine single words plus attributes and handle; dirlen counts just the
        // six words around the name. A 5-byte name adds 148 + 8 = 156 to len and 24 + 8 = 32 to
        // dirlen.
        len += 37 * NFSX_UNSIGNED + nfsm_rndup(nlen);
        dirlen += 6 * NFSX_UNSIGNED + nfsm_rndup(nlen);
        if (len > maxcount || dirlen > dirlimit) {
          full = true;
          break;
        }
        uint8_t fattr[NFSX_V3FATTR];
        // Encoded in a local array first, because the attributes may be split over two clusters
        // and w.bytes can divide them.
        nfsm_srvfattr(nd, &va, fattr);
        w.word(1);
        w.word(0);
        w.word(dp->d_fileno);
        w.word(static_cast<uint32_t>(nlen));
        w.bytes(dp->d_name, nlen);
        w.word(0);
        w.word(*r.cookiep);
        w.word(1);
        w.bytes(fattr, NFSX_V3FATTR);
        w.word(1);
        w.word(NFSX_V3FH);
        w.bytes(&efh.fh, NFSX_V3FH);
      }
    }
    r.cpos += dp->d_reclen;
    r.cookiep++;
    r.left--;
  }
  return end_listing(vp, w, r, full);
}
