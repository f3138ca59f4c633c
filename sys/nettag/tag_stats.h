#pragma once
// What the label layer tells about the statistics of a label.

#include "sys/cdefs.h"
#include "sys/types.h"

typedef struct rnh rnh_t;

__BEGIN_DECLS
// The number of labelled next hops in the statistics groups under
// `parent_id` (nested groups first, ten levels at most), plus one for `nh`
// when given; their indexes go to `indexes` as far as `capacity` allows,
// nh's last.
unsigned tag_find_aggregate_stats_nhs(uint32_t parent_id, uint32_t *indexes, unsigned capacity, rnh_t *nh);
__END_DECLS
