// The files the kernel linker reads from the file system: kernel files,
// the directories of its search path and their hint files. A file is
// looked up following links and opened for reading; its vnode stays locked
// until it is closed.

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/linker.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" int linker_vfile_open(const char *path, int verified, struct linker_vfile *f) {
  struct thread *td = curthread;
  *f = {};
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, path, td);
  int flags = FMODE_READ | (verified ? O_VERIFIED : 0);
  int error = vn_open(&nd, &flags, 0, -1);
  if (error != 0) return error;
  f->giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  f->vp = nd.ni_vp;
  struct vattr va;
  error = VOP_GETATTR(f->vp, &va, td->td_ucred, td);
  if (error != 0) {
    linker_vfile_close(f);
    return error;
  }
  f->regular = va.va_type == VREG;
  f->size = static_cast<int64_t>(va.va_size);
  f->mtime_sec = va.va_mtime.tv_sec;
  f->mtime_nsec = va.va_mtime.tv_nsec;
  return 0;
}

extern "C" int linker_vfile_read(struct linker_vfile *f, int64_t off, void *buf, size_t len, size_t *resid) {
  struct thread *td = curthread;
  return vn_rdwr_inchunks(DIR_READ, f->vp, buf, len, off, SEG_SYS, IOF_NODELOCKED, td->td_ucred, nullptr, resid, td);
}

extern "C" void linker_vfile_close(struct linker_vfile *f) {
  if (f->vp == nullptr) return;
  struct thread *td = curthread;
  (void)VOP_UNLOCK(f->vp, 0, td);
  (void)vn_close(f->vp, FMODE_READ, td->td_ucred, td);
  f->vp = nullptr;
  vfs_unlock_giant(f->giant);
  f->giant = false;
}
