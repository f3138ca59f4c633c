#pragma once
// What the bridging layer offers line cards: the line-card instance
// numbering and the family that stands for each line card's bridging
// instance.
// interim: the bridging layer's line-card instances are not built;
// bridge_lc_interim.cc keeps what it is told (the numbering, the family of
// each instance); every call is recorded.

#include "net/if_var.h"
#include "netvpls/vpls_iff.h"
#include "sys/cdefs.h"

struct rts_msg_info;

__BEGIN_DECLS
typedef uint32_t bridge_lc_instance_fn(ifl_t *ifl);
void bridge_lc_register(bridge_lc_instance_fn *instance_for_ifl, uint32_t instances);
int bridge_lc_instance_register(uint32_t instance, iff_t *iff);
void bridge_lc_instance_unregister(uint32_t instance);
// The family of an instance, or NULL (tests).
iff_t *bridge_lc_instance(uint32_t instance);
extern bridge_lc_instance_fn *bridge_lc_instance_for_ifl;
extern uint32_t bridge_lc_instances;

// The calls the stand-ins were handed, "name op", for tests, and an errno
// a test makes the named call answer once.
#define BRIDGE_LC_INTERIM_CALLS 32
extern const char *bridge_lc_interim_calls[BRIDGE_LC_INTERIM_CALLS];
extern int bridge_lc_interim_ops[BRIDGE_LC_INTERIM_CALLS];
extern int bridge_lc_interim_ncalls;
extern const char *bridge_lc_interim_fail;
extern int bridge_lc_interim_fail_errno;
__END_DECLS
