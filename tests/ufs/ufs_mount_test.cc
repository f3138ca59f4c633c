// makefs images of both variants and three block sizes mounted read-only
// from a memory disk's device node: every file, directory and symbolic link
// read back equals the source tree, statfs equals the checker's counts;
// unclean volumes, crafted superblocks, mangled directories, inode vnodes
// and file handles.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "iso_fixture.h"
#include "kernel_threads.h"
#include "platform/qrv_hddstat.h"
#include "sys/errno.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "geom/geom.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/sysctl.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/mount.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_fixture.h"
#include "ufs_image.h"
#include "user_memory.h"


namespace {

class ufs_mount : public UfsNames {
 protected:
  static std::string readlink(struct vnode *vp) {
    char buf[1024] = {};
    struct iovec iov = {buf, sizeof buf};
    struct uio uio = {&iov, 1, 0, sizeof buf, SEG_SYS, DIR_READ, curthread};
    EXPECT_EQ(VOP_READLINK(vp, &uio, curthread->td_ucred), 0);
    return std::string(buf, sizeof buf - size_t(uio.remaining));
  }
  std::set<std::string> names(struct vnode *dvp) {
    std::set<std::string> out;
    for (auto &n : list(dvp, 1024))
      if (!n.empty() && n != "." && n != "..") out.insert(n);
    return out;
  }
  // Compares the directory below the mount with the host directory.
  void compare_tree(struct mount *mp, const std::string &host, const std::string &rel, int *count) {
    struct vnode *dvp = walk(mp, rel);
    ASSERT_NE(dvp, nullptr) << rel;
    std::set<std::string> want;
    DIR *d = opendir((host + "/" + rel).c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) want.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(names(dvp), want) << rel;
    vput(dvp);
    for (const auto &n : want) {
      std::string hp = host + "/" + rel + "/" + n, kp = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      ASSERT_EQ(lstat(hp.c_str(), &st), 0);
      ++*count;
      if (S_ISDIR(st.st_mode)) {
        compare_tree(mp, host, kp, count);
        continue;
      }
      struct vnode *vp = walk(mp, kp);
      ASSERT_NE(vp, nullptr) << kp;
      struct vattr va;
      ASSERT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
      EXPECT_EQ(va.va_size, uint64_t(st.st_size)) << kp;
      EXPECT_EQ(va.va_mode, st.st_mode & 07777) << kp;
      if (S_ISLNK(st.st_mode)) {
        char target[1024];
        ssize_t n = ::readlink(hp.c_str(), target, sizeof target);
        EXPECT_EQ(readlink(vp), std::string(target, size_t(n))) << kp;
      } else {
        std::ifstream f(hp, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(read_all(vp, 5000) == data, true) << kp;
      }
      vput(vp);
    }
  }
};

struct MountGeometry {
  int version, bsize, fsize;
};

class ufs_mount_geometry : public ufs_mount, public ::testing::WithParamInterface<MountGeometry> {
 protected:
  enum class Entry { kMountRecord, kNmount, kOldMount };
  // Mounts /dev/<dev> read-only on devfs's root through nmount or the old
  // mount call, their arguments in the process's user memory; the mount
  // and the call's error.
  struct mount *mount_by_call(Entry how, const std::string &dev, int *error) {
    if (vfs_byname("ufs") == nullptr) EXPECT_EQ(vfs_register(&ufs_vfsconf), 0);
    user_memory um(8192, 0x10000000, &main_.td);
    uint32_t at = 0;
    auto put = [&](const std::string &str) {
      uint32_t a = um.base() + at;
      memcpy(um.bytes() + at, str.c_str(), str.size() + 1);
      at += uint32_t(str.size() + 1);
      return a;
    };
    std::string from = "/" + dev;
    // A mount over the root moves the directories of the processes that
    // stand on it; the table's hold no reference, so these stand for them.
    vref(devroot);
    vref(devroot);
    if (how == Entry::kNmount) {
      std::vector<std::pair<std::string, const char *>> opts = {
          {"fstype", "ufs"}, {"fspath", "/"}, {"from", from.c_str()}, {"ro", nullptr}};
      std::vector<struct uiovec> iov;
      for (auto &[name, value] : opts) {
        iov.push_back({put(name), uint32_t(name.size() + 1)});
        iov.push_back(value == nullptr ? uiovec{0, 0} : uiovec{put(value), uint32_t(strlen(value) + 1)});
      }
      uint32_t vec = um.base() + 4096;
      memcpy(um.bytes() + 4096, iov.data(), iov.size() * sizeof(struct uiovec));
      struct nmount_args a = {vec, uint32_t(iov.size()), 0};
      *error = nmount(curthread, &a);
    } else {
      struct ufs_old_args {
        uint32_t fspec;
        struct export_args exp;
      } args = {};
      args.fspec = put(from);
      uint32_t type = put("ufs"), path = put("/");
      memcpy(um.bytes() + 4096, &args, sizeof args);
      struct mount_args a = {type, path, MF_READ_ONLY, um.base() + 4096};
      *error = sys_mount(curthread, &a);
    }
    struct mount *mp = devroot->v_mountedhere;
    struct filedesc *fdp = curthread->td_proc->p_fd;
    for (struct vnode **dir : {&fdp->fd_curdir, &fdp->fd_rootdir}) {
      if (*dir != devroot) vrele(*dir);
      else vrele(devroot);
      *dir = devroot;
    }
    return mp;
  }
  // Unmounts the mount over devfs's root through the unmount call.
  void unmount_by_call() {
    user_memory um(4096, 0x10000000, &main_.td);
    memcpy(um.bytes(), "/", 2);
    struct unmount_args a = {um.base(), 0};
    EXPECT_EQ(::unmount(curthread, &a), 0) << take_kout();
    EXPECT_EQ(devroot->v_mountedhere, nullptr);
    run_all();
  }
};

// Each image mounted three ways: a mount record of its own, as the root is
// mounted, and through nmount and the old mount call on a directory.
TEST_P(ufs_mount_geometry, TreeAndCountsAsWritten) {
  MountGeometry g = GetParam();
  auto img = ufstest::makefs(g.version, g.bsize, g.fsize, 8192);
  ASSERT_FALSE(img.empty());
  auto [rc, text] = ufstest::check(img, "--counts");
  ASSERT_EQ(rc, 0) << text;
  for (Entry how : {Entry::kMountRecord, Entry::kNmount, Entry::kOldMount}) {
    SCOPED_TRACE(how == Entry::kMountRecord ? "mount record" : how == Entry::kNmount ? "nmount" : "old mount call");
    struct mount *mp;
    if (how == Entry::kMountRecord) {
      ASSERT_EQ(mount_ufs(img, &mp), 0) << take_kout();
    } else {
      static int unit;
      std::string name = "md" + std::to_string(300 + unit++);
      disk(img, name.c_str());
      int error;
      mp = mount_by_call(how, name, &error);
      ASSERT_EQ(error, 0) << take_kout();
      ASSERT_NE(mp, nullptr);
      EXPECT_STREQ(mp->mnt_stat.f_mntfromname, ("/" + name).c_str());
      EXPECT_STREQ(mp->mnt_stat.f_mntonname, "/");
      EXPECT_NE(mp->mnt_flag & MF_READ_ONLY, 0u);
    }
    int count = 0;
    compare_tree(mp, ufstest::source_tree(), "", &count);
    EXPECT_GT(count, 50);
    struct statfs sf = {};
    ASSERT_EQ(VFS_STATFS(mp, &sf, curthread), 0);
    char want[200];
    snprintf(want, sizeof want, "blocks %ju bfree %ju bavail %jd files %ju ffree %jd", uintmax_t(sf.f_blocks),
             uintmax_t(sf.f_bfree), intmax_t(sf.f_bavail), uintmax_t(sf.f_files), intmax_t(sf.f_ffree));
    EXPECT_NE(text.find(want), std::string::npos) << text << " vs " << want;
    EXPECT_EQ(sf.f_bsize, uint64_t(g.fsize));
    EXPECT_EQ(sf.f_iosize, uint64_t(g.bsize));
    EXPECT_EQ(sf.f_namemax, 255u);
    if (how == Entry::kMountRecord)
      unmount_ufs(mp);
    else
      unmount_by_call();
  }
}

INSTANTIATE_TEST_SUITE_P(Makefs, ufs_mount_geometry,
                         ::testing::Values(MountGeometry{1, 4096, 512}, MountGeometry{2, 4096, 512}, MountGeometry{1, 8192, 1024},
                                           MountGeometry{2, 8192, 1024}, MountGeometry{1, 16384, 2048},
                                           MountGeometry{2, 16384, 2048}),
                         [](const auto &info) {
                           return "ufs" + std::to_string(info.param.version) + "_" + std::to_string(info.param.bsize);
                         });

TEST_F(ufs_mount, UncleanVolume) {
  auto img = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(img.empty());
  superblock(img)->fs_cleanflag = 0;
  struct mount *mp;
  take_kout();
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  EXPECT_NE(take_kout().find("was not properly dismounted\n"), std::string::npos);
  unmount_ufs(mp);
  EXPECT_EQ(mount_ufs(img, &mp, 0), EPERM);
  EXPECT_NE(take_kout().find("WARNING: R/W mount of  denied.  Filesystem is not clean - run fsck\n"),
            std::string::npos);
}

// The reasons a read-write mount is refused, and those it goes on despite.
TEST_F(ufs_mount, ReadWriteMountsRefused) {
  auto made = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(made.empty());
  struct Case {
    const char *what;
    void (*change)(struct fs *);
    uint32_t mflags;
    int error;
  } cases[] = {
      {"clean", [](struct fs *) {}, 0, 0},
      {"soft updates", [](struct fs *f) { f->fs_flagword |= SBF_SOFTDEP; }, 0, 0},
      {"a non-snapshot listed", [](struct fs *f) { f->fs_snapinos[0] = 5; }, 0, 0},
      {"unclean", [](struct fs *f) { f->fs_cleanflag = 0; }, 0, EPERM},
      {"unclean, forced", [](struct fs *f) { f->fs_cleanflag = 0; }, MF_FORCE, 0},
      {"unclean with soft updates", [](struct fs *f) { f->fs_cleanflag = 0, f->fs_flagword |= SBF_SOFTDEP; }, 0,
       0},
      {"unclean, needs a check", [](struct fs *f) {
         f->fs_cleanflag = 0, f->fs_flagword |= SBF_SOFTDEP | SBF_NEEDSCHECK;
       }, 0, EPERM},
  };
  for (const auto &c : cases) {
    auto img = made;
    c.change(superblock(img));
    struct mount *mp;
    EXPECT_EQ(mount_ufs(img, &mp, c.mflags), c.error) << c.what;
    if (c.error == 0) unmount_ufs(mp);
  }
  take_kout();
}

// A volume keeps its own identifier; a root
// volume mounted read-only leaves its device open to a checker and gives
// the clock the time of its last write; the multilabel flag only warns.
TEST_F(ufs_mount, IdentifierRootMountAndMultilabel) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct fs *sb = superblock(img);
  sb->fs_ident[0] = 0x1234;
  sb->fs_ident[1] = 0x5678;
  sb->fs_wtime = 0x123456789ll;
  sb->fs_flagword |= SBF_MULTILABEL;
  struct mount *mp, *again;
  take_kout();
  ASSERT_EQ(mount_ufs(img, &mp, MF_READ_ONLY | MF_ROOTFS), 0);
  EXPECT_NE(take_kout().find("multilabel flag on fs but no MAC support\n"), std::string::npos);
  EXPECT_EQ(mp->mnt_stat.f_fsid.val[0], 0x1234);
  EXPECT_EQ(mp->mnt_stat.f_fsid.val[1], 0x5678);
  EXPECT_EQ(mp->mnt_time, 0x23456789u);
  EXPECT_EQ(VFSTOUFS(mp)->um_cp->ace, 0);
  EXPECT_NE(mp->mnt_kern_flag & MK_MPSAFE, 0u);
  ASSERT_EQ(mount_ufs(img, &again, MF_READ_ONLY), 0);
  EXPECT_EQ(again->mnt_time, 0u);
  EXPECT_EQ(VFSTOUFS(again)->um_cp->ace, 1);
  unmount_ufs(again);
  unmount_ufs(mp);
  take_kout();
}

// The options a mount takes, each also with "no" before it; any other
// name refuses the mount.
TEST_F(ufs_mount, MountOptionsAreFilteredByName) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp, MF_READ_ONLY,
                      {{"noatime", ""}, {"noclusterr", ""}, {"noclusterw", ""}, {"nosuid", ""}, {"noexec", ""},
                       {"nosymfollow", ""}, {"suiddir", ""}, {"sync", ""}, {"noasync", ""}}),
            0);
  unmount_ufs(mp);
  take_kout();
  EXPECT_EQ(mount_ufs(img, &mp, MF_READ_ONLY, {{"bogus", ""}}), EINVAL);
  EXPECT_NE(take_kout().find("mount option <bogus> is unknown\n"), std::string::npos);
}

TEST_F(ufs_mount, CraftedSuperblocksRefused) {
  auto made = ufstest::makefs(1, 8192, 1024, 8192);
  ASSERT_FALSE(made.empty());
  struct Case {
    const char *what;
    void (*change)(struct fs *);
  } cases[] = {
      {"no superblock", [](struct fs *f) { f->fs_magicnum = 0; }},
      {"fpb 3", [](struct fs *f) { f->fs_fpb = 3; }},
      {"no groups", [](struct fs *f) { f->fs_ngroups = 0; }},
      {"empty groups", [](struct fs *f) { f->fs_fragspergroup = 0; }},
      {"summary too small", [](struct fs *f) { f->fs_sumsize = 8; }},
      {"inodes per block", [](struct fs *f) { f->fs_inosperblk = 3; }},
      {"group blocks of no bytes", [](struct fs *f) { f->fs_cgblksize = 0; }},
  };
  for (const auto &c : cases) {
    auto img = made;
    c.change(superblock(img));
    struct mount *mp;
    EXPECT_EQ(mount_ufs(img, &mp), EINVAL) << c.what;
  }
}

TEST_F(ufs_mount, VnodesAndFileHandles) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  struct vnode *vp = walk(mp, "dir/big");
  ASSERT_NE(vp, nullptr);
  uint32_t ino = VTOI(vp)->i_number;
  // The same inode twice is one vnode.
  vput(vp);
  struct vnode *again;
  ASSERT_EQ(VFS_VGET(mp, ino, LK_EXCLUSIVE, &again), 0);
  EXPECT_EQ(again, vp);
  struct fid fid = {};
  ASSERT_EQ(VFS_VPTOFH(mp, again, &fid), 0);
  vput(again);
  struct vnode *byfh;
  ASSERT_EQ(VFS_FHTOVP(mp, &fid, &byfh), 0);
  EXPECT_EQ(byfh, vp);
  vput(byfh);
  struct Case {
    const char *what;
    uint32_t ino;
    int gen_delta;
  } stale[] = {
      {"inode 0", 0, 0},
      {"inode 1", 1, 0},
      {"out of range", 1u << 30, 0},
      {"stale generation", ino, 1},
      {"no links", ino + 100, 0},
  };
  for (const auto &c : stale) {
    struct fid f = fid;
    uint32_t gen;
    memcpy(&gen, f.fid_data + 4, 4);
    gen += uint32_t(c.gen_delta);
    memcpy(f.fid_data, &c.ino, 4);
    memcpy(f.fid_data + 4, &gen, 4);
    struct vnode *out = reinterpret_cast<struct vnode *>(1);
    EXPECT_EQ(VFS_FHTOVP(mp, &f, &out), ESTALE) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
  unmount_ufs(mp);
}

TEST_F(ufs_mount, MangledDirectoryReportedReadOnly) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct fs *fs = superblock(img);
  // The root's first chunk: "." then ".." stretched past the chunk.
  auto *root = reinterpret_cast<ufs2_dinode *>(img.data() + ino_to_fsba(fs, UFS_ROOTINO) * fs->fs_fragsize +
                                               ino_to_fsbo(fs, UFS_ROOTINO) * 256);
  auto *dotdot = reinterpret_cast<direct *>(img.data() + root->di_db[0] * fs->fs_fragsize + 12);
  dotdot->d_reclen = 1000;
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  take_kout();
  int error = 0;
  struct vnode *vp = walk(mp, "small", &error);
  EXPECT_NE(take_kout().find(": bad dir ino 2 at offset 12: mangled entry\n"), std::string::npos);
  // The rest of the chunk is skipped; "small" lies in it or not, but the
  // search ends cleanly.
  if (vp != nullptr) vput(vp);
  EXPECT_TRUE(error == 0 || error == ENOENT) << error;
  unmount_ufs(mp);
}

}  // namespace

namespace {

TEST_F(ufs_mount, IndirectPathsAndMapping) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  struct vnode *vp = walk(mp, "dir/big");
  ASSERT_NE(vp, nullptr);
  const int64_t N = 4096 / 8;
  struct Path {
    int64_t bn;
    int err, num;
    std::vector<std::pair<int64_t, int>> recs;
  } paths[] = {
      {11, 0, 0, {}},
      {12, 0, 2, {{-12, 0}, {-12, 0}}},
      {12 + N - 1, 0, 2, {{-12, 0}, {-12, int(N - 1)}}},
      {-12, 0, 1, {{-12, 0}}},
      {12 + N, 0, 3, {{-(13 + N), 1}, {-(13 + N), 0}, {-(12 + N), 0}}},
      {12 + N + 3 * N + 5, 0, 3, {{-(13 + N), 1}, {-(13 + N), 3}, {-(13 + N) + 1 - 3 * N, 5}}},
      {-(13 + N), 0, 1, {{-(13 + N), 1}}},
      {12 + N + N * N, 0, 4, {{-(14 + N + N * N), 2}, {-(14 + N + N * N), 0}, {-(13 + N + N * N), 0},
                              {-(12 + N + N * N), 0}}},
      {12 + N + N * N + N * N * N, EFBIG, 0, {}},
  };
  for (const auto &p : paths) {
    struct indir a[UFS_NIADDR + 1];
    int num = -1;
    EXPECT_EQ(ufs_getlbns(vp, p.bn, a, &num), p.err) << p.bn;
    EXPECT_EQ(num, p.num) << p.bn;
    for (int i = 0; i < num && i < int(p.recs.size()); ++i) {
      EXPECT_EQ(a[i].in_lbn, p.recs[size_t(i)].first) << p.bn << " level " << i;
      EXPECT_EQ(a[i].in_off, p.recs[size_t(i)].second) << p.bn << " level " << i;
    }
  }
  // The addresses from the image's own bytes.
  struct fs *fs = superblock(img);
  const ufs2_dinode &di = *VTOI(vp)->i_din.din2;
  ASSERT_NE(di.di_ib[0], 0);
  int64_t first_indirect_ptr;
  memcpy(&first_indirect_ptr, img.data() + di.di_ib[0] * fs->fs_fragsize, 8);
  int64_t sector = 0;
  int run = -1, runb = -1;
  EXPECT_FALSE(incore(&vp->v_bufobj, -12));
  ASSERT_EQ(ufs_bmaparray(vp, 12, &sector, nullptr, &run, &runb), 0);
  EXPECT_EQ(sector, first_indirect_ptr * fs->fs_fragsize / 512);
  EXPECT_TRUE(incore(&vp->v_bufobj, -12)) << "the indirect block is cached on the file";
  ASSERT_EQ(ufs_bmaparray(vp, -12, &sector, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(sector, di.di_ib[0] * fs->fs_fragsize / 512);
  // makefs lays the direct blocks out contiguously.
  ASSERT_EQ(ufs_bmaparray(vp, 0, &sector, nullptr, &run, &runb), 0);
  EXPECT_EQ(sector, di.di_db[0] * fs->fs_fragsize / 512);
  EXPECT_GT(run, 0);
  EXPECT_EQ(runb, 0);
  // Past the file's blocks: a hole.
  ASSERT_EQ(ufs_bmaparray(vp, 12 + N + 7, &sector, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(sector, -1);
  vput(vp);
  struct vnode *sp = walk(mp, "sparse");
  ASSERT_NE(sp, nullptr);
  uint32_t sino = VTOI(sp)->i_number;
  std::string before = read_all(sp, 4096);
  vput(sp);
  unmount_ufs(mp);
  // makefs writes the zeros of a sparse file: make its first block a hole.
  auto *sd = reinterpret_cast<ufs2_dinode *>(img.data() + ino_to_fsba(fs, sino) * fs->fs_fragsize +
                                             ino_to_fsbo(fs, sino) * 256);
  ASSERT_NE(sd->di_db[0], 0);
  sd->di_db[0] = 0;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  sp = walk(mp, "sparse");
  ASSERT_NE(sp, nullptr);
  ASSERT_EQ(ufs_bmaparray(sp, 0, &sector, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(sector, -1);
  EXPECT_TRUE(read_all(sp, 4096) == before) << "a hole reads as zeros";
  vput(sp);
  unmount_ufs(mp);
}

}  // namespace

namespace {

TEST_F(ufs_mount, UntrustedImmutableRule) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  struct vnode *prog = walk(mp, "small");  // stands for the running program's file
  ASSERT_NE(prog, nullptr);
  struct vnode *saved_text = main_.p.p_textvp;
  int saved_level = securelevel;
  struct Case {
    int level;
    uint32_t uid;
    bool trusted;
    uint32_t flags;
    int refused;
  } cases[] = {
      {0, 0, false, FF_UNTRUSTED_IMMUTABLE, 0},    {0, 1000, false, FF_UNTRUSTED_IMMUTABLE, 1},
      {0, 1000, true, FF_UNTRUSTED_IMMUTABLE, 0},  {1, 0, false, FF_UNTRUSTED_IMMUTABLE, 1},
      {1, 0, true, FF_UNTRUSTED_IMMUTABLE, 0},     {1, 1000, true, FF_UNTRUSTED_IMMUTABLE, 0},
      {1, 1000, false, FF_UNTRUSTED_IMMUTABLE, 1}, {1, 1000, false, FF_SYS_IMMUTABLE, 0},
      {2, 0, false, 0, 0},
  };
  for (const auto &c : cases) {
    securelevel = c.level;
    struct ucred *cr = crdup(curthread->td_ucred);
    cr->cr_uid = c.uid;
    main_.p.p_textvp = prog;
    if (c.trusted)
      prog->v_vflag |= VV_VERIFIED;
    else
      prog->v_vflag &= ~VV_VERIFIED;
    EXPECT_EQ(ufs_untrusted_immutable_check(c.flags, curthread, cr), c.refused)
        << "securelevel " << c.level << " uid " << c.uid << (c.trusted ? " trusted" : "");
    crfree(cr);
  }
  EXPECT_EQ(ufs_untrusted_immutable_check(FF_UNTRUSTED_IMMUTABLE, nullptr, curthread->td_ucred), 1);
  prog->v_vflag &= ~VV_VERIFIED;
  main_.p.p_textvp = saved_text;
  securelevel = saved_level;
  vput(prog);
  unmount_ufs(mp);
}

TEST_F(ufs_mount, PathconfAndAttributeRefusals) {
  auto img = ufstest::makefs(1, 8192, 1024, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  struct vnode *vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  struct {
    int name, err, value;
  } rows[] = {
      {1, 0, 32767}, {4, 0, 255},  {5, 0, 1024},   {18, 0, 1024},  {6, 0, 512},   {7, 0, 1},      {8, 0, 1},
      {10, 0, 8192}, {12, 0, 64},  {14, 0, 8192},  {16, 0, 8192},  {15, 0, -1},   {17, 0, 4096},  {54, 0, 0},
      {55, 0, 0},    {63, 0, 0},   {59, 0, 0},     {60, 0, 3},     {2, EINVAL, 0}, {3, EINVAL, 0}, {9, EINVAL, 0},
      {64, EINVAL, 0},
  };
  for (const auto &r : rows) {
    int v = 12345;
    EXPECT_EQ(VOP_PATHCONF(vp, r.name, &v), r.err) << r.name;
    if (r.err == 0) EXPECT_EQ(v, r.value) << r.name;
  }
  struct vattr va;
  struct ucred *cr = curthread->td_ucred;
  VATTR_NULL(&va);
  va.va_nlink = 3;
  EXPECT_EQ(VOP_SETATTR(vp, &va, cr, curthread), EINVAL);
  VATTR_NULL(&va);
  va.va_size = 0;
  EXPECT_EQ(VOP_SETATTR(vp, &va, cr, curthread), EROFS);
  VATTR_NULL(&va);
  va.va_mode = 0600;
  EXPECT_EQ(VOP_SETATTR(vp, &va, cr, curthread), EROFS);
  EXPECT_EQ(VOP_ACCESS(vp, VWRITE, cr, curthread), EROFS);
  EXPECT_EQ(VOP_ACCESS(vp, VREAD, cr, curthread), 0);
  vput(vp);
  struct vnode *dvp = walk(mp, "dir");
  ASSERT_NE(dvp, nullptr);
  VATTR_NULL(&va);
  va.va_size = 0;
  EXPECT_EQ(VOP_SETATTR(dvp, &va, cr, curthread), EISDIR);
  // Creating, removing and renaming on a read-only volume.
  int error = 0;
  EXPECT_EQ(lookup(dvp, "new", &error, CREATE, CN_IS_LAST), nullptr);
  EXPECT_EQ(error, EROFS);
  EXPECT_EQ(lookup(dvp, "big", &error, DELETE, CN_IS_LAST), nullptr);
  EXPECT_EQ(error, EROFS);
  vput(dvp);
  unmount_ufs(mp);
}

TEST_F(ufs_mount, OldFormatDirectoriesRead) {
  auto img = ufstest::makefs(1, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct fs *fs = superblock(img);
  // The old format: no type byte, the name length in byte 6.
  fs->fs_maxshortlink = 0;
  auto *root = reinterpret_cast<ufs1_dinode *>(img.data() + ino_to_fsba(fs, UFS_ROOTINO) * fs->fs_fragsize +
                                               ino_to_fsbo(fs, UFS_ROOTINO) * 128);
  std::set<std::string> want;
  for (uint64_t c = 0; c < root->di_size; c += DIRBLKSIZ) {
    uint8_t *chunk = img.data() + int64_t(root->di_db[0]) * fs->fs_fragsize + int64_t(c);
    for (int at = 0; at < DIRBLKSIZ;) {
      auto *ep = reinterpret_cast<direct *>(chunk + at);
      if (ep->d_ino != 0) want.insert(std::string(ep->d_name, ep->d_namlen));
      ep->d_type = ep->d_namlen;
      ep->d_namlen = 0;
      at += ep->d_reclen;
    }
  }
  want.erase(".");
  want.erase("..");
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  struct vnode *dvp = walk(mp, "");
  ASSERT_NE(dvp, nullptr);
  EXPECT_EQ(names(dvp), want);
  vput(dvp);
  // Lookups take the name length from byte 6; links still read.
  struct vnode *vp = walk(mp, "short");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(readlink(vp), "small");
  vput(vp);
  unmount_ufs(mp);
}

}  // namespace

namespace {

// Two threads fetch the same inode while the first waits for its block:
// one vnode comes out, and the second thread's lock waits for the first.
TEST_F(ufs_mount, ConcurrentVgetGivesOneVnode) {
  auto img = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  struct vnode *vp = walk(mp, "dir/sub/file7");
  ASSERT_NE(vp, nullptr);
  uint32_t ino = VTOI(vp)->i_number;
  vput(vp);
  // A fresh inode: one no vnode holds yet.
  uint32_t fresh = ino + 1;
  struct vnode *got[2] = {nullptr, nullptr};
  int errs[2] = {-1, -1};
  for (int i = 0; i < 2; ++i)
    spawn(100, [&, i] {
      errs[i] = VFS_VGET(mp, fresh, LK_SHARED, &got[i]);
      if (errs[i] == 0) vput(got[i]);
    });
  run_all();
  EXPECT_EQ(errs[0], 0);
  EXPECT_EQ(errs[1], 0);
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  unmount_ufs(mp);
}

}  // namespace

namespace {

TEST_F(ufs_mount, DiskStatisticsOfFiles) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  int saved = qrv_sctl_hddstat;
  // Off: nothing is counted.
  struct vnode *small = walk(mp, "small");
  ASSERT_NE(small, nullptr);
  small->v_hdd_lastpid = 12345;
  EXPECT_EQ(read_all(small), "hello");
  EXPECT_EQ(small->v_hdd_rreq, 0u);
  EXPECT_EQ(small->v_hdd_lastpid, 12345u);
  vput(small);
  qrv_sctl_hddstat = 1;
  struct vnode *vp = walk(mp, "dir/big");
  ASSERT_NE(vp, nullptr);
  vp->v_hdd_lastpid = 12345;
  EXPECT_EQ(read_all(vp, 65536).size(), 300077u);
  // Every block of the file reached the device once, whole: 73 full blocks
  // and block 73, past the direct blocks, full as well.
  EXPECT_EQ(vp->v_hdd_rbytes, 74u * 4096);
  EXPECT_GE(vp->v_hdd_rreq, 1u);
  EXPECT_LE(vp->v_hdd_rreq, 74u);
  EXPECT_EQ(vp->v_hdd_lastpid, uint32_t(curthread->td_proc->p_pid));
  EXPECT_EQ(vp->v_hdd_wreq, 0u);
  // Served from the cache: nothing more.
  uint32_t reqs = vp->v_hdd_rreq;
  EXPECT_EQ(read_all(vp, 65536).size(), 300077u);
  EXPECT_EQ(vp->v_hdd_rreq, reqs);
  EXPECT_EQ(vp->v_hdd_rbytes, 74u * 4096);
  vput(vp);
  // Directories count nothing.
  struct vnode *dvp = walk(mp, "dir/sub");
  ASSERT_NE(dvp, nullptr);
  EXPECT_FALSE(names(dvp).empty());
  EXPECT_EQ(dvp->v_hdd_rreq, 0u);
  vput(dvp);
  qrv_sctl_hddstat = saved;
  unmount_ufs(mp);
}

}  // namespace

namespace {

TEST_F(ufs_mount, EmptyDirectoriesAndAncestry) {
  auto img = ufstest::makefs(1, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  struct ucred *cr = curthread->td_ucred;
  struct vnode *empty = walk(mp, "empty");
  struct vnode *dir = walk(mp, "dir");
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(ufs_dirempty(VTOI(empty), UFS_ROOTINO, cr), 1);
  EXPECT_EQ(ufs_dirempty(VTOI(empty), 7777, cr), 0) << "\"..\" names another parent";
  EXPECT_EQ(ufs_dirempty(VTOI(dir), UFS_ROOTINO, cr), 0);
  struct vnode *root = nullptr;
  ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
  struct inode *rootip = VTOI(root);
  vput(root);
  vput(dir);
  struct vnode *sub = walk(mp, "dir/sub");
  ASSERT_NE(sub, nullptr);
  uint32_t dirino;
  {
    dir = walk(mp, "dir");
    ASSERT_NE(dir, nullptr);
    dirino = VTOI(dir)->i_number;
    vput(dir);
  }
  struct inode dirsrc = {};
  dirsrc.i_number = dirino;
  // Moving "dir" below its own "sub": an ancestor.
  EXPECT_EQ(ufs_checkpath(&dirsrc, VTOI(sub), cr), EINVAL);
  // "empty" below "dir/sub": not related.
  EXPECT_EQ(ufs_checkpath(VTOI(empty), VTOI(sub), cr), 0);
  EXPECT_EQ(ufs_checkpath(VTOI(sub), VTOI(sub), cr), EEXIST);
  EXPECT_EQ(ufs_checkpath(VTOI(sub), rootip, cr), 0) << "into the root";
  vput(sub);
  vput(empty);
  unmount_ufs(mp);
}

}  // namespace

namespace {

// An update with the reload flag rereads what a checker changed on the
// disk; a superblock whose summary size or group count changed is refused.
TEST_F(ufs_mount, ReloadAfterAnOutsideChange) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, MF_READ_ONLY, {}, &d), 0);
  struct vnode *vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(read_all(vp), "hello");
  struct inode *ip = VTOI(vp);
  struct fs *fs = superblock(img);
  int64_t data = ip->i_din.din2->di_db[0] * fs->fs_fragsize;
  size_t at = size_t(ino_to_fsba(fs, ip->i_number) * fs->fs_fragsize + ino_to_fsbo(fs, ip->i_number) * 256);
  (void)VOP_UNLOCK(vp, 0, curthread);
  // The checker's changes: new bytes and a shorter size.
  memcpy(d->data.data() + data, "HELLO", 5);
  reinterpret_cast<ufs2_dinode *>(d->data.data() + at)->di_size = 3;
  auto reload = [&] {
    MNT_ILOCK(mp);
    mp->mnt_flag |= MF_UPDATE | MF_RELOAD;
    MNT_IUNLOCK(mp);
    mp->mnt_optnew = mp->mnt_opt;
    int error = VFS_MOUNT(mp, curthread);
    mp->mnt_optnew = nullptr;
    MNT_ILOCK(mp);
    mp->mnt_flag &= ~(MF_UPDATE | MF_RELOAD);
    MNT_IUNLOCK(mp);
    return error;
  };
  ASSERT_EQ(reload(), 0);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
  EXPECT_EQ(ip->i_size, 3u);
  EXPECT_EQ(read_all(vp), "HEL");
  vput(vp);
  // A changed layout is not taken.
  auto *dfs = reinterpret_cast<struct fs *>(d->data.data() + SBLOCK_UFS1);
  dfs->fs_ngroups += 1;
  EXPECT_EQ(reload(), EIO);
  dfs->fs_ngroups -= 1;
  dfs->fs_sumsize += 4096;
  EXPECT_EQ(reload(), EIO);
  dfs->fs_sumsize -= 4096;
  EXPECT_EQ(reload(), 0);
  unmount_ufs(mp);
}

// A read error on an inode's block fails the fetch and leaves no vnode for
// the inode behind: the next fetch reads it again.
TEST_F(ufs_mount, InodeReadErrorLeavesNoVnode) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, MF_READ_ONLY, {}, &d), 0);
  struct fs *fs = superblock(img);
  // An inode of the second inode block, not read yet.
  uint32_t ino = uint32_t(fs->fs_inosperblk) + 3;
  d->fail_at = off_t(ino_to_fsba(fs, ino) * fs->fs_fragsize);
  struct vnode *vp = reinterpret_cast<struct vnode *>(1);
  EXPECT_EQ(VFS_VGET(mp, ino, LK_EXCLUSIVE, &vp), EIO);
  EXPECT_EQ(vp, nullptr);
  d->fail_at = -1;
  ASSERT_EQ(VFS_VGET(mp, ino, LK_EXCLUSIVE, &vp), 0);
  EXPECT_EQ(VTOI(vp)->i_number, ino);
  vput(vp);
  take_kout();
  unmount_ufs(mp);
}

}  // namespace

namespace {

TEST_F(ufs_mount, AppendOnlyOpenAndOffsetLimit) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, MF_READ_ONLY, {}, &d), 0);
  struct vnode *vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  struct fs *fs = superblock(img);
  uint32_t ino = VTOI(vp)->i_number;
  vput(vp);
  unmount_ufs(mp);
  // "small" append-only, and a file-size limit of 4096 bytes.
  auto *di = reinterpret_cast<ufs2_dinode *>(img.data() + ino_to_fsba(fs, ino) * fs->fs_fragsize +
                                             ino_to_fsbo(fs, ino) * 256);
  di->di_flags = FF_USER_APPEND;
  fs->fs_maxfilebytes = 4096;
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  constexpr int kFread = 1, kFwrite = 2, kOappend = 0x0008;
  EXPECT_EQ(VOP_OPEN(vp, kFwrite, curthread->td_ucred, curthread, -1), EPERM);
  EXPECT_EQ(VOP_OPEN(vp, kFwrite | kOappend, curthread->td_ucred, curthread, -1), 0);
  EXPECT_EQ(VOP_OPEN(vp, kFread, curthread->td_ucred, curthread, -1), 0);
  vput(vp);
  vp = walk(mp, "dir/big");
  ASSERT_NE(vp, nullptr);
  char buf[16];
  struct iovec iov = {buf, sizeof buf};
  struct uio uio = {&iov, 1, 5000, sizeof buf, SEG_SYS, DIR_READ, curthread};
  EXPECT_EQ(VOP_READ(vp, &uio, 0, curthread->td_ucred), EOVERFLOW) << "below the size, past the limit";
  struct uio at0 = {&iov, 1, 0, sizeof buf, SEG_SYS, DIR_READ, curthread};
  EXPECT_EQ(VOP_READ(vp, &at0, 0, curthread->td_ucred), 0);
  EXPECT_EQ(at0.remaining, 0);
  vput(vp);
  unmount_ufs(mp);
}

}  // namespace

namespace {

// Writes through the vnode (locked by the caller); the error.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 61);
  return s;
}

void host_write(const std::string &path, int64_t off, const std::string &data) {
  FILE *f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  fseek(f, long(off), SEEK_SET);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

class ufs_write_geometry : public ufs_mount, public ::testing::WithParamInterface<MountGeometry> {};

// Appends, holes, growth through the double indirect block, truncation
// back inside the direct blocks and to zero, on a read-write mount; after
// the unmount the checker finds the image consistent and clean and its tree
// equals the same changes made to a copy of the source on the host.
TEST_P(ufs_write_geometry, WorkloadLeavesAConsistentCleanImage) {
  MountGeometry g = GetParam();
  auto img = ufstest::makefs(g.version, g.bsize, g.fsize, 8192);
  ASSERT_FALSE(img.empty());
  std::string exp = ufstest::source_tree() + ".expected";
  ASSERT_EQ(std::system(("rm -rf " + exp + " && cp -a " + ufstest::source_tree() + " " + exp).c_str()), 0);
  struct mount *mp;
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0) << take_kout();
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  int64_t nindir = fs->fs_ptrsperblk;
  int64_t free_before = fs->fs_totals.sum_freeblks * fs->fs_fpb + fs->fs_totals.sum_freefrags;

  struct vnode *vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(write_at(vp, 0, " world", IOF_APPEND), 0);
  vput(vp);
  host_write(exp + "/small", 5, " world");

  // A short file grown into the double indirect range: its partial first
  // block becomes whole, the chain is made; then cut back to the direct
  // blocks, which gives the chain back.
  vp = walk(mp, "dir/sub/file3");
  ASSERT_NE(vp, nullptr);
  int64_t far = (UFS_NDADDR + nindir) * g.bsize + 7;
  std::string tail = pattern(100, 'A');
  EXPECT_EQ(write_at(vp, far, tail), 0);
  EXPECT_EQ(VTOI(vp)->i_size, uint64_t(far + 100));
  EXPECT_NE(DIP_IB(VTOI(vp), 1), 0);
  EXPECT_EQ(ffs_blksize(fs, VTOI(vp)->i_size, 0), g.bsize);
  EXPECT_EQ(ffs_truncate(vp, 50000, 0, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(DIP_IB(VTOI(vp), 1), 0);
  vput(vp);
  host_write(exp + "/dir/sub/file3", far, tail);
  ASSERT_EQ(truncate((exp + "/dir/sub/file3").c_str(), 50000), 0);

  // Cut to nothing, then 100 bytes at 5000: a hole before them and a
  // fragment piece that ends at the next fragment boundary.
  vp = walk(mp, "sparse");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(ffs_truncate(vp, 0, 0, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(DIP_BLOCKS(VTOI(vp)), 0);
  EXPECT_EQ(write_at(vp, 5000, pattern(100, 'a')), 0);
  int64_t lbn = lblkno(fs, 5000);
  if (lbn > 0) EXPECT_EQ(DIP_DB(VTOI(vp), 0), 0) << "block 0 stays a hole";
  EXPECT_EQ(ffs_blksize(fs, VTOI(vp)->i_size, lbn), fragroundup(fs, blkoff(fs, 5100)));
  EXPECT_EQ(DIP_BLOCKS(VTOI(vp)), btodb(fragroundup(fs, blkoff(fs, 5100))));
  vput(vp);
  ASSERT_EQ(truncate((exp + "/sparse").c_str(), 0), 0);
  host_write(exp + "/sparse", 5000, pattern(100, 'a'));

  // Shrinking into the middle of a block keeps the bytes before the cut.
  vp = walk(mp, "dir/big");
  ASSERT_NE(vp, nullptr);
  int64_t cut = 13 * 4096 + 100;
  EXPECT_EQ(ffs_truncate(vp, cut, 0, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(write_at(vp, cut, "!"), 0);
  vput(vp);
  ASSERT_EQ(truncate((exp + "/dir/big").c_str(), cut), 0);
  host_write(exp + "/dir/big", cut, "!");
  int64_t free_after = fs->fs_totals.sum_freeblks * fs->fs_fpb + fs->fs_totals.sum_freefrags;
  EXPECT_GT(free_after, free_before) << "the big file gave back more than the others took";
  unmount_ufs(mp);

  std::string out = ufstest::source_tree() + ".out";
  ASSERT_EQ(std::system(("rm -rf " + out).c_str()), 0);
  auto [rc, text] = ufstest::check(d->data, "--require-clean --extract " + out);
  EXPECT_EQ(rc, 0) << text;
  auto [drc, diff] = [&] {
    std::string o;
    FILE *p = popen(("diff -r --no-dereference " + exp + " " + out + " 2>&1").c_str(), "r");
    char b[512];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) o.append(b, n);
    return std::make_pair(pclose(p), o);
  }();
  EXPECT_EQ(drc, 0) << diff;

  // Mounted again, the data read back.
  std::vector<uint8_t> again(d->data.begin(), d->data.end());
  ASSERT_EQ(mount_ufs(again, &mp), 0) << take_kout();
  vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(read_all(vp), "hello world");
  vput(vp);
  unmount_ufs(mp);
}

INSTANTIATE_TEST_SUITE_P(Makefs, ufs_write_geometry,
                         ::testing::Values(MountGeometry{1, 4096, 512}, MountGeometry{2, 8192, 1024},
                                           MountGeometry{2, 16384, 2048}),
                         [](const auto &info) {
                           return "ufs" + std::to_string(info.param.version) + "_" + std::to_string(info.param.bsize);
                         });

}  // namespace

namespace {

class ufs_names : public ufs_mount {};

class ufs_names_geometry : public ufs_names, public ::testing::WithParamInterface<MountGeometry> {};

// Names made, linked, renamed across directories and removed, with
// attribute changes, on a read-write mount; the checker finds the image
// consistent and its tree equals the same changes made on the host.
TEST_P(ufs_names_geometry, NameSpaceWorkloadMatchesTheHost) {
  MountGeometry g = GetParam();
  auto img = ufstest::makefs(g.version, g.bsize, g.fsize, 8192, ufstest::source_tree(), 100);
  ASSERT_FALSE(img.empty());
  std::string exp = ufstest::source_tree() + ".names";
  ASSERT_EQ(std::system(("rm -rf " + exp + " && cp -a " + ufstest::source_tree() + " " + exp).c_str()), 0);
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0) << take_kout();
  int maxshort = VFSTOUFS(mp)->um_fs->fs_maxshortlink;
  auto host = [&](const std::string &cmd) { ASSERT_EQ(std::system(("cd " + exp + " && " + cmd).c_str()), 0) << cmd; };

  EXPECT_EQ(make("", "new", VREG, 0640), 0);
  EXPECT_EQ(make("", "new", VREG), EEXIST);
  EXPECT_EQ(write("new", 0, "fresh data\n"), 0);
  host("printf 'fresh data\\n' > new && chmod 640 new");
  EXPECT_EQ(make("", "newdir", VDIR, 0755), 0);
  EXPECT_EQ(nlink("newdir"), 2);
  host("mkdir -m 755 newdir");
  // Enough names to need a second chunk, then most of them removed.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(make("newdir", "entry-with-a-longer-name-" + std::to_string(i), VREG), 0);
  for (int i = 0; i < 40; i += 2) EXPECT_EQ(unlink("newdir", "entry-with-a-longer-name-" + std::to_string(i)), 0);
  host("for i in $(seq 1 2 39); do : > newdir/entry-with-a-longer-name-$i; chmod 644 newdir/entry-with-a-longer-name-$i; done");
  EXPECT_EQ(make("newdir", "sub", VDIR, 0700), 0);
  EXPECT_EQ(nlink("newdir"), 3);
  host("mkdir -m 700 newdir/sub");
  // Symbolic links on both sides of the short-link length.
  std::string shortt(size_t(maxshort - 1), 's'), longt(size_t(maxshort), 'l');
  EXPECT_EQ(make("newdir", "shortlink", VLNK, 0755, shortt.c_str()), 0);
  EXPECT_EQ(make("newdir", "longlink", VLNK, 0755, longt.c_str()), 0);
  host("ln -s " + shortt + " newdir/shortlink && ln -s " + longt + " newdir/longlink");
  {
    struct vnode *vp = walk(mp, "newdir/shortlink");
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(DIP_BLOCKS(VTOI(vp)), 0) << "kept in the inode";
    EXPECT_EQ(readlink(vp), shortt);
    vput(vp);
    vp = walk(mp, "newdir/longlink");
    ASSERT_NE(vp, nullptr);
    EXPECT_GT(DIP_BLOCKS(VTOI(vp)), 0) << "a data block";
    EXPECT_EQ(readlink(vp), longt);
    vput(vp);
  }
  // Links.
  EXPECT_EQ(link("new", "newdir", "hard"), 0);
  EXPECT_EQ(nlink("new"), 2);
  host("ln new newdir/hard");
  // Renames: a file across directories, onto an existing file, a directory
  // into another parent (its ".." follows), and the refusals.
  EXPECT_EQ(rename("", "small", "newdir", "small-moved"), 0);
  host("mv small newdir/small-moved");
  EXPECT_EQ(rename("newdir", "entry-with-a-longer-name-1", "newdir", "entry-with-a-longer-name-3"), 0);
  host("mv newdir/entry-with-a-longer-name-1 newdir/entry-with-a-longer-name-3");
  int16_t dir_links = nlink("dir"), newdir_links = nlink("newdir"), root_links = nlink("");
  EXPECT_EQ(rename("", "empty", "newdir", "moved-dir"), 0);
  host("mv empty newdir/moved-dir");
  EXPECT_EQ(nlink("newdir"), newdir_links + 1);
  EXPECT_EQ(nlink(""), root_links - 1) << "the moved directory's \"..\" no longer names the root";
  {
    struct vnode *vp = walk(mp, "newdir/moved-dir/..");
    ASSERT_NE(vp, nullptr);
    struct vnode *nd = walk(mp, "newdir");
    EXPECT_EQ(vp, nd);
    vput(nd);
    vrele(vp);
  }
  EXPECT_EQ(rename("", "dir", "dir/sub", "inside"), EINVAL);
  EXPECT_EQ(nlink("dir"), dir_links);
  EXPECT_EQ(rename("", "newdir", "", "dir"), ENOTEMPTY);
  EXPECT_EQ(rename("newdir", "sub", "", "new"), EISDIR);
  EXPECT_EQ(make("", "emptytarget", VDIR, 0755), 0);
  EXPECT_EQ(rename("", "new", "", "emptytarget"), ENOTDIR);
  EXPECT_EQ(unlink("", "emptytarget", true), 0);
  // Directories: not empty, then emptied and removed.
  EXPECT_EQ(unlink("newdir", "sub", true), 0);
  EXPECT_EQ(unlink("", "newdir", true), ENOTEMPTY);
  EXPECT_EQ(nlink("newdir"), newdir_links);
  host("rmdir newdir/sub");
  // Attributes.
  EXPECT_EQ(setattr("newdir/hard", [](struct vattr &va) { va.va_mode = 0600; }), 0);
  host("chmod 600 new");
  EXPECT_EQ(setattr("dir/big", [](struct vattr &va) { va.va_size = 1000; }), 0);
  host("truncate -s 1000 dir/big");
  EXPECT_EQ(setattr("sparse", [](struct vattr &va) { va.va_uid = 123, va.va_gid = 45; }), 0);
  EXPECT_EQ(setattr("sparse", [](struct vattr &va) { va.va_mtime = {1000000000, 5}, va.va_atime = {1000000001, 0}; }),
            0);
  EXPECT_EQ(setattr("dir", [](struct vattr &va) { va.va_size = 0; }), EISDIR);
  EXPECT_EQ(setattr("dir/sub/file1", [](struct vattr &va) { va.va_flags = FF_USER_APPEND; }), 0);
  EXPECT_EQ(unlink("dir/sub", "file1"), EPERM);
  EXPECT_EQ(setattr("dir/sub/file1", [](struct vattr &va) { va.va_flags = 0; }), 0);
  EXPECT_EQ(unlink("dir/sub", "file1"), 0);
  host("rm dir/sub/file1");
  {
    struct vnode *vp = walk(mp, "sparse");
    ASSERT_NE(vp, nullptr);
    struct vattr va;
    ASSERT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
    EXPECT_EQ(va.va_uid, 123u);
    EXPECT_EQ(va.va_gid, 45u);
    EXPECT_EQ(va.va_mtime.tv_sec, 1000000000);
    EXPECT_EQ(va.va_mtime.tv_nsec, 5);
    vput(vp);
  }
  unmount_ufs(mp);

  std::string out = ufstest::source_tree() + ".names.out";
  ASSERT_EQ(std::system(("rm -rf " + out).c_str()), 0);
  auto [rc, text] = ufstest::check(d->data, "--require-clean --extract " + out);
  EXPECT_EQ(rc, 0) << text;
  std::string o;
  FILE *p = popen(("diff -r --no-dereference " + exp + " " + out + " 2>&1").c_str(), "r");
  char b[512];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) o.append(b, n);
  EXPECT_EQ(pclose(p), 0) << o;
}

INSTANTIATE_TEST_SUITE_P(Makefs, ufs_names_geometry,
                         ::testing::Values(MountGeometry{1, 4096, 512}, MountGeometry{2, 8192, 1024}),
                         [](const auto &info) {
                           return "ufs" + std::to_string(info.param.version) + "_" + std::to_string(info.param.bsize);
                         });

}  // namespace

namespace {

// An update of a mounted volume naming its device ("from", unless
// another is given; none when it is empty) with the flags given, or with
// one flag option (the flags then as the system call leaves them): the
// reload test's steps.
int update_mount(struct mount *mp, uint32_t set, uint32_t clear, const char *option = nullptr,
                 const char *from = nullptr) {
  MNT_ILOCK(mp);
  mp->mnt_flag = (mp->mnt_flag | MF_UPDATE | set) & ~clear;
  MNT_IUNLOCK(mp);
  std::string device = from != nullptr ? from : mp->mnt_stat.f_mntfromname;
  char from_name[] = "from";
  std::vector<struct iovec> iov;
  if (!device.empty()) {
    iov.push_back({from_name, sizeof from_name});
    iov.push_back({device.data(), uint32_t(device.size() + 1)});
  }
  if (option != nullptr) {
    iov.push_back({const_cast<char *>(option), uint32_t(strlen(option) + 1)});
    iov.push_back({nullptr, 0});
  }
  struct uio uio = {};
  uio.vectors = iov.data();
  uio.vector_count = int32_t(iov.size());
  uio.space = SEG_SYS;
  mount_option_list *opts = nullptr;
  EXPECT_EQ(vfs_buildopts(&uio, &opts), 0);
  mp->mnt_optnew = opts;
  int error = VFS_MOUNT(mp, curthread);
  vfs_freeopts(opts);
  mp->mnt_optnew = nullptr;
  MNT_ILOCK(mp);
  mp->mnt_flag &= ~MF_UPDATE;
  MNT_IUNLOCK(mp);
  return error;
}

// An update names the volume's own device: without one, or naming
// another disk or what is no disk, it is refused and the mount stays as
// it was.
TEST_F(ufs_mount, UpdateNamesTheMountedDevice) {
  auto img = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp, *other;
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  ASSERT_EQ(mount_ufs(img, &other, MF_READ_ONLY), 0);
  std::string own = mp->mnt_stat.f_mntfromname;
  // Without a device nothing of the update is done; the device is
  // checked after the changes it asks for.
  struct Case {
    const char *what;
    std::string from;
    const char *option;
    int error;
  } cases[] = {
      {"no device named", "", "ro", EINVAL},
      {"another disk", other->mnt_stat.f_mntfromname, nullptr, EINVAL},
      {"no such node", "/md-none", nullptr, ENOENT},
      {"not a disk", "/", nullptr, ENOTBLK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(update_mount(mp, 0, 0, c.option, c.from.c_str()), c.error) << c.what << take_kout();
    EXPECT_EQ(VFSTOUFS(mp)->um_fs->fs_readonly, 0) << c.what;
    EXPECT_EQ(own, mp->mnt_stat.f_mntfromname) << c.what;
  }
  EXPECT_EQ(update_mount(mp, 0, 0, "ro"), 0) << take_kout();
  EXPECT_EQ(VFSTOUFS(mp)->um_fs->fs_readonly, 1);
  unmount_ufs(other);
  unmount_ufs(mp);
}

// An update of a soft-updates volume that asks for asynchronous writes
// does not get them.
TEST_F(ufs_mount, SoftUpdatesRefuseAsynchronousWritesOnUpdate) {
  auto img = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(img.empty());
  ASSERT_TRUE(ufstest::set_softdep(img));
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  ASSERT_NE(mp->mnt_flag & MF_SOFTDEP, 0u);
  ASSERT_EQ(update_mount(mp, MF_ASYNC, 0), 0) << take_kout();
  EXPECT_EQ(mp->mnt_flag & MF_ASYNC, 0u);
  unmount_ufs(mp);
}

// Read-write to read-only marks the volume clean on the disk while it
// stays mounted; back to read-write it is written again; a volume found
// unclean and forced read-write stays unclean after the unmount.
TEST_F(ufs_mount, DowngradeUpgradeAndForcedUnclean) {
  auto img = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  auto *dfs = reinterpret_cast<struct fs *>(d->data.data() + SBLOCK_UFS1);  // where makefs puts it
  EXPECT_EQ(dfs->fs_cleanflag, 0) << "a read-write volume is unclean on the disk";
  struct vnode *vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(write_at(vp, 5, "!"), 0);
  vput(vp);
  ASSERT_EQ(update_mount(mp, MF_READ_ONLY, 0), 0) << take_kout();
  EXPECT_EQ(dfs->fs_cleanflag, 1);
  EXPECT_EQ(VFSTOUFS(mp)->um_fs->fs_readonly, 1);
  {
    auto [rc, text] = ufstest::check(d->data, "--require-clean");
    EXPECT_EQ(rc, 0) << text;
  }
  vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(read_all(vp), "hello!");
  vput(vp);
  // The system call leaves the mount's read-only flag to the file system.
  ASSERT_EQ(update_mount(mp, 0, 0, "rw"), 0) << take_kout();
  EXPECT_EQ(mp->mnt_flag & MF_READ_ONLY, 0u);
  EXPECT_EQ(dfs->fs_cleanflag, 0);
  vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(write_at(vp, 6, "?"), 0);
  vput(vp);
  unmount_ufs(mp);
  {
    auto [rc, text] = ufstest::check(d->data, "--require-clean");
    EXPECT_EQ(rc, 0) << text;
  }
  // makefs keeps a UFS2 superblock at 8192 with file data at 65536: the
  // superblock writes stayed where it was found.
  EXPECT_EQ(memcmp(img.data() + SBLOCK_UFS2, d->data.data() + SBLOCK_UFS2, SBLOCKSIZE), 0);
  EXPECT_EQ(dfs->fs_sblockloc, SBLOCK_UFS1);

  // Unclean: refused read-write, forced it mounts with the warning, and
  // the unmount keeps it unclean.
  std::vector<uint8_t> unclean(d->data.begin(), d->data.end());
  reinterpret_cast<struct fs *>(unclean.data() + SBLOCK_UFS1)->fs_cleanflag = 0;
  take_kout();
  EXPECT_EQ(mount_ufs(unclean, &mp, 0), EPERM);
  EXPECT_NE(take_kout().find("Filesystem is not clean - run fsck\n"), std::string::npos);
  ASSERT_EQ(mount_ufs(unclean, &mp, MF_FORCE, {}, &d), 0);
  EXPECT_NE(take_kout().find("was not properly dismounted\n"), std::string::npos);
  unmount_ufs(mp);
  EXPECT_EQ(reinterpret_cast<struct fs *>(d->data.data() + SBLOCK_UFS1)->fs_cleanflag, 0);
  auto [rc, text] = ufstest::check(d->data);
  EXPECT_EQ(rc, 0) << text;
}

// Space beyond the reserve is the superuser's: a user's write fails with
// ENOSPC (the report goes to the system log), the superuser's goes on. Writes past the
// largest file are EFBIG. A failed write of a new indirect block gives
// back everything the allocation took.
TEST_F(ufs_mount, ReserveLimitsAndUnwinding) {
  auto img = ufstest::makefs(1, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  int32_t reserve = fs->fs_reservepct;
  fs->fs_reservepct = 99;
  struct vnode *vp = walk(mp, "dir/big");
  ASSERT_NE(vp, nullptr);
  struct ucred *saved = curthread->td_ucred;
  struct ucred *user = crdup(saved);
  user->cr_uid = 1000;
  auto write_as = [&](struct ucred *cr, int64_t off) {
    std::string data(4096, 'x');
    struct iovec iov = {data.data(), uint32_t(data.size())};
    struct uio uio = {&iov, 1, off, int32_t(data.size()), SEG_SYS, DIR_WRITE, curthread};
    return VOP_WRITE(vp, &uio, 0, cr);
  };
  uint64_t size = VTOI(vp)->i_size;
  EXPECT_EQ(write_as(user, 400000), ENOSPC);
  EXPECT_EQ(write_as(user, 500000), ENOSPC);
  EXPECT_EQ(VTOI(vp)->i_size, size);
  EXPECT_EQ(write_as(saved, 400000), 0) << "the superuser's write";
  fs->fs_reservepct = reserve;
  EXPECT_EQ(write_as(saved, int64_t(fs->fs_maxfilebytes)), EFBIG);
  crfree(user);

  // The double indirect chain of a sparse write, its first block's write
  // failing: nothing of it stays.
  int64_t far = (UFS_NDADDR + fs->fs_ptrsperblk) * int64_t(fs->fs_blksize);
  int64_t blocks = DIP_BLOCKS(VTOI(vp));
  int64_t freefrags = fs->fs_totals.sum_freeblks * fs->fs_fpb + fs->fs_totals.sum_freefrags;
  d->fail = EIO;
  EXPECT_EQ(write_as(saved, far), EIO);
  d->fail = 0;
  EXPECT_EQ(DIP_IB(VTOI(vp), 1), 0);
  EXPECT_EQ(DIP_BLOCKS(VTOI(vp)), blocks);
  EXPECT_EQ(fs->fs_totals.sum_freeblks * fs->fs_fpb + fs->fs_totals.sum_freefrags, freefrags);
  vput(vp);
  take_kout();
  unmount_ufs(mp);
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace

namespace {

// The file-size limit (SIGXFSZ, EFBIG, nothing changed), the set-id bits a
// user's write drops, an all-or-nothing write rolled back, and the sync
// modes: a lazy pass leaves the device's buffers, a waiting one writes
// them, a suspending one ends with the volume suspended.
TEST_F(ufs_mount, WriteLimitsAndSyncModes) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  struct fs *fs = VFSTOUFS(mp)->um_fs;

  int limited = -1;
  bool signalled = false;
  uint64_t size_after = 0;
  spawn(100, [&] {
    struct thread *td = curthread;
    lim_cur_set(td->td_proc, RLIMIT_FSIZE, 4096);
    struct vnode *vp = walk(mp, "dir/sub/file5");
    limited = write_at(vp, 5000, "x");
    size_after = VTOI(vp)->i_size;
    vput(vp);
    signalled = SIGISMEMBER(td->td_proc->p_siglist, SIGXFSZ) || SIGISMEMBER(td->td_siglist, SIGXFSZ);
  });
  run_all();
  EXPECT_EQ(limited, EFBIG);
  EXPECT_TRUE(signalled);
  EXPECT_EQ(size_after, 5u * 37);

  struct vnode *vp = walk(mp, "dir/sub/file6");
  ASSERT_NE(vp, nullptr);
  struct ucred *root = curthread->td_ucred;
  struct ucred *user = crdup(root);
  user->cr_uid = 1000;
  auto write_as = [&](struct ucred *cr, int64_t off, size_t n, int ioflag) {
    std::string data(n, 'y');
    struct iovec iov = {data.data(), uint32_t(n)};
    struct uio uio = {&iov, 1, off, int32_t(n), SEG_SYS, DIR_WRITE, curthread};
    int error = VOP_WRITE(vp, &uio, ioflag, cr);
    return std::make_pair(error, uio.remaining);
  };
  VTOI(vp)->i_mode = uint16_t((VTOI(vp)->i_mode & ~07777) | 06755);
  EXPECT_EQ(write_as(root, 0, 10, 0).first, 0);
  EXPECT_EQ(VTOI(vp)->i_mode & 07777, 06755) << "the superuser's write keeps them";
  EXPECT_EQ(write_as(user, 0, 10, 0).first, 0);
  EXPECT_EQ(VTOI(vp)->i_mode & 07777, 0755);
  // All or nothing: the first block is there, the next needs space the
  // reserve keeps from a user.
  uint64_t size = VTOI(vp)->i_size;
  int32_t reserve = fs->fs_reservepct;
  fs->fs_reservepct = 99;
  auto [error, remaining] = write_as(user, 0, 3 * 4096, IOF_UNIT);
  fs->fs_reservepct = reserve;
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(remaining, 3 * 4096) << "the caller's request as it was";
  EXPECT_EQ(VTOI(vp)->i_size, size);
  vput(vp);
  crfree(user);

  struct bufobj *dev = &VFSTOUFS(mp)->um_devvp->v_bufobj;
  ASSERT_GT(dev->bo_dirty.bv_cnt, 0);
  int dirty = dev->bo_dirty.bv_cnt;
  EXPECT_EQ(VFS_SYNC(mp, MNT_LAZY, curthread), 0);
  EXPECT_GE(dev->bo_dirty.bv_cnt, dirty) << "a lazy pass leaves the device alone";
  EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  EXPECT_EQ(dev->bo_dirty.bv_cnt, 0);
  EXPECT_EQ(VFS_SYNC(mp, MNT_SUSPEND, curthread), 0);
  EXPECT_NE(mp->mnt_kern_flag & MK_SUSPENDED, 0u);
  MNT_ILOCK(mp);
  mp->mnt_kern_flag &= ~(MK_SUSPENDED | MK_SUSPEND2);
  MNT_IUNLOCK(mp);
  unmount_ufs(mp);
}

}  // namespace

namespace {

// A group block written while it is busy: from a copy, the original free
// for changes meanwhile; with debug.dobkgrdwrite 0 in place.
TEST_F(ufs_mount, BusyGroupBlocksWrittenFromACopy) {
  auto made = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(made.empty());
  int saved = dobkgrdwrite;
  for (int background : {1, 0}) {
    dobkgrdwrite = background;
    struct mount *mp;
    test_disk *d = nullptr;
    ASSERT_EQ(mount_ufs(made, &mp, 0, {}, &d), 0);
    struct vnode *vp = walk(mp, "dir/big");
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(write_at(vp, 400000, "past the end"), 0);
    vput(vp);
    struct bufobj *bo = &VFSTOUFS(mp)->um_devvp->v_bufobj;
    struct buf *cgbp = nullptr;
    for (struct buf *bp : iterate(bufvlist::of(bo->bo_dirty.bv_hd)))
      if (bp->b_xflags & BV_BKGRDWRITE) cgbp = bp;
    ASSERT_NE(cgbp, nullptr) << "a changed group block";
    d->hold = true;
    EXPECT_EQ(VFS_SYNC(mp, MNT_NOWAIT, curthread), 0);
    if (background) {
      EXPECT_NE(cgbp->b_vflags & BV_BKGRDINPROG, 0) << "its copy is being written";
      EXPECT_EQ(buf_islocked(cgbp), 0) << "the original is free";
    } else {
      EXPECT_EQ(cgbp->b_vflags & BV_BKGRDINPROG, 0);
      EXPECT_NE(buf_islocked(cgbp), 0) << "written in place";
    }
    d->hold = false;
    std::vector<struct bio *> held;
    held.swap(d->held);
    for (struct bio *bp : held) {
      if (bp->bio_cmd == BIO_WRITE) memcpy(d->data.data() + bp->bio_offset, bp->bio_data, size_t(bp->bio_length));
      if (bp->bio_cmd == BIO_READ) memcpy(bp->bio_data, d->data.data() + bp->bio_offset, size_t(bp->bio_length));
      bp->bio_completed = bp->bio_length;
      g_io_deliver(bp, 0);
    }
    run_all();
    EXPECT_EQ(cgbp->b_vflags & BV_BKGRDINPROG, 0);
    unmount_ufs(mp);
    auto [rc, text] = ufstest::check(d->data, "--require-clean");
    EXPECT_EQ(rc, 0) << text;
  }
  dobkgrdwrite = saved;
}

}  // namespace

namespace {

// Two files written block by block in turn: their blocks alternate on the
// disk until the cluster code asks for each run to be moved together; with
// vfs.ffs.doreallocblks 0 the request is refused and they stay apart. The
// image is consistent either way.
TEST_F(ufs_names, SequentialWritesReallocatedIntoClusters) {
  auto img = ufstest::makefs(1, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  int saved = doreallocblks;
  for (int realloc : {1, 0}) {
    doreallocblks = realloc;
    test_disk *d = nullptr;
    ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
    ASSERT_EQ(make("", "seq", VREG), 0);
    ASSERT_EQ(make("", "other", VREG), 0);
    struct vnode *vp = walk(mp, "seq");
    ASSERT_NE(vp, nullptr);
    (void)VOP_UNLOCK(vp, 0, curthread);
    struct vnode *op = walk(mp, "other");
    ASSERT_NE(op, nullptr);
    (void)VOP_UNLOCK(op, 0, curthread);
    std::string block(4096, 'q');
    for (int i = 0; i < 11; ++i)
      for (struct vnode *v : {vp, op}) {
        (void)vn_lock(v, LK_EXCLUSIVE | LK_RETRY, curthread);
        ASSERT_EQ(write_at(v, int64_t(i) * 4096, block, 127 << IOF_SEQSHIFT), 0);
        (void)VOP_UNLOCK(v, 0, curthread);
      }
    int contiguous = 0;
    for (int i = 1; i < 11; ++i)
      if (DIP_DB(VTOI(vp), i) == DIP_DB(VTOI(vp), i - 1) + 8) ++contiguous;
    if (realloc)
      EXPECT_GE(contiguous, 8);
    else
      EXPECT_EQ(contiguous, 0);
    vrele(vp);
    vrele(op);
    unmount_ufs(mp);
    auto [rc, text] = ufstest::check(d->data, "--require-clean");
    EXPECT_EQ(rc, 0) << text;
  }
  doreallocblks = saved;
}

}  // namespace

namespace {

// Directory insertion: a full chunk makes the next name append one; two
// gaps too small each are joined by compacting the chunk; a whiteout's slot
// is taken by the name it hides.
TEST_F(ufs_names, DirectoryChunksAppendedCompactedAndReused) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 40);
  ASSERT_FALSE(img.empty());
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  ASSERT_EQ(make("", "d", VDIR, 0755), 0);
  auto name = [](int i) { return std::string(55, char('a' + i)) + "x"; };  // 68-byte entries
  auto dsize = [&] {
    struct vnode *dvp = walk(mp, "d");
    uint64_t n = VTOI(dvp)->i_size;
    vput(dvp);
    return n;
  };
  // "." and ".." take 24 bytes: seven names fill the chunk.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(make("d", name(i), VREG), 0);
  EXPECT_EQ(dsize(), 512u);
  {
    struct vnode *dvp = walk(mp, "d");
    Name n(name(7), CREATE, CN_LOCK_PARENT);
    struct vnode *vp = nullptr;
    EXPECT_EQ(VOP_LOOKUP(dvp, &vp, &n.cn), EJUSTRETURN);
    EXPECT_EQ(VTOI(dvp)->i_dircount, 0) << "a new chunk";
    EXPECT_EQ(VTOI(dvp)->i_diroffset, 512);
    vput(dvp);
  }
  ASSERT_EQ(make("d", name(7), VREG), 0);
  EXPECT_EQ(dsize(), 1024u);
  // Two gaps of 68 bytes in the first chunk; a 132-byte entry fits only
  // when they are joined.
  ASSERT_EQ(unlink("d", name(2)), 0);
  ASSERT_EQ(unlink("d", name(4)), 0);
  std::string wide(120, 'w');
  ASSERT_EQ(make("d", wide, VREG), 0);
  EXPECT_EQ(dsize(), 1024u) << "placed by compaction, not appended";
  {
    struct vnode *vp = walk(mp, "d/" + wide);
    ASSERT_NE(vp, nullptr);
    vput(vp);
  }
  // A whiteout, then the name it hides: the same slot.
  {
    struct vnode *dvp = walk(mp, "d");
    Name n("hidden", CREATE, CN_LOCK_PARENT);
    struct vnode *vp = nullptr;
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &n.cn), EJUSTRETURN);
    EXPECT_EQ(VOP_WHITEOUT(dvp, &n.cn, CREATE), 0);
    Name again("hidden", CREATE, CN_LOCK_PARENT);
    EXPECT_EQ(VOP_LOOKUP(dvp, &vp, &again.cn), EJUSTRETURN);
    EXPECT_NE(again.cn.cn_flags & CN_IS_WHITEOUT, 0u) << "the whiteout is the slot";
    int32_t slot = VTOI(dvp)->i_diroffset;
    vput(dvp);
    ASSERT_EQ(make("d", "hidden", VREG), 0);
    dvp = walk(mp, "d");
    Name look("hidden", LOOKUP, 0);
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &look.cn), 0);
    EXPECT_EQ(VTOI(dvp)->i_diroffset, slot);
    vput(vp);
    vput(dvp);
  }
  // Removing a name as a whiteout leaves the whiteout and takes the file's
  // link away.
  {
    struct vnode *dvp = walk(mp, "d");
    Name n("hidden", DELETE, CN_LOCK_PARENT | CN_LOCK_LEAF | CN_DO_WHITEOUT);
    struct vnode *vp = nullptr;
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &n.cn), 0);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(VOP_REMOVE(dvp, vp, &n.cn), 0);
    EXPECT_EQ(VTOI(vp)->i_nlink, 0);
    vput(vp);
    Name again("hidden", CREATE, CN_LOCK_PARENT);
    struct vnode *none = nullptr;
    EXPECT_EQ(VOP_LOOKUP(dvp, &none, &again.cn), EJUSTRETURN);
    EXPECT_NE(again.cn.cn_flags & CN_IS_WHITEOUT, 0u) << "the name is a whiteout again";
    vput(dvp);
  }
  EXPECT_EQ(dsize(), 1024u);
  unmount_ufs(mp);
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace

namespace {

// A FIFO and a device node made by mknod come back from the inode as
// vnodes of their kind; the device number is kept in the inode.
TEST_F(ufs_names, MknodMakesFifosAndDeviceNodes) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  struct Case {
    const char *name;
    enum vtype type;
    int32_t rdev;
  } cases[] = {{"fifo", VFIFO, VA_NOVALUE}, {"chr", VCHR, 0x1234}};
  for (const auto &c : cases) {
    struct vnode *dvp = root();
    Name n(c.name, CREATE, CN_LOCK_PARENT);
    struct vnode *vp = nullptr;
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &n.cn), EJUSTRETURN);
    struct vattr va = attrs(c.type, 0644);
    va.va_rdev = c.rdev;
    ASSERT_EQ(VOP_MKNOD(dvp, &vp, &n.cn, &va), 0) << c.name;
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_type, c.type) << c.name;
    if (c.type == VFIFO) EXPECT_EQ(vp->v_op, &ffs_fifoops2);
    struct vattr got;
    ASSERT_EQ(VOP_GETATTR(vp, &got, curthread->td_ucred, curthread), 0);
    if (c.rdev != VA_NOVALUE) EXPECT_EQ(got.va_rdev, c.rdev);
    vput(vp);
    vput(dvp);
  }
  EXPECT_EQ(unlink("", "fifo"), 0);
  unmount_ufs(mp);
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace

namespace {

// A file without names released while writes are suspended is not freed
// then: it owes its inactivation, which runs once the volume is resumed.
TEST_F(ufs_names, AnUnnamedFileReleasedDuringASuspensionIsFreedAfterIt) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  ASSERT_EQ(make("", "f", VREG), 0);
  struct vnode *vp = walk(mp, "f");
  ASSERT_NE(vp, nullptr);
  uint32_t ino = VTOI(vp)->i_number;
  (void)VOP_UNLOCK(vp, 0, curthread);
  ASSERT_EQ(unlink("", "f"), 0);
  struct ufsmount *ump = VFSTOUFS(mp);
  ASSERT_EQ(VFS_SYNC(mp, MNT_SUSPEND, curthread), 0);
  ASSERT_NE(mp->mnt_kern_flag & MK_SUSPENDED, 0u);
  vrele(vp);
  EXPECT_EQ(ffs_checkfreefile(ump->um_fs, ump->um_devvp, ino), 0) << "still in use while suspended";
  VI_LOCK(vp);
  EXPECT_NE(vp->v_iflag & VI_INACTPEND, 0u);
  VI_UNLOCK(vp);
  MNT_ILOCK(mp);
  mp->mnt_kern_flag &= ~(MK_SUSPEND | MK_SUSPENDED | MK_SUSPEND2);
  MNT_IUNLOCK(mp);
  struct vnode *again = nullptr;
  ASSERT_EQ(ffs_vget(mp, ino, LK_EXCLUSIVE, &again), 0);
  EXPECT_EQ(again, vp);
  EXPECT_EQ(VTOI(again)->i_mode, 0) << "the owed inactivation ran";
  vput(again);
  EXPECT_EQ(ffs_checkfreefile(ump->um_fs, ump->um_devvp, ino), 1);
  unmount_ufs(mp);
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

// A suspension of a volume without soft updates waits for a secondary
// write in flight (an inode update of a last close) before it calls the
// volume suspended, and completes once that write has ended.
TEST_F(ufs_names, SuspensionWaitsForASecondaryWriteInFlight) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}), 0);
  ASSERT_EQ(mp->mnt_flag & MF_SOFTDEP, 0u);
  struct vnode *vp = root();
  struct mount *wmp = nullptr;
  ASSERT_EQ(vn_start_secondary_write(vp, &wmp, 0), 0);
  vput(vp);
  int error = -1;
  kthread *k = spawn(PRIBIO, [&] { error = vfs_write_suspend(mp); });
  ASSERT_NE(k, nullptr);
  run_all();
  EXPECT_EQ(error, -1) << "the suspension did not wait";
  EXPECT_EQ(mp->mnt_kern_flag & MK_SUSPENDED, 0u);
  vn_finished_secondary_write(wmp);
  run_all();
  EXPECT_EQ(error, 0);
  EXPECT_NE(mp->mnt_kern_flag & MK_SUSPENDED, 0u);
  vfs_write_resume(mp);
  unmount_ufs(mp);
}

// A file whose last name goes is left out of page syncing; one that keeps
// a name is not.
TEST_F(ufs_names, AFileWithoutNamesIsLeftOutOfPageSyncing) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  ASSERT_EQ(make("", "f", VREG), 0);
  ASSERT_EQ(link("f", "", "g"), 0);
  auto remove = [&](const char *name, bool last) {
    struct vnode *dvp = root();
    Name n(name, DELETE, CN_LOCK_PARENT | CN_LOCK_LEAF);
    struct vnode *vp = nullptr;
    ASSERT_EQ(VOP_LOOKUP(dvp, &vp, &n.cn), 0);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(VOP_REMOVE(dvp, vp, &n.cn), 0);
    EXPECT_EQ((vp->v_vflag & VV_SKIPSYNC) != 0, last) << name;
    vput(vp);
    vput(dvp);
  };
  remove("g", false);
  remove("f", true);
  unmount_ufs(mp);
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

// Under soft updates a removed name shows in the link count at once,
// before the stored count drops with the directory's write; and a device
// node's pending times mark its inode for writing, not for a lazy write.
TEST_F(ufs_names, SoftUpdatesShowTheLinkCountTheNamesHaveAndWriteDeviceTimes) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  ASSERT_TRUE(ufstest::set_softdep(img));
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  ASSERT_NE(mp->mnt_flag & MF_SOFTDEP, 0u);
  ASSERT_EQ(make("", "f", VREG), 0);
  ASSERT_EQ(link("f", "", "g"), 0);
  ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
  ASSERT_EQ(unlink("", "g"), 0);
  struct vnode *vp = walk(mp, "f");
  ASSERT_NE(vp, nullptr);
  struct vattr va;
  ASSERT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(va.va_nlink, VTOI(vp)->i_effnlink);
  EXPECT_EQ(va.va_nlink, 1);
  vput(vp);

  struct vnode *dvp = root();
  Name n("chr", CREATE, CN_LOCK_PARENT);
  struct vnode *cvp = nullptr;
  ASSERT_EQ(VOP_LOOKUP(dvp, &cvp, &n.cn), EJUSTRETURN);
  struct vattr cva = attrs(VCHR, 0644);
  cva.va_rdev = 0x1234;
  ASSERT_EQ(VOP_MKNOD(dvp, &cvp, &n.cn, &cva), 0);
  vput(dvp);
  ASSERT_NE(cvp, nullptr);
  VTOI(cvp)->i_flag &= ~(IN_MODIFIED | IN_LAZYMOD);
  VTOI(cvp)->i_flag |= IN_CHANGE;
  ufs_itimes(cvp);
  EXPECT_NE(VTOI(cvp)->i_flag & IN_MODIFIED, 0u);
  EXPECT_EQ(VTOI(cvp)->i_flag & IN_LAZYMOD, 0u);
  vput(cvp);
  EXPECT_EQ(unlink("", "chr"), 0);
  EXPECT_EQ(unlink("", "f"), 0);
  unmount_ufs(mp);
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace

namespace {

// FIFOs made on the mount's root, locked and referenced.
class ufs_fifo : public ufs_names {
 protected:
  struct vnode *make_fifo(const char *name) {
    struct vnode *dvp = root();
    Name n(name, CREATE, CN_LOCK_PARENT);
    struct vnode *vp = nullptr;
    EXPECT_EQ(VOP_LOOKUP(dvp, &vp, &n.cn), EJUSTRETURN);
    struct vattr va = attrs(VFIFO, 0644);
    EXPECT_EQ(VOP_MKNOD(dvp, &vp, &n.cn, &va), 0);
    vput(dvp);
    return vp;
  }
};

// Closing a FIFO with other users folds its pending times before the FIFO
// layer closes it; its kqueue filter falls back to the file system's
// events; read and write are never the vnode's.
TEST_F(ufs_fifo, FifoCloseFoldsTimesAndItsFilterFallsBack) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto img = ufstest::makefs(version, 4096, 512, 8192, ufstest::source_tree(), 10);
    ASSERT_FALSE(img.empty());
    ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
    struct vnode *vp = make_fifo("fifo");
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->v_op->vop_default, &ufs_fifoops);
    EXPECT_EQ(ufs_fifoops.vop_read, vop_panic<struct vop_read_args>);
    EXPECT_EQ(ufs_fifoops.vop_write, vop_panic<struct vop_write_args>);
    struct inode *ip = VTOI(vp);
    (void)ffs_update(vp, 1);
    ip->i_flag |= IN_ACCESS;
    vref(vp);  // a second user
    // Never opened: the FIFO layer's close answers EBADF, after the times
    // were folded.
    EXPECT_EQ(VOP_CLOSE(vp, FMODE_READ, curthread->td_ucred, curthread), EBADF);
    EXPECT_EQ(ip->i_flag & IN_ACCESS, 0u);
    EXPECT_NE(ip->i_flag & IN_MODIFIED, 0u);
    vrele(vp);

    static struct kqueue kq;
    if (mtx_name(&kq.kq_mutex) == nullptr) mtx_init(&kq.kq_mutex, "kqueue", nullptr, MTX_DEF);
    struct knote kn = {};
    kn.kn_queue = &kq;
    kn.kn_filter = EVFILT_VNODE;
    take_kout();
    ASSERT_EQ(VOP_KQFILTER(vp, &kn), 0);
    EXPECT_NE(take_kout().find("fifo_kqfilter called unexpectedly"), std::string::npos);
    EXPECT_EQ(kn.kn_extra, vp);
    ASSERT_NE(kn.kn_ops, nullptr);
    kn.kn_ops->f_detach(&kn);
    kn.kn_filter = EVFILT_AIO;  // neither layer's
    EXPECT_EQ(VOP_KQFILTER(vp, &kn), EINVAL);
    vput(vp);
    EXPECT_EQ(unlink("", "fifo"), 0);
    unmount_ufs(mp);
  }
}

// A vnode torn down while it still has users is reported by both steps
// when the report is on, by neither when it is off.
TEST_F(ufs_names, TeardownOfAnActiveVnodeIsReported) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  const int saved = prtactive;
  for (int on : {0, 1}) {
    std::string name = "active" + std::to_string(on);
    ASSERT_EQ(make("", name, VREG), 0);
    struct vnode *vp = walk(mp, name);
    ASSERT_NE(vp, nullptr);
    prtactive = on;
    take_kout();
    vgone(vp);  // as a revoke does: the caller's reference stays
    std::string out = take_kout();
    prtactive = saved;
    for (const char *label : {"ufs_inactive: pushing active\n", "ufs_reclaim: pushing active\n"})
      EXPECT_EQ(out.find(label) != std::string::npos, on == 1) << label << "\n" << out;
    vput(vp);
  }
  unmount_ufs(mp);
}

// One line of "vm.zone": the zone's item size and items in use.
struct zone_line {
  unsigned size = 0, used = 0;
  bool found = false;
};
zone_line zone_usage(const char *name) {
  std::vector<char> buf(1 << 16);
  size_t len = buf.size(), got = 0;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "vm.zone", buf.data(), &len, nullptr, 0, &got, 0), 0);
  std::string text(buf.data(), got);
  zone_line z;
  size_t at = text.find("\n" + std::string(name) + ":");
  if (at == std::string::npos) return z;
  unsigned limit, free_items;
  z.found = sscanf(text.c_str() + at + 1 + strlen(name) + 1, " %u, %u, %u, %u", &z.size, &limit, &z.used,
                   &free_items) == 4;
  return z;
}

// The lines of vm.zone that name a zone.
int zone_lines(const char *name) {
  std::vector<char> buf(1 << 16);
  size_t len = buf.size(), got = 0;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "vm.zone", buf.data(), &len, nullptr, 0, &got, 0), 0);
  const std::string text(buf.data(), got), line = "\n" + std::string(name) + ":";
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  return n;
}

// The item zones come with the type: they are there before any mount, so
// no first mount makes them (two first mounts at once could each make a
// set), and mounts of both variants share the one set.
TEST_F(ufs_names, ItemZonesComeWithTheTypeBeforeAnyMount) {
  const char *const names[] = {"FFS inode", "FFS1 dinode", "FFS2 dinode"};
  for (const char *z : names) EXPECT_EQ(zone_lines(z), 1) << z << " before the first mount";
  auto img1 = ufstest::makefs(1, 4096, 512, 8192), img2 = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img1.empty() || img2.empty());
  struct mount *mp1 = nullptr, *mp2 = nullptr;
  ASSERT_EQ(mount_ufs(img1, &mp1), 0);
  ASSERT_EQ(mount_ufs(img2, &mp2), 0);
  for (const char *z : names) EXPECT_EQ(zone_lines(z), 1) << z;
  unmount_ufs(mp2);
  unmount_ufs(mp1);
}

// Inodes and their on-disk copies come from the file system's three zones,
// taken by the inode fetch and given back when the vnode is reclaimed.
TEST_F(ufs_names, InodesAndTheirCopiesComeFromTheirZones) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto img = ufstest::makefs(version, 4096, 512, 8192, ufstest::source_tree(), 10);
    ASSERT_FALSE(img.empty());
    ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
    const char *copies = version == 1 ? "FFS1 dinode" : "FFS2 dinode";
    zone_line inodes = zone_usage("FFS inode"), dinodes = zone_usage(copies);
    ASSERT_TRUE(inodes.found && dinodes.found);
    EXPECT_EQ(dinodes.size, version == 1 ? 128u : 256u);
    EXPECT_GE(inodes.size, unsigned(sizeof(struct inode)));
    ASSERT_EQ(make("", "zoned", VREG), 0);
    struct vnode *vp = walk(mp, "zoned");
    ASSERT_NE(vp, nullptr);
    const zone_line with_file = zone_usage("FFS inode"), copies_with_file = zone_usage(copies);
    EXPECT_GT(with_file.used, inodes.used);
    EXPECT_GT(copies_with_file.used, dinodes.used);
    ASSERT_NE(VTOI(vp)->i_din.din1, nullptr);
    vput(vp);
    unmount_ufs(mp);
    // The unmount reclaims the mount's vnodes: their items go back.
    EXPECT_LT(zone_usage("FFS inode").used, with_file.used);
    EXPECT_LT(zone_usage(copies).used, copies_with_file.used);
  }
}

}  // namespace

namespace {

class ufs_mount_DeathTest : public ufs_mount {};

// On a read-write volume a mangled directory and a block freed twice mean
// the maps can no longer be trusted: both stop the system.
TEST_F(ufs_mount_DeathTest, MangledDirectoryAndDoubleFreePanicReadWrite) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  struct fs *sfs = superblock(img);
  auto *root = reinterpret_cast<ufs2_dinode *>(img.data() + ino_to_fsba(sfs, UFS_ROOTINO) * sfs->fs_fragsize +
                                               ino_to_fsbo(sfs, UFS_ROOTINO) * 256);
  std::vector<uint8_t> mangled = img;
  reinterpret_cast<direct *>(mangled.data() + root->di_db[0] * sfs->fs_fragsize + 12)->d_reclen = 1000;
  struct mount *mp;
  ASSERT_EQ(mount_ufs(mangled, &mp, 0), 0);
  EXPECT_DEATH((void)walk(mp, "small"), "ufs_dirbad: .*bad dir ino 2 at offset 12: mangled entry");
  unmount_ufs(mp);

  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  // The volume's last whole block, free in a volume this full.
  int64_t last = blknum(fs, fs->fs_nfrags - fs->fs_fpb);
  struct buf *bp;
  ASSERT_EQ(bread(ump->um_devvp, fsbtodb(fs, cgtod(fs, dtog(fs, last))), fs->fs_cgblksize, nullptr, &bp), 0);
  bool free_block = ffs_isblock(fs, cg_blksfree(reinterpret_cast<struct cg *>(bp->b_data)),
                                fragstoblks(fs, dtogd(fs, last)));
  brelse(bp);
  ASSERT_TRUE(free_block);
  EXPECT_DEATH(ffs_blkfree(ump, fs, ump->um_devvp, last, fs->fs_blksize, 0), "ffs_blkfree: freeing free block");

  // Buffers of the device over sectors 0-15 and 8-15 overlap; one over
  // 16-23 overlaps neither, and a buffer of another vnode does not count.
  struct buf *a = getblk(ump->um_devvp, 0, 8192, 0, 0, 0);
  struct buf *b = getblk(ump->um_devvp, 8, 4096, 0, 0, 0);
  struct buf *c = getblk(ump->um_devvp, 16, 4096, 0, 0, 0);
  ffs_checkoverlap(c, ump->um_devvp);
  ffs_checkoverlap(a, mp->mnt_vnodecovered);
  EXPECT_DEATH(ffs_checkoverlap(a, ump->um_devvp),
               "Disk overlap\n\tstart 0, end 15 overlap start 8, end 15\n.*ffs_checkoverlap: Disk buffer overlap");
  for (struct buf *x : {a, b, c}) {
    x->b_flags |= B_INVAL;
    brelse(x);
  }
  unmount_ufs(mp);
}

}  // namespace

namespace {

// Three fragments asked for where the only run that holds them has five:
// the first three are taken and the run's count moves from five to two.
TEST_F(ufs_mount, ThreeFragmentsTakenFromARunOfFive) {
  auto img = ufstest::makefs(2, 4096, 512, 32768);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  int64_t g = fs->fs_ngroups - 1;
  ASSERT_GT(g, 0) << "a group of free space only";
  struct vnode *vp = walk(mp, "small");
  ASSERT_NE(vp, nullptr);
  // Make a free block of the last group a run of five free fragments.
  struct buf *bp;
  ASSERT_EQ(bread(ump->um_devvp, fsbtodb(fs, cgtod(fs, g)), fs->fs_cgblksize, nullptr, &bp), 0);
  auto *cgp = reinterpret_cast<struct cg *>(bp->b_data);
  for (int r = 1; r < fs->fs_fpb; ++r) ASSERT_EQ(cgp->cg_fragruns[r], 0) << "the group holds whole blocks only";
  int64_t blk = fragstoblks(fs, cgp->cg_nfrags) - 1;
  uint8_t *map = cg_blksfree(cgp);
  ASSERT_TRUE(ffs_isblock(fs, map, blk));
  for (int k = 5; k < 8; ++k) clrbit(map, blk * 8 + k);
  ffs_clusteracct(ump, fs, cgp, blk, -1);
  cgp->cg_sum.sum_freeblks--, ump->um_csp[g].sum_freeblks--, fs->fs_totals.sum_freeblks--;
  cgp->cg_sum.sum_freefrags += 5, ump->um_csp[g].sum_freefrags += 5, fs->fs_totals.sum_freefrags += 5;
  cgp->cg_fragruns[5] = 1;
  bdwrite(bp);
  int64_t want = cgbase(fs, g) + blk * 8;
  UFS_LOCK(ump);
  int64_t got = 0;
  ASSERT_EQ(ffs_alloc(VTOI(vp), 0, want, 3 * fs->fs_fragsize, curthread->td_ucred, &got), 0);
  EXPECT_EQ(got, want) << "the first three of the run";
  ASSERT_EQ(bread(ump->um_devvp, fsbtodb(fs, cgtod(fs, g)), fs->fs_cgblksize, nullptr, &bp), 0);
  cgp = reinterpret_cast<struct cg *>(bp->b_data);
  EXPECT_EQ(cgp->cg_fragruns[5], 0);
  EXPECT_EQ(cgp->cg_fragruns[2], 1);
  EXPECT_EQ(cgp->cg_sum.sum_freefrags, 2);
  brelse(bp);
  // Given back, the block is whole again.
  ffs_blkfree(ump, fs, ump->um_devvp, got, 3 * fs->fs_fragsize, VTOI(vp)->i_number);
  ufs_add_blocks(VTOI(vp), -3);
  ASSERT_EQ(bread(ump->um_devvp, fsbtodb(fs, cgtod(fs, g)), fs->fs_cgblksize, nullptr, &bp), 0);
  cgp = reinterpret_cast<struct cg *>(bp->b_data);
  EXPECT_EQ(cgp->cg_fragruns[2], 0);
  EXPECT_EQ(cgp->cg_fragruns[5], 1);
  brelse(bp);
  vput(vp);
  unmount_ufs(mp);
}

}  // namespace

namespace {

// A free inode whose generation would wrap to 0 gets a fresh random one
// when it is taken.
TEST_F(ufs_names, GenerationWrapStartsAgainAtRandom) {
  auto img = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  struct ufsmount *ump = VFSTOUFS(mp);
  struct fs *fs = ump->um_fs;
  // The inode the next file of the root takes: the first clear bit from
  // the group's inode rotor.
  struct buf *bp;
  ASSERT_EQ(bread(ump->um_devvp, fsbtodb(fs, cgtod(fs, 0)), fs->fs_cgblksize, nullptr, &bp), 0);
  auto *cgp = reinterpret_cast<struct cg *>(bp->b_data);
  uint8_t *used = cg_inosused(cgp);
  uint32_t next = 0;
  for (uint32_t i = uint32_t(cgp->cg_irotor / 8) * 8; i < uint32_t(fs->fs_inospergroup) && next == 0; ++i)
    if (isclr(used, i)) next = i;
  brelse(bp);
  ASSERT_NE(next, 0u);
  ASSERT_EQ(bread(ump->um_devvp, fsbtodb(fs, ino_to_fsba(fs, next)), fs->fs_blksize, nullptr, &bp), 0);
  reinterpret_cast<ufs2_dinode *>(bp->b_data)[ino_to_fsbo(fs, next)].di_gen = -1;
  bdwrite(bp);
  ASSERT_EQ(make("", "wrapped", VREG), 0);
  struct vnode *vp = walk(mp, "wrapped");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(VTOI(vp)->i_number, next);
  EXPECT_GE(VTOI(vp)->i_gen, 1);
  EXPECT_LE(VTOI(vp)->i_gen, int64_t(INT32_MAX));
  vput(vp);
  unmount_ufs(mp);
}

}  // namespace

namespace {

// Above securelevel 0 the untrusted-immutable flag is set or cleared only
// by a superuser running a trusted program; at 0 any superuser may.
TEST_F(ufs_names, UntrustedImmutableFlagChangesOnlyFromATrustedProgram) {
  auto img = ufstest::makefs(1, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  struct vnode *prog = walk(mp, "small");  // stands for the running program's file
  ASSERT_NE(prog, nullptr);
  (void)VOP_UNLOCK(prog, 0, curthread);
  struct vnode *saved_text = main_.p.p_textvp;
  const int saved_level = securelevel;
  main_.p.p_textvp = prog;
  struct Case {
    int level;
    bool trusted;
    uint32_t flags;
    int error;
    uint32_t left;
  } cases[] = {
      {1, false, FF_UNTRUSTED_IMMUTABLE, EPERM, 0},
      {1, true, FF_UNTRUSTED_IMMUTABLE, 0, FF_UNTRUSTED_IMMUTABLE},
      {1, false, 0, EPERM, FF_UNTRUSTED_IMMUTABLE},
      {1, true, 0, 0, 0},
      {0, false, FF_UNTRUSTED_IMMUTABLE, 0, FF_UNTRUSTED_IMMUTABLE},
      {0, false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    securelevel = c.level;
    if (c.trusted)
      prog->v_vflag |= VV_VERIFIED;
    else
      prog->v_vflag &= ~VV_VERIFIED;
    const uint32_t flags = c.flags;
    EXPECT_EQ(setattr("sparse", [flags](struct vattr &va) { va.va_flags = flags; }), c.error)
        << "securelevel " << c.level << (c.trusted ? " trusted" : " untrusted") << " flags " << c.flags;
    securelevel = 0;
    struct vnode *vp = walk(mp, "sparse");
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(VTOI(vp)->i_flags, c.left);
    vput(vp);
  }
  prog->v_vflag &= ~VV_VERIFIED;
  main_.p.p_textvp = saved_text;
  securelevel = saved_level;
  vrele(prog);
  unmount_ufs(mp);
}

// A rename whose source name went or changed while nothing was locked
// is done once the new name is entered: the old name (gone, or now
// another directory's) is left as it is, and the moved directory can be
// renamed again.
TEST_F(ufs_names, ARenameWhoseSourceNameChangedMeanwhile) {
  auto img = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(mount_ufs(img, &mp, 0), 0);
  ASSERT_EQ(make("", "a", VDIR, 0755), 0);
  ASSERT_EQ(make("", "b", VDIR, 0755), 0);
  auto ino = [&](const std::string &path) -> uint32_t {
    struct vnode *vp = walk(mp, path);
    if (vp == nullptr) return 0;
    uint32_t n = VTOI(vp)->i_number;
    vput(vp);
    return n;
  };
  // Gone: another rename took the name away.
  ASSERT_EQ(make("a", "d", VDIR, 0755), 0);
  uint32_t d = ino("a/d");
  EXPECT_EQ(rename("a", "d", "b", "d2", [&] { EXPECT_EQ(rename("a", "d", "a", "e"), 0); }), 0) << take_kout();
  EXPECT_EQ(ino("b/d2"), d);
  EXPECT_EQ(ino("a/e"), d);
  EXPECT_EQ(ino("a/d"), 0u);
  EXPECT_EQ(rename("b", "d2", "b", "d3"), 0);
  EXPECT_EQ(ino("b/d3"), d);
  // Taken: another directory has the name now, and keeps it.
  ASSERT_EQ(make("a", "g", VDIR, 0755), 0);
  uint32_t g = ino("a/g");
  EXPECT_EQ(rename("a", "g", "b", "g2",
                   [&] {
                     EXPECT_EQ(rename("a", "g", "a", "h"), 0);
                     EXPECT_EQ(make("a", "g", VDIR, 0755), 0);
                   }),
            0)
      << take_kout();
  EXPECT_EQ(ino("b/g2"), g);
  EXPECT_NE(ino("a/g"), 0u);
  EXPECT_NE(ino("a/g"), g);
  EXPECT_EQ(rename("b", "g2", "b", "g3"), 0);
  // A file's old name gone the same way.
  ASSERT_EQ(make("a", "f", VREG, 0644), 0);
  uint32_t f = ino("a/f");
  EXPECT_EQ(rename("a", "f", "b", "f2", [&] { EXPECT_EQ(rename("a", "f", "a", "f9"), 0); }), 0);
  EXPECT_EQ(ino("b/f2"), f);
  EXPECT_EQ(ino("a/f9"), f);
  take_kout();
  unmount_ufs(mp);
}

// The link limit for links, renames and directories, and the set-group-id
// bit of a file a user makes in a group the user is not in.
TEST_F(ufs_names, LinkLimitAndSetGroupIdOnCreation) {
  auto img = ufstest::makefs(1, 4096, 512, 8192, ufstest::source_tree(), 10);
  ASSERT_FALSE(img.empty());
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0);
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  auto set_links = [&](const std::string &path, int16_t n) {
    struct vnode *vp = walk(mp, path);
    int16_t old = VTOI(vp)->i_nlink;
    VTOI(vp)->i_nlink = VTOI(vp)->i_effnlink = n;
    VTOI(vp)->i_flag |= IN_CHANGE;  // the restored count reaches the disk too
    vput(vp);
    return old;
  };
  int16_t old = set_links("small", 32767);
  EXPECT_EQ(link("small", "", "more"), EMLINK);
  EXPECT_EQ(rename("", "small", "dir", "small"), EMLINK);
  set_links("small", old);
  old = set_links("dir", 32767);
  int64_t freeinos = fs->fs_totals.sum_freeinos;
  EXPECT_EQ(make("dir", "deeper", VDIR), EMLINK);
  EXPECT_EQ(fs->fs_totals.sum_freeinos, freeinos) << "refused before an inode is taken";
  set_links("dir", old);

  ASSERT_EQ(setattr("empty", [](struct vattr &va) { va.va_mode = 0777; }), 0);
  struct ucred *saved = curthread->td_ucred;
  struct ucred *user = crdup(saved);
  user->cr_uid = 1000;
  user->cr_groups[0] = 1000;
  user->cr_ngroups = 1;
  curthread->td_ucred = user;
  EXPECT_EQ(make("empty", "by-user", VREG, 02755), 0);
  curthread->td_ucred = saved;
  EXPECT_EQ(make("empty", "by-root", VREG, 02755), 0);
  crfree(user);
  struct vnode *vp = walk(mp, "empty/by-user");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(VTOI(vp)->i_mode & 07777, 0755);
  EXPECT_EQ(VTOI(vp)->i_uid, 1000u);
  vput(vp);
  vp = walk(mp, "empty/by-root");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(VTOI(vp)->i_mode & 07777, 02755);
  vput(vp);
  unmount_ufs(mp);
  auto [rc, text] = ufstest::check(d->data, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace

namespace {

// A file several times the buffer cache's size, opened as a descriptor's
// open opens it (its buffers are windows onto its VM object's pages), read
// and then overwritten in 64 KiB steps carrying a read loop's sequential
// count: reads reach the disk as clusters larger than a block, every byte
// read matches the host's file though each buffer has been recycled many
// times over, and after the sync the volume mounted again holds every
// overwritten byte and checks clean.
TEST_F(ufs_names, OpenedFileStreamsThroughRecycledBuffers) {
  constexpr size_t kSize = 6 << 20, kStep = 65536;
  char tmpl[] = "/tmp/ufs_stream.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string bytes(kSize, '\0');
  uint32_t x = 0x9e3779b9;
  for (char &c : bytes) {
    x = x * 1664525 + 1013904223;
    c = char(x >> 24);
  }
  {
    std::ofstream f(dir + "/big", std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  auto img = ufstest::makefs(2, 16384, 2048, int(kSize / 1024 * 5 / 4 + 4096), dir);
  (void)std::system(("rm -rf " + dir).c_str());
  ASSERT_FALSE(img.empty());
  test_disk *d = nullptr;
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &d), 0) << take_kout();
  const int seq = IOF_SEQMAX << IOF_SEQSHIFT;
  auto read_all = [&](struct vnode *vp) {
    std::string got(kSize, '\0');
    for (size_t off = 0; off < kSize; off += kStep) {
      struct iovec iov = {got.data() + off, uint32_t(kStep)};
      struct uio uio = {&iov, 1, int64_t(off), int32_t(kStep), SEG_SYS, DIR_READ, curthread};
      EXPECT_EQ(VOP_READ(vp, &uio, seq, curthread->td_ucred), 0);
      EXPECT_EQ(uio.remaining, 0);
    }
    return got;
  };

  struct vnode *vp = walk(mp, "big");
  ASSERT_NE(vp, nullptr);
  ASSERT_EQ(VOP_OPEN(vp, FMODE_READ | FMODE_WRITE, curthread->td_ucred, curthread, -1), 0);
  ASSERT_NE(vp->v_object, nullptr);
  d->log.clear();
  EXPECT_TRUE(read_all(vp) == bytes) << "the bytes read differ from the file's";
  size_t clustered = 0;
  for (const std::string &line : d->log) {
    long long off = 0, len = 0;
    if (sscanf(line.c_str(), "R %lld %lld", &off, &len) == 2 && len > 16384) ++clustered;
  }
  EXPECT_GT(clustered, kSize / (8 * kStep)) << "reads of whole clusters";

  for (char &c : bytes) c = char(c ^ 0x5a);
  for (size_t off = 0; off < kSize; off += kStep) ASSERT_EQ(write_at(vp, int64_t(off), bytes.substr(off, kStep), seq), 0);
  ASSERT_EQ(VOP_FSYNC(vp, MNT_WAIT, curthread), 0);
  EXPECT_EQ(VOP_CLOSE(vp, FMODE_READ | FMODE_WRITE, curthread->td_ucred, curthread), 0);
  vput(vp);
  unmount_ufs(mp);

  ASSERT_EQ(mount_ufs(d->data, &mp, MF_READ_ONLY), 0) << take_kout();
  vp = walk(mp, "big");
  ASSERT_NE(vp, nullptr);
  ASSERT_EQ(VOP_OPEN(vp, FMODE_READ, curthread->td_ucred, curthread, -1), 0);
  EXPECT_TRUE(read_all(vp) == bytes) << "the overwritten bytes did not all reach the disk";
  EXPECT_EQ(VOP_CLOSE(vp, FMODE_READ, curthread->td_ucred, curthread), 0);
  vput(vp);
  std::vector<uint8_t> written = d->data;
  unmount_ufs(mp);
  auto [rc, text] = ufstest::check(written, "--require-clean");
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
