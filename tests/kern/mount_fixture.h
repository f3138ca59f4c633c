#pragma once
// Mounting real records over the test file system: a file-system type of
// the test ("standfs") whose mount, sync and unmount operations the test
// steers, directories of the test file system to mount on, found by path
// through the mount code's lookup, and a process with a descriptor table
// whose directories the mount code moves.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testfs/testfs.h"
#include "vfs_fixture.h"

class MountFixture : public VfsFsTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // A new directory of the test file system, reachable as `path`.
  struct vnode *dir(const std::string &path, uint32_t uid = 0);
  // The mount on `path` through kernel_vmount with extra string options
  // (name, value; a null value passes no value).
  int vmount(const char *path, std::vector<std::pair<const char *, const char *>> opts = {},
             uint32_t flags = 0, const char *type = "standfs");
  struct mount *mounted_on(struct vnode *vp) const { return vp->v_mountedhere; }
  // The root vnode of a standfs mount (no reference taken).
  static struct vnode *root_of(struct mount *mp);
  // Unmounts every standfs mount left, newest first.
  void unmount_all();

  // What standfs does: errors of successive mount calls (0 mounts), the
  // flags each mount call saw, the sync and unmount errors.
  std::vector<int> mount_errors;
  std::vector<uint32_t> flags_seen;
  int sync_error = 0;
  int unmount_error = 0;
  int unmount_calls = 0;
  std::function<void()> during_mount;  // run once by the next mount call

  std::map<std::string, struct vnode *> paths;
  static MountFixture *current;
  static struct vfsconf standfs_conf;
};
