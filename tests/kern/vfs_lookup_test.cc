// Path lookup over the test file system: one table of walks whose results
// and errors are checked together with what every walk leaves behind (vnode
// references and locks, path buffers, Giant), then the link, buffer and
// mount-crossing cases that need their own set-up.

#include <string>

#include "kernel_names.h"
#include "namei_fixture.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/vnode.h"

namespace {

// Every test starts from the same small tree under /a. The result of a lookup lives in the shared
// nd, and the next look() overwrites it, so a successful lookup has to be released first, with
// NDFREE or by hand, or its references leak.
class Lookup : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    mkdir("a");
    mkfile("a/b", "bee");
    mkdir("a/d");
    mkfile("a/d/f");
    mklink("a/lf", "b");           // relative, to a file
    mklink("a/ld", "/a/d");        // absolute, to a directory
    mklink("a/empty", "");
    mkfile("a/" + std::string(255, 'n'));
  }

  // Looks up and returns the error; the result stays in nd.
  int look(const char *path, uint32_t op, uint32_t flags) {
    NDINIT(&nd, op, flags, SEG_SYS, path, td());
    return namei(&nd);
  }
  struct nameidata nd;
};

struct WalkCase {
  const char *what;
  std::string path;
  uint32_t op;
  uint32_t flags;
  int error;
  // A null result together with error 0 means that the name is free: namei succeeds with a null
  // ni_vp, and the parent is what the caller goes on with.
  const char *result;  // path of the expected result ("" the root, nullptr none)
  const char *parent;  // path of the expected parent, when one is asked
};

TEST_F(Lookup, WalksLeaveReferencesLocksBuffersAndGiantAsTheyWere) {
  // Named strings rather than temporaries, because the 255-byte case keeps long255.c_str() as its
  // expected result. That name matches the file made in SetUp; the other is one byte too long for
  // a component.
  const std::string long255 = "a/" + std::string(255, 'n');
  const std::string long256 = "a/" + std::string(256, 'n');
  // The rows come in near pairs that differ in one condition. Creating "a//x///" fails with ENOENT
  // because the trailing slashes ask for a directory, while CN_WILL_BE_DIR lets the same path
  // succeed with a as the parent. "a/../../.." enters a, returns to the root and stays there for
  // the two remaining steps.
  const WalkCase cases[] = {
      {"root", "/", LOOKUP, 0, 0, "", nullptr},
      {"root for creation", "/", CREATE, CN_LOCK_PARENT, EISDIR, nullptr, nullptr},
      {"root with its parent", "/", LOOKUP, CN_WANT_PARENT, 0, "", ""},
      {"relative", "a/b", LOOKUP, 0, 0, "a/b", nullptr},
      {"repeated slashes", "a//d", LOOKUP, CN_WANT_PARENT, 0, "a/d", "a"},
      {"trailing slashes on a directory", "a//d///", LOOKUP, 0, 0, "a/d", nullptr},
      {"trailing slashes on a file", "a//b///", LOOKUP, 0, ENOTDIR, nullptr, nullptr},
      {"walking through a file", "a/b/c", LOOKUP, 0, ENOTDIR, nullptr, nullptr},
      {"missing creation with a trailing slash", "a//x///", CREATE, CN_LOCK_PARENT, ENOENT, nullptr, nullptr},
      {"missing directory creation with a trailing slash", "a//x///", CREATE, CN_LOCK_PARENT | CN_WILL_BE_DIR, 0,
       nullptr, "a"},
      {"missing creation", "a/x", CREATE, CN_LOCK_PARENT | CN_LOCK_LEAF, 0, nullptr, "a"},
      {"missing lookup", "a/x", LOOKUP, 0, ENOENT, nullptr, nullptr},
      {"dot", "a/.", LOOKUP, CN_WANT_PARENT, 0, "a", "a"},
      {"dot-dot inside", "a/d/..", LOOKUP, 0, 0, "a", nullptr},
      {"dot-dot at the root", "..", LOOKUP, 0, 0, "", nullptr},
      {"dot-dot climbs no higher", "a/../../..", LOOKUP, CN_LOCK_LEAF, 0, "", nullptr},
      {"dot-dot last for deletion", "a/..", DELETE, CN_LOCK_PARENT, EINVAL, nullptr, nullptr},
      {"dot-dot last for rename", "a/..", RENAME, CN_WANT_PARENT, EINVAL, nullptr, nullptr},
      {"255-byte component", long255, LOOKUP, 0, 0, long255.c_str(), nullptr},
      {"256-byte component", long256, LOOKUP, 0, ENAMETOOLONG, nullptr, nullptr},
      {"empty path", "", LOOKUP, 0, ENOENT, nullptr, nullptr},
      {"path of 1024 bytes", std::string(1024, 'a'), LOOKUP, 0, ENAMETOOLONG, nullptr, nullptr},
      {"link not followed", "a/lf", LOOKUP, CN_LOCK_LEAF, 0, "a/lf", nullptr},
      {"link followed", "a/lf", LOOKUP, CN_FOLLOW | CN_LOCK_LEAF, 0, "a/b", nullptr},
      {"link followed by a trailing slash", "a/ld/", LOOKUP, 0, 0, "a/d", nullptr},
      {"link in the middle", "a/ld/f", LOOKUP, CN_WANT_PARENT, 0, "a/d/f", "a/d"},
      {"empty link", "a/empty", LOOKUP, CN_FOLLOW, ENOENT, nullptr, nullptr},
      {"read-only deletion", "a/b", DELETE, CN_LOCK_PARENT | CN_LOCK_LEAF | CN_READ_ONLY, EROFS, nullptr, nullptr},
      {"read-only creation", "a/x", CREATE, CN_LOCK_PARENT | CN_READ_ONLY, EROFS, nullptr, nullptr},
      {"locked leaf and parent", "a/d/f", DELETE, CN_LOCK_PARENT | CN_LOCK_LEAF, 0, "a/d/f", "a/d"},
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.what);
    auto before = usecounts();
    int error = look(c.path.c_str(), c.op, c.flags);
    // A wrong error ends the whole table, since it is then unknown whether nd holds anything to
    // release.
    ASSERT_EQ(error, c.error);
    if (error == 0) {
      // vnode() returns a referenced vnode, which is released after the comparison so that the use
      // counts can match again. The root is the fixture's own pointer and gains no reference here,
      // so it is not released.
      struct vnode *want = c.result == nullptr ? nullptr : *c.result == '\0' ? root : vnode(ino(c.result));
      EXPECT_EQ(nd.ni_vp, want);
      if (want != nullptr && c.result[0] != '\0') vrele(want);
      if (nd.ni_vp != nullptr)
        EXPECT_EQ(VOP_ISLOCKED(nd.ni_vp, nullptr) != 0, (c.flags & CN_LOCK_LEAF) != 0);
      if (c.flags & (CN_LOCK_PARENT | CN_WANT_PARENT)) {
        struct vnode *par = *c.parent == '\0' ? root : vnode(ino(c.parent));
        EXPECT_EQ(nd.ni_dvp, par);
        if (c.parent[0] != '\0') vrele(par);
      }
      // Flags of 0 give back the buffer, the locks and the references together. After an error
      // there is nothing to free, as namei has already let go of everything; the checks below hold
      // for both outcomes.
      NDFREE(&nd, 0);
    } else {
      EXPECT_EQ(nd.ni_vp, nullptr);
    }
    EXPECT_EQ(usecounts(), before);
    EXPECT_EQ(locked_vnodes(), 0);
    EXPECT_EQ(zones::live("NAMEI"), namei_live0);
    EXPECT_FALSE(mtx_owned(&Giant));
  }
}

TEST_F(Lookup, ThirtyTwoLinksResolveAndTheThirtyThirdLoops) {
  mklink("c0", "a/b");
  // Each link names the one before it, so reaching the file from c followed by i takes i + 1
  // links: 32 from c31 and 33 from c32.
  for (int i = 1; i <= 32; i++) mklink("c" + std::to_string(i), "c" + std::to_string(i - 1));
  auto before = usecounts();
  ASSERT_EQ(look("c31", LOOKUP, CN_FOLLOW), 0);  // c31 → ... → c0 → a/b: 32 links
  // Comparing the node behind the vnode avoids a further reference from vnode(), which would need
  // its own release.
  EXPECT_EQ(nd.ni_vp->v_data, &fs->nodes[ino("a/b")]);
  NDFREE(&nd, 0);
  EXPECT_EQ(look("c32", LOOKUP, CN_FOLLOW), ELOOP);
  EXPECT_EQ(nd.ni_vp, nullptr);
  EXPECT_EQ(usecounts(), before);
  EXPECT_EQ(zones::live("NAMEI"), namei_live0);
  // A link whose text and the rest of the path reach the limit.
  mklink("a/big", std::string(1000, 'x'));
  // The path given has only 36 bytes, but replacing the link yields 1000 bytes of text, a slash
  // and 30 more, 1031 in all and past the 1024-byte limit.
  EXPECT_EQ(look(("a/big/" + std::string(30, 'y')).c_str(), LOOKUP, 0), ENAMETOOLONG);
  EXPECT_EQ(zones::live("NAMEI"), namei_live0);
}

TEST_F(Lookup, SavedNamesKeepTheBufferUntilReleased) {
  ASSERT_EQ(look("a/d/f", LOOKUP, CN_SAVE_NAME | CN_LOCK_LEAF), 0);
  EXPECT_NE(nd.ni_cnd.cn_flags & CN_HAS_BUFFER, 0u);
  EXPECT_EQ(zones::live("NAMEI"), namei_live0 + 1);
  // cn_nameptr points into the path buffer, so it may be read only before the buffer is freed
  // below.
  EXPECT_STREQ(nd.ni_cnd.cn_nameptr, "f");
  NDFREE(&nd, ND_ONLY_BUFFER);
  EXPECT_EQ(zones::live("NAMEI"), namei_live0);
  EXPECT_EQ(nd.ni_cnd.cn_flags & CN_HAS_BUFFER, 0u);
  ASSERT_NE(nd.ni_vp, nullptr);  // only the buffer went
  EXPECT_NE(VOP_ISLOCKED(nd.ni_vp, nullptr), 0);
  // The leaf is still locked and referenced after the partial NDFREE, and vput gives up both.
  vput(nd.ni_vp);

  // SAVESTART returns the parent as a further reference.
  struct vnode *a = vnode(ino("a"));
  int refs = a->v_usecount;
  ASSERT_EQ(look("a/b", DELETE, CN_WANT_PARENT | SAVESTART), 0);
  EXPECT_EQ(nd.ni_startdir, a);
  // One reference is for ni_dvp, asked for by CN_WANT_PARENT, and one for ni_startdir. The count
  // in refs already includes the one taken by vnode() above.
  EXPECT_EQ(a->v_usecount, refs + 2);
  NDFREE(&nd, 0);
  EXPECT_EQ(a->v_usecount, refs);
  vrele(a);
}

TEST_F(Lookup, DotDotStaysAtTheProcessRootAndTheJailTop) {
  struct vnode *a = vnode(ino("a"));
  struct vnode *d = vnode(ino("a/d"));
  fdp()->fd_rootdir = a;  // chrooted into /a (the table keeps the root reference)
  // The descriptor table needs a reference of its own on the new root, and the one it held on the
  // old root is dropped. The local reference in a stays separate and is released at the end.
  vref(a);
  vrele(root);
  EXPECT_EQ(look("/..", LOOKUP, 0), 0);
  EXPECT_EQ(nd.ni_vp, a);
  NDFREE(&nd, 0);
  EXPECT_EQ(look("/d/f", LOOKUP, 0), 0);  // "/" is the process root
  EXPECT_EQ(nd.ni_vp->v_data, &fs->nodes[ino("a/d/f")]);
  NDFREE(&nd, 0);
  EXPECT_EQ(look("/d/..", LOOKUP, 0), 0);
  EXPECT_EQ(nd.ni_vp, a);
  NDFREE(&nd, 0);
  fdp()->fd_jaildir = d;  // the jail top stops ".." as well
  vref(d);
  // From the process root a the walk enters d, ".." stays there because d is the jail top, and f
  // is found in d. Had ".." climbed to a, the lookup would have failed, as a has no f.
  EXPECT_EQ(look("/d/../f", LOOKUP, 0), 0);
  EXPECT_EQ(nd.ni_vp->v_data, &fs->nodes[ino("a/d/f")]);
  NDFREE(&nd, 0);
  vrele(a);
  vrele(d);
}

TEST_F(Lookup, MountPointsAreCrossedBothWays) {
  testfs *top = extra_fs();
  mkfile("inner", "", top);
  mount_on("a/d", top);
  struct vnode *a = vnode(ino("a"));
  ASSERT_EQ(look("a/d/inner", LOOKUP, CN_WANT_PARENT), 0);
  EXPECT_EQ(nd.ni_vp->v_mount, &top->mnt);
  // The parent is on the upper mount too, so the crossing took place at a/d, before the last
  // component was looked up.
  EXPECT_EQ(nd.ni_dvp->v_mount, &top->mnt);
  NDFREE(&nd, 0);
  EXPECT_EQ(look("a/d/..", LOOKUP, 0), 0);  // from the mounted root to the parent of the mount point
  EXPECT_EQ(nd.ni_vp, a);
  NDFREE(&nd, 0);
  // Without the crossing the result is the covered directory, which belongs to the lower file
  // system.
  EXPECT_EQ(look("a/d", LOOKUP, CN_NO_CROSS_MOUNT), 0);
  EXPECT_EQ(nd.ni_vp->v_mount, &fs->mnt);
  NDFREE(&nd, 0);
  // A forcibly unmounted root cannot be climbed out of.
  struct vnode *troot = vnode(1, top);
  fdp()->fd_curdir = troot;
  // The current directory gets its own reference to the mounted root, in exchange for the one on
  // the old directory; the reference from vnode() is dropped separately below.
  vref(troot);
  vrele(root);
  // The vnode interlock guards v_iflag, so the flag is set and later cleared under it.
  VI_LOCK(troot);
  troot->v_iflag |= VI_DOOMED;
  VI_UNLOCK(troot);
  EXPECT_EQ(look("..", LOOKUP, 0), EBADF);
  // Nor once the unmount has let go of the directory it covered.
  struct vnode *covered = top->mnt.mnt_vnodecovered;
  top->mnt.mnt_vnodecovered = nullptr;
  EXPECT_EQ(look("..", LOOKUP, 0), EBADF);
  // The mount is still in place, so the covered directory and the flag are put back before
  // unmount_from takes it down.
  top->mnt.mnt_vnodecovered = covered;
  VI_LOCK(troot);
  troot->v_iflag &= ~VI_DOOMED;
  VI_UNLOCK(troot);
  vrele(troot);
  vrele(a);
  unmount_from("a/d", top);
}

TEST_F(Lookup, AUnionMountFindsMissingNamesBelow) {
  testfs *top = extra_fs();
  mkfile("upper", "", top);
  mount_on("a/d", top);
  EXPECT_EQ(look("a/d/f", LOOKUP, 0), ENOENT);
  // The flag goes on the upper mount. A name missing in its root is then looked for in the
  // directory it covers, so f comes from the lower file system, where the lookup above gave
  // ENOENT.
  top->mnt.mnt_flag |= MF_UNION;
  ASSERT_EQ(look("a/d/f", LOOKUP, 0), 0);
  EXPECT_EQ(nd.ni_vp->v_mount, &fs->mnt);
  NDFREE(&nd, 0);
  ASSERT_EQ(look("a/d/upper", LOOKUP, 0), 0);
  EXPECT_EQ(nd.ni_vp->v_mount, &top->mnt);
  NDFREE(&nd, 0);
  unmount_from("a/d", top);
}

TEST_F(Lookup, NoSymlinkFollowMountsRefuseLinks) {
  fs->mnt.mnt_flag |= MF_NO_SYMFOLLOW;
  EXPECT_EQ(look("a/lf", LOOKUP, CN_FOLLOW), EACCES);
  // Without CN_FOLLOW a link in last place is returned as a vnode and never read, so the mount's
  // ban does not apply.
  EXPECT_EQ(look("a/lf", LOOKUP, 0), 0);  // the link itself is fine
  NDFREE(&nd, 0);
  fs->mnt.mnt_flag &= ~MF_NO_SYMFOLLOW;
}

// relookup starts from a directory the caller already references and uses up that reference or
// returns it with a lock. Hence the vref before each call: on success with CN_LOCK_PARENT the vput
// gives it back, and after an error there is nothing left to give back but the reference from
// vnode().
TEST_F(Lookup, RelookupRepeatsALastComponent) {
  struct vnode *a = vnode(ino("a"));
  char name[] = "b";
  struct componentname cn = {};
  cn.cn_nameiop = DELETE;
  cn.cn_flags = CN_LOCK_PARENT | CN_LOCK_LEAF | CN_IS_LAST;
  cn.cn_thread = td();
  cn.cn_cred = td()->td_ucred;
  cn.cn_nameptr = name;
  cn.cn_namelen = 1;
  struct vnode *vp = nullptr;
  vref(a);
  ASSERT_EQ(relookup(a, &vp, &cn), 0);
  EXPECT_EQ(vp->v_data, &fs->nodes[ino("a/b")]);
  EXPECT_NE(VOP_ISLOCKED(a, nullptr), 0);
  vput(vp);
  vput(a);
  char missing[] = "zz";
  cn.cn_nameptr = missing;
  cn.cn_namelen = 2;
  cn.cn_nameiop = CREATE;
  vref(a);
  ASSERT_EQ(relookup(a, &vp, &cn), 0);
  // For CREATE a missing name is a success with a null vnode, and the directory stays locked,
  // ready for the new entry.
  EXPECT_EQ(vp, nullptr);
  vput(a);
  cn.cn_nameiop = LOOKUP;
  cn.cn_flags = 0;
  vref(a);
  EXPECT_EQ(relookup(a, &vp, &cn), ENOENT);  // the directory went with the error
  vrele(a);
}

// The buffer is the caller's to free even after ENOENT or EINVAL. When the prefixed path does not
// exist it holds the original path, so a caller can go on with it. Only the overlong prefix leaves
// no buffer.
TEST_F(Lookup, AlternatePathsAreKeptOnlyWhenTheyExistUnderThePrefix) {
  char *buf = nullptr;
  EXPECT_EQ(kern_alternate_path(td(), "/a", "/d/f", SEG_SYS, &buf, 0), 0);
  EXPECT_STREQ(buf, "/a/d/f");
  kern_free(buf, M_TEMP);
  EXPECT_EQ(kern_alternate_path(td(), "/a", "/nothing", SEG_SYS, &buf, 0), ENOENT);
  EXPECT_STREQ(buf, "/nothing");
  kern_free(buf, M_TEMP);
  EXPECT_EQ(kern_alternate_path(td(), "/a", "/", SEG_SYS, &buf, 0), ENOENT);  // the prefix itself
  kern_free(buf, M_TEMP);
  // The last argument of 1 is for a name about to be created: only the directory that will hold it
  // has to exist under the prefix.
  EXPECT_EQ(kern_alternate_path(td(), "/a", "/d/new", SEG_SYS, &buf, 1), 0);  // its directory exists
  EXPECT_STREQ(buf, "/a/d/new");
  kern_free(buf, M_TEMP);
  EXPECT_EQ(kern_alternate_path(td(), "/a", "rel", SEG_SYS, &buf, 0), EINVAL);
  kern_free(buf, M_TEMP);
  EXPECT_EQ(kern_alternate_path(td(), std::string(1024, 'p').c_str(), "/x", SEG_SYS, &buf, 0), EINVAL);
  // buf still held the pointer freed just before, so a null here shows that the call itself
  // cleared it.
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(zones::live("NAMEI"), namei_live0);
}

}  // namespace

namespace {

// The lookup returns holding Giant only if the caller passed CN_MPSAFE and the file system needs
// the lock, either because mpsafe_vfs is 0 or because its mount lacks MK_MPSAFE. The second row
// meets this through the global switch, the third through the mount flag.
TEST_F(Lookup, GiantIsTakenForFileSystemsThatNeedItAndHandedToMpSafeCallers) {
  // mpsafe_vfs is global and outlives the test, so its value is put back at the end.
  int saved = mpsafe_vfs;
  struct Case {
    int mpsafe_vfs;
    uint32_t kern_flag;
    uint32_t caller;
    bool held;
  } cases[] = {{1, MK_MPSAFE, CN_MPSAFE, false},
               {0, MK_MPSAFE, CN_MPSAFE, true},   // every file system needs Giant
               {1, 0, CN_MPSAFE, true},           // this one does
               {1, 0, 0, false}};                 // a caller under Giant keeps its own
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.mpsafe_vfs << " " << c.kern_flag << " " << c.caller);
    mpsafe_vfs = c.mpsafe_vfs;
    fs->mnt.mnt_kern_flag = (fs->mnt.mnt_kern_flag & ~MK_MPSAFE) | c.kern_flag;
    ASSERT_EQ(look("a/d/f", LOOKUP, c.caller | CN_LOCK_LEAF), 0);
    EXPECT_EQ(NDHASGIANT(&nd), c.held);
    EXPECT_EQ(mtx_owned(&Giant) != 0, c.held);
    NDFREE(&nd, 0);
    // NDFREE releases vnodes and buffer but not Giant. The caller drops it with the value
    // NDHASGIANT reports, and a value of 0 makes this call do nothing.
    vfs_unlock_giant(NDHASGIANT(&nd));
    EXPECT_FALSE(mtx_owned(&Giant));
    // A failing lookup holds nothing.
    EXPECT_EQ(look("a/nothing", LOOKUP, c.caller), ENOENT);
    // On failure namei drops Giant itself, so the error path needs no vfs_unlock_giant.
    EXPECT_FALSE(mtx_owned(&Giant));
  }
  mpsafe_vfs = saved;
  fs->mnt.mnt_kern_flag |= MK_MPSAFE;
}

}  // namespace
