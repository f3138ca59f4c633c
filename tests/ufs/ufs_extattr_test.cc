// Extended attributes of UFS2 files: the records of the area as they lie
// in its bytes, replacement and removal moving the records behind them,
// the two-block limit, listings, transactions over several changes, and
// the area surviving a remount and the independent checker.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_names.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_fixture.h"
#include "ufs_image.h"

namespace {

constexpr int kUser = EXTATTR_NAMESPACE_USER;
constexpr int kSystem = EXTATTR_NAMESPACE_SYSTEM;

int set_attr(struct vnode *vp, int ns, const char *name, const std::string &value) {
  struct iovec iov = {const_cast<char *>(value.data()), uint32_t(value.size())};
  struct uio uio = {&iov, 1, 0, int32_t(value.size()), SEG_SYS, DIR_WRITE, curthread};
  return VOP_SETEXTATTR(vp, ns, name, &uio, curthread->td_ucred, curthread);
}

int get_attr(struct vnode *vp, int ns, const char *name, std::string *out) {
  size_t size = 0;
  int error = VOP_GETEXTATTR(vp, ns, name, nullptr, &size, curthread->td_ucred, curthread);
  if (error != 0) return error;
  out->assign(size, '\0');
  struct iovec iov = {out->data(), uint32_t(size)};
  struct uio uio = {&iov, 1, 0, int32_t(size), SEG_SYS, DIR_READ, curthread};
  error = VOP_GETEXTATTR(vp, ns, name, &uio, nullptr, curthread->td_ucred, curthread);
  if (error == 0) EXPECT_EQ(uio.remaining, 0);
  return error;
}

int del_attr(struct vnode *vp, int ns, const char *name) {
  return VOP_DELETEEXTATTR(vp, ns, name, curthread->td_ucred, curthread);
}

std::string list_attrs(struct vnode *vp, int ns) {
  size_t size = 0;
  EXPECT_EQ(VOP_LISTEXTATTR(vp, ns, nullptr, &size, curthread->td_ucred, curthread), 0);
  std::string out(size, '\0');
  struct iovec iov = {out.data(), uint32_t(size)};
  struct uio uio = {&iov, 1, 0, int32_t(size), SEG_SYS, DIR_READ, curthread};
  EXPECT_EQ(VOP_LISTEXTATTR(vp, ns, &uio, nullptr, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(uio.remaining, 0);
  return out;
}

// The area as the file system reads it back from its blocks.
std::vector<uint8_t> area_of(struct vnode *vp) {
  uint8_t *area = nullptr;
  EXPECT_EQ(ffs_rdextattr(&area, vp, curthread, 0), 0);
  if (area == nullptr) return {};
  std::vector<uint8_t> out(area, area + VTOI(vp)->i_din.din2->di_extsize);
  kern_free(area, M_TEMP);
  return out;
}

// One record: its length, namespace, value padding and name.
struct Rec {
  uint32_t len;
  int ns, pad;
  std::string name;
};
std::vector<Rec> records(const std::vector<uint8_t> &a) {
  std::vector<Rec> out;
  for (size_t off = 0; off + 8 <= a.size();) {
    uint32_t len;
    memcpy(&len, &a[off], 4);
    if (len < 8) break;
    out.push_back({len, a[off + 4], a[off + 5], std::string(reinterpret_cast<const char *>(&a[off + 7]), a[off + 6])});
    off += len;
  }
  return out;
}

class ufs_extattr : public UfsNames {
 protected:
  void SetUp() override {
    UfsNames::SetUp();
    if (IsSkipped()) return;
    img_ = ufstest::makefs(2, 4096, 512, 8192, ufstest::source_tree(), 20);
    ASSERT_FALSE(img_.empty());
    if (softdep()) ASSERT_TRUE(ufstest::set_softdep(img_));
    ASSERT_EQ(mount_ufs(img_, &mp, 0, {}, &disk_), 0) << take_kout();
    ASSERT_EQ(make("", "f", VREG), 0);
    vp_ = walk(mp, "f");
    ASSERT_NE(vp_, nullptr);
  }
  void TearDown() override {
    if (vp_ != nullptr) vput(vp_);
    if (mp != nullptr) unmount_ufs(mp);
    UfsNames::TearDown();
  }
  // Unmounts, and mounts the disk's bytes again; the file locked anew.
  void remount() {
    vput(vp_);
    unmount_ufs(mp);
    img_.assign(disk_->data.begin(), disk_->data.end());
    ASSERT_EQ(mount_ufs(img_, &mp, 0, {}, &disk_), 0) << take_kout();
    vp_ = walk(mp, "f");
    ASSERT_NE(vp_, nullptr);
  }
  struct ufs2_dinode &din() { return *VTOI(vp_)->i_din.din2; }
  virtual bool softdep() { return false; }

  std::vector<uint8_t> img_;
  test_disk *disk_ = nullptr;
  struct vnode *vp_ = nullptr;
};

TEST_F(ufs_extattr, RecordsLieAsLaidOutAndMoveOnChange) {
  // A one-byte name and no value: header and padding only.
  ASSERT_EQ(set_attr(vp_, kUser, "a", ""), 0);
  EXPECT_EQ(din().di_extsize, 8);
  std::vector<uint8_t> a = area_of(vp_);
  EXPECT_EQ(a, (std::vector<uint8_t>{8, 0, 0, 0, kUser, 0, 1, 'a'}));

  ASSERT_EQ(set_attr(vp_, kUser, "bb", "xyz"), 0);
  ASSERT_EQ(set_attr(vp_, kSystem, "c", "12345678"), 0);
  auto r = records(area_of(vp_));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].len, 24u);  // 7 + 2, padded to 16, 3 bytes of value, 5 padding
  EXPECT_EQ(r[1].pad, 5);
  EXPECT_EQ(r[2].len, 16u);
  EXPECT_EQ(r[2].pad, 0);

  // A longer value for the middle record moves the last one back.
  std::string longer(40, 'L');
  ASSERT_EQ(set_attr(vp_, kUser, "bb", longer), 0);
  r = records(area_of(vp_));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].name, "bb");
  EXPECT_EQ(r[1].len, 56u);
  EXPECT_EQ(r[2].name, "c");
  EXPECT_EQ(din().di_extsize, 8 + 56 + 16);
  std::string v;
  ASSERT_EQ(get_attr(vp_, kSystem, "c", &v), 0);
  EXPECT_EQ(v, "12345678");
  ASSERT_EQ(get_attr(vp_, kUser, "bb", &v), 0);
  EXPECT_EQ(v, longer);

  // Removing the first record moves the rest to the start.
  ASSERT_EQ(del_attr(vp_, kUser, "a"), 0);
  r = records(area_of(vp_));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "bb");
  EXPECT_EQ(din().di_extsize, 56 + 16);
  ASSERT_EQ(get_attr(vp_, kSystem, "c", &v), 0);
  EXPECT_EQ(v, "12345678");

  // Listing: a length byte and the name, per record of the namespace.
  ASSERT_EQ(set_attr(vp_, kUser, "dd", "q"), 0);
  EXPECT_EQ(list_attrs(vp_, kUser), std::string("\x02" "bb" "\x02" "dd"));
  EXPECT_EQ(list_attrs(vp_, kSystem), std::string("\x01" "c"));
}

TEST_F(ufs_extattr, RefusalsLeaveTheAreaAlone) {
  ASSERT_EQ(set_attr(vp_, kUser, "keep", "value"), 0);
  std::vector<uint8_t> before = area_of(vp_);
  std::string v;
  EXPECT_EQ(get_attr(vp_, kUser, "missing", &v), ENOATTR);
  EXPECT_EQ(get_attr(vp_, kSystem, "keep", &v), ENOATTR);  // another namespace
  EXPECT_EQ(del_attr(vp_, kUser, "missing"), ENOATTR);
  EXPECT_EQ(set_attr(vp_, kUser, "", "x"), EINVAL);
  EXPECT_EQ(del_attr(vp_, kUser, ""), EINVAL);
  EXPECT_EQ(VOP_SETEXTATTR(vp_, kUser, "n", nullptr, curthread->td_ucred, curthread), EOPNOTSUPP);
  // Beyond two blocks.
  std::string big(2 * 4096 - 24, 'B');
  EXPECT_EQ(set_attr(vp_, kUser, "big", big), ENOSPC);
  EXPECT_EQ(area_of(vp_), before);
  EXPECT_EQ(din().di_extsize, int32_t(before.size()));
  // Just inside the limit is taken, over two blocks.
  std::string fits(2 * 4096 - 16 - 24, 'F');
  ASSERT_EQ(set_attr(vp_, kUser, "fits", fits), 0);
  EXPECT_EQ(din().di_extsize, 2 * 4096);
  EXPECT_NE(din().di_extb[1], 0);
  ASSERT_EQ(get_attr(vp_, kUser, "fits", &v), 0);
  EXPECT_EQ(v, fits);
  // Shrinking again gives the second block back.
  ASSERT_EQ(del_attr(vp_, kUser, "fits"), 0);
  EXPECT_EQ(area_of(vp_), before);
  EXPECT_EQ(din().di_extb[1], 0);

  // A character device has no area.
  vp_->v_type = VCHR;
  EXPECT_EQ(get_attr(vp_, kUser, "keep", &v), EOPNOTSUPP);
  EXPECT_EQ(set_attr(vp_, kUser, "keep", "v"), EOPNOTSUPP);
  EXPECT_EQ(VOP_OPENEXTATTR(vp_, curthread->td_ucred, curthread), EOPNOTSUPP);
  vp_->v_type = VREG;

  // A damaged area size fails every operation and reads nothing.
  int32_t saved = din().di_extsize;
  for (int32_t bad : {-8, 2 * 4096 + 8}) {
    din().di_extsize = bad;
    EXPECT_EQ(get_attr(vp_, kUser, "keep", &v), EIO) << bad;
    EXPECT_EQ(set_attr(vp_, kUser, "new", "v"), EIO) << bad;
    EXPECT_EQ(VOP_OPENEXTATTR(vp_, curthread->td_ucred, curthread), EIO) << bad;
  }
  din().di_extsize = saved;
  ASSERT_EQ(get_attr(vp_, kUser, "keep", &v), 0);
  EXPECT_EQ(v, "value");
}

TEST_F(ufs_extattr, TransactionsCommitOrDropTheirChanges) {
  struct ucred *cred = curthread->td_ucred;
  EXPECT_EQ(VOP_CLOSEEXTATTR(vp_, 1, cred, curthread), EINVAL);
  ASSERT_EQ(set_attr(vp_, kUser, "long", std::string(300, 'l')), 0);
  ASSERT_EQ(set_attr(vp_, kUser, "s", "1"), 0);
  int64_t first = din().di_extb[0];
  ASSERT_NE(first, 0);

  // Dropped: nothing reaches the area.
  ASSERT_EQ(VOP_OPENEXTATTR(vp_, cred, curthread), 0);
  EXPECT_EQ(VOP_OPENEXTATTR(vp_, cred, curthread), EBUSY);
  ASSERT_EQ(set_attr(vp_, kUser, "t", "2"), 0);
  std::string v;
  EXPECT_EQ(get_attr(vp_, kUser, "t", &v), 0);  // seen inside the transaction
  ASSERT_EQ(VOP_CLOSEEXTATTR(vp_, 0, cred, curthread), 0);
  EXPECT_EQ(get_attr(vp_, kUser, "t", &v), ENOATTR);

  // A failed change inside makes the commit write nothing and report it.
  ASSERT_EQ(VOP_OPENEXTATTR(vp_, cred, curthread), 0);
  ASSERT_EQ(set_attr(vp_, kUser, "t", "2"), 0);
  EXPECT_EQ(set_attr(vp_, kUser, "huge", std::string(3 * 4096, 'h')), ENOSPC);
  EXPECT_EQ(VOP_CLOSEEXTATTR(vp_, 1, cred, curthread), ENOSPC);
  EXPECT_EQ(get_attr(vp_, kUser, "t", &v), ENOATTR);

  // A shorter area committed: the old one is let go first, then written.
  int32_t oldsize = din().di_extsize;
  ASSERT_EQ(VOP_OPENEXTATTR(vp_, cred, curthread), 0);
  ASSERT_EQ(del_attr(vp_, kUser, "long"), 0);
  ASSERT_EQ(set_attr(vp_, kUser, "t", "2"), 0);
  ASSERT_EQ(VOP_CLOSEEXTATTR(vp_, 1, cred, curthread), 0);
  EXPECT_LT(din().di_extsize, oldsize);
  auto r = records(area_of(vp_));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "s");
  EXPECT_EQ(r[1].name, "t");
  EXPECT_EQ(din().di_blocks, 1u);  // the file is empty; 32 bytes of area in one sector's fragment
  (void)first;
}

TEST_F(ufs_extattr, AreaSurvivesRemountAndChecks) {
  ASSERT_EQ(set_attr(vp_, kUser, "colour", "blue"), 0);
  ASSERT_EQ(set_attr(vp_, kSystem, "tag", std::string(5000, 't')), 0);
  remount();
  std::string v;
  ASSERT_EQ(get_attr(vp_, kUser, "colour", &v), 0);
  EXPECT_EQ(v, "blue");
  ASSERT_EQ(get_attr(vp_, kSystem, "tag", &v), 0);
  EXPECT_EQ(v, std::string(5000, 't'));
  vput(vp_);
  vp_ = nullptr;
  unmount_ufs(mp);
  mp = nullptr;
  std::vector<uint8_t> img(disk_->data.begin(), disk_->data.end());
  auto [rc, text] = ufstest::check(img, "--xattrs /f");
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("1 colour 4"), std::string::npos) << text;
  EXPECT_NE(text.find("2 tag 5000"), std::string::npos) << text;

  // A file removed gives its area back with its blocks.
  ASSERT_EQ(mount_ufs(img, &mp, 0, {}, &disk_), 0);
  ASSERT_EQ(unlink("", "f"), 0);
  unmount_ufs(mp);
  mp = nullptr;
  img.assign(disk_->data.begin(), disk_->data.end());
  auto [rc2, text2] = ufstest::check(img, "--counts");
  EXPECT_EQ(rc2, 0) << text2;
}

class ufs_extattr_softdep : public ufs_extattr {
  bool softdep() override { return true; }
};

// Under soft updates the area's blocks are ordered like direct blocks and
// released through the same records.
TEST_F(ufs_extattr_softdep, AreaGrowsShrinksAndSurvives) {
  ASSERT_NE(mp->mnt_flag & MF_SOFTDEP, 0u);
  ASSERT_EQ(set_attr(vp_, kUser, "small", "s"), 0);
  ASSERT_EQ(set_attr(vp_, kUser, "big", std::string(6000, 'b')), 0);  // a second block
  EXPECT_NE(din().di_extb[1], 0);
  ASSERT_EQ(del_attr(vp_, kUser, "big"), 0);  // back to one fragment
  EXPECT_EQ(din().di_extb[1], 0);
  ASSERT_EQ(set_attr(vp_, kUser, "mid", std::string(700, 'm')), 0);
  remount();
  std::string v;
  ASSERT_EQ(get_attr(vp_, kUser, "small", &v), 0);
  EXPECT_EQ(v, "s");
  ASSERT_EQ(get_attr(vp_, kUser, "mid", &v), 0);
  EXPECT_EQ(v, std::string(700, 'm'));
  EXPECT_EQ(get_attr(vp_, kUser, "big", &v), ENOATTR);
  vput(vp_);
  vp_ = nullptr;
  ASSERT_EQ(unlink("", "f"), 0);
  unmount_ufs(mp);
  mp = nullptr;
  std::vector<uint8_t> img(disk_->data.begin(), disk_->data.end());
  auto [rc, text] = ufstest::check(img, "--counts");
  EXPECT_EQ(rc, 0) << text;
}

// The scan over raw areas: a zero-length record ends it, and a record
// running past the end is not found.
TEST(ufs_extattr_scan, DamagedRecordsEndTheScan) {
  uint8_t area[32] = {16, 0, 0, 0, kUser, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 0,
                      0,  0, 0, 0, kUser, 0, 1, 'b', 0, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t *rec, *val;
  EXPECT_EQ(ffs_findextattr(area, 32, kUser, "a", &rec, &val), 8);
  EXPECT_EQ(rec, area);
  EXPECT_EQ(val, area + 8);
  EXPECT_EQ(ffs_findextattr(area, 32, kUser, "b", nullptr, nullptr), -1);  // after a zero length
  area[16] = 16;
  EXPECT_EQ(ffs_findextattr(area, 32, kUser, "b", nullptr, nullptr), 8);
  area[16] = 24;  // past the end
  EXPECT_EQ(ffs_findextattr(area, 32, kUser, "b", nullptr, nullptr), -1);
  area[16] = 16;
  area[21] = 9;  // more value padding than the record holds
  EXPECT_EQ(ffs_findextattr(area, 32, kUser, "b", nullptr, nullptr), -1);
}

class ufs_extattr_ufs1 : public UfsNames {};

TEST_F(ufs_extattr_ufs1, NoAreaOnUfs1) {
  auto img = ufstest::makefs(1, 4096, 512, 8192);
  ASSERT_FALSE(img.empty());
  ASSERT_EQ(mount_ufs(img, &mp), 0);
  struct vnode *vp = root();
  std::string v;
  EXPECT_EQ(get_attr(vp, kUser, "a", &v), EOPNOTSUPP);
  EXPECT_EQ(VOP_OPENEXTATTR(vp, curthread->td_ucred, curthread), EOPNOTSUPP);
  vput(vp);
  unmount_ufs(mp);
}

}  // namespace
