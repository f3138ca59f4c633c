#pragma once
// A file system in memory for the tests of the vnode layer and of the
// file-system code built on it: directories and files as nodes, vnodes
// found through the vnode hash, counters of the life-cycle operations, and
// errors injected per operation. A file holds at most 64 MiB: writes and
// truncations past that fail with EFBIG.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sys/mount.h"
#include "sys/vnode.h"

struct testfs_node {
  uint32_t ino = 0;
  enum vtype type = VNON;
  uint16_t mode = 0644;
  uint32_t uid = 0, gid = 0;
  int16_t nlink = 1;
  std::vector<char> data;
  uint32_t parent = 0;
  int32_t rdev = 0;
  uint32_t flags = 0, gen = 7;
  uint64_t size_override = 0;  // reported size instead of the data's
  struct utimespec atime = {}, mtime = {}, birthtime = {};
  uint32_t setattr_vaflags = 0;  // attribute flags of the last change
  int open_error = 0, open_dupfd = -1;  // what opens answer, the descriptor they name
  // Operations and data an open installs in the file it is made for, as a
  // device's open does.
  const struct fileops *open_fops = nullptr;
  void *open_object = nullptr;
  std::map<std::string, std::string> attrs;  // extended attributes: "namespace:name" → value
  std::map<std::string, uint32_t> children;  // directories
  struct vnode *vp = nullptr;                // the vnode while one exists
  struct lockf *lockf = nullptr;             // the file's record locks
};

struct testfs {
  struct mount mnt = {};
  std::map<uint32_t, testfs_node> nodes;
  uint32_t next_ino = 2;

  // Life-cycle counters, and the lock state the inactive operation saw.
  int inactive_calls = 0;
  int reclaim_calls = 0;
  int close_calls = 0;
  int inactive_lock_state = -1;
  int lookups = 0;  // directory searches (name-cache misses)
  int last_ioflag = 0;           // I/O flags of the last read or write
  std::vector<int> write_sizes;  // bytes asked of each write
  bool has_deleteextattr = false;  // the delete operation works (else EOPNOTSUPP)
  bool check_fsize = false;  // writes past the writer's file-size limit fail with EFBIG

  // Error returned by an operation instead of doing it (by descriptor).
  std::map<const struct vnodeop_desc *, int> fail;
  // What the statistics operation reports, and its calls.
  uint64_t blocks = 1000;
  int64_t bavail = 900;
  int statfs_error = 0;
  int statfs_calls = 0;
  int sync_calls = 0;  // syncs other than the suspend request
  // Error of the sync operation's suspend request.
  int suspend_error = 0;
  // Run between the hash miss and the hash insertion of a new vnode.
  std::function<void()> before_insert;
};

// Once per test binary, on a thread fixture: the lock pool, the vnode
// tables sized for a small machine, the vnode hash and the sysctl tree.
void testfs_kernel_init();
// The path-lookup zone and the name cache, once (after the vnode tables).
void testfs_cache_init();

// A mount of a new test file system, on the mount list, with a root
// directory (node 1). testfs_destroy reclaims its vnodes and frees it.
testfs *testfs_create();
void testfs_destroy(testfs *fs);
testfs *testfs_of(struct mount *mp);

// A new node in a directory; its number.
uint32_t testfs_mknode(testfs *fs, uint32_t dir, const char *name, enum vtype type);

// The vnode of a node, referenced and locked as flags ask (0: unlocked).
int testfs_vget(testfs *fs, uint32_t ino, int flags, struct vnode **vpp);

extern const struct vop_vector testfs_vnodeops;

// Zone hooks (zone_hooks.cc): zone items come from the host heap; live
// items of a zone by its name.
namespace zones {
long live(const char *name);
// While set, new zones are the kernel's own (for subsystems, such as the
// packet buffers and sockets, that size their zones).
void make_real(bool on);
}
