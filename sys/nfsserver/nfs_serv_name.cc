// The procedures that read links and change names: READLINK; CREATE,
// MKNOD, SYMLINK and MKDIR; REMOVE, RMDIR, RENAME and LINK. The name
// changes share one frame: the handle's mount held for writing, the name
// looked up under the directory handle, the directory's attributes before
// and after for version 3.

#include "nfsserver/nfs_srv.h"

#include <initializer_list>

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// Status for MKNOD when the requested type is not a device, socket or FIFO.
constexpr int kBadType = 10007;
// Room for one directory's wcc data: a flag word and six words of size and times from before the
// change, then a flag word and full attributes from after it.
constexpr int kWccSize = 2 * NFSX_UNSIGNED + 6 * NFSX_UNSIGNED + NFSX_V3FATTR;
// Room for an optional handle: the flag word, the length word and the handle.
constexpr int kPostFhSize = 2 * NFSX_UNSIGNED + NFSX_V3FH;
constexpr int kCreateMode[3] = {0, 1, 2};  // unchecked, guarded, exclusive

// Ends a call without a reply: the request chain is freed, its pointer cleared against a second
// free, and EBADRPC returned with *mrq not set. Arguments must not be read after this.
int drop_call(struct nfsrv_request *nd) {
  m_freem(nd->nd_mreq);
  nd->nd_mreq = nullptr;
  return EBADRPC;
}

// A nonzero fret or aret says that the attributes beside it were not obtained; the pointer may
// then be null, as no_wcc passes it.
void put_wcc(struct nfsrv_request *nd, int fret, const struct vattr *f, int aret, const struct vattr *a,
             struct nfsm_bcursor *b) {
  nfsm_srvwcc(nd, fret, f, aret, a, b);
}

// One name of a name-changing call, with its directory handle.
struct named {
  // Filled before lookup() runs, by frame_start or, for LINK, by the procedure itself; the same
  // holds for len, which frame_start reads.
  union nfsrv_fharea fh;
  struct nameidata ndi;
  struct vnode *dirp = nullptr;  // the handle directory, referenced
  struct vattr dirfor, diraft;
  // Start as failed, so that a directory whose attributes were never fetched is reported as having
  // none instead of sending unset memory.
  int dirfor_ret = 1, diraft_ret = 1;
  int len = 0;

  // release() can run without a lookup, as in nfsrv_link when the file is a directory. The zeroed
  // ndi then gives NDFREE nothing to let go.
  named() { bzero(&ndi, sizeof ndi); }

  // Looks the name up (nfs_namei) with the operation and flags; the
  // path buffer is kept for the file system.
  int lookup(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, int op, uint32_t flags) {
    ndi.ni_cnd.cn_nameiop = static_cast<u_long>(op);
    // The saved name is needed after the lookup: relookup walks the same buffer again, and
    // nfsrv_rename compares the two names.
    ndi.ni_cnd.cn_flags = flags | CN_SAVE_NAME;
    ndi.ni_cnd.cn_cred = nd->nd_cr;
    ndi.ni_cnd.cn_thread = td;
    // The name's bytes are still in the request at nd_dc and are consumed here, so arguments that
    // follow the name can be decoded only after this call. dirp receives the directory's
    // reference, and dirfor its attributes from before the change.
    return nfs_namei(&ndi, &fh.fh, len, slp, nd->nd_nam, &nd->nd_dc, &dirp, (nd->nd_flag & ND_NFSV3) != 0,
                     &dirfor, &dirfor_ret, td, 0);
  }
  // Under Giant: whatever the lookup still holds.
  void release_lookup() {
    NDFREE(&ndi, 0);
    // after() and the later release() both pass through here, so the pointers are cleared to keep
    // a second NDFREE from letting the same vnodes go twice.
    ndi.ni_vp = ndi.ni_dvp = ndi.ni_startdir = nullptr;
  }
  // Under Giant: the lookup released, then the handle directory's
  // attributes after the change.
  void after(struct nfsrv_request *nd, struct thread *td) {
    // Must come first: the parent may still be locked by the lookup and is often the same vnode as
    // dirp, so locking dirp before this would wait on a lock this thread holds.
    release_lookup();
    if (dirp == nullptr || (nd->nd_flag & ND_NFSV3) == 0) return;
    (void)vn_lock(dirp, LK_EXCLUSIVE | LK_RETRY, td);
    diraft_ret = VOP_GETATTR(dirp, &diraft, nd->nd_cr, td);
    (void)VOP_UNLOCK(dirp, 0, td);
  }
  // Under Giant: everything.
  void release() {
    // Safe to reach after after() or v2_drop_dir(), since both leave null pointers for what they
    // let go.
    release_lookup();
    if (dirp != nullptr) vrele(dirp);
    dirp = nullptr;
  }
  void wcc(struct nfsrv_request *nd, struct nfsm_bcursor *b) { put_wcc(nd, dirfor_ret, &dirfor, diraft_ret, &diraft, b); }
  // Version 2 replies carry no directory attributes: the handle directory
  // goes at once.
  void v2_drop_dir(const struct nfsrv_request *nd) {
    // Called right after the lookup and outside Giant, which it takes itself. With dirp null,
    // after() and release() later skip the directory.
    if ((nd->nd_flag & ND_NFSV3) != 0 || dirp == nullptr) return;
    nfsrv_giant_enter();
    vrele(dirp);
    nfsrv_giant_leave();
    dirp = nullptr;
  }
};

// The write bracket on the mount of a handle.
struct write_bracket {
  struct mount *mp = nullptr;
  // False means that the handle's mount could not be had; callers answer ESTALE, and there is
  // nothing to close.
  bool open(const struct fhandle *fh) { return (mp = nfsrv_startwrite(fh)) != nullptr; }
  void close() {
    nfsrv_finishwrite(mp);
    mp = nullptr;
  }
};

// The start of every name change: the directory handle, its mount and the
// name's length. False when the reply is already built (`fail` appends the
// version 3 failure body with nothing fetched).
template <class Fail>
bool frame_start(struct nfsrv_request *nd, named &n, write_bracket &wb, struct mbuf **mrq, int size, Fail fail,
                 bool decode_handle = true) {
  // On false no vnode is held and the bracket is closed, so the caller just returns 0. On true the
  // bracket is open and the name itself is still unread.
  struct nfsm_bcursor b;
  if (decode_handle && nfsm_srvmtofh_xx(&n.fh, nd, &nd->nd_dc) != 0) {
    *mrq = nfsrv_reply(nd, 0, EBADRPC, &b);
    return false;
  }
  // nfsrv_link arrives with the bracket already open on the file's handle; a second open would
  // lose the first mount pointer.
  if (wb.mp == nullptr && !wb.open(&n.fh.fh)) {
    *mrq = nfsrv_reply(nd, size, ESTALE, &b);
    if (nd->nd_flag & ND_NFSV3) fail(&b);
    return false;
  }
  int error = nfsm_srvnamesiz_xx(&n.len, NFS_MAXNAMLEN, &nd->nd_dc);
  if (error != 0) {
    *mrq = nfsrv_reply(nd, size, error, &b);
    // A request that could not be decoded gets the bare status, while a bad name length in version
    // 3 also gets the failure body.
    if (error != EBADRPC && (nd->nd_flag & ND_NFSV3) != 0) fail(&b);
    wb.close();
    return false;
  }
  return true;
}

void no_wcc(struct nfsrv_request *nd, struct nfsm_bcursor *b) { put_wcc(nd, 1, nullptr, 1, nullptr, b); }

// The end of a name change: whatever the names hold, then the write
// bracket; the procedure's result.
int end_call(std::initializer_list<named *> names, write_bracket &wb, int ret = 0) {
  nfsrv_giant_enter();
  // The names go before the bracket closes, because the last release of a removed file can still
  // write to the file system.
  for (named *n : names) n->release();
  nfsrv_giant_leave();
  wb.close();
  return ret;
}
// The same for a call whose arguments ran out after the lookup.
int end_dropped(std::initializer_list<named *> names, write_bracket &wb, struct nfsrv_request *nd) {
  (void)end_call(names, wb);
  return drop_call(nd);
}

// The handle of a vnode the server built.
int handle_of(struct vnode *vp, union nfsrv_fharea *fh) {
  // Cleared first, so that bytes the file system leaves unset are the same in each handle made for
  // a file; clients compare handles as plain bytes.
  bzero(fh, sizeof *fh);
  fh->fh.fh_fsid = vp->v_mount->mnt_stat.f_fsid;
  return VFS_VPTOFH(vp->v_mount, vp, &fh->fh.fh_fid);
}

// The reply of a creation: version 3 post-op handle and attributes and the
// directory's wcc data; version 2 handle and attributes.
void creation_reply(struct nfsrv_request *nd, named &n, int error, const union nfsrv_fharea *fh,
                    const struct vattr *va, struct mbuf **mrq, bool v2_body = true) {
  // fh and va are read only when error is 0, so failing callers may pass null or unset ones. The
  // version 3 wcc data is sent on success and failure alike, whereas a version 2 failure is the
  // status alone.
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, v3 ? kPostFhSize + NFSX_UNSIGNED + NFSX_V3FATTR + kWccSize : NFSX_V2FH + NFSX_V2FATTR,
                     error, &b);
  if (v3) {
    if (error == 0) {
      nfsm_srvpostop_fh_xx(&fh->fh, &b);
      nfsm_srvpostopattr(nd, 0, va, &b);
    }
    n.wcc(nd, &b);
  } else if (error == 0 && v2_body) {
    nfsm_srvfhtom_xx(fh, 0, &b);
    nfsm_srvfattr(nd, va, static_cast<uint8_t *>(nfsm_build_xx(NFSX_V2FATTR, &b)));
  }
}

// Version 2 sattr words into va: the mode's type and permission bits, and
// the size field.
struct v2_sattr {
  uint32_t mode, size;
};
bool read_v2_sattr(struct nfsrv_request *nd, v2_sattr *s) {
  // All eight words are consumed, though only the first and the fourth, at byte 12, are kept.
  auto *p = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(8 * NFSX_UNSIGNED, &nd->nd_dc));
  if (p == nullptr) return false;
  s->mode = fxdr_get(p);
  s->size = fxdr_get(p + 3 * NFSX_UNSIGNED);
  return true;
}

// Looks the created name up again (after a device or FIFO was made).
int relookup(named &n, struct thread *td, struct ucred *cred) {
  // Needed because VOP_MKNOD and VOP_SYMLINK callers give up the vnode they got back, while the
  // reply wants a locked one to take handle and attributes from. Before calling, the parent must
  // be unlocked, still referenced, and the old ni_startdir released.
  struct nameidata *ndp = &n.ndi;
  ndp->ni_cnd.cn_nameiop = LOOKUP;
  // With CN_FOLLOW off, a name that is a symbolic link yields the link itself, which nfsrv_symlink
  // depends on.
  ndp->ni_cnd.cn_flags &= ~(CN_LOCK_PARENT | CN_FOLLOW);
  ndp->ni_cnd.cn_flags |= CN_LOCK_LEAF;
  ndp->ni_cnd.cn_thread = td;
  ndp->ni_cnd.cn_cred = cred;
  // The first lookup moved this pointer along the path, so it goes back to the start of the saved
  // buffer.
  ndp->ni_cnd.cn_nameptr = ndp->ni_cnd.cn_pnbuf;
  // The parent's reference moves to ni_startdir. Clearing ni_dvp afterwards keeps it from being
  // released twice.
  ndp->ni_startdir = ndp->ni_dvp;
  ndp->ni_dvp = nullptr;
  ndp->ni_vp = nullptr;
  // The length includes the terminating zero: "abc" gives 4.
  ndp->ni_pathlen = static_cast<uint32_t>(strlen(ndp->ni_cnd.cn_pnbuf)) + 1;
  int error = lookup(ndp);
  // The caller already holds Giant, which is recursive. This gives back the extra hold the lookup
  // took and leaves the caller's in place.
  if (ndp->ni_cnd.cn_flags & CN_GIANT_HELD) {
    ndp->ni_cnd.cn_flags &= ~CN_GIANT_HELD;
    vfs_unlock_giant(true);
  }
  if (error != 0) return error;
  if (ndp->ni_cnd.cn_flags & CN_IS_SYMLINK) return EINVAL;
  return 0;
}

}  // namespace

int nfsrv_readlink(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  union nfsrv_fharea fh;
  struct nfsm_bcursor b;
  int error = nfsm_srvmtofh_xx(&fh, nd, &nd->nd_dc);
  if (error != 0) {
    *mrq = nfsrv_reply(nd, 0, error, &b);
    return 0;
  }
  // The receive area: 1024 bytes in clusters.
  mtx_unlock(&nfsd_mtx);
  struct mbuf *mp3 = nullptr, *mp = nullptr;
  // Rounded up so that a partly filled last cluster has its own slot: for 1024 bytes and 2048-byte
  // clusters, 3071 / 2048 = 1.
  struct iovec iv[(MAXPATHLEN + MCLSIZE - 1) / MCLSIZE];
  int niov = 0;
  for (int left = MAXPATHLEN; left > 0; niov++) {
    // May sleep, hence nfsd_mtx is released around the loop and no vnode is held yet.
    struct mbuf *m = m_getclust(M_WAITOK, MT_DATA, 0);
    m->m_len = imin(left, MCLSIZE);
    left -= m->m_len;
    if (mp3 == nullptr)
      mp3 = m;
    else
      mp->m_next = m;
    mp = m;
    iv[niov] = {mtod(m, uint8_t *), static_cast<uint32_t>(m->m_len)};
  }
  mtx_lock(&nfsd_mtx);
  struct uio io = {};
  io.vectors = iv;
  io.vector_count = niov;
  io.offset = 0;
  io.remaining = MAXPATHLEN;
  io.space = SEG_SYS;
  io.rw = DIR_READ;
  struct vnode *vp = nullptr;
  int rdonly = 0;
  error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
  struct vattr va;
  int getret = 1;
  if (error == 0) {
    nfsrv_giant_enter();
    if (vp->v_type != VLNK)
      error = v3 ? EINVAL : ENXIO;
    else
      error = VOP_READLINK(vp, &io, nd->nd_cr);
    // Fetched even when the read failed or the node is no link, because a version 3 error reply
    // carries attributes too.
    getret = VOP_GETATTR(vp, &va, nd->nd_cr, td);
    vput(vp);
    nfsrv_giant_leave();
  }
  *mrq = nfsrv_reply(nd, NFSX_UNSIGNED + NFSX_V3FATTR + NFSX_UNSIGNED, error, &b);
  if (v3) nfsm_srvpostopattr(nd, getret, &va, &b);
  if (error != 0) {
    // Until it is linked into the reply below, the chain belongs to this procedure and must be
    // freed on failure.
    m_freem(mp3);
    return 0;
  }
  const int len = MAXPATHLEN - static_cast<int>(io.remaining);
  const int tlen = nfsm_rndup(len);
  // The chain is cut to the padded text. A 10-byte link leaves 1014 remaining, so len is 10 and
  // tlen 12: 1012 bytes are trimmed from the end and the last 2 kept bytes are zeroed.
  nfsm_adj(mp3, MAXPATHLEN - tlen, tlen - len);
  // The length word has to be built before the text is attached, since the chain is hung on
  // whichever buffer the cursor ends in.
  txdr_put(nfsm_build_xx(NFSX_UNSIGNED, &b), static_cast<uint32_t>(len));
  b.mb->m_next = mp3;
  return 0;
}

int nfsrv_create(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  named n;
  write_bracket wb;
  auto fail = [nd](struct nfsm_bcursor *b) { no_wcc(nd, b); };
  if (!frame_start(nd, n, wb, mrq, kWccSize, fail)) return 0;
  // SAVESTART keeps a reference in ni_startdir, which the MKNOD path below releases before it
  // calls relookup. An existing node comes back locked.
  int error = n.lookup(nd, slp, td, CREATE, CN_LOCK_PARENT | CN_LOCK_LEAF | SAVESTART);
  n.v2_drop_dir(nd);
  union nfsrv_fharea fh;
  struct vattr va;
  vattr_null(&va);
  if (error != 0) {
    creation_reply(nd, n, error, nullptr, nullptr, mrq);
    return end_call({&n}, wb);
  }
  // Cleared once this call has made the file, so if still set after the creation step it means
  // that the name was there before.
  bool exclusive = false;
  uint8_t verf[8] = {};
  uint32_t rdev = 0;
  bool dropped = false;
  if (v3) {
    void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, &nd->nd_dc);
    if (tl == nullptr) {
      dropped = true;
    } else {
      uint32_t how = fxdr_get(tl);
      // Tested before the attributes are decoded: a guarded create of an existing name fails
      // whatever they hold.
      if (how == static_cast<uint32_t>(kCreateMode[1]) && n.ndi.ni_vp != nullptr) {
        error = EEXIST;
      } else if (how == static_cast<uint32_t>(kCreateMode[0]) || how == static_cast<uint32_t>(kCreateMode[1])) {
        dropped = nfsm_srvsattr_xx(&va, &nd->nd_dc) != 0;
      } else if (how == static_cast<uint32_t>(kCreateMode[2])) {
        void *v = nfsm_dissect_xx_nonblock(8, &nd->nd_dc);
        if (v == nullptr)
          dropped = true;
        else
          bcopy(v, verf, 8);
        exclusive = true;
      }
    }
    va.va_type = VREG;
  } else {
    v2_sattr s;
    if (!read_v2_sattr(nd, &s)) {
      dropped = true;
    } else {
      va.va_type = IFTOVT(s.mode);
      // A mode without type bits is taken as a regular file.
      if (va.va_type == VNON) va.va_type = VREG;
      va.va_mode = static_cast<uint16_t>(s.mode & 07777);
      switch (va.va_type) {
        case VREG:
          // All ones means that no size was sent, so va_size keeps its "no value" mark.
          if (s.size != 0xffffffffu) va.va_size = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(s.size)));
          break;
        case VCHR:
        case VBLK:
        case VFIFO:
          // For special files the version 2 size word carries the device number instead of a
          // length.
          rdev = s.size;
          break;
        default:
          break;
      }
    }
  }
  if (dropped) {
    return end_dropped({&n}, wb, nd);
  }
  nfsrv_giant_enter();
  struct nameidata *ndp = &n.ndi;
  if (error == 0 && ndp->ni_vp == nullptr) {
    // Without a mode from the client the file is made with no permission bits instead of the
    // marker value.
    if (va.va_mode == static_cast<uint16_t>(VA_NOVALUE)) va.va_mode = 0;
    if (va.va_type == VREG || va.va_type == VSOCK) {
      error = VOP_CREATE(ndp->ni_dvp, &ndp->ni_vp, &ndp->ni_cnd, &va);
      if (error == 0 && exclusive) {
        exclusive = false;
        struct vattr at;
        vattr_null(&at);
        // The client's verifier is stored as the access time, four bytes in the seconds and four
        // in the nanoseconds. A repeat of the same call can then be recognized by the comparison
        // further down.
        memcpy(&at.va_atime.tv_sec, verf, 4);
        memcpy(&at.va_atime.tv_nsec, verf + 4, 4);
        error = VOP_SETATTR(ndp->ni_vp, &at, nd->nd_cr, td);
      }
    } else if (va.va_type == VCHR || va.va_type == VBLK || va.va_type == VFIFO) {
      // A character device numbered with all ones stands for a FIFO in a create call. The change
      // comes before the privilege check, so it needs no superuser.
      if (va.va_type == VCHR && rdev == 0xffffffffu) va.va_type = VFIFO;
      if (va.va_type != VFIFO) error = suser_cred(nd->nd_cr, 0);
      if (error == 0) {
        va.va_rdev = static_cast<int32_t>(rdev);
        error = VOP_MKNOD(ndp->ni_dvp, &ndp->ni_vp, &ndp->ni_cnd, &va);
        if (error == 0) {
          // Prepares for relookup: the new node is given up, the parent unlocked but still
          // referenced, and the start directory's extra reference dropped.
          vput(ndp->ni_vp);
          ndp->ni_vp = nullptr;
          (void)VOP_UNLOCK(ndp->ni_dvp, 0, td);
          vrele(ndp->ni_startdir);
          error = relookup(n, td, nd->nd_cr);
        }
      }
    } else {
      error = ENXIO;
    }
  } else if (error == 0) {
    // The name exists: only a size is applied, after a write check.
    if (va.va_size != static_cast<uint64_t>(VA_NOVALUE)) {
      error = nfsrv_access_withgiant(ndp->ni_vp, VWRITE, nd->nd_cr, (ndp->ni_cnd.cn_flags & CN_READ_ONLY) != 0,
                                     td, 0);
      if (error == 0) {
        uint64_t size = va.va_size;
        // Everything but the size is blanked, so the mode sent with the call does not alter an
        // existing file.
        vattr_null(&va);
        va.va_size = size;
        error = VOP_SETATTR(ndp->ni_vp, &va, nd->nd_cr, td);
      }
    }
  }
  if (error == 0) {
    // Done while the lookup still holds the node; n.after() below lets it go, after which only fh
    // and va may be used.
    error = handle_of(ndp->ni_vp, &fh);
    if (error == 0) error = VOP_GETATTR(ndp->ni_vp, &va, nd->nd_cr, td);
  }
  // The name existed before an exclusive create. Equal bytes mean that an earlier copy of this
  // call made the file and the answer is success; different bytes mean it is someone else's file.
  if (v3 && exclusive && error == 0) {
    uint8_t have[8];
    memcpy(have, &va.va_atime.tv_sec, 4);
    memcpy(have + 4, &va.va_atime.tv_nsec, 4);
    if (memcmp(have, verf, 8) != 0) error = EEXIST;
  }
  n.after(nd, td);
  nfsrv_giant_leave();
  creation_reply(nd, n, error, &fh, &va, mrq);
  return end_call({&n}, wb);
}

int nfsrv_mknod(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  // The version must be checked before dispatch, since a version 2 call here brings the kernel
  // down.
  if ((nd->nd_flag & ND_NFSV3) == 0) panic("nfsrv_mknod: v3 proc called on a v2 connection");
  named n;
  write_bracket wb;
  auto fail = [nd](struct nfsm_bcursor *b) { no_wcc(nd, b); };
  if (!frame_start(nd, n, wb, mrq, kWccSize, fail)) return 0;
  int error = n.lookup(nd, slp, td, CREATE, CN_LOCK_PARENT | CN_LOCK_LEAF | SAVESTART);
  if (error != 0) {
    creation_reply(nd, n, error, nullptr, nullptr, mrq);
    return end_call({&n}, wb);
  }
  struct vattr va;
  vattr_null(&va);
  void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, &nd->nd_dc);
  bool dropped = tl == nullptr;
  enum vtype type = VNON;
  if (!dropped) {
    constexpr enum vtype nv3tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};
    // The mask keeps the index within the eight entries. Type 6 gives VSOCK and goes on; type 1
    // gives VREG, which the next test turns into kBadType.
    type = nv3tov_type[fxdr_get(tl) & 0x7];
    if (type != VCHR && type != VBLK && type != VSOCK && type != VFIFO) error = kBadType;
  }
  if (!dropped && error == 0) {
    dropped = nfsm_srvsattr_xx(&va, &nd->nd_dc) != 0;
    if (!dropped && (type == VCHR || type == VBLK)) {
      auto *p = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(2 * NFSX_UNSIGNED, &nd->nd_dc));
      if (p == nullptr)
        dropped = true;
      else
        va.va_rdev = static_cast<int32_t>(fxdr_get(p) << 8 | fxdr_get(p + NFSX_UNSIGNED));
    }
  }
  if (dropped) {
    return end_dropped({&n}, wb, nd);
  }
  union nfsrv_fharea fh;
  nfsrv_giant_enter();
  struct nameidata *ndp = &n.ndi;
  if (error == 0 && ndp->ni_vp != nullptr) error = EEXIST;
  if (error == 0) {
    va.va_type = type;
    if (va.va_mode == static_cast<uint16_t>(VA_NOVALUE)) va.va_mode = 0;
    // A socket is made through VOP_CREATE, and its node stays in ni_vp for the handle below, so no
    // second lookup is needed.
    if (type == VSOCK) {
      error = VOP_CREATE(ndp->ni_dvp, &ndp->ni_vp, &ndp->ni_cnd, &va);
    } else {
      // Device nodes require the superuser; a FIFO does not.
      if (type != VFIFO) error = suser_cred(nd->nd_cr, 0);
      if (error == 0) error = VOP_MKNOD(ndp->ni_dvp, &ndp->ni_vp, &ndp->ni_cnd, &va);
      if (error == 0) {
        // The same handover as in nfsrv_create: node given up, parent unlocked, start directory
        // released, in the state relookup expects.
        vput(ndp->ni_vp);
        ndp->ni_vp = nullptr;
        (void)VOP_UNLOCK(ndp->ni_dvp, 0, td);
        vrele(ndp->ni_startdir);
        error = relookup(n, td, td->td_ucred);
      }
    }
  }
  if (error == 0) {
    error = handle_of(ndp->ni_vp, &fh);
    if (error == 0) error = VOP_GETATTR(ndp->ni_vp, &va, nd->nd_cr, td);
  }
  n.after(nd, td);
  nfsrv_giant_leave();
  creation_reply(nd, n, error, &fh, &va, mrq);
  return end_call({&n}, wb);
}

int nfsrv_symlink(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  named n;
  write_bracket wb;
  auto fail = [nd](struct nfsm_bcursor *b) { no_wcc(nd, b); };
  if (!frame_start(nd, n, wb, mrq, kWccSize, fail)) return 0;
  // The leaf is not locked, as an existing one is only tested for presence.
  int error = n.lookup(nd, slp, td, CREATE, CN_LOCK_PARENT | SAVESTART);
  n.v2_drop_dir(nd);
  struct vattr va;
  vattr_null(&va);
  char *text = nullptr;
  union nfsrv_fharea fh;
  bool have_fh = false;
  if (error == 0) {
    bool dropped = false;
    // Version 3 sends the attributes before the link text, version 2 after it, so the decoding
    // order differs by version.
    if (v3) dropped = nfsm_srvsattr_xx(&va, &nd->nd_dc) != 0;
    int tlen = 0;
    if (!dropped) {
      int e = nfsm_srvnamesiz_xx(&tlen, MAXPATHLEN, &nd->nd_dc);
      if (e == EBADRPC) {
        dropped = true;
      } else if (e != 0) {
        // An overlong text ends the call as an overlong name does: no
        // directory attributes, nothing more read.
        struct nfsm_bcursor b;
        *mrq = nfsrv_reply(nd, kWccSize, e, &b);
        if (v3) no_wcc(nd, &b);
        return end_call({&n}, wb);
      }
    }
    if (!dropped && error == 0) {
      // The allocation may sleep, so the mutex is released around it. The extra byte holds the
      // terminator, because VOP_SYMLINK takes the text as a C string.
      mtx_unlock(&nfsd_mtx);
      text = static_cast<char *>(malloc(static_cast<size_t>(tlen) + 1, M_TEMP, M_WAITOK));
      mtx_lock(&nfsd_mtx);
      struct iovec iv = {text, static_cast<uint32_t>(tlen)};
      struct uio io = {};
      io.vectors = &iv;
      io.vector_count = 1;
      io.remaining = tlen;
      io.space = SEG_SYS;
      io.rw = DIR_READ;
      if (nfsm_mbuftouio(&nd->nd_dc, &io, tlen) != 0) dropped = true;
      text[tlen] = '\0';
      if (!dropped && !v3) {
        v2_sattr s;
        if (!read_v2_sattr(nd, &s))
          dropped = true;
        else
          va.va_mode = static_cast<uint16_t>(s.mode & 07777);
      }
    }
    if (dropped) {
      // text is still null if the arguments ran out before the allocation; otherwise this is its
      // last use on this path.
      free(text, M_TEMP);
      return end_dropped({&n}, wb, nd);
    }
  }
  nfsrv_giant_enter();
  struct nameidata *ndp = &n.ndi;
  if (error == 0 && ndp->ni_vp != nullptr) error = EEXIST;
  if (error == 0) {
    va.va_type = VLNK;
    if (va.va_mode == static_cast<uint16_t>(VA_NOVALUE)) va.va_mode = 0;
    error = VOP_SYMLINK(ndp->ni_dvp, &ndp->ni_vp, &ndp->ni_cnd, &va, text);
    if (error == 0) {
      vput(ndp->ni_vp);
      ndp->ni_vp = nullptr;
    }
    // Only version 3 returns the new link's handle and attributes, so version 2 skips the second
    // lookup and answers with the status alone.
    if (error == 0 && v3) {
      (void)VOP_UNLOCK(ndp->ni_dvp, 0, td);
      vrele(ndp->ni_startdir);
      error = relookup(n, td, nd->nd_cr);
      if (error == 0) {
        error = handle_of(ndp->ni_vp, &fh);
        if (error == 0) error = VOP_GETATTR(ndp->ni_vp, &va, nd->nd_cr, td);
        have_fh = error == 0;
      }
    }
  }
  n.after(nd, td);
  nfsrv_giant_leave();
  free(text, M_TEMP);
  if (v3) {
    struct nfsm_bcursor b;
    *mrq = nfsrv_reply(nd, kPostFhSize + NFSX_UNSIGNED + NFSX_V3FATTR + kWccSize, error, &b);
    if (error == 0) {
      if (have_fh) {
        nfsm_srvpostop_fh_xx(&fh.fh, &b);
        nfsm_srvpostopattr(nd, 0, &va, &b);
      } else {
        txdr_put(nfsm_build_xx(NFSX_UNSIGNED, &b), 0);
        nfsm_srvpostopattr(nd, 1, nullptr, &b);
      }
    }
    n.wcc(nd, &b);
  } else {
    struct nfsm_bcursor b;
    *mrq = nfsrv_reply(nd, 0, error, &b);
  }
  return end_call({&n}, wb);
}

int nfsrv_mkdir(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  named n;
  write_bracket wb;
  auto fail = [nd](struct nfsm_bcursor *b) { no_wcc(nd, b); };
  if (!frame_start(nd, n, wb, mrq, kWccSize, fail)) return 0;
  // No SAVESTART, because VOP_MKDIR leaves the new directory in ni_vp and no second lookup
  // follows.
  int error = n.lookup(nd, slp, td, CREATE, CN_LOCK_PARENT);
  n.v2_drop_dir(nd);
  if (error != 0) {
    creation_reply(nd, n, error, nullptr, nullptr, mrq);
    return end_call({&n}, wb);
  }
  struct vattr va;
  vattr_null(&va);
  bool dropped;
  if (v3) {
    dropped = nfsm_srvsattr_xx(&va, &nd->nd_dc) != 0;
  } else {
    // Just the mode, the first attribute word, is used for a version 2 directory.
    void *tl = nfsm_dissect_xx_nonblock(NFSX_UNSIGNED, &nd->nd_dc);
    dropped = tl == nullptr;
    if (!dropped) va.va_mode = static_cast<uint16_t>(fxdr_get(tl) & 07777);
  }
  if (dropped) {
    return end_dropped({&n}, wb, nd);
  }
  union nfsrv_fharea fh;
  nfsrv_giant_enter();
  struct nameidata *ndp = &n.ndi;
  va.va_type = VDIR;
  if (ndp->ni_vp != nullptr) {
    error = EEXIST;
  } else {
    if (va.va_mode == static_cast<uint16_t>(VA_NOVALUE)) va.va_mode = 0;
    error = VOP_MKDIR(ndp->ni_dvp, &ndp->ni_vp, &ndp->ni_cnd, &va);
    if (error == 0) {
      error = handle_of(ndp->ni_vp, &fh);
      if (error == 0) error = VOP_GETATTR(ndp->ni_vp, &va, nd->nd_cr, td);
      // Given up once handle and attributes are copied out. Clearing the pointer keeps n.after()
      // from releasing it again.
      vput(ndp->ni_vp);
      ndp->ni_vp = nullptr;
    }
  }
  n.after(nd, td);
  nfsrv_giant_leave();
  creation_reply(nd, n, error, &fh, &va, mrq);
  return end_call({&n}, wb);
}

namespace {

// REMOVE and RMDIR: the name's node checked, then taken away.
template <class Check, class Op>
int remove_common(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq,
                  bool rmdir, Check check, Op op) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  named n;
  write_bracket wb;
  auto fail = [nd](struct nfsm_bcursor *b) { no_wcc(nd, b); };
  if (!frame_start(nd, n, wb, mrq, kWccSize, fail)) return 0;
  int error = n.lookup(nd, slp, td, DELETE, CN_LOCK_PARENT | CN_LOCK_LEAF);
  n.v2_drop_dir(nd);
  // A failed RMDIR lookup answers here with the attributes from before the call. REMOVE goes on
  // instead, skips check and op, and also gets the attributes from after.
  if (error != 0 && rmdir) {
    struct nfsm_bcursor b;
    *mrq = nfsrv_reply(nd, kWccSize, error, &b);
    if (v3) n.wcc(nd, &b);
    return end_call({&n}, wb);
  }
  nfsrv_giant_enter();
  if (error == 0) {
    // Both callables run under Giant with parent and node locked; op is reached only when check
    // returned 0.
    error = check(&n.ndi);
    if (error == 0) error = op(&n.ndi);
  }
  n.after(nd, td);
  nfsrv_giant_leave();
  struct nfsm_bcursor b;
  *mrq = nfsrv_reply(nd, kWccSize, error, &b);
  if (v3) n.wcc(nd, &b);
  return end_call({&n}, wb);
}

}  // namespace

int nfsrv_remove(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  return remove_common(
      nd, slp, td, mrq, false,
      [](struct nameidata *ndp) {
        // Directories have to go through RMDIR.
        if (ndp->ni_vp->v_type == VDIR) return EPERM;
        if (ndp->ni_vp->v_vflag & VV_ROOT) return EBUSY;
        return 0;
      },
      [](struct nameidata *ndp) { return VOP_REMOVE(ndp->ni_dvp, ndp->ni_vp, &ndp->ni_cnd); });
}

int nfsrv_rmdir(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  return remove_common(
      nd, slp, td, mrq, true,
      [](struct nameidata *ndp) {
        if (ndp->ni_vp->v_type != VDIR) return ENOTDIR;
        // Parent and node are the same when the name leads to the directory itself, as "." does.
        if (ndp->ni_dvp == ndp->ni_vp) return EINVAL;
        if (ndp->ni_vp->v_vflag & VV_ROOT) return EBUSY;
        return 0;
      },
      [](struct nameidata *ndp) { return VOP_RMDIR(ndp->ni_dvp, ndp->ni_vp, &ndp->ni_cnd); });
}

int nfsrv_rename(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  named from, to;
  write_bracket wb;
  // A RENAME reply has wcc data for two directories, source first, so the failure body holds two
  // empty ones.
  auto fail = [nd](struct nfsm_bcursor *b) {
    no_wcc(nd, b);
    no_wcc(nd, b);
  };
  if (!frame_start(nd, from, wb, mrq, 2 * kWccSize, fail)) return 0;
  // Looking up the source handle may replace the user id in nd_cr; the original is needed again
  // for the target.
  const uid_t saved_uid = nd->nd_cr->cr_uid;
  // The source parent is wanted but not locked: VOP_RENAME takes the source pair unlocked and the
  // target pair locked.
  int error = from.lookup(nd, slp, td, DELETE, CN_WANT_PARENT | SAVESTART);
  from.v2_drop_dir(nd);
  // The reply once the target was looked at: both directories' attributes
  // after the call.
  auto finish = [&](int err) {
    struct nfsm_bcursor b;
    if (v3) {
      nfsrv_giant_enter();
      // Target locks go first, since the target parent may be one of the directories locked below.
      // These are then locked one at a time, so two calls in opposite directions cannot block each
      // other here.
      to.release_lookup();
      for (named *p : {&from, &to}) {
        if (p->dirp == nullptr) continue;
        (void)vn_lock(p->dirp, LK_EXCLUSIVE | LK_RETRY, td);
        p->diraft_ret = VOP_GETATTR(p->dirp, &p->diraft, nd->nd_cr, td);
        (void)VOP_UNLOCK(p->dirp, 0, td);
      }
      nfsrv_giant_leave();
    }
    *mrq = nfsrv_reply(nd, 2 * kWccSize, err, &b);
    if (v3) {
      from.wcc(nd, &b);
      to.wcc(nd, &b);
    }
    return end_call({&from, &to}, wb);
  };
  // The reply before the target was looked at: the source directory's
  // attributes from before the call at most.
  auto answer = [&](int err) {
    struct nfsm_bcursor b;
    *mrq = nfsrv_reply(nd, 2 * kWccSize, err, &b);
    if (v3 && err != EBADRPC) {
      if (err == ENAMETOOLONG)
        no_wcc(nd, &b);
      else
        from.wcc(nd, &b);
      no_wcc(nd, &b);
    }
    // Only the source has been looked up at this point, so the target holds nothing to release.
    return end_call({&from}, wb);
  };
  if (error != 0) return answer(error);
  // The target: its handle and name, looked up with the credential the
  // call came with.
  if (nfsm_srvmtofh_xx(&to.fh, nd, &nd->nd_dc) != 0) return answer(EBADRPC);
  int e = nfsm_srvnamesiz_xx(&to.len, NFS_MAXNAMLEN, &nd->nd_dc);
  if (e != 0) return answer(e);
  nd->nd_cr->cr_uid = saved_uid;
  error = to.lookup(nd, slp, td, RENAME, CN_LOCK_PARENT | CN_LOCK_LEAF | CN_NO_CACHE | SAVESTART);
  to.v2_drop_dir(nd);
  if (error != 0) return finish(error);
  nfsrv_giant_enter();
  struct vnode *fvp = from.ndi.ni_vp, *tdvp = to.ndi.ni_dvp, *tvp = to.ndi.ni_vp;
  // An existing target must match the source in kind, directory with directory and other with
  // other, and must not have a file system mounted on it. Versions 2 and 3 get different error
  // codes for the same refusal.
  if (tvp != nullptr) {
    if (fvp->v_type == VDIR && tvp->v_type != VDIR)
      error = v3 ? EEXIST : EISDIR;
    else if (fvp->v_type != VDIR && tvp->v_type == VDIR)
      error = v3 ? EEXIST : ENOTDIR;
    else if (tvp->v_type == VDIR && tvp->v_mountedhere != nullptr)
      error = v3 ? EXDEV : ENOTEMPTY;
  }
  if (error == 0 && fvp->v_type == VDIR && fvp->v_mountedhere != nullptr) error = v3 ? EXDEV : ENOTEMPTY;
  if (error == 0 && fvp->v_mount != tdvp->v_mount) error = v3 ? EXDEV : ENOTEMPTY;
  // Recorded before the next test, so that an error from fvp == tdvp does not stop the same-name
  // comparison, which may still set error back to 0.
  const bool checks_ended = error != 0;
  if (error == 0 && fvp == tdvp) error = v3 ? EINVAL : ENOTEMPTY;
  bool same = false;
  if (!checks_ended) {
    // A name renamed onto itself: nothing to do.
    if (from.ndi.ni_dvp == tdvp && fvp == tvp && from.ndi.ni_cnd.cn_namelen == to.ndi.ni_cnd.cn_namelen &&
        bcmp(from.ndi.ni_cnd.cn_nameptr, to.ndi.ni_cnd.cn_nameptr, from.ndi.ni_cnd.cn_namelen) == 0) {
      // Success without calling VOP_RENAME; finish() then releases what both lookups hold.
      error = 0;
      same = true;
    }
  }
  if (error == 0 && !same) {
    error = VOP_RENAME(from.ndi.ni_dvp, fvp, &from.ndi.ni_cnd, tdvp, tvp, &to.ndi.ni_cnd);
    // The four nodes and the two locks went with the rename.
    from.ndi.ni_vp = from.ndi.ni_dvp = nullptr;
    to.ndi.ni_vp = to.ndi.ni_dvp = nullptr;
    // NDFREE decides by these flags what to unlock and release. Left set, they would send it after
    // vnodes that the rename has already consumed.
    from.ndi.ni_cnd.cn_flags &= ~(CN_WANT_PARENT | CN_LOCK_PARENT | CN_LOCK_LEAF);
    to.ndi.ni_cnd.cn_flags &= ~(CN_WANT_PARENT | CN_LOCK_PARENT | CN_LOCK_LEAF);
  }
  nfsrv_giant_leave();
  return finish(error);
}

int nfsrv_link(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  union nfsrv_fharea fh;
  named n;
  write_bracket wb;
  constexpr int size = NFSX_UNSIGNED + NFSX_V3FATTR + kWccSize;
  struct nfsm_bcursor b;
  if (nfsm_srvmtofh_xx(&fh, nd, &nd->nd_dc) != 0) {
    *mrq = nfsrv_reply(nd, 0, EBADRPC, &b);
    return 0;
  }
  auto fail = [nd](struct nfsm_bcursor *bp) {
    nfsm_srvpostopattr(nd, 1, nullptr, bp);
    no_wcc(nd, bp);
  };
  // The bracket is opened on the file's handle, not the directory's. A link across mounts is
  // refused later, so one bracket is enough.
  if (!wb.open(&fh.fh)) {
    *mrq = nfsrv_reply(nd, size, ESTALE, &b);
    if (v3) fail(&b);
    return 0;
  }
  if (nfsm_srvmtofh_xx(&n.fh, nd, &nd->nd_dc) != 0) {
    *mrq = nfsrv_reply(nd, 0, EBADRPC, &b);
    wb.close();
    return 0;
  }
  if (!frame_start(nd, n, wb, mrq, size, fail, false)) return 0;
  struct vnode *vp = nullptr;
  int rdonly = 0;
  int error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
  if (error != 0) {
    *mrq = nfsrv_reply(nd, size, error, &b);
    if (v3) fail(&b);
    wb.close();
    return 0;
  }
  struct vattr at;
  int getret = 1;
  nfsrv_giant_enter();
  // Taken before the type check, so an EPERM answer in version 3 still shows the file's
  // attributes.
  if (v3) getret = VOP_GETATTR(vp, &at, nd->nd_cr, td);
  // Hard links to directories are refused; the directory name is then never looked up, and n goes
  // to release() in its initial state.
  if (vp->v_type == VDIR) error = EPERM;
  (void)VOP_UNLOCK(vp, 0, td);
  nfsrv_giant_leave();
  if (error == 0) {
    error = n.lookup(nd, slp, td, CREATE, CN_LOCK_PARENT);
    n.v2_drop_dir(nd);
    nfsrv_giant_enter();
    struct nameidata *ndp = &n.ndi;
    if (error == 0) {
      // ni_dvp is used in the second test, so these tests run only after a successful lookup.
      if (ndp->ni_vp != nullptr)
        error = EEXIST;
      else if (ndp->ni_dvp->v_mount != vp->v_mount)
        error = EXDEV;
    }
    if (error == 0) {
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      // The file was unlocked before the directory lookup and is locked again just for this, with
      // the parent already locked by that lookup.
      error = VOP_LINK(ndp->ni_dvp, vp, &ndp->ni_cnd);
      // Read again after the operation, so a success reports the new link count.
      if (v3) getret = VOP_GETATTR(vp, &at, nd->nd_cr, td);
      (void)VOP_UNLOCK(vp, 0, td);
    }
    n.after(nd, td);
    nfsrv_giant_leave();
  }
  *mrq = nfsrv_reply(nd, size, error, &b);
  if (v3) {
    nfsm_srvpostopattr(nd, getret, &at, &b);
    n.wcc(nd, &b);
  }
  // end_call is not used because the file's own reference has to go as well, still inside the
  // write bracket.
  nfsrv_giant_enter();
  vrele(vp);
  n.release();
  nfsrv_giant_leave();
  wb.close();
  return 0;
}
