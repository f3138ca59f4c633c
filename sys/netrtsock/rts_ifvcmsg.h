#pragma once
// Virtual-circuit (type 27) and virtual-path (type 46) messages.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifvc;
struct ifvp;
struct mbuf;
struct rtcb;
struct rts_ifstate;

#define RTS_IFVC_VERSION 110
#define RTS_IFVC_FIXLEN 216  // the records on i386
#define RTS_IFVP_VERSION 97
#define RTS_IFVP_FIXLEN 240
#define RTM_IFVC 27
#define RTM_IFVP 46

__BEGIN_DECLS
int rts_ifvcmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_ifvcmput(int op, uint32_t seq, uint8_t reqopt, struct ifvc *vc, struct mbuf **list);
int rts_ifvcdelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_ifvpmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_ifvpmput(int op, uint32_t seq, uint8_t reqopt, struct ifvp *vp, struct mbuf **list);
int rts_ifvpdelmput(struct rts_ifstate *ifs, struct mbuf **list);
int rts_ifvpdelmlen(struct rts_ifstate *ifs);
__END_DECLS
