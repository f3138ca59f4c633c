// What the forwarding-side unit slot reads of a deleted unit's snapshot.
// interim: the snapshot does not yet record which sub-structures (tunnel,
// multipoint, channels, filters, MAC filter, tunnel token, aggregate,
// multilink, link services) the unit had; none of those layers is built,
// so a deleted unit had none.

#include "netpfe/if_pfe_if88b_interim.h"

extern "C" __weak uint32_t rts_ifl_snap_parts(const void *) { return 0; }
