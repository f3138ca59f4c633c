#pragma once
// IPv4 over services units: the family, its next hops and address
// requests, the services header in front of every packet handed to a
// services card (with its GGSN, dynamic-flow-capture and redirect forms),
// the output, and the steering of IPv4 output to service next hops.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;

#define IN_SERVICES_HDR_MAX 12
#define IN_SERVICES_MAX_UNIT 65535
// Device types and media (PIC) types the header depends on.
#define IN_SERVICES_DEV_GGSN 55
#define IN_SERVICES_DEV_DFC 71
#define IN_SERVICES_DEV_72 72
#define IN_SERVICES_DEV_REDIRECT 102
// The family's output service filters: u16 fields #3 to #8 of the filter
// settings.
#define IN_SERVICES_FILTER_FIRST 2
#define IN_SERVICES_NFILTERS 6

__BEGIN_DECLS
extern const struct iff_procs in_services_procs;
// net.inet.svcs_mac_selector: non-zero replaces the selector bits.
extern int svcs_mac_selector;

int in_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                          struct iff_filter *filter);
int in_services_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                              const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req,
                              const uint8_t *tag, rnh_t **out);
int in_services_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in_services_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3,
                           void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                           ifa_t **out);
void in_services_nhfree(rnh_t *nh);
int in_services_getrewrite(rnh_t *nh, int op, void **out);
int in_services_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
// Sends through a services next hop, or with no next hop through iff;
// use_outifl: bytes 6-7 take the packet's recorded output unit.
int in_services_rnhoutput_internal(rnh_t *nh, struct mbuf *m, int flags, int use_outifl, iff_t *iff);
// Builds the header into buf (12 bytes); *len 8 or 12 (0: none built),
// *cookie_flags the service's flags.
void in_services_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int *len, uint8_t *cookie_flags);
void in_dfc_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int *len, uint8_t *cookie_flags);
void in_ggsni_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int *len, uint8_t *cookie_flags);
void in_services_korrin_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf);
int in_services_nhlocal(const void *addr, iff_t *iff, rnh_t **out);
int in_l2tp_service_unnum_nexthop(iff_t *iff);
// Whether a packet leaving through the family belongs to a service: 0 send
// it normally; 2 the filter took it; 3 with *service set: send it there;
// 1 it was discarded.
int in_services_output_check(iff_t *iff, struct mbuf *m, rnh_t **service);
// The family's shared, L2TP and per-request next hops.
rnh_t *in_services_shared_nh(const iff_t *iff);
rnh_t *in_services_l2tp_nh(const iff_t *iff);
unsigned in_services_listed(const iff_t *iff, rnh_t **out, unsigned max);
__END_DECLS
