#pragma once
// The version-4 client's vnode operations, its buffer operations, and the
// calls of its open state, names, data and directories.

#include <cstdint>

#include "sys/cdefs.h"

struct buf;
struct buf_ops;
struct nfsm_dcursor;
struct nfsnode;
struct nfsv4_fattr;
struct thread;
struct ucred;
struct uio;
struct vattr;
struct vnode;
struct vop_vector;

extern const struct vop_vector nfs4_vnodeops;
extern struct buf_ops buf_ops_nfs4;
struct nfs4_lowner;
// The open owner of write opens (read opens are nfs4_masterlowner's).
extern struct nfs4_lowner nfs4_writelowner;

// A directory buffer being filled from READDIR replies: the last entry
// stored (whose record grows to fill its block), the bytes of the current
// 512-byte block in use, the cookie of the last entry stored, whether
// every entry so far had room, and the entries the last reply gave.
struct nfs4_dirfill {
  uint8_t *last;
  int blksiz;
  uint64_t cookie;
  bool bigenough;
  int entries;
};

__BEGIN_DECLS
// The decoded attributes into the node's cache (and into *vaper).
void nfs4_vnop_loadattrcache(struct vnode *vp, struct nfsv4_fattr *fap, struct vattr *vaper);
// OPEN of `name` in `dvp`: with *vpp a node, its read or write state
// (nothing is sent while it is open already); with *vpp none, a new or
// created file, returned locked and referenced.
[[nodiscard]] int nfs4_openrpc(struct vnode *dvp, struct vnode **vpp, const char *name, int namelen, int flags,
                               struct vattr *vap, struct ucred *cred, struct thread *td);
// The last close of a kind sends CLOSE.
[[nodiscard]] int nfs4_closerpc(struct vnode *vp, struct ucred *cred, struct thread *td, int flags);
[[nodiscard]] int nfs4_setattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td);
// LOOKUP of one name without the name cache: without npp whether it
// exists; with *npp a node, that node takes the handle given; with *npp
// none, the node found.
[[nodiscard]] int nfs4_lookitup(struct vnode *dvp, const char *name, int len, struct ucred *cred,
                                struct thread *td, struct nfsnode **npp);
[[nodiscard]] int nfs4_removerpc(struct vnode *dvp, const char *name, int namelen, struct ucred *cred,
                                 struct thread *td);
[[nodiscard]] int nfs4_renamerpc(struct vnode *fdvp, const char *fnameptr, int fnamelen, struct vnode *tdvp,
                                 const char *tnameptr, int tnamelen, struct ucred *cred, struct thread *td);
// The calls of the mount's operation table.
[[nodiscard]] int nfs4_readrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred);
[[nodiscard]] int nfs4_readlinkrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred);
[[nodiscard]] int nfs4_writerpc(struct vnode *vp, struct uio *uiop, struct ucred *cred, int *iomode,
                                int *must_commit);
[[nodiscard]] int nfs4_commit(struct vnode *vp, uint64_t offset, int cnt, struct ucred *cred, struct thread *td);
void nfs4_invaldir(struct vnode *vp);
int nfs4_writebp(struct buf *bp, int force, struct thread *td);
// Fills one directory buffer (one kernel segment, offset and length in
// whole 512-byte blocks) from the cookie recorded for its offset, "." and
// ".." first: NFSERR_BAD_COOKIE when no cookie is recorded.
[[nodiscard]] int nfs4_readdirrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred);
// One READDIR result, from its operation number: the verifier, and the
// entries into the buffer while they fit; *eof when the server's listing
// ends. EBADRPC for a result that does not decode.
[[nodiscard]] int nfs4_readdir_entries(struct nfsm_dcursor *d, struct uio *uiop, struct nfs4_dirfill *f,
                                       uint8_t *verf, bool *eof);
// Moves a one-segment transfer by n bytes (back when negative).
void nfs4_uio_move(struct uio *uiop, int n);
// Writes and commits the dirty buffers of a file.
int nfs4_flush(struct vnode *vp, int waitfor, struct thread *td, int commit);
__END_DECLS
