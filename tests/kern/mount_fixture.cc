/*
 * Small in-memory file systems are plugged into the kernel's mount code here, and tests steer them
 * through the running fixture. Mount, unmount and sync calls reach that fixture through
 * `MountFixture::current`, so it must be set before the first mount and stay set until the last
 * unmount. Each mount hangs a `stand_mount` off `mnt_data`, and the vnode operations find their
 * tree there. The tree holds one reference on its root and one on each child, and unmounting gives
 * them back.
 */
#include "mount_fixture.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

MountFixture *MountFixture::current;

extern "C" void syncer_wheel_init(void *);

namespace {

// ---- the stand-in file systems: a root directory with named children ------

struct stand_mount {
  // Holds one reference, which vflush gives back at unmount; null once the root vnode has been
  // reclaimed.
  struct vnode *root = nullptr;
  std::map<std::string, struct vnode *> children;  // each holds one reference
};

std::map<const struct vfsconf *, bool> with_dev;  // types whose mounts have "dev"
// The mount code keeps pointers to registered types and nothing here unregisters them, so each one
// is allocated on its own and outlives the test that asked for it.
std::deque<std::unique_ptr<struct vfsconf>> extra_types;

stand_mount *sm_of(struct mount *mp) { return static_cast<stand_mount *>(mp->mnt_data); }

struct vnode *new_node(struct mount *mp, enum vtype type);

// Only the root has children, so any name but "." misses in every other directory. A hit comes
// back referenced and locked as `cn_lkflags` asks.
int stand_lookup(struct vop_lookup_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  std::string name(cnp->cn_nameptr, cnp->cn_namelen);
  bool last = (cnp->cn_flags & CN_IS_LAST) != 0;
  if (name == ".") {
    vref(dvp);
    *ap->a_vpp = dvp;
    return 0;
  }
  stand_mount *sm = sm_of(dvp->v_mount);
  auto it = dvp == sm->root ? sm->children.find(name) : sm->children.end();
  if (it == sm->children.end()) {
    // A missing last component is no error for an operation about to create it: EJUSTRETURN tells
    // the caller to go on, and CN_SAVE_NAME keeps the name buffer for that later step.
    if (last && (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME)) {
      cnp->cn_flags |= CN_SAVE_NAME;
      return EJUSTRETURN;
    }
    return ENOENT;
  }
  if (last && cnp->cn_nameiop == DELETE) cnp->cn_flags |= CN_SAVE_NAME;
  if (int error = vget(it->second, cnp->cn_lkflags | LK_RETRY, cnp->cn_thread); error != 0) return error;
  *ap->a_vpp = it->second;
  return 0;
}

int stand_symlink(struct vop_symlink_args *ap) {
  struct vnode *vp = new_node(ap->a_dvp->v_mount, VLNK);
  sm_of(vp->v_mount)->children[std::string(ap->a_cnp->cn_nameptr, ap->a_cnp->cn_namelen)] = vp;
  // The reference from new_node stays with the children map; this second one is the caller's.
  vref(vp);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, ap->a_cnp->cn_thread);
  *ap->a_vpp = vp;
  return 0;
}

int stand_remove(struct vop_remove_args *ap) {
  auto &kids = sm_of(ap->a_vp->v_mount)->children;
  // The entry is found by vnode, not by name, and leaves the map before its reference is dropped,
  // so the map never points at a vnode it no longer holds.
  for (auto it = kids.begin(); it != kids.end(); ++it) {
    if (it->second != ap->a_vp) continue;
    kids.erase(it);
    vrele(ap->a_vp);
    return 0;
  }
  return ENOENT;
}

int stand_getattr(struct vop_getattr_args *ap) {
  vattr_null(ap->a_vap);
  ap->a_vap->va_type = ap->a_vp->v_type;
  ap->a_vap->va_mode = 0755;
  ap->a_vap->va_uid = 0;
  ap->a_vap->va_fsid = ap->a_vp->v_mount->mnt_stat.f_fsid.val[0];
  return 0;
}

int stand_access(struct vop_access_args *) { return 0; }

// Clears whatever the tree still has pointing at the dying vnode. The tree can be gone already,
// hence the checks for a null mount and null `mnt_data`.
int stand_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (stand_mount *sm = vp->v_mount != nullptr ? sm_of(vp->v_mount) : nullptr; sm != nullptr) {
    if (sm->root == vp) sm->root = nullptr;
    for (auto it = sm->children.begin(); it != sm->children.end(); ++it)
      if (it->second == vp) {
        sm->children.erase(it);
        break;
      }
  }
  vp->v_data = nullptr;
  return 0;
}

const struct vop_vector stand_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = stand_lookup,
    .vop_access = stand_access,
    .vop_getattr = stand_getattr,
    .vop_remove = stand_remove,
    .vop_symlink = stand_symlink,
    .vop_reclaim = stand_reclaim,
};

// The new vnode is unlocked, and its one reference passes to the caller, which stores it in the
// tree.
struct vnode *new_node(struct mount *mp, enum vtype type) {
  struct vnode *vp;
  (void)getnewvnode("standfs", mp, &stand_vnodeops, &vp);
  vp->v_type = type;
  return vp;
}

// Records the call, runs the hook, and only then decides the result. A refused "from" yields ENXIO
// without using up an entry of `mount_errors`. With `mount_errors` = {EIO, 0} the first accepted
// call fails, the second mounts, and so do later ones, the list being empty.
int stand_mount_op(struct mount *mp, struct thread *td) {
  MountFixture *t = MountFixture::current;
  t->flags_seen.push_back(mp->mnt_flag);
  t->types_seen.push_back(mp->mnt_vfc->vfc_name);
  // The hook is taken out of the fixture before it runs, so a mount made from inside it does not
  // run it again.
  if (auto hook = std::move(t->during_mount); hook) {
    t->during_mount = nullptr;
    hook();
  }
  int error = 0, noopt;
  if (const char *from = mp->mnt_optnew != nullptr ? vfs_getopts(mp->mnt_optnew, "from", &noopt) : nullptr;
      from != nullptr) {
    std::string said = std::string(mp->mnt_vfc->vfc_name) + ":" + from;
    t->froms_seen.push_back(said);
    if (t->judge_from && std::find(t->accept.begin(), t->accept.end(), said) == t->accept.end()) error = ENXIO;
  }
  if (error == 0 && !t->mount_errors.empty()) {
    error = t->mount_errors.front();
    t->mount_errors.erase(t->mount_errors.begin());
  }
  if (error != 0 || mp->mnt_data != nullptr) return error;  // an update keeps its tree
  auto *sm = new stand_mount;
  mp->mnt_data = sm;
  sm->root = new_node(mp, VDIR);  // the mount's reference
  sm->root->v_vflag |= VV_ROOT;
  // For a type never given to stand_in, such as standfs itself, the lookup adds a false entry, so
  // no "dev" is made.
  if (with_dev[mp->mnt_vfc]) sm->children["dev"] = new_node(mp, VDIR);
  vfs_getnewfsid(mp);
  return 0;
}

int stand_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td) {
  struct vnode *vp = sm_of(mp)->root;
  if (vp == nullptr) return ENOENT;
  if (int error = vget(vp, flags | LK_RETRY, td); error != 0) return error;
  *vpp = vp;
  return 0;
}

int stand_sync(struct mount *, int, struct thread *) { return MountFixture::current->sync_error; }

int stand_statfs(struct mount *, struct statfs *sbp, struct thread *) {
  sbp->f_bsize = 512;
  return 0;
}

// A steered error returns before anything is touched, leaving the mount whole for another try; the
// call is counted all the same.
int stand_unmount(struct mount *mp, int flags, struct thread *td) {
  MountFixture *t = MountFixture::current;
  t->unmount_calls++;
  if (t->unmount_error != 0) return t->unmount_error;
  stand_mount *sm = sm_of(mp);
  // The children are moved out first because vrele may reclaim a vnode, and stand_reclaim erases
  // from `sm->children`; this loop must not walk the map being changed.
  auto kids = std::move(sm->children);
  sm->children.clear();
  for (auto &[name, vp] : kids) vrele(vp);
  // The 1 is the mount's own root reference, which vflush allows for and releases. The tree is
  // freed only afterwards, since stand_reclaim still reads it through `mnt_data`.
  int error = vflush(mp, 1, (flags & MF_FORCE) ? FLUSH_FORCE : 0, td);
  if (error != 0) return error;
  delete sm;
  mp->mnt_data = nullptr;
  return 0;
}

struct vfsops stand_ops = {
    .vfs_mount = stand_mount_op,
    .vfs_unmount = stand_unmount,
    .vfs_root = stand_root,
    .vfs_statfs = stand_statfs,
    .vfs_sync = stand_sync,
};

}  // namespace

struct vfsconf MountFixture::standfs_conf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "standfs",
    .vfc_vfsops = &stand_ops,
};

void MountFixture::SetUp() {
  NameiTest::SetUp();
  current = this;
  // Registration outlasts a single test, so it is done once per process; a failure is remembered
  // and fails each later test as well.
  static bool once = [] {
    syncer_wheel_init(nullptr);
    return vfs_register(&standfs_conf) == 0;
  }();
  ASSERT_TRUE(once);
  usermount = 0;
}

void MountFixture::TearDown() {
  // Must come first: stand_unmount reads `current`, and the covered directories belong to the file
  // system that the base class tears down.
  unmount_all();
  current = nullptr;
  NameiTest::TearDown();
}

// Asking again for a known name returns the same record, but `dev` then applies to later mounts of
// that type.
struct vfsconf *MountFixture::stand_in(const char *name, bool dev) {
  for (auto &c : extra_types)
    if (strcmp(c->vfc_name, name) == 0) {
      with_dev[c.get()] = dev;
      return c.get();
    }
  auto conf = std::make_unique<struct vfsconf>();
  conf->vfc_version = VFS_VERSION;
  strlcpy(conf->vfc_name, name, sizeof conf->vfc_name);
  conf->vfc_vfsops = &stand_ops;
  EXPECT_EQ(vfs_register(conf.get()), 0);
  with_dev[conf.get()] = dev;
  extra_types.push_back(std::move(conf));
  return extra_types.back().get();
}

struct vnode *MountFixture::dir(const std::string &path, uint32_t uid) {
  // Drops the leading slash, as the node helpers take paths relative to the root: "/a/b" becomes
  // "a/b".
  uint32_t ino = mkdir(path.substr(1));
  fs->nodes[ino].uid = uid;
  struct vnode *vp = vnode(ino);
  vrele(vp);  // the test file system keeps its vnodes until it goes
  return vp;
}

int MountFixture::vmount(const char *path, std::vector<std::pair<const char *, const char *>> opts,
                         uint32_t flags, const char *type) {
  struct mntarg *ma = mount_arg(nullptr, "fstype", type, -1);
  ma = mount_arg(ma, "fspath", path, -1);
  // A length of -1 has mount_arg measure the string; a null value has nothing to measure and
  // passes 0.
  for (auto &[name, value] : opts) ma = mount_arg(ma, name, value, value != nullptr ? -1 : 0);
  return kernel_mount(ma, flags);
}

struct vnode *MountFixture::root_of(struct mount *mp) { return sm_of(mp)->root; }

void MountFixture::unmount_all() {
  // Steered errors left by the test would make the unmounts below fail.
  sync_error = unmount_error = 0;
  for (;;) {
    struct mount *found = nullptr;
    {
      // The list mutex covers only the search and is released before dounmount, which can sleep.
      // Each round searches again from the tail, because the unmount changed the list.
      mtx_guard g(&mountlist_mtx);
      for (struct mount *mp = mountlist.last(); mp != nullptr; mp = mount_list::prev(mp))
        if (mp->mnt_op == &stand_ops) {
          found = mp;
          break;
        }
    }
    if (found == nullptr) return;
    vfs_ref(found);
    mtx_lock(&Giant);
    int error = dounmount(found, MF_FORCE, curthread);
    mtx_unlock(&Giant);
    // Returns on failure; otherwise the same mount would be found again without end.
    ASSERT_EQ(error, 0) << "cannot unmount " << found->mnt_stat.f_mntonname;
  }
}
