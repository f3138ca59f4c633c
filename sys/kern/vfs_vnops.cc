// Vnode locking with the rules for reclaimed vnodes, and the write brackets
// that count the writers of each mount so that a file system can be
// suspended and resumed.

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

constexpr int kPUser = 159;  // priority of the suspension sleeps

int suspend_sleep_pri(int flags) { return kPUser | (flags & WS_PCATCH ? PCATCH : 0); }

// The mount that takes a vnode's writes, into *mpp. 0 also when the file
// system has no such notion (the slot is then cleared).
int write_mount(struct vnode *vp, struct mount **mpp) {
  if (vp == nullptr) return 0;
  int error = VOP_GETWRITEMOUNT(vp, mpp);
  if (error != 0) {
    *mpp = nullptr;
    return error == EOPNOTSUPP ? 0 : error;
  }
  return 0;
}

// Drops one of a mount's write counts (interlock held); panics below 0.
void finish_count(int32_t *count, const char *who) {
  if (--*count < 0) panic("%s: neg cnt", who);
}

}  // namespace

int vn_lock(struct vnode *vp, int flags, struct thread *td) {
  int error;
  do {
    if ((flags & LK_INTERLOCK) == 0) VI_LOCK(vp);
    if (((flags & LK_NOWAIT) || (flags & LK_TYPE_MASK) == 0) && (vp->v_iflag & VI_DOOMED)) {
      VI_UNLOCK(vp);
      return ENOENT;
    }
    if ((flags & LK_TYPE_MASK) == 0) {
      VI_UNLOCK(vp);
      return 0;
    }
    error = VOP_LOCK(vp, flags | LK_INTERLOCK, td);
    flags &= ~LK_INTERLOCK;
    if (error == 0 && (vp->v_iflag & VI_DOOMED) && (flags & LK_RETRY) == 0) {
      (void)VOP_UNLOCK(vp, 0, td);
      return ENOENT;
    }
  } while ((flags & LK_RETRY) && error != 0);
  return error;
}

int vn_start_write(struct vnode *vp, struct mount **mpp, int flags) {
  int error = write_mount(vp, mpp);
  if (error != 0) return error;
  struct mount *mp = *mpp;
  if (mp == nullptr) return 0;
  MNT_ILOCK(mp);
  while (mp->mnt_kern_flag & MK_SUSPEND) {
    if (flags & WS_NOWAIT) {
      MNT_IUNLOCK(mp);
      return EWOULDBLOCK;
    }
    error = msleep(&mp->mnt_flag, MNT_MTX(mp), suspend_sleep_pri(flags), "suspfs", 0);
    if (error != 0) {
      MNT_IUNLOCK(mp);
      return error;
    }
  }
  if ((flags & WS_SLEEP_ONLY) == 0) mp->mnt_writeopcount++;
  MNT_IUNLOCK(mp);
  return 0;
}

void vn_finished_write(struct mount *mp) {
  if (mp == nullptr) return;
  MNT_ILOCK(mp);
  finish_count(&mp->mnt_writeopcount, "vn_finished_write");
  if ((mp->mnt_kern_flag & MK_SUSPEND) && mp->mnt_writeopcount == 0) wakeup(&mp->mnt_writeopcount);
  MNT_IUNLOCK(mp);
}

int vn_write_suspend_wait(struct vnode *vp, struct mount *mp, int flags) {
  int error = write_mount(vp, &mp);
  if (error != 0) return error;
  if (mp == nullptr) return 0;
  MNT_ILOCK(mp);
  if ((mp->mnt_kern_flag & MK_SUSPENDED) == 0) {
    MNT_IUNLOCK(mp);
    return 0;
  }
  if (flags & WS_NOWAIT) {
    MNT_IUNLOCK(mp);
    return EWOULDBLOCK;
  }
  return msleep(&mp->mnt_flag, MNT_MTX(mp), suspend_sleep_pri(flags) | PDROP, "suspfs", 0);
}

int vn_start_secondary_write(struct vnode *vp, struct mount **mpp, int flags) {
  int error = write_mount(vp, mpp);
  if (error != 0) return error;
  struct mount *mp = *mpp;
  if (mp == nullptr) return 0;
  for (;;) {
    MNT_ILOCK(mp);
    if ((mp->mnt_kern_flag & (MK_SUSPENDED | MK_SUSPEND2)) == 0) {
      mp->mnt_secondary_writes++;
      mp->mnt_secondary_accwrites++;
      MNT_IUNLOCK(mp);
      return 0;
    }
    if (flags & WS_NOWAIT) {
      MNT_IUNLOCK(mp);
      return EWOULDBLOCK;
    }
    error = msleep(&mp->mnt_flag, MNT_MTX(mp), suspend_sleep_pri(flags) | PDROP, "suspfs", 0);
    if (error != 0) return error;
  }
}

void vn_finished_secondary_write(struct mount *mp) {
  if (mp == nullptr) return;
  MNT_ILOCK(mp);
  finish_count(&mp->mnt_secondary_writes, "vn_finished_secondary_write");
  if ((mp->mnt_kern_flag & MK_SUSPEND) && mp->mnt_secondary_writes == 0) wakeup(&mp->mnt_secondary_writes);
  MNT_IUNLOCK(mp);
}

int vfs_write_suspend(struct mount *mp) {
  struct thread *td = curthread;
  MNT_ILOCK(mp);
  if (mp->mnt_kern_flag & MK_SUSPEND) {
    MNT_IUNLOCK(mp);
    return 0;
  }
  mp->mnt_kern_flag |= MK_SUSPEND;
  if (mp->mnt_writeopcount > 0)
    (void)msleep(&mp->mnt_writeopcount, MNT_MTX(mp), kPUser | PDROP, "suspwt", 0);
  else
    MNT_IUNLOCK(mp);
  int error = VFS_SYNC(mp, MNT_SUSPEND, td);
  if (error != 0) {
    vfs_write_resume(mp);
    return error;
  }
  return 0;
}

void vfs_write_resume(struct mount *mp) {
  MNT_ILOCK(mp);
  if (mp->mnt_kern_flag & MK_SUSPEND) {
    mp->mnt_kern_flag &= ~(MK_SUSPEND | MK_SUSPEND2 | MK_SUSPENDED);
    wakeup(&mp->mnt_writeopcount);
    wakeup(&mp->mnt_flag);
  }
  MNT_IUNLOCK(mp);
}
