#pragma once
// What the route and next-hop layers need of their neighbours: the
// platform's role, the routing-socket request in progress, the interface
// families that next hops leave through, the change reports and
// replication records of the routing socket, and the forwarding-engine
// route layer. Each neighbour replaces its part when it is built; until
// then the definitions in rt_neighbours.cc stand in (they are weak).

#include "net/rt_nexthop.h"
#include "platform/qrv_re.h"
#include "platform/qrv_syscaps.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rtentry;
struct rnh_req_ext;
struct rts_ifstate;

// An index object of a replicated request: {kind, slot, value}.
struct rt_addi_obj {
  uint32_t kind;
  uint32_t slot;
  uint32_t value;
};

// The routing-socket request being handled, as these layers read it.
struct rt_request_view {
  int type;  // control-block type of the request (rtcb_type)
  int op;    // its operation (rtcb_op)
  int addi_valid;
  struct rt_addi_obj *addi;  // the replication record's index objects
  unsigned naddi;
};

__BEGIN_DECLS

// The request in progress in a request context, else NULL; the route and
// next-hop requests set `rt_request_in_progress` for their duration.
extern struct rt_request_view *rt_request_in_progress;
struct rt_request_view *rt_current_request(void);

// Interface families: the family code, the family's next-hop release
// (true when it took the next hop), and whether a logical unit exists.
uint8_t rt_iff_af(const struct iff *iff);
bool rt_iff_nhfree(struct iff *iff, rnh_t *rnh);
// The family's next-hop request (`nhrequest`, a next hop of `type` through
// the unit, EOPNOTSUPP without one), its resolution of a gateway under a
// resolve next hop (`nhresolve`) and its next-hop change (`nhchange`: false
// when the family has none).
bool rt_iff_has_nhrequest(const struct iff *iff);
int rt_iff_nhrequest(struct iff *iff, struct rtb *rtb, int type, const void *gateway,
                     uint8_t nh_flags, nh_idx_t index, const uint8_t *tag, rnh_t **out);
int rt_iff_nhresolve(struct iff *iff, struct rtb *rtb, rnh_t *resolve, const void *gateway,
                     const uint8_t *tag, rnh_t **out);
// The family's multicast next-hop request: `data` is the request of the
// multicast next-hop layer (its interface list and flags), `kind` its op.
int rt_iff_mnhrequest(struct iff *iff, struct rtb *rtb, uint8_t nh_flags, nh_idx_t index,
                      uint8_t kind, const void *data, rnh_t **out);
bool rt_iff_nhchange(struct iff *iff, rnh_t *rnh, struct rnh_req_ext *ext, int *result);
bool rt_ifl_exists(uint32_t ifl_index);
// The MTU a family's packets leave with (its device's).
uint32_t rt_iff_mtu(const struct iff *iff);
// Whether a family has reverse-path checks on.
bool rt_iff_rpf_check(const struct iff *iff);
// Whether the family's logical unit is private.
bool rt_iff_private(const struct iff *iff);
// The table a family's packets are looked up in: the one it is bound to,
// else its logical router's default table of the family, else NULL.
struct rtb *rt_iff_lookup_table(const struct iff *iff);
// Whether the device under a family is of the bridging composite link type.
bool rt_iff_on_bridge_comp(const struct iff *iff);
// The family's replication record, or NULL.
struct rts_ifstate *rt_iff_ifstate(const struct iff *iff);

// Routing-socket reports and replication records of next hops.
int rts_nhlisteners(void);
void rts_nhreport(int op, rnh_t *rnh);
// 0, or ENOMEM when the record could not be had (nothing was made).
int rts_rnh_ifstate_attach(rnh_t *rnh);
void rts_rnh_ifstate_change(rnh_t *rnh);
void rts_rnh_ifstate_detach(rnh_t *rnh);
// Routes: route listeners by kind, clone listeners, replication records.
void rts_rtreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old, const void *src = nullptr);
void rts_rtifreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old);
void rts_rtcreport(int op, struct rtb *rtb, struct rtentry *rt);
// 0, or ENOMEM when in an interrupt the record could not be had without
// sleeping (nothing was made).
int rts_rt_ifstate_attach(struct rtb *rtb, struct rtentry *rt);
void rts_rt_ifstate_change(struct rtb *rtb, struct rtentry *rt, struct rtentry *old);
void rts_rt_ifstate_detach(struct rtb *rtb, struct rtentry *rt);

// Forwarding-engine route layer.
int rt_pfe_nh_ifstate_pre_op(int op, rnh_t *rnh);
void rt_pfe_set_rnh_interesting(rnh_t *rnh, int flag);
// A unilist with a labelled member.
void rt_pfe_set_unilist_nh_flags(rnh_t *list);

// Replication: tells the master once before a backup stops.
int re_msg_replication_info(int why);
__END_DECLS

// Role of this routing engine.
inline bool rt_is_replicated() { return qrv_cap_p->replica != 0; }
inline bool rt_is_master() { return qrv_cap_p->re_master != 0; }
