// FAT volumes written by mkfs.fat and mtools, mounted from a test disk:
// the boot-sector checks and mount options, names and entries, cluster
// allocation and file I/O, and what fsck.fat and mtools make of the bytes
// the kernel wrote.

#include <gtest/gtest.h>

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

}  // namespace
