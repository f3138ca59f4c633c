#pragma once
// The VPLS auxiliary counters of a family.

#include "sys/cdefs.h"
#include "sys/types.h"

struct iff;

__BEGIN_DECLS
// Fills the 12 bytes of a family's auxiliary counters.
void vpls_iff_aux_stats_get(struct iff *iff, uint8_t *out);
__END_DECLS
