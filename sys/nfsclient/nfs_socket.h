#pragma once
// The client's RPC transport: the record of a call in progress, the queue
// of every outstanding call, reply matching and the signals that end calls
// on interruptible mounts.

#include <cstdint>

#include "nfs/nfs_common.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/signal.h"

struct callout;
struct mbuf;
struct nfsmount;
struct socket;
struct sockaddr;
struct ucred;
struct thread;
struct vnode;

// r_flags.
#define R_TIMING 0x01      // the round trip feeds the estimators
#define R_SENT 0x02        // counted in the congestion window
#define R_SOFTTERM 0x04    // soft-terminated
#define R_RESENDERR 0x08   // the last retransmission attempt failed
#define R_TPRINTFMSG 0x20  // "not responding" was printed for this call
#define R_MUSTRESEND 0x40

struct nfsreq {
  tailq_entry<nfsreq> r_chain;
  struct mbuf *r_mreq;  // the whole call, kept for retransmission
  struct mbuf *r_mrep;  // the matched reply
  struct nfsm_dcursor r_md;  // where the reply's decoding goes on
  struct nfsmount *r_nmp;
  struct vnode *r_vp;
  uint32_t r_xid;  // network order
  int r_flags;
  int r_retry;
  int r_rexmit;
  int r_procnum;
  int r_rtt;  // timer runs since the last send; -1 while waiting to be sent
  int r_lastmsg;
  struct thread *r_td;
};

// Congestion window units and limit.
#define NFS_CWNDSCALE 256
#define NFS_MAXCWND (NFS_CWNDSCALE * 32)

extern tailq<nfsreq, &nfsreq::r_chain> nfs_reqq;  // nfs_reqq_mtx
extern struct mtx nfs_reqq_mtx, nfs_reply_mtx;
// The retransmission timer.
extern struct callout nfs_callout;
// Period of the retransmission timer, in clock ticks.
extern int nfs_ticks;
extern const int proct[NFS_NPROCS];
extern const int nfs_backoff[8];
extern int nfs_realign_test, nfs_realign_count;

// Tunables of the transport.
extern int nfs_bufpackets, nfs_reconnects, nfs3_jukebox_delay, nfs_tprintf_initial_delay, nfs_tprintf_delay;

__BEGIN_DECLS
// A call of procedure `procnum` with body `mrest` (consumed): 0 with the
// reply and the cursor after its status word; for version 3 a server's
// status comes back with NFSERR_RETERR set and the reply too.
[[nodiscard]] int nfs_request(struct vnode *vp, struct mbuf *mrest, int procnum, struct thread *td,
                              struct ucred *cred, struct mbuf **mrp, struct nfsm_dcursor *d);
[[nodiscard]] int nfs_connect(struct nfsmount *nmp, struct nfsreq *rep);
[[nodiscard]] int nfs_reconnect(struct nfsreq *rep);
void nfs_disconnect(struct nfsmount *nmp);
void nfs_safedisconnect(struct nfsmount *nmp);
[[nodiscard]] int nfs_send(struct socket *so, struct sockaddr *nam, struct mbuf *top, struct nfsreq *rep);
// Sleeps, with only the call-ending signals open when catching them.
int nfs_msleep(struct thread *td, void *ident, struct mtx *mtx, int priority, const char *wmesg, int timo);
int nfs_tsleep(struct thread *td, void *ident, int priority, const char *wmesg, int timo);
void nfs_clnt_match_xid(struct socket *so, struct nfsmount *nmp, struct mbuf *mp);
[[nodiscard]] int nfs_realign(struct mbuf **pm, int hsiz);
[[nodiscard]] int nfs_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td);
bool nfs_sig_pending(struct __sigset set);
void nfs_set_sigmask(struct thread *td, struct __sigset *oldset);
void nfs_restore_sigmask(struct thread *td, struct __sigset *set);
void nfs_softterm(struct nfsreq *rep);
// The retransmission timer, every nfs_ticks.
void nfs_timer(void *arg);
void nfs_msg(struct thread *td, const char *server, const char *msg, int error);
void nfs_down(struct nfsreq *rep, struct nfsmount *nmp, struct thread *td, const char *msg, int error, int flags);
void nfs_up(struct nfsreq *rep, struct nfsmount *nmp, struct thread *td, const char *msg, int flags);
// The mount's send lock.
[[nodiscard]] int nfs_sndlock(struct nfsreq *rep);
void nfs_sndunlock(struct nfsreq *rep);
// Soft-terminates the mount's calls and waits up to 30 s for them to go.
[[nodiscard]] int nfs_nmcancelreqs(struct nfsmount *nmp);
__END_DECLS
