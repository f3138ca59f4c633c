// The vnode operation vectors of NFS nodes.

#include "fs/fifofs/fifo.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_node.h"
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
