#pragma once
// The flow aggregator's configuration: histograms, instances, filters, the
// fast-filter table and per-card configurations, their messages, reports
// and replication as interface-state type 40, and instance statistics.

#include <cstdint>

#include "sys/cdefs.h"

struct rts_ifcl;
struct rts_ifstate;

__BEGIN_DECLS
// The record of the first aggregator instance, in index order, that the
// client still has pending; NULL when none.
struct rts_ifstate *rts_aggr_inst_pending(struct rts_ifcl *client);
__END_DECLS
