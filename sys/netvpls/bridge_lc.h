#pragma once
// Line-card bridging: platforms that spread bridging over line-card
// instances reach each one through its own interface next hop. Every VPLS
// instance with member units on line-card instances gets a line-card flood
// next hop over those instances' next hops; both kinds of next hop are
// reached through routes of the private VPLS table.

#include "net/if_var.h"
#include "netvpls/vpls_iff.h"
#include "sys/cdefs.h"

struct vpls_rtb_aux;

__BEGIN_DECLS
typedef uint32_t bridge_lc_instance_fn(ifl_t *ifl);
// The line-card driver's map from a unit to its line-card instance, and
// the number of instances.
void bridge_lc_register(bridge_lc_instance_fn *instance_for_ifl, uint32_t instances);
// Line-card instance `instance` is reached through `iff`: its next hop and
// route, and its place in every VPLS instance counting members on it. 0;
// EEXIST (registered), EINVAL (out of range) or the next-hop request's or
// route's error.
int bridge_lc_instance_register(uint32_t instance, iff_t *iff);
void bridge_lc_instance_unregister(uint32_t instance);
// The family of a registered instance, or NULL.
iff_t *bridge_lc_instance(uint32_t instance);
// A CE unit joins or leaves its VPLS instance: counted per line-card
// instance, which joins or leaves the instance's line-card flood next hop
// with its first or last member.
void bridge_lc_flood_nexthop_record(iff_t *iff);
void bridge_lc_flood_nexthop_remove(iff_t *iff);
// The VPLS instance's record is being removed.
void bridge_lc_instance_free(struct vpls_rtb_aux *a);
extern bridge_lc_instance_fn *bridge_get_lc_instance;
extern uint32_t bridge_max_lc_instances;
__END_DECLS
