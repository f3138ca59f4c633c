// interim: label switching is not built yet, so no label has per-label
// next hops of its own: the statistics of a label are those of the next
// hop that carries it.

#include "nettag/tag_stats.h"

#include "net/rt_nexthop.h"

__weak unsigned tag_find_aggregate_stats_nhs(uint32_t, uint32_t *indexes, unsigned capacity, rnh_t *nh) {
  if (nh == nullptr) return 0;
  if (indexes != nullptr && capacity >= 1) indexes[0] = nh->rnh_index;
  return 1;
}
