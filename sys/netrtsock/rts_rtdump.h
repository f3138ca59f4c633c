#pragma once
// Sysctl dumps of route tables, their routes and next hops, and the
// read-only node net.routetable that serves them with the interface dumps.

#include "sys/cdefs.h"
#include "sys/sysctl.h"
#include "sys/types.h"

struct rtb;
struct rtentry;
typedef struct rnh rnh_t;

// Selection bits of the dump context's mask.
#define RTS_DUMP_REQINFO 0x0001ull  // next hops: only those of one request-info byte
#define RTS_DUMP_RT 0x0080ull       // routes below type 13 but 9; tables: walk the routes
#define RTS_DUMP_RT_IFDEST 0x0100ull
#define RTS_DUMP_RT_CLONE 0x0200ull
#define RTS_DUMP_RT_MGROUP 0x0400ull
#define RTS_DUMP_RTB 0x2000ull

// Operations of net.routetable.
#define RTS_SYSCTL_ROUTES 1
#define RTS_SYSCTL_IFS 3
#define RTS_SYSCTL_TABLES 5
#define RTS_SYSCTL_NEXTHOPS 6

__BEGIN_DECLS
// Walkers; `ctx` is the dump context.
int sysctl_dumprtb(void *ctx, int family, struct rtb *rtb);
int sysctl_dumpentry(void *ctx, struct rtentry *rt);
int sysctl_dumpnh_by_adder(void *ctx, rnh_t *nh);
int sysctl_rtsock(SYSCTL_HANDLER_ARGS);
__END_DECLS
