#pragma once
// Replication records of the shared class-of-service records that routes
// point at: forwarding engines and the backup engine learn each record
// before the routes that use it, and its index is given back only once
// every client has read its delete.

#include <cstdint>

#include "sys/cdefs.h"

struct rt_cos_data;
struct rts_ifstate;

#define RTS_IFSTATE_RTCOS 20
#define RTS_RTCOS_INFO_LEN 12

__BEGIN_DECLS
void rts_rtcos_ifstate_init(void *);
void rts_rtcos_ifstate_attach(struct rt_cos_data *rcd);
void rts_rtcos_ifstate_detach(struct rt_cos_data *rcd);
// The CoS record's replication record, NULL without one.
struct rts_ifstate *rts_rtcos_record(struct rt_cos_data *rcd);
// The CoS index a record names, kept after the CoS record went.
uint16_t rts_rtcos_index(struct rts_ifstate *ifs);
__END_DECLS
