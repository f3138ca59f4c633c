#pragma once
// Aggregate next hops towards the forwarding engines, as messages and
// replication ask about them.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;
struct rnh;
struct rts_ifcl;
struct rts_ifstate;

__BEGIN_DECLS
// 1 for a member next hop of an aggregate, else 0.
int rt_pfe_agg_child_nh(const struct rnh *rnh);
// The first aggregate object that the client must see before the next
// hop, or NULL.
struct rts_ifstate *rt_pfe_nh_agg_get_dependents(struct rnh *rnh, struct rts_ifcl *client);
// Marks the aggregate child next hops of a next hop for the engines.
void rt_pfe_agg_cnh_set_pfe(struct rnh *rnh);
// The aggregate parent unit of a next hop, or NULL.
struct ifl *rt_pfe_get_agg_pifl(const struct rnh *rnh);
__END_DECLS

// ---- membership of units and families that are going ----
#include "sys/types.h"
struct ifs_ident;
struct iff;
struct pfe_peer;
// A member of a bundle unit being deleted and the peers it was announced to.
struct rt_pfe_agg_link_rec {
  uint32_t ifl_index;
  uint64_t peer_mask;  // one bit per listener slot
};
__BEGIN_DECLS
// The membership slots of a peer: a bundle unit reached it, a member
// family reached it, a member family's or a bundle unit's delete reached
// it (the replication records of the deleted objects): 0 or an errno.
int rt_pfe_agg_join(struct ifl *bundle, struct pfe_peer *peer);
int rt_pfe_agg_add(struct iff *iff, struct pfe_peer *peer);
int rt_pfe_agg_remove(struct ifs_ident *rec, struct pfe_peer *peer);
int rt_pfe_pifl_update_del(struct ifs_ident *rec, struct pfe_peer *peer);
// What the replication layer keeps of a member family it detaches: the
// joined mask of its bundle, its own member mask and the bundle unit's
// index (all 0 for any other family); the link leaves the name tree.
void rt_pfe_get_node_data(struct iff *iff, uint64_t *joined, uint64_t *member, uint32_t *bundle_index);
// The same for a bundle unit it detaches: agg_max_links pairs (NULL when
// none; M_TEMP, freed with the record) and the joined mask, then cleared.
void rt_pfe_get_cifl_list(struct ifl *bundle, struct rt_pfe_agg_link_rec **list, uint64_t *joined);
__END_DECLS

// ---- the backup engine's aggregate slots ----
struct iff;
struct pfe_peer;
__BEGIN_DECLS
// The backup engine's handling of aggregate units and their families.
void rt_pfe_agg_slave_update_ifl(struct pfe_peer *peer, int op, struct ifl *ifl);
void rt_pfe_agg_slave_update_iff(struct pfe_peer *peer, int op, struct iff *iff);
__END_DECLS

// ---- member links of bundle units ----
__BEGIN_DECLS
// Whether a member unit's child next hop may be added now.
int rt_pfe_safe_to_add_nh(struct iff *member_iff, struct ifl *member);
// A member's child next hops of the bundle unit's aggregate next hops: 0 or an errno.
int rt_pfe_nh_agg_add_ifl(struct ifl *bundle, struct ifl *member);
int rt_pfe_nh_agg_remove_ifl(struct ifl *bundle, struct ifl *member);
// The same on a backup routing engine (bundle NULL: the member's own).
int rt_pfe_nh_agg_add_ifl_backup(struct ifl *bundle, struct ifl *member);
void rt_pfe_nh_agg_report_membership_change(struct ifl *bundle);
// Sends the bundle unit's aggregate next hops again.
void rt_pfe_agg_active_nh_update(struct ifl *bundle);
// A bundle unit's aggregate next-hop information (in its bundle part):
// made at the unit's creation (0 or ENOMEM), and at its delete its
// index table destroyed, its representative lists and multicast next
// hops cleaned up and the record freed.
int rt_pfe_nh_agg_info_alloc_and_set(struct ifl *bundle);
void rt_pfe_nh_agg_info_free(struct ifl *bundle);
// The membership messages of a bundle unit to the engines (peer NULL:
// every peer that must see it): 0 or an errno.
int if_msg_agg_add(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer);
int if_msg_agg_remove(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer, int flag, int flag2);
__END_DECLS

