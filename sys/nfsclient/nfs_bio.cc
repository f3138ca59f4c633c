// Buffered I/O of NFS files.

#include "nfsclient/nfs_node.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// interim: flushes and drops the buffers as any file system does; the
// node's modified flag and the I/O daemons' queue are not looked at.
int nfs_vinvalbuf(struct vnode *vp, int flags, struct thread *td, int intrflg) {
  return vinvalbuf(vp, flags, td, intrflg ? PCATCH : 0, 0);
}
