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
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/stdarg.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "ddb/ddb.h"
#include "vm/vm_object.h"

uint16_t mntid_base;  // under mntid_mtx

namespace {

constexpr int PVFS = 80;
constexpr int kExtattrUser = 1;    // extended-attribute namespaces
constexpr int kExtattrSystem = 2;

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

// ---- walks over a mount's vnodes --------------------------------------------

namespace {

// vflush's test for a vnode it may leave alone under FLUSH_WRITE_CLOSE:
// nothing writes to it and it is still linked somewhere (or has no type).
bool flush_may_skip(struct vnode *vp, int attr_error, const struct vattr *va) {
  return (vp->v_type == VNON || (attr_error == 0 && va->va_nlink > 0)) &&
         (vp->v_writecount == 0 || vp->v_type != VREG);
}

}  // namespace

int vflush(struct mount *mp, int rootrefs, int flags, struct thread *td) {
  struct vnode *rootvp = nullptr;
  if (rootrefs > 0) {
    // The caller's references keep the root; we only want its address.
    if (int error = VFS_ROOT(mp, LK_EXCLUSIVE, &rootvp, td); error != 0) return error;
    vput(rootvp);
  }
  int busy = 0;
  struct vnode *vp, *mvp;
  MNT_ILOCK(mp);
loop:
  MNT_VNODE_FOREACH(vp, mp, mvp) {
    VI_LOCK(vp);
    vholdl(vp);
    MNT_IUNLOCK(mp);
    if (vn_lock(vp, LK_INTERLOCK | LK_EXCLUSIVE, td) != 0) {
      vdrop(vp);
      MNT_ILOCK(mp);
      MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
      goto loop;
    }
    if ((flags & FLUSH_SKIP_SYSTEM) && (vp->v_vflag & VV_SYSTEM)) {
      (void)VOP_UNLOCK(vp, 0, td);
      vdrop(vp);
      MNT_ILOCK(mp);
      continue;
    }
    if (flags & FLUSH_WRITE_CLOSE) {
      struct vattr va;
      int error = VOP_GETATTR(vp, &va, td->td_ucred, td);
      VI_LOCK(vp);
      if (flush_may_skip(vp, error, &va)) {
        (void)VOP_UNLOCK(vp, 0, td);
        vdropl(vp);
        MNT_ILOCK(mp);
        continue;
      }
    } else {
      VI_LOCK(vp);
    }
    if (vp->v_usecount == 0 || (flags & FLUSH_FORCE)) {
      vgonel(vp);
    } else {
      busy++;
      if (busyprt) vn_printf(vp, "vflush: busy vnode");
    }
    (void)VOP_UNLOCK(vp, 0, td);
    vdropl(vp);
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  if (rootrefs > 0 && (flags & FLUSH_FORCE) == 0) {
    // The root held only by the caller's references is not busy.
    VI_LOCK(rootvp);
    if (busy == 1 && rootvp->v_usecount == rootrefs) {
      (void)VOP_LOCK(rootvp, LK_EXCLUSIVE | LK_INTERLOCK, td);
      vgone(rootvp);
      (void)VOP_UNLOCK(rootvp, 0, td);
      busy = 0;
    } else {
      VI_UNLOCK(rootvp);
    }
  }
  if (busy) return EBUSY;
  for (; rootrefs > 0; rootrefs--) vrele(rootvp);
  return 0;
}

void vfs_msync(struct mount *mp, int flags) {
  struct thread *td = curthread;
  struct mount *wmp = mp;
  (void)vn_start_write(nullptr, &wmp, WS_WAIT);
  struct vnode *vp, *mvp;
  MNT_ILOCK(mp);
  MNT_VNODE_FOREACH(vp, mp, mvp) {
    VI_LOCK(vp);
    bool candidate = (vp->v_iflag & VI_DIRTYOBJ) &&
                     (flags == MNT_WAIT || VOP_ISLOCKED(vp, nullptr) == 0);
    if (!candidate) {
      VI_UNLOCK(vp);
      continue;
    }
    MNT_IUNLOCK(mp);
    if (vget(vp, LK_EXCLUSIVE | LK_RETRY | LK_INTERLOCK, td) == 0) {
      if (vp->v_vflag & VV_SKIPSYNC) {
        vput(vp);
        MNT_ILOCK(mp);
        continue;
      }
      if (struct vm_object *obj = vp->v_object; obj != nullptr) {
        VM_OBJECT_LOCK(obj);
        vm_object_page_clean(obj, 0, 0, flags == MNT_WAIT ? CLEAN_SYNC : CLEAN_NOSYNC);
        VM_OBJECT_UNLOCK(obj);
      }
      vput(vp);
    }
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  vn_finished_write(wmp);
}

// At shutdown, newest first; a mount that will not go is taken off the list
// by hand. No locks: nothing else runs.
void vfs_unmountall(void) {
  struct thread *td = curthread;
  while (!mountlist.empty()) {
    struct mount *mp = mountlist.last();
    vfs_ref(mp);
    int error = dounmount(mp, MF_FORCE, td);
    if (error == 0) continue;  // it left the list itself
    mountlist.remove(mp);
    if (strcmp(mp->mnt_stat.f_fstypename, "devfs") == 0) continue;
    printf("unmount of %s failed (", mp->mnt_stat.f_mntonname);
    if (error == EBUSY)
      printf("BUSY)\n");
    else
      printf("%d)\n", error);
  }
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

void vfs_mark_atime(struct vnode *vp, struct thread *td) {
  struct mount *mp = vp->v_mount;
  if (mp != nullptr && (mp->mnt_flag & (MF_READ_ONLY | MF_NO_ATIME))) return;
  struct vattr atimeattr = va_null;
  atimeattr.va_vaflags |= VA_MARK_ATIME_ONLY;
  (void)VOP_SETATTR(vp, &atimeattr, td->td_ucred, td);
}

int extattr_check_cred(struct vnode *vp, int attrnamespace, struct ucred *cred, struct thread *td, int access) {
  if (cred == nullptr) return 0;  // the kernel itself
  switch (attrnamespace) {
    case kExtattrSystem:
      return suser_cred(cred, 0);
    case kExtattrUser:
      return VOP_ACCESS(vp, access, cred, td);
    default:
      return EPERM;
  }
}

// ---- access by mode bits -------------------------------------------------------

namespace {

// The access a class of the mode grants: its execute, read and write bits
// (write also allows appending), shifted to the class.
int granted_by(uint16_t mode, int shift) {
  int granted = 0;
  if (mode & (01 << shift)) granted |= VEXEC;
  if (mode & (04 << shift)) granted |= VREAD;
  if (mode & (02 << shift)) granted |= VWRITE | VAPPEND;
  return granted;
}

}  // namespace

// The owner class, else the group class for a member, else the others;
// what the class does not grant, privilege may.
int vaccess(enum vtype type, uint16_t file_mode, uint32_t file_uid, uint32_t file_gid, int acc_mode,
            struct ucred *cred, int *privused) {
  if (privused != nullptr) *privused = 0;
  int granted;
  if (cred->cr_uid == file_uid)
    granted = VADMIN | granted_by(file_mode, 6);
  else if (groupmember(file_gid, cred))
    granted = granted_by(file_mode, 3);
  else
    granted = granted_by(file_mode, 0);
  if ((acc_mode & granted) == acc_mode) return 0;
  if (suser_cred(cred, 1) == 0) {  // a jail may pass
    if (privused != nullptr) *privused = 1;
    return 0;
  }
  return (acc_mode & VADMIN) ? EPERM : EACCES;
}

// ---- the vnode dump ----------------------------------------------------------

void vn_printf(struct vnode *vp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("%p: ", static_cast<void *>(vp));
  printf("tag %s, type %s\n", vp->v_tag, vtypename[vp->v_type]);
  printf("    usecount %d, writecount %d, refcount %d mountedhere %p\n", vp->v_usecount, vp->v_writecount,
         vp->v_holdcnt, static_cast<void *>(vp->v_mountedhere));
  static constexpr struct {
    bool vnode_flag;  // in v_vflag, else in v_iflag
    uint32_t bit;
    const char *name;
  } flag_names[] = {
      {true, VV_ROOT, "|VV_ROOT"},     {true, VV_TEXT, "|VV_TEXT"}, {true, VV_SYSTEM, "|VV_SYSTEM"},
      {false, VI_DOOMED, "|VI_DOOMED"}, {false, VI_FREE, "|VI_FREE"},
  };
  char buf[96];
  buf[0] = buf[1] = '\0';
  for (const auto &f : flag_names)
    if ((f.vnode_flag ? vp->v_vflag : vp->v_iflag) & f.bit) strlcat(buf, f.name, sizeof(buf));
  printf("    flags (%s)\n", buf + 1);
  if (mtx_owned(VI_MTX(vp))) printf(" VI_LOCKed");
  if (struct vm_object *obj = vp->v_object; obj != nullptr)
    printf("    v_object %p ref %d pages %d\n", static_cast<void *>(obj), obj->ref_count, obj->resident_count);
  printf("    ");
  lockmgr_printinfo(vp->v_vnlock);
  printf("\n");
  if (vp->v_data != nullptr) (void)VOP_PRINT(vp);
}

namespace {

// Every locked vnode of every mount; no lock is taken.
void db_show_lockedvnods(db_expr_t, bool, db_expr_t, const char *) {
  db_printf("Locked vnodes\n");
  for (struct mount *mp : iterate(mountlist)) {
    for (struct vnode *vp : iterate(vnode_mntlist::of(mp->mnt_nvnodelist)))
      if (vp->v_type != VMARKER && VOP_ISLOCKED(vp, nullptr)) vn_printf(vp, "%s\n", "");
  }
}

}  // namespace

DB_SHOW_COMMAND_RECORD(lockedvnods, db_show_lockedvnods);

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
