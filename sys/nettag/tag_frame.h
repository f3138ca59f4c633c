#pragma once
// Labelled next hops on frame-relay, multilink frame-relay and multilink
// PPP families.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rnh;

__BEGIN_DECLS
int tag_frame_nhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_frame_nhfree(struct rnh *nh);
int tag_mfr_nhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                      const uint8_t *tag);
int tag_mfr_nhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_mfr_nhfree(struct rnh *nh);
void tag_mlppp_nhfree(struct rnh *nh);
int tag_pppnhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                     const uint8_t *tag);
int tag_pppnhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
__END_DECLS
