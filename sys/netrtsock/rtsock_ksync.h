#pragma once
// The kernel synchronisation object: one kernel-wide record that a
// daemon's request moves to the chain tail as a barrier, announcing
// completion once every client has passed it, and the switch that lets
// forwarding engines and service cards connect.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct rts_ifstate;
struct ifs_ident;
struct rts_ifs_subs;
struct rts_list;
struct ksync_msg;

#define RTM_KSYNC 69
#define RTS_KSYNC_VERSION 98
#define RTS_KSYNC_MSGLEN 84
#define RTS_KSYNC_KIND 31  // subscription kind

#define KSYNCM_FLAGS_PFE_CONNECT_OK 0x1
#define KSYNCM_FLAGS_ALLDONE 0x2
#define KSYNCM_FLAGS_FORCE_SYNC 0x4

#define RTS_KSYNC_MAX_LISTENERS 8
#define RTS_KSYNC_NODE_KIND 16
// The replication connection's state at its teardown: closed.
#define RTS_KSYNC_CONN_GONE 0

struct ksync_state_t {
  uint16_t flags;
  uint32_t seqno;
  uint32_t cookie_id;
  struct rts_ifstate *ifs;       // the object's record
  struct rts_ifs_subs *pending;  // the node of the request in progress
};

typedef void (*rts_ksync_listener_t)(void *arg, int op, int flags, struct ksync_state_t *state);

__BEGIN_DECLS
extern struct ksync_state_t ksync_state;
extern int rts_ksync_listeners;

void rts_ksync_ifstate_init(void *);
void rts_ksync_init(void *);
int rts_pfe_ok_to_connect(void);
int rts_ksyncmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int ksync_request(int op, const struct ksync_msg *msg);
int rts_ksyncmput(int op, uint32_t seq, struct ksync_state_t *state, int extra_flags, int drop_connect,
                  struct mbuf **list);
int rts_ksyncmlen(void);
int rts_ksync_register(int remove, rts_ksync_listener_t callback, void *arg);
void rts_ksync_report(int op, int flags, struct ksync_state_t *state);
void rts_ksync_reporter(void *list, int op, int flags, struct ksync_state_t *state);
void rts_ksync_callback(int state);
void ksync_substruct_alldone(struct rts_ifs_subs *node, int op, int final);
int rts_ksyncasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner_slot,
                      struct rts_ifstate **object_slot);
void ksync_dump_ksyncm(void);
__END_DECLS
