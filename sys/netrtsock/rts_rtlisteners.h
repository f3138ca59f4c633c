#pragma once
// The change listeners of the route and next-hop layers: one registry per
// reported kind (route tables, routes, route clones, interface routes,
// next hops, composite next hops, multicast groups, interface mismatches,
// interface-table bindings; route classes in rts_rtclass.h) and the
// routing socket's reporters, which the subscriptions register. The report
// calls the route and next-hop layers make are declared with those layers
// (net/rt_neighbours.h, net/route_table.h).

#include "net/rt_nexthop.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_rtclass.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rtentry;

// (argument, op, table)
using rts_rtb_registry_t = rts_listener_registry<int, struct rtb *>;
// (argument, table, op, route, second route, source record)
using rts_rt_registry_t = rts_listener_registry<struct rtb *, int, struct rtentry *, struct rtentry *, const void *>;
// (argument, op, next hop)
using rts_nh_registry_t = rts_listener_registry<int, rnh_t *>;
// (argument, op, family, group entry)
using rts_mgr_registry_t = rts_listener_registry<int, uint8_t, struct rtentry *>;
// (argument, family, unit index, prefix length, prefix)
using rts_ifmm_registry_t = rts_listener_registry<int16_t, uint32_t, uint16_t, const uint8_t *>;
// (argument, op, family, unit index, table)
using rts_ifrtb_registry_t = rts_listener_registry<int, uint8_t, uint32_t, struct rtb *>;

__BEGIN_DECLS
extern rts_rtb_registry_t rts_rtbreporters;
extern rts_rt_registry_t rts_rtreporters, rts_rtcreporters, rts_rtifreporters;
extern rts_nh_registry_t rts_nhreporters, rts_nh_comp_reporters;
extern rts_mgr_registry_t rts_mgrreporters;
extern rts_ifmm_registry_t rts_ifmmreporters;
extern rts_ifrtb_registry_t rts_ifrtbreporters;
// Told of every successful change of the mismatch listeners (the flag).
extern void (*rts_ifmmregister_callback)(int flag);

// Flag 0 adds (0 when the table holds 8), any other flag removes the first
// equal pair (0 when none); 1 on success.
int rts_rtbregister(int flag, rts_rtb_registry_t::reporter_t fn, void *arg);
int rts_rtregister(int flag, rts_rt_registry_t::reporter_t fn, void *arg);
int rts_rtcregister(int flag, rts_rt_registry_t::reporter_t fn, void *arg);
int rts_rtifregister(int flag, rts_rt_registry_t::reporter_t fn, void *arg);
int rts_nhregister(int flag, rts_nh_registry_t::reporter_t fn, void *arg);
int rts_nh_comp_register(int flag, rts_nh_registry_t::reporter_t fn, void *arg);
int rts_mgrregister(int flag, rts_mgr_registry_t::reporter_t fn, void *arg);
int rts_ifmmregister(int flag, rts_ifmm_registry_t::reporter_t fn, void *arg);
int rts_ifrtbregister(int flag, rts_ifrtb_registry_t::reporter_t fn, void *arg);

// Reports of the layers that have no header of their own for them; a group
// report without a group entry reaches nobody.
void rts_mgrreport(int op, int family, struct rtentry *group);
void rts_ifmmreport(int family, uint32_t ifl_index, uint16_t plen, const uint8_t *prefix);

// The routing socket's reporters (argument: the kind's subscription list).
int rts_rtreporter(void *list, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old, const void *src);
int rts_nhreporter(void *list, int op, rnh_t *rnh);
int rts_nh_comp_reporter(void *list, int op, rnh_t *rnh);
int rts_rtbreporter(void *list, int op, struct rtb *rtb);
int rts_ifrtbreporter(void *list, int op, uint8_t family, uint32_t ifl_index, struct rtb *rtb);
int rts_mgrreporter(void *list, int op, uint8_t family, struct rtentry *group);
int rts_ifmmreporter(void *list, int16_t family, uint32_t ifl_index, uint16_t plen, const uint8_t *prefix);
void rts_rtlisteners_init(void *);
__END_DECLS

#define rts_rtclisteners (rts_rtcreporters.count)
#define rts_rtiflisteners (rts_rtifreporters.count)
#define rts_nh_comp_listeners (rts_nh_comp_reporters.count)
#define rts_mgrlisteners (rts_mgrreporters.count)
#define rts_ifmmlisteners (rts_ifmmreporters.count)
#define rts_ifrtblisteners (rts_ifrtbreporters.count)
