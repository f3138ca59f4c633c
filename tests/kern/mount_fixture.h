#pragma once
// Mounting real records over the test file system: file-system types of the
// test ("standfs" and stand-ins registered under other names) whose mount,
// sync and unmount operations the test steers, each mount a root directory
// that can hold a "dev" directory and symbolic links; directories of the
// test file system to mount on, found by path lookup from the process's
// root; and the process's directories, which the mount code moves.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "namei_fixture.h"

class MountFixture : public NameiTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // A new directory of the test file system at `path` ("/a/b"; the parent
  // must exist), owned by `uid`.
  struct vnode *dir(const std::string &path, uint32_t uid = 0);
  // The mount on `path` through kernel_mount with extra options (name,
  // value; a null value passes no value).
  int vmount(const char *path, std::vector<std::pair<const char *, const char *>> opts = {},
             uint32_t flags = 0, const char *type = "standfs");
  struct mount *mounted_on(struct vnode *vp) const { return vp->v_mountedhere; }
  // The root vnode of a stand-in mount (no reference taken).
  static struct vnode *root_of(struct mount *mp);
  // A stand-in type under another name, registered once; mounts of it
  // have a "dev" directory when `with_dev` is set.
  struct vfsconf *stand_in(const char *name, bool with_dev = false);
  // Unmounts every stand-in mount left, newest first.
  void unmount_all();

  // What the stand-ins do: errors of successive mount calls (0 mounts),
  // the types and flags each mount call saw, the sync and unmount errors.
  std::vector<int> mount_errors;
  std::vector<uint32_t> flags_seen;
  std::vector<std::string> types_seen;
  int sync_error = 0;
  int unmount_error = 0;
  int unmount_calls = 0;
  std::function<void()> during_mount;  // run once by the next mount call
  // Root candidates: with judge_from, a mount whose "from" option is not
  // listed in `accept` as "type:from" fails with ENXIO.
  bool judge_from = false;
  std::vector<std::string> accept;
  std::vector<std::string> froms_seen;

  static MountFixture *current;
  static struct vfsconf standfs_conf;
};
