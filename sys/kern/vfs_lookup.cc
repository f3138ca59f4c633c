// Path lookup: a path is copied once into a buffer of the "NAMEI" zone and
// walked there one component at a time, each asked of its directory's file
// system. namei restarts the walk over symbolic links; lookup does one walk,
// crossing mount points downwards and ".." upwards. Every exit leaves the
// vnodes, locks, Giant and the buffer exactly as the request's flags ask.

#include "sys/namei.h"

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/uma.h"

extern "C" void ktrnamei(const char *path);

// Path buffers come from this zone at a fixed MAXPATHLEN bytes, so a path and a spliced
// replacement for it always fit the same item size.
uma_zone_t namei_zone;
// While this is zero, walks lock directories exclusively and namei strips CN_SHARED_LEAF from
// requests.
int lookup_shared = 0;
SYSCTL_INT(_vfs, OID_AUTO, lookup_shared, CTLFLAG_RW, &lookup_shared, 0,
           "Enables/Disables shared locks for path name translation");

void nameiinit(void *) {
  namei_zone = uma_zcreate("NAMEI", MAXPATHLEN, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}
SYSINIT(vfs_namei, SI_SUB_VFS, SI_ORDER_SECOND, nameiinit, nullptr);

// The return value is the record of the hold: hand it to vfs_unlock_giant once, and to nothing
// else. Giant is recursive, so one thread may own two such holds, one for a directory and one for
// the result found in it.
bool vfs_lock_giant(struct vnode *vp) {
  if (!VFS_NEEDSGIANT(vp != nullptr ? vp->v_mount : nullptr)) return false;
  mtx_lock(&Giant);
  return true;
}

void vfs_unlock_giant(bool held) {
  if (held) mtx_unlock(&Giant);
}

namespace {

constexpr int kTraceNames = 0x8;  // the process traces name lookups

// Variant for a mount crossing, where the mount is known before its root vnode has been obtained.
bool mount_giant(struct mount *mp) {
  if (!VFS_NEEDSGIANT(mp)) return false;
  mtx_lock(&Giant);
  return true;
}

// Clears both the pointer and CN_HAS_BUFFER, so that a later NDFREE on the same request does not
// free the buffer again.
void free_pnbuf(struct componentname *cnp) {
  uma_zfree(namei_zone, cnp->cn_pnbuf);
  cnp->cn_pnbuf = nullptr;
  cnp->cn_flags &= ~CN_HAS_BUFFER;
}

// Releases a parent that may be the result itself (then only a reference).
void release_parent(struct vnode *dvp, struct vnode *vp) {
  // When both are one vnode there are two references but a single lock. vput would drop the lock
  // that the result still needs.
  if (dvp == vp)
    vrele(dvp);
  else
    vput(dvp);
}

// Moves a walk from the locked root *dpp of a mounted file system to the
// vnode it covers, locked with `lkflags`, moving the Giant with it.
void to_covered(struct vnode **dpp, bool *giant, int lkflags, struct thread *td) {
  struct vnode *old = *dpp;
  bool old_giant = *giant;
  // Read while the old root is still held, because after the vput below nothing here keeps that
  // vnode or its mount in place.
  struct vnode *dp = old->v_mount->mnt_vnodecovered;
  *giant = vfs_lock_giant(dp);
  // The covered vnode is referenced before the old root goes but locked after it, so the two vnode
  // locks are never held together here.
  vref(dp);
  vput(old);
  vfs_unlock_giant(old_giant);
  (void)vn_lock(dp, lkflags | LK_RETRY, td);
  *dpp = dp;
}

bool stays_at_dotdot(const struct nameidata *ndp, struct vnode *dp) {
  return dp == ndp->ni_rootdir || dp == ndp->ni_topdir || dp == rootvnode;
}

// The root of a file system that covers nothing is a top as well (asked
// after the doomed test: a forcibly unmounted root covers nothing either).
bool covers_nothing(struct vnode *dp) { return dp->v_mount == nullptr || dp->v_mount->mnt_vnodecovered == nullptr; }

}  // namespace

// Success returns the vnodes in the state the flags request. On failure the buffer has been freed,
// ni_vp is null and no reference, lock or Giant hold is left, so the caller has nothing to
// release.
int namei(struct nameidata *ndp) {
  struct componentname *cnp = &ndp->ni_cnd;
  struct thread *td = cnp->cn_thread;
  struct proc *p = td->td_proc;
  struct filedesc *fdp = p->p_fd;

  cnp->cn_cred = td->td_ucred;
  if (!lookup_shared) cnp->cn_flags &= ~CN_SHARED_LEAF;
  // A caller that sets CN_HAS_BUFFER supplies the buffer in cn_pnbuf; it is overwritten, and freed
  // here if the call fails.
  if ((cnp->cn_flags & CN_HAS_BUFFER) == 0) cnp->cn_pnbuf = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));

  size_t len = 0;
  int error = ndp->ni_segflg == SEG_SYS ? copystr(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len)
                                        : copyinstr(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len);
  // The length counts the terminating NUL: "a/b" gives 4. From here on ni_pathlen is kept equal to
  // the bytes left from the current position, NUL included, which the link splice depends on.
  ndp->ni_pathlen = static_cast<uint32_t>(len);
  if (error == 0 && cnp->cn_pnbuf[0] == '\0') error = ENOENT;
  if (error != 0) {
    free_pnbuf(cnp);
    ndp->ni_vp = nullptr;
    return error;
  }
  ndp->ni_loopcnt = 0;
  if ((p->p_traceflag & kTraceNames) && (td->td_pflags & TDP_INKTRACE) == 0) ktrnamei(cnp->cn_pnbuf);

  // The directories are read and the current one referenced under the table
  // lock; Giant comes after, so that it is never taken inside that lock.
  fdtable_lock_fast(fdp);
  ndp->ni_rootdir = fdp->fd_rootdir != nullptr ? fdp->fd_rootdir : rootvnode;
  ndp->ni_topdir = fdp->fd_jaildir;
  struct vnode *dp = fdp->fd_curdir;
  if (dp == nullptr) {
    fdtable_unlock_fast(fdp);
    free_pnbuf(cnp);
    ndp->ni_vp = nullptr;
    return ENOENT;
  }
  // Referenced before the table is unlocked, since another thread could change the current
  // directory and drop the table's reference right after.
  vref(dp);
  fdtable_unlock_fast(fdp);
  bool giant = vfs_lock_giant(dp);

  for (;;) {
    cnp->cn_nameptr = cnp->cn_pnbuf;
    // Reached for the original path and again after each splice. A link to "/usr" therefore drops
    // the directory that held the link and restarts at ni_rootdir, which keeps the walk under the
    // process's own root.
    if (*cnp->cn_nameptr == '/') {
      vrele(dp);
      vfs_unlock_giant(giant);
      // Skipped slashes leave the count too: "//etc" starts at 6 and is 4 when the name pointer
      // reaches "etc".
      while (*cnp->cn_nameptr == '/') {
        cnp->cn_nameptr++;
        ndp->ni_pathlen--;
      }
      dp = ndp->ni_rootdir;
      if (dp == nullptr) {
        free_pnbuf(cnp);
        ndp->ni_vp = nullptr;
        return ENOENT;
      }
      giant = vfs_lock_giant(dp);
      vref(dp);
    }
    // Ownership of the Giant hold travels in this flag: lookup takes it over on entry and reports
    // its own hold the same way on success.
    if (giant) cnp->cn_flags |= CN_GIANT_HELD;
    ndp->ni_startdir = dp;
    error = lookup(ndp);
    // A failed lookup has already released its vnodes and Giant, which leaves just the buffer.
    if (error != 0) {
      free_pnbuf(cnp);
      return error;
    }
    giant = (cnp->cn_flags & CN_GIANT_HELD) != 0;
    cnp->cn_flags &= ~CN_GIANT_HELD;

    if ((cnp->cn_flags & CN_IS_SYMLINK) == 0) {
      // CN_HAS_BUFFER tells NDFREE that the buffer outlived the call and is still to be freed.
      if (cnp->cn_flags & (CN_SAVE_NAME | SAVESTART))
        cnp->cn_flags |= CN_HAS_BUFFER;
      else
        free_pnbuf(cnp);
      // Without CN_MPSAFE the caller is not told about the hold, so it ends here. With it, the
      // caller finds CN_GIANT_HELD set and has to release Giant.
      if ((cnp->cn_flags & CN_MPSAFE) == 0)
        vfs_unlock_giant(giant);
      else if (giant)
        cnp->cn_flags |= CN_GIANT_HELD;
      return 0;
    }

    // The test uses the count before the increment, so MAXSYMLINKS links are followed and the next
    // one fails with ELOOP.
    if (ndp->ni_loopcnt++ >= MAXSYMLINKS) {
      error = ELOOP;
      break;
    }
    if ((error = namei_splice_link(ndp)) != 0) break;
    // The link arrives locked and its directory merely referenced. That reference becomes the
    // starting point of the next round, where lookup locks it again.
    vput(ndp->ni_vp);
    dp = ndp->ni_dvp;
  }
  free_pnbuf(cnp);
  vput(ndp->ni_vp);
  ndp->ni_vp = nullptr;
  vrele(ndp->ni_dvp);
  ndp->ni_dvp = nullptr;
  vfs_unlock_giant(giant);
  return error;
}

// Rewrites the path as link text plus unwalked remainder. With "lnk/x" and a link to "a/b",
// ni_pathlen is 3 for "/x" and its NUL; the link adds 3, giving "a/b/x" and 6. On error the old
// buffer stays in place for namei to free.
int namei_splice_link(struct nameidata *ndp) {
  struct componentname *cnp = &ndp->ni_cnd;
  // A count of 1 means that just the NUL remains. The link can then overwrite the old buffer;
  // otherwise the remainder must survive the read, so a second buffer is used.
  bool more = ndp->ni_pathlen > 1;
  char *cp = more ? static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK)) : cnp->cn_pnbuf;
  struct iovec aiov = {cp, MAXPATHLEN};
  struct uio auio = {&aiov, 1, 0, MAXPATHLEN, SEG_SYS, DIR_READ, cnp->cn_thread};
  int error = VOP_READLINK(ndp->ni_vp, &auio, cnp->cn_cred);
  // The read lowers auio.remaining, so the difference from MAXPATHLEN is the length of the link
  // text, which comes without a NUL.
  uint32_t linklen = MAXPATHLEN - static_cast<uint32_t>(auio.remaining);
  if (error == 0 && linklen == 0) error = ENOENT;
  // ni_pathlen already includes the NUL, so this bound covers both the copy of the remainder and
  // the terminator written below.
  if (error == 0 && linklen + ndp->ni_pathlen >= MAXPATHLEN) error = ENAMETOOLONG;
  if (error != 0) {
    if (more) uma_zfree(namei_zone, cp);
    return error;
  }
  if (more) {
    memcpy(cp + linklen, ndp->ni_next, ndp->ni_pathlen);
    uma_zfree(namei_zone, cnp->cn_pnbuf);
    cnp->cn_pnbuf = cp;
  } else {
    cnp->cn_pnbuf[linklen] = '\0';
  }
  ndp->ni_pathlen += linklen;
  return 0;
}

// Consumes the reference in ni_startdir. At the top of each round dp is the locked, referenced
// directory to search and dvfslocked is its Giant hold. On failure everything is released; a
// followed link comes back locked with CN_IS_SYMLINK set, for namei to expand.
int lookup(struct nameidata *ndp) {
  struct componentname *cnp = &ndp->ni_cnd;
  struct thread *td = cnp->cn_thread;
  // A reference, so changes made here are seen by the file system through cnp and by namei
  // afterwards.
  uint32_t &flags = cnp->cn_flags;
  bool dvfslocked = (flags & CN_GIANT_HELD) != 0;  // Giant of the directory
  bool vfslocked = false;                          // Giant of the result
  flags &= ~CN_GIANT_HELD;
  bool wantparent = (flags & (CN_LOCK_PARENT | CN_WANT_PARENT)) != 0;
  bool docache = (flags & CN_NO_CACHE) == 0;
  // Decides whether the last name may enter the name cache. A name being deleted, or looked up
  // with its parent for a rename, is about to change, so it is not entered; earlier components
  // still are.
  if (cnp->cn_nameiop == DELETE || (wantparent && cnp->cn_nameiop != CREATE && cnp->cn_nameiop != LOOKUP))
    docache = false;
  bool rdonly = (flags & CN_READ_ONLY) != 0;
  flags &= ~CN_IS_SYMLINK;
  ndp->ni_dvp = nullptr;
  cnp->cn_lkflags = lookup_shared ? LK_SHARED : LK_EXCLUSIVE;
  struct vnode *dp = ndp->ni_startdir;
  ndp->ni_startdir = nullptr;
  (void)vn_lock(dp, cnp->cn_lkflags | LK_RETRY, td);

  int error = 0;
  bool trailing_slash = false;
  bool dp_released = false;  // a failed mount-root fetch already let the result go
  struct mount *mp;
  char *cp;

dirloop:
  cnp->cn_consume = 0;
  for (cp = cnp->cn_nameptr; *cp != '\0' && *cp != '/'; cp++) {
  }
  cnp->cn_namelen = static_cast<int32_t>(cp - cnp->cn_nameptr);
  if (cnp->cn_namelen > NAME_MAX) {
    error = ENAMETOOLONG;
    goto bad;
  }
  ndp->ni_pathlen -= cnp->cn_namelen;
  ndp->ni_next = cp;
  trailing_slash = false;
  // Runs of slashes shrink to one and trailing ones vanish. In "a//b" ni_next ends on the second
  // slash; in "a/" the slash is overwritten with a NUL, ni_next ends on the NUL after it, and
  // trailing_slash remembers that a directory was asked for.
  while (*cp == '/' && (cp[1] == '/' || cp[1] == '\0')) {
    cp++;
    ndp->ni_pathlen--;
    if (*cp == '\0') {
      trailing_slash = true;
      *ndp->ni_next = '\0';
    }
  }
  ndp->ni_next = cp;

  flags |= CN_MAKE_ENTRY;
  if (*cp == '\0' && !docache) flags &= ~CN_MAKE_ENTRY;
  if (cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.')
    flags |= CN_IS_DOTDOT;
  else
    flags &= ~CN_IS_DOTDOT;
  if (*ndp->ni_next == '\0')
    flags |= CN_IS_LAST;
  else
    flags &= ~CN_IS_LAST;

  // An empty component: the path was "/" or only slashes remained.
  if (cnp->cn_nameptr[0] == '\0') {
    if (dp->v_type != VDIR) {
      error = ENOTDIR;
      goto bad;
    }
    // Creating, deleting or renaming needs a name within a parent, and this path has none.
    if (cnp->cn_nameiop != LOOKUP) {
      error = EISDIR;
      goto bad;
    }
    if (wantparent) {
      ndp->ni_dvp = dp;
      vref(dp);
    }
    ndp->ni_vp = dp;
    // Parent and leaf are the same vnode with one lock, so a request for either lock keeps it.
    if ((flags & (CN_LOCK_PARENT | CN_LOCK_LEAF)) == 0) (void)VOP_UNLOCK(dp, 0, td);
    if (flags & SAVESTART) panic("lookup: SAVESTART");
    goto success;
  }

  if (flags & CN_IS_DOTDOT) {
    if ((flags & CN_IS_LAST) && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) {
      error = EINVAL;
      goto bad;
    }
    // Loops because a covered vnode may itself be the root of another mount, or a top directory.
    // With two file systems stacked on one directory, ".." steps down twice before the ordinary
    // lookup.
    for (;;) {
      bool stays = stays_at_dotdot(ndp, dp);
      if (!stays) {
        if ((dp->v_vflag & VV_ROOT) == 0 || (flags & CN_NO_CROSS_MOUNT)) break;
        if (dp->v_iflag & VI_DOOMED) {
          error = EBADF;
          goto bad;
        }
        stays = covers_nothing(dp);
      }
      if (stays) {
        // ".." at a top resolves to the directory itself. It acts as parent and result at once,
        // hence the second reference and second Giant hold, matching what the shared code at
        // nextname releases.
        ndp->ni_dvp = dp;
        ndp->ni_vp = dp;
        vfslocked = vfs_lock_giant(dp);
        vref(dp);
        goto nextname;
      }
      to_covered(&dp, &dvfslocked, cnp->cn_lkflags, td);
    }
  }

unionlookup:
  ndp->ni_dvp = dp;
  ndp->ni_vp = nullptr;
  // Tested again after each union step, as the covered directory was locked with cn_lkflags and
  // may be held shared as well.
  if ((flags & CN_IS_LAST) && (flags & CN_LOCK_PARENT) && VOP_ISLOCKED(dp, td) == LK_SHARED)
    (void)vn_lock(dp, LK_UPGRADE | LK_RETRY, td);
  if ((flags & CN_IS_LAST) && (flags & CN_LOCK_LEAF) && (flags & CN_SHARED_LEAF) == 0)
    cnp->cn_lkflags = LK_EXCLUSIVE;
  error = VOP_LOOKUP(dp, &ndp->ni_vp, cnp);
  if (error != 0) {
    // A name missing from the root of a union mount is searched for in the directory underneath,
    // which then becomes the parent.
    if (error == ENOENT && (dp->v_vflag & VV_ROOT) && dp->v_mount != nullptr &&
        (dp->v_mount->mnt_flag & MF_UNION) && dp->v_mount->mnt_vnodecovered != nullptr) {
      to_covered(&dp, &dvfslocked, cnp->cn_lkflags, td);
      goto unionlookup;
    }
    if (error != EJUSTRETURN) goto bad;
    // The name does not exist and the operation may create it.
    if (rdonly) {
      error = EROFS;
      goto bad;
    }
    // "new/" may name something yet to be created only when the operation makes a directory.
    if (*cp == '\0' && trailing_slash && (flags & CN_WILL_BE_DIR) == 0) {
      error = ENOENT;
      goto bad;
    }
    if ((flags & CN_LOCK_PARENT) == 0) (void)VOP_UNLOCK(dp, 0, td);
    if (flags & SAVESTART) {
      ndp->ni_startdir = ndp->ni_dvp;
      vref(ndp->ni_startdir);
    }
    goto success;
  }

  // The file system may take more of the path than the one component; the pointers and the count
  // move together so that ni_pathlen stays exact.
  if (cnp->cn_consume > 0) {
    cnp->cn_nameptr += cnp->cn_consume;
    ndp->ni_next += cnp->cn_consume;
    ndp->ni_pathlen -= cnp->cn_consume;
    cnp->cn_consume = 0;
  }
  dp = ndp->ni_vp;
  vfslocked = vfs_lock_giant(dp);

  // Repeats while the root just reached is itself mounted on, ending at the topmost file system.
  while (dp->v_type == VDIR && (mp = dp->v_mountedhere) != nullptr && (flags & CN_NO_CROSS_MOUNT) == 0) {
    // A busy that fails waited for an unmount: look again, it may be gone.
    if (vfs_busy(mp, 0, nullptr, td) != 0) continue;
    vput(dp);
    vfs_unlock_giant(vfslocked);
    vfslocked = mount_giant(mp);
    // The parent's lock is not held while the mounted file system produces its root. The busy
    // count keeps the mount from going away in the meantime.
    if (dp != ndp->ni_dvp) (void)VOP_UNLOCK(ndp->ni_dvp, 0, td);
    struct vnode *tdp;
    error = VFS_ROOT(mp, cnp->cn_lkflags, &tdp, td);
    vfs_unbusy(mp, td);
    (void)vn_lock(ndp->ni_dvp, cnp->cn_lkflags | LK_RETRY, td);
    if (error != 0) {
      dp_released = true;
      goto bad2;
    }
    ndp->ni_vp = dp = tdp;
  }

  // A link in the middle of a path or before a trailing slash is followed even without CN_FOLLOW,
  // because a directory is needed there.
  if (dp->v_type == VLNK && ((flags & CN_FOLLOW) || trailing_slash || *ndp->ni_next == '/')) {
    flags |= CN_IS_SYMLINK;
    if (dp->v_iflag & VI_DOOMED) {
      error = EBADF;
      goto bad2;
    }
    if (dp->v_mount != nullptr && (dp->v_mount->mnt_flag & MF_NO_SYMFOLLOW)) {
      error = EACCES;
      goto bad2;
    }
    if (ndp->ni_dvp != dp) (void)VOP_UNLOCK(ndp->ni_dvp, 0, td);
    goto success;
  }

  if (trailing_slash && dp->v_type != VDIR) {
    error = ENOTDIR;
    goto bad2;
  }

nextname:
  if (*ndp->ni_next == '/') {
    cnp->cn_nameptr = ndp->ni_next;
    while (*cnp->cn_nameptr == '/') {
      cnp->cn_nameptr++;
      ndp->ni_pathlen--;
    }
    // The parent goes only after the child is held. The result's Giant hold then becomes the
    // directory's, and the next round starts with one hold at most.
    release_parent(ndp->ni_dvp, dp);
    vfs_unlock_giant(dvfslocked);
    dvfslocked = vfslocked;
    vfslocked = false;
    goto dirloop;
  }

  if (rdonly && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) {
    error = EROFS;
    goto bad2;
  }
  if (flags & SAVESTART) {
    ndp->ni_startdir = ndp->ni_dvp;
    vref(ndp->ni_startdir);
  }
  if (!wantparent) {
    release_parent(ndp->ni_dvp, dp);
    ndp->ni_dvp = nullptr;
    vfs_unlock_giant(dvfslocked);
    dvfslocked = false;
  } else if ((flags & CN_LOCK_PARENT) == 0 && ndp->ni_dvp != dp) {
    (void)VOP_UNLOCK(ndp->ni_dvp, 0, td);
  }
  if ((flags & CN_LOCK_LEAF) == 0) (void)VOP_UNLOCK(dp, 0, td);

success:
  // The caller sees a single flag, so two holds are reduced to one before returning.
  if (vfslocked && dvfslocked) vfs_unlock_giant(dvfslocked);
  if (vfslocked || dvfslocked) flags |= CN_GIANT_HELD;
  return 0;

// Entered when parent and result are both held; bad is for failures where dp is the sole vnode
// held.
bad2:
  release_parent(ndp->ni_dvp, dp);
bad:
  if (!dp_released) vput(dp);
  vfs_unlock_giant(vfslocked);
  vfs_unlock_giant(dvfslocked);
  flags &= ~CN_GIANT_HELD;
  ndp->ni_vp = nullptr;
  ndp->ni_dvp = nullptr;
  return error;
}

// Searches again for a name already parsed into cnp, in a directory the caller has referenced but
// not locked. An error return consumes that reference. A missing name that may be created counts
// as success.
int relookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp) {
  struct thread *td = cnp->cn_thread;
  bool wantparent = (cnp->cn_flags & (CN_LOCK_PARENT | CN_WANT_PARENT)) != 0;
  bool rdonly = (cnp->cn_flags & CN_READ_ONLY) != 0;
  cnp->cn_flags &= ~CN_IS_SYMLINK;
  cnp->cn_lkflags = LK_EXCLUSIVE;
  (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);

  if (cnp->cn_nameptr[0] == '\0') {
    int error = 0;
    if (cnp->cn_nameiop != LOOKUP || wantparent)
      error = EISDIR;
    else if (dvp->v_type != VDIR)
      error = ENOTDIR;
    if (error != 0) {
      vput(dvp);
      *vpp = nullptr;
      return error;
    }
    if ((cnp->cn_flags & CN_LOCK_LEAF) == 0) (void)VOP_UNLOCK(dvp, 0, td);
    *vpp = dvp;
    if (cnp->cn_flags & SAVESTART) panic("lookup: SAVESTART");
    return 0;
  }
  if (cnp->cn_flags & CN_IS_DOTDOT) panic("relookup: lookup on dot-dot");

  int error = VOP_LOOKUP(dvp, vpp, cnp);
  if (error != 0) {
    if (error == EJUSTRETURN && rdonly) error = EROFS;
    if (error != EJUSTRETURN) {
      vput(dvp);
      *vpp = nullptr;
      return error;
    }
    if (cnp->cn_flags & SAVESTART) vref(dvp);
    if ((cnp->cn_flags & CN_LOCK_PARENT) == 0) (void)VOP_UNLOCK(dvp, 0, td);
    return 0;
  }
  struct vnode *dp = *vpp;
  if (rdonly && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) {
    release_parent(dvp, dp);
    vput(dp);
    *vpp = nullptr;
    return EROFS;
  }
  // A distinct parent is unlocked or fully released according to wantparent. If it is the result
  // too, the lock stays for the leaf and at most the extra reference is dropped.
  if ((cnp->cn_flags & CN_LOCK_PARENT) == 0 && dvp != dp) {
    if (wantparent)
      (void)VOP_UNLOCK(dvp, 0, td);
    else
      vput(dvp);
  } else if (!wantparent) {
    vrele(dvp);
  }
  if (cnp->cn_flags & SAVESTART) vref(dvp);
  if ((cnp->cn_flags & CN_LOCK_LEAF) == 0) (void)VOP_UNLOCK(dp, 0, td);
  return 0;
}

// Undoes what a successful namei left behind. The ND_KEEP bits name what the caller retains, so
// flags of 0 release everything except Giant.
void NDFREE(struct nameidata *ndp, u_int flags) {
  struct componentname *cnp = &ndp->ni_cnd;
  struct thread *td = cnp->cn_thread;
  if ((cnp->cn_flags & CN_HAS_BUFFER) && (flags & ND_KEEP_BUFFER) == 0) free_pnbuf(cnp);

  bool unlock_vp = (cnp->cn_flags & CN_LOCK_LEAF) && ndp->ni_vp != nullptr && (flags & ND_KEEP_LEAF_LOCK) == 0;
  // Decided before the result goes: a parent that is the result shares its lock.
  bool unlock_dvp = (cnp->cn_flags & CN_LOCK_PARENT) && (flags & ND_KEEP_PARENT_LOCK) == 0 && ndp->ni_dvp != ndp->ni_vp;
  if ((flags & ND_KEEP_LEAF_REF) == 0 && ndp->ni_vp != nullptr) {
    if (unlock_vp)
      vput(ndp->ni_vp);
    else
      vrele(ndp->ni_vp);
    ndp->ni_vp = nullptr;
  } else if (unlock_vp) {
    (void)VOP_UNLOCK(ndp->ni_vp, 0, td);
  }

  // The parent is released only if the request asked for one; otherwise lookup has already let it
  // go.
  if ((flags & ND_KEEP_PARENT_REF) == 0 && (cnp->cn_flags & (CN_LOCK_PARENT | CN_WANT_PARENT)) &&
      ndp->ni_dvp != nullptr) {
    if (unlock_dvp)
      vput(ndp->ni_dvp);
    else
      vrele(ndp->ni_dvp);
    ndp->ni_dvp = nullptr;
  } else if (unlock_dvp && ndp->ni_dvp != nullptr) {
    (void)VOP_UNLOCK(ndp->ni_dvp, 0, td);
  }

  if ((flags & ND_KEEP_START) == 0 && (cnp->cn_flags & SAVESTART) && ndp->ni_startdir != nullptr) {
    vrele(ndp->ni_startdir);
    ndp->ni_startdir = nullptr;
  }
}

namespace {
// Releases a kern_alternate_path lookup: the path buffer, the result, its Giant.
void release_plain(struct nameidata *ndp) {
  // These lookups ask for neither a leaf lock nor a parent, so one unlocked reference is all there
  // is to drop.
  NDFREE(ndp, ND_ONLY_BUFFER);
  vrele(ndp->ni_vp);
  vfs_unlock_giant(NDHASGIANT(ndp));
}
}  // namespace

// Tries path under prefix. On success *pathbuf holds the joined path; if the lookup fails it holds
// the original path, ready for a normal lookup. It is null when the strings could not be joined or
// copied. A non-null buffer belongs to the caller.
int kern_alternate_path(struct thread *td, const char *prefix, const char *path, enum uio_seg pathseg,
                        char **pathbuf, int create) {
  char *buf = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
  *pathbuf = buf;
  size_t len = strlcpy(buf, prefix, MAXPATHLEN);
  if (len >= MAXPATHLEN) {
    *pathbuf = nullptr;
    free(buf, M_TEMP);
    return EINVAL;
  }
  char *ptr = buf + len;
  int error = pathseg == SEG_SYS ? copystr(path, ptr, MAXPATHLEN - len, nullptr)
                                 : copyinstr(path, ptr, MAXPATHLEN - len, nullptr);
  if (error != 0) {
    *pathbuf = nullptr;
    free(buf, M_TEMP);
    return error;
  }
  struct nameidata nd;
  bool looked_up = false;
  if (*ptr != '/') {
    error = EINVAL;
  } else if (create) {
    // For a file to be created, just its directory must exist: "/emul" and "/tmp/x" look up
    // "/emul/tmp". The backward scan stops at ptr at the latest, since that byte is known to be a
    // slash.
    char *cp = ptr + strlen(ptr) - 1;
    while (*cp != '/') cp--;
    *cp = '\0';
    NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_MPSAFE, SEG_SYS, buf, td);
    error = namei(&nd);
    *cp = '/';
    looked_up = error == 0;
  } else {
    NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_MPSAFE, SEG_SYS, buf, td);
    error = namei(&nd);
    looked_up = error == 0;
    if (error == 0) {
      struct nameidata ndroot;
      NDINIT(&ndroot, LOOKUP, CN_FOLLOW | CN_MPSAFE, SEG_SYS, prefix, td);
      if (namei(&ndroot) == 0) {
        // A path such as "/" resolves to the prefix directory itself. Reporting ENOENT makes the
        // caller use the real root instead.
        if (nd.ni_vp == ndroot.ni_vp) error = ENOENT;
        release_plain(&ndroot);
      }
    }
  }
  // Tracked apart from error, which may have become ENOENT after a lookup that succeeded and still
  // holds its vnode.
  if (looked_up) release_plain(&nd);
  // Source and destination overlap in the same buffer, hence memmove; the extra byte carries the
  // NUL.
  if (error != 0) memmove(buf, ptr, strlen(ptr) + 1);
  return error;
}
