#pragma once
// IPv6 multicast groups that the router listens to: the /128 group routes
// of a table with their group next hops, whose member units sit in the
// same tree the IPv4 groups use, and the per-unit records of units with
// memberships, which MLD keeps its listener state in.

#include "net/rt_nexthop.h"
#include "netinet/in_mcast.h"
#include "netinet6/in6.h"
#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct rtb;
struct rtentry;
struct iff;
struct ifl;

// The IPv6 group next hop: the shared group fields (mg_family 28), then
// the group's address.
struct in6_mgroup_nh {
  struct in_mgroup_nh mg;
  struct sockaddr_in6 mg_sin6;
};

// A unit with IPv6 memberships, on in6_ifmulti_inactive until MLD makes
// it active and moves it to in6_ifmulti_active.
struct in6_ifmulti {
  uint32_t in6m_ifl_index;
  uint16_t in6m_rtb_id;
  uint16_t in6m_idle_count;  // MLD: memberships without a pending report
  uint32_t in6m_members;     // member entries of the unit under any group
  uint32_t in6m_timer;       // MLD: the unit's earliest pending report, 0 none
  in_grlist in6m_pending;    // MLD: ordered by report time
  in_grlist in6m_idle;
  tailq_entry<in6_ifmulti> in6m_ring;
  bool in6m_active;
};

typedef tailq<in6_ifmulti, &in6_ifmulti::in6m_ring> in6_ifmulti_ring;

__BEGIN_DECLS
extern in6_ifmulti_ring in6_ifmulti_active, in6_ifmulti_inactive;
extern uint32_t in6_mgroup_nh_duplicate_delete;

// The group slot of the IPv6 route procedures: ops 1 add, 3 delete, 4 get,
// 5 get-next; the group route acted on or found in *out.
int in6_mgroup(struct rtb *rtb, int op, uint16_t plen, const uint8_t *group, struct rtentry **out);
[[nodiscard]] int in6_add_mgroup(struct rtb *rtb, const uint8_t *group, struct rtentry **out);
[[nodiscard]] int in6_rem_mgroup(rnh_t *nh);
[[nodiscard]] int in6_addgroup(const struct in6_addr *group, uint32_t ifl_index, struct in_grentry **out);
void in6_remgroup(struct in_grentry *ge);
void in6_mgroup_free(rnh_t *nh);
int in6_mgroup_change(struct rtb *unused, int op, struct rtentry *rt, rnh_t *target);
bool in6_dud_mgroup(const rnh_t *nh);
int in6_mcast_check_iff(struct iff *iff, struct ifl *ifl);
int in6_mgroup_output(rnh_t *nh, struct mbuf *m, int flags);
// The group route of a group (16 bytes) in a table, NULL when none.
struct rtentry *in6_mgroup_find(struct rtb *rtb, const uint8_t *group);
struct in6_ifmulti *in6_ifmulti_lookup(uint32_t ifl_index);

// MLD's listener state of a member entry, which the ND issue's MLD brings.
void mld6_start_listening(struct in6_ifmulti *in6m, struct in_grentry *ge);
void mld6_stop_listening(struct in6_ifmulti *in6m, struct in_grentry *ge);
__END_DECLS
