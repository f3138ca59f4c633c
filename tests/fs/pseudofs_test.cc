// The pseudo file system framework through a small client of its own: file
// numbers, listing order and offsets, lookups of process ids, visibility,
// reads and writes through the text buffer, the vnode cache across node
// destruction and process exit, and the mount's refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "procfs_fixture.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/sbuf.h"
#include "sys/vnode.h"

namespace {

constexpr pid_t kHiddenPid = 13;

int fill_hello(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *) {
  sbuf_printf(sb, "hello %d\n", p != nullptr ? p->p_pid : -1);
  return 0;
}

// 200000 bytes, more than one read may regenerate.
int fill_big(struct thread *, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *) {
  for (int i = 0; i < 20000; i++) sbuf_printf(sb, "%09d\n", i);
  return 0;
}

std::string written;
int fill_sink(struct thread *, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *) {
  sbuf_finish(sb);
  written = sbuf_data(sb);
  return 0;
}

int hide_13(struct thread *, struct proc *p, struct pfs_node *) { return p->p_pid != kHiddenPid; }

struct pfs_node *dir_a, *tmp_dir, *long_named;

// Root: "f", "wo", "big", the process directory "pd" and, newest, "dirA";
// "tmp" in dirA is destroyed by a test.
int testfs_init(struct pfs_info *pi, struct vfsconf *) {
  struct pfs_node *root = pi->pi_root;
  pfs_create_file(root, "f", fill_hello, nullptr, nullptr, PFS_RD);
  pfs_create_file(root, "wo", fill_sink, nullptr, nullptr, PFS_WR);
  pfs_create_file(root, "big", fill_big, nullptr, nullptr, PFS_RD);
  struct pfs_node *pd = pfs_create_dir(root, "pd", nullptr, hide_13, PFS_PROCDEP);
  pfs_create_file(pd, "status", fill_hello, nullptr, nullptr, PFS_RD);
  long_named = pfs_create_file(root, "a-name-of-24-characters!", fill_hello, nullptr, nullptr, PFS_RD);
  dir_a = pfs_create_dir(root, "dirA", nullptr, nullptr, 0);
  tmp_dir = pfs_create_dir(dir_a, "tmp", nullptr, nullptr, 0);
  pfs_create_file(tmp_dir, "x", fill_hello, nullptr, nullptr, PFS_RD);
  return 0;
}
int testfs_uninit(struct pfs_info *, struct vfsconf *) { return 0; }

struct pfs_info testfs_info = {"testfs", testfs_init, testfs_uninit, nullptr, {}, nullptr};

int testfs_mount(struct mount *mp, struct thread *td) { return pfs_mount(&testfs_info, mp, td); }
int testfs_vinit(struct vfsconf *vfc) { return pfs_init(&testfs_info, vfc); }
int testfs_vuninit(struct vfsconf *vfc) { return pfs_uninit(&testfs_info, vfc); }
struct vfsops testfs_vfsops = {.vfs_mount = testfs_mount, .vfs_unmount = pfs_unmount, .vfs_root = pfs_root,
                               .vfs_statfs = pfs_statfs, .vfs_init = testfs_vinit, .vfs_uninit = testfs_vuninit};
struct vfsconf testfs_vfsconf = {.vfc_version = VFS_VERSION, .vfc_name = "testfs", .vfc_vfsops = &testfs_vfsops,
                                 .vfc_typenum = -1, .vfc_flags = VFC_SYNTHETIC};

class Pseudofs : public PfsMount {
 protected:
  // Each case registers the file system afresh, as a module's load does:
  // its nodes and their numbers are the case's own.
  void SetUp() override {
    PfsMount::SetUp();
    ASSERT_EQ(vfs_register(&testfs_vfsconf), 0);
    registered_ = true;
    mp = mount_pfs(&testfs_vfsconf);
    ASSERT_NE(mp, nullptr);
  }
  void TearDown() override {
    PfsMount::TearDown();
    if (registered_) EXPECT_EQ(vfs_unregister(&testfs_vfsconf), 0);
  }
  bool registered_ = false;
  struct vnode *at(const std::string &p, int *error = nullptr) { return path(mp, p, error); }
  int lookup_error(const std::string &p) {
    int e = 0;
    struct vnode *vp = at(p, &e);
    if (vp != nullptr) vput(vp);
    return e;
  }
  struct mount *mp = nullptr;
};

// Nothing has been numbered yet but the root.
TEST_F(Pseudofs, RootIsTwoAndTheFirstListedDirectoryThree) {
  add_process(7, "seven");
  EXPECT_EQ(testfs_info.pi_root->pn_fileno, 2u);
  EXPECT_EQ(dir_a->pn_fileno, 0u);
  struct vnode *root = at("");
  std::vector<dirent32> ents;
  ASSERT_EQ(readdir(root, &ents), 0);
  vput(root);
  ASSERT_FALSE(ents.empty());
  EXPECT_EQ(ents[0].name, "dirA");
  EXPECT_EQ(ents[0].fileno, 3u);
  EXPECT_EQ(ents[0].type, 4);
  // ".." of the root is the root; "." too.
  EXPECT_EQ(ents[ents.size() - 2].name, "..");
  EXPECT_EQ(ents[ents.size() - 2].fileno, 2u);
  EXPECT_EQ(ents.back().name, ".");
  EXPECT_EQ(ents.back().fileno, 2u);
}

TEST_F(Pseudofs, ChildrenListNewestFirstThenProcessesInTableOrderThenDots) {
  add_process(7, "seven");
  add_process(kHiddenPid, "hidden");
  struct vnode *root = at("");
  // The table lists the newest process first: 13 is hidden by the node's vis handler.
  EXPECT_EQ(names(root), (std::vector<std::string>{"dirA", "7", "10", "big", "wo", "f", "..", "."}));
  vput(root);
  // A name of 24 characters was refused.
  EXPECT_EQ(long_named, nullptr);
}

TEST_F(Pseudofs, DirectoryReadOffsetsAndSizes) {
  struct vnode *root = at("");
  std::vector<dirent32> ents;
  struct {
    int64_t offset;
    int room;
    int error;
    size_t entries;
  } cases[] = {
      {40, 4096, EINVAL, 0}, {0, 31, EINVAL, 0}, {0, 0, 0, 0}, {-32, 64, EINVAL, 0},
      {32, 64, 0, 2},        {0, 63, 0, 1},      {32 * 7, 4096, 0, 0},
  };
  for (auto &c : cases) {
    EXPECT_EQ(readdir(root, &ents, c.offset, c.room), c.error) << c.offset << "/" << c.room;
    EXPECT_EQ(ents.size(), c.entries) << c.offset << "/" << c.room;
  }
  // The second entry read at offset 32 is the first process directory.
  ASSERT_EQ(readdir(root, &ents, 32, 64), 0);
  EXPECT_EQ(ents[0].name, "10");
  EXPECT_EQ(ents[1].name, "big");
  vput(root);
}

TEST_F(Pseudofs, ProcessIdsInLookups) {
  add_process(7, "seven");
  add_process(kHiddenPid, "hidden");
  struct {
    const char *path;
    int error;
  } cases[] = {
      {"7/status", 0}, {"007/status", 0}, {"10", 0},          {"12a", ENOENT}, {"99", ENOENT},
      {"13", ENOENT},  {"100000", ENOENT}, {"dirA/7", ENOENT}, {"f/x", ENOTDIR},
      {"a-name-of-24-characters!", ENOENT},
  };
  for (auto &c : cases) EXPECT_EQ(lookup_error(c.path), c.error) << c.path;
  // "007" is process 7: its status is made for that process.
  struct vnode *vp = at("007/status");
  ASSERT_NE(vp, nullptr);
  std::string text;
  EXPECT_EQ(read(vp, &text), 0);
  EXPECT_EQ(text, "hello 7\n");
  vput(vp);
  // A process that exits before a read makes the node vanish.
  vp = at("7/status");
  ASSERT_NE(vp, nullptr);
  remove_process(procs_[1]);
  EXPECT_EQ(read(vp, &text), EIO);
  vput(vp);
  EXPECT_EQ(lookup_error("7"), ENOENT);
}

TEST_F(Pseudofs, NumbersBelowAProcessDirectory) {
  add_process(7, "seven");
  struct vnode *dir = at("7");
  ASSERT_NE(dir, nullptr);
  struct vattr va;
  ASSERT_EQ(VOP_GETATTR(dir, &va, curthread->td_ucred, curthread), 0);
  uint32_t pd = uint32_t(va.va_fileid);
  EXPECT_NE(pd, 0u);
  EXPECT_EQ(va.va_mode, 0555);
  struct vnode *st = lookup(dir, "status");
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(VOP_GETATTR(st, &va, curthread->td_ucred, curthread), 0);
  uint32_t status = uint32_t(va.va_fileid);
  EXPECT_EQ(va.va_mode, 0444);
  vput(st);
  std::vector<dirent32> ents;
  ASSERT_EQ(readdir(dir, &ents), 0);
  vput(dir);
  ASSERT_EQ(ents.size(), 3u);
  EXPECT_EQ(ents[0].name, "status");
  EXPECT_EQ(ents[0].fileno, status * 100000 + 7);
  EXPECT_EQ(ents[2].fileno, pd * 100000 + 7);
  // The root lists the process directory under the same scheme.
  struct vnode *root = at("");
  ASSERT_EQ(readdir(root, &ents), 0);
  vput(root);
  EXPECT_EQ(ents[1].name, "7");
  EXPECT_EQ(ents[1].fileno, pd * 100000 + 7);
  // Outside process directories, a node never listed gets its number at
  // stat, and the directory read then reports the same.
  struct vnode *x = at("dirA/tmp/x");
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(VOP_GETATTR(x, &va, curthread->td_ucred, curthread), 0);
  vput(x);
  struct vnode *tmp = at("dirA/tmp");
  ASSERT_EQ(readdir(tmp, &ents), 0);
  vput(tmp);
  EXPECT_EQ(ents[0].name, "x");
  EXPECT_EQ(ents[0].fileno, uint32_t(va.va_fileid));
}

TEST_F(Pseudofs, ReadsAndWritesThroughTheTextBuffer) {
  struct vnode *f = at("f");
  std::string text;
  struct {
    int64_t offset;
    int len;
    int error;
    const char *text;
  } reads[] = {
      {0, 4096, 0, "hello -1\n"}, {6, 2, 0, "-1"}, {9, 10, 0, ""}, {1000, 10, 0, ""},
      {131000, 72, 0, ""},        {131000, 73, EIO, ""}, {-1, 4, EINVAL, ""},
  };
  for (auto &r : reads) {
    EXPECT_EQ(read(f, &text, r.offset, r.len), r.error) << r.offset << "+" << r.len;
    EXPECT_EQ(text, r.text) << r.offset << "+" << r.len;
  }
  EXPECT_EQ(write(f, "x"), EBADF);
  vput(f);
  // Text past the requested end is cut off, text before it regenerated.
  struct vnode *big = at("big");
  EXPECT_EQ(read(big, &text, 100000, 20), 0);
  EXPECT_EQ(text, "000010000\n000010001\n");
  vput(big);
  struct vnode *wo = at("wo");
  EXPECT_EQ(read(wo, &text), EBADF);
  EXPECT_EQ(write(wo, "attach\n"), 0);
  EXPECT_EQ(written, "attach\n");
  vput(wo);
}

TEST_F(Pseudofs, NamesCannotBeChanged) {
  struct vnode *root = at("");
  int e;
  EXPECT_EQ(lookup(root, "f", &e, DELETE), nullptr);
  EXPECT_EQ(e, EOPNOTSUPP);
  EXPECT_EQ(lookup(root, "f", &e, RENAME), nullptr);
  EXPECT_EQ(e, EOPNOTSUPP);
  EXPECT_EQ(lookup(root, "new", &e, CREATE), nullptr);
  EXPECT_EQ(e, ENOENT);
  EXPECT_EQ(lookup(root, "..", &e), nullptr);
  EXPECT_EQ(e, EIO);
  vput(root);
  struct vattr va;
  VATTR_NULL(&va);
  struct vnode *f = at("f");
  EXPECT_EQ(VOP_SETATTR(f, &va, curthread->td_ucred, curthread), EOPNOTSUPP);
  vput(f);
}

TEST_F(Pseudofs, DotDotLeavesTheProcessDirectory) {
  add_process(7, "seven");
  struct vnode *dir = at("7");
  ASSERT_NE(dir, nullptr);
  struct vnode *up = lookup(dir, "..");
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(up->v_vflag & VV_ROOT);
  EXPECT_FALSE(dir->v_vflag & VV_ROOT);
  EXPECT_TRUE(dir->v_vflag & VV_PROCDEP);
  vput(up);
  vput(dir);
}

TEST_F(Pseudofs, ProcessExitDropsItsCachedVnodes) {
  struct proc *p = add_process(7, "seven");
  struct vnode *st = at("7/status");
  ASSERT_NE(st, nullptr);
  struct vnode *dir = at("7");
  int before = pfs_vncache_entries;
  (void)VOP_UNLOCK(st, 0, curthread);
  (void)VOP_UNLOCK(dir, 0, curthread);
  EVENTHANDLER_INVOKE(process_exit, p);
  EXPECT_TRUE(st->v_iflag & VI_DOOMED);
  EXPECT_TRUE(dir->v_iflag & VI_DOOMED);
  EXPECT_EQ(pfs_vncache_entries, before - 2);
  vrele(st);
  vrele(dir);
  // The other processes' vnodes stay.
  struct vnode *mine = at("10/status");
  ASSERT_NE(mine, nullptr);
  vput(mine);
}

TEST_F(Pseudofs, CachedVnodesAreFoundAgain) {
  struct vnode *a = at("f");
  (void)VOP_UNLOCK(a, 0, curthread);
  int hits = pfs_vncache_hits;
  struct vnode *b = at("f");
  EXPECT_EQ(a, b);
  EXPECT_EQ(pfs_vncache_hits, hits + 2);  // the root's vnode and f's
  vput(b);
  vrele(a);
}

TEST_F(Pseudofs, UpdateMountRefused) {
  int e;
  EXPECT_EQ(mount_pfs(&testfs_vfsconf, MF_UPDATE, &e), nullptr);
  EXPECT_EQ(e, EOPNOTSUPP);
  EXPECT_EQ(std::string(mp->mnt_stat.f_mntfromname), "testfs");
  EXPECT_EQ(mp->mnt_stat.f_bsize, 4096u);
  EXPECT_TRUE(mp->mnt_flag & MF_LOCAL);
}

// Last: it takes "tmp" out of the tree for good.
TEST_F(Pseudofs, ZDestroyingADirectoryDropsItsSubtreeAndVnodes) {
  struct vnode *x = at("dirA/tmp/x");
  struct vnode *tmp = at("dirA/tmp");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(tmp, nullptr);
  (void)VOP_UNLOCK(x, 0, curthread);
  (void)VOP_UNLOCK(tmp, 0, curthread);
  int before = pfs_vncache_entries;
  EXPECT_EQ(pfs_destroy(tmp_dir), 0);
  EXPECT_TRUE(x->v_iflag & VI_DOOMED);
  EXPECT_TRUE(tmp->v_iflag & VI_DOOMED);
  EXPECT_EQ(pfs_vncache_entries, before - 2);
  vrele(x);
  vrele(tmp);
  EXPECT_EQ(pfs_find_node(dir_a, "tmp"), nullptr);
  EXPECT_EQ(lookup_error("dirA/tmp"), ENOENT);
  struct vnode *d = at("dirA");
  EXPECT_EQ(names(d), (std::vector<std::string>{"..", "."}));
  vput(d);
}

}  // namespace
