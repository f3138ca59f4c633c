#pragma once
// UFS volumes of makefs images mounted from test disks, for the tests of
// the file system.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iso_fixture.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs_image.h"

extern "C" void syncer_wheel_init(void *);
extern struct mtx sync_mtx;


class UfsMount : public IsoMount {
 protected:
  void SetUp() override {
    if (!ufstest::have_makefs()) GTEST_SKIP() << "makefs is not installed";
    IsoMount::SetUp();
    // Delayed writes of read-write mounts go on the syncer's wheel.
    if (!mtx_initialized(&sync_mtx)) syncer_wheel_init(nullptr);
    // Registered as the module's load does it, which sets up what the file
    // system keeps beyond its mounts.
    if (vfs_byname("ufs") == nullptr) ASSERT_EQ(vfs_register(&ufs_vfsconf), 0);
  }
  int mount_ufs(const std::vector<uint8_t> &image, struct mount **mpp, uint32_t mflags = MF_READ_ONLY,
                const Options &opts = {}, test_disk **dp = nullptr) {
    static int unit;
    std::string name = "md" + std::to_string(200 + unit++);
    test_disk *d = disk(image, name.c_str());
    if (dp != nullptr) *dp = d;
    return mount(opts, mpp, mflags, name.c_str(), &ufs_vfsconf);
  }
  void unmount_ufs(struct mount *mp) {
    struct thread *td = curthread;
    EXPECT_EQ(vfs_busy(mp, 0, nullptr, td), 0);
    EXPECT_EQ(VFS_UNMOUNT(mp, 0, td), 0) << take_kout();
    vfs_mount_destroy(mp, td);
    run_all();
  }
};

// The primary superblock of a makefs image.
inline struct fs *superblock(std::vector<uint8_t> &img) {
  return reinterpret_cast<struct fs *>(img.data() + SBLOCK_UFS1);
}

// Writes the bytes at an offset of a locked file; the write's error.
inline int write_at(struct vnode *vp, int64_t off, const std::string &data, int ioflag = 0) {
  struct iovec iov = {const_cast<char *>(data.data()), uint32_t(data.size())};
  struct uio uio = {&iov, 1, off, int32_t(data.size()), SEG_SYS, DIR_WRITE, curthread};
  int error = VOP_WRITE(vp, &uio, ioflag, curthread->td_ucred);
  if (error == 0) EXPECT_EQ(uio.remaining, 0);
  return error;
}
