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
#include "sys/buf.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_image.h"

namespace {

class ufs_mount : public IsoMount {
 protected:
  void SetUp() override {
    if (!ufstest::have_makefs()) GTEST_SKIP() << "makefs is not installed";
    IsoMount::SetUp();
  }
  int mount_ufs(const std::vector<uint8_t> &image, struct mount **mpp, uint32_t mflags = MF_READ_ONLY,
                const Options &opts = {}, test_disk **dp = nullptr) {
    static int unit;
    std::string name = "md" + std::to_string(200 + unit++);
    test_disk *d = disk(image, name.c_str());
    if (dp != nullptr) *dp = d;
    return mount(opts, mpp, mflags, name.c_str(), &ufs_vfsconf);
  }
  void unmount_ufs(struct mount *mp) {
    struct thread *td = curthread;
    EXPECT_EQ(vfs_busy(mp, 0, nullptr, td), 0);
    EXPECT_EQ(VFS_UNMOUNT(mp, 0, td), 0) << take_kout();
    vfs_mount_destroy(mp, td);
    run_all();
  }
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

class ufs_mount_geometry : public ufs_mount, public ::testing::WithParamInterface<MountGeometry> {};

TEST_P(ufs_mount_geometry, TreeAndCountsAsWritten) {
  MountGeometry g = GetParam();
  auto img = ufstest::makefs(g.version, g.bsize, g.fsize, 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_ufs(img, &mp), 0) << take_kout();
  int count = 0;
  compare_tree(mp, ufstest::source_tree(), "", &count);
  EXPECT_GT(count, 50);
  struct statfs sf = {};
  ASSERT_EQ(VFS_STATFS(mp, &sf, curthread), 0);
  auto [rc, text] = ufstest::check(img, "--counts");
  ASSERT_EQ(rc, 0) << text;
  char want[200];
  snprintf(want, sizeof want, "blocks %ju bfree %ju bavail %jd files %ju ffree %jd", uintmax_t(sf.f_blocks),
           uintmax_t(sf.f_bfree), intmax_t(sf.f_bavail), uintmax_t(sf.f_files), intmax_t(sf.f_ffree));
  EXPECT_NE(text.find(want), std::string::npos) << text << " vs " << want;
  EXPECT_EQ(sf.f_bsize, uint64_t(g.fsize));
  EXPECT_EQ(sf.f_iosize, uint64_t(g.bsize));
  EXPECT_EQ(sf.f_namemax, 255u);
  unmount_ufs(mp);
}

INSTANTIATE_TEST_SUITE_P(Makefs, ufs_mount_geometry,
                         ::testing::Values(MountGeometry{1, 4096, 512}, MountGeometry{2, 4096, 512}, MountGeometry{1, 8192, 1024},
                                           MountGeometry{2, 8192, 1024}, MountGeometry{1, 16384, 2048},
                                           MountGeometry{2, 16384, 2048}),
                         [](const auto &info) {
                           return "ufs" + std::to_string(info.param.version) + "_" + std::to_string(info.param.bsize);
                         });

struct fs *superblock(std::vector<uint8_t> &img) { return reinterpret_cast<struct fs *>(img.data() + SBLOCK_UFS1); }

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

// A read-write mount is refused while writing is not built, and before
// that for the reasons a read-write mount is refused at all.
TEST_F(ufs_mount, ReadWriteMountsRefused) {
  auto made = ufstest::makefs(2, 8192, 1024, 8192);
  ASSERT_FALSE(made.empty());
  struct Case {
    const char *what;
    void (*change)(struct fs *);
    uint32_t mflags;
    int error;
  } cases[] = {
      {"clean", [](struct fs *) {}, 0, EROFS},
      {"soft updates", [](struct fs *f) { f->fs_flagword |= SBF_SOFTDEP; }, 0, EOPNOTSUPP},
      {"snapshots listed", [](struct fs *f) { f->fs_snapinos[0] = 5; }, 0, EOPNOTSUPP},
      {"unclean", [](struct fs *f) { f->fs_cleanflag = 0; }, 0, EPERM},
      {"unclean, forced", [](struct fs *f) { f->fs_cleanflag = 0; }, MF_FORCE, EROFS},
      {"unclean with soft updates", [](struct fs *f) { f->fs_cleanflag = 0, f->fs_flagword |= SBF_SOFTDEP; }, 0,
       EOPNOTSUPP},
      {"unclean, needs a check", [](struct fs *f) {
         f->fs_cleanflag = 0, f->fs_flagword |= SBF_SOFTDEP | SBF_NEEDSCHECK;
       }, 0, EPERM},
  };
  for (const auto &c : cases) {
    auto img = made;
    c.change(superblock(img));
    struct mount *mp;
    EXPECT_EQ(mount_ufs(img, &mp, c.mflags), c.error) << c.what;
  }
  take_kout();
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
  const ufs2_dinode &di = VTOI(vp)->i_din.din2;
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
  int64_t data = ip->i_din.din2.di_db[0] * fs->fs_fragsize;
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
