#pragma once
// The version-4 client's transport: every compound goes through the
// mount's RPC client, and its status comes back as an errno.

#include "nfs4client/nfs4.h"
#include "nfsclient/nfs_socket.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/signalvar.h"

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

// One compound: `build(cp, b)` writes its operations after the header
// tagged `tag`, `dissect(cp, d)` reads their results from a successful
// reply. Sent for `vp` through the signal mask, or, with no vnode, on the
// mount alone. The owner's sequence id moves as the results say; the
// result is the call's, the encoder's or the decoder's error.
template <typename Build, typename Dissect>
int nfs4_compound_call(struct nfsmount *nmp, struct vnode *vp, const char *tag, struct thread *td,
                       struct ucred *cred, Build build, Dissect dissect) {
  struct nfs4_compound cp;
  nfs_v4initcompound(&cp);
  cp.nmp = nmp;
  struct mbuf *req = nfsm_reqhead(vp, 0, 0);
  struct nfsm_bcursor b = {req, mtod(req, uint8_t *)};
  int error = nfsm_v4build_compound_xx(&cp, tag, &b);
  if (error == 0) error = build(&cp, &b);
  if (error != 0) {
    m_freem(req);
    return error;
  }
  nfsm_v4build_finalize_xx(&cp);
  struct mbuf *rep = nullptr;
  struct nfsm_dcursor d = {};
  if (vp != nullptr) {
    struct __sigset oldset;
    nfs_set_sigmask(td, &oldset);
    error = nfs_request(vp, req, 1, td, cred, &rep, &d);
    nfs_restore_sigmask(td, &oldset);
  } else {
    error = nfs4_request_mnt(nmp, req, 1, td, cred, &rep, &d);
  }
  if (error == 0) error = nfsm_v4dissect_compound_xx(&cp, &d);
  if (error == 0) error = dissect(&cp, &d);
  m_freem(rep);
  return nfs_v4postop(&cp, error);
}
