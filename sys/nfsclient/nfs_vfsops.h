#pragma once
// The "nfs" file-system type's mount operations.

#include "sys/cdefs.h"

struct mount;
struct nfs_args;
struct nfsmount;

__BEGIN_DECLS
// Applies mount arguments to a new or existing mount.
void nfs_decode_args(struct mount *mp, struct nfsmount *nmp, struct nfs_args *argp);
// The buffer size of the mount.
int nfs_iosize(struct nfsmount *nmp);
__END_DECLS
