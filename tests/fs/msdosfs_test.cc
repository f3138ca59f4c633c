// FAT volumes written by mkfs.fat and mtools, mounted from a test disk:
// the boot-sector checks and mount options, names and entries, cluster
// allocation and file I/O, and what fsck.fat and mtools make of the bytes
// the kernel wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "msdosfs_fixture.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/iconv.h"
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

// A node torn down while it still has users is reported by both steps, each
// label on a line of its own, when the report is on; by neither when off.
TEST_F(Msdosfs, TeardownOfAnActiveNodeIsReported) {
  auto img = mkfs("-F 12", 1440, {});
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0) << take_kout();
  struct vnode *rvp = root(mp);
  const int saved = prtactive;
  for (int on : {0, 1}) {
    int error;
    struct vnode *vp = create(rvp, "active" + std::to_string(on), &error);
    ASSERT_NE(vp, nullptr) << error;
    prtactive = on;
    take_kout();
    vgone(vp);  // as a revoke does: the caller's reference stays
    std::string out = take_kout();
    prtactive = saved;
    for (const char *label : {"msdosfs_inactive(): pushing active\n", "msdosfs_reclaim(): pushing active\n"})
      EXPECT_EQ(out.find(label) != std::string::npos, on == 1) << label << "\n" << out;
    vput(vp);
  }
  vput(rvp);
  unmount_bytes(mp, d);
}

// ---- the boot sector and the mount options ------------------------------------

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
  auto base = mkfs("-F 32 -s 1", 4096);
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

// ---- names and entries ---------------------------------------------------------

// The 32-byte entries of a run of directory bytes.
struct RawDir {
  const uint8_t *p;
  size_t n;
  const uint8_t *entry(size_t i) const { return p + 32 * i; }
  // Index of the short entry with this 11-byte name, or -1.
  int find(const char *name11) const {
    for (size_t i = 0; i < n && entry(i)[0] != 0; i++)
      if (memcmp(entry(i), name11, 11) == 0 && entry(i)[11] != 0x0f) return int(i);
    return -1;
  }
  int slots_before(int i) const {
    int k = 0;
    while (i - 1 - k >= 0 && entry(size_t(i - 1 - k))[11] == 0x0f && entry(size_t(i - 1 - k))[0] != 0xe5) k++;
    return k;
  }
};

TEST_F(Msdosfs, ShortNamesAndLongNameSlots) {
  auto img = mkfs("-F 16 -s 1", 8192);
  ASSERT_FALSE(img.empty());
  Layout l(img);
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0);
  struct vnode *rvp = root(mp);
  const struct {
    const char *name;
    const char *short11;
    int slots;
  } cases[] = {
      {"long_name.txt", "LONG_N~1TXT", 1},  // 13 characters: one slot
      {"long_names.txt", "LONG_N~2TXT", 2},
      {"a+b.txt", "A_B~1   TXT", 1},         // '+' is for long names only
      {"readme.txt", "README  TXT", 1},        // only the case differs
      {"README2.TXT", "README2 TXT", 0},       // already a short name
      {".profile", "PROFIL~1   ", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int error;
    struct vnode *vp = create(rvp, c.name, &error);
    ASSERT_NE(vp, nullptr) << error;
    vput(vp);
    RawDir dir{d->data.data() + l.root_start, l.root_bytes / 32};
    int at = dir.find(c.short11);
    ASSERT_GE(at, 0);
    EXPECT_EQ(dir.slots_before(at), c.slots);
    // Found again by its long name, listed under it.
    vp = lookup(rvp, c.name, &error);
    ASSERT_NE(vp, nullptr) << error;
    vput(vp);
  }
  auto names = list(rvp);
  for (const auto &c : cases) EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end()) << c.name;
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  for (const char *bad : {"quo\"te", "co:lon"}) {
    int error;
    EXPECT_EQ(create(rvp, bad, &error), nullptr);
    EXPECT_EQ(error, EINVAL) << bad;
  }
  vput(rvp);
  auto bytes = unmount_bytes(mp, d);
  EXPECT_EQ(run_on(bytes, "fsck.fat -n", false).first, 0);
  auto listing = run_on(bytes, "mdir -b ::/", true).second;
  for (const auto &c : cases) EXPECT_NE(listing.find(c.name), std::string::npos) << listing;
}

TEST_F(Msdosfs, DirectoriesGrowAndSlotsGoAcrossClusters) {
  auto img = mkfs("-F 16 -s 1", 8192);  // 512-byte clusters: 16 entries
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0);
  struct vnode *rvp = root(mp);
  int error;
  struct vnode *dir = mkdir(rvp, "grow", &error);
  ASSERT_NE(dir, nullptr) << error;
  EXPECT_EQ(size_of(dir), 512u);
  // "." and ".." and 13 files leave one free entry in the first cluster.
  for (int i = 0; i < 13; i++) {
    struct vnode *vp = create(dir, "F" + std::to_string(i), &error);
    ASSERT_NE(vp, nullptr) << error;
    vput(vp);
  }
  EXPECT_EQ(size_of(dir), 512u);
  // Two slots and the entry: the first slot is the last entry of cluster 0.
  const std::string name = "a long name here.txt";
  struct vnode *vp = create(dir, name, &error);
  ASSERT_NE(vp, nullptr) << error;
  vput(vp);
  EXPECT_EQ(size_of(dir), 1024u);
  msdosfs_node *dep = VTODE(dir);
  int64_t bn0, bn1;
  ASSERT_EQ(pcbmap(dep, 0, &bn0, nullptr, nullptr), 0);
  ASSERT_EQ(pcbmap(dep, 1, &bn1, nullptr, nullptr), 0);
  const uint8_t *c0 = d->data.data() + bn0 * 512, *c1 = d->data.data() + bn1 * 512;
  EXPECT_EQ(c0[15 * 32 + 11], 0x0f);
  EXPECT_EQ(c1[0 * 32 + 11], 0x0f);
  EXPECT_EQ(c1[1 * 32 + 11], 0x20);
  vp = lookup(dir, name);
  ASSERT_NE(vp, nullptr);
  vput(vp);
  EXPECT_EQ(remove(dir, name), 0);
  EXPECT_EQ(c0[15 * 32], 0xe5);
  EXPECT_EQ(c1[0], 0xe5);
  EXPECT_EQ(c1[32], 0xe5);
  vput(dir);
  vput(rvp);
  auto bytes = unmount_bytes(mp, d);
  auto [rc, out] = run_on(bytes, "fsck.fat -n", false);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(run_on(bytes, "mdir -b ::/grow", true).second.find("F12"), std::string::npos);
}

// ---- the FAT and allocation -------------------------------------------------------

TEST_F(Msdosfs, FatEntriesKeepTheirNeighbours) {
  auto img12 = mkfs("-F 12", 1440);
  auto img32 = mkfs("-F 32 -s 1", 4096);
  ASSERT_FALSE(img12.empty());
  ASSERT_FALSE(img32.empty());
  Layout l32(img32);
  put32(img32.data() + l32.fat_start + 4 * 100, 0xa0000000);  // free, top bits set
  struct mount *mp;
  test_disk *d;

  ASSERT_EQ(mount_fat(img12, {}, &mp, 0, &d), 0);
  msdosfs_volume *pmp = fat(mp);
  for (uint32_t cn : {100u, 101u, 102u}) ASSERT_EQ(fatentry(FAT_SET, pmp, cn, nullptr, 0xabc - (cn - 100)), 0);
  ASSERT_EQ(fatentry(FAT_SET, pmp, 101, nullptr, 0x123), 0);  // odd: the high 12 bits of its word
  for (auto [cn, want] : {std::pair{100u, 0xabcu}, {101u, 0x123u}, {102u, 0xabau}}) {
    uint32_t v;
    ASSERT_EQ(fatentry(FAT_GET, pmp, cn, &v, 0), 0);
    EXPECT_EQ(v, want) << cn;
  }
  for (uint32_t cn : {100u, 101u, 102u}) ASSERT_EQ(fatentry(FAT_SET, pmp, cn, nullptr, 0), 0);
  EXPECT_EQ(fatentry(FAT_GET, pmp, 1, nullptr, 0), EINVAL);
  EXPECT_EQ(fatentry(FAT_GET, pmp, pmp->pm_maxcluster + 1, nullptr, 0), EINVAL);
  unmount_fat(mp);

  ASSERT_EQ(mount_fat(img32, {}, &mp, 0, &d), 0);
  EXPECT_TRUE(FAT32(fat(mp)));
  EXPECT_EQ(fatentry(FAT_SET, fat(mp), 100, nullptr, CLUST_EOFE), 0);
  auto bytes = unmount_bytes(mp, d);
  EXPECT_EQ(le32(bytes.data() + l32.fat_start + 400), 0xafffffffu);
}

TEST_F(Msdosfs, AllocationTakesTheLongestRunAndTheCallerAsksAgain) {
  auto img = mkfs("-F 16 -s 1", 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  ASSERT_EQ(mount_fat(img, {}, &mp, 0), 0);
  msdosfs_volume *pmp = fat(mp);
  uint32_t words = (pmp->pm_maxcluster + 32) / 32;
  for (uint32_t i = 0; i < words; i++) pmp->pm_inusemap[i] = ~0u;
  // Free runs: 3 at 100, 2 at 200, 1 at 300.
  pmp->pm_freeclustercount = 0;
  for (uint32_t cn : {100u, 101u, 102u, 200u, 201u, 300u}) {
    pmp->pm_inusemap[cn / 32] &= ~(1u << (cn % 32));
    pmp->pm_freeclustercount++;
  }
  EXPECT_EQ(chainlength(pmp, 100, 10), 3u);
  EXPECT_EQ(chainlength(pmp, 99, 10), 0u);
  EXPECT_EQ(chainlength(pmp, pmp->pm_maxcluster + 1, 10), 0u);
  uint32_t cn, got;
  ASSERT_EQ(clusteralloc(pmp, 0, 5, CLUST_EOFE, &cn, &got), 0);
  EXPECT_EQ(cn, 100u);
  EXPECT_EQ(got, 3u);
  ASSERT_EQ(clusteralloc(pmp, 0, 2, CLUST_EOFE, &cn, &got), 0);
  EXPECT_EQ(cn, 200u);
  EXPECT_EQ(got, 2u);
  // A preferred start with room is taken as it is.
  ASSERT_EQ(clusteralloc(pmp, 300, 1, CLUST_EOFE, &cn, &got), 0);
  EXPECT_EQ(cn, 300u);
  EXPECT_EQ(pmp->pm_freeclustercount, 0u);
  EXPECT_EQ(clusteralloc(pmp, 0, 1, CLUST_EOFE, &cn, &got), ENOSPC);
  // The runs are chains: 100 -> 101 -> 102 -> end.
  uint32_t v;
  ASSERT_EQ(fatentry(FAT_GET, pmp, 101, &v, 0), 0);
  EXPECT_EQ(v, 102u);
  ASSERT_EQ(fatentry(FAT_GET, pmp, 102, &v, 0), 0);
  EXPECT_TRUE(MSDOSFSEOF(v, pmp->pm_fatmask));
  ASSERT_EQ(freeclusterchain(pmp, 100), 0);
  EXPECT_EQ(pmp->pm_freeclustercount, 3u);
  unmount_fat(mp, MF_FORCE);
}

TEST_F(Msdosfs, MirroredFatsAndTheFsinfoHint) {
  struct Case {
    const char *what;
    const char *mkfs;
    int kib;
    uint16_t extflags;  // 0: leave it
    bool copy0, copy1;  // which copies change
  } cases[] = {
      {"FAT16, mirrored", "-F 16 -s 1", 8192, 0, true, true},
      {"FAT32, mirrored", "-F 32 -s 1", 4096, 0, true, true},
      {"FAT32, mirroring off, copy 1 active", "-F 32 -s 1", 4096, 0x81, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto img = mkfs(c.mkfs, c.kib);
    ASSERT_FALSE(img.empty());
    Layout l(img);
    if (c.extflags != 0) put16(img.data() + 40, c.extflags);
    struct mount *mp;
    test_disk *d;
    ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0);
    struct vnode *rvp = root(mp);
    struct vnode *vp = create(rvp, "data.bin");
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(write(vp, 0, std::string(5000, 'x')), 0);
    uint32_t first = VTODE(vp)->de_StartCluster;
    vput(vp);
    vput(rvp);
    auto bytes = unmount_bytes(mp, d);
    auto changed = [&](uint32_t copy) {
      uint32_t at = l.fat_start + copy * l.fat_size;
      return memcmp(bytes.data() + at, img.data() + at, l.fat_size) != 0;
    };
    EXPECT_EQ(changed(0), c.copy0);
    EXPECT_EQ(changed(1), c.copy1);
    if (l.fsinfo != 0) {
      // The hint names the first free cluster.
      uint32_t hint = le32(bytes.data() + l.fsinfo + 492);
      EXPECT_NE(hint, first);
      uint32_t fat_copy = l.fat_start + (c.extflags ? 1 : 0) * l.fat_size;
      EXPECT_EQ(le32(bytes.data() + fat_copy + 4 * hint) & 0x0fffffff, 0u);
      for (uint32_t cn = 2; cn < hint; cn++) EXPECT_NE(le32(bytes.data() + fat_copy + 4 * cn) & 0x0fffffff, 0u) << cn;
      EXPECT_EQ(le32(bytes.data() + l.fsinfo + 488), le32(img.data() + l.fsinfo + 488) - 10);
    }
    if (c.extflags == 0) EXPECT_EQ(run_on(bytes, "fsck.fat -n", false).first, 0);
  }
}

// ---- files ------------------------------------------------------------------------

TEST_F(Msdosfs, FilesGrowShrinkAndMap) {
  auto img = mkfs("-F 16 -s 1", 8192);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0);
  struct vnode *rvp = root(mp);
  struct vnode *vp = create(rvp, "sparse.bin");
  ASSERT_NE(vp, nullptr);
  msdosfs_node *dep = VTODE(vp);
  uint32_t count;
  EXPECT_EQ(pcbmap(dep, 0, nullptr, &count, nullptr), E2BIG);
  EXPECT_EQ(count, 0u);
  // A byte far past the end: zeroed clusters up to it.
  EXPECT_EQ(write(vp, 100000, "!"), 0);
  EXPECT_EQ(size_of(vp), 100001u);
  EXPECT_EQ(read_at(vp, 0, 100001), std::string(100000, '\0') + "!");
  // Writes whose end lies past what a signed 64-bit sum holds are too big,
  // not wrapped round; the file stays as it was.
  for (int64_t off : {INT64_MAX, INT64_MAX - 4095, int64_t(1) << 62, int64_t(1) << 32})
    EXPECT_EQ(write(vp, off, "!"), EFBIG) << off;
  EXPECT_EQ(size_of(vp), 100001u);
  uint32_t k = de_clcount(fat(mp), 100001);
  EXPECT_EQ(pcbmap(dep, k, nullptr, &count, nullptr), E2BIG);
  EXPECT_EQ(count, k);
  int64_t bn;
  EXPECT_EQ(pcbmap(dep, k - 1, &bn, nullptr, nullptr), 0);
  // Truncation gives the clusters back.
  uint32_t free_before = fat(mp)->pm_freeclustercount;
  struct vattr va;
  VATTR_NULL(&va);
  va.va_size = 10;
  EXPECT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(fat(mp)->pm_freeclustercount, free_before + k - 1);
  va.va_size = 0;
  EXPECT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(dep->de_StartCluster, 0u);
  EXPECT_EQ(fat(mp)->pm_freeclustercount, free_before + k);
  EXPECT_EQ(write(vp, 0, "regrown\n"), 0);
  // Mode 0444 is the read-only attribute.
  VATTR_NULL(&va);
  va.va_mode = 0444;
  EXPECT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), 0);
  EXPECT_TRUE(dep->de_Attributes & ATTR_READONLY);
  vput(vp);
  // The fixed root cannot be truncated.
  VATTR_NULL(&va);
  va.va_size = 0;
  EXPECT_EQ(VOP_SETATTR(rvp, &va, curthread->td_ucred, curthread), EISDIR);
  EXPECT_EQ(detrunc(VTODE(rvp), 0, 0, nullptr, curthread), EINVAL);
  vput(rvp);
  auto bytes = unmount_bytes(mp, d);
  auto [rc, out] = run_on(bytes, "fsck.fat -n", false);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(run_on(bytes, "mtype ::/sparse.bin", true).second, "regrown\n");
  EXPECT_NE(run_on(bytes, "mattrib ::/sparse.bin", true).second.find("R"), std::string::npos);
}

// A file whose size covers more clusters than its chain holds, as on an
// image with a broken chain: a read past the chain fails with the mapping's
// error, and nothing panics.
TEST_F(Msdosfs, AReadPastABrokenChainFails) {
  auto img = mkfs("-F 16 -s 1", 8192);  // 512-byte clusters
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, {}, &mp, 0, &d), 0);
  struct vnode *rvp = root(mp);
  struct vnode *vp = create(rvp, "chain.bin");
  ASSERT_NE(vp, nullptr);
  ASSERT_EQ(write(vp, 0, std::string(3 * 512, 'c')), 0);
  uint32_t start = VTODE(vp)->de_StartCluster;
  vput(vp);
  vput(rvp);
  auto bytes = unmount_bytes(mp, d);
  Layout l(bytes);
  for (uint32_t f = 0; f < l.fats; f++) put16(bytes.data() + l.fat_start + f * l.fat_size + 2 * start, 0xffff);

  ASSERT_EQ(mount_fat(bytes, {}, &mp, MF_READ_ONLY), 0);
  rvp = root(mp);
  vp = lookup(rvp, "chain.bin");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(size_of(vp), 3u * 512);
  EXPECT_EQ(read_at(vp, 0, 512), std::string(512, 'c'));
  EXPECT_EQ(read_at(vp, 512, 512), "<error>");
  vput(vp);
  vput(rvp);
  unmount_fat(mp);
}

TEST_F(Msdosfs, AFullVolumeKeepsWhatWasWritten) {
  auto img = mkfs("-F 12", 1440);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0);
  uint32_t room = fat(mp)->pm_freeclustercount * fat(mp)->pm_bpcluster;
  struct vnode *rvp = root(mp);
  struct vnode *vp = create(rvp, "big");
  ASSERT_NE(vp, nullptr);
  std::string data(room + 4096, 'b');
  int resid;
  EXPECT_EQ(write(vp, 0, data, 0, &resid), 0);
  EXPECT_EQ(resid, 4096);
  EXPECT_EQ(size_of(vp), room);
  EXPECT_EQ(fat(mp)->pm_freeclustercount, 0u);
  // All or nothing: nothing.
  struct vnode *vp2 = create(rvp, "more");
  ASSERT_NE(vp2, nullptr);
  EXPECT_EQ(write(vp2, 0, "x", IOF_UNIT), ENOSPC);
  EXPECT_EQ(size_of(vp2), 0u);
  vput(vp2);
  vput(vp);
  vput(rvp);
  auto bytes = unmount_bytes(mp, d);
  EXPECT_EQ(run_on(bytes, "fsck.fat -n", false).first, 0);
}

// A disk that starts refusing every request under a mounted volume: a sync
// writes each dirty buffer once and reports the failure, the buffers stay
// dirty while the volume is mounted, and the unmount leaves nothing on the
// device vnode for a later mount or the syncer to write again.
TEST_F(Msdosfs, ADiskThatRefusesWritesIsNotWrittenForEver) {
  auto img = mkfs("-F 12", 1440);  // FAT12: no clean bit for the unmount to write
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0);
  struct vnode *devvp = fat(mp)->pm_devvp;
  vref(devvp);
  struct vnode *rvp = root(mp);
  struct vnode *vp = create(rvp, "grown");
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(write(vp, 0, std::string(3000, 'g')), 0);  // new clusters: FAT blocks dirty
  vput(vp);
  vput(rvp);
  ASSERT_GT(devvp->v_bufobj.bo_dirty.bv_cnt, 0);
  d->fail = EIO;
  d->log.clear();
  // The most writes any one block got since the last call.
  auto most_writes = [&] {
    std::map<long long, int> per_block;
    int most = 0;
    for (const std::string &line : d->log) {
      long long off, len;
      if (sscanf(line.c_str(), "W %lld %lld", &off, &len) == 2) most = std::max(most, ++per_block[off]);
    }
    d->log.clear();
    return most;
  };
  struct thread *td = curthread;
  ASSERT_EQ(vfs_busy(mp, 0, nullptr, td), 0);
  EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, td), EAGAIN);
  EXPECT_EQ(most_writes(), 1);
  EXPECT_GT(devvp->v_bufobj.bo_dirty.bv_cnt, 0) << "a refused write is kept for a later sync";
  EXPECT_NE(take_kout().find("fsync: giving up on dirty"), std::string::npos);
  EXPECT_EQ(VFS_UNMOUNT(mp, 0, td), 0) << take_kout();
  vfs_mount_destroy(mp, td);
  run_all();
  EXPECT_LE(most_writes(), 2);  // the unmount's flush and the device's close
  EXPECT_EQ(devvp->v_bufobj.bo_dirty.bv_cnt, 0);
  EXPECT_EQ(devvp->v_bufobj.bo_clean.bv_cnt, 0);
  vrele(devvp);
}

// ---- rename --------------------------------------------------------------------------

// The root holds no "." or ".." entries; both name the root, which the
// caller holds locked (a file system mounted on a directory is asked for
// its root's ".." by a walk that does not leave it, such as an NFS
// server's).
TEST_F(Msdosfs, TheRootsDotAndDotDotAreTheRoot) {
  for (const char *kind : {"-F 16 -s 1", "-F 32 -s 1"}) {
    SCOPED_TRACE(kind);
    auto img = mkfs(kind, 4096);
    ASSERT_FALSE(img.empty());
    struct mount *mp;
    ASSERT_EQ(mount_fat(img, kWin95, &mp), 0);
    struct vnode *rvp = root(mp);
    struct vnode *sub = mkdir(rvp, "sub");
    ASSERT_NE(sub, nullptr);
    vput(sub);
    for (const char *name : {".", "..", "..", "."}) {
      SCOPED_TRACE(name);
      int error = -1;
      struct vnode *vp = lookup(rvp, name, &error);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(vp, rvp);
      if (vp != nullptr) vrele(vp);
    }
    // Below the root, ".." is the root again.
    sub = lookup(rvp, "sub");
    ASSERT_NE(sub, nullptr);
    vput(rvp);
    struct vnode *up = lookup(sub, "..");
    EXPECT_EQ(up, rvp);
    vput(sub);
    if (up != nullptr) vput(up);
    unmount_fat(mp);
  }
}

TEST_F(Msdosfs, RenameMovesEntriesAndDotDot) {
  auto img = mkfs("-F 32 -s 1", 4096);
  ASSERT_FALSE(img.empty());
  struct mount *mp;
  test_disk *d;
  ASSERT_EQ(mount_fat(img, kWin95, &mp, 0, &d), 0);
  struct vnode *rvp = root(mp);
  struct vnode *a = mkdir(rvp, "a");
  ASSERT_NE(a, nullptr);
  struct vnode *b = mkdir(a, "b");
  ASSERT_NE(b, nullptr);
  vput(b);
  struct vnode *full = mkdir(rvp, "full");
  ASSERT_NE(full, nullptr);
  vput(create(full, "inside"));
  vput(full);
  struct vnode *f = create(a, "file.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(write(f, 0, "moved\n"), 0);
  vput(f);
  // Into its own subdirectory (only the two directories stay locked).
  b = lookup(a, "b");
  ASSERT_NE(b, nullptr);
  vput(a);
  EXPECT_EQ(rename(rvp, "a", b, "into"), EINVAL);
  vput(b);

  a = lookup(rvp, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rename(a, "b", rvp, "full"), ENOTEMPTY);  // over a non-empty directory
  EXPECT_EQ(rename(a, "file.txt", rvp, "Renamed File.txt"), 0);
  int error;
  EXPECT_EQ(lookup(a, "file.txt", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  struct vnode *moved = lookup(rvp, "Renamed File.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(read_at(moved, 0, 100), "moved\n");
  vput(moved);
  // A directory moved to the root: its ".." names cluster 0.
  EXPECT_EQ(rename(a, "b", rvp, "b2"), 0);
  vput(a);
  struct vnode *b2 = lookup(rvp, "b2");
  ASSERT_NE(b2, nullptr);
  uint32_t b2cl = VTODE(b2)->de_StartCluster;
  vput(b2);
  vput(rvp);
  auto bytes = unmount_bytes(mp, d);
  Layout l(bytes);
  const uint8_t *dotdot = bytes.data() + l.cluster_offset(b2cl) + 32;
  EXPECT_EQ(memcmp(dotdot, "..         ", 11), 0);
  EXPECT_EQ(le16(dotdot + 26) | le16(dotdot + 20) << 16, 0);
  auto [rc, out] = run_on(bytes, "fsck.fat -n", false);
  EXPECT_EQ(rc, 0) << out;
  // (mtools takes a FAT32 volume this small for FAT16; fsck.fat checks the
  // ".." entries.)
}

// ---- the character conversion service ----------------------------------------

// A Latin-1 service: "UCS-2" is two bytes, high first; every other set is
// ISO 8859-1, so a DOS name keeps Latin-1 bytes where the built-in tables
// write code page 850.
namespace latin1 {

struct handle {
  std::string to, from;
};
int opens, closes;
std::vector<std::pair<std::string, std::string>> opened;

uint32_t fold(uint32_t c, int casetype) {
  bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7);
  bool lower = (c >= 'a' && c <= 'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7);
  if ((casetype & (KICONV_LOWER | KICONV_FROM_UPPER)) && upper) return c + 0x20;
  if ((casetype & KICONV_FROM_LOWER) && lower) return c - 0x20;
  return c;
}

int convchr_case(void *h, const char **in, size_t *inleft, char **out, size_t *outleft, int casetype) {
  auto *hd = static_cast<handle *>(h);
  bool from_ucs = hd->from == "UCS-2", to_ucs = hd->to == "UCS-2";
  if (*inleft < (from_ucs ? 2u : 1u)) return 0;
  const auto *p = reinterpret_cast<const uint8_t *>(*in);
  uint32_t c = from_ucs ? uint32_t(p[0] << 8 | p[1]) : p[0];
  size_t need = to_ucs ? 2 : 1;
  if (*outleft < need) return 0;
  *in += from_ucs ? 2 : 1;
  *inleft -= from_ucs ? 2 : 1;
  c = fold(c, casetype);
  if (!to_ucs && c > 0xff) return 0;  // no Latin-1 form
  if (to_ucs) *(*out)++ = char(c >> 8);
  *(*out)++ = char(c);
  *outleft -= need;
  return 0;
}
int convchr(void *h, const char **in, size_t *inleft, char **out, size_t *outleft) {
  return convchr_case(h, in, inleft, out, outleft, 0);
}
int open(const char *to, const char *from, void **h) {
  *h = new handle{to, from};
  opens++;
  opened.push_back({to, from});
  return 0;
}
int close(void *h) {
  delete static_cast<handle *>(h);
  closes++;
  return 0;
}
int conv(void *, const char **, size_t *, char **, size_t *) { return 0; }
int reserved() { return 0; }

struct iconv_functions table = {open, close, conv, reserved, convchr, convchr_case};

}  // namespace latin1

TEST_F(Msdosfs, KiconvConvertsThroughTheService) {
  auto img = mkfs("-F 16 -s 1", 8192);
  ASSERT_FALSE(img.empty());
  Layout l(img);
  std::vector<std::pair<std::string, std::string>> opts = {
      {"win95", ""}, {"longname", ""}, {"kiconv", ""},
      {"cs_win", "UCS-2"}, {"cs_dos", "ISO-8859-1"}, {"cs_local", "ISO-8859-1"}};
  const std::string name = "caf\xe9.txt";  // Latin-1
  struct Case {
    bool service;
    uint8_t short_e;  // the short name's fourth byte
  } cases[] = {{true, 0xc9}, {false, 0x90}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.service ? "service installed" : "no service");
    latin1::opens = latin1::closes = 0;
    latin1::opened.clear();
    msdosfs_iconv = c.service ? &latin1::table : nullptr;
    struct mount *mp;
    test_disk *d;
    ASSERT_EQ(mount_fat(img, opts, &mp, 0, &d), 0) << take_kout();
    EXPECT_EQ(latin1::opens, c.service ? 4 : 0);
    if (c.service) {
      std::vector<std::pair<std::string, std::string>> want = {{"UCS-2", "ISO-8859-1"},
                                                                {"ISO-8859-1", "UCS-2"},
                                                                {"ISO-8859-1", "ISO-8859-1"},
                                                                {"ISO-8859-1", "ISO-8859-1"}};
      EXPECT_EQ(latin1::opened, want);
    }
    struct vnode *rvp = root(mp);
    int error;
    struct vnode *vp = create(rvp, name, &error);
    ASSERT_NE(vp, nullptr) << error;
    vput(vp);
    RawDir dir{d->data.data() + l.root_start, l.root_bytes / 32};
    char short11[12] = "CAF?    TXT";
    short11[3] = char(c.short_e);
    int at = dir.find(short11);
    ASSERT_GE(at, 0);
    ASSERT_EQ(dir.slots_before(at), 1);
    EXPECT_EQ(le16(dir.entry(size_t(at - 1)) + 7), 0x00e9);  // the fourth character: UCS-2 of 0xe9
    // Found and listed under the long name, in either case.
    vp = lookup(rvp, "CAF\xc9.TXT", &error);
    ASSERT_NE(vp, nullptr) << error;
    vput(vp);
    auto names = list(rvp);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    vput(rvp);
    unmount_fat(mp);
    EXPECT_EQ(latin1::closes, c.service ? 4 : 0);
  }
  msdosfs_iconv = nullptr;
}

}  // namespace
