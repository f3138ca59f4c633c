#pragma once
// XDR over packet-buffer chains, shared by the NFS client and server: the
// build and dissect cursors and their routines, strings and opaques, the
// copies between a chain and a transfer, the RPC call and reply headers and
// the stream record mark.

#include <cstdint>
#include "sys/systm.h"

#include "nfs/nfsproto.h"
#include "nfs/rpcv2.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct uio;
struct ucred;
struct vnode;

// Where the next item of a chain under construction goes: the last buffer
// and the byte just past its data.
struct nfsm_bcursor {
  struct mbuf *mb;
  uint8_t *bpos;
};

// Where the next unread item of a received chain lies.
struct nfsm_dcursor {
  struct mbuf *md;
  uint8_t *dpos;
};

// XDR words in network order, read and written wherever they lie (a
// received chain's items need not be aligned).
inline uint32_t nfsm_word(const void *p) {
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return w;
}
inline void nfsm_setword(void *p, uint32_t w) { memcpy(p, &w, sizeof w); }
constexpr uint32_t txdr_unsigned(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint32_t fxdr_unsigned(uint32_t w) { return __builtin_bswap32(w); }
inline uint32_t fxdr_get(const void *p) { return fxdr_unsigned(nfsm_word(p)); }
inline void txdr_put(void *p, uint32_t v) { nfsm_setword(p, txdr_unsigned(v)); }

// The words every message compares against, in network order.
extern const uint32_t rpc_call, rpc_reply, rpc_vers, rpc_msgaccepted, rpc_msgdenied, rpc_mismatch, rpc_autherr,
    rpc_auth_unix, nfs_true, nfs_false, nfs_xdrneg1;

// Transaction id of the last call built; 0 before the first.
extern uint32_t nfs_xid;
// The version-2 procedure sent for each client procedure.
extern const int nfsv2_procid[NFS_NPROCS];

__BEGIN_DECLS
// Build side. Allocations wait for memory.
struct mbuf *nfsm_reqhead(struct vnode *vp, u_long procid, int hsiz);
void *nfsm_build_xx(int s, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_strtom_xx(const char *a, int s, int m, struct nfsm_bcursor *b);
int nfsm_strtmbuf(struct nfsm_bcursor *b, const char *cp, long siz);
// A fault copying from user space gives EFAULT; the chain then holds the
// bytes copied before it, the transfer is advanced by them, and no padding
// follows.
[[nodiscard]] int nfsm_uiotombuf(struct uio *uiop, struct nfsm_bcursor *b, int siz);

// Dissect side. `how` is M_WAITOK or M_NOWAIT.
void *nfsm_dissect_xx(int s, struct nfsm_dcursor *d);
void *nfsm_dissect_xx_nonblock(int s, struct nfsm_dcursor *d);
void *nfsm_dissect_xx_sub(int s, struct nfsm_dcursor *d, int how);
void *nfsm_disct(struct nfsm_dcursor *d, int siz, int left, int how);
[[nodiscard]] int nfs_adv(struct nfsm_dcursor *d, int offs, int left);
[[nodiscard]] int nfsm_adv_xx(int s, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_strsiz_xx(int *s, int m, struct nfsm_dcursor *d);
// A fault copying out to user space gives EFAULT, with the transfer
// advanced by the bytes copied before it and the cursor just past them.
[[nodiscard]] int nfsm_mbuftouio(struct nfsm_dcursor *d, struct uio *uiop, int siz);

// The whole call message for a body of mrest_len bytes: returns its head
// (with the packet header), its last header buffer in *mheadend and the
// transaction-id word in *xidpp.
struct mbuf *nfsm_rpchead(struct ucred *cr, int nmflag, int procid, int auth_type, int auth_len,
                          struct mbuf *mrest, int mrest_len, struct mbuf **mheadend, uint32_t **xidpp);
// The reply header after the transaction id and direction: 0 with the
// cursor on the procedure's status, or EOPNOTSUPP, EACCES,
// EPROTONOSUPPORT, EBADRPC.
[[nodiscard]] int nfsm_rpcreply(struct nfsm_dcursor *d);

// The record mark before a call of len bytes; and the record length a
// received mark announces, or 0 when the stream is out of step.
uint32_t nfsm_recmark(uint32_t len);
uint32_t nfsm_reclen(uint32_t mark);

// Makes a received chain's items 4-byte aligned so that XDR words can be
// read in place: the chain from its first misaligned buffer on is copied
// into fresh buffers (*copied then true). ENOMEM, with the chain as it was,
// when a no-wait allocation fails.
[[nodiscard]] int nfsm_realign(struct mbuf **pm, int how, bool *copied);

uint64_t nfs_curusec(void);

// Datagram congestion control and round-trip estimators shared by the RPC
// transports: the window (units of 256 per call, 1 to 32 calls) grows by
// about one call per round trip and halves on a retransmission; the
// smoothed round trip is scaled by 8 and its deviation by 4.
void nfsm_cwnd_reply(int *cwnd, int sent);
void nfsm_cwnd_rexmit(int *cwnd);
void nfsm_rtt_sample(int *srtt, int *sdrtt, int rtt);
// The retransmission time-out of timing class `cls` (1 to 4).
int nfsm_rto(int srtt, int sdrtt, int cls);
__END_DECLS
