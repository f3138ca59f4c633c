// The live dump's file, found through path lookup and written through the
// vnode calls: the check for an earlier dump, the exclusive creation of a
// new one, appending writes and the close.

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/livedump.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// Opens path with the open flags given (links never followed); the vnode
// comes back unlocked.
int open_dump_file(const char *path, int fmode, int cmode, struct vnode **vpp) {
  struct thread *td = curthread;
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, 0, SEG_SYS, path, td);
  int flags = fmode | O_NOFOLLOW;
  int error = vn_open(&nd, &flags, cmode, -1);
  if (error != 0) return error;
  bool giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  (void)VOP_UNLOCK(nd.ni_vp, 0, td);
  vfs_unlock_giant(giant);
  *vpp = nd.ni_vp;
  return 0;
}

}  // namespace

extern "C" int live_dump_file_exists(const char *path) {
  struct vnode *vp;
  if (open_dump_file(path, FMODE_READ, 0, &vp) != 0) return 0;
  struct thread *td = curthread;
  (void)vn_close(vp, FMODE_READ, td->td_ucred, td);
  return 1;
}

extern "C" int live_dump_file_create(const char *path, struct vnode **vpp, u_int *blksize) {
  struct thread *td = curthread;
  struct vnode *vp;
  int error = open_dump_file(path, FMODE_WRITE | O_CREAT | O_EXCL | O_FSYNC, 0660, &vp);
  if (error != 0) return error;
  if (vp->v_type != VREG) {
    kern_log(LOG_ERR, "%s is not a regular file, live dump not created \n", path);
    (void)vn_close(vp, FMODE_WRITE, td->td_ucred, td);
    return EINVAL;
  }
  struct stat sb;
  (void)vn_lock(vp, LK_SHARED | LK_RETRY, td);
  error = vn_stat(vp, &sb, td->td_ucred, nullptr, td);
  if (error == 0) (void)VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
  (void)VOP_UNLOCK(vp, 0, td);
  if (error != 0) {
    (void)vn_close(vp, FMODE_WRITE, td->td_ucred, td);
    return error;
  }
  *vpp = vp;
  *blksize = static_cast<u_int>(sb.st_blksize);
  return 0;
}

extern "C" int live_dump_file_write(struct vnode *vp, const void *data, size_t len) {
  struct thread *td = curthread;
  return vn_rdwr_inchunks(DIR_WRITE, vp, const_cast<void *>(data), len, 0, SEG_SYS, IOF_APPEND, td->td_ucred,
                          nullptr, nullptr, td);
}

extern "C" int live_dump_file_close(struct vnode *vp) {
  struct thread *td = curthread;
  return vn_close(vp, FMODE_WRITE, td->td_ucred, td);
}
