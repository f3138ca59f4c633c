#pragma once
// IPv6 over PPPoE units: the family keeps the session header the PPPoE
// layer builds (PPP protocol 0x0057), and every unicast next hop of the
// family carries a copy of it for the forwarding engine.

#include "net/if_pppoe.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;

struct in6_pppoe_iff {
  iff_t pi_iff;
  struct pppoe_rewrite pi_tmpl;
};

__BEGIN_DECLS
extern const struct iff_procs in6_pppoe_procs;
extern const uint8_t pppoe_ip6_header[2];

[[nodiscard]] int in6_pppoe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                      struct iff_filter *filter);
int in6_pppoe_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
int in6_pppoe_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in6_pppoe_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                            const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req,
                            const uint8_t *tag, rnh_t **out);
// The next hops of addresses: kind 2 (unicast), 9 (local receive) or 11
// (multicast) with a gateway of the address; NULL for another kind or
// without memory.
rnh_t *in6_pppoe_nhalloc(int kind, iff_t *iff, const uint8_t addr[16], nh_idx_t index, ifa_t *ifa);
// The address requests; len3 carries the request's second prefix length:
// with it, an address whose destination is a prefix (1-127 bits) adds two
// /128 routes besides the destination's: the prefix's subnet-router
// anycast address (all-zero interface identifier) through a local-receive
// next hop, and the solicited-node group of the local address through a
// multicast next hop.
int in6_pppoe_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                         void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                         ifa_t **out);
void in6_pppoe_nhfree(rnh_t *nh);
int in6_pppoe_getrewrite(rnh_t *nh, int op, void **out);
int in6_pppoe_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
__END_DECLS
