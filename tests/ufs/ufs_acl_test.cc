// Access control lists of UFS files on volumes with ACLs enabled: the
// minimal ACL read from the mode, the mode rewritten from an access ACL,
// access decided by the ACL, default ACLs inherited by new files and
// directories, and stored records that are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/mount.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_fixture.h"
#include "ufs_image.h"

namespace {

// Each case mounts an image built in memory and works on its files by path: a helper walks to the
// vnode, performs one operation on it and lets it go with vput. Permissions are looked at from
// three sides that must agree, the ACL from getacl, the mode from mode_of and the decision from
// access_as. setacl goes through the file system's checks, while store_raw writes the stored
// attribute directly to plant records those checks would refuse. The last case mounts a volume
// without the ACL flag.
struct acl make_acl(std::initializer_list<struct acl_entry> entries) {
  struct acl a = {};
  // Entries keep the order of the list, which the cases rely on when they index the result. The
  // list must fit the fixed array in struct acl.
  for (const auto &e : entries) a.acl_entry[a.acl_cnt++] = e;
  return a;
}
// Owner, owning group, mask and other entries name nobody, so they carry this id.
constexpr uint32_t kNoId = ACL_UNDEFINED_ID;

class ufs_acl : public UfsNames {
 protected:
  void SetUp() override {
    UfsNames::SetUp();
    // A skip in the base class returns only from its own SetUp, so it has to be checked here
    // before a volume is built.
    if (IsSkipped()) return;
    // The zone outlives a case, so only the first one sets it up.
    if (acl_zone == nullptr) aclinit(nullptr);  // as start-up does
    img_ = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 20);
    ASSERT_FALSE(img_.empty());
    // The flag is put into the image before mounting, because the mount takes MF_ACLS from the
    // superblock, as the last check here confirms.
    ASSERT_TRUE(ufstest::set_flagword(img_, SBF_ACLS));
    ASSERT_EQ(mount_ufs(img_, &mp, 0, {}, &disk_), 0) << take_kout();
    ASSERT_NE(mp->mnt_flag & MF_ACLS, 0u);
  }
  void TearDown() override {
    // The pointer is still null when SetUp skipped or failed before the mount.
    if (mp != nullptr) unmount_ufs(mp);
    UfsNames::TearDown();
  }
  int getacl(const std::string &path, int type, struct acl *out) {
    struct vnode *vp = walk(mp, path);
    if (vp == nullptr) return ENOENT;
    int error = VOP_GETACL(vp, type, out, curthread->td_ucred, curthread);
    vput(vp);
    return error;
  }
  int setacl(const std::string &path, int type, struct acl *acl) {
    struct vnode *vp = walk(mp, path);
    if (vp == nullptr) return ENOENT;
    int error = VOP_SETACL(vp, type, acl, curthread->td_ucred, curthread);
    vput(vp);
    return error;
  }
  int access_as(const std::string &path, uint32_t uid, int mode) {
    struct ucred *cr = crdup(curthread->td_ucred);
    cr->cr_uid = uid;
    // A copy of the credential is changed, with one group in place of the caller's, so that
    // membership of the test's own groups does not decide the answer. The path must exist, since
    // the walk is not checked.
    cr->cr_ngroups = 1;
    cr->cr_groups[0] = 4242;
    struct vnode *vp = walk(mp, path);
    int error = VOP_ACCESS(vp, mode, cr, curthread);
    vput(vp);
    crfree(cr);
    return error;
  }
  uint16_t mode_of(const std::string &path) {
    struct vnode *vp = walk(mp, path);
    // The type and set-id bits are included; callers mask with 0777 or add IFREG to the value they
    // expect.
    uint16_t m = VTOI(vp)->i_mode;
    vput(vp);
    return m;
  }
  int store_raw(const std::string &path, const std::string &bytes) {
    struct vnode *vp = walk(mp, path);
    // The flag says the vnode is already locked, as walk returns it. This attribute is where the
    // access ACL is stored, so the bytes are later read back as one.
    int error = vn_extattr_set(vp, IOF_NODELOCKED, EXTATTR_NAMESPACE_SYSTEM, "posix1e.acl_access",
                               int(bytes.size()), const_cast<char *>(bytes.data()), curthread);
    vput(vp);
    return error;
  }

  std::vector<uint8_t> img_;
  test_disk *disk_ = nullptr;
};

TEST_F(ufs_acl, MinimalAclsAndRemovals) {
  ASSERT_EQ(make("", "f", VREG, 0640), 0);
  ASSERT_EQ(make("", "d", VDIR, 0755), 0);
  struct acl a;
  // No ACL has been stored, so the three entries come from mode 0640: 6 gives the owner read and
  // write, 4 gives the group read, and 0 gives others nothing.
  ASSERT_EQ(getacl("f", ACL_TYPE_ACCESS, &a), 0);
  ASSERT_EQ(a.acl_cnt, 3);
  EXPECT_EQ(a.acl_entry[0].ae_tag, ACL_USER_OBJ);
  EXPECT_EQ(a.acl_entry[0].ae_perm, ACL_READ | ACL_WRITE);
  EXPECT_EQ(a.acl_entry[1].ae_tag, ACL_GROUP_OBJ);
  EXPECT_EQ(a.acl_entry[1].ae_perm, ACL_READ);
  EXPECT_EQ(a.acl_entry[2].ae_tag, ACL_OTHER);
  EXPECT_EQ(a.acl_entry[2].ae_perm, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.acl_entry[i].ae_id, kNoId);

  EXPECT_EQ(getacl("f", ACL_TYPE_DEFAULT, &a), EINVAL);
  EXPECT_EQ(getacl("f", 7, &a), EINVAL);
  // A directory without a default ACL answers with no entries instead of an error.
  ASSERT_EQ(getacl("d", ACL_TYPE_DEFAULT, &a), 0);
  EXPECT_EQ(a.acl_cnt, 0);

  EXPECT_EQ(setacl("d", ACL_TYPE_DEFAULT, nullptr), 0);  // none to remove
  EXPECT_EQ(setacl("d", ACL_TYPE_ACCESS, nullptr), EINVAL);
  // Removing a default ACL from a file gives ENOTDIR, whereas setting one further down gives
  // EINVAL.
  EXPECT_EQ(setacl("f", ACL_TYPE_DEFAULT, nullptr), ENOTDIR);
  struct acl bad = make_acl({{ACL_USER_OBJ, kNoId, 7, 0}, {ACL_OTHER, kNoId, 0, 0}});
  EXPECT_EQ(setacl("f", ACL_TYPE_ACCESS, &bad), EINVAL);  // no owning group
  struct acl ok = make_acl({{ACL_USER_OBJ, kNoId, 7, 0}, {ACL_GROUP_OBJ, kNoId, 5, 0}, {ACL_OTHER, kNoId, 0, 0}});
  EXPECT_EQ(setacl("f", ACL_TYPE_DEFAULT, &ok), EINVAL);  // not a directory

  int v = -1;
  struct vnode *vp = walk(mp, "f");
  // The same query answers 0 in the case on the volume without ACLs.
  ASSERT_EQ(VOP_PATHCONF(vp, 59, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(VOP_PATHCONF(vp, 60, &v), 0);
  EXPECT_EQ(v, 32);
  vput(vp);
}

TEST_F(ufs_acl, AccessAclSetsTheModeAndDecidesAccess) {
  ASSERT_EQ(make("", "f", VREG, 0644), 0);
  // The set-user-id bit is there to show that storing an ACL rewrites the permission bits and
  // keeps the others.
  ASSERT_EQ(setattr("f", [](struct vattr &va) { va.va_mode = 04644; }), 0);
  struct acl a = make_acl({{ACL_USER_OBJ, kNoId, 7, 0},
                           {ACL_USER, 1000, ACL_READ, 0},
                           {ACL_GROUP_OBJ, kNoId, ACL_READ, 0},
                           {ACL_MASK, kNoId, ACL_READ | ACL_WRITE, 0},
                           {ACL_OTHER, kNoId, 0, 0}});
  ASSERT_EQ(setacl("f", ACL_TYPE_ACCESS, &a), 0);
  EXPECT_EQ(mode_of("f"), uint16_t(IFREG | 04000 | acl_posix1e_acl_to_mode(&a)));
  // The owner's 7 and the others' 0 come from their own entries, but the middle digit is the
  // mask's 6, not the owning group's 4.
  EXPECT_EQ(mode_of("f") & 0777, 0760);  // the mask gives the group bits

  EXPECT_EQ(access_as("f", 1000, VREAD), 0);
  // The mask would allow writing, but the entry for 1000 grants reading only, and both must allow
  // it.
  EXPECT_EQ(access_as("f", 1000, VWRITE), EACCES);
  // No entry names 2000 and its group is not the file's, so the entry for others decides, with no
  // permissions.
  EXPECT_EQ(access_as("f", 2000, VREAD), EACCES);
  struct vnode *vp = walk(mp, "f");
  uint32_t owner = VTOI(vp)->i_uid;
  vput(vp);
  EXPECT_EQ(access_as("f", owner, VWRITE), 0);

  // A chmod shows through the next read of the ACL.
  ASSERT_EQ(setattr("f", [](struct vattr &va) { va.va_mode = 0604; }), 0);
  struct acl back;
  ASSERT_EQ(getacl("f", ACL_TYPE_ACCESS, &back), 0);
  ASSERT_EQ(back.acl_cnt, 5);
  EXPECT_EQ(back.acl_entry[1].ae_id, 1000u);
  EXPECT_EQ(back.acl_entry[3].ae_perm, 0);  // the mask, from the group bits
  EXPECT_EQ(back.acl_entry[4].ae_perm, ACL_READ);
  // The entry for 1000 still says read, but the mask is now 0. A named user does not fall through
  // to the others, who could read under 0604.
  EXPECT_EQ(access_as("f", 1000, VREAD), EACCES);  // masked off now

  // Kept over a remount.
  unmount_ufs(mp);
  // The copy is made after the unmount, when pending writes have reached the disk, and before the
  // new mount replaces disk_.
  img_.assign(disk_->data.begin(), disk_->data.end());
  ASSERT_EQ(mount_ufs(img_, &mp, 0, {}, &disk_), 0);
  ASSERT_EQ(getacl("f", ACL_TYPE_ACCESS, &back), 0);
  EXPECT_EQ(back.acl_cnt, 5);
}

TEST_F(ufs_acl, DefaultAclIsInherited) {
  ASSERT_EQ(make("", "d", VDIR, 0755), 0);
  struct acl dacl = make_acl({{ACL_USER_OBJ, kNoId, 7, 0},
                              {ACL_USER, 1000, 7, 0},
                              {ACL_GROUP_OBJ, kNoId, ACL_READ | ACL_EXECUTE, 0},
                              {ACL_MASK, kNoId, ACL_READ | ACL_EXECUTE, 0},
                              {ACL_OTHER, kNoId, 0, 0}});
  ASSERT_EQ(setacl("d", ACL_TYPE_DEFAULT, &dacl), 0);
  ASSERT_EQ(make("d", "f", VREG, 0666), 0);
  ASSERT_EQ(make("d", "sub", VDIR, 0777), 0);
  // A bit must be in both the requested mode and the default ACL, whose mode form is 0750 with the
  // mask as the group digit. So 0666 becomes 0640 and 0777 becomes 0750.
  EXPECT_EQ(mode_of("d/f"), uint16_t(IFREG | acl_posix1e_newfilemode(0666, &dacl)));
  EXPECT_EQ(mode_of("d/sub"), uint16_t(IFDIR | acl_posix1e_newfilemode(0777, &dacl)));

  struct acl a;
  ASSERT_EQ(getacl("d/f", ACL_TYPE_ACCESS, &a), 0);
  ASSERT_EQ(a.acl_cnt, 5);
  EXPECT_EQ(a.acl_entry[1].ae_tag, ACL_USER);
  EXPECT_EQ(a.acl_entry[1].ae_id, 1000u);
  EXPECT_EQ(access_as("d/f", 1000, VREAD), 0);  // named user, under the mask
  EXPECT_EQ(access_as("d/f", 1000, VWRITE), EACCES);
  // A subdirectory also receives the default ACL itself, so inheritance carries on to what is made
  // inside it.
  ASSERT_EQ(getacl("d/sub", ACL_TYPE_DEFAULT, &a), 0);
  ASSERT_EQ(a.acl_cnt, dacl.acl_cnt);
  for (int i = 0; i < a.acl_cnt; ++i) {
    EXPECT_EQ(a.acl_entry[i].ae_tag, dacl.acl_entry[i].ae_tag);
    EXPECT_EQ(a.acl_entry[i].ae_perm, dacl.acl_entry[i].ae_perm);
  }
  // Outside the directory nothing is inherited.
  ASSERT_EQ(make("", "plain", VREG, 0640), 0);
  EXPECT_EQ(mode_of("plain") & 0777, 0640);
}

TEST_F(ufs_acl, InvalidStoredAclsAreRefused) {
  ASSERT_EQ(make("", "f", VREG, 0644), 0);
  struct acl good = make_acl({{ACL_USER_OBJ, kNoId, 7, 0}, {ACL_GROUP_OBJ, kNoId, 5, 0}, {ACL_OTHER, kNoId, 4, 0}});
  // The raw bytes of the structure have the right size, so these records get past the size check
  // and fail on their contents. The 200-byte value fails on size alone.
  auto bytes = [](const struct acl &a) { return std::string(reinterpret_cast<const char *>(&a), sizeof a); };
  struct acl many = good;
  many.acl_cnt = 40;
  struct acl tag = good;
  tag.acl_entry[2].ae_tag = 0x40;
  struct acl nogroup = good;
  // Turning the owning group into a named user leaves the required ACL_GROUP_OBJ entry out.
  nogroup.acl_entry[1].ae_tag = ACL_USER;
  struct Case {
    const char *what;
    std::string value;
  } cases[] = {
      {"200 bytes", std::string(200, '\0')},
      {"40 entries", bytes(many)},
      {"unknown tag", bytes(tag)},
      {"no owning group", bytes(nogroup)},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(store_raw("f", c.value), 0) << c.what;
    struct acl a;
    // Earlier console output is thrown away so that the search below can only match this read's
    // message.
    take_kout();
    EXPECT_EQ(getacl("f", ACL_TYPE_ACCESS, &a), EPERM) << c.what;
    EXPECT_NE(take_kout().find("ufs_getacl(): Loaded invalid ACL (" + std::to_string(c.value.size()) + " bytes)"),
              std::string::npos)
        << c.what;
    // Access falls back to the mode bits, saying why.
    EXPECT_EQ(access_as("f", 2000, VREAD), 0) << c.what;
    // The 1 in the message is EPERM, the same error getacl returned. Access was still granted
    // above because mode 0644 lets others read.
    EXPECT_NE(take_kout().find("ufs_access(): Error retrieving ACL on object (1)."), std::string::npos) << c.what;
  }
  // A valid record written over the bad one is accepted, so the refusals came from the contents
  // and left nothing behind on the file.
  ASSERT_EQ(store_raw("f", bytes(good)), 0);
  struct acl a;
  EXPECT_EQ(getacl("f", ACL_TYPE_ACCESS, &a), 0);
}

// Derived straight from the base so that no flagged image is mounted first.
class ufs_acl_off : public UfsNames {};

TEST_F(ufs_acl_off, VolumesWithoutAclsRefuseThem) {
  auto img = ufstest::makefs(2, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  EXPECT_EQ(mp->mnt_flag & MF_ACLS, 0u);
  struct vnode *vp = root();
  // Left unfilled on purpose, as the refusal must come before the contents matter.
  struct acl a;
  EXPECT_EQ(VOP_GETACL(vp, ACL_TYPE_ACCESS, &a, curthread->td_ucred, curthread), EOPNOTSUPP);
  EXPECT_EQ(VOP_SETACL(vp, ACL_TYPE_ACCESS, &a, curthread->td_ucred, curthread), EOPNOTSUPP);
  EXPECT_EQ(VOP_ACLCHECK(vp, ACL_TYPE_ACCESS, &a, curthread->td_ucred, curthread), EOPNOTSUPP);
  int v = -1;
  ASSERT_EQ(VOP_PATHCONF(vp, 59, &v), 0);
  EXPECT_EQ(v, 0);
  vput(vp);
  unmount_ufs(mp);
}

}  // namespace
