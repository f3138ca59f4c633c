// What the forwarding-side unit slot reads of a deleted unit's snapshot.
// interim: of the sub-structures a unit may have had, the snapshot records
// only the tunnel channel state and a bundle unit's members; multipoint,
// channels, filters, MAC filter, tunnel token, multilink and link services
// are not built, so a deleted unit had none of those.

#include "netrtsock/rts_if_ifstate.h"

extern "C" __weak uint32_t rts_ifl_snap_parts(const void *snap) {
  const auto *s = static_cast<const struct rts_ifl_snap *>(snap);
  if (s == nullptr) return 0;
  return (s->tunnel ? IFL_PART_TUNNEL : 0) | (s->agg_links != nullptr ? IFL_PART_AGGREGATE : 0);
}
