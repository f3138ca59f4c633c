// The client's attribute cache and the XDR of handles and attributes. A
// reply's attributes refresh the node they describe; requests for them are
// answered from the node until a time-out that grows with the time since
// the file last changed. Sizes the client has written ahead of the server
// are never shrunk by a server that has not seen the writes yet.

#include "nfsclient/nfs.h"

#include "nfsclient/nfs_node.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/buf.h"
#include "sys/bufobj.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "vm/uma.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"
#include "nfsclient/nfs_bio.h"
#include "sys/buf.h"

MALLOC_DEFINE(M_NFSDIROFF, "NFSV3 diroff", "NFS directory offset data");

struct nfsstats nfsstats;
uma_zone_t nfsmount_zone;
const uint64_t nfs_nullcookie = 0;

namespace {

#define NFSX_V2FATTR 68
#define NFSX_V3FATTR 84
#define NFSX_V3WCCPRE 24

constexpr enum vtype nv2tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VNON, VNON};
constexpr enum vtype nv3tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};

// Version-3 "set to" codes of a settable time.
constexpr uint32_t NFSV3SATTRTIME_DONTCHANGE = 0, NFSV3SATTRTIME_TOSERVER = 1, NFSV3SATTRTIME_TOCLIENT = 2;

// Word i of an XDR record.
uint32_t word(const uint8_t *rec, int i) { return fxdr_get(rec + 4 * i); }
uint64_t hyper(const uint8_t *rec, int i) { return uint64_t{word(rec, i)} << 32 | word(rec, i + 1); }

// A version-2 time: seconds and microseconds, all ones for no sub-second
// part.
struct utimespec v2time(const uint8_t *rec, int i) {
  uint32_t usec = word(rec, i + 1);
  return {static_cast<int32_t>(word(rec, i)), usec == 0xffffffffu ? 0 : static_cast<int32_t>(usec * 1000)};
}
struct utimespec v3time(const uint8_t *rec, int i) {
  return {static_cast<int32_t>(word(rec, i)), static_cast<int32_t>(word(rec, i + 1))};
}

// The size the cache reports against the node's: a smaller size from the
// server does not undo local writes it has not seen. Returns whether the
// server's size was taken.
bool reconcile_size(struct vnode *vp, struct nfsnode *np, struct vattr *vap, bool dontshrink) {
  if (vap->va_size == np->n_size) return false;
  bool taken = false;
  if (vp->v_type == VREG) {
    if (dontshrink && vap->va_size < np->n_size) {
      vap->va_size = np->n_size;
      np->n_attrstamp = 0;
    } else if ((np->n_flag & NMODIFIED) && vap->va_size < np->n_size) {
      vap->va_size = np->n_size;
    } else {
      np->n_size = vap->va_size;
      taken = true;
    }
    vnode_pager_setsize(vp, np->n_size);
  } else {
    np->n_size = vap->va_size;
  }
  return taken;
}

// The cached attributes as a caller sees them: a FIFO's times are its own.
void copy_out(struct nfsnode *np, struct vattr *vaper) {
  *vaper = np->n_vattr;
  if (np->n_flag & NCHG) {
    if (np->n_flag & NACC) vaper->va_atime = np->n_atim;
    if (np->n_flag & NUPD) vaper->va_mtime = np->n_mtim;
  }
}

void put_word(struct nfsm_bcursor *b, uint32_t v) { txdr_put(nfsm_build_xx(NFSX_UNSIGNED, b), v); }

void put_settime(struct nfsm_bcursor *b, const struct utimespec &t) {
  if (t.tv_sec == VA_NOVALUE) {
    put_word(b, NFSV3SATTRTIME_DONTCHANGE);
  } else if (t.tv_sec == static_cast<int32_t>(time_second)) {
    put_word(b, NFSV3SATTRTIME_TOSERVER);
  } else {
    auto *tl = static_cast<uint8_t *>(nfsm_build_xx(3 * NFSX_UNSIGNED, b));
    txdr_put(tl, NFSV3SATTRTIME_TOCLIENT);
    txdr_put(tl + 4, static_cast<uint32_t>(t.tv_sec));
    txdr_put(tl + 8, static_cast<uint32_t>(t.tv_nsec));
  }
}

}  // namespace

bool nfs_isv3(struct vnode *vp) { return (VFSTONFS(vp->v_mount)->nm_flag & NFSMNT_NFSV3) != 0; }

int nfs_loadattrcache(struct vnode **vpp, struct nfsm_dcursor *d, struct vattr *vaper, int dontshrink) {
  struct vnode *vp = *vpp;
  struct nfsnode *np = VTONFS(vp);
  bool v3 = nfs_isv3(vp);
  auto *rec = static_cast<uint8_t *>(nfsm_dissect_xx(v3 ? NFSX_V3FATTR : NFSX_V2FATTR, d));
  if (rec == nullptr) return EBADRPC;

  enum vtype vtyp;
  auto vmode = static_cast<uint16_t>(word(rec, 1));
  int32_t rdev;
  struct utimespec mtime;
  if (v3) {
    vtyp = nv3tov_type[word(rec, 0) & 7];
    rdev = static_cast<int32_t>(word(rec, 9) << 8 | word(rec, 10));
    mtime = v3time(rec, 17);
  } else {
    vtyp = nv2tov_type[word(rec, 0) & 7];
    // Old servers give the type only in the mode's file-type bits.
    if (vtyp == VNON || (vtyp == VREG && (vmode & 0170000) != 0)) vtyp = IFTOVT(vmode);
    rdev = static_cast<int32_t>(word(rec, 7));
    mtime = v2time(rec, 13);
    // Version 2 has no FIFO type: a character device without a device
    // number stands for one.
    if (vtyp == VCHR && word(rec, 7) == 0xffffffffu) vtyp = VFIFO;
  }

  if (vp->v_type != vtyp) {
    // A directory's cookie blocks and a file's hidden-name record share
    // one place: the blocks go before the node takes another type, and a
    // file whose hidden name waits for removal does not become a directory.
    if (vp->v_type == VDIR)
      nfs_free_cookies(np);
    else if (vtyp == VDIR && np->n_sillyrename != nullptr)
      return ESTALE;
    vp->v_type = vtyp;
    if (vp->v_type == VFIFO) vp->v_op = &nfs_fifoops;
    np->n_mtime = mtime;
  }
  struct vattr *vap = &np->n_vattr;
  vap->va_type = vtyp;
  vap->va_mode = static_cast<uint16_t>(vmode & 07777);
  vap->va_rdev = rdev;
  vap->va_mtime = mtime;
  vap->va_fsid = vp->v_mount->mnt_stat.f_fsid.val[0];
  vap->va_nlink = static_cast<int16_t>(word(rec, 2));
  vap->va_uid = word(rec, 3);
  vap->va_gid = word(rec, 4);
  if (v3) {
    vap->va_size = hyper(rec, 5);
    vap->va_blocksize = 512;
    vap->va_bytes = hyper(rec, 7);
    vap->va_fileid = static_cast<int32_t>(word(rec, 14));
    vap->va_atime = v3time(rec, 15);
    vap->va_ctime = v3time(rec, 19);
  } else {
    vap->va_size = word(rec, 5);
    vap->va_blocksize = static_cast<int32_t>(word(rec, 6));
    vap->va_bytes = uint64_t{word(rec, 8)} * 512;
    vap->va_fileid = static_cast<int32_t>(word(rec, 10));
    vap->va_atime = v2time(rec, 11);
    vap->va_ctime = {static_cast<int32_t>(word(rec, 15)), 0};
    vap->va_gen = word(rec, 16);
  }
  vap->va_flags = 0;
  vap->va_filerev = 0;
  np->n_attrstamp = time_second;

  if (reconcile_size(vp, np, vap, dontshrink != 0)) np->n_flag |= NSIZECHANGED;
  if (vaper != nullptr) copy_out(np, vaper);
  return 0;
}

int nfs_getattrcache(struct vnode *vp, struct vattr *vaper) {
  struct nfsnode *np = VTONFS(vp);
  struct nfsmount *nmp = VFSTONFS(vp->v_mount);
  // Files that changed recently are checked again sooner.
  time_t timeo = (time_second - np->n_mtime.tv_sec) / 10;
  int lo = vp->v_type == VDIR ? nmp->nm_acdirmin : nmp->nm_acregmin;
  int hi = vp->v_type == VDIR ? nmp->nm_acdirmax : nmp->nm_acregmax;
  if ((np->n_flag & NMODIFIED) || timeo < lo)
    timeo = lo;
  else if (timeo > hi)
    timeo = hi;
  // A stamp of 0 asks the server, however early the clock stands.
  if (np->n_attrstamp == 0 || time_second - np->n_attrstamp >= timeo) {
    nfsstats.attrcache_misses++;
    return ENOENT;
  }
  nfsstats.attrcache_hits++;
  (void)reconcile_size(vp, np, &np->n_vattr, false);
  copy_out(np, vaper);
  return 0;
}

uint64_t *nfs_getcookie(struct nfsnode *np, int64_t off, int add) {
  uint64_t pos = static_cast<uint64_t>(off) / NFS_DIRBLKSIZ;
  // Block 0 always starts at the null cookie, which nobody writes.
  if (pos == 0 || off < 0) return const_cast<uint64_t *>(&nfs_nullcookie);
  pos--;
  struct nfs_cookieblk *dp = np->n_cookies;
  if (dp == nullptr) {
    if (!add) return nullptr;
    dp = static_cast<struct nfs_cookieblk *>(malloc(sizeof *dp, M_NFSDIROFF, M_WAITOK | M_ZERO));
    np->n_cookies = dp;
  }
  while (pos >= NFSNUMCOOKIES) {
    pos -= NFSNUMCOOKIES;
    if (dp->ncb_next != nullptr) {
      if (!add && dp->ncb_count < NFSNUMCOOKIES && pos >= static_cast<uint64_t>(dp->ncb_count)) return nullptr;
      dp = dp->ncb_next;
    } else if (add) {
      auto *n = static_cast<struct nfs_cookieblk *>(malloc(sizeof(struct nfs_cookieblk), M_NFSDIROFF, M_WAITOK | M_ZERO));
      dp->ncb_next = n;
      dp = n;
    } else {
      return nullptr;
    }
  }
  if (pos >= static_cast<uint64_t>(dp->ncb_count)) {
    if (!add) return nullptr;
    dp->ncb_count = static_cast<int>(pos) + 1;
  }
  return &dp->ncb_cookies[pos];
}

void nfs_invaldir(struct vnode *vp) {
  struct nfsnode *np = VTONFS(vp);
  np->n_direofoffset = 0;
  np->n_cookieverf = 0;
  if (np->n_cookies != nullptr) np->n_cookies->ncb_count = 0;
}

void nfs_clearcommit(struct mount *mp) {
  struct vnode *vp, *mvp;
  MNT_ILOCK(mp);
  MNT_VNODE_FOREACH(vp, mp, mvp) {
    VI_LOCK(vp);
    if (vp->v_iflag & VI_DOOMED) {
      VI_UNLOCK(vp);
      continue;
    }
    // Buffers that wait for a commit the server can no longer honour are
    // written again in full; one somebody holds is theirs to finish.
    for (struct buf *bp : iterate(bufvlist::of(vp->v_bufobj.bo_dirty.bv_hd))) {
      if (lockcount(&bp->b_lock) != 0) continue;
      if ((bp->b_flags & (B_DELWRI | B_NEEDCOMMIT)) == (B_DELWRI | B_NEEDCOMMIT))
        bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
    }
    VI_UNLOCK(vp);
  }
  MNT_IUNLOCK(mp);
}

int nfsm_fhtom_xx(struct vnode *v, int v3, struct nfsm_bcursor *b) {
  struct nfsnode *np = VTONFS(v);
  if (!v3) {
    bcopy(np->n_fhp, nfsm_build_xx(NFSX_V2FH, b), NFSX_V2FH);
    return 0;
  }
  return nfsm_strtom_xx(reinterpret_cast<const char *>(np->n_fhp), np->n_fhsize, np->n_fhsize, b);
}

int nfsm_getfh_xx(uint8_t **f, int *s, int v3, struct nfsm_dcursor *d) {
  int len = NFSX_V2FH;
  if (v3) {
    void *tl = nfsm_dissect_xx(NFSX_UNSIGNED, d);
    if (tl == nullptr) return EBADRPC;
    uint32_t w = fxdr_get(tl);
    if (w == 0 || w > NFSX_V3FHMAX) return EBADRPC;
    len = static_cast<int>(w);
  }
  auto *fh = static_cast<uint8_t *>(nfsm_dissect_xx(nfsm_rndup(len), d));
  if (fh == nullptr) return EBADRPC;
  *f = fh;
  *s = len;
  return 0;
}

int nfsm_mtofh_xx(struct vnode *d, struct vnode **v, int v3, int *f, struct nfsm_dcursor *dc) {
  *f = 1;
  if (v3) {
    void *tl = nfsm_dissect_xx(NFSX_UNSIGNED, dc);
    if (tl == nullptr) return EBADRPC;
    *f = fxdr_get(tl) != 0;
  }
  if (*f) {
    uint8_t *fh;
    int size;
    int error = nfsm_getfh_xx(&fh, &size, v3, dc);
    if (error != 0) return error;
    struct nfsnode *np;
    error = nfs_nget(d->v_mount, fh, size, &np);
    if (error != 0) return error;
    *v = NFSTOV(np);
  }
  if (v3) {
    void *tl = nfsm_dissect_xx(NFSX_UNSIGNED, dc);
    if (tl == nullptr) return EBADRPC;
    bool attrs = fxdr_get(tl) != 0;
    if (*f)
      *f = attrs;
    else if (attrs && nfsm_adv_xx(NFSX_V3FATTR, dc) != 0)
      return EBADRPC;
  }
  if (*f) return nfs_loadattrcache(v, dc, nullptr, 0);
  return 0;
}

int nfsm_loadattr_xx(struct vnode **v, struct vattr *va, struct nfsm_dcursor *d) {
  return nfs_loadattrcache(v, d, va, 0);
}

int nfsm_postop_attr_xx(struct vnode **v, int *f, struct nfsm_dcursor *d) {
  *f = 0;
  void *tl = nfsm_dissect_xx(NFSX_UNSIGNED, d);
  if (tl == nullptr) return EBADRPC;
  if (fxdr_get(tl) == 0) return 0;
  int error = nfs_loadattrcache(v, d, nullptr, 1);
  if (error != 0) return error;
  *f = 1;
  return 0;
}

int nfsm_wcc_data_xx(struct vnode **v, int *f, struct nfsm_dcursor *d) {
  void *tl = nfsm_dissect_xx(NFSX_UNSIGNED, d);
  if (tl == nullptr) return EBADRPC;
  bool matched = false;
  if (nfsm_word(tl) == nfs_true) {
    auto *pre = static_cast<uint8_t *>(nfsm_dissect_xx(NFSX_V3WCCPRE, d));
    if (pre == nullptr) return EBADRPC;
    if (*f) {
      struct nfsnode *np = VTONFS(*v);
      matched = np->n_mtime.tv_sec == static_cast<int32_t>(word(pre, 2)) &&
                np->n_mtime.tv_nsec == static_cast<int32_t>(word(pre, 3));
    }
  }
  int loaded;
  int error = nfsm_postop_attr_xx(v, &loaded, d);
  if (error != 0) return error;
  *f = *f ? matched : loaded;
  return 0;
}

void nfsm_v3attrbuild_xx(struct vattr *va, int full, struct nfsm_bcursor *b) {
  if (va->va_mode == static_cast<uint16_t>(VA_NOVALUE)) {
    put_word(b, 0);
  } else {
    put_word(b, 1);
    put_word(b, va->va_mode);
  }
  const uint32_t ids[] = {va->va_uid, va->va_gid};
  for (uint32_t id : ids) {
    if (full && id != static_cast<uint32_t>(VA_NOVALUE)) {
      put_word(b, 1);
      put_word(b, id);
    } else {
      put_word(b, 0);
    }
  }
  if (full && va->va_size != static_cast<uint64_t>(VA_NOVALUE)) {
    put_word(b, 1);
    put_word(b, static_cast<uint32_t>(va->va_size >> 32));
    put_word(b, static_cast<uint32_t>(va->va_size));
  } else {
    put_word(b, 0);
  }
  put_settime(b, va->va_atime);
  put_settime(b, va->va_mtime);
}

int nfs_pbuf_freecnt = -1;

int nfs_init(struct vfsconf *) {
  nfsmount_zone = uma_zcreate("NFSMOUNT", sizeof(struct nfsmount), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  // The XDR words are constants of their own.
  nfs_ticks = (hz * 10 + 500) / 1000;
  if (nfs_ticks < 1) nfs_ticks = 1;
  nfs_pbuf_freecnt = nswbuf / 2 + 1;
  nfs_nhinit();
  nfs_reqq.init();
  callout_init(&nfs_callout, 0);
  mtx_init(&nfs_reqq_mtx, "NFS reqq lock", nullptr, MTX_DEF);
  mtx_init(&nfs_reply_mtx, "Synch NFS reply posting", nullptr, MTX_DEF);
  return 0;
}

int nfs_uninit(struct vfsconf *) {
  callout_stop(&nfs_callout);
  // Every daemon is told to go, and waited for.
  int iodmax = nfs_iodmax;
  nfs_iodmax = 0;
  nfs_iod_waitall();
  nfs_iodmax = iodmax;
  nfs_nhuninit();
  uma_zdestroy(nfsmount_zone);
  return 0;
}
