#pragma once
// Finding, making and tearing down NFS nodes.

#include <cstdint>

#include "sys/cdefs.h"

struct buf;
struct buf_ops;
struct mount;
struct nfsnode;
struct thread;
struct ucred;
struct uio;
struct vattr;
struct vnode;
struct vop_inactive_args;
struct vop_reclaim_args;
struct vop_vector;

// The key the vnode hash compares nodes against.
#define NFSERR_STALEWRITEVERF 30001
#define NFSERR_NOTSUPP 10004
#define NFSV3WRITE_UNSTABLE 0
#define NFSV3WRITE_DATASYNC 1
#define NFSV3WRITE_FILESYNC 2

struct nfs_fhkey {
  int fhsize;
  const uint8_t *fhp;
};

extern const struct vop_vector nfs_vnodeops;

struct componentname;
struct vop_remove_args;
struct vop_rename_args;
struct sillyrename;
// What remove and rename call of their version: the hiding of an open
// file and the two calls, and the name their messages start with. The
// hiding itself calls the rest: the removal of the hidden name at the
// last deactivation, the rename to it, the choice of a free hidden name
// in the directory, and LOOKUP without the name cache.
struct nfs_nameops {
  const char *prefix;
  int (*sillyrename)(struct vnode *dvp, struct vnode *vp, struct componentname *cnp);
  int (*removerpc)(struct vnode *dvp, const char *name, int namelen, struct ucred *cred, struct thread *td);
  int (*renamerpc)(struct vnode *fdvp, const char *fnameptr, int fnamelen, struct vnode *tdvp, const char *tnameptr,
                   int tnamelen, struct ucred *cred, struct thread *td);
  int (*removeit)(struct sillyrename *sp);
  int (*renameit)(struct vnode *sdvp, struct componentname *scnp, struct sillyrename *sp);
  int (*silly_name)(struct vnode *dvp, struct sillyrename *sp, struct thread *td);
  int (*lookitup)(struct vnode *dvp, const char *name, int len, struct ucred *cred, struct thread *td,
                  struct nfsnode **npp);
};
// "vfs.nfs.access_cache_timeout": seconds an ACCESS answer is trusted; 0
// asks the server every time.
extern int nfsaccess_cache_timeout;
extern struct buf_ops buf_ops_nfs;

__BEGIN_DECLS
void nfs_nhinit(void);
void nfs_nhuninit(void);
int nfs_vncmpf(struct vnode *vp, void *arg);
[[nodiscard]] int nfs_nget(struct mount *mntp, const uint8_t *fhp, int fhsize, struct nfsnode **npp);
int nfs_inactive(struct vop_inactive_args *ap);
int nfs_reclaim(struct vop_reclaim_args *ap);
// Frees a directory node's cookie blocks.
void nfs_free_cookies(struct nfsnode *np);
int nfs_bwrite(struct buf *bp);
int nfs_vinvalbuf(struct vnode *vp, int flags, struct thread *td, int intrflg);
// Starts the write of one locked buffer; synchronous buffers are waited for.
int nfs_writebp(struct buf *bp, int force, struct thread *td);
// Writes (and with commit, commits) the dirty buffers of a file.
int nfs_flush(struct vnode *vp, int waitfor, struct thread *td, int commit);
// Remove and rename of both versions: a file still open elsewhere is
// hidden instead; a retransmission's ENOENT is success.
int nfs_remove_common(struct vop_remove_args *ap, const struct nfs_nameops *ops);
int nfs_rename_common(struct vop_rename_args *ap, const struct nfs_nameops *ops);
// Hides a file that is still open under a free name of its own directory
// until its last deactivation.
int nfs_sillyrename_common(struct vnode *dvp, struct vnode *vp, struct componentname *cnp,
                           const struct nfs_nameops *ops);
// The same for both clients: version 4 checks no signal after each
// buffer written and leaves the node's modified flag to the caller.
int nfs_flush_common(struct vnode *vp, int waitfor, struct thread *td, int commit, bool v4);
// Reads of both versions' nodes through the buffer cache: a regular file's
// bytes, a link's target, a directory's entries. A directory read at or
// past its known end answers nothing while the node's modification time
// still matches the server's (to the second alone with whole_seconds).
int nfs_read(struct vop_read_args *ap);
int nfs_readlink(struct vop_readlink_args *ap);
int nfs_readdir(struct vop_readdir_args *ap);
int nfs_readdir_common(struct vop_readdir_args *ap, bool whole_seconds);
// The two ends of both versions' lookups. nfs_lookup_cached makes the
// checks and tries the name cache: true when the lookup is over (*error its
// answer, *vpp the node on a hit), false when the server must be asked.
// nfs_lookup_finish takes the server's answer, newvp the node found (or
// null) and error its errno: a missing name to be made gives EJUSTRETURN,
// a node found is entered in the name cache unless it is the last name of
// a delete or rename.
bool nfs_lookup_cached(struct vop_lookup_args *ap, int *error);
int nfs_lookup_finish(struct vop_lookup_args *ap, struct vnode *newvp, int error);
// The node's file number and file system on the console.
int nfs_print(struct vop_print_args *ap);
// The data calls. A version-3 status comes back as the errno it is; a
// commit whose verifier differs from the mount's gives NFSERR_STALEWRITEVERF.
[[nodiscard]] int nfs_readrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred);
[[nodiscard]] int nfs_readlinkrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred);
[[nodiscard]] int nfs_writerpc(struct vnode *vp, struct uio *uiop, struct ucred *cred, int *iomode,
                               int *must_commit);
[[nodiscard]] int nfs_commit(struct vnode *vp, uint64_t offset, int cnt, struct ucred *cred, struct thread *td);
// ACCESS for the version-3 bits `wmode`: the answer becomes the node's
// access cache for the credential's user.
[[nodiscard]] int nfs3_access_otw(struct vnode *vp, int wmode, struct thread *td, struct ucred *cred);
[[nodiscard]] int nfs_getattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td);
[[nodiscard]] int nfs_setattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td);
// LOOKUP without the name cache. Without npp only whether the name exists;
// with *npp a node, that node takes the handle the server gives; with
// *npp null, the node found (locked, referenced; the directory itself for
// its own handle).
[[nodiscard]] int nfs_removerpc(struct vnode *dvp, const char *name, int namelen, struct ucred *cred,
                                struct thread *td);
[[nodiscard]] int nfs_renamerpc(struct vnode *fdvp, const char *fnameptr, int fnamelen, struct vnode *tdvp,
                                const char *tnameptr, int tnamelen, struct ucred *cred, struct thread *td);
[[nodiscard]] int nfs_lookitup(struct vnode *dvp, const char *name, int len, struct ucred *cred,
                               struct thread *td, struct nfsnode **npp);
__END_DECLS
