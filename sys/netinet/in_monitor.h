#pragma once
// IPv4 over monitoring units and over services units: the families, their
// shared and per-request next hops, address requests, the 8-byte
// monitoring header and the services header with its variants, the
// outputs, and the output check that diverts packets matched by service
// filters to a service.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

#define IN_MONITOR_HDR_LEN 8
#define IN_CONTROL_UNIT 16383

__BEGIN_DECLS
extern const struct iff_procs in_monitor_procs;

int in_monitor_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                         struct iff_filter *filter);
int in_monitor_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                         uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                         rnh_t **out);
int in_monitor_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3,
                          void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                          ifa_t **out);
void in_monitor_nhfree(rnh_t *nh);
int in_monitor_getrewrite(rnh_t *nh, int op, void **out);
int in_monitor_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
void in_monitor_setrewrite(rnh_t *nh, uint8_t *buf);
// The family's shared next hop, and its per-request next hops in order.
rnh_t *in_monitor_shared_nh(const iff_t *iff);
unsigned in_monitor_listed(const iff_t *iff, rnh_t **out, unsigned max);
__END_DECLS
