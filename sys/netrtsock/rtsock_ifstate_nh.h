#pragma once
// Replication records of next hops: the producer hooks of the next-hop
// layer, the resolve interests forwarding engines ask for, and the delayed
// reference drops that keep a next hop alive until every client has read
// the change that stopped using it.

#include <cstdint>

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rtentry;
struct rts_ifstate;
struct rts_ifcl;
struct rts_ifs_subs;
struct rts_ifstate_methods;
struct mbuf;

#define RTS_RNH_INFO_LEN 28
#define RTS_RNH_SNAP_LEN 36
#define RTS_RNH_MNH_SNAP_LEN 168
#define RTS_RNH_DELMSG_FIXLEN 288
#define RTS_NHC_DELMSG_FIXLEN 60
#define RTS_RNH_MAX_CHILDREN 32

// Substructure kinds of the delayed drops.
#define RTS_SUBS_RNH_UNREF 10
#define RTS_SUBS_RT_OLDNH 13
#define RTS_SUBS_COMP_DERIVED 25  // a composite's replaced derived next hops
#define RTS_SUBS_IRB_CNH 27

struct rts_rnh_snap {
  uint8_t type;
  uint8_t pfe;
  uint8_t af;
  uint8_t req_info;
  uint32_t word0;
  uint32_t index;
  uint32_t msg_data[2];
  uint16_t iflist_id;
  uint16_t iflist_table;
  uint8_t flood_kind;
  uint8_t flags;
  uint16_t kflags;
  uint32_t token;
  uint8_t xflags2;
  uint32_t children[RTS_RNH_MAX_CHILDREN];  // multicast next hops only
  uint32_t nchildren;
};

struct __attribute__((packed)) rts_rnh_info {
  uint8_t type;
  uint8_t pfe;
  uint8_t af;
  uint8_t flags;
  uint16_t kflags;
  uint16_t pad;
  uint32_t index;
  uint32_t refcnt;
  uint8_t pattern[8];
  uint32_t token;
};
static_assert(sizeof(struct rts_rnh_info) == RTS_RNH_INFO_LEN);

// One forwarding-engine interest in resolving a prefix through a next hop.
struct rts_rnh_resolve {
  struct rts_rnh_resolve *next;
  uint32_t index;
  uint64_t clients;
  uint16_t plen;
  uint8_t prefix[];
};

typedef void rts_subs_done_t(struct rts_ifs_subs *node, int op, int final);

__BEGIN_DECLS
const struct rts_ifstate_methods *rts_rnh_methods(void);

// 0, or ENOMEM when in an interrupt the record could not be had without
// sleeping (nothing was made).
int rts_rnh_ifstate_attach(rnh_t *rnh);
void rts_rnh_ifstate_change(rnh_t *rnh);
void rts_rnh_ifstate_detach(rnh_t *rnh);

int rts_rnhdelmlen(struct rts_ifstate *ifs);
int rts_rnhdelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_rnh_comp_delmput(struct rts_ifstate *ifs, struct mbuf **list);

// Resolve interests: 0, EINVAL for index 0 or an index no next hop has,
// ENOMEM. Without a client every forwarding engine and service card
// interested in next hops is named.
int rts_rnh_resolve_ifstate_attach(struct rtentry *rt, rnh_t *rnh, nh_idx_t index, struct rts_ifcl *client);
void rts_rnh_resolve_ident_free(struct rts_ifstate *ifs, struct rts_rnh_resolve *interest);
void rts_rnh_resolve_list_free(struct rts_rnh_resolve **list);
struct rts_rnh_resolve *rts_rnh_resolve_list(struct rts_ifstate *ifs);

// Delayed reference drops: the caller holds the reference dropped once
// every client has released the record.
void rnh_delay_unref(rnh_t *rnh, rnh_t *member);
void rnh_delay_ifs_unref(struct rts_ifstate *ifs, rnh_t *member, rts_subs_done_t *done);
void rt_delay_ifs_unref(struct rts_ifstate *rt_ifs, rnh_t *old_nh);
// The same on any record, with a completion that is handed the next hop
// and drops the reference itself.
void rnh_delay_ifs_unref_op(struct rts_ifstate *ifs, rnh_t *member, void (*done)(rnh_t *member));
// A release whose holder has no record: nothing reads it, so the release
// (through `done` when given) happens now (rts_unrecorded_unref.cc).
void rnh_unrecorded_unref(rnh_t *member, void (*done)(rnh_t *member));
// The same for a completion node of any kind: it runs now, as the last
// reader's release would run it, and is freed when it asks to be.
void rts_unrecorded_subs(struct rts_ifs_subs *node);
// The release of an IRB neighbour's container next-hop information once
// every client has read the change of its route's record (the callback, by
// default `rt_delay_irb_cnh_unref_op_done`, gets the list).
void rt_delay_irb_cnh_unref(struct rts_ifstate *rt_ifs, void *list, rts_subs_done_t *done);
void rt_delay_irb_cnh_unref_op_done(struct rts_ifs_subs *node, int op, int final);
// The list an IRB container node carries.
void *rt_delay_irb_cnh_list(const struct rts_ifs_subs *node);
// Sets the marker byte of a next hop's record (kept in its delete snapshot).
void rts_rnh_ifstate_set_marker(rnh_t *rnh, uint8_t marker);

const struct rts_rnh_snap *rts_rnh_snapshot(struct rts_ifstate *ifs);
// The next hop whose record slot an owner link is, or NULL for NULL.
rnh_t *rts_rnh_of_owner(void *owner);
// The replication record of the firewall filter of an index, or NULL.
struct rts_ifstate *rts_dfw_filter_record(uint32_t index);
__END_DECLS

// ---- routing-engine replication ----
__BEGIN_DECLS
// The acknowledgement slot of a daemon waiting for the next hop, 0 none.
uint32_t rts_rnh_ifstate_ack_word(struct rts_ifstate *ifs);
__END_DECLS

// ---- has-next-hop mask ----
__BEGIN_DECLS
// The mask of forwarding engines that have received a next hop, one bit
// per listener slot; NULL without a record.
uint64_t *rts_rnh_has_nh_mask(struct rts_ifstate *ifs);
// The record's flush-request word: while it is non-zero, a route change
// over the next hop is flushed to the engine with the update that makes
// it. NULL without a record.
uint16_t *rts_rnh_flush_request(struct rts_ifstate *ifs);
__END_DECLS
