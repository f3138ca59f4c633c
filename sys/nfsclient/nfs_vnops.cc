// The vnode operation vectors of NFS nodes.

#include "fs/fifofs/fifo.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_node.h"
#include "nfsclient/nfsmount.h"
#include "sys/errno.h"
#include "sys/buf.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

// interim: of the file operations only deactivation and reclamation are
// built; every other operation takes the default.
const struct vop_vector nfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_inactive = nfs_inactive,
    .vop_reclaim = nfs_reclaim,
};

// interim: the node's own close, access, getattr, setattr, read, write,
// fsync and print are not built yet; a FIFO node takes the FIFO operations
// for them.
const struct vop_vector nfs_fifoops = {
    .vop_default = &fifo_specops,
    .vop_inactive = nfs_inactive,
    .vop_reclaim = nfs_reclaim,
};

// interim: writes a buffer as a local file system does; the commit
// bookkeeping of unstable writes is not built.
int nfs_bwrite(struct buf *bp) { return bufwrite(bp); }

// interim: the READ, WRITE, READLINK and COMMIT calls and the buffer write
// are not built; a mount's buffered I/O gets EOPNOTSUPP from the server
// side.
namespace {
int interim_readrpc(struct vnode *, struct uio *, struct ucred *) { return EOPNOTSUPP; }
int interim_writerpc(struct vnode *, struct uio *, struct ucred *, int *, int *) { return EOPNOTSUPP; }
int interim_writebp(struct buf *, int, struct thread *) { return EOPNOTSUPP; }
int interim_commit(struct vnode *, uint64_t, int, struct ucred *, struct thread *) { return EOPNOTSUPP; }
}  // namespace

const struct nfs_rpcops nfs_rpcops = {
    .nr_readrpc = interim_readrpc,
    .nr_writerpc = interim_writerpc,
    .nr_writebp = interim_writebp,
    .nr_readlinkrpc = interim_readrpc,
    .nr_invaldir = nfs_invaldir,
    .nr_commit = interim_commit,
};
