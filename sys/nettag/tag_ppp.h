#pragma once
// Labelled next hops on PPP, Cisco HDLC and PPPoE families.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rnh;

__BEGIN_DECLS
int tag_pppnhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                     const uint8_t *tag);
int tag_pppnhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_ppp_nhfree(struct rnh *nh);
int tag_pppoe_nhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                        const uint8_t *tag);
int tag_pppoenhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_pppoe_nhfree(struct rnh *nh);
__END_DECLS
