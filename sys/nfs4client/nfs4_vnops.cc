// Vnode and buffer operations of version-4 nodes.

#include "nfs4client/nfs4_vnops.h"

#include "sys/bufobj.h"
#include "sys/errno.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {
int nfs4_bwrite(struct buf *) { return EOPNOTSUPP; }
}  // namespace

// interim: the version-4 vnode operations are not built; its nodes answer
// EOPNOTSUPP to every file operation.
const struct vop_vector nfs4_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = vop_eopnotsupp,
    .vop_create = vop_eopnotsupp,
    .vop_open = vop_eopnotsupp,
    .vop_access = vop_eopnotsupp,
    .vop_getattr = vop_eopnotsupp,
    .vop_setattr = vop_eopnotsupp,
    .vop_read = vop_eopnotsupp,
    .vop_write = vop_eopnotsupp,
    .vop_readdir = vop_eopnotsupp,
    .vop_readlink = vop_eopnotsupp,
};

// interim: the version-4 buffered I/O is not built; its buffers cannot be
// written.
struct buf_ops buf_ops_nfs4 = {"buf_ops_nfs4", nfs4_bwrite, nullptr, nullptr};
