// Unmounting: the unmount call, which finds the mount by its mounted-on
// name or its file-system id, and the worker that quiesces, syncs and
// removes a mount or, when the file system refuses, puts everything back.

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/veriexec.h"
#include "sys/vnode.h"

namespace {

// Moves the processes that sit in the mount's root to the covered
// directory ahead of a forced unmount; the root stays held.
struct vnode *evacuate_root(struct mount *mp, struct vnode *coveredvp, struct thread *td) {
  struct vnode *rootvp;
  if (VFS_ROOT(mp, LK_EXCLUSIVE, &rootvp, td) != 0) return nullptr;
  if (coveredvp != nullptr) mountcheckdirs(rootvp, coveredvp);
  if (rootvp == rootvnode) {
    vrele(rootvnode);
    rootvnode = nullptr;
  }
  return rootvp;
}

// Undoes evacuate_root after the file system refused to go.
void return_to_root(struct mount *mp, struct vnode *coveredvp, struct thread *td) {
  struct vnode *rootvp;
  if (VFS_ROOT(mp, LK_EXCLUSIVE, &rootvp, td) != 0) return;
  if (coveredvp != nullptr) mountcheckdirs(coveredvp, rootvp);
  if (rootvnode == nullptr) {
    rootvnode = rootvp;
    vref(rootvnode);
  }
  vput(rootvp);
}

// The id verified execution knows the file system's files by.
bool root_fsid(struct mount *mp, struct vnode **rootvpp, struct thread *td, uint32_t *fsid) {
  if (*rootvpp == nullptr && VFS_ROOT(mp, LK_EXCLUSIVE, rootvpp, td) != 0) {
    *rootvpp = nullptr;
    return false;
  }
  struct vattr va;
  if (VOP_GETATTR(*rootvpp, &va, td->td_ucred, td) != 0) return false;
  *fsid = static_cast<uint32_t>(va.va_fsid);
  return true;
}

// The mount an unmount request names, referenced for dounmount; null when
// none.
struct mount *find_mount(const char *path, int flags, int *error) {
  struct fsid fsid = {};
  if (flags & MF_BY_FSID) {
    if (sscanf(path, "FSID:%d:%d", &fsid.val[0], &fsid.val[1]) != 2) {
      *error = EINVAL;
      return nullptr;
    }
  }
  mtx_guard g(&mountlist_mtx);
  for (struct mount *mp = mountlist.last(); mp != nullptr; mp = mount_list::prev(mp)) {
    bool match = (flags & MF_BY_FSID) ? fsid_equal(mp->mnt_stat.f_fsid, fsid)
                                      : strcmp(mp->mnt_stat.f_mntonname, path) == 0;
    if (!match) continue;
    vfs_ref(mp);
    // The covered directory is referenced while the mount is listed; the
    // hold keeps it while the worker waits for its lock.
    if (mp->mnt_vnodecovered != nullptr) vhold(mp->mnt_vnodecovered);
    return mp;
  }
  *error = (flags & MF_BY_FSID) ? ENOENT : EINVAL;
  return nullptr;
}

}  // namespace

// The caller's reference keeps the record while the worker may sleep for
// the covered directory's lock, so that a second unmount finds an unmount
// in progress rather than a freed record; the worker drops it.
int dounmount(struct mount *mp, int flags, struct thread *td) {
  struct vnode *coveredvp = mp->mnt_vnodecovered;
  if (coveredvp != nullptr) (void)vn_lock(coveredvp, LK_EXCLUSIVE | LK_RETRY, td);
  MNT_ILOCK(mp);
  if (mp->mnt_kern_flag & MK_UNMOUNT) {
    MNT_IUNLOCK(mp);
    vfs_rel(mp);
    if (coveredvp != nullptr) (void)VOP_UNLOCK(coveredvp, 0, td);
    return EBUSY;
  }
  mp->mnt_kern_flag |= MK_UNMOUNT;
  if (flags & MF_FORCE) mp->mnt_kern_flag |= MK_FORCED_UNMOUNT;
  int error = lockmgr(&mp->mnt_lock, LK_DRAIN | LK_INTERLOCK | ((flags & MF_FORCE) ? 0 : LK_NOWAIT), MNT_MTX(mp), td);
  if (error != 0) {
    MNT_ILOCK(mp);
    mp->mnt_kern_flag &= ~(MK_UNMOUNT | MK_FORCED_UNMOUNT);
    if (mp->mnt_kern_flag & MK_UNMOUNT_WAIT) {
      mp->mnt_kern_flag &= ~MK_UNMOUNT_WAIT;
      wakeup(mp);
    }
    MNT_IUNLOCK(mp);
    vfs_rel(mp);
    if (coveredvp != nullptr) (void)VOP_UNLOCK(coveredvp, 0, td);
    return error;
  }
  struct mount *wmp = mp;
  (void)vn_start_write(nullptr, &wmp, WS_WAIT);
  if (mp->mnt_flag & MF_PUBLIC_EXPORT) (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
  vfs_msync(mp, MNT_WAIT);
  MNT_ILOCK(mp);
  uint32_t async_flag = mp->mnt_flag & MF_ASYNC;
  mp->mnt_flag &= ~MF_ASYNC;
  MNT_IUNLOCK(mp);
  cache_purgevfs(mp);
  if (mp->mnt_syncer != nullptr) vrele(mp->mnt_syncer);

  struct vnode *rootvp = (flags & MF_FORCE) ? evacuate_root(mp, coveredvp, td) : nullptr;
  bool have_fsid = false;
  uint32_t fsid = 0;
  if ((mp->mnt_flag & MF_READ_ONLY) || (error = VFS_SYNC(mp, MNT_WAIT, td)) == 0 || (flags & MF_FORCE)) {
    if (veriexec_state != 0) have_fsid = root_fsid(mp, &rootvp, td, &fsid);
    if (rootvp != nullptr) vput(rootvp);
    error = VFS_UNMOUNT(mp, flags, td);
  }
  vn_finished_write(wmp);

  if (error != 0) {
    if (flags & MF_FORCE) return_to_root(mp, coveredvp, td);
    if ((mp->mnt_flag & MF_READ_ONLY) == 0 && mp->mnt_syncer == nullptr) (void)vfs_allocate_syncvnode(mp);
    MNT_ILOCK(mp);
    mp->mnt_kern_flag &= ~(MK_UNMOUNT | MK_FORCED_UNMOUNT);
    mp->mnt_flag |= async_flag;
    bool waiters = (mp->mnt_kern_flag & MK_UNMOUNT_WAIT) != 0;
    mp->mnt_kern_flag &= ~MK_UNMOUNT_WAIT;
    (void)lockmgr(&mp->mnt_lock, LK_RELEASE | LK_INTERLOCK, MNT_MTX(mp), td);
    if (waiters) wakeup(mp);
    vfs_rel(mp);
    if (coveredvp != nullptr) (void)VOP_UNLOCK(coveredvp, 0, td);
    return error;
  }

  if (have_fsid) veriexec_unmounted(fsid, td);
  mtx_lock(&mountlist_mtx);
  mountlist.remove(mp);
  mtx_unlock(&mountlist_mtx);
  if (coveredvp != nullptr) {
    coveredvp->v_mountedhere = nullptr;
    vput(coveredvp);
  }
  vfs_event_signal(nullptr, VQ_UNMOUNT, 0);
  vfs_rel(mp);
  vfs_mount_destroy(mp, td);
  return 0;
}

extern "C" int unmount(struct thread *td, struct unmount_args *uap) {
  if (td->td_ucred->cr_prison != nullptr) return EPERM;
  int error;
  if (usermount == 0 && (error = suser(td)) != 0) return error;
  auto *path = static_cast<char *>(malloc(MNAMELEN, M_TEMP, M_WAITOK));
  error = copyinstr(reinterpret_cast<void *>(static_cast<uintptr_t>(uap->path)), path, MNAMELEN, nullptr);
  struct mount *mp = error == 0 ? find_mount(path, static_cast<int>(uap->flags), &error) : nullptr;
  free(path, M_TEMP);
  if (mp == nullptr) return error;
  struct vnode *coveredvp = mp->mnt_vnodecovered;
  error = vfs_suser(mp, td);
  if (error == 0 && (mp->mnt_flag & MF_ROOTFS)) error = EINVAL;
  if (error != 0) {
    vfs_rel(mp);
  } else {
    mtx_lock(&Giant);
    error = dounmount(mp, static_cast<int>(uap->flags), td);
    mtx_unlock(&Giant);
  }
  if (coveredvp != nullptr) vdrop(coveredvp);
  return error;
}
