#pragma once
// Kernel threads forked from process 0 (tests/support/kernel_threads.h)
// with what the mount layer needs: its static locks, a file-system type
// whose operations the test can steer, credentials, and mounts made the way
// the mount code makes them.

#include <string>

#include "support/kernel_threads.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/vnode.h"

class VfsTest : public KernelThreads {
 public:
  void SetUp() override;
  void TearDown() override;

  // A record from vfs_mount_alloc on `path`, no longer busy.
  struct mount *new_mount(const char *path = "/mnt");
  // Unlinks it from mountlist when there and destroys it.
  void destroy_mount(struct mount *mp);
  // Puts it on mountlist.
  void publish(struct mount *mp);

  struct ucred user_cred = {};  // an unprivileged user, 1000
  struct vfsops ops = {};
  struct vfsconf conf = {};
  int statfs_calls = 0;
  int statfs_error = 0;
  int sysctl_op = -1;  // what the type's sysctl operation last saw
  struct mount *sysctl_mount = nullptr;
  std::string sysctl_data;
  static VfsTest *current;

 private:
  struct ucred *saved_td_cred_ = nullptr, *saved_p_cred_ = nullptr;
};

// With the vnode tables and the test file system (tests/kern/testfs).
struct testfs;
class VfsFsTest : public VfsTest {
 public:
  void SetUp() override;
  void TearDown() override;
  // A vnode of a new node in the root directory, referenced and unlocked.
  struct vnode *file(enum vtype type = VREG);
  testfs *fs = nullptr;
};
