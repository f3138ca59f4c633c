#pragma once
// Replication of the kernel's objects to the other routing engines: the
// slots of the routing-engine update vector and the steps they share.

#include "net/rt_nexthop.h"
#include "netpfe/pfe_peer.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rts_ifstate;
struct rtentry;

// IPC majors of replicated objects.
#define RE_IPC_IF 3   // interface objects, SAs, ATM paths and circuits
#define RE_IPC_NH 6   // next hops
#define RE_IPC_RT 9   // route tables, routes, name tables, mesh groups

// Subtypes.
#define RE_IFD_SUBTYPE 109
#define RE_IFL_SUBTYPE 110
#define RE_IFF_SUBTYPE 111
#define RE_IFA_SUBTYPE 112
#define RE_SADB_SUBTYPE 114
#define RE_IFVP_SUBTYPE 123
#define RE_IFDEST_SUBTYPE 124
#define RE_IFVC_SUBTYPE 142
#define RE_RNH_SUBTYPE 32
#define RE_RTB_SUBTYPE 14
#define RE_RT_SUBTYPE 18
#define RE_NTBL_SUBTYPE 19
#define RE_MGR_SUBTYPE 20
#define RE_MESH_SUBTYPE 25

// Where a legacy message carries its replication handle.
#define RE_LEGACY_HANDLE_OFFSET 24

__BEGIN_DECLS
extern peer_update_fn *const re_peer_update_vector[PEER_UPDATE_VECTOR_SLOTS];

// ---- the steps every slot shares ----

// A record the slot does not send: the backup's acknowledgement chain
// moves past it. Always 1 (consumed).
int re_update_skip(struct pfe_peer *peer, struct rts_ifstate *ifs);
// The first skip tests of every slot: the object is gone and the change is
// no delete, or the record is private.
bool re_update_gone_or_private(int op, const void *live, struct rts_ifstate *ifs);
// The 32-bit handle naming the master's record to the backup engine.
uint32_t re_update_handle(const struct rts_ifstate *ifs);
// Writes the handle into a built routing-socket message (the field that
// follows its header).
void re_update_set_handle(struct mbuf *m, const struct rts_ifstate *ifs);
// Writes the handle, sends the message in one IPC message and releases
// it: 1 when sent.
int re_update_send(struct pfe_peer *peer, int major, int subtype, struct mbuf *m, const struct rts_ifstate *ifs);
// After a sent delete of a device, unit or next hop: a line-card-chassis
// engine must acknowledge it.
void re_update_delete_sent(struct pfe_peer *peer, int op);
// Logs a build failure of a slot and releases what was built.
void re_update_build_failed(const char *fmt, const char *slot, struct mbuf *m);
// The record an acknowledgement names, NULL when no record on the chain
// has that handle.
void *rts_slave_ack_record_of_cookie(uint32_t cookie);

// ---- the slots ----
peer_update_fn ifd_re_update, ifl_re_update, iff_re_update, ifa_re_update, sadb_re_update, ifvp_re_update,
    ifvc_re_update;
peer_update_fn rtb_re_update, rt_re_update, rnh_re_update, ntbl_re_update, mesh_group_re_update;
peer_update_fn ifl_slave_re_update, iff_slave_re_update;

int rtb_re_delete(struct pfe_peer *peer, int op, struct rts_ifstate *ifs);
int rt_re_delete(struct pfe_peer *peer, int op, struct rts_ifstate *ifs);
int mgr_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, struct rtentry *rt);
int mgr_re_delete(struct pfe_peer *peer, int op, struct rts_ifstate *ifs);
int rnh_comp_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, rnh_t *rnh);
int mesh_group_re_delete(struct pfe_peer *peer, int op, struct rts_ifstate *ifs);
__END_DECLS
