#pragma once
// Finding, making and tearing down NFS nodes.

#include <cstdint>

#include "sys/cdefs.h"

struct buf;
struct buf_ops;
struct mount;
struct nfsnode;
struct thread;
struct vnode;
struct vop_inactive_args;
struct vop_reclaim_args;
struct vop_vector;

// The key the vnode hash compares nodes against.
struct nfs_fhkey {
  int fhsize;
  const uint8_t *fhp;
};

extern const struct vop_vector nfs_vnodeops;
extern struct buf_ops buf_ops_nfs;

__BEGIN_DECLS
void nfs_nhinit(void);
void nfs_nhuninit(void);
int nfs_vncmpf(struct vnode *vp, void *arg);
[[nodiscard]] int nfs_nget(struct mount *mntp, const uint8_t *fhp, int fhsize, struct nfsnode **npp);
int nfs_inactive(struct vop_inactive_args *ap);
int nfs_reclaim(struct vop_reclaim_args *ap);
int nfs_bwrite(struct buf *bp);
int nfs_vinvalbuf(struct vnode *vp, int flags, struct thread *td, int intrflg);
__END_DECLS
