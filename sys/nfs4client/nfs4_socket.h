#pragma once
// The version-4 client's transport: every compound goes through the
// mount's RPC client, and its status comes back as an errno.

#include "sys/cdefs.h"

struct mbuf;
struct nfsm_dcursor;
struct nfsmount;
struct nfsreq;
struct thread;
struct ucred;
struct vnode;

// NFSv4 statuses the client meets by number.
constexpr int NFSERR_V4_DELAY = 10008;
constexpr int NFSERR_V4_CLID_INUSE = 10017;

__BEGIN_DECLS
[[nodiscard]] int nfs4_connect(struct nfsmount *nmp);
void nfs4_disconnect(struct nfsmount *nmp);
void nfs4_safedisconnect(struct nfsmount *nmp);
[[nodiscard]] int nfs4_nmcancelreqs(struct nfsmount *nmp);
// The signal check of a call in progress.
int nfs4_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td);
// One compound: 0 with the reply and the cursor on the result tag.
[[nodiscard]] int nfs4_request_mnt(struct nfsmount *nmp, struct mbuf *mrest, int procnum, struct thread *td,
                                   struct ucred *cred, struct mbuf **mrp, struct nfsm_dcursor *d);
[[nodiscard]] int nfs4_request(struct vnode *vp, struct mbuf *mrest, int procnum, struct thread *td,
                               struct ucred *cred, struct mbuf **mrp, struct nfsm_dcursor *d);
int nfs4_nfserr_to_syserr(int status);
// A confirmed client id for the mount.
[[nodiscard]] int nfs4_do_setclientid(struct nfsmount *nmp, struct ucred *cred);
__END_DECLS
