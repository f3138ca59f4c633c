// Devfs device records and the per-mount trees built from them: inode
// numbers, population by generation, directories made for path names,
// aliases, the collection of destroyed devices, paths and kern.devname.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/devfs/devfs.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {

// All devices of these tests share this one switch. It is static because make_dev is handed its
// address, so it must outlive the devices, and it sets no handlers because only names, numbers and
// trees are looked at.
struct cdevsw *test_sw() {
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "dvt";
  return &sw;
}

// A mount's tree as path -> entry, "." and ".." left out.
std::map<std::string, devfs_dirent *> tree_of(devfs_dirent *dd, const std::string &prefix = "") {
  // The map borrows entries that belong to the mount. A later population may remove them, so tests
  // build a new map after each devfs_populate.
  std::map<std::string, devfs_dirent *> out;
  for (devfs_dirent *de = devfs_dlist::of(dd->de_dlist).first(); de != nullptr;
       de = devfs_dlist::next(de)) {
    // The dot entries are skipped before the type test below, so the recursion cannot descend into
    // them.
    if (de->de_flags & (DE_DOT | DE_DOTDOT)) continue;
    std::string path = prefix + de->de_dirent->d_name;
    // Two entries of the same path would collapse into one key. A count of 1 therefore shows that
    // a name is present, not that it is unique.
    out[path] = de;
    if (de->de_dirent->d_type == DT_DIR)
      for (auto &[p, e] : tree_of(de, path + "/")) out[p] = e;
  }
  return out;
}

class DevfsTree : public ::testing::Test {
 protected:
  // Mounts go first, so their trees have let go of the devices before those are destroyed.
  void TearDown() override {
    for (devfs_mnt *dm : mounts) devfs_mnt_free(dm);
    for (cdev *d : devs) destroy_dev(d);
  }
  // The new tree is not filled here. Devices show up once the test calls devfs_populate.
  devfs_mnt *mount() {
    mounts.push_back(devfs_mnt_alloc(nullptr));
    return mounts.back();
  }
  // Owner 3, group 4 and mode 0640 differ from what an alias gets, so a test can tell whose
  // attributes it sees.
  cdev *dev(const char *name, int unit) {
    devs.push_back(make_dev(test_sw(), unit, 3, 4, 0640, "%s", name));
    return devs.back();
  }
  // A device destroyed during a test must leave devs too, or TearDown would destroy it a second
  // time. The erase only compares pointers.
  void destroy(cdev *d) {
    destroy_dev(d);
    std::erase(devs, d);
  }
  std::vector<devfs_mnt *> mounts;
  std::vector<cdev *> devs;
};

TEST_F(DevfsTree, PathNamesMakeDirectoriesInEveryMount) {
  // This mount exists before any device, so its population has to catch up with later ones.
  devfs_mnt *early = mount();
  cdev *abc = dev("dvt/b/c", 0);
  cdev *top = dev("dvt0", 1);
  devfs_mnt *late = mount();  // made after the devices exist
  for (devfs_mnt *dm : {early, late}) {
    devfs_populate(dm);
    auto t = tree_of(dm->dm_rootdir);
    ASSERT_EQ(t.count("dvt/b/c"), 1u);
    for (const char *dir : {"dvt", "dvt/b"}) {
      ASSERT_EQ(t.count(dir), 1u) << dir;
      EXPECT_EQ(t[dir]->de_dirent->d_type, DT_DIR);
      EXPECT_EQ(t[dir]->de_mode, 0555);
      EXPECT_GT(t[dir]->de_inode, DEVFS_ROOTINO);
    }
    EXPECT_EQ(t["dvt"]->de_links, 3);  // ".", its entry, and b's ".."
    devfs_dirent *c = t["dvt/b/c"];
    EXPECT_EQ(c->de_dirent->d_type, DT_CHR);
    // A device's inode number is its dev2udev number and so is the same in both mounts. For
    // directories only the lower bound is checked.
    EXPECT_EQ(c->de_inode, dev2udev(abc));
    EXPECT_EQ(c->de_dirent->d_fileno, uint32_t(dev2udev(abc)));
    EXPECT_EQ(c->de_uid, 3u);
    EXPECT_EQ(c->de_gid, 4u);
    EXPECT_EQ(c->de_mode, 0640);
    EXPECT_EQ(t["dvt0"]->de_inode, dev2udev(top));
    EXPECT_EQ(dm->dm_rootdir->de_inode, DEVFS_ROOTINO);
  }
  EXPECT_NE(dev2udev(abc), dev2udev(top));
  EXPECT_GT(dev2udev(abc), DEVFS_ROOTINO);
  EXPECT_EQ(dev2udev(nullptr), -1);

  // Destroying removes the entry at the next population, not the directories.
  destroy(abc);
  for (devfs_mnt *dm : {early, late}) {
    // On the second pass early has already been populated, yet late still lists the name: each
    // mount drops the entry at its own population.
    EXPECT_EQ(tree_of(dm->dm_rootdir).count("dvt/b/c"), 1u);
    devfs_populate(dm);
    auto t = tree_of(dm->dm_rootdir);
    EXPECT_EQ(t.count("dvt/b/c"), 0u);
    EXPECT_EQ(t.count("dvt/b"), 1u);
  }
}

TEST_F(DevfsTree, AliasIsALinkToTheParentsName) {
  cdev *parent = dev("dvtp0", 0);
  devs.push_back(make_dev_alias(parent, "dvt/alias"));
  devfs_mnt *dm = mount();
  devfs_populate(dm);
  auto t = tree_of(dm->dm_rootdir);
  ASSERT_EQ(t.count("dvt/alias"), 1u);
  devfs_dirent *a = t["dvt/alias"];
  EXPECT_EQ(a->de_dirent->d_type, DT_LNK);
  // The link has its own owner and mode, not the 3, 4 and 0640 of its parent.
  EXPECT_EQ(a->de_uid, 0u);
  EXPECT_EQ(a->de_gid, 0u);
  EXPECT_EQ(a->de_mode, 0755);
  EXPECT_STREQ(a->de_symlink, "dvtp0");
  std::erase(devs, devs.back());  // destroyed with its parent
}

TEST_F(DevfsTree, DestroyedDeviceStaysListedUntilNoMountHoldsIt) {
  cdev *d = dev("dvtgone0", 0);
  // Read while the device is live, because kern.devname is asked by number after the name is gone.
  int ino = dev2udev(d);
  devfs_mnt *a = mount(), *b = mount();
  devfs_populate(a);
  devfs_populate(b);
  dev_ref(d);  // keep the record to look at
  destroy(d);
  EXPECT_EQ(dev_lookup_name("dvtgone0"), nullptr);
  char name[64];
  size_t len = sizeof(name);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.devname", name, &len, &ino, sizeof(ino), nullptr, 0), 0);
  EXPECT_STREQ(name, "dvtgone0");
  // Counted after the destroy, so from here on only the mounts' populations can change it.
  int refs = d->si_refcount;
  devfs_populate(a);
  EXPECT_EQ(d->si_refcount, refs);  // b still holds an entry
  devfs_populate(b);
  // One reference goes when the last mount drops its entry, not one for each mount. The test's own
  // reference keeps d readable.
  EXPECT_EQ(d->si_refcount, refs - 1);
  // The length is capacity on the way in and size on the way out, so it is set again before the
  // next call.
  len = sizeof(name);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.devname", name, &len, &ino, sizeof(ino), nullptr, 0),
            ENOENT);
  dev_rel(d);
}

TEST_F(DevfsTree, DevnameSysctl) {
  cdev *d = dev("dvt/named", 0);
  struct {
    int32_t number;
    int error;
    const char *name;
  } cases[] = {{dev2udev(d), 0, "dvt/named"}, {-1, EINVAL, nullptr}, {0x7ffffff0, ENOENT, nullptr}};
  for (const auto &c : cases) {
    char name[64] = {};
    size_t len = sizeof(name), got = 0;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.devname", name, &len, &c.number,
                                  sizeof(c.number), &got, 0),
              c.error)
        << c.number;
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name);
      // The size counts the terminating null: "dvt/named" has 9 characters and gives 10.
      EXPECT_EQ(got, strlen(c.name) + 1);
    }
  }
}

TEST_F(DevfsTree, PathOfANameFromTheRoot) {
  dev("dvt/p/q", 0);
  devfs_mnt *dm = mount();
  devfs_populate(dm);
  devfs_dirent *p = tree_of(dm->dm_rootdir)["dvt/p"];
  char buf[DEVFS_PATH_MAX];
  char *path = devfs_fqpn(buf, dm, p, "new", 3);
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, "dvt/p/new");
  EXPECT_STREQ(devfs_fqpn(buf, dm, dm->dm_rootdir, "top", 3), "top");
  std::string n56(56, 'x'), n57(57, 'x');  // "dvt/p/" leaves 57 of 63
  // The prefix "dvt/p/" is 6 characters, so 57 more make 63 and fit. With 58 the path would need
  // 64, and the result is null rather than a shortened path.
  EXPECT_NE(devfs_fqpn(buf, dm, p, n57.c_str(), 57), nullptr);
  EXPECT_EQ(devfs_fqpn(buf, dm, p, (n57 + "y").c_str(), 58), nullptr);
}

TEST_F(DevfsTree, CleanupFreesTheTreeAndLetsGoOfDevices) {
  cdev *d = dev("dvt/c/d", 0);
  devfs_mnt *dm = mount();
  devfs_populate(dm);
  destroy(d);
  devfs_populate(dm);  // collected: freed as no reference is left
  EXPECT_EQ(dev_lookup_name("dvt/c/d"), nullptr);
  cdev *e = dev("dvt/c/e", 1);
  devfs_populate(dm);
  devfs_cleanup(dm);
  // Cleanup frees the tree but not dm itself, which TearDown still passes to devfs_mnt_free with
  // no root.
  EXPECT_EQ(dm->dm_rootdir, nullptr);
  // The device is still published; another mount sees it.
  devfs_mnt *other = mount();
  devfs_populate(other);
  EXPECT_EQ(tree_of(other->dm_rootdir).count("dvt/c/e"), 1u);
  EXPECT_EQ(dev_lookup_name("dvt/c/e"), e);
}

}  // namespace
