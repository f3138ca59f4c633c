/*
 * Each test gets its own descriptor table, with current and root directory at node 1 of the test
 * file system. The tree helpers resolve a path with `walk` and edit the nodes directly, bypassing
 * the system calls under test. TearDown frees the table before purging the name cache and
 * destroying the file systems, because the table holds references on their vnodes.
 */
#include "namei_fixture.h"

#include "sys/buf.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"

namespace {
// Returns the parent directory's node and puts the final component in `last`: "a/b/c" goes from
// node 1 through "a" to "b" and leaves "c". A missing parent makes `at` throw, and so does a
// leading slash, which reads as an empty first name.
uint32_t walk(testfs *fs, const std::string &path, std::string *last) {
  uint32_t dir = 1;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) {
      *last = path.substr(pos);
      return dir;
    }
    dir = fs->nodes[dir].children.at(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
}
}  // namespace

void NameiTest::SetUp() {
  VfsFsTest::SetUp();
  static bool once = [] {  // the open-file list is the start-up's
    testfs_cache_init();
    vattr_null(&va_null);  // the first file-system registration makes it
    return true;
  }();
  (void)once;
  maxfiles = maxfilesperproc = 1500;
  hidirtybuffers = 1000;  // a buffer cache with room: writers are not throttled
  // The test's process gets a table of its own; process 0's comes back at
  // the end.
  saved_fd_ = main_.p.p_fd;
  main_.p.p_fd = fdinit(nullptr);
  main_.p.p_leader = &main_.p;
  ASSERT_EQ(testfs_vget(fs, 1, 0, &root), 0);
  // The current and the root directory each own a reference, and fdfree drops both; the `root`
  // member has none of its own.
  vref(root);
  fdp()->fd_curdir = root;
  fdp()->fd_rootdir = root;
  // Sampled last, so that only path buffers the test itself leaves behind count in TearDown.
  namei_live0 = zones::live("NAMEI");
}

void NameiTest::TearDown() {
  if (main_.p.p_fd != nullptr) fdfree(&main_.td);
  main_.p.p_fd = saved_fd_;
  EXPECT_EQ(zones::live("NAMEI"), namei_live0) << "path buffers left";
  EXPECT_FALSE(mtx_owned(&Giant)) << "Giant left held";
  // Cached names point at vnodes of this file system, so they go before it does.
  cache_purgevfs(&fs->mnt);
  for (testfs *t : extra) {
    cache_purgevfs(&t->mnt);
    testfs_destroy(t);
  }
  VfsFsTest::TearDown();
}

uint32_t NameiTest::mkdir(const std::string &path, testfs *in) {
  testfs *f = in != nullptr ? in : fs;
  std::string last;
  uint32_t dir = walk(f, path, &last);
  uint32_t n = testfs_mknode(f, dir, last.c_str(), VDIR);
  f->nodes[n].mode = 0755;
  return n;
}

uint32_t NameiTest::mkfile(const std::string &path, const std::string &data, testfs *in) {
  testfs *f = in != nullptr ? in : fs;
  std::string last;
  uint32_t dir = walk(f, path, &last);
  uint32_t n = testfs_mknode(f, dir, last.c_str(), VREG);
  f->nodes[n].data.assign(data.begin(), data.end());
  return n;
}

// The target is stored as the link's data and is not checked, so dangling links and loops can be
// built.
uint32_t NameiTest::mklink(const std::string &path, const std::string &target, testfs *in) {
  testfs *f = in != nullptr ? in : fs;
  std::string last;
  uint32_t dir = walk(f, path, &last);
  uint32_t n = testfs_mknode(f, dir, last.c_str(), VLNK);
  f->nodes[n].mode = 0755;
  f->nodes[n].data.assign(target.begin(), target.end());
  return n;
}

uint32_t NameiTest::ino(const std::string &path, testfs *in) {
  testfs *f = in != nullptr ? in : fs;
  std::string last;
  uint32_t dir = walk(f, path, &last);
  return f->nodes[dir].children.at(last);
}

// The caller owes a vrele. On failure the test is marked failed and null comes back.
struct vnode *NameiTest::vnode(uint32_t n, testfs *in) {
  struct vnode *vp = nullptr;
  EXPECT_EQ(testfs_vget(in != nullptr ? in : fs, n, 0, &vp), 0);
  return vp;
}

// Idle vnodes are left out, so a vnode that was merely created and released between two calls does
// not make the maps differ.
std::map<struct vnode *, int> NameiTest::usecounts() {
  std::map<struct vnode *, int> m;
  std::vector<testfs *> all = extra;
  all.push_back(fs);
  for (testfs *t : all)
    for (auto &n : t->nodes)
      if (n.second.vp != nullptr && n.second.vp->v_usecount != 0) m[n.second.vp] = n.second.vp->v_usecount;
  return m;
}

int NameiTest::locked_vnodes() {
  int n = 0;
  std::vector<testfs *> all = extra;
  all.push_back(fs);
  for (testfs *t : all)
    for (auto &e : t->nodes)
      if (e.second.vp != nullptr && VOP_ISLOCKED(e.second.vp, nullptr) != 0) n++;
  return n;
}

testfs *NameiTest::extra_fs() {
  testfs *t = testfs_create();
  // Gives each extra file system its own id, 100 for the first and 101 for the second.
  t->mnt.mnt_stat.f_fsid.val[0] = 100 + static_cast<int32_t>(extra.size());
  extra.push_back(t);
  return t;
}

// Sets only the two links that lookup follows across a mount point, without the mount code.
void NameiTest::mount_on(const std::string &path, testfs *top) {
  struct vnode *dvp = vnode(ino(path));
  dvp->v_mountedhere = &top->mnt;
  top->mnt.mnt_vnodecovered = dvp;  // keeps the reference
}

// The covered vnode comes from `top`; its links are cleared before the reference taken by mount_on
// is released.
void NameiTest::unmount_from(const std::string &path, testfs *top) {
  struct vnode *dvp = top->mnt.mnt_vnodecovered;
  dvp->v_mountedhere = nullptr;
  top->mnt.mnt_vnodecovered = nullptr;
  vrele(dvp);
  (void)path;
}
