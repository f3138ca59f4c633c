#pragma once
// IPv6 over services units: the family, its next hops and address
// requests, the services header in front of every packet handed to a
// services card, the output, and the steering of IPv6 output to service
// next hops.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;

#define IN6_SERVICES_HDR_MAX 12

__BEGIN_DECLS
extern const struct iff_procs in6_services_procs;

int in6_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                           struct iff_filter *filter);
int in6_services_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                               const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req,
                               const uint8_t *tag, rnh_t **out);
int in6_services_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in6_services_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                            void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen,
                            uint16_t flags, ifa_t **out);
void in6_services_nhfree(rnh_t *nh);
int in6_services_getrewrite(rnh_t *nh, int op, void **out);
int in6_services_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
// Sends through a services next hop, or with none through iff;
// use_outifl: the header takes the packet's own output unit.
int in6_services_rnhoutput_internal(rnh_t *nh, struct mbuf *m, int flags, int use_outifl, iff_t *iff);
// Builds the header into buf (12 bytes); *len 8 or 12 (0: none built),
// *cookie_flags the service's flags.
void in6_services_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int *len, uint8_t *cookie_flags);
void in6_dfc_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int *len, uint8_t *cookie_flags);
// Whether a packet leaving through the family belongs to a service: 0 or
// 2 send it normally; 3 with *service set: send it there; 1 it was
// discarded (freed).
int in6_services_output_check(iff_t *iff, struct mbuf *m, rnh_t **service);
__END_DECLS
