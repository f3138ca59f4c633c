#pragma once
// The "nfs4" file-system type: its mount, the server's limits and lease,
// and the renewal process.

#include "sys/cdefs.h"

struct mount;
struct nfs_args;
struct nfs_rpcops;
struct nfsmount;
struct nfsv4_fattr;
struct proc;
struct sockaddr;
struct statfs;
struct ucred;
struct vfsconf;

// The renewal process "nfs4rd" while it runs, else none; also the channel
// it sleeps on between passes.
extern struct proc *nfs4_daemonproc;
extern struct vfsconf nfs4_vfsconf;
// The calls buffered I/O makes on version-4 mounts.
extern const struct nfs_rpcops nfs4_rpcops;

__BEGIN_DECLS
// A new mount of `hst` ("server:path" or "server") from `nam` (M_SONAME,
// the mount's from here on): connected, with its root handle, limits,
// lease and client id, and the renewal process running.
[[nodiscard]] int nfs4_mountnfs(struct nfs_args *argp, struct mount *mp, struct sockaddr *nam, const char *hst,
                                struct ucred *cred);
// The server's limits and lease from the mount's GETATTR.
void nfs4_vfsop_fsinfo(struct nfsv4_fattr *fap, struct nfsmount *nmp);
// Statistics from the server's space and file counts.
void nfs4_vfsop_statfs(struct nfsv4_fattr *fap, struct statfs *sbp, struct mount *mp);
// RENEW of the mount's client id; the last renewal time on success.
[[nodiscard]] int nfs4_do_renew(struct nfsmount *nmp, struct ucred *cred);
__END_DECLS
