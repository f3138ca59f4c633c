// File-system types: registration, numbering, defaults, lookup by name and
// the vfs.generic compatibility node.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/kernel_threads.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "testfs/testfs.h"

namespace {

// Registration fills a table's null slots in place, so these start empty and the first test can
// then call the defaults straight through empty_ops_a.
struct vfsops empty_ops_a = {}, empty_ops_b = {}, empty_ops_c = {};
// The type number starts at -1 so that a test can see registration replace it with the next free
// one.
struct vfsconf make(const char *name, struct vfsops *ops, uint32_t version = VFS_VERSION) {
  struct vfsconf c = {};
  c.vfc_version = version;
  strlcpy(c.vfc_name, name, sizeof c.vfc_name);
  c.vfc_vfsops = ops;
  c.vfc_typenum = -1;
  return c;
}

// Puts {CTL_VFS, 0} in front of the given name, so {2, 5} is queried as {CTL_VFS, 0, 2, 5}. On
// entry *len is the room in out; on success it becomes the size of the answer.
int generic(std::vector<int> name, void *out, size_t *len) {
  std::vector<int> mib = {CTL_VFS, 0};
  mib.insert(mib.end(), name.begin(), name.end());
  return kernel_sysctl(curthread, mib.data(), static_cast<u_int>(mib.size()), out, len, nullptr, 0, nullptr, 0);
}

class VfsTypes : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    testfs_kernel_init();
  }
};

TEST_F(VfsTypes, RegistrationNumbersTypesAndFillsTheirDefaults) {
  struct vfsconf ufs = make("ufs", &empty_ops_a), b = make("typesb", &empty_ops_b);
  // Counts are measured from here because other types may already be registered.
  int n = maxvfsconf;
  ASSERT_EQ(vfs_register(&ufs), 0);
  ASSERT_EQ(vfs_register(&b), 0);
  EXPECT_EQ(ufs.vfc_typenum, n);
  EXPECT_EQ(b.vfc_typenum, n + 1);
  EXPECT_EQ(maxvfsconf, n + 2);
  // The type registered as "ufs" also answers to "ffs".
  EXPECT_EQ(vfs_byname("ffs"), &ufs);
  EXPECT_EQ(vfs_byname("typesb"), &b);
  EXPECT_EQ(vfs_byname("nosuch"), nullptr);
  // A different ops table doesn't help: the name alone makes this a duplicate.
  struct vfsconf dup = make("ufs", &empty_ops_c);
  EXPECT_EQ(vfs_register(&dup), EEXIST);
  // Empty slots answer with their defaults.
  EXPECT_EQ(empty_ops_a.vfs_sync(nullptr, MNT_WAIT, nullptr), 0);
  EXPECT_EQ(empty_ops_a.vfs_vget(nullptr, 2, 0, nullptr), EOPNOTSUPP);
  EXPECT_EQ(empty_ops_a.vfs_root(nullptr, 0, nullptr, nullptr), EOPNOTSUPP);
  EXPECT_EQ(empty_ops_a.vfs_statfs(nullptr, nullptr, nullptr), EOPNOTSUPP);
  EXPECT_EQ(empty_ops_a.vfs_init(&ufs), 0);
  EXPECT_NE(empty_ops_a.vfs_checkexp, nullptr);
  // Removing the newest type gives its number back.
  ASSERT_EQ(vfs_unregister(&b), 0);
  EXPECT_EQ(maxvfsconf, n + 1);
  EXPECT_EQ(vfs_byname("typesb"), nullptr);
  // A type in use can't be removed. The count must drop to zero again before the test ends, since
  // lookup hands back the address of this local, which must not stay registered.
  ufs.vfc_refcount = 1;
  EXPECT_EQ(vfs_unregister(&ufs), EBUSY);
  ufs.vfc_refcount = 0;
  ASSERT_EQ(vfs_unregister(&ufs), 0);
  EXPECT_EQ(vfs_unregister(&ufs), EINVAL);
  EXPECT_EQ(maxvfsconf, n);
}

TEST_F(VfsTypes, AnUnknownVersionIsRefused) {
  struct vfsconf c = make("typesv", &empty_ops_c, VFS_VERSION + 1);
  // Drops earlier console output so the next take holds only the refusal message.
  take_kout();
  EXPECT_EQ(vfs_register(&c), EINVAL);
  EXPECT_EQ(take_kout(), "ERROR: filesystem typesv, unsupported ABI version 19660121\n");
  EXPECT_EQ(vfs_byname("typesv"), nullptr);
  EXPECT_EQ(vfs_modevent(nullptr, MOD_LOAD, nullptr), 0);
  EXPECT_EQ(vfs_modevent(nullptr, 7, &c), EOPNOTSUPP);
}

TEST_F(VfsTypes, TheGenericNodeAnswersTheOldQueries) {
  struct vfsops ops = {};
  struct vfsconf c = make("typesg", &ops);
  ASSERT_EQ(vfs_register(&c), 0);
  const std::string warning = "WARNING: userland calling deprecated sysctl, please rebuild world\n";
  struct xvfsconf x;
  size_t len = sizeof x;
  take_kout();
  ASSERT_EQ(generic({2, c.vfc_typenum}, &x, &len), 0);
  EXPECT_EQ(take_kout(), warning);
  EXPECT_EQ(len, 36u);
  EXPECT_STREQ(x.vfc_name, "typesg");
  EXPECT_EQ(x.vfc_typenum, c.vfc_typenum);
  // The kernel address of the ops table is not exported, though c has one.
  EXPECT_EQ(x.vfc_vfsops, 0u);
  int32_t max = 0;
  len = sizeof max;
  ASSERT_EQ(generic({1}, &max, &len), 0);
  EXPECT_EQ(max, maxvfsconf);
  struct rcase {
    // In order: no type numbered 99, a component too many after 1, the type number missing after
    // 2, and an unknown query. Each still prints the warning.
    std::vector<int> name;
    int error;
  } cases[] = {{{2, 99}, EOPNOTSUPP}, {{1, 5}, ENOTDIR}, {{2}, ENOTDIR}, {{3}, EOPNOTSUPP}};
  for (const rcase &r : cases) {
    // The previous call may have changed len, so it is reset for each case.
    len = sizeof x;
    take_kout();
    EXPECT_EQ(generic(r.name, &x, &len), r.error);
    EXPECT_EQ(take_kout(), warning);
  }
  ASSERT_EQ(vfs_unregister(&c), 0);
}

}  // namespace
