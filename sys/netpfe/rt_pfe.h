#pragma once
// The route side towards the forwarding engines: which families, tables
// and next hops the engines care about, the engines' protocol codes, the
// routing-socket veto under memory pressure and the route-table slot.

#include "netpfe/rt_pfe_proto.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct rnh;
struct rts_hdr_legacy;
struct rts_ifstate;

#define RT_PFE_MAX_AF 61
#define RT_PFE_SLOT_NONE 255

__BEGIN_DECLS
extern uint32_t rt_pfe_veto_max_routes;
extern int rt_nh_max_delayed_unrefs;  // net.rt_nh_max_delayed_unrefs

int rt_pfe_init(void);
int rt_pfe_attach(void);
bool rt_pfe_af_interesting(int af);
bool rt_pfe_nhtype_interesting(int type);
bool rt_pfe_rnh_interesing_for_pfe(const struct rnh *rnh);
void rt_pfe_set_rnh_interesting(struct rnh *rnh, int force);
const char *rt_pfe_af_to_string(int af);
uint8_t rt_pfe_get_slot_from_ifindex(uint32_t ifl_index);
bool rt_pfe_is_device_from_ifindex_pseudo(uint32_t ifl_index);
// 0, or the errno that refuses the request.
int rt_pfe_veto(const struct rts_hdr_legacy *hdr);
void rt_pfe_veto_init(void);
int rtb_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
__END_DECLS
