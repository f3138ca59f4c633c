// Vnode and buffer operations of version-4 nodes.

#include "nfs4client/nfs4_vnops.h"

#include "sys/bufobj.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {
int nfs4_bwrite(struct buf *) { return EOPNOTSUPP; }
}  // namespace

// interim: the version-4 client is not built; its nodes answer EOPNOTSUPP
// to every file operation.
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

// interim: the version-4 client is not built; its buffers cannot be
// written.
struct buf_ops buf_ops_nfs4 = {"buf_ops_nfs4", nfs4_bwrite, nullptr, nullptr};

// interim: the version-4 client is not built; it answers EOPNOTSUPP.
int nfs4_sigintr(struct nfsmount *, struct nfsreq *, struct thread *) { return EOPNOTSUPP; }

// interim: the version-4 client is not built; its calls answer EOPNOTSUPP.
int nfs4_request(struct vnode *, struct mbuf *mrest, int, struct thread *, struct ucred *, struct mbuf **,
                 struct nfsm_dcursor *) {
  m_freem(mrest);
  return EOPNOTSUPP;
}
