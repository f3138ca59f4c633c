#include "mount_fixture.h"

#include <cstring>

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

MountFixture *MountFixture::current;

extern "C" void syncer_wheel_init(void *);
void filelistinit(void *);

namespace {

// ---- standfs: one root directory per mount ---------------------------------

int standfs_getattr(struct vop_getattr_args *ap) {
  vattr_null(ap->a_vap);
  ap->a_vap->va_type = ap->a_vp->v_type;
  ap->a_vap->va_fsid = ap->a_vp->v_mount->mnt_stat.f_fsid.val[0];
  return 0;
}

int standfs_reclaim(struct vop_reclaim_args *ap) {
  struct mount *mp = ap->a_vp->v_mount;
  if (mp != nullptr && mp->mnt_data == ap->a_vp) mp->mnt_data = nullptr;
  ap->a_vp->v_data = nullptr;
  return 0;
}

const struct vop_vector standfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_getattr = standfs_getattr,
    .vop_reclaim = standfs_reclaim,
};

int standfs_mount(struct mount *mp, struct thread *td) {
  MountFixture *t = MountFixture::current;
  t->flags_seen.push_back(mp->mnt_flag);
  if (auto hook = std::move(t->during_mount); hook) {
    t->during_mount = nullptr;
    hook();
  }
  int error = 0;
  if (!t->mount_errors.empty()) {
    error = t->mount_errors.front();
    t->mount_errors.erase(t->mount_errors.begin());
  }
  if (error != 0 || mp->mnt_data != nullptr) return error;  // an update keeps its root
  struct vnode *vp;
  (void)getnewvnode("standfs", mp, &standfs_vnodeops, &vp);
  vp->v_type = VDIR;
  vp->v_vflag |= VV_ROOT;
  mp->mnt_data = vp;  // the mount's reference
  vfs_getnewfsid(mp);
  return 0;
}

int standfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td) {
  auto *vp = static_cast<struct vnode *>(mp->mnt_data);
  if (vp == nullptr) return ENOENT;
  if (int error = vget(vp, flags | LK_RETRY, td); error != 0) return error;
  *vpp = vp;
  return 0;
}

int standfs_sync(struct mount *, int, struct thread *) { return MountFixture::current->sync_error; }

int standfs_statfs(struct mount *, struct statfs *sbp, struct thread *) {
  sbp->f_bsize = 512;
  return 0;
}

int standfs_unmount(struct mount *mp, int flags, struct thread *td) {
  MountFixture *t = MountFixture::current;
  t->unmount_calls++;
  if (t->unmount_error != 0) return t->unmount_error;
  return vflush(mp, 1, (flags & MF_FORCE) ? FLUSH_FORCE : 0, td);
}

struct vfsops standfs_ops = {
    .vfs_mount = standfs_mount,
    .vfs_unmount = standfs_unmount,
    .vfs_root = standfs_root,
    .vfs_statfs = standfs_statfs,
    .vfs_sync = standfs_sync,
};

}  // namespace

struct vfsconf MountFixture::standfs_conf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "standfs",
    .vfc_vfsops = &standfs_ops,
};

// The mount code's lookup, over the paths the test named: it enters a file
// system mounted on the directory, as path lookup does.
int vfs_mount_lookup(struct thread *td, const char *path, struct vnode **vpp) {
  MountFixture *t = MountFixture::current;
  if (t == nullptr) return ENOENT;
  auto it = t->paths.find(path);
  if (it == t->paths.end()) return ENOENT;
  struct vnode *vp = it->second;
  if (struct mount *mp = vp->v_type == VDIR ? vp->v_mountedhere : nullptr; mp != nullptr)
    return VFS_ROOT(mp, LK_EXCLUSIVE, vpp, td);
  vref(vp);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  *vpp = vp;
  return 0;
}

void MountFixture::SetUp() {
  VfsFsTest::SetUp();
  current = this;
  static bool once = [] {
    syncer_wheel_init(nullptr);
    return vfs_register(&standfs_conf) == 0;
  }();
  ASSERT_TRUE(once);
  main_.p.p_fd = fdinit(nullptr);
  main_.p.p_leader = &main_.p;
  allproc_interim = &main_.p;
  usermount = 0;
}

void MountFixture::TearDown() {
  unmount_all();
  allproc_interim = nullptr;
  if (main_.p.p_fd != nullptr) fdfree(&main_.td);
  current = nullptr;
  VfsFsTest::TearDown();
}

struct vnode *MountFixture::dir(const std::string &path, uint32_t uid) {
  uint32_t ino = testfs_mknode(fs, 1, nullptr, VDIR);
  fs->nodes[ino].uid = uid;
  struct vnode *vp = nullptr;
  EXPECT_EQ(testfs_vget(fs, ino, 0, &vp), 0);
  paths[path] = vp;  // the test file system keeps this reference until it goes
  return vp;
}

int MountFixture::vmount(const char *path, std::vector<std::pair<const char *, const char *>> opts,
                         uint32_t flags, const char *type) {
  struct mntarg *ma = mount_arg(nullptr, "fstype", type, -1);
  ma = mount_arg(ma, "fspath", path, -1);
  for (auto &[name, value] : opts) ma = mount_arg(ma, name, value, value != nullptr ? -1 : 0);
  return kernel_mount(ma, flags);
}

struct vnode *MountFixture::root_of(struct mount *mp) { return static_cast<struct vnode *>(mp->mnt_data); }

void MountFixture::unmount_all() {
  sync_error = unmount_error = 0;
  for (;;) {
    struct mount *found = nullptr;
    {
      mtx_guard g(&mountlist_mtx);
      for (struct mount *mp = mountlist.last(); mp != nullptr; mp = mount_list::prev(mp))
        if (mp->mnt_vfc == &standfs_conf) {
          found = mp;
          break;
        }
    }
    if (found == nullptr) return;
    vfs_ref(found);
    mtx_lock(&Giant);
    int error = dounmount(found, MF_FORCE, curthread);
    mtx_unlock(&Giant);
    ASSERT_EQ(error, 0) << "cannot unmount " << found->mnt_stat.f_mntonname;
  }
}
