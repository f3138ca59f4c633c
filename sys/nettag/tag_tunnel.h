#pragma once
// Labelled next hops on IP-IP and GRE tunnel families.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rnh;

__BEGIN_DECLS
int tag_ipip_nhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                       const uint8_t *tag);
int tag_gre_nhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                      const uint8_t *tag);
int tag_ipip_nhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
int tag_gre_nhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_ipip_nhfree(struct rnh *nh);
void tag_gre_nhfree(struct rnh *nh);
__END_DECLS
