#pragma once
// The version-4 client's vnode operations and buffer operations, as the
// shared node code installs them on nodes of version-4 mounts.

struct buf_ops;
struct vop_vector;

extern const struct vop_vector nfs4_vnodeops;
extern struct buf_ops buf_ops_nfs4;

struct nfsmount;
struct nfsreq;
struct thread;
struct mbuf;
struct ucred;
struct vnode;
struct nfsm_dcursor;

// The version-4 client's signal check of a call in progress.
int nfs4_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td);
// The version-4 client's calls.
int nfs4_request(struct vnode *vp, struct mbuf *mrest, int procnum, struct thread *td, struct ucred *cred,
                 struct mbuf **mrp, struct nfsm_dcursor *d);
