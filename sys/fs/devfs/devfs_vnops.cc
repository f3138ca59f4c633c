// The device file system as a file system: the "devfs" mount, the vnodes
// of its entries (directories and links through devfs_vnodeops, devices
// through devfs_specops), lookup with on-demand creation of devices by the
// "dev_clone" handlers, and the file operations of an open device, which
// reach the driver without passing through the vnode layer.

#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_rule.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/buf.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm_extern.h"

// Connects three layers: directory entries of a mount, the vnodes made for them, and the drivers
// behind device entries. Lookup brings the entries up to date, finds or clones one, and
// devfs_allocv turns it into a locked vnode; opening a device then switches the file to
// devfs_ops_f, whose calls go straight to the driver. An entry and its vnode point at each other,
// and reclaim or revoke must cut both links. The mount lock covers the entry tree, while the
// device lock covers use counts and the per-mount entry table. Driver calls are bracketed by
// dev_refthread and dev_relthread.
MALLOC_DECLARE(M_DEVFS);


namespace {

constexpr u_long FIODTYPE = 0x4004667A;
constexpr u_long FIODGNAME = 0x80086678;
constexpr u_long TIOCSCTTY = 0x20007461;
constexpr int kNotHandled = -3;  // a driver's answer to a command it does not know
constexpr int kDeviceTypeMask = 0xffff;
constexpr int kMacPresent = 63;  // pathconf: whether labels are supported
constexpr int kDevfsLocked = 0x2000;  // open and close calls from the file system
constexpr int kDefaultIosize = 65536;

struct devfs_mnt *VFSTODEVFS(struct mount *mp) { return static_cast<struct devfs_mnt *>(mp->mnt_data); }
// Null once the vnode has been reclaimed or revoked, since both clear v_data.
struct devfs_dirent *VTODE(struct vnode *vp) { return static_cast<struct devfs_dirent *>(vp->v_data); }
cdev_priv *cdev2priv(struct cdev *dev) { return static_cast<cdev_priv *>(dev->si_devfs_rec); }

// Holds the mount lock to the end of the enclosing scope, so early returns release it too. The
// mount record must outlive the guard, because the destructor still uses its lock.
struct mount_lock {
  explicit mount_lock(struct devfs_mnt *dm) : dm(dm) { sx_xlock(&dm->dm_lock); }
  ~mount_lock() { sx_xunlock(&dm->dm_lock); }
  struct devfs_mnt *dm;
};

// A driver call without Giant unless the driver asks for it.
template <class F>
int driver_call(struct cdevsw *dsw, F f) {
  if (dsw->d_flags & D_NEEDGIANT) return f();
  // The value returned by the drop goes back into the pickup, so that Giant is restored to the
  // state the caller had it in.
  int giant = mtx_drop_giant();
  int error = f();
  mtx_pickup_giant(giant);
  return error;
}

void timespec_now(decltype(cdev::si_atime) *t) {
  struct timespec now;
  vfs_timestamp(&now);
  t->tv_sec = static_cast<int32_t>(now.tv_sec);
  t->tv_nsec = static_cast<int32_t>(now.tv_nsec);
}

}  // namespace

// ---- entries and vnodes -------------------------------------------------------

extern const struct vop_vector devfs_vnodeops;
extern const struct vop_vector devfs_specops;

// On success the vnode comes back referenced and exclusively locked. An entry has at most one
// vnode at a time: an existing one is reused, and a new one is made only when de_vnode is null.
int devfs_allocv(struct devfs_dirent *de, struct mount *mp, struct vnode **vpp, struct thread *td) {
  for (;;) {
    struct vnode *vp = de->de_vnode;
    if (vp == nullptr) break;
    if (vget(vp, LK_EXCLUSIVE, td) == 0) {
      *vpp = vp;
      return 0;
    }
    // The vnode was being reclaimed; the reclaim detaches it from the entry.
  }
  // A withdrawn device may still have an entry, but it must not get a new vnode.
  if (de->de_dirent->d_type == DT_CHR && (de->de_cdp->cdp_flags & CDP_ACTIVE) == 0) return ENOENT;
  struct vnode *vp;
  int error = getnewvnode("devfs", mp, &devfs_vnodeops, &vp);
  if (error != 0) {
    printf("devfs_allocv: failed to allocate new vnode\n");
    return error;
  }
  switch (de->de_dirent->d_type) {
    case DT_CHR: {
      struct cdev *dev = &de->de_cdp->cdp_c;
      vp->v_type = VCHR;
      VI_LOCK(vp);
      dev_lock();
      // This reference belongs to v_rdev and is dropped by devfs_reclaim. The device's use count
      // is the sum over its vnodes, one per mount that shows it, so the vnode's present count is
      // added here and subtracted again on reclaim.
      dev_refl(dev);
      vp->v_rdev = dev;
      dev->si_usecount += vp->v_usecount;
      dev_unlock();
      VI_UNLOCK(vp);
      // The vnode was created with the directory and link operations; only devices are switched to
      // the other table.
      vp->v_op = &devfs_specops;
      break;
    }
    case DT_DIR:
      vp->v_type = VDIR;
      break;
    case DT_LNK:
      vp->v_type = VLNK;
      break;
    default:
      vp->v_type = VBAD;
      break;
  }
  vp->v_data = de;
  de->de_vnode = vp;
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  *vpp = vp;
  return 0;
}

// ---- the mount -------------------------------------------------------------------

namespace {

int devfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td) {
  struct vnode *vp;
  // The flags are not consulted: the root comes back exclusively locked whatever the caller asked
  // for.
  int error = devfs_allocv(VFSTODEVFS(mp)->dm_rootdir, mp, &vp, td);
  if (error != 0) return error;
  // devfs_lookupx relies on this flag to refuse ".." at the top of the mount.
  vp->v_vflag |= VV_ROOT;
  *vpp = vp;
  return 0;
}

int devfs_mount(struct mount *mp, struct thread *td) {
  if (mp->mnt_flag & (MF_UPDATE | MF_ROOTFS)) return EOPNOTSUPP;
  struct devfs_mnt *dm = devfs_mnt_alloc(mp);
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_LOCAL;
  mp->mnt_kern_flag |= MK_MPSAFE;
  MNT_IUNLOCK(mp);
  // Must be set before devfs_root, which finds the root entry through mnt_data. If that call
  // fails, the pointer is cleared again before the record is freed.
  mp->mnt_data = dm;
  vfs_getnewfsid(mp);
  struct vnode *rvp;
  int error = devfs_root(mp, LK_EXCLUSIVE, &rvp, td);
  if (error != 0) {
    mp->mnt_data = nullptr;
    devfs_mnt_free(dm);
    return error;
  }
  (void)VOP_UNLOCK(rvp, 0, td);  // the root's reference stays with the mount
  vfs_mountedfrom(mp, "devfs");
  return 0;
}

int devfs_unmount(struct mount *mp, int, struct thread *td) {
  // The 1 is the root reference that devfs_mount left with the mount; vflush expects it and
  // releases it. On failure nothing has been torn down yet and the mount stays usable.
  int error = vflush(mp, 1, 0, td);
  if (error != 0) return error;
  struct devfs_mnt *dm = VFSTODEVFS(mp);
  {
    // The inner block ends the guard before devfs_mnt_free, because the lock lives inside the
    // record being freed.
    mount_lock g(dm);
    devfs_cleanup(dm);
    devfs_rules_cleanup(dm);
  }
  mp->mnt_data = nullptr;
  devfs_mnt_free(dm);
  return 0;
}

int devfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *) {
  sbp->f_flags = 0;
  sbp->f_bsize = DEV_BSIZE;
  sbp->f_iosize = DEV_BSIZE;
  // Two blocks and none free make the file system look full, which suits one that stores no data.
  sbp->f_blocks = 2;
  sbp->f_bfree = 0;
  sbp->f_bavail = 0;
  sbp->f_files = 0;
  sbp->f_ffree = 0;
  return 0;
}

struct vfsops devfs_vfsops = {
    .vfs_mount = devfs_mount,
    .vfs_unmount = devfs_unmount,
    .vfs_root = devfs_root,
    .vfs_statfs = devfs_statfs,
};

}  // namespace

struct vfsconf devfs_vfsconf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "devfs",
    .vfc_vfsops = &devfs_vfsops,
    .vfc_typenum = -1,
    .vfc_flags = VFC_SYNTHETIC,
};

namespace {
moduledata_t devfs_mod = {"devfs", vfs_modevent, &devfs_vfsconf};
}  // namespace
DECLARE_MODULE(devfs, devfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);

// ---- lookup ------------------------------------------------------------------------

namespace {

bool is_last(const struct componentname *cnp) { return (cnp->cn_flags & CN_IS_LAST) != 0; }

// Runs with the mount lock held by devfs_lookup and dvp locked by the caller. On success *vpp is
// referenced and locked; on failure it must not be used.
int devfs_lookupx(struct vop_lookup_args *ap) {
  struct componentname *cnp = ap->a_cnp;
  struct vnode **vpp = ap->a_vpp;
  struct vnode *dvp = ap->a_dvp;
  struct thread *td = cnp->cn_thread;
  const char *pname = cnp->cn_nameptr;
  int nameiop = cnp->cn_nameiop;
  struct devfs_mnt *dmp = VFSTODEVFS(dvp->v_mount);
  struct devfs_dirent *dd = VTODE(dvp);
  *vpp = nullptr;

  if (nameiop == RENAME && is_last(cnp)) return EOPNOTSUPP;
  if (dvp->v_type != VDIR) return ENOTDIR;
  if ((cnp->cn_flags & CN_IS_DOTDOT) && (dvp->v_vflag & VV_ROOT)) return EIO;
  int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, td);
  if (error != 0) return error;

  if (cnp->cn_namelen == 1 && pname[0] == '.') {
    if (is_last(cnp) && nameiop != LOOKUP) return EINVAL;
    *vpp = dvp;
    // The directory is already locked by the caller, so "." needs only one more reference.
    vref(dvp);
    return 0;
  }
  if (cnp->cn_flags & CN_IS_DOTDOT) {
    if (is_last(cnp) && nameiop != LOOKUP) return EINVAL;
    (void)VOP_UNLOCK(dvp, 0, td);
    // The second entry of a directory's list is "..", and its de_dir is the parent. The child is
    // unlocked first because vnode locks are taken from parent to child; waiting for the parent
    // while holding the child could deadlock with a lookup going down. The child is locked again
    // even if devfs_allocv fails, since the caller expects it locked.
    struct devfs_dirent *dotdot = devfs_dlist::next(devfs_dlist::of(dd->de_dlist).first());
    error = devfs_allocv(dotdot->de_dir, dvp->v_mount, vpp, td);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
    return error;
  }

  // Brings this mount's entries in line with the published devices, so that a device created since
  // the last call can be found.
  devfs_populate(dmp);
  struct devfs_dirent *de = devfs_find(dd, pname, cnp->cn_namelen);
  if (de == nullptr) {
    // A name that is about to be deleted must not cause a device to be created.
    if (nameiop == DELETE) return ENOENT;
    // A driver may make the device on demand.
    char specname[DEVFS_PATH_MAX];
    char *path = devfs_fqpn(specname, dmp, dd, pname, cnp->cn_namelen);
    if (path != nullptr) {
      struct cdev *cdev = nullptr;
      EVENTHANDLER_INVOKE(dev_clone, cnp->cn_cred, path, static_cast<int>(strlen(path)), &cdev);
      if (cdev != nullptr) {
        // The cloned device has no entry in this mount until it is populated again. The entry is
        // then taken from the device's own table, at this mount's index, rather than searched by
        // name.
        devfs_populate(dmp);
        dev_lock();
        cdev_priv *cdp = cdev2priv(cdev);
        // Slots run from 0 to cdp_maxdirent inclusive. A mount index beyond that has no entry for
        // the device, and the lookup goes on as not found.
        if (static_cast<int>(dmp->dm_idx) <= cdp->cdp_maxdirent) de = cdp->cdp_dirents[dmp->dm_idx];
        dev_unlock();
        // Drops the reference that came with the device from the clone handler; the entry is used
        // from here on.
        dev_rel(cdev);
      }
    }
  }
  // A hidden entry counts as absent. For the last name of a create, EJUSTRETURN tells the caller
  // that the name is free to be made, and the saved name is what devfs_symlink or devfs_mknod then
  // works with.
  if (de == nullptr || (de->de_flags & DE_WHITEOUT)) {
    if ((nameiop == CREATE || nameiop == RENAME) && is_last(cnp) &&
        (cnp->cn_flags & (CN_LOCK_PARENT | CN_WANT_PARENT))) {
      cnp->cn_flags |= CN_SAVE_NAME;
      return EJUSTRETURN;
    }
    return ENOENT;
  }
  if (nameiop == DELETE && is_last(cnp)) {
    // Removing a name changes the directory, so write permission on it is needed besides the
    // search permission checked above.
    error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred, td);
    if (error != 0) return error;
  }
  return devfs_allocv(de, dvp->v_mount, vpp, td);
}

int devfs_lookup(struct vop_lookup_args *ap) {
  mount_lock g(VFSTODEVFS(ap->a_dvp->v_mount));
  return devfs_lookupx(ap);
}

int devfs_mknod(struct vop_mknod_args *ap) {
  // Makes no new device: it only brings back an entry that was hidden, for example by
  // devfs_remove. A name that does not exist or is already visible gives ENOENT, and the device
  // number in the request is not looked at.
  if (ap->a_vap->va_type != VCHR) return EOPNOTSUPP;
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct devfs_mnt *dmp = VFSTODEVFS(dvp->v_mount);
  mount_lock g(dmp);
  struct devfs_dirent *de = devfs_find(VTODE(dvp), cnp->cn_nameptr, cnp->cn_namelen);
  if (de == nullptr || (de->de_flags & DE_WHITEOUT) == 0) return ENOENT;
  de->de_flags &= ~DE_WHITEOUT;
  return devfs_allocv(de, dvp->v_mount, ap->a_vpp, cnp->cn_thread);
}

// ---- attributes -----------------------------------------------------------------

// A directory vnode's attributes are those of its directory entry.
struct devfs_dirent *attr_entry(struct vnode *vp) {
  struct devfs_dirent *de = VTODE(vp);
  if (vp->v_type == VDIR) de = de->de_dir;
  return de;
}

int devfs_access(struct vop_access_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct devfs_dirent *de = attr_entry(vp);
  int error = vaccess(vp->v_type, de->de_mode, de->de_uid, de->de_gid, ap->a_mode, ap->a_cred, nullptr);
  // Only a plain permission refusal can be overridden below; success and other errors are final.
  if (error != EACCES) return error;
  // A process may always reach its own controlling terminal.
  struct thread *td = ap->a_td;
  if (td == nullptr || td->td_proc == nullptr) return error;
  struct proc *p = td->td_proc;
  if ((p->p_flag & P_CONTROLT) && p->p_session != nullptr && p->p_session->s_ttyvp == de->de_vnode)
    return 0;
  return error;
}

struct utimespec stamp(const struct timespec &t) {
  struct utimespec u = {static_cast<int32_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
  if (u.tv_sec == 0) {
    // Boot time is kept in microseconds and is scaled to nanoseconds: 250000 becomes 250000000.
    u.tv_sec = static_cast<int32_t>(boottime.tv_sec);
    u.tv_nsec = static_cast<int32_t>(boottime.tv_usec * 1000);
  }
  return u;
}

int devfs_getattr(struct vop_getattr_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct vattr *vap = ap->a_vap;
  struct devfs_dirent *de = attr_entry(vp);
  // Marks all fields as not given first, so that a field not filled in below does not carry a
  // stale value.
  VATTR_NULL(vap);
  vap->va_uid = de->de_uid;
  vap->va_gid = de->de_gid;
  vap->va_mode = de->de_mode;
  if (vp->v_type == VLNK) {
    vap->va_size = strlen(de->de_symlink);
  } else if (vp->v_type == VDIR) {
    vap->va_size = vap->va_bytes = DEV_BSIZE;
  } else {
    vap->va_size = 0;
    vap->va_bytes = 0;
  }
  vap->va_blocksize = DEV_BSIZE;
  vap->va_type = vp->v_type;
  if (vp->v_type == VCHR) {
    struct cdev *dev = vp->v_rdev;
    // The device's times are the ones that count; a time never set reads
    // as the boot time, and stays so.
    auto fix = [](decltype(dev->si_atime) &t) {
      // The substitute is written back, so asking for attributes can change the device. Otherwise
      // an unset time would follow later changes of boottime.
      struct utimespec u = stamp({t.tv_sec, t.tv_nsec});
      t.tv_sec = u.tv_sec;
      t.tv_nsec = u.tv_nsec;
      return u;
    };
    vap->va_atime = fix(dev->si_atime);
    vap->va_mtime = fix(dev->si_mtime);
    vap->va_ctime = fix(dev->si_ctime);
    vap->va_rdev = dev2udev(dev);
  } else {
    auto fix = [](struct timespec &t) {
      struct utimespec u = stamp(t);
      t.tv_sec = u.tv_sec;
      t.tv_nsec = u.tv_nsec;
      return u;
    };
    vap->va_atime = fix(de->de_atime);
    vap->va_mtime = fix(de->de_mtime);
    vap->va_ctime = fix(de->de_ctime);
  }
  vap->va_gen = 0;
  vap->va_flags = 0;
  vap->va_nlink = static_cast<int16_t>(de->de_links);
  vap->va_fileid = de->de_inode;
  return 0;
}

// VA_NOVALUE is cast to the width of the field before comparing; a wider comparison with the
// unsigned field could miss the marker.
bool given(uint32_t v) { return v != static_cast<uint32_t>(VA_NOVALUE); }
bool given64(uint64_t v) { return v != static_cast<uint64_t>(VA_NOVALUE); }
bool given_time(const struct utimespec &t) { return t.tv_sec != VA_NOVALUE; }

bool groupmember(gid_t gid, const struct ucred *cred) {
  for (int i = 0; i < cred->cr_ngroups; i++)
    if (cred->cr_groups[i] == gid) return true;
  return false;
}

int devfs_setattr(struct vop_setattr_args *ap) {
  struct vattr *vap = ap->a_vap;
  struct vnode *vp = ap->a_vp;
  struct ucred *cred = ap->a_cred;
  struct thread *td = ap->a_td;
  // These attributes cannot be changed here, so a request that names one is refused as a whole
  // before anything is modified. Flags of 0 are accepted because they ask for no change.
  if (vap->va_type != VNON || vap->va_nlink != static_cast<int16_t>(VA_NOVALUE) ||
      vap->va_fsid != VA_NOVALUE || vap->va_fileid != VA_NOVALUE ||
      vap->va_blocksize != VA_NOVALUE || (given(vap->va_flags) && vap->va_flags != 0) ||
      vap->va_rdev != VA_NOVALUE || given64(vap->va_bytes) || given(vap->va_gen))
    return EINVAL;

  struct devfs_dirent *de = attr_entry(vp);
  bool changed = false;
  int error;
  uid_t uid = given(vap->va_uid) ? vap->va_uid : de->de_uid;
  gid_t gid = given(vap->va_gid) ? vap->va_gid : de->de_gid;
  if (uid != de->de_uid || gid != de->de_gid) {
    // An owner may change the group to one it belongs to without privilege. With an entry owned by
    // uid 1001, that user can move it to one of its own groups, but giving it to uid 1002 needs
    // suser_cred to agree.
    if (cred->cr_uid != de->de_uid || uid != de->de_uid ||
        (gid != de->de_gid && !groupmember(gid, cred))) {
      if ((error = suser_cred(cred, SUSER_ALLOWJAIL)) != 0) return error;
    }
    de->de_uid = uid;
    de->de_gid = gid;
    changed = true;
  }
  if (vap->va_mode != static_cast<uint16_t>(VA_NOVALUE)) {
    if (cred->cr_uid != de->de_uid && (error = suser_cred(cred, SUSER_ALLOWJAIL)) != 0) return error;
    de->de_mode = vap->va_mode;
    changed = true;
  }
  if (given_time(vap->va_atime) || given_time(vap->va_mtime)) {
    // Setting chosen times needs VADMIN. When the request is for the current time, marked by
    // VA_UTIMES_NULL, write permission is enough.
    if ((error = VOP_ACCESS(vp, VADMIN, cred, td)) != 0) {
      if ((vap->va_vaflags & VA_UTIMES_NULL) == 0 || (error = VOP_ACCESS(vp, VWRITE, cred, td)) != 0)
        return error;
    }
    // A device's times live in the cdev and are shared by all mounts that show it, whereas owner,
    // group and mode belong to the entry and so to one mount.
    if (vp->v_type == VCHR) {
      struct cdev *dev = vp->v_rdev;
      if (given_time(vap->va_atime)) dev->si_atime = {vap->va_atime.tv_sec, vap->va_atime.tv_nsec};
      if (given_time(vap->va_mtime)) dev->si_mtime = {vap->va_mtime.tv_sec, vap->va_mtime.tv_nsec};
    } else {
      if (given_time(vap->va_atime)) de->de_atime = {vap->va_atime.tv_sec, vap->va_atime.tv_nsec};
      if (given_time(vap->va_mtime)) de->de_mtime = {vap->va_mtime.tv_sec, vap->va_mtime.tv_nsec};
    }
    changed = true;
  }
  if (changed) {
    if (vp->v_type == VCHR) {
      timespec_now(&vp->v_rdev->si_ctime);
    } else {
      vfs_timestamp(&de->de_ctime);
    }
  }
  return 0;
}

// ---- directories and links ------------------------------------------------------

int devfs_readdir(struct vop_readdir_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct uio *uio = ap->a_uio;
  if (vp->v_type != VDIR) return ENOTDIR;
  if (uio->offset < 0) return EINVAL;
  // No cookies: the copy routine gets none to fill.
  if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
  // The copy keeps the caller's other arguments but has null cookie pointers, so that
  // vfs_read_dirent does not touch the caller's.
  struct vop_readdir_args nocookies = *ap;
  nocookies.a_ncookies = nullptr;
  nocookies.a_cookies = nullptr;

  struct devfs_mnt *dmp = VFSTODEVFS(vp->v_mount);
  mount_lock g(dmp);
  devfs_populate(dmp);
  int error = 0;
  off_t off = 0;
  struct devfs_dirent *dd = VTODE(vp);
  for (struct devfs_dirent *de = devfs_dlist::of(dd->de_dlist).first(); de != nullptr;
       de = devfs_dlist::next(de)) {
    // Hidden entries are skipped before the offset is counted, so they take up no room in the
    // directory's positions.
    if (de->de_flags & DE_WHITEOUT) continue;
    struct dirent *dp = de->de_dirent;
    // Entries of directory type, the dot entries included, report the inode of the directory they
    // stand for.
    dp->d_fileno = static_cast<uint32_t>(dp->d_type == DT_DIR ? de->de_dir->de_inode : de->de_inode);
    if (dp->d_reclen > uio->remaining) break;
    // A position is the sum of the record lengths before it. With records of 12, 12 and 16 bytes
    // and a start offset of 24, the first two are passed over, the third is copied at 24 and the
    // new offset is 40.
    if (off >= uio->offset) {
      error = vfs_read_dirent(&nocookies, dp, off);
      // Leaves before off is advanced, so the next call starts again with the entry that failed.
      if (error != 0) break;
    }
    off += dp->d_reclen;
  }
  uio->offset = off;
  return error;
}

int devfs_rread(struct vop_read_args *ap) {
  if (ap->a_vp->v_type != VDIR) return EINVAL;
  return VOP_READDIR(ap->a_vp, ap->a_uio, ap->a_cred, nullptr, nullptr, nullptr);
}

int devfs_readlink(struct vop_readlink_args *ap) {
  struct devfs_dirent *de = VTODE(ap->a_vp);
  // The terminating zero is not copied, as usual for readlink; the reader gets the length from the
  // amount transferred.
  return uiomove(de->de_symlink, static_cast<int>(strlen(de->de_symlink)), ap->a_uio);
}

int devfs_rioctl(struct vop_ioctl_args *ap) {
  struct devfs_mnt *dmp = VFSTODEVFS(ap->a_vp->v_mount);
  mount_lock g(dmp);
  // A rule applied to the whole mount reaches only entries that exist, so new devices get theirs
  // first.
  devfs_populate(dmp);
  return devfs_rules_ioctl(dmp, ap->a_command, ap->a_data, ap->a_td);
}

int devfs_remove(struct vop_remove_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct devfs_mnt *dmp = VFSTODEVFS(vp->v_mount);
  mount_lock g(dmp);
  struct devfs_dirent *de = VTODE(vp);
  // An entry without a device, such as a user's link, is really unlinked and deleted. A device
  // entry is only hidden: the device still exists, and devfs_mknod can make the entry visible
  // again.
  if (de->de_cdp == nullptr) {
    devfs_dlist::of(de->de_dir->de_dlist).remove(de);
    devfs_delete(dmp, de);
  } else {
    de->de_flags |= DE_WHITEOUT;
  }
  return 0;
}

int devfs_symlink(struct vop_symlink_args *ap) {
  struct componentname *cnp = ap->a_cnp;
  struct thread *td = cnp->cn_thread;
  int error = suser(td);
  if (error != 0) return error;
  struct vnode *dvp = ap->a_dvp;
  struct devfs_mnt *dmp = VFSTODEVFS(dvp->v_mount);
  struct devfs_dirent *dd = VTODE(dvp);
  // The entry is built completely before the mount lock is taken, so the sleeping allocations
  // happen outside it and other threads never see a half-filled entry.
  struct devfs_dirent *de = devfs_newdirent(cnp->cn_nameptr, cnp->cn_namelen);
  de->de_uid = 0;
  de->de_gid = 0;
  de->de_mode = 0755;
  de->de_inode = devfs_take_ino();
  de->de_dirent->d_type = DT_LNK;
  de->de_dirent->d_fileno = static_cast<uint32_t>(de->de_inode);
  // The length includes the terminating zero, which devfs_readlink relies on when it measures the
  // string.
  size_t len = strlen(ap->a_target) + 1;
  de->de_symlink = static_cast<char *>(malloc(len, M_DEVFS, M_WAITOK));
  bcopy(ap->a_target, de->de_symlink, len);
  // For a link, de_dir is the directory that holds it; devfs_remove uses it to find the list to
  // unlink from.
  de->de_dir = dd;
  mount_lock g(dmp);
  devfs_dlist::of(dd->de_dlist).insert_tail(de);
  return devfs_allocv(de, dvp->v_mount, ap->a_vpp, td);
}

int devfs_revoke(struct vop_revoke_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct cdev *dev = vp->v_rdev;
  cdev_priv *cdp = cdev2priv(dev);
  // Each round detaches one vnode and then starts over from slot 0. The device lock must be
  // released before vgone, since devfs_reclaim takes it again, and the table may change in
  // between. The loop ends because each round clears one de_vnode.
  for (;;) {
    struct vnode *victim = nullptr;
    dev_lock();
    for (int i = 0; i <= cdp->cdp_maxdirent && victim == nullptr; i++) {
      struct devfs_dirent *de = cdp->cdp_dirents[i];
      if (de == nullptr || de->de_vnode == nullptr) continue;
      victim = de->de_vnode;
      // Both links are cut here, so the reclaim finds a null v_data and leaves the entry alone.
      // The entry is then free to get a new vnode at the next lookup.
      de->de_vnode = nullptr;
      victim->v_data = nullptr;
    }
    dev_unlock();
    if (victim == nullptr) return 0;
    vgone(victim);
  }
}

int devfs_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct devfs_dirent *de = VTODE(vp);
  // Undoes what devfs_allocv set up. The entry is already null here if devfs_revoke detached it
  // first.
  if (de != nullptr) de->de_vnode = nullptr;
  vp->v_data = nullptr;
  vnode_destroy_vobject(vp);
  struct cdev *dev = vp->v_type == VCHR ? vp->v_rdev : nullptr;
  if (vp->v_type == VCHR) vp->v_rdev = nullptr;
  if (dev == nullptr) return 0;
  dev_lock();
  // The count is given back before dev_rel, which may drop the last reference to the device.
  dev->si_usecount -= vp->v_usecount;
  dev_unlock();
  // Pairs with the dev_refl in devfs_allocv.
  dev_rel(dev);
  return 0;
}

int devfs_pathconf(struct vop_pathconf_args *ap) {
  if (ap->a_name == kMacPresent) {
    *ap->a_retval = 0;
    return 0;
  }
  return vop_stdpathconf(ap);
}

// ---- device vnodes -----------------------------------------------------------------

int devfs_open(struct vop_open_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct thread *td = ap->a_td;
  struct cdev *dev = vp->v_rdev;
  if (vp->v_type == VBLK || dev == nullptr) return ENXIO;
  if (dev->si_iosize_max == 0) dev->si_iosize_max = kDefaultIosize;
  int error;
  if (vn_isdisk(vp, nullptr) && (ap->a_mode & FMODE_WRITE) && ap->a_cred != proc0.p_ucred &&
      (error = securelevel_ge(ap->a_cred, 2)) != 0)
    return error;
  // Keeps the driver from going away while a thread is inside it. Null means the driver is already
  // gone, and there is then nothing to release.
  struct cdevsw *dsw = dev_refthread(dev);
  if (dsw == nullptr) return ENXIO;
  if (dsw->d_flags & D_TTY) vp->v_vflag |= VV_ISTTY;
  (void)VOP_UNLOCK(vp, 0, td);
  error = driver_call(dsw, [&] {
    if (dsw->d_fdopen != nullptr) return dsw->d_fdopen(dev, ap->a_mode, td, ap->a_fdidx);
    return dsw->d_open(dev, ap->a_mode, kDevfsLocked, td);
  });
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  dev_relthread(dev);
  if (error != 0) return error;
  // A negative index means there is no descriptor, and so no file to switch over. Otherwise
  // f_object is what devfs_fp_check later compares with the vnode's device.
  if (ap->a_fdidx >= 0) {
    struct file *fp = td->td_proc->p_fd->fd_ofiles[ap->a_fdidx];
    fp->f_object = dev;
    fp->f_fops = &devfs_ops_f;
  }
  return 0;
}

int devfs_close(struct vop_close_args *ap) {
  struct vnode *vp = ap->a_vp;
  struct thread *td = ap->a_td;
  struct cdev *dev = vp->v_rdev;
  struct vnode *oldvp = nullptr;
  if (td != nullptr && td->td_proc != nullptr) {
    sx_xlock(&proctree_lock);
    struct session *sp = td->td_proc->p_session;
    if (sp != nullptr && sp->s_ttyvp == vp) {
      SESS_LOCK(sp);
      VI_LOCK(vp);
      // The last descriptor of the controlling terminal: the session's
      // reference and this one.
      if (count_dev(dev) == 2 && (vp->v_iflag & VI_DOOMED) == 0) {
        sp->s_ttyvp = nullptr;
        // The session's reference is only noted here and dropped after all three locks are
        // released, because vrele may sleep and needs the vnode interlock itself.
        oldvp = vp;
      }
      VI_UNLOCK(vp);
      SESS_UNLOCK(sp);
    }
    sx_xunlock(&proctree_lock);
    if (oldvp != nullptr) vrele(oldvp);
  }
  struct cdevsw *dsw = dev_refthread(dev);
  if (dsw == nullptr) return ENXIO;
  VI_LOCK(vp);
  // The driver normally hears only of the last close: with two opens, the first close sees a count
  // of 2 and returns 0, and the second sees 1 and calls d_close. A driver with D_TRACKCLOSE is
  // told each time, and so is one whose vnode is being torn down, whatever the count.
  bool last = (vp->v_iflag & VI_DOOMED) || (dsw->d_flags & D_TRACKCLOSE) || count_dev(dev) <= 1;
  VI_UNLOCK(vp);
  if (!last) {
    dev_relthread(dev);
    return 0;
  }
  int error = driver_call(dsw, [&] { return dsw->d_close(dev, ap->a_fflag, kDevfsLocked, td); });
  dev_relthread(dev);
  return error;
}

int devfs_fsync(struct vop_fsync_args *ap) {
  // Only disks have buffered blocks to write out here; for other devices there is nothing to do
  // and the call succeeds.
  if (!vn_isdisk(ap->a_vp, nullptr)) return 0;
  return vop_stdfsync(ap);
}

int devfs_print(struct vop_print_args *ap) {
  printf("\tdev %s\n", devtoname(ap->a_vp->v_rdev));
  return 0;
}

int devfs_advlock(struct vop_advlock_args *ap) { return (ap->a_flags & F_FLOCK) ? EOPNOTSUPP : EINVAL; }

}  // namespace

const struct vop_vector devfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = devfs_lookup,
    .vop_mknod = devfs_mknod,
    .vop_access = devfs_access,
    .vop_getattr = devfs_getattr,
    .vop_setattr = devfs_setattr,
    .vop_read = devfs_rread,
    .vop_ioctl = devfs_rioctl,
    .vop_revoke = devfs_revoke,
    .vop_remove = devfs_remove,
    .vop_symlink = devfs_symlink,
    .vop_readdir = devfs_readdir,
    .vop_readlink = devfs_readlink,
    .vop_reclaim = devfs_reclaim,
    .vop_pathconf = devfs_pathconf,
};

// Reads and writes of an open device never come here: the open replaced
// the file's operations.
const struct vop_vector devfs_specops = {
    .vop_default = &default_vnodeops,
    .vop_create = vop_panic,
    .vop_mknod = vop_panic,
    .vop_open = devfs_open,
    .vop_close = devfs_close,
    .vop_access = devfs_access,
    .vop_getattr = devfs_getattr,
    .vop_setattr = devfs_setattr,
    .vop_read = vop_panic,
    .vop_write = vop_panic,
    .vop_lease = vop_null,
    .vop_revoke = devfs_revoke,
    .vop_fsync = devfs_fsync,
    .vop_remove = devfs_remove,
    .vop_link = vop_panic,
    .vop_rename = vop_panic,
    .vop_mkdir = vop_panic,
    .vop_rmdir = vop_panic,
    .vop_symlink = vop_panic,
    .vop_readdir = vop_panic,
    .vop_readlink = vop_panic,
    .vop_reclaim = devfs_reclaim,
    .vop_bmap = vop_panic,
    .vop_strategy = vop_panic,
    .vop_print = devfs_print,
    .vop_pathconf = devfs_pathconf,
    .vop_advlock = devfs_advlock,
    .vop_reallocblks = vop_panic,
};

// ---- the file operations of an open device ---------------------------------------

namespace {

// The device behind a file, with a thread reference on its driver.
int devfs_fp_check(struct file *fp, struct cdev **devp, struct cdevsw **dswp) {
  auto *dev = static_cast<struct cdev *>(fp->f_object);
  // After a revoke the vnode no longer has its v_rdev, so files opened earlier fail here with
  // ENXIO instead of reaching the driver. On success the caller must call dev_relthread; on
  // failure no reference is held.
  if (fp->f_vp == nullptr || fp->f_vp->v_rdev != dev) return ENXIO;
  struct cdevsw *dsw = dev_refthread(dev);
  if (dsw == nullptr) return ENXIO;
  *devp = dev;
  *dswp = dsw;
  return 0;
}

// Direct I/O reaches the driver as IOF_DIRECT alone: the file's own O_DIRECT
// bit would land in the sequential-count field of the I/O flags.
int io_flags(struct file *fp, int extra) {
  int ioflag = 0;
  if (fp->f_mode & O_NONBLOCK) ioflag |= IOF_NDELAY;
  if (fp->f_mode & O_DIRECT) ioflag |= IOF_DIRECT;
  // The extra mask decides whether O_FSYNC counts: devfs_write_f passes it, while devfs_read_f
  // passes 0, so a read never asks for synchronous I/O.
  if ((fp->f_mode & extra) & O_FSYNC) ioflag |= IOF_SYNC;
  return ioflag;
}

template <class F>
int devfs_rw(struct file *fp, struct uio *uio, int flags, int extra, F call, bool writing) {
  struct cdev *dev;
  struct cdevsw *dsw;
  int error = devfs_fp_check(fp, &dev, &dsw);
  if (error != 0) return error;
  // Without FOF_OFFSET the transfer starts at the file's own position and moves it afterwards.
  // With it, the caller's offset is used and f_pos stays as it was.
  if ((flags & FOF_OFFSET) == 0) uio->offset = fp->f_pos;
  int32_t resid = uio->remaining;
  error = driver_call(dsw, [&] { return call(dsw, dev, uio, io_flags(fp, extra)); });
  // Times are stamped if any bytes moved, or if a non-empty request succeeded. A 512-byte read
  // that fails with 512 still remaining leaves them alone, and so does a successful request for 0
  // bytes; a read that moves 100 bytes before an error counts.
  if (uio->remaining != resid || (error == 0 && resid != 0)) {
    if (writing) {
      timespec_now(&dev->si_ctime);
      dev->si_mtime = dev->si_ctime;
    } else {
      timespec_now(&dev->si_atime);
    }
  }
  dev_relthread(dev);
  if ((flags & FOF_OFFSET) == 0) fp->f_pos = uio->offset;
  fp->f_nextpos = uio->offset;
  return error;
}

int devfs_read_f(struct file *fp, struct uio *uio, struct ucred *, int flags, struct thread *) {
  return devfs_rw(fp, uio, flags, 0,
                  [](struct cdevsw *dsw, struct cdev *dev, struct uio *u, int ioflag) {
                    return dsw->d_read(dev, u, ioflag);
                  },
                  false);
}

int devfs_write_f(struct file *fp, struct uio *uio, struct ucred *, int flags, struct thread *) {
  return devfs_rw(fp, uio, flags, O_FSYNC,
                  [](struct cdevsw *dsw, struct cdev *dev, struct uio *u, int ioflag) {
                    return dsw->d_write(dev, u, ioflag);
                  },
                  true);
}

// Makes the file's vnode the session's controlling terminal.
void set_ctty(struct file *fp, struct thread *td) {
  struct vnode *vp = fp->f_vp;
  struct vnode *old = nullptr;
  sx_slock(&proctree_lock);
  struct session *sp = td->td_proc->p_session;
  mtx_lock(&Giant);
  if (sp != nullptr && sp->s_ttyvp != vp) {
    // The session gets its own reference before the pointer is published, which is one of the two
    // that devfs_close counts. If the terminal is already this vnode, nothing changes and no extra
    // reference is taken.
    vref(vp);
    SESS_LOCK(sp);
    old = sp->s_ttyvp;
    sp->s_ttyvp = vp;
    SESS_UNLOCK(sp);
  }
  mtx_unlock(&Giant);
  sx_sunlock(&proctree_lock);
  // The previous terminal's reference is dropped only after the locks are released, since vrele
  // may sleep.
  if (old != nullptr) vrele(old);
}

int devfs_ioctl_f(struct file *fp, u_long com, void *data, struct ucred *, struct thread *td) {
  struct cdev *dev;
  struct cdevsw *dsw;
  int error = devfs_fp_check(fp, &dev, &dsw);
  if (error != 0) return error;
  // This command and the next are answered here from the driver's flags and the device's name; the
  // driver is not called.
  if (com == FIODTYPE) {
    *static_cast<int *>(data) = static_cast<int>(dsw->d_flags) & kDeviceTypeMask;
    dev_relthread(dev);
    return 0;
  }
  if (com == FIODGNAME) {
    struct name_arg {
      int32_t len;
      uint32_t buf;  // user address
    };
    auto *fgn = static_cast<name_arg *>(data);
    const char *p = devtoname(dev);
    // The terminating zero is part of the length: "ttyv0" needs a buffer of at least 6 bytes, and
    // a shorter one gets EINVAL with nothing copied.
    int i = static_cast<int>(strlen(p)) + 1;
    error = i > fgn->len ? EINVAL : copyout(p, reinterpret_cast<void *>(uintptr_t(fgn->buf)), i);
    dev_relthread(dev);
    return error;
  }
  error = driver_call(dsw, [&] { return dsw->d_ioctl(dev, com, static_cast<caddr_t>(data), static_cast<int>(fp->f_mode), td); });
  dev_relthread(dev);
  // The driver's private value must not reach user space, where an unknown command is reported as
  // ENOTTY.
  if (error == kNotHandled) error = ENOTTY;
  // The session is changed only after the driver has accepted the request, so a refusal leaves the
  // old controlling terminal in place.
  if (error == 0 && com == TIOCSCTTY && td != nullptr && td->td_proc != nullptr) set_ctty(fp, td);
  return error;
}

int devfs_poll_f(struct file *fp, int events, struct ucred *, struct thread *td) {
  struct cdev *dev;
  struct cdevsw *dsw;
  int error = devfs_fp_check(fp, &dev, &dsw);
  if (error != 0) return error;
  error = driver_call(dsw, [&] { return dsw->d_poll(dev, events, td); });
  dev_relthread(dev);
  return error;
}

int devfs_kqfilter_f(struct file *fp, struct knote *kn) {
  struct cdev *dev;
  struct cdevsw *dsw;
  int error = devfs_fp_check(fp, &dev, &dsw);
  if (error != 0) return error;
  // The driver reference covers only the attaching call; it is not kept for the life of the knote.
  error = driver_call(dsw, [&] { return dsw->d_kqfilter(dev, kn); });
  dev_relthread(dev);
  return error;
}

int devfs_stat_f(struct file *fp, struct stat *sb, struct ucred *cred, struct thread *td) {
  // The file still has its vnode, so stat and close go through the ordinary vnode file operations
  // and reach devfs_getattr and devfs_close from there.
  return vnops.fo_stat(fp, sb, cred, td);
}

int devfs_close_f(struct file *fp, struct thread *td) { return vnops.fo_close(fp, td); }

}  // namespace

const struct fileops devfs_ops_f = {
    .fo_read = devfs_read_f,
    .fo_write = devfs_write_f,
    .fo_ioctl = devfs_ioctl_f,
    .fo_poll = devfs_poll_f,
    .fo_kqfilter = devfs_kqfilter_f,
    .fo_stat = devfs_stat_f,
    .fo_close = devfs_close_f,
    .fo_flags = FOF_PASSABLE | FOF_SEEKABLE,
};
