// The version-4 client's transport and client id: compounds go through
// the RPC client embedded in the mount record, their status word turns
// into an errno, and a mount takes a client id from the server once.

#include "nfs4client/nfs4_socket.h"

#include "netinet/in.h"
#include "nfs4client/nfs4.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "rpc/rpcclnt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mib.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Carries version-4 compounds over the mount's RPC client and obtains the mount's client id.
// nfs4_connect sets up the embedded rpcclnt from the mount's options and must succeed before
// requests go out. nfs4_request_mnt sends one compound, strips the status word from the reply and
// maps it to an errno; nfs4_request adds the vnode's side of a stale handle. nfs4_do_setclientid
// runs two compounds, and the id it leaves in nm_clientid is what later opens send.
struct rpc_program nfs_program = {100003, 4, "NFSv4"};

namespace {

struct rpc_auth nfs4_auth = {RPCAUTH_UNIX};

struct errmap {
  int status, error;
};
// Codes missing here pass through nfs4_nfserr_to_syserr unchanged. NFSERR_V4_CLID_INUSE has to
// stay missing, because nfs4_do_setclientid compares against the raw 10017.
constexpr errmap nfs_errtbl[] = {
    {0, 0}, {1, 1}, {2, 2}, {5, 5}, {6, 6}, {13, 13}, {17, 17}, {18, 18}, {19, 19}, {20, 20}, {21, 21}, {22, 22},
    {27, 27}, {28, 28}, {30, 30}, {31, 31}, {63, 63}, {66, 66}, {69, 69}, {70, 70},
    {10004, EOPNOTSUPP}, {10010, EAGAIN}, {10029, ELOOP}, {10036, EBADRPC}, {10016, EPERM},
};

constexpr uint32_t kCallbackProgram = 0x1234;
constexpr int kClientIdAttempts = 5;

// Set once, from the clock, the first time a mount asks for a client id.
uint32_t nfs4_clientid_base;
// A separate flag, so that no value of the base has to mean "not yet set".
bool nfs4_clientid_base_set;

// The host part of the client id: the host name, else the mount's own
// address on its connection.
void client_host(struct nfsmount *nmp, char *buf, size_t len) {
  if (hostname[0] != '\0') {
    snprintf(buf, len, "%s", hostname);
    return;
  }
  // The fallback is written first, so each early way out below still leaves a usable string.
  snprintf(buf, len, "unknown");
  struct socket *so = nmp->nm_rpcclnt.rc_so;
  if (so == nullptr || so->so_proto->pr_usrreqs->pru_sockaddr == nullptr) return;
  struct sockaddr *sa = nullptr;
  if (so->so_proto->pr_usrreqs->pru_sockaddr(so, &sa) == 0 && sa != nullptr && sa->sa_family == AF_INET) {
    // The address is held in network order, so its bytes print in sequence without swapping.
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr);
    snprintf(buf, len, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  }
  // The socket layer allocated the address for this call, so it is released whatever its family
  // was.
  free(sa, M_SONAME);
}

// One compound of the client id exchange, on the mount alone.
template <typename B, typename D>
int one_op(struct nfsmount *nmp, struct ucred *cred, const char *tag, B build, D dissect) {
  return nfs4_compound_call(nmp, nullptr, tag, curthread, cred, build, dissect);
}

}  // namespace

// Also receives errors of the RPC client itself: 10016 becomes EPERM, while an unlisted value
// comes back as it is.
int nfs4_nfserr_to_syserr(int status) {
  for (const errmap &e : nfs_errtbl)
    if (e.status == status) return e.error;
  return status;
}

int nfs4_connect(struct nfsmount *nmp) {
  int flags = 0;
  if (nmp->nm_flag & NFSMNT_SOFT) flags |= RPCCLNT_SOFT;
  if (nmp->nm_flag & NFSMNT_INT) flags |= RPCCLNT_INT;
  if (nmp->nm_flag & NFSMNT_NOCONN) flags |= RPCCLNT_NOCONN;
  if (nmp->nm_flag & NFSMNT_DUMBTIMR) flags |= RPCCLNT_DUMBTIMR;
  struct rpcclnt *rpc = &nmp->nm_rpcclnt;
  // The receive size is the larger of the read and readdir sizes, since either kind of reply may
  // arrive on this connection.
  int error = rpcclnt_setup(rpc, &nfs_program, nmp->nm_nam, nmp->nm_sotype, nmp->nm_soproto, &nfs4_auth,
                            imax(nmp->nm_rsize, nmp->nm_readdirsize), nmp->nm_wsize, flags);
  if (error != 0) return error;
  // These limits go in after setup has succeeded and before the connection is tried.
  rpc->rc_deadthresh = nmp->nm_deadthresh;
  rpc->rc_timeo = nmp->nm_timeo;
  rpc->rc_retry = nmp->nm_retry;
  return rpcclnt_connect(rpc, curthread);
}

void nfs4_disconnect(struct nfsmount *nmp) { rpcclnt_disconnect(&nmp->nm_rpcclnt); }
void nfs4_safedisconnect(struct nfsmount *nmp) { rpcclnt_safedisconnect(&nmp->nm_rpcclnt); }
int nfs4_nmcancelreqs(struct nfsmount *nmp) { return rpcclnt_cancelreqs(&nmp->nm_rpcclnt); }

// The request argument is not supported on this path: a non-null one is answered with EINTR,
// without asking the RPC client.
int nfs4_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td) {
  if (rep != nullptr) {
    printf("nfs_sigintr: attempting to use nfsreq != NULL\n");
    return EINTR;
  }
  return rpcclnt_sigintr(&nmp->nm_rpcclnt, nullptr, td);
}

// Consumes mrest on success and failure alike, so callers must not free it. On success the caller
// owns *mrp; on failure the reply is freed here and both outputs are cleared.
int nfs4_request_mnt(struct nfsmount *nmp, struct mbuf *mrest, int procnum, struct thread *td, struct ucred *cred,
                     struct mbuf **mrp, struct nfsm_dcursor *d) {
  struct rpc_reply_info reply;
  int error = rpcclnt_request(&nmp->nm_rpcclnt, mrest, procnum, td, cred, &reply);
  m_freem(mrest);
  if (error == 0) {
    uint8_t *tl;
    // A copy of the cursor moves past the status word, so the caller's cursor starts at the tag.
    struct nfsm_dcursor c = reply.result;
    error = rpcm_disct(&c, 4, &tl);
    if (error == 0) error = static_cast<int>(fxdr_get(tl));
    if (error == 0) {
      *mrp = reply.mrep;
      *d = c;
      return 0;
    }
  }
  m_freem(reply.mrep);
  *mrp = nullptr;
  *d = {};
  return nfs4_nfserr_to_syserr(error);
}

int nfs4_request(struct vnode *vp, struct mbuf *mrest, int procnum, struct thread *td, struct ucred *cred,
                 struct mbuf **mrp, struct nfsm_dcursor *d) {
  int error = nfs4_request_mnt(VFSTONFS(vp->v_mount), mrest, procnum, td, cred, mrp, d);
  // The server no longer knows the handle, so cached names for this vnode must not lead to it
  // again.
  if (error == ESTALE) cache_purge(vp);
  return error;
}

int nfs4_do_setclientid(struct nfsmount *nmp, struct ucred *cred) {
  if (nmp->nm_clientid != 0) {
    printf("nfs4_do_setclientid: already have clientid!\n");
    return 0;
  }
  if (!nfs4_clientid_base_set) {
    nfs4_clientid_base = static_cast<uint32_t>(time_second);
    nfs4_clientid_base_set = true;
  }
  char host[MAXHOSTNAMELEN];
  client_host(nmp, host, sizeof host);
  int error = 0;
  // Each try changes the number behind the host name: a base of 1234567890 gives host-567890, then
  // host-567891. Only an id already in use leads to another try, and after five the raw status is
  // returned.
  for (int a = 0; a < kClientIdAttempts; a++) {
    char id[MAXHOSTNAMELEN + 16];
    snprintf(id, sizeof id, "%s-%d", host, static_cast<int>((nfs4_clientid_base + static_cast<uint32_t>(a)) % 1000000u));
    struct nfs4_oparg_setclientid sci = {};
    sci.cb_prog = kCallbackProgram;
    sci.namestr = id;
    sci.cb_netid = "tcp";
    sci.cb_univaddr = "";
    error = one_op(
        nmp, cred, "nfs4_do_setclientid()",
        [&](nfs4_compound *cp, nfsm_bcursor *b) { return nfsm_v4build_setclientid_xx(cp, &sci, b); },
        [&](nfs4_compound *cp, nfsm_dcursor *d) {
          int e = nfsm_v4dissect_setclientid_xx(cp, &sci, d);
          // Stored from inside the decoder, so a reply that fails to decode leaves the mount
          // without an id.
          if (e == 0) nmp->nm_clientid = sci.clientid;
          return e;
        });
    if (error == NFSERR_V4_CLID_INUSE) continue;
    if (error != 0) return error;
    // The confirmation reuses sci, which now holds the client id and the verifier the server just
    // returned.
    return one_op(
        nmp, cred, "nfs4_do_setclientid() (confirm)",
        [&](nfs4_compound *cp, nfsm_bcursor *b) { return nfsm_v4build_setclientid_confirm_xx(cp, &sci, b); },
        [&](nfs4_compound *cp, nfsm_dcursor *d) {
          return nfsm_v4dissect_simple_xx(cp, NFSV4OP_SETCLIENTID_CONFIRM, 0, d);
        });
  }
  return error;
}
