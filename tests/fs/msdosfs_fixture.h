#pragma once
// FAT volumes for tests: images made by mkfs.fat and filled with mtools
// (installed by scripts/setup), mounted as "msdosfs" from a test disk's
// device node on the ISO 9660 tests' fixture, and handed back to mtools and
// fsck.fat after unmount.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fat_image.h"
#include "fs/msdosfs/denode.h"
#include "iso_fixture.h"

namespace fattest {

bool have_tools();  // mkfs.fat, mcopy and fsck.fat
// An image of kib KiB made by mkfs.fat with the options, then filled by
// running each mtools command with "-i <image>" after its name (for
// example {"mmd", "::/a"}); empty when a tool fails.
std::vector<uint8_t> mkfs(const std::string &options, int kib,
                          const std::vector<std::vector<std::string>> &fill = {});
// Runs a command with the image in a temporary file as its last argument
// (fsck.fat) or after "-i" (mtools); its exit status and standard output.
// FAT32 images get the FSInfo signature mkfs.fat leaves out (the mount
// wants all four).
std::pair<int, std::string> run_on(const std::vector<uint8_t> &image, const std::string &cmd, bool mtools);

// The layout an image's boot sector gives, in bytes.
struct Layout {
  uint32_t sector, cluster, fat_start, fat_size, fats, root_start, root_bytes, data_start, root_cluster, fsinfo;
  explicit Layout(const std::vector<uint8_t> &img);
  uint32_t cluster_offset(uint32_t cn) const { return data_start + (cn - 2) * cluster; }
};

}  // namespace fattest

class FatMount : public IsoMount {
 protected:
  void SetUp() override;
  // Mounts "msdosfs" from a new disk holding the image, read-write unless
  // mflags says otherwise; the disk is left in *dp when asked.
  int mount_fat(const std::vector<uint8_t> &image, const Options &opts, struct mount **mpp, uint32_t mflags = 0,
                test_disk **dp = nullptr);
  // As the unmount call does it: the mount's sync first.
  void unmount_fat(struct mount *mp, int flags = 0);
  static msdosfs_volume *fat(struct mount *mp) { return VFSTOMSDOSFS(mp); }

  // Name operations in a locked directory; results come back locked.
  struct vnode *make(struct vnode *dvp, const std::string &name, enum vtype type, int *error, uint16_t mode);
  struct vnode *create(struct vnode *dvp, const std::string &name, int *error = nullptr, uint16_t mode = 0644) {
    return make(dvp, name, VREG, error, mode);
  }
  struct vnode *mkdir(struct vnode *dvp, const std::string &name, int *error = nullptr) {
    return make(dvp, name, VDIR, error, 0755);
  }
  int remove(struct vnode *dvp, const std::string &name, bool dir = false);
  // Renames between two locked directories; both stay locked.
  int rename(struct vnode *fdvp, const std::string &from, struct vnode *tdvp, const std::string &to);
  // Writes at an offset; the residual is left in *resid when asked.
  int write(struct vnode *vp, int64_t off, const std::string &data, int ioflag = 0, int *resid = nullptr);
  std::string read_at(struct vnode *vp, int64_t off, int len);
  uint64_t size_of(struct vnode *vp);
};
