// The null layer's mounts: a directory tree found by its path ("target")
// mounted again, with statistics and file handles taken from the lower file
// system.

#include "fs/nullfs/null.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Mounting resolves "target" to a locked lower vnode, wraps it in an alias that becomes the
// mount's root, and records the lower mount and that root in a null_mount hung on mnt_data. Later
// quota, statistics, inode-number and file-handle requests find the lower mount through that
// record, and a vnode that comes back is wrapped by null_nodeget() before the caller sees it.
// Unmounting flushes the aliases first and frees the record last.
MALLOC_DEFINE(M_NULLFSMNT, "NULLFS mount", "NULLFS mount structure");

namespace {

constexpr int kCmountRecordSize = 112;  // a path pointer, then the export record

bool is_alias(struct vnode *vp) { return vp != nullptr && vp->v_op == &null_vnodeops; }

// An update can only set exports: a missing "export" option or zero ex_flags gives EOPNOTSUPP, so
// other changes to a live null mount are refused.
int nullfs_update(struct mount *mp) {
  struct export_args exp;
  if (vfs_copyopt(mp->mnt_optnew, "export", &exp, sizeof exp) != 0 || exp.ex_flags == 0) return EOPNOTSUPP;
  struct null_mount *xmp = MOUNTTONULLMOUNT(mp);
  struct vfsops *lower = xmp->nullm_vfs->mnt_op;
  // Exported files are named by handles, and handles here are the lower file system's own, so a
  // lower layer with just the standard stubs cannot be exported.
  if (lower->vfs_fhtovp == vfs_stdfhtovp || lower->vfs_vptofh == vfs_stdvptofh) return EOPNOTSUPP;
  return vfs_export(mp, &exp);
}

int nullfs_mount(struct mount *mp, struct thread *td) {
  if (mp->mnt_flag & MF_ROOTFS) return EOPNOTSUPP;
  if (mp->mnt_flag & MF_UPDATE) return nullfs_update(mp);
  char *target;
  int len;
  // The option must be a non-empty buffer ending in NUL, because namei() and vfs_mountedfrom()
  // read it as a C string.
  if (vfs_getopt(mp->mnt_optnew, "target", reinterpret_cast<void **>(&target), &len) != 0 || len <= 0 ||
      target[len - 1] != '\0')
    return EINVAL;

  // A covered null alias shares its lower vnode's lock, which the lookup
  // of the target may need.
  struct vnode *covered = mp->mnt_vnodecovered;
  bool relock = false;
  if (is_alias(covered) && VOP_ISLOCKED(covered, td) != 0) {
    (void)VOP_UNLOCK(covered, 0, td);
    relock = true;
  }
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, SEG_SYS, target, td);
  int error = namei(&nd);
  // This runs before the error check so that a failed lookup also gets the lock back. If the
  // target is the covered alias's own lower vnode, the lookup already holds the shared lock, and
  // VOP_ISLOCKED() keeps us from taking it a second time.
  if (relock && VOP_ISLOCKED(covered, td) == 0) (void)vn_lock(covered, LK_EXCLUSIVE | LK_RETRY, td);
  if (error != 0) return error;
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *lowerrootvp = nd.ni_vp;

  // Mounting a directory over its own alias would stack the layer on itself, with both sides
  // depending on one lock.
  if (is_alias(covered) && NULLVPTOLOWERVP(covered) == lowerrootvp) {
    vput(lowerrootvp);
    return EDEADLK;
  }

  auto *xmp = static_cast<struct null_mount *>(malloc(sizeof(struct null_mount), M_NULLFSMNT, M_WAITOK | M_ZERO));
  xmp->nullm_vfs = lowerrootvp->v_mount;
  struct vnode *vp;
  // The root alias takes the lookup's reference.
  error = null_nodeget(mp, lowerrootvp, &vp);
  if (error != 0) {
    vput(lowerrootvp);
    free(xmp, M_NULLFSMNT);
    return error;
  }
  vp->v_vflag |= VV_ROOT;
  // The mount keeps this reference to the root alias until nullfs_unmount(); only the lock is
  // dropped below.
  xmp->nullm_rootvp = vp;
  (void)VOP_UNLOCK(vp, 0, td);

  MNT_ILOCK(mp);
  // Locality and MPSAFE hold for the null mount only if they hold for the lower one, since the
  // lower file system does the real work.
  if (xmp->nullm_vfs->mnt_flag & MF_LOCAL) mp->mnt_flag |= MF_LOCAL;
  if (xmp->nullm_vfs->mnt_kern_flag & MK_MPSAFE) mp->mnt_kern_flag |= MK_MPSAFE;
  MNT_IUNLOCK(mp);
  mp->mnt_data = xmp;
  vfs_getnewfsid(mp);
  vfs_mountedfrom(mp, target);
  return 0;
}

int nullfs_cmount(struct mntarg *ma, void *data, int flags, struct thread *) {
  if (data == nullptr) return EINVAL;
  uint8_t rec[kCmountRecordSize];
  int error = copyin(data, rec, sizeof rec);
  if (error != 0) return error;
  // The export record follows a 4-byte path pointer, so it starts at byte 4 of 112 and takes the
  // remaining 108.
  ma = mount_arg(ma, "export", rec + sizeof(uint32_t), sizeof(struct export_args));
  return kernel_mount(ma, static_cast<uint32_t>(flags));
}
static_assert(kCmountRecordSize == sizeof(uint32_t) + sizeof(struct export_args));

int nullfs_unmount(struct mount *mp, int mntflags, struct thread *td) {
  // The 1 is the root reference held since the mount, which vflush() allows for and drops. If
  // other vnodes are busy and MF_FORCE is not set, the error leaves the mount intact.
  int error = vflush(mp, 1, (mntflags & MF_FORCE) ? FLUSH_FORCE : 0, td);
  if (error != 0) return error;
  void *data = mp->mnt_data;
  // This comes after the flush because nullfs_root() reads the record through mnt_data.
  mp->mnt_data = nullptr;
  free(data, M_NULLFSMNT);
  return 0;
}

int nullfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td) {
  struct vnode *vp = MOUNTTONULLMOUNT(mp)->nullm_rootvp;
  // The reference is taken before the lock, which may sleep, so the root cannot go away meanwhile.
  vref(vp);
  (void)vn_lock(vp, flags | LK_RETRY, td);
  *vpp = vp;
  return 0;
}

int nullfs_quotactl(struct mount *mp, int cmd, uid_t uid, void *arg, struct thread *td) {
  return VFS_QUOTACTL(MOUNTTONULLMOUNT(mp)->nullm_vfs, cmd, uid, arg, td);
}

int nullfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td) {
  // A local buffer keeps the lower mount's identity, such as its fsid and mount names, out of the
  // caller's record; only type, flags, sizes and counts are copied, and nothing is copied on
  // failure.
  struct statfs mstat = {};
  int error = __vfs_statfs(MOUNTTONULLMOUNT(mp)->nullm_vfs, &mstat, td);
  if (error != 0) return error;
  sbp->f_type = mstat.f_type;
  sbp->f_flags = mstat.f_flags;
  sbp->f_bsize = mstat.f_bsize;
  sbp->f_iosize = mstat.f_iosize;
  sbp->f_blocks = mstat.f_blocks;
  sbp->f_bfree = mstat.f_bfree;
  sbp->f_bavail = mstat.f_bavail;
  sbp->f_files = mstat.f_files;
  sbp->f_ffree = mstat.f_ffree;
  return 0;
}

int nullfs_sync(struct mount *, int, struct thread *) { return 0; }

int nullfs_vget(struct mount *mp, ino_t ino, int flags, struct vnode **vpp) {
  int error = VFS_VGET(MOUNTTONULLMOUNT(mp)->nullm_vfs, ino, flags, vpp);
  if (error != 0) return error;
  // The lower vnode is passed by value and the same slot then receives its alias.
  return null_nodeget(mp, *vpp, vpp);
}

int nullfs_fhtovp(struct mount *mp, struct fid *fidp, struct vnode **vpp) {
  int error = VFS_FHTOVP(MOUNTTONULLMOUNT(mp)->nullm_vfs, fidp, vpp);
  if (error != 0) return error;
  return null_nodeget(mp, *vpp, vpp);
}

// The handle carries no trace of the null layer, which is why nullfs_fhtovp() can give it to the
// lower mount unchanged.
int nullfs_vptofh(struct vnode *vp, struct fid *fhp) {
  struct vnode *lvp = NULLVPTOLOWERVP(vp);
  return VFS_VPTOFH(lvp->v_mount, lvp, fhp);
}

int nullfs_extattrctl(struct mount *mp, int cmd, struct vnode *filename_vp, int ns, const char *name,
                      struct thread *td) {
  struct mount *lower = MOUNTTONULLMOUNT(mp)->nullm_vfs;
  return lower->mnt_op->vfs_extattrctl(lower, cmd, filename_vp, ns, name, td);
}

struct vfsops null_vfsops = {
    .vfs_mount = nullfs_mount,
    .vfs_cmount = nullfs_cmount,
    .vfs_unmount = nullfs_unmount,
    .vfs_root = nullfs_root,
    .vfs_quotactl = nullfs_quotactl,
    .vfs_statfs = nullfs_statfs,
    .vfs_sync = nullfs_sync,
    .vfs_vget = nullfs_vget,
    .vfs_fhtovp = nullfs_fhtovp,
    .vfs_checkexp = nullptr,
    .vfs_vptofh = nullfs_vptofh,
    .vfs_init = nullfs_init,
    .vfs_uninit = nullfs_uninit,
    .vfs_extattrctl = nullfs_extattrctl,
};

}  // namespace

struct vfsconf null_vfsconf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "nullfs",
    .vfc_vfsops = &null_vfsops,
    .vfc_typenum = -1,
    .vfc_flags = VFC_LOOPBACK,
};

namespace {
moduledata_t nullfs_mod = {"nullfs", vfs_modevent, &null_vfsconf};
}  // namespace
DECLARE_MODULE(nullfs, nullfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
