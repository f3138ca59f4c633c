#pragma once
// What TTP hands to the link layers and tunnels.

#include "net/if_var.h"
#include "sys/cdefs.h"

#include <cstdint>

struct mbuf;

__BEGIN_DECLS

// Link layers.
struct mbuf *ether_set_vlan_user_prior(ifl_t *ifl, struct mbuf *m);
// Tunnels: link input of GRE devices (net/if_gresubr.cc: 0 or the errno of
// a dropped packet; consumed).
int gre_l2input(ifl_t *ifl, struct mbuf *m);
__END_DECLS
