#pragma once
// Aggregated Ethernet units as the link families count their output.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;

__BEGIN_DECLS
// Counts a locally originated packet of `bytes` on the active member link
// of an aggregated Ethernet unit.
void ae_incr_local_output_stats(struct ifl *ifl, uint32_t bytes);
__END_DECLS
