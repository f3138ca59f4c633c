#pragma once
// Route requests of daemons (types 2 and 12), the reverse-path list a
// route request may carry, the replication index sets of requests, the
// accessors through which link layers read a request's infos, and the
// resolve requests sent to the daemon that owns a resolve route (type 11).

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct iflist;
struct mbuf;
struct rtb;
struct rtcb;
struct rtentry;
struct rt_msg;
struct rts_msg_info;
struct rt_tlv_ifaddr;

#define RTM_F_ACKREQ 0x02  // rtm_flags: the sender wants an acknowledgement entry
#define RTS_MATCH_KINDS 6  // route-match kinds 0-5
#define RTS_RESOLVE_VERSION 97
#define RTS_RESOLVE_TYPE 11
#define RTS_RESOLVE_FIXLEN 40

__BEGIN_DECLS
[[nodiscard]] int rts_rtmproc(void *body, struct mbuf **answers, struct rtcb *rp);
[[nodiscard]] int rts_rtmmproc(void *body, struct mbuf **answers, struct rtcb *rp);
// Finds or makes the reverse-path interface list and its next hop that an
// add or change names; both outputs stay NULL when it names none.
[[nodiscard]] int rts_rtmproc_rtlist_idl(struct rtb *rtb, const uint32_t *idx, unsigned count, int reserved,
                                         const struct rt_msg *m, struct iflist **list, rnh_t **nh);
int rt_get_ifaddr_tlv_from_rtcb(const struct rt_tlv_ifaddr **out);
int rt_set_arp_vrrp_from_tlv(rnh_t *nh);

// Tells the owner of resolve next hop nh that a packet to prefix needs a
// route; without prefix the owner's claim on the route ends.
[[nodiscard]] int rts_resolve(struct rtcb *rp, rnh_t *nh, uint32_t rcvif, uint16_t plen, const uint8_t *prefix,
                              struct rtentry **out);
__END_DECLS
