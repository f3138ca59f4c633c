#pragma once
// Mounted ISO 9660 images: the storage framework's threads (geom_fixture.h)
// with the "DEV" and "VFS" classes, the vnode tables, the buffer cache and
// a devfs mount, so that an image on a test disk named like md0 is mounted
// through its device node the way the root is.

#include <string>
#include <utility>
#include <vector>

#include "geom_fixture.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"

struct cd9660_volume;

class IsoMount : public GeomTest {
 protected:
  using Options = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override;
  void TearDown() override;

  // A test disk of 512-byte sectors holding an image, with its device node.
  test_disk *disk(const std::vector<uint8_t> &image, const char *name = "md0");
  // Mounts "cd9660" from /dev/<name> with the options (name, value; an
  // empty value is a flag); 0 or the mount's error. Read-only unless
  // mflags says otherwise; another file-system type when vfc names one.
  int mount(const Options &opts, struct mount **mpp, uint32_t mflags = MF_READ_ONLY,
            const char *name = "md0", struct vfsconf *vfc = nullptr);
  // The same with the options that set the CD9660_* bits of `flags`, on a
  // new disk holding the image; the disk is left in *dp when asked.
  int mount_image(const std::vector<uint8_t> &image, int flags, struct mount **mpp,
                  const Options &more = {}, test_disk **dp = nullptr);
  static Options flag_options(int flags);
  void unmount(struct mount *mp);
  // The device vnode of a disk with its buffers routed to the disk, as a
  // mount has it, for code that reads a volume record built by hand.
  struct vnode *open_device(const char *name, struct g_consumer **cpp);
  void close_device(struct vnode *vp, struct g_consumer *cp);
  static cd9660_volume *volume(struct mount *mp) { return static_cast<cd9660_volume *>(mp->mnt_data); }

  // One component looked up in a directory (locked by the caller); the
  // result comes back locked, or null with the error.
  struct vnode *lookup(struct vnode *dvp, const std::string &name, int *error = nullptr,
                       uint32_t op = LOOKUP, uint32_t flags = 0);
  // A path below a mount's root, component by component; null on error.
  struct vnode *walk(struct mount *mp, const std::string &path, int *error = nullptr);
  // Names of a directory listing read in chunks of `room` bytes.
  std::vector<std::string> list(struct vnode *dvp, int room = 4096, int *error = nullptr);
  // The whole contents of a file.
  std::string read_all(struct vnode *vp, int chunk = 3000);

  static struct mount *devmp;     // the devfs mount, for the whole binary
  static struct vnode *devroot;   // its root, referenced

 private:
  struct filedesc *saved_fd_ = nullptr;  // process 0's own table
};

// The sectors (2048 bytes) a disk's log shows read.
std::vector<int64_t> sectors_read(const test_disk *d);
