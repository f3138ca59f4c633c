#pragma once
// The kernel side of the interface-state engine: start-up sizing, what a
// routing-socket client may see, client acknowledgement masks, the mapping
// of subscription bits to object types, read readiness, the live-dump
// interlock and the engine's sysctls.

#include <cstdint>

#include "sys/cdefs.h"

struct rts_ifstate;
struct rts_ifcl;
struct rtcb;
struct socket;

#define RTS_IFSTATE_NUM_TYPES 50
#define RTS_IFSTATE_NUM_CLIENT_TYPES 4
#define RTS_IFSTATE_ERROR_LOG_LEN 200
#define RTS_IFCL_DUMP_LINE 128
#define RTS_NH_COMPOSITE 24  // next-hop type seen only through its own subscription bit
#define RTS_KIND_NEXTHOP 6
#define RTS_KIND_COMPOSITE_NH 39

struct rts_ifsds_stats_t {
  uint32_t opens;
  uint32_t closes;
  uint32_t getnext;
  uint32_t enqueues;
  uint32_t vetoed;
};

__BEGIN_DECLS
extern int rts_ifstate_dump_in_progress;
extern struct rts_ifsds_stats_t rts_ifsds_stats;
extern char rts_ifstate_error_log[RTS_IFSTATE_ERROR_LOG_LEN];
extern int rts_ifs_dump_wait_time;

void rts_ifstate_kern_init(void *);
int rts_ifs_filter(struct rts_ifstate *ifs, struct rtcb *rp);
int rts_rtcb_rtsock_msg_interesting(struct rts_ifcl *client, struct rts_ifstate *ifs, int op, struct rtcb *rp);
void rts_ifstate_interests_init(uint32_t lo, uint32_t hi, uint64_t *out);
void rts_ifstate_clear_client_ack_mask(struct rts_ifstate *ifs, struct rts_ifcl *client);
void rts_ifstate_clear_client_ack(struct rts_ifcl *client, struct rts_ifstate *start, int also_clear_ops);
void rts_ifstate_try_release_resources(struct rts_ifcl *client, struct rts_ifstate *ifs);
int only_slave_ack_is_pending(uint64_t mask);
void rts_ifstate_ack(struct rts_ifstate *ifs);
void ifstate_mnh_ack_notify(struct rts_ifstate *ifs);
struct rts_ifstate *rts_ifstate_cursor_of(struct rtcb *rp);
void rts_ifstate_dump_listener(int event, int flags);
void rts_ifstate_wait_dump_end(void);
// The routing-socket control block that owns a daemon client.
struct rtcb *rts_ifcl_rtcb(struct rts_ifcl *client);

// What the next-hop handlers tell of a replicated next hop.
int rts_rnh_ifstate_nh_type(struct rts_ifstate *ifs);
void rts_rnh_ifstate_process_ack(struct rts_ifstate *ifs);
void rts_rnh_ifstate_mnh_ack(struct rts_ifstate *ifs);
__END_DECLS
