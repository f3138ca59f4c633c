// Directory reading of NFS version 2 and 3 directories: READDIR replies
// turned into the client's directory blocks, with the server's cookies
// recorded for the blocks that follow.

#include "nfsclient/nfs_dir.h"

#include "nfs/nfsproto.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_node.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/vnode.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

constexpr int DIRBLKSIZ = 512;  // no entry crosses one
constexpr int kDirHdr = 8;      // file number, record length, type, name length
constexpr int kFhRoom = NFSX_UNSIGNED + NFSX_V3FHMAX;
constexpr int kV3Fattr = 84;  // a version-3 attribute record

// Moves the transfer on by n bytes of its one segment.
void skip(struct uio *uiop, int n) {
  uiop->vectors->base = static_cast<uint8_t *>(uiop->vectors->base) + n;
  uiop->vectors->len -= static_cast<uint32_t>(n);
  uiop->offset += n;
  uiop->remaining -= n;
}

uint8_t *at(struct uio *uiop) { return static_cast<uint8_t *>(uiop->vectors->base); }

void grow(struct nfs_dirfill *f, int n) {
  uint16_t reclen;
  memcpy(&reclen, f->last + 4, 2);
  reclen = static_cast<uint16_t>(reclen + n);
  memcpy(f->last + 4, &reclen, 2);
}

// What a READDIRPLUS entry carries after its cookie: its attributes and
// handle. A stored entry (dp) gets its node, attributes, type and name
// cache entry; ".." is only marked a directory, never looked up, so that
// the parent's lock is never taken under the directory's.
int plus_entry(struct nfsm_dcursor *d, struct nfs_dirplus *plus, uint8_t *dp, int namlen) {
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_UNSIGNED, d));
  if (tl == nullptr) return EBADRPC;
  const bool attrs = fxdr_get(tl) != 0;
  struct nfsm_dcursor attrpos = *d;
  if (attrs) {
    if (int error = nfsm_adv_xx(kV3Fattr, d)) return error;
  }
  const bool dotdot = dp != nullptr && namlen == 2 && dp[kDirHdr] == '.' && dp[kDirHdr + 1] == '.';
  if (dotdot) dp[6] = DT_DIR;
  tl = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_UNSIGNED, d));
  if (tl == nullptr) return EBADRPC;
  if (fxdr_get(tl) == 0) return 0;
  uint8_t *fhp = nullptr;
  int fhsize = 0;
  if (int error = nfsm_getfh_xx(&fhp, &fhsize, 1, d)) return error;
  if (dp == nullptr || dotdot || !attrs) return 0;
  struct vnode *dvp = plus->dvp;
  struct nfsnode *dnp = VTONFS(dvp);
  struct vnode *nvp = nullptr;
  if (fhsize == dnp->n_fhsize && bcmp(fhp, dnp->n_fhp, static_cast<size_t>(fhsize)) == 0) {
    vref(dvp);
    nvp = dvp;
  } else {
    struct nfsnode *np = nullptr;
    int error = nfs_nget(dvp->v_mount, fhp, fhsize, &np);
    if (error != 0) {
      // The entry stays without a type; the error comes once the buffer
      // is filled.
      plus->error = error;
      return 0;
    }
    nvp = NFSTOV(np);
  }
  struct vattr va;
  struct vnode *v = nvp;
  int error = nfsm_loadattr_xx(&v, &va, &attrpos);
  if (error == 0) {
    dp[6] = static_cast<uint8_t>((VTTOIF(va.va_type) & S_IFMT) >> 12);
    struct componentname cn = {};
    cn.cn_nameptr = reinterpret_cast<char *>(dp + kDirHdr);
    cn.cn_namelen = namlen;
    cache_enter(dvp, nvp, &cn);
  } else {
    plus->error = error;
  }
  if (nvp == dvp)
    vrele(nvp);
  else
    vput(nvp);
  return 0;
}

}  // namespace

int nfs_readdir_entries(bool v3, struct nfsm_dcursor *d, struct uio *uiop, struct nfs_dirfill *f, bool *more,
                        struct nfs_dirplus *plus) {
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_UNSIGNED, d));
  if (tl == nullptr) return EBADRPC;
  bool more_dirs = fxdr_get(tl) != 0;
  const int cookie_size = v3 ? 8 : 4;
  while (more_dirs && f->bigenough) {
    // File id (its low 32 bits are the file number), then the name.
    tl = static_cast<uint8_t *>(nfsm_dissect_xx(v3 ? 3 * NFSX_UNSIGNED : 2 * NFSX_UNSIGNED, d));
    if (tl == nullptr) return EBADRPC;
    uint32_t fileno = fxdr_get(v3 ? tl + 4 : tl);
    uint32_t len = fxdr_get(v3 ? tl + 8 : tl + 4);
    if (len == 0 || len > MAXNAMLEN) return EBADRPC;
    int namlen = static_cast<int>(len);
    // Room for the terminating zero, even when the name fills its words.
    int tlen = nfsm_rndup(namlen);
    if (tlen == namlen) tlen += 4;
    int left = DIRBLKSIZ - f->blksiz;
    if (tlen + kDirHdr > left && f->last != nullptr) {
      // An entry never crosses a block: the previous one fills it.
      grow(f, left);
      skip(uiop, left);
      f->blksiz = 0;
    }
    if (tlen + kDirHdr > uiop->remaining) f->bigenough = false;
    uint8_t *stored = nullptr;
    if (f->bigenough) {
      // The name first, so that a reply that ends in it leaves the
      // transfer where the last whole entry ended.
      uint8_t *dp = at(uiop);
      struct iovec iov = {dp + kDirHdr, static_cast<uint32_t>(namlen)};
      struct uio name = {&iov, 1, 0, namlen, SEG_SYS, DIR_READ, nullptr};
      int error = nfsm_mbuftouio(d, &name, namlen);
      if (error != 0) return error;
      bzero(dp + kDirHdr + namlen, static_cast<size_t>(tlen - namlen));
      uint16_t reclen = static_cast<uint16_t>(tlen + kDirHdr);
      memcpy(dp, &fileno, 4);
      memcpy(dp + 4, &reclen, 2);
      dp[6] = DT_UNKNOWN;
      dp[7] = static_cast<uint8_t>(namlen);
      f->last = dp;
      stored = dp;
      skip(uiop, reclen);
      f->blksiz += reclen;
      if (f->blksiz == DIRBLKSIZ) f->blksiz = 0;
    } else if (int error = nfsm_adv_xx(nfsm_rndup(namlen), d)) {
      return error;
    }
    tl = static_cast<uint8_t *>(nfsm_dissect_xx(cookie_size, d));
    if (tl == nullptr) return EBADRPC;
    if (f->bigenough) {
      f->cookie = 0;
      memcpy(&f->cookie, tl, static_cast<size_t>(cookie_size));
    }
    if (plus != nullptr) {
      if (int error = plus_entry(d, plus, stored, namlen)) return error;
    }
    tl = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_UNSIGNED, d));
    if (tl == nullptr) return EBADRPC;
    more_dirs = fxdr_get(tl) != 0;
  }
  // The end of the reply: whether the server has more.
  if (!more_dirs) {
    tl = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_UNSIGNED, d));
    if (tl == nullptr) return EBADRPC;
    more_dirs = fxdr_get(tl) == 0;
  }
  *more = more_dirs;
  return 0;
}

namespace {

// Fills one directory buffer with READDIR or, for `plus`, READDIRPLUS
// calls.
int readdir_fill(struct vnode *vp, struct uio *uiop, struct ucred *cred, bool plusrpc) {
  if (uiop->vector_count != 1 || (uiop->offset & (DIRBLKSIZ - 1)) || (uiop->remaining & (DIRBLKSIZ - 1)))
    panic(plusrpc ? "nfs readdirplusrpc bad uio" : "nfs readdirrpc bad uio");
  const int proc = plusrpc ? NFSPROC_READDIRPLUS : NFSPROC_READDIR;
  struct nfs_dirplus plus = {vp, 0};
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  struct nfsnode *dnp = VTONFS(vp);
  bool v3 = nfs_isv3(vp);
  uint64_t *cookiep = nfs_getcookie(dnp, uiop->offset, 0);
  if (cookiep == nullptr) return NFSERR_BAD_COOKIE;
  struct nfs_dirfill f = {};
  f.cookie = *cookiep;
  f.bigenough = true;
  bool more_dirs = true;
  int error = 0;
  struct thread *td = curthread;
  while (more_dirs && f.bigenough) {
    nfsstats.rpccnt[proc]++;
    struct mbuf *mreq = nfsm_reqhead(vp, proc, kFhRoom + 6 * NFSX_UNSIGNED);
    struct nfsm_bcursor b = {mreq, mtod(mreq, uint8_t *)};
    error = nfsm_fhtom_xx(vp, v3, &b);
    if (error != 0) {
      m_freem(mreq);
      break;
    }
    if (v3) {
      auto *tl = static_cast<uint8_t *>(nfsm_build_xx((plusrpc ? 6 : 5) * NFSX_UNSIGNED, &b));
      memcpy(tl, &f.cookie, 8);
      memcpy(tl + 8, &dnp->n_cookieverf, 8);
      txdr_put(tl + 16, static_cast<uint32_t>(nmp->nm_readdirsize));
      // READDIRPLUS: the largest reply as well.
      if (plusrpc) txdr_put(tl + 20, static_cast<uint32_t>(nmp->nm_rsize));
    } else {
      auto *tl = static_cast<uint8_t *>(nfsm_build_xx(2 * NFSX_UNSIGNED, &b));
      memcpy(tl, &f.cookie, 4);
      txdr_put(tl + 4, static_cast<uint32_t>(nmp->nm_readdirsize));
    }
    struct mbuf *mrep = nullptr;
    struct nfsm_dcursor d = {};
    struct __sigset oldset;
    nfs_set_sigmask(td, &oldset);
    error = nfs_request(vp, mreq, proc, td, cred, &mrep, &d);
    nfs_restore_sigmask(td, &oldset);
    int status = 0;
    if (error & NFSERR_RETERR) {
      status = error & ~NFSERR_RETERR;
      error = 0;
    } else if (error != 0) {
      break;
    }
    if (v3) {
      struct vnode *v = vp;
      int attrflag;
      error = nfsm_postop_attr_xx(&v, &attrflag, &d);
      if (error == 0) error = status;
      uint8_t *tl = nullptr;
      if (error == 0 && (tl = static_cast<uint8_t *>(nfsm_dissect_xx(8, &d))) == nullptr) error = EBADRPC;
      if (error == 0) memcpy(&dnp->n_cookieverf, tl, 8);
    }
    if (error == 0) error = nfs_readdir_entries(v3, &d, uiop, &f, &more_dirs, plusrpc ? &plus : nullptr);
    m_freem(mrep);
    if (error != 0) break;
  }
  if (error != 0) return error;
  // The last entry fills its block.
  if (f.blksiz > 0) {
    int left = DIRBLKSIZ - f.blksiz;
    grow(&f, left);
    skip(uiop, left);
  }
  if (f.bigenough) {
    // The end of the directory.
    dnp->n_direofoffset = static_cast<uint64_t>(uiop->offset);
  } else {
    if (uiop->remaining > 0) printf(plusrpc ? "EEK! readdirplusrpc resid > 0\n" : "EEK! readdirrpc resid > 0\n");
    cookiep = nfs_getcookie(dnp, uiop->offset, 1);
    *cookiep = f.cookie;
  }
  return plus.error;
}

}  // namespace

int nfs_readdirrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred) { return readdir_fill(vp, uiop, cred, false); }

int nfs_readdirplusrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred) {
  return readdir_fill(vp, uiop, cred, true);
}
