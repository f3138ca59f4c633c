#pragma once
// A process with a descriptor table whose current and root directories are
// the root of a test file system (tests/kern/testfs), with the lookup zone
// and the name cache set up, and helpers that build trees in it.

#include <map>
#include <string>

#include "sys/filedesc.h"
#include "sys/namei.h"
#include "testfs/testfs.h"
#include "vfs_fixture.h"

class NameiTest : public VfsFsTest {
 public:
  void SetUp() override;
  void TearDown() override;

  struct thread *td() { return &main_.td; }
  struct filedesc *fdp() { return main_.p.p_fd; }
  // Nodes by path from the root ("a/b"); parents must exist.
  uint32_t mkdir(const std::string &path, testfs *in = nullptr);
  uint32_t mkfile(const std::string &path, const std::string &data = "", testfs *in = nullptr);
  uint32_t mklink(const std::string &path, const std::string &target, testfs *in = nullptr);
  uint32_t ino(const std::string &path, testfs *in = nullptr);
  // The vnode of a node, referenced, unlocked.
  struct vnode *vnode(uint32_t ino, testfs *in = nullptr);
  // The vnodes in use and their use counts, for before/after checks.
  std::map<struct vnode *, int> usecounts();
  // Vnodes of the file systems that are locked.
  int locked_vnodes();
  // Mounts `top` on the directory at `path` of the main file system.
  void mount_on(const std::string &path, testfs *top);
  void unmount_from(const std::string &path, testfs *top);
  testfs *extra_fs();

  struct vnode *root = nullptr;
  std::vector<testfs *> extra;
  long namei_live0 = 0;

 private:
  struct filedesc *saved_fd_ = nullptr;  // process 0's own table
};
