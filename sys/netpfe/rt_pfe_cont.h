#pragma once
// Container next hops towards the forwarding engines, as address messages
// describe them.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rnh;
struct rts_hdr;
struct rts_ifcl;
struct rts_ifstate;

__BEGIN_DECLS
// Whether the next hop is a container next hop.
int rnh_is_cont_nh(void *nh);
// Adds the container infos of the next hop to a message: 0 or an errno.
int rnh_cont_append_cnh_tlv(void *nh, struct rts_hdr *hdr, struct mbuf **list);
// The first container object that the client must see before the next
// hop, or NULL.
struct rts_ifstate *rt_pfe_nh_cont_get_dependents(struct rnh *rnh, struct rts_ifcl *client);
// Every client acknowledged a next hop over a container unit.
void rt_pfe_nh_cont_nh_ack(struct rnh *rnh);
// Cleans up the container information an IRB neighbour gave up, once its
// change has been read by every client.
void rt_pfe_nh_subs_cleanup_cont_info(void *list);
__END_DECLS

// ---- member links of container-treated bundle units ----
struct ifl;
struct iff;
__BEGIN_DECLS
// A member family's child next hops of a bundle unit's container next
// hops: 0 or an errno.
int rt_pfe_nh_container_ciff_add(struct ifl *bundle, struct iff *member_iff);
void rt_pfe_nh_cont_report_membership_change(struct ifl *bundle);
// The container record of a bundle unit treated as a container: made at
// the unit's creation (0 or ENOMEM), cleaned up and freed at its delete.
int rt_pfe_cont_info_alloc_and_set(struct ifl *bundle);
void rt_pfe_cont_info_free(struct ifl *bundle);
__END_DECLS

// ---- container units and their member families ----
__BEGIN_DECLS
// A container unit's multicast next hops (the device's attach slot), its
// membership on a backup routing engine (the master's value), and the
// child next-hop indices a member family leaves behind at its delete.
void rt_pfe_nh_cont_mnh_attach(struct ifl *ifl, void *new_mnh, void *old_mnh);
void rt_pfe_nh_cont_membership_change(struct ifl *bundle, uint32_t value);
void rt_pfe_nh_cont_store_cnh_indices(struct iff *member_iff);
__END_DECLS
