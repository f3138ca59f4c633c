#pragma once
// Resolve and hold next hops: a resolve route covers a subnet whose hosts
// are resolved on demand; packets to an unresolved host wait on a hold next
// hop under a host clone route until the host route arrives or time runs
// out.

#include "idl/nhinfo_idl.h"
#include "net/route.h"
#include "sys/cdefs.h"
#include "sys/queue.h"

struct mbuf;

// The resolve parameters {host length, queue limit, time-out in seconds}
// are the record a resolve route's request carries (struct rtr_parameters).

// The owner's resolution: 0 with *rt set when a route now exists.
typedef int (*rtr_callback_t)(void *arg, rnh_t *nh, uint32_t rcvif, uint16_t plen,
                              const uint8_t *prefix, rtentry_t **rt);

struct rnh_resolve {
  struct rnh rnhr_head;
  struct rtr_parameters rnhr_params;
  rtr_callback_t rnhr_callback;
  void *rnhr_arg;
  struct rtb *rnhr_rtb;
};

struct rtr_hold {
  struct rnh rnhh_head;
  struct mbuf *rnhh_first;
  struct mbuf *rnhh_last;
  struct rnh_resolve *rnhh_resolve;
  struct rtb *rnhh_rtb;
  uint8_t rnhh_limit;
  uint8_t rnhh_count;
  uint32_t rnhh_expiry;  // uptime seconds, 0 when not timed
  tailq_entry<rtr_hold> rnhh_link;
};

#define RTR_DEFAULT_TIMEOUT 10
#define RTR_KIND 3
#define RTR_DETAIL_KIND 2  // request detail: the resolve parameters
#define RTR_OUT_NO_MATCH 0x02  // output flag: ask the owner without a match first

__BEGIN_DECLS
extern uint32_t rtr_hold_discard;
extern uint32_t rtr_timeout_time;
extern int sctl_enable_iri_arp;
extern struct rt_data rtr_data;

rtentry_t *rtr_add(struct rtb *rtb, uint16_t plen, const void *prefix, uint32_t ifl_index,
                   uint8_t rt_type, uint8_t nh_flags, struct ifa *ifa,
                   const struct rtr_parameters *params, rtr_callback_t callback, void *arg);
struct rnh_resolve *rtr_nhalloc(struct rtb *rtb, struct iff *iff, struct ifa *ifa, nh_idx_t index,
                                uint8_t flags, const struct rtr_parameters *params,
                                rtr_callback_t callback, void *arg);
rtentry_t *rtr_resolve(struct rnh_resolve *nh, uint32_t rcvif, uint16_t plen, const uint8_t *dst);
// A daemon's resolve next hop: detail kind 2 carries its parameters.
[[nodiscard]] int rtr_nhrequest(struct rtb *rtb, uint16_t plen, const void *prefix, int type,
                                uint8_t nh_flags, const void *gateway, nh_idx_t index,
                                uint8_t detail_kind, const void *detail, rnh_t **out);
int rtr_output(rnh_t *nh, struct mbuf *m, int flags);
int rtr_hold_output(rnh_t *nh, struct mbuf *m, int flags);
void rtr_timeout(struct rtr_hold *hold, unsigned seconds);
void rtr_do_timeout(void *arg);
int rtr_clone_change(struct rtb *rtb, int op, rtentry_t *host, rnh_t *nh);
void rtr_delete_before_timeout(rtentry_t *rt);
void rtr_delete(struct rtb *rtb, rtentry_t *rt);
void rtr_user_delete(rtentry_t *rt);
void rtr_detach_nh_ident(rtentry_t *rt);

// Neighbours: the interface family of a unit in a family, and the
// replication tie of a resolved host.
struct iff *rt_iff_lookup(int af, uint32_t ifl_index);
// Records that the clients (every interested forwarding engine when NULL)
// resolve rt's prefix through the next hop of the index.
struct rts_ifcl;
int rts_rnh_resolve_ifstate_attach(struct rtentry *rt, rnh_t *nh, nh_idx_t resolve_index, struct rts_ifcl *client);
// The routing socket's resolution for a daemon that owns a resolve route.
int rts_rtr_resolve(void *arg, rnh_t *nh, uint32_t rcvif, uint16_t plen, const uint8_t *prefix,
                    rtentry_t **rt);
struct iff *rt_table_local_iff(struct rtb *rtb, int af);
__END_DECLS
