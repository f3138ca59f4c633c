#pragma once
// The client's RPC transport as the mount code calls it.

#include "sys/cdefs.h"

struct nfsmount;
struct nfsreq;

// Period of the retransmission timer, in clock ticks.
extern int nfs_ticks;

__BEGIN_DECLS
[[nodiscard]] int nfs_connect(struct nfsmount *nmp, struct nfsreq *rep);
void nfs_disconnect(struct nfsmount *nmp);
__END_DECLS
