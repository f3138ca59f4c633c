#pragma once
// The address message (type 8) and the interface-destination message
// (type 18).

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifa;
struct mbuf;
struct rtcb;
struct rts_ifstate;

#define RTS_IFA_VERSION 99
#define RTS_IFA_FIXLEN 140  // the record on i386
#define RTS_IFDEST_VERSION 97
#define RTS_IFDEST_FIXLEN 68
#define RTS_IFA_NOBJS 9

__BEGIN_DECLS
int rts_ifamproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_ifamlen(struct ifa *ifa, uint32_t flag);
int rts_ifadelmlen(struct rts_ifstate *ifs);
int rts_ifdstmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int rts_ifdstmput(int op, uint32_t seq, struct ifa *ifa, struct mbuf **list);
int rts_ifdstmlen(struct ifa *ifa);
// The VRRP state and group the request in progress carries: 0 or EINVAL.
int rt_get_vrrp_state_tlv_from_rtcb(uint8_t *state, uint8_t *group);
// The secure-ND records of the address request in progress: its collision
// count and modifier, each with its *has_ flag; EINVAL when the request
// carries no record list.
int rt_get_snd_tlvs_from_rtcb(uint8_t *col, int *has_col, uint8_t modifier[16], int *has_modifier);
__END_DECLS
