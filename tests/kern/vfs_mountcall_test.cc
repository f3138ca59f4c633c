// Mounting and unmounting through the calls and their workers: the option
// translation, the flags every mount gets, the read-only retry, the checks
// of the request and of the caller, updates, and unmounting by name and by
// file-system id, busy and forced, alone and two at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mount_fixture.h"
#include "sys/namei.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "user_memory.h"

namespace {

class MountCalls : public MountFixture {
 protected:
  // Leaves nothing behind: no record, no mark, no extra reference.
  void expect_untouched(struct vnode *dvp, int usecount) {
    EXPECT_EQ(dvp->v_mountedhere, nullptr);
    EXPECT_EQ(dvp->v_iflag & VI_MOUNT, 0u);
    EXPECT_EQ(dvp->v_usecount, usecount);
    EXPECT_EQ(standfs_conf.vfc_refcount, 0);
  }
};

using Opts = std::vector<std::pair<const char *, const char *>>;

TEST_F(MountCalls, FlagOptionsAreTranslatedInTheirOrderAndAccessTimesAreNeverKept) {
  struct Case {
    const char *what;
    Opts opts;
    uint32_t set, clear;
  } cases[] = {
      {"nothing", {}, 0, MF_READ_ONLY},
      {"ro without value", {{"ro", nullptr}}, MF_READ_ONLY, 0},
      {"rdonly", {{"rdonly", nullptr}}, MF_READ_ONLY, 0},
      {"ro then rw", {{"ro", nullptr}, {"rw", nullptr}}, 0, MF_READ_ONLY},
      {"rw then ro", {{"rw", nullptr}, {"ro", nullptr}}, 0, MF_READ_ONLY},
      {"nosuid, noexec", {{"nosuid", nullptr}, {"noexec", nullptr}}, MF_NO_SUID | MF_NO_EXEC, 0},
      {"async then noasync", {{"async", nullptr}, {"noasync", nullptr}}, 0, MF_ASYNC},
      {"sync, union, nosymfollow", {{"sync", nullptr}, {"union", nullptr}, {"nosymfollow", nullptr}},
       MF_SYNCHRONOUS | MF_UNION | MF_NO_SYMFOLLOW, 0},
      {"noclusterr, noclusterw", {{"noclusterr", nullptr}, {"noclusterw", nullptr}},
       MF_NO_CLUSTER_READ | MF_NO_CLUSTER_WRITE, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct vnode *dvp = dir("/mnt");
    flags_seen.clear();
    ASSERT_EQ(vmount("/mnt", c.opts), 0);
    struct mount *mp = mounted_on(dvp);
    ASSERT_NE(mp, nullptr);
    ASSERT_EQ(flags_seen.size(), 1u);
    for (uint32_t f : {flags_seen[0], mp->mnt_flag}) {
      EXPECT_EQ(f & c.set, c.set);
      EXPECT_EQ(f & c.clear, 0u);
      EXPECT_NE(f & MF_NO_ATIME, 0u);
      EXPECT_EQ(f & (MF_UPDATE | MF_FORCE), 0u);
    }
    // A writable mount has a syncer vnode; a read-only one none.
    EXPECT_EQ(mp->mnt_syncer != nullptr, (mp->mnt_flag & MF_READ_ONLY) == 0);
    EXPECT_STREQ(mp->mnt_stat.f_mntonname, "/mnt");
    EXPECT_EQ(mp->mnt_stat.f_bsize, 512u);  // the statistics were refreshed
    void *buf;
    int len;
    EXPECT_EQ(vfs_getopt(mp->mnt_opt, "fspath", &buf, &len), 0);  // the options stay with the mount
    EXPECT_EQ(lockstatus(&mp->mnt_lock, nullptr), 0);              // no longer busy
    unmount_all();
    EXPECT_EQ(dvp->v_mountedhere, nullptr);
  }
}

TEST_F(MountCalls, ReadOnlyMediaAreRetriedReadOnlyOnce) {
  struct vnode *dvp = dir("/mnt");
  mount_errors = {EROFS, 0};
  ASSERT_EQ(vmount("/mnt"), 0);
  ASSERT_EQ(flags_seen.size(), 2u);
  EXPECT_EQ(flags_seen[0] & MF_READ_ONLY, 0u);
  EXPECT_NE(flags_seen[1] & MF_READ_ONLY, 0u);
  ASSERT_NE(mounted_on(dvp), nullptr);
  EXPECT_NE(mounted_on(dvp)->mnt_flag & MF_READ_ONLY, 0u);
  EXPECT_EQ(mounted_on(dvp)->mnt_syncer, nullptr);
  unmount_all();

  int use = dvp->v_usecount;
  flags_seen.clear();
  mount_errors = {EROFS, EIO};  // the second answer counts
  EXPECT_EQ(vmount("/mnt"), EIO);
  EXPECT_EQ(flags_seen.size(), 2u);
  expect_untouched(dvp, use);

  flags_seen.clear();
  mount_errors = {EROFS};  // already read-only: no retry
  EXPECT_EQ(vmount("/mnt", {{"ro", nullptr}}), EROFS);
  EXPECT_EQ(flags_seen.size(), 1u);
  expect_untouched(dvp, use);
}

TEST_F(MountCalls, BadRequestsLeaveNothingBehind) {
  struct vnode *dvp = dir("/mnt");
  struct vnode *file = vnode(mkfile("file"));
  int use = dvp->v_usecount;
  std::string type13 = "abcdefghijklm", type14 = "abcdefghijklmn";
  std::string path86 = "/" + std::string(85, 'q');
  struct Case {
    const char *what;
    struct mntarg *ma;
    int error;
  } cases[] = {
      {"no fstype", mount_arg(nullptr, "fspath", "/mnt", -1), EINVAL},
      {"fstype without value", mount_arg(mount_arg(nullptr, "fstype", nullptr, 0), "fspath", "/mnt", -1), EINVAL},
      {"unterminated fspath", mount_arg(mount_arg(nullptr, "fstype", "standfs", -1), "fspath", "/mnt", 4), EINVAL},
      {"14-character type", mount_arg(mount_arg(nullptr, "fstype", type14.c_str(), -1), "fspath", "/mnt", -1),
       ENAMETOOLONG},
      {"unregistered type", mount_arg(mount_arg(nullptr, "fstype", type13.c_str(), -1), "fspath", "/mnt", -1),
       ENODEV},
      {"86-character path", mount_arg(mount_arg(nullptr, "fstype", "standfs", -1), "fspath", path86.c_str(), -1),
       ENAMETOOLONG},
      {"no such directory", mount_arg(mount_arg(nullptr, "fstype", "standfs", -1), "fspath", "/none", -1), ENOENT},
      {"not a directory", mount_arg(mount_arg(nullptr, "fstype", "standfs", -1), "fspath", "/file", -1), ENOTDIR},
      {"an update of no mount", mount_arg(mount_arg(mount_arg(nullptr, "fstype", "standfs", -1), "fspath", "/mnt", -1),
                                          "update", nullptr, 0),
       EINVAL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kernel_mount(c.ma, 0), c.error);
    expect_untouched(dvp, use);
  }
  EXPECT_EQ(file->v_iflag & VI_MOUNT, 0u);
  EXPECT_EQ(kernel_vmount(0, static_cast<const char *>(nullptr)), EINVAL);
  EXPECT_TRUE(flags_seen.empty());
  vrele(file);
}

// The old mount call names its type alone: one no module provides is
// ENODEV, as for nmount.
TEST_F(MountCalls, TheOldCallRefusesAnUnknownTypeWithENODEV) {
  struct vnode *dvp = dir("/mnt");
  int use = dvp->v_usecount;
  user_memory um(4096, 0x10000000, &main_.td);
  memcpy(um.bytes(), "nosuchfs", 9);
  memcpy(um.bytes() + 16, "/mnt", 5);
  struct mount_args a = {um.base(), um.base() + 16, 0, um.base() + 64};
  EXPECT_EQ(sys_mount(curthread, &a), ENODEV);
  expect_untouched(dvp, use);
  EXPECT_TRUE(flags_seen.empty());
}

TEST_F(MountCalls, ASecondMountOnADirectoryInProgressIsBusy) {
  struct vnode *dvp = dir("/mnt");
  // The first mount's file-system operation runs with the directory
  // unlocked; a mount on it from there is refused.
  int inner = -1;
  during_mount = [&] { inner = vmount("/mnt"); };
  ASSERT_EQ(vmount("/mnt"), 0);
  EXPECT_EQ(inner, EBUSY);
  EXPECT_NE(mounted_on(dvp), nullptr);
  EXPECT_EQ(flags_seen.size(), 1u);
}

TEST_F(MountCalls, CallersWithoutPrivilegeAreRefusedUnlessUsersMayMount) {
  dir("/home");
  struct vnode *own = dir("/home/user", user_cred.cr_uid);
  struct vnode *roots = dir("/mnt");
  main_.td.td_ucred = &user_cred;
  EXPECT_EQ(vmount("/home/user"), EPERM);  // vfs.usermount is 0
  usermount = 1;
  EXPECT_EQ(vmount("/mnt"), EPERM);                        // not their directory
  EXPECT_EQ(vmount("/home/user", {}, MF_SUIDDIR), EPERM);  // a flag for the superuser
  ASSERT_EQ(vmount("/home/user"), 0);
  struct mount *mp = mounted_on(own);
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->mnt_flag & (MF_NO_SUID | MF_USER), MF_NO_SUID | MF_USER);
  EXPECT_EQ(roots->v_mountedhere, nullptr);

  struct prison *jail = reinterpret_cast<struct prison *>(0x10);
  struct ucred jailed_root = {};
  jailed_root.cr_prison = jail;
  main_.td.td_ucred = &jailed_root;
  EXPECT_EQ(vmount("/mnt"), EPERM);
  main_.td.td_ucred = main_.p.p_ucred;
}

TEST_F(MountCalls, UpdatesChangeTheMountAndAFailedOneRestoresIt) {
  struct vnode *dvp = dir("/mnt");
  ASSERT_EQ(vmount("/mnt", {{"nosuid", nullptr}}), 0);
  struct mount *mp = mounted_on(dvp);
  ASSERT_NE(mp->mnt_syncer, nullptr);

  ASSERT_EQ(vmount("/mnt", {{"update", nullptr}, {"ro", nullptr}}), 0);
  EXPECT_EQ(mounted_on(dvp), mp);  // the same record
  EXPECT_NE(mp->mnt_flag & MF_READ_ONLY, 0u);
  EXPECT_NE(mp->mnt_flag & MF_NO_ATIME, 0u);
  EXPECT_EQ(mp->mnt_flag & (MF_UPDATE | MF_FORCE | MF_RELOAD), 0u);
  EXPECT_NE(flags_seen.back() & MF_UPDATE, 0u);  // the file system saw the command
  EXPECT_EQ(mp->mnt_syncer, nullptr);            // read-only now
  void *buf;
  int len;
  EXPECT_EQ(vfs_getopt(mp->mnt_opt, "nosuid", &buf, &len), 0);  // merged from the first mount
  EXPECT_EQ(vfs_getopt(mp->mnt_opt, "ro", &buf, &len), 0);

  uint32_t before = mp->mnt_flag;
  mount_errors = {EIO};
  EXPECT_EQ(vmount("/mnt", {{"update", nullptr}, {"noexec", nullptr}}), EIO);
  EXPECT_EQ(mp->mnt_flag, before);
  EXPECT_EQ(dvp->v_iflag & VI_MOUNT, 0u);
  EXPECT_EQ(lockstatus(&mp->mnt_lock, nullptr), 0);

  // A reload is only for read-only mounts.
  mp->mnt_flag &= ~MF_READ_ONLY;
  EXPECT_EQ(vmount("/mnt", {{"update", nullptr}}, MF_RELOAD), EOPNOTSUPP);
  EXPECT_EQ(lockstatus(&mp->mnt_lock, nullptr), 0);
}

// ---- unmount ---------------------------------------------------------------

class Unmount : public MountCalls {
 protected:
  void SetUp() override {
    MountCalls::SetUp();
    um = std::make_unique<user_memory>(4096, 0x10000000, &main_.td);
  }
  void TearDown() override {
    um.reset();
    MountCalls::TearDown();
  }
  int call(const std::string &path, uint32_t flags, user_memory *mem = nullptr, struct thread *td = nullptr) {
    if (mem == nullptr) mem = um.get();
    memcpy(mem->bytes(), path.c_str(), path.size() + 1);
    struct unmount_args a = {mem->base(), flags};
    return unmount(td != nullptr ? td : curthread, &a);
  }
  std::unique_ptr<user_memory> um;
};

TEST_F(Unmount, RequestsThatNameNoMountFail) {
  struct vnode *dvp = dir("/mnt");
  ASSERT_EQ(vmount("/mnt"), 0);
  struct mount *mp = mounted_on(dvp);
  char byid[64];
  snprintf(byid, sizeof byid, "FSID:%d:%d", mp->mnt_stat.f_fsid.val[0], mp->mnt_stat.f_fsid.val[1] + 1);
  // The test file system's record plays the root file system.
  fs->mnt.mnt_flag |= MF_ROOTFS;
  strcpy(fs->mnt.mnt_stat.f_mntonname, "/");
  uint32_t refs = mp->mnt_ref, root_refs = fs->mnt.mnt_ref;
  struct Case {
    std::string path;
    uint32_t flags;
    int error;
  } cases[] = {
      {byid, MF_BY_FSID, ENOENT},
      {"FSID:one:two", MF_BY_FSID, EINVAL},
      {"/nowhere", 0, EINVAL},
      {"/", 0, EINVAL},
      {"/mnt/", 0, EINVAL},
  };
  for (auto &c : cases) EXPECT_EQ(call(c.path, c.flags), c.error) << c.path;
  EXPECT_EQ(mounted_on(dvp), mp);
  EXPECT_EQ(mp->mnt_ref, refs);  // every reference of a search was given back
  EXPECT_EQ(fs->mnt.mnt_ref, root_refs);
  EXPECT_EQ(unmount_calls, 0);
  fs->mnt.mnt_flag &= ~MF_ROOTFS;

  main_.td.td_ucred = &user_cred;  // vfs.usermount is 0
  EXPECT_EQ(call("/mnt", 0), EPERM);
  main_.td.td_ucred = main_.p.p_ucred;
}

TEST_F(Unmount, ByNameAndByIdTheMountGoesAndItsDirectoryIsUncovered) {
  for (bool by_id : {false, true}) {
    SCOPED_TRACE(by_id ? "by id" : "by name");
    struct vnode *dvp = dir("/mnt");
    int use = dvp->v_usecount;
    ASSERT_EQ(vmount("/mnt"), 0);
    struct mount *mp = mounted_on(dvp);
    EXPECT_EQ(dvp->v_usecount, use + 1);  // the mount holds its directory
    char byid[64];
    snprintf(byid, sizeof byid, "FSID:%d:%d", mp->mnt_stat.f_fsid.val[0], mp->mnt_stat.f_fsid.val[1]);
    ASSERT_EQ(call(by_id ? byid : "/mnt", by_id ? MF_BY_FSID : 0), 0);
    EXPECT_EQ(unmount_calls, 1);
    expect_untouched(dvp, use);
    unmount_calls = 0;
  }
}

TEST_F(Unmount, BusyOrUnsyncedMountsStayUnlessForced) {
  struct vnode *dvp = dir("/mnt");
  ASSERT_EQ(vmount("/mnt"), 0);
  struct mount *mp = mounted_on(dvp);

  ASSERT_EQ(vfs_busy(mp, 0, nullptr, curthread), 0);
  EXPECT_EQ(call("/mnt", 0), EBUSY);
  vfs_unbusy(mp, curthread);
  EXPECT_EQ(mounted_on(dvp), mp);

  sync_error = EIO;
  EXPECT_EQ(call("/mnt", 0), EIO);
  EXPECT_EQ(unmount_calls, 0);
  EXPECT_EQ(mounted_on(dvp), mp);
  EXPECT_NE(mp->mnt_syncer, nullptr);  // given back to the writable mount
  EXPECT_EQ(mp->mnt_kern_flag & (MK_UNMOUNT | MK_FORCED_UNMOUNT), 0u);

  // A file system that refuses keeps its flags and its mount.
  sync_error = 0;
  unmount_error = EBUSY;
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_ASYNC;
  MNT_IUNLOCK(mp);
  EXPECT_EQ(call("/mnt", 0), EBUSY);
  EXPECT_NE(mp->mnt_flag & MF_ASYNC, 0u);
  EXPECT_EQ(lockstatus(&mp->mnt_lock, nullptr), 0);

  unmount_error = 0;
  sync_error = EIO;  // forced: the sync's answer does not stop it
  EXPECT_EQ(call("/mnt", MF_FORCE), 0);
  EXPECT_EQ(dvp->v_mountedhere, nullptr);
}

TEST_F(Unmount, AForcedUnmountMovesProcessesToTheCoveredDirectoryAndBackIfRefused) {
  struct vnode *saved = rootvnode;
  rootvnode = NameiTest::root;  // the system's root is elsewhere
  struct vnode *dvp = dir("/mnt");
  ASSERT_EQ(vmount("/mnt"), 0);
  struct mount *mp = mounted_on(dvp);
  struct vnode *root = root_of(mp);
  struct filedesc *fdp = main_.p.p_fd;
  vref(root);
  struct vnode *cwd = fdp->fd_curdir;
  fdp->fd_curdir = root;  // the process works in the file system's root
  vrele(cwd);

  EXPECT_EQ(call("/mnt", 0), EBUSY);  // the root is in use
  EXPECT_EQ(fdp->fd_curdir, root);

  unmount_error = EIO;
  EXPECT_EQ(call("/mnt", MF_FORCE), EIO);
  EXPECT_EQ(fdp->fd_curdir, root);  // moved back
  EXPECT_EQ(mounted_on(dvp), mp);

  unmount_error = 0;
  int use = dvp->v_usecount;
  EXPECT_EQ(call("/mnt", MF_FORCE), 0);
  EXPECT_EQ(fdp->fd_curdir, dvp);
  EXPECT_EQ(dvp->v_mountedhere, nullptr);
  EXPECT_EQ(dvp->v_usecount, use);  // the process's reference replaced the mount's
  EXPECT_EQ(rootvnode, NameiTest::root);
  rootvnode = saved;
}

// The system's root directory follows a mount over it and comes back when
// the mount is forced off, as the processes' directories do.
TEST_F(Unmount, TheSystemRootFollowsAMountOverItAndItsForcedRemoval) {
  struct vnode *dvp = dir("/mnt");
  struct vnode *saved = rootvnode;
  vref(dvp);
  rootvnode = dvp;
  vref(dvp);
  struct vnode *cwd = main_.p.p_fd->fd_curdir;
  main_.p.p_fd->fd_curdir = dvp;
  vrele(cwd);
  ASSERT_EQ(vmount("/mnt"), 0);
  struct mount *mp = mounted_on(dvp);
  struct vnode *root = root_of(mp);
  EXPECT_EQ(rootvnode, root);
  EXPECT_EQ(main_.p.p_fd->fd_curdir, root);

  EXPECT_EQ(call("/mnt", MF_FORCE), 0);
  EXPECT_EQ(rootvnode, dvp);
  EXPECT_EQ(main_.p.p_fd->fd_curdir, dvp);
  vrele(rootvnode);
  rootvnode = saved;
}

// Two unmounts of one file system at once: the second finds the first in
// progress and never looks at a destroyed record.
TEST_F(Unmount, OfTwoConcurrentUnmountsTheSecondIsBusy) {
  struct vnode *dvp = dir("/mnt");
  ASSERT_EQ(vmount("/mnt"), 0);
  // Both find the mount, then wait for the covered directory.
  ASSERT_EQ(vn_lock(dvp, LK_EXCLUSIVE, &main_.td), 0);
  int results[2] = {-1, -1};
  for (int i = 0; i < 2; i++) {
    spawn(100, [this, &results, i] {
      struct thread *td = curthread;
      td->td_ucred = main_.td.td_ucred;
      {
        user_memory mem(4096, 0x10000000, td);  // the thread's own address space
        results[i] = call("/mnt", 0, &mem, td);
      }
      PCPU_SET(curpmap, &td->td_proc->p_vmspace->vm_pmap);  // not the one just freed
    });
  }
  run_all();
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], -1);
  (void)VOP_UNLOCK(dvp, 0, &main_.td);
  run_all();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], EBUSY);
  EXPECT_EQ(unmount_calls, 1);
  EXPECT_EQ(dvp->v_mountedhere, nullptr);
}

}  // namespace
