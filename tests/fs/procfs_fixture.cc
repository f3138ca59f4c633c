#include "procfs_fixture.h"

#include <algorithm>
#include <cstring>

#include "sys/bootparam.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/sx.h"
#include "sys/vnode.h"

namespace {
using children = ::list<struct proc, &proc::p_sibling>;

// Takes a process out of the table's list and the pid hash (allproc_lock
// held).
void unlist(struct proc *p) {
  proclist::of(allproc).remove(p);
  ::list<struct proc, &proc::p_hash>::remove(p);
}
}  // namespace

void PfsMount::SetUp() {
  IsoMount::SetUp();
  static bool once;
  if (!once) {
    once = true;
    ASSERT_EQ(pfs_modevent(nullptr, MOD_LOAD, nullptr), 0);
  }
  // The table holds only the test's processes: the kernel's own (process 0,
  // init, the idle and storage processes) are set aside until the end, and
  // process 0, the test's own, has pid 10 meanwhile. New processes still
  // get pids above every one set aside.
  sx_xlock(&allproc_lock);
  while (struct proc *p = proclist::of(allproc).first()) {
    unlist(p);
    set_aside_.push_back(p);
  }
  main_pid_ = main_.p.p_pid;
  main_stats_ = main_.p.p_stats;
  stats_ = {};
  main_.p.p_stats = &stats_;
  main_.p.p_pid = 10;
  procs_.push_back(&main_.p);
  proc_hash_insert(&main_.p);
  sx_xunlock(&allproc_lock);
}

void PfsMount::TearDown() {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    struct mount *mp = *it;
    EXPECT_EQ(vfs_busy(mp, 0, nullptr, curthread), 0);
    EXPECT_EQ(VFS_UNMOUNT(mp, MF_FORCE, curthread), 0);
    vfs_mount_destroy(mp, curthread);
  }
  mounts_.clear();
  while (!procs_.empty()) remove_process(procs_.back());
  // The test's processes (stopped, never run) go back as fork made them,
  // children of process 0; then the kernel's, in their order.
  sx_xlock(&proctree_lock);
  sx_xlock(&allproc_lock);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    struct proc *p = it->p;
    if (p->p_sibling.le_prev != nullptr) children::remove(p);  // a parent's list the test put it on
    p->p_pptr = &proc0;
    children::of(proc0.p_children).insert_head(p);
    p->p_pid = it->pid;
    p->p_flag = it->flag;
    p->p_ucred = it->cred;
    FIRST_THREAD_IN_PROC(p)->td_ucred = it->td_cred;
    p->p_stats = it->stats;
    p->p_pgrp = it->pgrp;
    p->p_sysent = it->sysent;
    proc_hash_insert(p);
  }
  made_.clear();
  main_.p.p_pid = main_pid_;
  main_.p.p_stats = main_stats_;
  for (auto it = set_aside_.rbegin(); it != set_aside_.rend(); ++it) proc_hash_insert(*it);
  set_aside_.clear();
  sx_xunlock(&allproc_lock);
  sx_xunlock(&proctree_lock);
  IsoMount::TearDown();
}

struct mount *PfsMount::mount_pfs(struct vfsconf *vfc, uint32_t mflags, int *error) {
  struct mount *mp;
  EXPECT_EQ(vfs_mount_alloc(nullptr, vfc, "/proc", curthread, &mp), 0);
  mp->mnt_flag |= mflags;
  int e = VFS_MOUNT(mp, curthread);
  if (error != nullptr) *error = e;
  if (e != 0) {
    vfs_mount_destroy(mp, curthread);
    return nullptr;
  }
  vfs_unbusy(mp, curthread);
  mounts_.push_back(mp);
  return mp;
}

struct proc *PfsMount::add_process(pid_t pid, const char *comm) {
  kthread *k = spawn(100, [] {}, false);
  struct proc *p = &k->p;
  made_.push_back({p, p->p_pid, p->p_flag, p->p_ucred, k->td.td_ucred, p->p_stats, p->p_pgrp, p->p_sysent});
  // Under its test pid, with no parent, process group (it stays on its
  // group's list meanwhile) or system-call vector, as the test sets it up.
  sx_xlock(&proctree_lock);
  sx_xlock(&allproc_lock);
  unlist(p);
  children::remove(p);
  p->p_sibling = {};
  p->p_pptr = nullptr;
  p->p_pgrp = nullptr;
  p->p_sysent = nullptr;
  p->p_pid = pid;
  p->p_flag = 0;  // a process of its own, not a kernel one
  for (auto &rl : p->p_limit->pl_rlimit) rl = {RLIM_INFINITY, RLIM_INFINITY};
  p->p_ucred = main_.p.p_ucred;
  k->td.td_ucred = main_.p.p_ucred;
  p->p_stats = &stats_;
  std::strncpy(p->p_comm, comm, sizeof p->p_comm);
  procs_.push_back(p);
  proc_hash_insert(p);
  sx_xunlock(&allproc_lock);
  sx_xunlock(&proctree_lock);
  return p;
}

void PfsMount::remove_process(struct proc *p) {
  std::erase(procs_, p);
  sx_xlock(&allproc_lock);
  unlist(p);
  sx_xunlock(&allproc_lock);
}

namespace {
int transfer(struct vnode *vp, enum uio_rw rw, char *buf, int len, int64_t offset, int *resid) {
  struct iovec iov = {buf, uint32_t(len)};
  struct uio uio = {&iov, 1, offset, len, SEG_SYS, rw, curthread};
  int e = rw == DIR_READ ? VOP_READ(vp, &uio, 0, curthread->td_ucred) : VOP_WRITE(vp, &uio, 0, curthread->td_ucred);
  *resid = uio.remaining;
  return e;
}
}  // namespace

int PfsMount::read(struct vnode *vp, std::string *out, int64_t offset, int len) {
  std::string buf(size_t(len), '\0');
  int resid;
  int e = transfer(vp, DIR_READ, buf.data(), len, offset, &resid);
  buf.resize(size_t(len - resid));
  if (out != nullptr) *out = buf;
  return e;
}

int PfsMount::write(struct vnode *vp, const std::string &text, int64_t offset) {
  std::string buf = text;
  int resid;
  return transfer(vp, DIR_WRITE, buf.data(), int(buf.size()), offset, &resid);
}

int PfsMount::readlink(struct vnode *vp, std::string *out) {
  char buf[1024];
  struct iovec iov = {buf, sizeof buf};
  struct uio uio = {&iov, 1, 0, sizeof buf, SEG_SYS, DIR_READ, curthread};
  int e = VOP_READLINK(vp, &uio, curthread->td_ucred);
  out->assign(buf, sizeof buf - size_t(uio.remaining));
  return e;
}

int PfsMount::readdir(struct vnode *vp, std::vector<dirent32> *out, int64_t offset, int room) {
  std::vector<char> buf(size_t(room) + 1, 0);
  struct iovec iov = {buf.data(), uint32_t(room)};
  struct uio uio = {&iov, 1, offset, room, SEG_SYS, DIR_READ, curthread};
  int e = VOP_READDIR(vp, &uio, curthread->td_ucred, nullptr, nullptr, nullptr);
  out->clear();
  for (int at = 0; at + 32 <= room - uio.remaining; at += 32) {
    const char *r = buf.data() + at;
    dirent32 d;
    std::memcpy(&d.fileno, r, 4);
    EXPECT_EQ(uint8_t(r[4]) | uint8_t(r[5]) << 8, 32);
    d.type = uint8_t(r[6]);
    d.name.assign(r + 8, uint8_t(r[7]));
    out->push_back(d);
  }
  return e;
}

std::vector<std::string> PfsMount::names(struct vnode *vp) {
  std::vector<dirent32> ents;
  EXPECT_EQ(readdir(vp, &ents), 0);
  std::vector<std::string> n;
  for (auto &d : ents) n.push_back(d.name);
  return n;
}
