// The mount record: its allocation and destruction, references, the
// statistics it keeps, the kernel-wide mount list and the Giant switch of
// the file systems.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_MOUNT, "mount", "vfs mount structure");
MALLOC_DEFINE(M_VNODE_MARKER, "vnodemarker", "vnode marker");

mount_list mountlist = {{nullptr, &mountlist.tqh_first}};
struct mtx mountlist_mtx;
MTX_SYSINIT(mountlist, &mountlist_mtx, "mountlist", MTX_DEF);

int mpsafe_vfs = 1;
TUNABLE_INT("debug.mpsafevfs", &mpsafe_vfs);
SYSCTL_INT(_debug, OID_AUTO, mpsafevfs, CTLFLAG_RD | CTLFLAG_TUN, &mpsafe_vfs, 0, "MPSAFE VFS");

void vfs_ref(struct mount *mp) {
  MNT_ILOCK(mp);
  mp->mnt_ref++;
  MNT_IUNLOCK(mp);
}

// Drops a reference with the interlock held; wakes destroy at the last one.
static void vfs_rel_locked(struct mount *mp) {
  if (--mp->mnt_ref == 0) wakeup(mp);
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
