#pragma once
// The "nfs" file-system type's mount operations.

#include <cstdint>

#include "sys/cdefs.h"

struct mount;
struct nfs_args;
struct nfsmount;
struct nfsv3_diskless;
struct sockaddr;
struct vfsconf;
struct nfs_diskless;
struct onfs_args;
struct sysctl_req;
struct thread;
struct ucred;
struct vnode;

// The diskless records and which of them the boot loader filled: 0 none,
// 1 the older one, 3 the current one.
extern struct nfsv3_diskless nfsv3_diskless;
extern struct nfs_diskless nfs_diskless;
extern int nfs_diskless_valid;
// "vfs.nfs.nfs_ip_paranoia": 0 leaves every new mount's datagram socket
// unconnected.
extern int nfs_ip_paranoia;
extern struct vfsconf nfs_vfsconf;

__BEGIN_DECLS
// Makes the mount record of a new mount (or, on an update, only releases
// `nam`): the arguments applied over the defaults, a datagram socket
// connected, the root node made (returned referenced, unlocked) and the
// server's limits asked. `nam` (malloc type M_SONAME) belongs to the mount
// from here on; `fh` is the root handle of argp->fhsize bytes and `hst`
// the mount source.
[[nodiscard]] int mountnfs(struct nfs_args *argp, struct mount *mp, struct sockaddr *nam, const uint8_t *fh,
                           const char *hst, struct vnode **vpp, struct ucred *cred);
// Applies mount arguments to a new or existing mount.
void nfs_decode_args(struct mount *mp, struct nfsmount *nmp, struct nfs_args *argp);
// The buffer size of the mount.
int nfs_iosize(struct nfsmount *nmp);
// The server's version-3 sizes and limits applied to the mount: 0 or an
// errno (a server's status with NFSERR_RETERR cleared).
[[nodiscard]] int nfs_fsinfo(struct nfsmount *nmp, struct vnode *vp, struct ucred *cred, struct thread *td);
// The type's control entry: the query of the not-responding state and the
// not-responding delay.
[[nodiscard]] int nfs_sysctl(struct mount *mp, int op, struct sysctl_req *req);
// The older mount call of both types: the user's argument record as the
// option "nfs_args", mounted through the kernel's mount path.
struct mntarg;
int nfs_cmount_args(struct mntarg *ma, void *data, int flags, struct thread *td);
// The sync of both types: VOP_FSYNC of every unlocked vnode of the mount
// with dirty buffers (none for a lazy sync); the last error.
int nfs_sync_vnodes(struct mount *mp, int waitfor, struct thread *td);
// The older record and arguments in the current form.
void nfs_convert_diskless(void);
void nfs_convert_oargs(struct nfs_args *args, const struct onfs_args *oargs);
__END_DECLS
