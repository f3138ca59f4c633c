// The open file of a descriptor that has a vnode.
// interim: the file-system system calls bring getvnode with the rest of
// their descriptor helpers; until then this one serves the ACL calls.

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/param.h"

extern "C" __weak int getvnode(struct filedesc *fdp, int fd, struct file **fpp) {
  *fpp = nullptr;
  if (fdp == nullptr) return EBADF;
  fdtable_lock(fdp);
  struct file *fp = static_cast<u_int>(fd) < static_cast<u_int>(fdp->fd_tablesize) ? fdp->fd_ofiles[fd] : nullptr;
  int error = 0;
  if (fp == nullptr)
    error = EBADF;
  else if (fp->f_vp == nullptr)
    error = EINVAL;
  else
    file_hold(fp);
  fdtable_unlock(fdp);
  if (error == 0) *fpp = fp;
  return error;
}
