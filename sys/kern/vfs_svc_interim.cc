// interim: the mount services are not here yet. vn_printf prints only the
// message; a busy mount holds its lock shared and refuses while unmounting;
// vnodes take no poll records and no kqueue filters. The mount services
// replace all of these.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"

#include <cstdarg>

__weak void vn_printf(struct vnode *vp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("%p: type %s, usecount %d, holdcnt %d\n", static_cast<void *>(vp), vtypename[vp->v_type],
         vp->v_usecount, vp->v_holdcnt);
}

__weak int vfs_busy(struct mount *mp, int flags, struct mtx *interlkp, struct thread *td) {
  MNT_ILOCK(mp);
  if (mp->mnt_kern_flag & MK_UNMOUNT) {
    MNT_IUNLOCK(mp);
    return ENOENT;
  }
  if (interlkp != nullptr) mtx_unlock(interlkp);
  if (lockmgr(&mp->mnt_lock, LK_SHARED | LK_INTERLOCK, MNT_MTX(mp), td) != 0)
    panic("vfs_busy: unexpected lock failure");
  return 0;
}

__weak void vfs_unbusy(struct mount *mp, struct thread *td) { (void)lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, td); }

__weak int vn_pollrecord(struct vnode *, struct thread *, int) { return 0; }

__weak int vfs_kqfilter(struct vop_kqfilter_args *) { return EINVAL; }

__weak int vfs_stdcheckexp(struct mount *, struct sockaddr *, int *, struct ucred **) { return EACCES; }

// Marker walks over a mount's vnode list, interlock held throughout.
namespace {
struct vnode *after_markers(struct vnode *vp) {
  while (vp != nullptr && vp->v_type == VMARKER) vp = vnode_mntlist::next(vp);
  return vp;
}
}  // namespace

__weak struct vnode *__mnt_vnode_next(struct vnode **mvp, struct mount *mp) {
  vnode_mntlist &l = vnode_mntlist::of(mp->mnt_nvnodelist);
  struct vnode *vp = after_markers(vnode_mntlist::next(*mvp));
  l.remove(*mvp);
  if (vp == nullptr) {
    free(*mvp, M_VNODE_MARKER);
    *mvp = nullptr;
    mp->mnt_markercnt--;
    return nullptr;
  }
  l.insert_after(vp, *mvp);
  return vp;
}

__weak struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp) {
  MNT_IUNLOCK(mp);
  *mvp = static_cast<struct vnode *>(malloc(sizeof(struct vnode), M_VNODE_MARKER, M_WAITOK | M_ZERO));
  MNT_ILOCK(mp);
  (*mvp)->v_type = VMARKER;
  (*mvp)->v_mount = mp;
  mp->mnt_markercnt++;
  vnode_mntlist &l = vnode_mntlist::of(mp->mnt_nvnodelist);
  struct vnode *vp = after_markers(l.first());
  if (vp == nullptr) {
    free(*mvp, M_VNODE_MARKER);
    *mvp = nullptr;
    mp->mnt_markercnt--;
    return nullptr;
  }
  l.insert_after(vp, *mvp);
  return vp;
}

__weak void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp) {
  if (*mvp == nullptr) return;
  vnode_mntlist::of(mp->mnt_nvnodelist).remove(*mvp);
  free(*mvp, M_VNODE_MARKER);
  *mvp = nullptr;
  mp->mnt_markercnt--;
}
