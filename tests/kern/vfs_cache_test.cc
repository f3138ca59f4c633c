// The name cache over the test file system: what lookups enter and answer,
// what removes entries, the negative-entry share, the parent holds, and the
// paths built back from the entries.

#include <string>

#include "kernel_names.h"
#include "namei_fixture.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/vnode.h"

extern int disablecwd;

namespace {

class Cache : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    mkdir("a");
    mkdir("a/d");
    mkfile("a/b");
    saved_factor = ncnegfactor;
  }
  void TearDown() override {
    ncnegfactor = saved_factor;
    doingcache = 1;
    NameiTest::TearDown();
  }
  int look(const char *path, uint32_t op = LOOKUP, uint32_t flags = 0) {
    struct nameidata nd;
    NDINIT(&nd, op, flags, SEG_SYS, path, td());
    int error = namei(&nd);
    if (error == 0) NDFREE(&nd, 0);
    return error;
  }
  // Asks the cache directly, as a file system's lookup would.
  int ask(struct vnode *dvp, const char *name, uint32_t op, uint32_t flags, struct vnode **vpp) {
    cn = {};
    name_ = name;
    cn.cn_nameiop = op;
    cn.cn_flags = flags;
    cn.cn_thread = td();
    cn.cn_cred = td()->td_ucred;
    cn.cn_lkflags = LK_EXCLUSIVE;
    cn.cn_nameptr = name_.data();
    cn.cn_namelen = static_cast<int32_t>(name_.size());
    *vpp = nullptr;
    return cache_lookup(dvp, vpp, &cn);
  }
  std::string cwd(u_int len = MAXPATHLEN, int *error = nullptr) {
    char buf[MAXPATHLEN] = {};
    int e = kern___getcwd(td(), buf, SEG_SYS, len);
    if (error != nullptr) *error = e;
    return e == 0 ? buf : "";
  }
  void chdir(const char *path) {
    struct nameidata nd;
    NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, path, td());
    ASSERT_EQ(namei(&nd), 0);
    vrele(fdp()->fd_curdir);
    fdp()->fd_curdir = nd.ni_vp;
  }
  u_long saved_factor;
  struct componentname cn;
  std::string name_;
};

TEST_F(Cache, RepeatedLookupsAreAnsweredWithoutTheDirectory) {
  ncnegfactor = 0;  // no share limit: the negative entries stay
  ASSERT_EQ(look("a/d"), 0);
  int searches = fs->lookups;
  ASSERT_EQ(look("a/d"), 0);
  EXPECT_EQ(fs->lookups, searches);
  EXPECT_EQ(look("a/missing"), ENOENT);
  searches = fs->lookups;
  EXPECT_EQ(look("a/missing"), ENOENT);  // a negative entry
  EXPECT_EQ(fs->lookups, searches);
  // A creation is not answered by the negative entry: it removes it.
  u_long neg = numneg;
  struct vnode *vp;
  struct vnode *a = vnode(ino("a"));
  EXPECT_EQ(ask(a, "missing", CREATE, CN_MAKE_ENTRY, &vp), 0);
  EXPECT_EQ(numneg, neg - 1);
  EXPECT_EQ(ask(a, "missing", LOOKUP, CN_MAKE_ENTRY, &vp), 0);  // gone: a miss
  vrele(a);
}

TEST_F(Cache, DotAndDotDotComeFromTheDirectoryItself) {
  struct vnode *a = vnode(ino("a"));
  struct vnode *d = vnode(ino("a/d"));
  u_long entries = numcache;
  ASSERT_EQ(look("a/."), 0);
  ASSERT_EQ(look("a/d"), 0);
  EXPECT_EQ(numcache, entries + 2);  // "a" and "d"; "." is never entered
  EXPECT_EQ(d->v_dd, a);
  struct vnode *vp;
  (void)vn_lock(d, LK_EXCLUSIVE | LK_RETRY, td());
  EXPECT_EQ(ask(d, "..", LOOKUP, CN_MAKE_ENTRY | CN_IS_DOTDOT, &vp), -1);
  EXPECT_EQ(vp, a);
  EXPECT_NE(VOP_ISLOCKED(d, nullptr), 0);  // the directory is locked again after the climb
  vput(vp);
  EXPECT_EQ(ask(d, "..", LOOKUP, CN_IS_DOTDOT, &vp), 0);  // without caching, a miss
  EXPECT_EQ(ask(d, ".", LOOKUP, CN_MAKE_ENTRY, &vp), -1);
  EXPECT_EQ(vp, d);
  vrele(vp);
  (void)VOP_UNLOCK(d, 0, td());
  // A directory never named by an entry keeps no dot-dot pointer.
  cache_purge(d);
  EXPECT_EQ(d->v_dd, nullptr);
  cn = {};
  name_ = "..";
  cn.cn_nameptr = name_.data();
  cn.cn_namelen = 2;
  cache_enter(d, a, &cn);
  EXPECT_EQ(d->v_dd, nullptr);
  vrele(a);
  vrele(d);
}

TEST_F(Cache, ALookupThatMustNotCacheRemovesTheEntry) {
  ASSERT_EQ(look("a/b"), 0);
  struct vnode *a = vnode(ino("a"));
  struct vnode *vp;
  u_long entries = numcache;
  EXPECT_EQ(ask(a, "b", DELETE, 0, &vp), 0);
  EXPECT_EQ(vp, nullptr);
  EXPECT_EQ(numcache, entries - 1);
  EXPECT_EQ(ask(a, "b", LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  // With the cache off nothing is answered and the caller is told not to enter.
  ASSERT_EQ(look("a/b"), 0);
  doingcache = 0;
  EXPECT_EQ(ask(a, "b", LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  EXPECT_EQ(cn.cn_flags & CN_MAKE_ENTRY, 0u);
  vrele(a);
}

TEST_F(Cache, NegativeEntriesStayBelowTheirShare) {
  ncnegfactor = 16;
  struct vnode *a = vnode(ino("a"));
  struct vnode *vp;
  // With one positive entry ("a") a new negative entry is itself the oldest
  // one over the share, and goes at once.
  ASSERT_EQ(look("a/p"), ENOENT);
  EXPECT_EQ(numneg, 0u);
  EXPECT_EQ(ask(a, "p", LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  // 32 positive entries: two negatives fit (2 × 16 ≤ 34), the third trims the oldest.
  for (int i = 0; i < 31; i++) mkfile("a/f" + std::to_string(i));
  for (int i = 0; i < 31; i++) ASSERT_EQ(look(("a/f" + std::to_string(i)).c_str()), 0);
  ASSERT_EQ(numcache, 32u);
  for (const char *n : {"a/p0", "a/p1", "a/p2"}) ASSERT_EQ(look(n), ENOENT);
  EXPECT_EQ(numneg, 2u);
  EXPECT_EQ(ask(a, "p0", LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  // A negative hit makes p1 the youngest, so the next trim takes p2.
  EXPECT_EQ(ask(a, "p1", LOOKUP, CN_MAKE_ENTRY, &vp), ENOENT);
  ASSERT_EQ(look("a/p3"), ENOENT);
  EXPECT_EQ(ask(a, "p2", LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  EXPECT_EQ(ask(a, "p1", LOOKUP, CN_MAKE_ENTRY, &vp), ENOENT);
  EXPECT_EQ(ask(a, "p3", LOOKUP, CN_MAKE_ENTRY, &vp), ENOENT);
  vrele(a);
}

TEST_F(Cache, NamesUpTo32BytesUseTheSmallZone) {
  ncnegfactor = 0;
  long small = zones::live("S VFS Cache"), large = zones::live("L VFS Cache");
  ASSERT_EQ(look(("a/" + std::string(32, 's')).c_str()), ENOENT);
  EXPECT_EQ(zones::live("S VFS Cache"), small + 2);  // "a" and the 32-byte name
  EXPECT_EQ(zones::live("L VFS Cache"), large);
  ASSERT_EQ(look(("a/" + std::string(33, 'l')).c_str()), ENOENT);
  EXPECT_EQ(zones::live("L VFS Cache"), large + 1);
  cache_purgevfs(&fs->mnt);
  EXPECT_EQ(zones::live("S VFS Cache"), small);
  EXPECT_EQ(zones::live("L VFS Cache"), large);
}

TEST_F(Cache, PurgingAFileSystemDropsEveryParentHold) {
  testfs *other = extra_fs();
  mkdir("x", other);
  struct vnode *a = vnode(ino("a"));
  struct vnode *d = vnode(ino("a/d"));
  int holds_root = root->v_holdcnt, holds_a = a->v_holdcnt;
  ASSERT_EQ(look("a/d/z"), ENOENT);
  ASSERT_EQ(look("a/b"), 0);
  EXPECT_EQ(root->v_holdcnt, holds_root + 1);  // one hold per directory with children
  EXPECT_EQ(a->v_holdcnt, holds_a + 1);
  u_long before = numcache;
  cache_purgevfs(&other->mnt);  // another file system's purge leaves these
  EXPECT_EQ(numcache, before);
  cache_purgevfs(&fs->mnt);
  EXPECT_EQ(root->v_holdcnt, holds_root);
  EXPECT_EQ(a->v_holdcnt, holds_a);
  EXPECT_EQ(d->v_dd, nullptr);
  struct vnode *vp;
  EXPECT_EQ(ask(a, "b", LOOKUP, CN_MAKE_ENTRY, &vp), 0);
  vrele(a);
  vrele(d);
}

TEST_F(Cache, CurrentDirectoryNamesComeFromTheCache) {
  int error;
  EXPECT_EQ(cwd(), "/");
  EXPECT_EQ(cwd(1, &error), "");
  EXPECT_EQ(error, EINVAL);
  chdir("a/d");
  EXPECT_EQ(cwd(), "/a/d");
  EXPECT_EQ(cwd(4, &error), "");  // "/a/d" and its terminator need 5 bytes
  EXPECT_EQ(error, ENOMEM);
  EXPECT_EQ(cwd(5), "/a/d");
  disablecwd = 1;
  EXPECT_EQ(cwd(MAXPATHLEN, &error), "");
  EXPECT_EQ(error, ENODEV);
  disablecwd = 0;
  // A directory whose name left the cache has no path.
  struct vnode *d = vnode(ino("a/d"));
  cache_purge(d);
  vrele(d);
  EXPECT_EQ(cwd(MAXPATHLEN, &error), "");
  EXPECT_EQ(error, ENOTDIR);
}

TEST_F(Cache, FullPathsOfFilesNeedTheirCachedName) {
  ASSERT_EQ(look("a/b"), 0);
  struct vnode *b = vnode(ino("a/b"));
  char *path = nullptr, *freebuf = nullptr;
  ASSERT_EQ(vn_fullpath(td(), b, &path, &freebuf), 0);
  EXPECT_STREQ(path, "/a/b");
  kern_free(freebuf, M_TEMP);
  cache_purge(b);
  EXPECT_EQ(vn_fullpath(td(), b, &path, &freebuf), ENOENT);
  EXPECT_EQ(vn_fullpath(td(), nullptr, &path, &freebuf), EINVAL);
  vrele(b);
}

}  // namespace
