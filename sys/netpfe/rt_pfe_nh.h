#pragma once
// Next hops towards the forwarding engine: what the neighbour layers of a
// backup engine ask of its master.

#include "net/route.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
// Forwards a resolve request (the resolve next hop's index, the origin
// word, the prefix length, then the address bytes) to the master engine:
// 0, or ENOMEM when no message buffer is free.
int rt_pfe_nh_send_resolve_request(rnh_t *resolve, uint32_t origin, uint16_t plen, const uint8_t *addr);
__END_DECLS

// ---- next-hop updates towards the forwarding engines ----
#include "netpfe/rt_pfe.h"
#include "netpfe/rt_pfe_nhmsg.h"
#include "sys/types.h"

struct pfe_peer;
struct rts_ifstate;
struct rts_rnh_snap;
struct iflist;
typedef struct ifl ifl_t;
typedef struct ifd ifd_t;
typedef struct iff iff_t;

__BEGIN_DECLS
extern int rnh_ucast_pause_int;           // net.rnh_unicast_pause_interval, ticks
extern int rnh_lcc_ucast_pause_int;       // net.rnh_lcc_unicast_pause_interval, ticks
extern int rnh_home_fpc_deadlock_detect;  // net.rnh_home_fpc_deadlock_detect

// The protocol code of a next hop of family af whose family record is of
// family rec_af; tag is its valid label area or NULL.
uint8_t rt_pfe_nh_af_to_proto(int af, int rec_af, const uint8_t *tag, const rnh_t *rnh);
// The label words of a label area: their count, the label flags in *flags.
int rt_pfe_gen_tag_words(const uint8_t *tag, uint32_t words[3], uint32_t *flags);
// The forwarding flags of a next hop sent on an ifl for a family.
uint16_t rt_pfe_get_nh_flags(rnh_t *rnh, uint32_t ifl_index, int af);
// The has-next-hop mask: a bit per listener slot.
void rt_pfe_set_has_nh(struct pfe_peer *peer, rnh_t *rnh);
int rt_pfe_has_nh(struct pfe_peer *peer, rnh_t *rnh);
// The peer a peer waits for (its home engine), or NULL.
struct pfe_peer *rt_pfe_nh_waiting_for(const struct pfe_peer *peer);
// 0 when the next hop may go to the peer now, EAGAIN after pausing it.
int rt_pfe_nh_home_fpc_check(struct pfe_peer *peer, rnh_t *rnh, ifd_t *ifd);
int rt_pfe_nh_home_lcc_check(struct pfe_peer *peer, rnh_t *rnh);
// The member family of an aggregate child next hop, or NULL.
struct iff *rt_pfe_nh_get_child_iff(rnh_t *rnh);
int rt_pfe_multirt_nh_update(struct pfe_peer *peer, int op, rnh_t *rnh, iff_t *iff, int af);
// Update slots: non-zero when done.
int rt_pfe_nh_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int rnh_slave_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int is_pseudo_resolved(const rnh_t *rnh);

// What the update slot calls of its neighbours: the next-hop message
// senders, the interest rules, the bundle next hops.
int rt_msg_add_nh(struct pfe_peer *peer, uint8_t proto, rnh_t *rnh, uint8_t type, ifl_t *ifl, int n,
                  const uint32_t *entries);
int rt_msg_change_nh(struct pfe_peer *peer, uint8_t proto, rnh_t *rnh, uint8_t type, ifl_t *ifl, int n,
                     const uint32_t *entries);
int rt_msg_add_l2_nh(struct pfe_peer *peer, uint8_t proto, int rlen, const void *rewrite, rnh_t *rnh, ifl_t *ifl,
                     const uint32_t *labels, int nlabels, uint32_t flags, int n, const uint32_t *entries);
int rt_msg_change_l2_nh(struct pfe_peer *peer, uint8_t proto, int rlen, const void *rewrite, rnh_t *rnh, ifl_t *ifl,
                        const uint32_t *labels, int nlabels, uint32_t flags, int n, const uint32_t *entries,
                        uint8_t last);
int rt_msg_add_idxd_nh(struct pfe_peer *peer, uint32_t index, unsigned n, rnh_t *rnh);
int rt_msg_add_resolve_nh(struct pfe_peer *peer, uint8_t proto, struct rtentry *rt, rnh_t *rnh);
int rt_msg_add_mgroup_nh(struct pfe_peer *peer, rnh_t *rnh, ifl_t *ifl, uint32_t group);
int rt_msg_change_mgroup_nh(struct pfe_peer *peer, rnh_t *rnh, ifl_t *ifl, uint32_t group);
int rt_msg_add_crypto_nh(struct pfe_peer *peer, uint32_t index, rnh_t *rnh);
int rt_msg_add_sample_nh(struct pfe_peer *peer, uint32_t index, unsigned n, rnh_t *rnh);
int rt_msg_send_flood_nh(struct pfe_peer *peer, int op, rnh_t *rnh);
int rt_msg_send_service_nh(struct pfe_peer *peer, uint8_t proto, int op, rnh_t *rnh);
int rt_msg_add_mcast_nh(struct pfe_peer *peer, int op, rnh_t *rnh, uint8_t proto);
struct rt_pfe_nh_agg_msg;
int rt_pfe_nh_agg_ifstate_ucast_add(struct pfe_peer *peer, rnh_t *rnh, ifl_t *ifl, const struct rt_pfe_nh_agg_msg *a);
int rt_pfe_nh_agg_ifstate_ucast_change(struct pfe_peer *peer, rnh_t *rnh, ifl_t *ifl,
                                       const struct rt_pfe_nh_agg_msg *a);
int rt_pfe_nh_cont_ifstate_ucast_op(struct pfe_peer *peer, int op, rnh_t *rnh, ifl_t *ifl);
int rt_pfe_nh_agg_ifstate_pre_op(int op, rnh_t *rnh);
int rt_pfe_nh_cont_ifstate_pre_op(int op, rnh_t *rnh);
int rt_pfe_nh_pseudo_ifstate_pre_op(int op, rnh_t *rnh, ifl_t *ifl);
uint32_t rt_pfe_nh_sub_iflindex(const rnh_t *rnh);
ifl_t *rt_pfe_get_cifl(rnh_t *rnh, void **rewrite, int *rlen);
uint32_t rt_pfe_mgroup_nh_index(rnh_t *rnh);
rnh_t *rt_pfe_nh_redirect_of(const struct rts_rnh_snap *del);
uint32_t ifl_bridge_domain_index(const ifl_t *ifl);

// ---- next-hop replies and resolution ----
struct ipc_msg_hdr;
// The handler of major-6 messages from engines: 0 when handled.
int rt_pfe_nh_msg_handler(struct ipc_msg_hdr *msg, int index);
// Answers an engine's resolve request; EINVAL for a body shorter than its
// address or an address longer than its family's, ENOENT without the
// resolve next hop.
int rt_pfe_nh_resolve_prefix(struct pfe_peer *peer, uint8_t *body, struct ipc_msg_hdr *msg);
// VPLS: an engine's layer-2 address records; the number that failed.
int vpls_process_l2addr_msg(struct pfe_peer *peer, const uint8_t *body, uint32_t len);
__END_DECLS
