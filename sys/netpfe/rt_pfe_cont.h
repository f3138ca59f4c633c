#pragma once
// Container next hops towards the forwarding engines: the child indexes a
// container unit's next hops keep per member, their acknowledgement by the
// engines, and their replication to the backup routing engine.

#include "net/nh_index.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rnh;
struct rts_hdr;
struct rts_ifcl;
struct rts_ifstate;
struct rts_iff_snap;
struct rnh_req_ext;
struct itable32;
struct mnh;
struct mnh_member;
struct pfe_peer;
struct ifl;
struct iff;

#define RT_PFE_CONT_MAX_MEMBERS 16
#define RT_PFE_CONT_CIFF_READY 0x20  // member family: every child acknowledged

// One per unicast next hop on a container unit.
struct rt_pfe_nh_cont_info {
  struct rnh *nh;
  uint32_t pending;  // bit p: the child of member position p awaits its acknowledgement
  uint32_t children[RT_PFE_CONT_MAX_MEMBERS];  // reserved child index per member position, 0: none
};

// One per container unit, in its bundle part.
struct rt_pfe_cont_info {
  struct itable32 *nhtable;  // rt_pfe_nh_cont_info by next-hop index
  struct mnh_member *mnh;
};

__BEGIN_DECLS
extern struct itable32 *rnhconttable, *rnh_cont_pend_table;

// Whether the next hop is a container next hop.
int rnh_is_cont_nh(void *nh);
// Adds the container records of the next hop to a message: 0 or an errno.
int rnh_cont_append_cnh_tlv(void *nh, struct rts_hdr *hdr, struct mbuf **list);
// The first container object that the client must see before the next
// hop, or NULL.
struct rts_ifstate *rt_pfe_nh_cont_get_dependents(struct rnh *rnh, struct rts_ifcl *client);
// Every client acknowledged a next hop over a container unit.
void rt_pfe_nh_cont_nh_ack(struct rnh *rnh);
// The next hop's interface-state record is freed: its children go.
void rt_pfe_nh_cont_cnh_free(nh_idx_t index);
// Cleans up the container information an IRB neighbour gave up, once its
// change has been read by every client.
void rt_pfe_nh_subs_cleanup_cont_info(void *record);

// The pre-operation hook of a next hop on a container unit and its
// unicast message to one peer (op 1 add, 2 change) are declared with the
// next-hop updates (netpfe/rt_pfe_nh.h).

// Backup routing engine: a replicated container next-hop request (op 1
// add, 2 change, 3 delete): 0 or an errno.
int rnh_cont_request(int op, uint32_t ifl_index, nh_idx_t index, struct rnh_req_ext *ext, uint32_t underlying);
struct rt_pfe_nh_cont_info *rnh_cont_rep_process_mac_move(uint32_t old_ifl, uint32_t new_ifl, nh_idx_t index);
bool rnh_cont_is_mac_move_detected(uint32_t ifl_index, nh_idx_t index);
struct rt_pfe_nh_cont_info *rt_pfe_nh_remove_frm_cont_table(nh_idx_t index);
struct rt_pfe_nh_cont_info *rt_pfe_nh_cont_info_get_frm_cont_table(nh_idx_t index);

// A departing member's children stay reserved until its family's
// interface-state record is freed.
void rt_pfe_nh_cont_store_cnh_indices(struct iff *member_iff);
void rts_cont_iff_ifstate_detach(struct iff *member_iff, struct rts_iff_snap *snap);
void rts_cont_iff_ifstate_free(struct rts_iff_snap *snap);

// Multicast membership of a container unit.
void rt_pfe_nh_cont_mnh_attach(struct ifl *cont, void *new_mnh, void *old_mnh);
void rt_pfe_cont_mnh_cleanup(struct ifl *cont);
void rt_pfe_nh_cont_membership_change(struct ifl *cont, uint32_t value);
__END_DECLS

// ---- member links of container-treated bundle units ----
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
