// What the forwarding-side unit slot reads of a deleted unit's snapshot.
// interim: the snapshot does not yet record which other sub-structures
// (tunnel, multipoint, channels, filters, MAC filter, tunnel token,
// multilink, link services) the unit had; none of those layers is built,
// so a deleted unit had none of them. A bundle unit's members are kept.

#include "netpfe/if_pfe_if88b_interim.h"
#include "netrtsock/rts_if_ifstate.h"

extern "C" __weak uint32_t rts_ifl_snap_parts(const void *snap) {
  const auto *s = static_cast<const struct rts_ifl_snap *>(snap);
  return s != nullptr && s->agg_links != nullptr ? IFL_PART_AGGREGATE : 0;
}
