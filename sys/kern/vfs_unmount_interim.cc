// interim: unmounting belongs to the mount code, which does not exist yet.
// This keeps what shutdown's unmount of everything needs: the mount is
// marked and drained, the file system's unmount operation runs, and on
// success the record leaves the mount list, uncovers its directory, posts
// the unmount event and is destroyed. The name cache, syncer vnode, write
// suspension and flush steps come with the mount code, which replaces this.

#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/vnode.h"

int dounmount(struct mount *mp, int flags, struct thread *td) {
  MNT_ILOCK(mp);
  if (mp->mnt_kern_flag & MK_UNMOUNT) {
    MNT_IUNLOCK(mp);
    return EBUSY;
  }
  mp->mnt_kern_flag |= MK_UNMOUNT;
  if (flags & MF_FORCE) mp->mnt_kern_flag |= MK_FORCED_UNMOUNT;
  (void)lockmgr(&mp->mnt_lock, LK_DRAIN | LK_INTERLOCK, MNT_MTX(mp), td);
  int error = VFS_UNMOUNT(mp, flags, td);
  if (error != 0) {
    MNT_ILOCK(mp);
    mp->mnt_kern_flag &= ~(MK_UNMOUNT | MK_FORCED_UNMOUNT);
    if (mp->mnt_kern_flag & MK_UNMOUNT_WAIT) {
      mp->mnt_kern_flag &= ~MK_UNMOUNT_WAIT;
      wakeup(mp);
    }
    (void)lockmgr(&mp->mnt_lock, LK_RELEASE | LK_INTERLOCK, MNT_MTX(mp), td);
    return error;
  }
  mtx_lock(&mountlist_mtx);
  mountlist.remove(mp);
  mtx_unlock(&mountlist_mtx);
  if (struct vnode *covered = mp->mnt_vnodecovered; covered != nullptr) {
    covered->v_mountedhere = nullptr;
    vrele(covered);
  }
  vfs_event_signal(nullptr, VQ_UNMOUNT, 0);
  vfs_mount_destroy(mp, td);
  return 0;
}
