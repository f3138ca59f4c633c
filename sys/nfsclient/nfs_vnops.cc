// The vnode operation vectors of NFS nodes.

#include "fs/fifofs/fifo.h"
#include "nfsclient/nfs.h"
#include "sys/vnode.h"

// interim: the node's own close, access, getattr, setattr, read, write,
// fsync, inactive, reclaim and print are not built yet; a FIFO node gets
// the FIFO operations alone.
const struct vop_vector nfs_fifoops = {
    .vop_default = &fifo_specops,
};
