// The route layer's reads of interface records.

#include "net/if_var.h"
#include "net/rt_neighbours.h"

uint8_t rt_iff_af(const struct iff *iff) { return iff->iff_af; }

bool rt_ifl_exists(uint32_t ifl_index) {
  return iftable[0] != nullptr && ifl_lookup_index(ifl_index) != nullptr;
}
