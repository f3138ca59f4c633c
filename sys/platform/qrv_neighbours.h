#pragma once
// What the platform calls in other subsystems: the clean-up of public
// cloned routes and the aggregate limits of the bundle layer.

#include "sys/cdefs.h"

#include <cstdint>


__BEGIN_DECLS
// The clean-up of public cloned routes (the PCB route cache).
void rt_cleanup_public_clones(void);
// The aggregate limits of the bundle layer.
extern int ae_max_links;
extern int agg_max_links;
extern uint64_t agg_max_bandwidth;
__END_DECLS
