#pragma once
// The system-configuration object (interface-state type 21, message type
// 48) that stands for six kernel-wide forwarding settings, and the two
// messages of the interface-state engine itself: the trace message (type
// 47) that precedes an object message on a tracing socket, and the client
// message (type 85) that tells a socket its client has caught up.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct rts_ifstate;
struct ifs_ident;
struct rts_sysconf_msg;

#define RTS_IFSTATE_SYSCONF 21
#define RTS_SYSCONF_NFLAGS 6
#define RTM_SYSCONF 48
#define RTM_IFSTRACE 47
#define RTM_IFSCLIENT 85
#define RTS_SYSCONF_VERSION 97
#define RTS_IFSTRACE_VERSION 97
#define RTS_IFSCLI_VERSION 96
#define RTS_IFSTRACE_HDRLEN 56
#define RTS_IFSCLI_HDRLEN 32
#define RTS_SYSCONF_MSGLEN 72  // the message's length as i386 lays it out

// Change flags of the six settings, in the order of the vectors.
#define SYSCONF_IP_REDIRECTS 0x01
#define SYSCONF_TAP_DISCARD 0x02
#define SYSCONF_TRANSIT_HOST 0x04
#define SYSCONF_PRIVATE_NH 0x08
#define SYSCONF_TTP_MAP 0x10
#define SYSCONF_TTP_OUTMASK 0x20

typedef void sysconf_rts_fn(struct rts_sysconf_msg *msg);

__BEGIN_DECLS
extern struct rts_ifstate *sysconfig;
extern sysconf_rts_fn *const sysconf_rts_get_vector[RTS_SYSCONF_NFLAGS];
extern sysconf_rts_fn *const sysconf_rts_set_vector[RTS_SYSCONF_NFLAGS];

void rts_sysconf_ifstate_init(void *);
void rts_sysconf_ifstate_change(int flags);
[[nodiscard]] int rts_sysconf_mput(int op, uint32_t seq, struct mbuf **list);
int rts_sysconfmproc(void *body, struct mbuf **answers, struct rtcb *rp);

int rts_ifsmlen(struct rts_ifstate *ifs);
int rts_ifsmput(int op, uint32_t seq, struct rts_ifstate *ifs, void *buf);
int rts_ifsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_ifstrace(int op, struct ifs_ident *ident, struct mbuf **list);
int rts_ifsclimlen(struct rts_ifcl *client);
int rts_ifsclimput(int op, uint32_t seq, struct rts_ifcl *client, uint32_t value, void *buf);


// The settings' owners.
void in_sysconf_redirect_control_get(struct rts_sysconf_msg *msg);
void in_sysconf_redirect_control_set(struct rts_sysconf_msg *msg);
void if_pfe_tap_discard_sample_get(struct rts_sysconf_msg *msg);
void if_pfe_tap_discard_sample_set(struct rts_sysconf_msg *msg);
void rt_pfe_transit_knob_get(struct rts_sysconf_msg *msg);
void rt_pfe_transit_knob_set(struct rts_sysconf_msg *msg);
void route_on_private_nh_get(struct rts_sysconf_msg *msg);
void route_on_private_nh_set(struct rts_sysconf_msg *msg);
void if_pfe_ttp_map_get(struct rts_sysconf_msg *msg);
void if_pfe_ttp_map_set(struct rts_sysconf_msg *msg);
void if_pfe_ttp_outputmask_get(struct rts_sysconf_msg *msg);
void if_pfe_ttp_outputmask_set(struct rts_sysconf_msg *msg);
__END_DECLS
