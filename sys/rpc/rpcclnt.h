#pragma once
// The kernel's ONC RPC client: one socket per client record, calls matched
// to replies by transaction id, datagram calls retransmitted on a timer
// under a congestion window with exponential back-off.

#include <cstdint>

#include "nfs/nfs_common.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/queue.h"

struct callout;
struct mbuf;
struct socket;
struct sockaddr;
struct thread;
struct ucred;

MALLOC_DECLARE(M_RPC);

// rc_flag.
#define RPCCLNT_SOFT 0x001
#define RPCCLNT_INT 0x002
#define RPCCLNT_NOCONN 0x004
#define RPCCLNT_DUMBTIMR 0x010
#define RPCCLNT_SNDLOCK 0x100
#define RPCCLNT_WANTSND 0x200
#define RPCCLNT_RCVLOCK 0x400
#define RPCCLNT_WANTRCV 0x800

#define RPCAUTH_NULL 0
#define RPCAUTH_UNIX 1

struct rpc_auth {
  uint32_t auth_type;
};

struct rpc_program {
  uint32_t prog_id;
  uint32_t prog_version;
  const char *prog_name;  // what every message calls the server
};

struct rpcclnt {
  int rc_flag;
  int rc_wsize, rc_rsize;
  struct sockaddr *rc_name;  // the server, owned by the caller
  struct socket *rc_so;      // nullptr while disconnected
  int rc_sotype, rc_soproto, rc_soflags;
  int rc_timeo;  // initial time-out, in timer runs
  int rc_retry;  // retransmissions a soft client allows
  int rc_srtt[4];   // smoothed round trip per class, scaled by 8
  int rc_sdrtt[4];  // smoothed deviation, scaled by 4
  int rc_sent;      // in-flight units, 256 a call
  int rc_cwnd;      // congestion window, same units
  int rc_timeouts;  // consecutive time-outs, 0 to 8
  int rc_deadthresh;
  struct rpc_auth *rc_auth;
  struct rpc_program *rc_prog;
  int rc_proctlen;
  const int *rc_proct;  // timing class of each procedure
};

// r_flags.
#define R_TIMING 0x01
#define R_SENT 0x02
#define R_SOFTTERM 0x04
#define R_TPRINTFMSG 0x20
#define R_MUSTRESEND 0x40
#define R_GETONEREP 0x80

struct rpctask {
  tailq_entry<rpctask> r_chain;
  struct mbuf *r_mreq;  // the call, record mark included on streams
  struct mbuf *r_mrep;  // the matched reply
  struct nfsm_dcursor r_md;  // after the id and direction words
  struct rpcclnt *r_rpcclnt;
  uint32_t r_xid;  // network order
  int r_flags;
  int r_retry;
  int r_rexmit;
  int r_procnum;
  int r_rtt;  // timer runs since the last send; -1 while waiting to be sent
  struct thread *r_td;
};

struct rpc_reply_info {
  uint32_t stat;       // 0 accepted, 1 denied
  uint32_t detail;     // accept or reject status
  uint32_t autherr;
  uint32_t mismatch_low, mismatch_high;
  struct mbuf *mrep;   // the caller's from then on
  uint32_t verf_type, verf_size;
  struct nfsm_dcursor verf;
  struct nfsm_dcursor result;  // after the accept status
};

struct rpcstats_t {
  unsigned rpcretries, rpcrequests, rpctimeouts, rpcunexpected, rpcinvalid;
};
extern struct rpcstats_t rpcstats;
extern int rpcclnt_ticks;
extern struct callout rpcclnt_callout;
extern const int rpcclnt_backoff[8];
extern tailq<rpctask, &rpctask::r_chain> rpctask_q;

__BEGIN_DECLS
void rpcclnt_init(void);
void rpcclnt_uninit(void);
[[nodiscard]] int rpcclnt_create(struct rpcclnt **rpc);
void rpcclnt_destroy(struct rpcclnt *rpc);
[[nodiscard]] int rpcclnt_setup(struct rpcclnt *clnt, struct rpc_program *program, struct sockaddr *addr, int sotype,
                                int soproto, struct rpc_auth *auth, int max_read_size, int max_write_size, int flags);
[[nodiscard]] int rpcclnt_connect(struct rpcclnt *rpc, struct thread *td);
[[nodiscard]] int rpcclnt_reconnect(struct rpctask *rep, struct thread *td);
void rpcclnt_disconnect(struct rpcclnt *rpc);
void rpcclnt_safedisconnect(struct rpcclnt *rpc);
// One call of `procnum` with body `mrest`, which stays the caller's.
[[nodiscard]] int rpcclnt_request(struct rpcclnt *rpc, struct mbuf *mrest, int procnum, struct thread *td,
                                  struct ucred *cred, struct rpc_reply_info *reply);
// Sends the chain (consumed) on the socket for the request, or for none;
// errors that only mean "send again later" come back as 0.
[[nodiscard]] int rpcclnt_send(struct socket *so, struct sockaddr *nam, struct mbuf *top, struct rpctask *task);
[[nodiscard]] int rpcclnt_sigintr(struct rpcclnt *rpc, struct rpctask *task, struct thread *td);
[[nodiscard]] int rpcclnt_cancelreqs(struct rpcclnt *rpc);
void rpcclnt_timer(void *arg);
// Timing class of a procedure, 0 when untimed.
int rpcclnt_proct(struct rpcclnt *rpc, int procnum);
// n contiguous bytes at the cursor, or EBADRPC.
[[nodiscard]] int rpcm_disct(struct nfsm_dcursor *d, int n, uint8_t **out);
[[nodiscard]] int rpc_adv(struct nfsm_dcursor *d, int n);
__END_DECLS
