#pragma once
// Labelled next hops on ATM families.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rnh;

__BEGIN_DECLS
int tag_atmnhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                     const uint8_t *tag);
int tag_atmnhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_atm_nhfree(struct rnh *nh);
__END_DECLS
