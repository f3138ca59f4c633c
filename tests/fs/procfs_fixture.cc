#include "procfs_fixture.h"

#include <algorithm>
#include <cstring>

#include "sys/bootparam.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/sx.h"
#include "sys/vnode.h"

void PfsMount::SetUp() {
  IsoMount::SetUp();
  static bool once;
  if (!once) {
    once = true;
    maxproc = 64;
    procinit();
    ASSERT_EQ(pfs_modevent(nullptr, MOD_LOAD, nullptr), 0);
  }
  // The fixture's processes of an earlier case are gone.
  sx_xlock(&allproc_lock);
  proclist::of(allproc).init();
  sx_xunlock(&allproc_lock);
  stats_ = {};
  main_.p.p_stats = &stats_;
  main_.p.p_pid = 10;
  procs_.push_back(&main_.p);
  proc_hash_insert(&main_.p);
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
  k->p.p_pid = pid;
  k->p.p_ucred = main_.p.p_ucred;
  k->td.td_ucred = main_.p.p_ucred;
  k->p.p_stats = &stats_;
  std::strncpy(k->p.p_comm, comm, sizeof k->p.p_comm);
  procs_.push_back(&k->p);
  proc_hash_insert(&k->p);
  return &k->p;
}

void PfsMount::remove_process(struct proc *p) {
  std::erase(procs_, p);
  sx_xlock(&allproc_lock);
  proclist::of(allproc).remove(p);
  ::list<struct proc, &proc::p_hash>::remove(p);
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
