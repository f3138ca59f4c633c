#pragma once
// What the platform layer calls of the queue counters, the aggregate core
// and the services driver while those are being built.
// interim: the remote-counters record, the bundle units' per-peer arrays
// and the services channel maps; stand-ins in pfe_platform_cfg89d_interim.cc.

#include "sys/cdefs.h"
#include "sys/types.h"

struct if_pfe_ifd_context;

__BEGIN_DECLS
// The context's record of departed peers' counts with both queue blocks.
int if_rpfe_counters_stats_alloc(struct if_pfe_ifd_context *ctx, uint16_t count);
__END_DECLS
