#pragma once
// IPv4 multicast groups that the router listens to: the /32 group routes of
// a table with their group next hops, the tree of member units under each
// group, and the per-unit records of units with memberships, which IGMP
// keeps its report state in.

#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct rtb;
struct rtentry;
struct iff;
struct ifl;

#define IN_MGROUP_ROOT_MASK 0xffffffffu

// One member unit of a group; entries are both the inner nodes and the
// leaves of the group's PATRICIA tree keyed by unit index.
struct in_grentry {
  struct in_grentry *ge_left, *ge_right;
  uint32_t ge_key;   // the member unit's index
  uint32_t ge_mask;  // the bit this entry tests
  uint16_t ge_uses;
  // IGMP: another host reported the group; the report time (0 idle); the
  // link on the unit record's pending or idle list.
  uint16_t ge_reported;
  uint32_t ge_time;
  tailq_entry<in_grentry> ge_link;
  rnh_t *ge_nh;  // the group next hop
};

typedef tailq<in_grentry, &in_grentry::ge_link> in_grlist;

// A unit with memberships. The ring link puts it on in_ifmulti_active
// (pending reports, ordered by inm_next) or on in_ifmulti_inactive.
struct in_ifmulti {
  uint32_t inm_ifl_index;
  uint16_t inm_rtb_id;
  uint16_t inm_idle_count;
  uint32_t inm_next;      // the unit's earliest pending report, 0 none
  uint32_t inm_v1_until;  // a version 1 router was heard until then, 0 none
  in_grlist inm_pending;  // ordered by report time
  in_grlist inm_idle;
  tailq_entry<in_ifmulti> inm_ring;
  bool inm_active;
};

typedef tailq<in_ifmulti, &in_ifmulti::inm_ring> in_ifmulti_ring;

// The group next hop of a group route; mg_family tells the IPv4 groups
// (2) from the IPv6 ones (28), which carry their address after it.
struct in_mgroup_nh {
  struct rnh mg_head;
  struct rt_data mg_rtd;  // the route's data: target changes reach in_mgroup_change
  struct sockaddr_in mg_sin;
  uint16_t mg_family;
  uint32_t mg_members;
  rnh_t *mg_target;
  struct in_grentry *mg_tree;
};

__BEGIN_DECLS
extern in_ifmulti_ring in_ifmulti_active, in_ifmulti_inactive;
// Replicated group-route deletes that named another next hop.
extern uint32_t in_mgroup_nh_duplicate_delete;

// The group slot of the IPv4 route procedures: ops 1 add, 3 delete, 4 get,
// 5 get-next; the group route acted on or found in *out.
int in_mgroup(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out);
[[nodiscard]] int in_add_mgroup(struct rtb *rtb, const uint8_t *group, struct rtentry **out);
[[nodiscard]] int in_rem_mgroup(rnh_t *nh);
[[nodiscard]] int in_addgroup(struct in_addr group, uint32_t ifl_index, struct in_grentry **out);
void in_remgroup(struct in_grentry *ge);
int in_mgroup_change(struct rtb *unused, int op, struct rtentry *rt, rnh_t *target);
void in_mgroup_free(rnh_t *nh);
// A group next hop's target next hop (none without one), and whether a
// unit is a member of its group.
rnh_t *in_mgroup_target(rnh_t *nh);
bool in_mgroup_member(rnh_t *nh, uint32_t ifl_index);
// The member tree of a group next hop of either family: an entry goes in,
// and one that is not the last comes out (false when it is not there).
void in_mgroup_tree_insert(rnh_t *nh, struct in_grentry *ge);
bool in_mgroup_tree_remove(rnh_t *nh, struct in_grentry *ge);
// The next-hop index a replicated group request carries, 0 elsewhere.
nh_idx_t in_mgroup_replicated_index(void);
// The walk that empties a table of its clones.
int in_remove_clone(void *arg, struct rtentry *rt);
int in_mcast_check_iff(struct iff *iff, struct ifl *ifl);
// The group route of a group (4 bytes, network order) in a table, NULL
// when the table has none.
struct rtentry *in_mgroup_find(struct rtb *rtb, const uint8_t *group);
// The member entry of a unit under a group next hop, NULL when none.
struct in_grentry *in_mgroup_lookup(rnh_t *nh, uint32_t ifl_index);
// The group address of a group next hop (network order).
struct in_addr in_mgroup_addr(const rnh_t *nh);
// The per-unit record of a unit, NULL when it has no memberships.
struct in_ifmulti *in_ifmulti_lookup(uint32_t ifl_index);
__END_DECLS
