// The operations that make, link, remove and rename names: each leaves the
// link counts as they were when it fails, and every directory change goes
// through the lookup state the preceding lookup left in the directory.

#include "sys/acl.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ufs/inode.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"

namespace {

constexpr int kLinkMax = 32767;
constexpr uint32_t kImmutable = FF_USER_IMMUTABLE | FF_SYS_IMMUTABLE;
constexpr uint32_t kAppend = FF_USER_APPEND | FF_SYS_APPEND;
constexpr uint32_t kNoUnlink = FF_USER_NOUNLINK | FF_SYS_NOUNLINK;
// The lookup flags that say how the result is held.
constexpr uint32_t kLookupModes = CN_LOCK_LEAF | CN_LOCK_PARENT | CN_WANT_PARENT | CN_NO_CACHE | CN_FOLLOW;

bool async_mount(struct vnode *vp) { return (vp->v_mount->mnt_flag & MF_ASYNC) != 0; }

// The inode write a change waits for: at once unless the mount is
// asynchronous.
int wait_update(struct vnode *vp) { return ffs_update(vp, async_mount(vp) || softdep_in_use(VTOI(vp)) ? 0 : 1); }

bool untrusted(struct inode *ip, struct componentname *cnp) {
  return ufs_untrusted_immutable_check(ip->i_flags, curthread, cnp->cn_cred) != 0;
}

void set_nlink(struct inode *ip, int16_t n) {
  ip->i_nlink = n;
  ip->i_effnlink = n;
  ip->i_flag |= IN_CHANGE;
  if (softdep_in_use(ip)) softdep_change_linkcnt(ip);
}

// Both counts move by the same amount: under soft updates a removal whose
// stored drop is still pending keeps its distance.
void add_links(struct inode *ip, int n) {
  ip->i_nlink = int16_t(ip->i_nlink + n);
  ip->i_effnlink = int16_t(ip->i_effnlink + n);
  ip->i_flag |= IN_CHANGE;
  if (softdep_in_use(ip)) softdep_change_linkcnt(ip);
}

// The ACLs a new inode takes from its directory's default ACL, in zone
// buffers; none without one (or on volumes without ACLs).
struct inherited_acls {
  struct acl *access = nullptr;
  struct acl *dflt = nullptr;  // kept only for directories
  ~inherited_acls() {
    if (access != nullptr) uma_zfree(acl_zone, access);
    if (dflt != nullptr) uma_zfree(acl_zone, dflt);
  }
};

// Sets the new inode's mode, derived from the directory's default ACL when
// it has one; an error reading that ACL fails the creation.
int inherit_mode(struct vnode *dvp, struct inode *ip, int mode, bool dir, struct componentname *cnp,
                 inherited_acls *acls) {
  if ((dvp->v_mount->mnt_flag & MF_ACLS) == 0) {
    ip->i_mode = uint16_t(mode);
    return 0;
  }
  auto *dacl = static_cast<struct acl *>(uma_zalloc(acl_zone, M_WAITOK));
  int error = VOP_GETACL(dvp, ACL_TYPE_DEFAULT, dacl, cnp->cn_cred, cnp->cn_thread);
  if (error == 0 && dacl->acl_cnt > 0) {
    ip->i_mode = acl_posix1e_newfilemode(uint16_t(mode), dacl);
    acls->access = static_cast<struct acl *>(uma_zalloc(acl_zone, M_WAITOK));
    *acls->access = *dacl;
    ufs_sync_acl_from_inode(ip, acls->access);
    if (dir)
      acls->dflt = dacl;
    else
      uma_zfree(acl_zone, dacl);
    return 0;
  }
  uma_zfree(acl_zone, dacl);
  if (error != 0 && error != EOPNOTSUPP) return error;
  ip->i_mode = uint16_t(mode);
  return 0;
}

// Stores the inherited ACLs on the new inode.
int store_inherited(struct vnode *vp, const inherited_acls &acls, struct componentname *cnp, const char *who) {
  if (acls.access == nullptr) return 0;
  int error = VOP_SETACL(vp, ACL_TYPE_ACCESS, acls.access, cnp->cn_cred, cnp->cn_thread);
  if (error == 0 && acls.dflt != nullptr)
    error = VOP_SETACL(vp, ACL_TYPE_DEFAULT, acls.dflt, cnp->cn_cred, cnp->cn_thread);
  if (error == EOPNOTSUPP) {
    printf("%s: VOP_GETACL() but no VOP_SETACL()\n", who);
    return 0;
  }
  return error;
}

// A new inode for a name of the directory, entered in it.
int ufs_makeinode(int mode, struct vnode *dvp, struct vnode **vpp, struct componentname *cnp) {
  struct inode *pdir = VTOI(dvp);
  *vpp = nullptr;
  if ((mode & IFMT) == 0) mode |= IFREG;
  struct vnode *tvp;
  int error = ffs_valloc(dvp, mode, cnp->cn_cred, &tvp);
  if (error != 0) return error;
  struct inode *ip = VTOI(tvp);
  ip->i_gid = pdir->i_gid;
  ip->i_uid = cnp->cn_cred->cr_uid;
  ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
  inherited_acls acls;
  if ((error = inherit_mode(dvp, ip, mode, false, cnp, &acls)) != 0) {
    (void)ffs_vfree(dvp, ip->i_number, mode);
    vput(tvp);
    return error;
  }
  tvp->v_type = IFTOVT(mode);
  set_nlink(ip, 1);
  if ((ip->i_mode & ISGID) && !groupmember(ip->i_gid, cnp->cn_cred) &&
      suser_cred(cnp->cn_cred, SUSER_ALLOWJAIL) != 0)
    ip->i_mode &= uint16_t(~ISGID);
  if (cnp->cn_flags & CN_IS_WHITEOUT) ip->i_flags |= FF_USER_OPAQUE;
  if ((error = wait_update(tvp)) == 0 && (error = store_inherited(tvp, acls, cnp, "ufs_makeinode")) == 0) {
    struct direct newdir;
    ufs_makedirentry(ip, cnp, &newdir);
    if ((error = ufs_direnter(dvp, tvp, &newdir, cnp, nullptr)) == 0) {
      *vpp = tvp;
      return 0;
    }
  }
  // The inode goes back when its vnode is inactive.
  set_nlink(ip, 0);
  vput(tvp);
  return error;
}

}  // namespace

int ufs_create(struct vop_create_args *ap) {
  return ufs_makeinode(VTTOIF(ap->a_vap->va_type) | ap->a_vap->va_mode, ap->a_dvp, ap->a_vpp, ap->a_cnp);
}

int ufs_mknod(struct vop_mknod_args *ap) {
  struct vattr *vap = ap->a_vap;
  struct vnode **vpp = ap->a_vpp;
  int error = ufs_makeinode(VTTOIF(vap->va_type) | vap->va_mode, ap->a_dvp, vpp, ap->a_cnp);
  if (error != 0) return error;
  struct inode *ip = VTOI(*vpp);
  ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
  if (vap->va_rdev != VA_NOVALUE) ufs_set_db(ip, 0, vap->va_rdev);
  // Fetched again, so that the vnode is made as a device or FIFO.
  (*vpp)->v_type = VNON;
  uint32_t ino = ip->i_number;
  vgone(*vpp);
  vput(*vpp);
  struct vnode *nvp;
  if ((error = VFS_VGET(ap->a_dvp->v_mount, ino, LK_EXCLUSIVE, &nvp)) != 0) {
    *vpp = nullptr;
    return error;
  }
  *vpp = nvp;
  return 0;
}

int ufs_symlink(struct vop_symlink_args *ap) {
  struct vnode **vpp = ap->a_vpp;
  int error = ufs_makeinode(IFLNK | ap->a_vap->va_mode, ap->a_dvp, vpp, ap->a_cnp);
  if (error != 0) return error;
  struct vnode *vp = *vpp;
  struct inode *ip = VTOI(vp);
  int len = int(strlen(ap->a_target));
  if (int64_t(len) < int64_t(vp->v_mount->mnt_maxsymlinklen)) {
    char *area = I_IS_UFS2(ip) ? reinterpret_cast<char *>(ip->i_din.din2->di_db)
                               : reinterpret_cast<char *>(ip->i_din.din1->di_db);
    memcpy(area, ap->a_target, size_t(len));
    ufs_set_size(ip, uint64_t(len));
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    return 0;
  }
  struct iovec iov = {ap->a_target, uint32_t(len)};
  struct uio uio = {&iov, 1, 0, len, SEG_SYS, DIR_WRITE, curthread};
  error = VOP_WRITE(vp, &uio, IOF_NODELOCKED, ap->a_cnp->cn_cred);
  if (error != 0) {
    vput(vp);
    *vpp = nullptr;
  }
  return error;
}

int ufs_link(struct vop_link_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vnode *tdvp = ap->a_tdvp;
  struct componentname *cnp = ap->a_cnp;
  if (tdvp->v_mount != vp->v_mount) return EXDEV;
  struct inode *ip = VTOI(vp);
  if (ip->i_nlink >= kLinkMax) return EMLINK;
  if ((ip->i_flags & (kImmutable | kAppend)) || untrusted(ip, cnp)) return EPERM;
  add_links(ip, 1);
  int error = wait_update(vp);
  if (error == 0) {
    struct direct newdir;
    ufs_makedirentry(ip, cnp, &newdir);
    error = ufs_direnter(tdvp, vp, &newdir, cnp, nullptr);
  }
  if (error != 0) add_links(ip, -1);
  return error;
}

int ufs_remove(struct vop_remove_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vnode *dvp = ap->a_dvp;
  struct inode *ip = VTOI(vp);
  if ((ip->i_flags & (kNoUnlink | kImmutable | kAppend)) || untrusted(ip, ap->a_cnp) ||
      (VTOI(dvp)->i_flags & kAppend))
    return EPERM;
  int error = ufs_dirremove(dvp, ip, int(ap->a_cnp->cn_flags), 0);
  if (ip->i_nlink <= 0) vp->v_vflag |= VV_SKIPSYNC;
  if (ip->i_flags & FF_SYS_SNAPSHOT) {
    // The directory goes to disk without the name before the snapshot's
    // blocks can be freed.
    struct thread *td = curthread;
    (void)VOP_UNLOCK(vp, 0, td);
    (void)VOP_FSYNC(dvp, MNT_WAIT, td);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  }
  return error;
}

int ufs_whiteout(struct vop_whiteout_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  bool oldfmt = VTOI(dvp)->i_fs->fs_maxshortlink <= 0;
  switch (ap->a_flags) {
    case LOOKUP:
      return oldfmt ? EOPNOTSUPP : 0;
    case CREATE: {
      if (oldfmt) panic("ufs_whiteout: old format filesystem");
      struct direct newdir = {};
      newdir.d_ino = UFS_WINO;
      newdir.d_namlen = uint8_t(cnp->cn_namelen);
      memcpy(newdir.d_name, cnp->cn_nameptr, size_t(cnp->cn_namelen));
      newdir.d_name[cnp->cn_namelen] = '\0';
      newdir.d_type = DT_WHT_UFS;
      return ufs_direnter(dvp, nullptr, &newdir, cnp, nullptr);
    }
    case DELETE:
      if (oldfmt) panic("ufs_whiteout: old format filesystem");
      cnp->cn_flags &= ~CN_DO_WHITEOUT;
      return ufs_dirremove(dvp, nullptr, int(cnp->cn_flags), 0);
    default:
      panic("ufs_whiteout: unknown op");
  }
}

namespace {

// The first chunk of a new directory: "." and "..", the rest of the chunk
// in "..".
void first_chunk(char *buf, uint32_t ino, uint32_t parent, bool oldfmt) {
  memset(buf, 0, DIRBLKSIZ);
  auto *dot = reinterpret_cast<struct direct *>(buf);
  dot->d_ino = ino;
  dot->d_reclen = 12;
  dot->d_type = oldfmt ? 1 : uint8_t(IFDIR >> 12);
  dot->d_namlen = oldfmt ? 0 : 1;
  dot->d_name[0] = '.';
  auto *dotdot = reinterpret_cast<struct direct *>(buf + 12);
  dotdot->d_ino = parent;
  dotdot->d_reclen = DIRBLKSIZ - 12;
  dotdot->d_type = oldfmt ? 2 : uint8_t(IFDIR >> 12);
  dotdot->d_namlen = oldfmt ? 0 : 2;
  dotdot->d_name[0] = dotdot->d_name[1] = '.';
}

}  // namespace

int ufs_mkdir(struct vop_mkdir_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct inode *dp = VTOI(dvp);
  if (dp->i_nlink >= kLinkMax) return EMLINK;
  int dmode = (ap->a_vap->va_mode & 0777) | IFDIR;
  struct vnode *tvp;
  int error = ffs_valloc(dvp, dmode, cnp->cn_cred, &tvp);
  if (error != 0) return error;
  struct inode *ip = VTOI(tvp);
  ip->i_gid = dp->i_gid;
  ip->i_uid = cnp->cn_cred->cr_uid;
  ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
  inherited_acls acls;
  if ((error = inherit_mode(dvp, ip, dmode, true, cnp, &acls)) != 0) {
    (void)ffs_vfree(dvp, ip->i_number, dmode);
    vput(tvp);
    return error;
  }
  tvp->v_type = VDIR;
  set_nlink(ip, 2);
  if (cnp->cn_flags & CN_IS_WHITEOUT) ip->i_flags |= FF_USER_OPAQUE;
  add_links(dp, 1);
  struct buf *bp = nullptr;
  if ((error = wait_update(tvp)) != 0 || (error = store_inherited(tvp, acls, cnp, "ufs_mkdir")) != 0) goto bad;
  if ((error = UFS_BALLOC(tvp, 0, DIRBLKSIZ, cnp->cn_cred, BA_CLRBUF, &bp)) != 0) goto bad;
  ufs_set_size(ip, DIRBLKSIZ);
  ip->i_flag |= IN_CHANGE | IN_UPDATE;
  vnode_pager_setsize(tvp, ip->i_size);
  first_chunk(bp->b_data, ip->i_number, dp->i_number, ip->i_fs->fs_maxshortlink <= 0);
  if (softdep_in_use(ip))
    for (int off = DIRBLKSIZ; off < bp->b_bcount; off += DIRBLKSIZ)
      reinterpret_cast<struct direct *>(bp->b_data + off)->d_reclen = DIRBLKSIZ;
  if ((error = wait_update(tvp)) != 0) {
    (void)bwrite(bp);
    goto bad;
  }
  // The directory's block reaches the disk before the name that makes it
  // reachable: written now, or under soft updates ordered by them.
  {
    struct buf *newdirbp = nullptr;
    if (softdep_in_use(ip)) {
      newdirbp = bp;
    } else if (async_mount(dvp)) {
      bdwrite(bp);
    } else if ((error = bwrite(bp)) != 0) {
      goto bad;
    }
    struct direct newdir;
    ufs_makedirentry(ip, cnp, &newdir);
    if ((error = ufs_direnter(dvp, tvp, &newdir, cnp, newdirbp)) != 0) goto bad;
  }
  *ap->a_vpp = tvp;
  return 0;
bad:
  add_links(dp, -1);
  set_nlink(ip, 0);
  vput(tvp);
  return error;
}

int ufs_rmdir(struct vop_rmdir_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct inode *ip = VTOI(vp);
  struct inode *dp = VTOI(dvp);
  if ((ip->i_flag & IN_RENAME) || ip->i_effnlink < 2) return EINVAL;
  if (!ufs_dirempty(ip, dp->i_number, cnp->cn_cred)) return ENOTEMPTY;
  if ((dp->i_flags & kAppend) || (ip->i_flags & (kNoUnlink | kImmutable | kAppend)) || untrusted(ip, cnp))
    return EPERM;
  if (vp->v_mountedhere != nullptr) return EINVAL;
  bool softdep = softdep_in_use(ip);
  dp->i_effnlink--;
  ip->i_effnlink--;
  if (softdep) {
    softdep_change_linkcnt(dp);
    softdep_change_linkcnt(ip);
  }
  int error = ufs_dirremove(dvp, ip, int(cnp->cn_flags), 1);
  if (error != 0) {
    dp->i_effnlink++;
    ip->i_effnlink++;
    if (softdep) {
      softdep_change_linkcnt(dp);
      softdep_change_linkcnt(ip);
    }
    return error;
  }
  cache_purge(dvp);
  // Under soft updates the stored counts drop and the directory is emptied
  // once the block without its name is on disk.
  if (softdep) {
    cache_purge(vp);
    return 0;
  }
  dp->i_nlink--;
  dp->i_flag |= IN_CHANGE;
  ip->i_nlink--;
  ip->i_flag |= IN_CHANGE;
  error = ffs_truncate(vp, 0, IO_NORMAL_UFS | (async_mount(vp) ? IO_SYNC_UFS : 0), cnp->cn_cred, cnp->cn_thread);
  cache_purge(vp);
  return error;
}

int ufs_rename(struct vop_rename_args *ap) {
  struct vnode *tvp = ap->a_tvp;
  struct vnode *tdvp = ap->a_tdvp;
  struct vnode *fvp = ap->a_fvp;
  struct vnode *fdvp = ap->a_fdvp;
  struct componentname *tcnp = ap->a_tcnp;
  struct componentname *fcnp = ap->a_fcnp;
  struct thread *td = fcnp->cn_thread;
  int error = 0;
  bool doingdirectory = false;
  uint32_t oldparent = 0, newparent = 0;
  struct inode *ip, *xp, *dp;
  auto abortit = [&](int err) {
    if (tdvp == tvp)
      vrele(tdvp);
    else
      vput(tdvp);
    if (tvp != nullptr) vput(tvp);
    vrele(fdvp);
    vrele(fvp);
    return err;
  };
  if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) return abortit(EXDEV);
  if (tvp != nullptr &&
      ((VTOI(tvp)->i_flags & (kNoUnlink | kImmutable | kAppend)) || untrusted(VTOI(tvp), tcnp) ||
       (VTOI(tdvp)->i_flags & kAppend)))
    return abortit(EPERM);
  if (fvp == tvp) {
    printf("ufs_rename: fvp == tvp (can't happen)\n");
    return abortit(0);
  }
  if ((error = vn_lock(fvp, LK_EXCLUSIVE, td)) != 0) return abortit(error);
  dp = VTOI(fdvp);
  ip = VTOI(fvp);
  if (ip->i_nlink >= kLinkMax) {
    (void)VOP_UNLOCK(fvp, 0, td);
    return abortit(EMLINK);
  }
  if ((ip->i_flags & (kNoUnlink | kImmutable | kAppend)) || untrusted(ip, fcnp) || (dp->i_flags & kAppend)) {
    (void)VOP_UNLOCK(fvp, 0, td);
    return abortit(EPERM);
  }
  if ((ip->i_mode & IFMT) == IFDIR) {
    // Not ".", not the parent itself, no ".." on either side, not twice.
    if ((fcnp->cn_namelen == 1 && fcnp->cn_nameptr[0] == '.') || dp == ip ||
        ((fcnp->cn_flags | tcnp->cn_flags) & CN_IS_DOTDOT) || (ip->i_flag & IN_RENAME)) {
      (void)VOP_UNLOCK(fvp, 0, td);
      return abortit(EINVAL);
    }
    ip->i_flag |= IN_RENAME;
    oldparent = dp->i_number;
    doingdirectory = true;
  }
  vrele(fdvp);

  // The source keeps a link of its own while it has two names.
  dp = VTOI(tdvp);
  xp = tvp != nullptr ? VTOI(tvp) : nullptr;
  add_links(ip, 1);
  if ((error = wait_update(fvp)) != 0) {
    (void)VOP_UNLOCK(fvp, 0, td);
    goto bad;
  }
  {
    // Moving a directory rewrites its "..": that needs write access to it.
    int werror = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred, td);
    (void)VOP_UNLOCK(fvp, 0, td);
    if (oldparent != dp->i_number) newparent = dp->i_number;
    if (doingdirectory && newparent != 0) {
      if (werror != 0) {
        error = werror;
        goto bad;
      }
      if (xp != nullptr) vput(tvp);
      xp = nullptr;
      tvp = nullptr;
      if ((error = ufs_checkpath(ip, dp, tcnp->cn_cred)) != 0) {
        vput(tdvp);
        goto out;
      }
      if ((tcnp->cn_flags & SAVESTART) == 0) panic("ufs_rename: lost to startdir");
      // The target directory looked up again: it comes back locked with
      // the start's extra reference, which is dropped.
      struct vnode *nvp;
      (void)VOP_UNLOCK(tdvp, 0, td);
      if ((error = relookup(tdvp, &nvp, tcnp)) != 0) goto out;
      vrele(tdvp);
      dp = VTOI(tdvp);
      tvp = nvp;
      xp = tvp != nullptr ? VTOI(tvp) : nullptr;
    }
  }

  if (xp == nullptr) {
    // A new name in the target directory.
    if (dp->i_ump->um_dev != ip->i_ump->um_dev) panic("ufs_rename: EXDEV");
    if (doingdirectory && newparent != 0) {
      if (dp->i_nlink >= kLinkMax) {
        error = EMLINK;
        goto bad;
      }
      add_links(dp, 1);
      if ((error = wait_update(tdvp)) != 0) goto bad;
    }
    struct direct newdir;
    ufs_makedirentry(ip, tcnp, &newdir);
    if ((error = ufs_direnter(tdvp, nullptr, &newdir, tcnp, nullptr)) != 0) {
      if (doingdirectory && newparent != 0) {
        add_links(dp, -1);
        (void)ffs_update(tdvp, 1);
      }
      goto bad;
    }
    vput(tdvp);
  } else {
    // The target's entry now names the source.
    if (xp->i_ump->um_dev != dp->i_ump->um_dev || xp->i_ump->um_dev != ip->i_ump->um_dev)
      panic("ufs_rename: EXDEV");
    if (xp->i_number == ip->i_number) panic("ufs_rename: same file");
    if ((dp->i_mode & ISVTX) && VOP_ACCESS(tdvp, VADMIN, tcnp->cn_cred, td) != 0 &&
        VOP_ACCESS(tvp, VADMIN, tcnp->cn_cred, td) != 0) {
      error = EPERM;
      goto bad;
    }
    if ((xp->i_mode & IFMT) == IFDIR) {
      if (xp->i_effnlink > 2 || !ufs_dirempty(xp, dp->i_number, tcnp->cn_cred)) {
        error = ENOTEMPTY;
        goto bad;
      }
      if (!doingdirectory) {
        error = ENOTDIR;
        goto bad;
      }
      cache_purge(tdvp);
    } else if (doingdirectory) {
      error = EISDIR;
      goto bad;
    }
    if ((error = ufs_dirrewrite(dp, xp, ip->i_number, ip->i_mode >> 12,
                                doingdirectory && newparent != 0 ? int(newparent) : int(doingdirectory))) != 0)
      goto bad;
    if (doingdirectory) {
      bool softdep = softdep_in_use(dp);
      if (newparent == 0) {
        dp->i_effnlink--;
        if (softdep) softdep_change_linkcnt(dp);
      }
      xp->i_effnlink--;
      if (softdep) softdep_change_linkcnt(xp);
      // Under soft updates the stored counts and the old directory's
      // contents go once the rewritten entry is on disk.
      if (!softdep) {
        if (newparent == 0) {
          dp->i_nlink--;
          dp->i_flag |= IN_CHANGE;
        }
        xp->i_nlink--;
        xp->i_flag |= IN_CHANGE;
        if ((error = ffs_truncate(tvp, 0, IO_NORMAL_UFS | (async_mount(tvp) ? IO_SYNC_UFS : 0), tcnp->cn_cred,
                                  td)) != 0)
          goto bad;
      }
    }
    vput(tdvp);
    vput(tvp);
    xp = nullptr;
  }

  // The old name goes.
  fcnp->cn_flags = (fcnp->cn_flags & ~kLookupModes) | CN_LOCK_PARENT | CN_LOCK_LEAF;
  if ((fcnp->cn_flags & SAVESTART) == 0) panic("ufs_rename: lost from startdir");
  {
    // The source directory looked up again, with a reference of our own
    // besides the start's that the lookup adds.
    struct vnode *nfvp = nullptr;
    vref(fdvp);
    error = relookup(fdvp, &nfvp, fcnp);
    if (error == 0) vrele(fdvp);
    if (error == ENOENT || (error == 0 && nfvp == nullptr)) {
      // Gone meanwhile: the rename is done. A directory's mark goes too:
      // left, every later rename of it would be refused.
      if (doingdirectory) ip->i_flag &= ~IN_RENAME;
      if (error == 0) vput(fdvp);
      vrele(ap->a_fvp);
      return 0;
    }
    if (error != 0) {
      vrele(ap->a_fvp);
      return error;
    }
    xp = VTOI(nfvp);
    dp = VTOI(fdvp);
    if (xp != ip) {
      // Another file took the name meanwhile: it stays.
      if (doingdirectory) ip->i_flag &= ~IN_RENAME;
    } else {
      if (doingdirectory && newparent != 0) {
        // The moved directory's ".." names the new parent.
        xp->i_diroffset = 12;  // after ".", whose record is 12 bytes
        if ((error = ufs_dirrewrite(xp, dp, newparent, IFDIR >> 12, 1)) == 0) cache_purge(fdvp);
      }
      error = ufs_dirremove(fdvp, xp, int(fcnp->cn_flags), 0);
      xp->i_flag &= ~IN_RENAME;
    }
    vput(fdvp);
    vput(nfvp);
  }
  vrele(ap->a_fvp);
  return error;

bad:
  if (xp != nullptr) vput(xp->i_vnode);
  vput(dp->i_vnode);
out:
  if (doingdirectory) ip->i_flag &= ~IN_RENAME;
  if (vn_lock(fvp, LK_EXCLUSIVE, td) == 0) {
    add_links(ip, -1);
    vput(fvp);
  } else {
    vrele(fvp);
  }
  return error;
}
