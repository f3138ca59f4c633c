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

// ---- routing-engine replication ----
struct iff;
struct pfe_peer;
__BEGIN_DECLS
// True while an update of a unicast next hop to a line-card-chassis engine
// must wait until the home forwarding engine has it.
int rt_pfe_nh_home_lcc_check(struct pfe_peer *peer, rnh_t *rnh);
// The member family of an aggregate child next hop, or NULL.
struct iff *rt_pfe_nh_get_child_iff(rnh_t *rnh);
__END_DECLS
