// The client's RPC transport.

#include "nfsclient/nfs_socket.h"

#include "nfsclient/nfsmount.h"
#include "sys/errno.h"

int nfs_ticks;

// interim: there is no transport yet; no mount can connect.
int nfs_connect(struct nfsmount *, struct nfsreq *) { return EOPNOTSUPP; }

// interim: there is no transport yet; a mount never has a socket to close.
void nfs_disconnect(struct nfsmount *nmp) { nmp->nm_so = nullptr; }
