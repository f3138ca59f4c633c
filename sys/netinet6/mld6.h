#pragma once
// The listener side of Multicast Listener Discovery (version 1): reports
// of the groups the router's units have joined, answers to queries, Done
// messages when a unit leaves, and the one timer that serves them all.

#include "netinet6/in6.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct iff;

#define MLD_LISTENER_QUERY 130
#define MLD_LISTENER_REPORT 131
#define MLD_LISTENER_DONE 132
#define MLD_MINLEN 24
#define MLD_HBH_LEN 8
#define MLD_MSG_LEN (40 + MLD_HBH_LEN + MLD_MINLEN)

__BEGIN_DECLS
extern uint32_t mld6_next_time;  // tenths of a second of uptime the timer is due at; 0 unarmed
extern struct callout_handle mld6_timeout_thandle;
extern int mld6_timer_fudge;
extern uint8_t hbh6[MLD_HBH_LEN];  // the hop-by-hop header with Router Alert every message carries
extern const struct in6_addr mld6_all_routers_linklocal;

void mld6_init(void);
// A received message at `off` (its ICMPv6 header); consumes the packet.
void mld6_input(struct mbuf *m, int off);
void mld6_timeout(void *arg);
void mld6_timer_set(uint32_t t);
void mld6_sendpkt(uint32_t ifl_index, const uint8_t *dst, int type, const uint8_t *group);
__END_DECLS
