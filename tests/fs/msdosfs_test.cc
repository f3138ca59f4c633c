// FAT volumes written by mkfs.fat and mtools, mounted from a test disk:
// the boot-sector checks and mount options, names and entries, cluster
// allocation and file I/O, and what fsck.fat and mtools make of the bytes
// the kernel wrote.

#include <gtest/gtest.h>

#include <functional>

#include "msdosfs_fixture.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

using namespace fattest;

namespace {

const std::vector<std::pair<std::string, std::string>> kWin95 = {{"win95", ""}, {"longname", ""}};

class Msdosfs : public FatMount {
 protected:
  // Unmounts and returns the disk's bytes.
  std::vector<uint8_t> unmount_bytes(struct mount *mp, test_disk *d) {
    unmount_fat(mp);
    return std::vector<uint8_t>(d->data.begin(), d->data.end());
  }
  struct vnode *root(struct mount *mp) {
    struct vnode *vp = nullptr;
    EXPECT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &vp, curthread), 0);
    return vp;
  }
};

TEST_F(Msdosfs, WritesWhatFsckAndMtoolsRead) {
  auto img = mkfs("-F 16 -s 1", 8192, {{"mmd", "::/sub"}, {"mcopy", "/etc/hostname", "::/sub/host.txt"}});
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0) << take_kout();
  struct vnode *rvp = root(mp);
  int error;
  struct vnode *vp = create(rvp, "Kernel Written File.txt", &error);
  ASSERT_NE(vp, nullptr) << error;
  std::string text;
  for (int i = 0; i < 3000; i++) text += char('a' + i % 26);
  EXPECT_EQ(write(vp, 0, text), 0);
  EXPECT_EQ(read_at(vp, 0, 5000), text);
  vput(vp);
  struct vnode *dir = mkdir(rvp, "New Directory", &error);
  ASSERT_NE(dir, nullptr) << error;
  struct vnode *inner = create(dir, "inner.bin", &error);
  ASSERT_NE(inner, nullptr) << error;
  EXPECT_EQ(write(inner, 0, "inside\n"), 0);
  vput(inner);
  vput(dir);
  vput(rvp);
  auto bytes = unmount_bytes(mp, d);

  auto [fsck, report] = run_on(bytes, "fsck.fat -n", false);
  EXPECT_EQ(fsck, 0) << report;
  auto [rc, listing] = run_on(bytes, "mdir -b ::/", true);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(listing.find("Kernel Written File.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("New Directory"), std::string::npos) << listing;
  EXPECT_EQ(run_on(bytes, "mtype ::/Kernel\\ Written\\ File.txt", true).second, text);
  EXPECT_EQ(run_on(bytes, "mtype '::/New Directory/inner.bin'", true).second, "inside\n");
}

// ---- the boot sector and the mount options ------------------------------------

// FSInfo as mkfs.fat leaves it lacks the signature at the end of its second
// sector, which the mount wants before it trusts the sector.
std::vector<uint8_t> with_fsinfo(std::vector<uint8_t> img) {
  Layout l(img);
  uint8_t tail[4] = {0, 0, 0x55, 0xaa};
  std::copy(tail, tail + 4, img.begin() + l.fsinfo + 1020);
  return img;
}

uint32_t max_cluster(const std::vector<uint8_t> &img) {
  Layout l(img);
  uint32_t total = le16(img.data() + 19) != 0 ? le16(img.data() + 19) : le32(img.data() + 32);
  return (total * l.sector - l.data_start) / l.cluster + 1;
}

struct MountCase {
  const char *what;
  const char *mkfs;
  int kib;
  std::function<void(std::vector<uint8_t> &)> patch;
  std::vector<std::pair<std::string, std::string>> opts;
  int error;
  const char *message;  // printed by the mount, when not null
};

TEST_F(Msdosfs, BootSectorChecksAndOptions) {
  auto set16 = [](int off, uint32_t v) { return [=](std::vector<uint8_t> &b) { put16(b.data() + off, v); }; };
  auto set8 = [](int off, uint8_t v) { return [=](std::vector<uint8_t> &b) { b[size_t(off)] = v; }; };
  const MountCase cases[] = {
      {"floppy", "-F 12", 1440, nullptr, {}, 0, nullptr},
      {"63 sectors per track", "-F 12", 1440, set16(24, 63), {}, 0, nullptr},
      {"64 sectors per track", "-F 12", 1440, set16(24, 64), {}, EINVAL, nullptr},
      {"no heads", "-F 12", 1440, set16(26, 0), {}, EINVAL, nullptr},
      {"FAT32 with a 16-bit FAT size", "-F 32 -s 1", 4096, set16(22, 1), {}, EINVAL,
       "mountmsdosfs(): bad FAT32 filesystem\n"},
      {"256 KiB clusters", "-F 32 -S 4096 -s 1", 8192, set8(13, 64), {}, EINVAL, nullptr},
      {"unknown option", "-F 12", 1440, nullptr, {{"bogus", ""}}, EINVAL, "mount option <bogus> is unknown\n"},
      {"no-form of an option", "-F 12", 1440, nullptr, {{"noshortname", ""}}, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto img = mkfs(c.mkfs, c.kib);
    ASSERT_FALSE(img.empty());
    if (c.patch) c.patch(img);
    take_kout();
    struct mount *mp;
    EXPECT_EQ(mount_fat(img, c.opts, &mp, MF_READ_ONLY), c.error);
    std::string out = take_kout();
    if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
    if (mp != nullptr) unmount_fat(mp);
  }
}

TEST_F(Msdosfs, FloppyIsFat12WithItsClusterCount) {
  auto img = mkfs("-F 12", 1440);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_fat(img, {}, &mp, MF_READ_ONLY), 0);
  EXPECT_TRUE(FAT12(fat(mp)));
  EXPECT_EQ(fat(mp)->pm_maxcluster, 2848u);
  EXPECT_EQ(fat(mp)->pm_rootdirsize, 14u);
  // Without "win95" only short names are made.
  EXPECT_EQ(fat(mp)->pm_flags & (MSDOSFS_NOWIN95 | MSDOSFS_SHORTNAME), MSDOSFS_NOWIN95 | MSDOSFS_SHORTNAME);
  unmount_fat(mp);
}

TEST_F(Msdosfs, LongNamesFollowTheRootOfAFat12Volume) {
  auto short_only = mkfs("-F 12", 1440, {{"mcopy", "/etc/hostname", "::/README.TXT"}});
  auto empty = mkfs("-F 12", 1440);
  ASSERT_FALSE(short_only.empty());
  for (auto [img, want] : {std::pair{short_only, MSDOSFS_SHORTNAME}, std::pair{empty, MSDOSFS_LONGNAME}}) {
    struct mount *mp;
    ASSERT_EQ(mount_fat(img, {{"win95", ""}}, &mp, MF_READ_ONLY), 0);
    EXPECT_EQ(fat(mp)->pm_flags & (MSDOSFS_SHORTNAME | MSDOSFS_LONGNAME), u_int(want));
    unmount_fat(mp);
  }
}

TEST_F(Msdosfs, FsinfoHint) {
  auto base = with_fsinfo(mkfs("-F 32 -s 1", 4096));
  ASSERT_FALSE(base.empty());
  Layout l(base);
  struct mount *mp;
  auto img = base;
  put32(img.data() + l.fsinfo + 492, 0xffffffff);
  ASSERT_EQ(mount_fat(img, {}, &mp, MF_READ_ONLY), 0);
  EXPECT_NE(fat(mp)->pm_fsinfo, 0u);
  EXPECT_EQ(fat(mp)->pm_nxtfree, 2u);
  unmount_fat(mp);

  img = base;
  put32(img.data() + l.fsinfo + 492, max_cluster(base) + 1);
  take_kout();
  EXPECT_EQ(mount_fat(img, {}, &mp, MF_READ_ONLY), EINVAL);
  EXPECT_NE(take_kout().find("Next free cluster in FSInfo"), std::string::npos);

  // A damaged signature only turns FSInfo off.
  img = base;
  img[l.fsinfo] = 'X';
  ASSERT_EQ(mount_fat(img, {}, &mp, MF_READ_ONLY), 0);
  EXPECT_EQ(fat(mp)->pm_fsinfo, 0u);
  unmount_fat(mp);
}

TEST_F(Msdosfs, CleanBitWhileMountedForWriting) {
  struct Case {
    const char *mkfs;
    int kib;
    uint32_t width, bit;  // width 0: no clean bit (FAT12)
  } cases[] = {{"-F 12", 1440, 0, 0}, {"-F 16 -s 1", 8192, 2, 0x8000}, {"-F 32 -s 1", 4096, 4, 0x08000000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mkfs);
    auto img = mkfs(c.mkfs, c.kib);
    ASSERT_FALSE(img.empty());
    Layout l(img);
    uint32_t entry1 = c.width == 4 ? l.fat_start + 4 : l.fat_start + 2;
    auto read1 = [&](const std::vector<unsigned char> &b) {
      return c.width == 4 ? le32(b.data() + entry1) : le16(b.data() + entry1);
    };
    uint32_t before = c.width == 0 ? le32(img.data() + l.fat_start) : read1(img);
    if (c.width != 0) EXPECT_EQ(before & c.bit, c.bit);
    struct mount *mp;
    test_disk *d;
    ASSERT_EQ(mount_fat(img, {}, &mp, 0, &d), 0);
    if (c.width == 0)
      EXPECT_EQ(le32(d->data.data() + l.fat_start), before);
    else
      EXPECT_EQ(read1(d->data) & c.bit, 0u);
    auto after = unmount_bytes(mp, d);
    if (c.width == 0)
      EXPECT_EQ(le32(after.data() + l.fat_start), before);
    else
      EXPECT_EQ(read1(after), before);
  }
}

}  // namespace
