// Network exports: the default export and its anonymous credential,
// address-specific requests that grant nothing, deletion, the public
// export kept once per system, and the client check.
#include <gtest/gtest.h>

#include <cstring>

#include "kmem_hooks.h"
#include "vfs_fixture.h"
#include "sys/errno.h"

// The kernel allocator by its link name (the host has a malloc of its own).
extern "C" void *kern_malloc(size_t size, struct malloc_type *type, int flags) __asm__("halvern_malloc");
extern struct malloc_type M_TEMP[1];

namespace {

class Exports : public VfsTest {
 protected:
  struct mount *mp = nullptr;
  void SetUp() override {
    VfsTest::SetUp();
    mp = new_mount();
    nfs_pub = {};
  }
  void TearDown() override {
    (void)vfs_setpublicfs(nullptr, nullptr, nullptr);
    destroy_mount(mp);
    EXPECT_EQ(kmem::blocks(M_MOUNT), 0);
    VfsTest::TearDown();
  }
  static struct export_args args(uint32_t flags, uint32_t uid = 65534, uint8_t addrlen = 0) {
    struct export_args a = {};
    a.ex_flags = flags;
    a.ex_anon.cr_uid = uid;
    a.ex_anon.cr_ngroups = 1;
    a.ex_anon.cr_groups[0] = 65533;
    a.ex_addrlen = addrlen;
    return a;
  }
  int check(int *exflags, struct ucred **anon) { return vfs_stdcheckexp(mp, nullptr, exflags, anon); }
};

TEST_F(Exports, DefaultExportGrantsItsFlagsAndAnonymousCredential) {
  int exflags = 0;
  struct ucred *anon = nullptr;
  EXPECT_EQ(check(&exflags, &anon), EACCES);
  struct export_args a = args(MF_EXPORTED | 0x40, 65534);
  ASSERT_EQ(vfs_export(mp, &a), 0);
  EXPECT_EQ(mp->mnt_flag & (MF_EXPORTED | MF_DEFAULT_EXPORT), uint32_t{MF_EXPORTED | MF_DEFAULT_EXPORT});
  ASSERT_EQ(check(&exflags, &anon), 0);
  EXPECT_EQ(exflags, int(MF_EXPORTED | 0x40));
  ASSERT_NE(anon, nullptr);
  EXPECT_EQ(anon->cr_uid, 65534u);
  EXPECT_EQ(anon->cr_ngroups, 1);
  EXPECT_EQ(anon->cr_groups[0], 65533u);
  EXPECT_EQ(anon->cr_ref, 1u);
  EXPECT_EQ(vfs_export_lookup(mp, nullptr), vfs_export_lookup(mp, reinterpret_cast<struct sockaddr *>(8)));

  // Deleting takes the list and both flags away.
  struct export_args del = args(MF_EXPORT_DELETE);
  ASSERT_EQ(vfs_export(mp, &del), 0);
  EXPECT_EQ(mp->mnt_export, nullptr);
  EXPECT_EQ(mp->mnt_flag & (MF_EXPORTED | MF_DEFAULT_EXPORT), 0u);
  EXPECT_EQ(check(&exflags, &anon), EACCES);
  EXPECT_EQ(vfs_export(mp, &del), ENOENT);  // nothing left to delete
  // A request without the export flag does nothing.
  struct export_args none = args(0);
  EXPECT_EQ(vfs_export(mp, &none), 0);
  EXPECT_EQ(mp->mnt_export, nullptr);
}

TEST_F(Exports, AddressRequestsAreAcceptedButGrantNothing) {
  struct {
    uint8_t addrlen;
    uint32_t version;
    int want;
  } cases[] = {
      {16, 0, 0}, {232, 0, 0}, {233, 0, EINVAL}, {255, 0, EINVAL}, {0, 1, EINVAL}, {16, 1, EINVAL},
  };
  for (auto &c : cases) {
    struct export_args a = args(MF_EXPORTED, 65534, c.addrlen);
    a.ex_anon.cr_version = c.version;
    EXPECT_EQ(vfs_export(mp, &a), c.want) << int(c.addrlen);
    EXPECT_EQ((mp->mnt_flag & MF_EXPORTED) != 0, c.want == 0) << int(c.addrlen);
    EXPECT_FALSE(mp->mnt_flag & MF_DEFAULT_EXPORT);
    int exflags;
    struct ucred *anon;
    EXPECT_EQ(check(&exflags, &anon), EACCES);
    struct export_args del = args(MF_EXPORT_DELETE);
    EXPECT_EQ(vfs_export(mp, &del), 0);
  }
  // A refused request leaves an existing default export alone.
  struct export_args a = args(MF_EXPORTED, 7);
  ASSERT_EQ(vfs_export(mp, &a), 0);
  struct export_args bad = args(MF_EXPORTED, 8, 240);
  EXPECT_EQ(vfs_export(mp, &bad), EINVAL);
  int exflags;
  struct ucred *anon;
  ASSERT_EQ(check(&exflags, &anon), 0);
  EXPECT_EQ(anon->cr_uid, 7u);
}

TEST_F(Exports, OnePublicExportPerSystem) {
  struct mount *other = new_mount("/other");
  nfs_pub.np_valid = 1;
  nfs_pub.np_mount = other;
  struct export_args pub = args(MF_EXPORTED | MF_PUBLIC_EXPORT);
  EXPECT_EQ(vfs_export(mp, &pub), EBUSY);
  EXPECT_FALSE(mp->mnt_flag & (MF_PUBLIC_EXPORT | MF_EXPORTED));
  EXPECT_EQ(nfs_pub.np_mount, other);
  // Clearing the public export with no mount.
  nfs_pub.np_index = static_cast<char *>(kern_malloc(256, M_TEMP, 0x2));
  EXPECT_EQ(vfs_setpublicfs(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(nfs_pub.np_valid, 0);
  EXPECT_EQ(nfs_pub.np_index, nullptr);
  // Now the root operation is asked, and its error is returned.
  EXPECT_EQ(vfs_export(mp, &pub), EOPNOTSUPP);
  EXPECT_EQ(nfs_pub.np_valid, 0);
  EXPECT_EQ(nfs_pub.np_handle.fh_fsid.val[0], mp->mnt_stat.f_fsid.val[0]);
  destroy_mount(other);
}

TEST_F(Exports, DestroyingAnExportedMountReleasesItsList) {
  struct mount *m = new_mount("/x");
  struct export_args a = args(MF_EXPORTED);
  ASSERT_EQ(vfs_export(m, &a), 0);
  ASSERT_NE(m->mnt_export, nullptr);
  destroy_mount(m);  // TearDown checks that no mount memory is left
}

}  // namespace
