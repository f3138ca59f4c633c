// The mount record: its allocation and destruction, references, the
// statistics it keeps, the kernel-wide mount list and the Giant switch of
// the file systems.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

MALLOC_DEFINE(M_MOUNT, "mount", "vfs mount structure");
MALLOC_DEFINE(M_VNODE_MARKER, "vnodemarker", "vnode marker");

mount_list mountlist = {{nullptr, &mountlist.tqh_first}};
struct mtx mountlist_mtx;
MTX_SYSINIT(mountlist, &mountlist_mtx, "mountlist", MTX_DEF);

int mpsafe_vfs = 1;
TUNABLE_INT("debug.mpsafevfs", &mpsafe_vfs);
SYSCTL_INT(_debug, OID_AUTO, mpsafevfs, CTLFLAG_RD | CTLFLAG_TUN, &mpsafe_vfs, 0, "MPSAFE VFS");

namespace {

constexpr int PVFS = 80;   // sleeps on the mount record and its lock
constexpr uint32_t kDefaultIosizeMax = 65536;
constexpr int kDanglingRefSleeps = 3;

// Drops a reference with the interlock held; wakes destroy at the last one.
void vfs_rel_locked(struct mount *mp) {
  if (--mp->mnt_ref == 0) wakeup(mp);
}

// Sleeps (interlock held) until `*count` is no longer above 0, telling the
// console before and after.
void drain_count(struct mount *mp, int32_t *count, const char *wait, const char *wmesg, const char *done) {
  if (*count <= 0) return;
  printf("%s", wait);
  while (*count > 0) {
    mp->mnt_kern_flag |= MK_SUSPEND;
    msleep(count, MNT_MTX(mp), PZERO, wmesg, 0);
  }
  printf("%s", done);
}

vnode_mntlist &vnode_list(struct mount *mp) { return vnode_mntlist::of(mp->mnt_nvnodelist); }

// The first vnode from `vp` on that is not a marker of some walk.
struct vnode *skip_markers(struct vnode *vp) {
  while (vp != nullptr && vp->v_type == VMARKER) vp = vnode_mntlist::next(vp);
  return vp;
}

// A walk ends: its hold on the record goes, and destroy may go on.
void walk_unhold(struct mount *mp) {
  mp->mnt_holdcnt--;
  if (mp->mnt_holdcnt == 0 && mp->mnt_holdcntwaiters != 0) wakeup(&mp->mnt_holdcnt);
}

}  // namespace

int vfs_mount_alloc(struct vnode *vp, struct vfsconf *vfsp, const char *fspath, struct thread *td,
                    struct mount **mpp) {
  auto *mp = static_cast<struct mount *>(malloc(sizeof(struct mount), M_MOUNT, M_WAITOK | M_ZERO));
  vnode_list(mp).init();
  mp->mnt_nvnodelistsize = 0;
  mtx_init(&mp->mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
  lockinit(&mp->mnt_lock, PVFS, "vfslock", 0, 0);
  (void)vfs_busy(mp, LK_NOWAIT, nullptr, td);
  mp->mnt_ref = 0;
  mp->mnt_op = vfsp->vfc_vfsops;
  mp->mnt_vfc = vfsp;
  vfsp->vfc_refcount++;
  mp->mnt_stat.f_type = static_cast<uint32_t>(vfsp->vfc_typenum);
  mp->mnt_flag |= vfsp->vfc_flags & MF_VISFLAGMASK;
  strlcpy(mp->mnt_stat.f_fstypename, vfsp->vfc_name, MFSNAMELEN);
  mp->mnt_vnodecovered = vp;
  mp->mnt_cred = crdup(td->td_ucred);
  mp->mnt_stat.f_owner = td->td_ucred->cr_uid;
  strlcpy(mp->mnt_stat.f_mntonname, fspath, MNAMELEN);
  mp->mnt_iosize_max = kDefaultIosizeMax;
  arc4rand(&mp->mnt_hashseed, sizeof(mp->mnt_hashseed), 0);
  *mpp = mp;
  return 0;
}

void vfs_mount_destroy(struct mount *mp, struct thread *td) {
  vfs_unbusy(mp, td);
  MNT_ILOCK(mp);
  int sleeps = 0;
  for (; mp->mnt_ref != 0 && sleeps < kDanglingRefSleeps; sleeps++) msleep(mp, MNT_MTX(mp), PVFS, "mntref", hz);
  if (sleeps == kDanglingRefSleeps && (!rebooting || bootverbose))
    printf("Mount point %s had %d dangling refs\n", mp->mnt_stat.f_mntonname, mp->mnt_ref);
  if (mp->mnt_holdcnt != 0) {
    printf("Waiting for mount point to be unheld\n");
    while (mp->mnt_holdcnt != 0) {
      mp->mnt_holdcntwaiters++;
      msleep(&mp->mnt_holdcnt, MNT_MTX(mp), PZERO, "mntdestroy", 0);
      mp->mnt_holdcntwaiters--;
    }
    printf("mount point unheld\n");
  }
  drain_count(mp, &mp->mnt_writeopcount, "Waiting for mount point write ops\n", "mntdestroy2",
              "mount point write ops completed\n");
  drain_count(mp, &mp->mnt_secondary_writes, "Waiting for mount point secondary write ops\n", "mntdestroy3",
              "mount point secondary write ops completed\n");
  MNT_IUNLOCK(mp);
  mp->mnt_vfc->vfc_refcount--;
  if (!vnode_list(mp).empty()) panic("unmount: dangling vnode");
  lockdestroy(&mp->mnt_lock);
  MNT_ILOCK(mp);
  if (mp->mnt_kern_flag & MK_UNMOUNT_WAIT) wakeup(mp);
  if (mp->mnt_writeopcount != 0) panic("vfs_mount_destroy: nonzero writeopcount");
  if (mp->mnt_secondary_writes != 0) panic("vfs_mount_destroy: nonzero secondary_writes");
  if (mp->mnt_nvnodelistsize != 0) panic("vfs_mount_destroy: nonzero nvnodelistsize");
  MNT_IUNLOCK(mp);
  mtx_destroy(&mp->mnt_mtx);
  if (mp->mnt_opt != nullptr) vfs_freeopts(mp->mnt_opt);
  if (mp->mnt_optnew != nullptr) vfs_freeopts(mp->mnt_optnew);
  vfs_free_export(mp);
  if (mp->mnt_cred != nullptr) crfree(mp->mnt_cred);
  free(mp, M_MOUNT);
}

void vfs_ref(struct mount *mp) {
  MNT_ILOCK(mp);
  mp->mnt_ref++;
  MNT_IUNLOCK(mp);
}

void vfs_rel(struct mount *mp) {
  MNT_ILOCK(mp);
  vfs_rel_locked(mp);
  MNT_IUNLOCK(mp);
}

int __vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td) {
  int error = VFS_STATFS(mp, &mp->mnt_stat, td);
  if (sbp != &mp->mnt_stat) *sbp = mp->mnt_stat;
  return error;
}

void vfs_mountedfrom(struct mount *mp, const char *from) {
  bzero(mp->mnt_stat.f_mntfromname, sizeof(mp->mnt_stat.f_mntfromname));
  strlcpy(mp->mnt_stat.f_mntfromname, from, sizeof(mp->mnt_stat.f_mntfromname));
}

// ---- walks over the vnode list with a marker -------------------------------

struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp) {
  mtx_assert(MNT_MTX(mp), MA_OWNED);
  struct vnode *vp = skip_markers(vnode_list(mp).first());
  if (vp == nullptr) {
    *mvp = nullptr;
    return nullptr;
  }
  mp->mnt_holdcnt++;
  MNT_IUNLOCK(mp);
  auto *marker = static_cast<struct vnode *>(malloc(sizeof(struct vnode), M_VNODE_MARKER, M_WAITOK | M_ZERO));
  MNT_ILOCK(mp);
  marker->v_type = VMARKER;
  marker->v_mount = mp;
  // The list may have changed while the interlock was dropped.
  vp = skip_markers(vnode_list(mp).first());
  if (vp == nullptr) {
    MNT_IUNLOCK(mp);
    free(marker, M_VNODE_MARKER);
    MNT_ILOCK(mp);
    *mvp = nullptr;
    walk_unhold(mp);
    return nullptr;
  }
  mp->mnt_markercnt++;
  vnode_list(mp).insert_after(vp, marker);
  *mvp = marker;
  return vp;
}

struct vnode *__mnt_vnode_next(struct vnode **mvp, struct mount *mp) {
  mtx_assert(MNT_MTX(mp), MA_OWNED);
  struct vnode *vp = skip_markers(vnode_mntlist::next(*mvp));
  if (vp == nullptr) {
    __mnt_vnode_markerfree(mvp, mp);
    return nullptr;
  }
  vnode_list(mp).remove(*mvp);
  vnode_list(mp).insert_after(vp, *mvp);
  return vp;
}

void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp) {
  if (*mvp == nullptr) return;
  mtx_assert(MNT_MTX(mp), MA_OWNED);
  struct vnode *marker = *mvp;
  vnode_list(mp).remove(marker);
  MNT_IUNLOCK(mp);
  free(marker, M_VNODE_MARKER);
  MNT_ILOCK(mp);
  *mvp = nullptr;
  mp->mnt_markercnt--;
  walk_unhold(mp);
}
