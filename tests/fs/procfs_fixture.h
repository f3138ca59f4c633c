#pragma once
// A pseudo file system mounted on the ISO 9660 tests' fixture (its vnode
// tables, name cache and devfs), with test processes in the process table.
// Meanwhile the table holds only the test's processes; the kernel's come
// back at the end.

#include <string>
#include <vector>

#include "fs/pseudofs/pseudofs.h"
#include "iso_fixture.h"
#include "sys/proc.h"
#include "sys/uio.h"

class PfsMount : public IsoMount {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Mounts a registered pseudo file system; the mount is unmounted at tear-down.
  struct mount *mount_pfs(struct vfsconf *vfc, uint32_t mflags = 0, int *error = nullptr);
  // A process of the table with this id, a thread of its own and the
  // fixture's credential; no parent, group, flags, limits or system-call
  // vector; its start and times are zero.
  struct proc *add_process(pid_t pid, const char *comm);
  // Takes a process out of the table, as its exit's end would.
  void remove_process(struct proc *p);

  // One transfer on a vnode (locked): the error, with the bytes in *out.
  int read(struct vnode *vp, std::string *out, int64_t offset = 0, int len = 4096);
  int write(struct vnode *vp, const std::string &text, int64_t offset = 0);
  int readlink(struct vnode *vp, std::string *out);
  // Directory records (32 bytes each) read at an offset with a buffer size.
  struct dirent32 {
    uint32_t fileno;
    uint8_t type;
    std::string name;
  };
  int readdir(struct vnode *vp, std::vector<dirent32> *out, int64_t offset = 0, int room = 4096);
  std::vector<std::string> names(struct vnode *vp);

  // A path below the mount's root, locked; null and the error on failure.
  struct vnode *path(struct mount *mp, const std::string &p, int *error = nullptr) { return walk(mp, p, error); }

  std::vector<struct mount *> mounts_;
  std::vector<struct proc *> procs_;
  struct pstats stats_ = {};

 private:
  // A test process as fork made it, put back at the end.
  struct made {
    struct proc *p;
    pid_t pid;
    int flag;
    struct ucred *cred, *td_cred;
    struct pstats *stats;
    struct pgrp *pgrp;
    struct sysentvec *sysent;
  };
  std::vector<made> made_;
  std::vector<struct proc *> set_aside_;  // the kernel's, in table order
  pid_t main_pid_ = 0;
  struct pstats *main_stats_ = nullptr;
};
