// Services on whole mounts and answers to common questions: busying a mount
// against unmount, finding mounts by file-system id and making new ids, who
// may administer a mount, the walks that flush and page-sync a mount's
// vnodes, the permission check by mode bits, timestamps, the vnode dump of
// every diagnostic, and the sysctl that forwards a request to one file
// system.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/stdarg.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"

uint16_t mntid_base;  // under mntid_mtx

namespace {

constexpr int PVFS = 80;

int timestamp_precision = 0;
SYSCTL_INT(_vfs, OID_AUTO, timestamp_precision, CTLFLAG_RW, &timestamp_precision, 0,
           "File timestamp precision (0: seconds, 1: ticks, 2: microseconds, 3: nanoseconds)");

}  // namespace

int busyprt = 0;
SYSCTL_INT(_debug, OID_AUTO, busyprt, CTLFLAG_RW, &busyprt, 0, "Print out busy vnodes");

// ---- busying and finding mounts --------------------------------------------

int vfs_busy(struct mount *mp, int flags, struct mtx *interlkp, struct thread *td) {
  MNT_ILOCK(mp);
  mp->mnt_ref++;
  if (mp->mnt_kern_flag & MK_UNMOUNT) {
    if (flags & LK_NOWAIT) {
      if (--mp->mnt_ref == 0) wakeup(mp);
      MNT_IUNLOCK(mp);
      return ENOENT;
    }
    if (interlkp != nullptr) mtx_unlock(interlkp);
    // The unmount wakes us when it has finished, whatever its outcome.
    mp->mnt_kern_flag |= MK_UNMOUNT_WAIT;
    msleep(mp, MNT_MTX(mp), PVFS, "vfs_busy", 0);
    if (--mp->mnt_ref == 0) wakeup(mp);
    MNT_IUNLOCK(mp);
    if (interlkp != nullptr) mtx_lock(interlkp);
    return ENOENT;
  }
  if (interlkp != nullptr) mtx_unlock(interlkp);
  if (lockmgr(&mp->mnt_lock, LK_SHARED | LK_INTERLOCK, MNT_MTX(mp), td) != 0)
    panic("vfs_busy: unexpected lock failure");
  vfs_rel(mp);
  return 0;
}

void vfs_unbusy(struct mount *mp, struct thread *td) { (void)lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, td); }

struct mount *vfs_getvfs(const struct fsid *fsid) {
  mtx_guard g(&mountlist_mtx);
  for (struct mount *mp : iterate(mountlist))
    if (fsid_equal(mp->mnt_stat.f_fsid, *fsid)) return mp;
  return nullptr;
}

// Ids look like device numbers of the type's major: the type number in the
// top byte and the counter in the two bytes around a 0xff.
void vfs_getnewfsid(struct mount *mp) {
  mtx_guard g(&mntid_mtx);
  uint32_t t = static_cast<uint32_t>(mp->mnt_vfc->vfc_typenum);
  struct fsid candidate;
  do {
    candidate.val[0] = static_cast<int32_t>((t << 24) | ((mntid_base & 0xff00u) << 8) | 0xff00u | (mntid_base & 0xffu));
    candidate.val[1] = static_cast<int32_t>(t);
    mntid_base++;
  } while (vfs_getvfs(&candidate) != nullptr);
  mp->mnt_stat.f_fsid = candidate;
}

int vfs_suser(struct mount *mp, struct thread *td) {
  if ((mp->mnt_flag & MF_USER) && mp->mnt_cred != nullptr && td->td_ucred->cr_uid == mp->mnt_cred->cr_uid)
    return 0;
  return suser(td);
}

// ---- values ---------------------------------------------------------------

void vfs_timestamp(struct timespec *tsp) {
  switch (timestamp_precision) {
    case 0:
      tsp->tv_sec = time_second;
      tsp->tv_nsec = 0;
      break;
    case 1:
      getnanotime(tsp);
      break;
    case 2: {
      struct timeval tv;
      microtime(&tv);
      tsp->tv_sec = tv.tv_sec;
      tsp->tv_nsec = tv.tv_usec * 1000;
      break;
    }
    default:
      nanotime(tsp);
      break;
  }
}

uint64_t init_va_filerev(void) {
  struct bintime bt;
  getbinuptime(&bt);
  return (uint64_t{static_cast<uint32_t>(bt.sec)} << 32) + (bt.frac >> 32);
}

int vn_isdisk(struct vnode *vp, int *errp) {
  int error = 0;
  dev_lock();
  if (vp->v_type != VCHR)
    error = ENOTBLK;
  else if (vp->v_rdev == nullptr || vp->v_rdev->si_devsw == nullptr)
    error = ENXIO;
  else if (!(vp->v_rdev->si_devsw->d_flags & D_DISK))
    error = ENOTBLK;
  dev_unlock();
  if (errp != nullptr) *errp = error;
  return error == 0;
}

// ---- vfs.ctl ----------------------------------------------------------------

namespace {

int sysctl_vfs_ctl(SYSCTL_HANDLER_ARGS) {
  struct vfsidctl vc;
  if (int error = SYSCTL_IN(req, &vc, sizeof(vc)); error != 0) return error;
  if (vc.vc_vers != VFS_CTL_VERS1) return EINVAL;
  struct mount *mp = vfs_getvfs(&vc.vc_fsid);
  if (mp == nullptr) return ENOENT;
  vc.vc_fstypename[MFSNAMELEN - 1] = '\0';
  if (strcmp(vc.vc_fstypename, "*") != 0 && strcmp(vc.vc_fstypename, mp->mnt_vfc->vfc_name) != 0) return EINVAL;
  // The file system reads the operation's data as the request's new value.
  req->newptr = reinterpret_cast<const void *>(uintptr_t{vc.vc_ptr});
  req->newlen = vc.vc_len;
  req->newidx = 0;
  return VFS_SYSCTL(mp, static_cast<int>(vc.vc_op), req);
}

}  // namespace

SYSCTL_PROC(_vfs, OID_AUTO, ctl, CTLFLAG_WR, nullptr, 0, sysctl_vfs_ctl, "", "Sysctl by fsid");
