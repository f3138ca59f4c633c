#pragma once
// IPv4 over PPPoE units: the family keeps the session header template the
// PPPoE layer builds, and every unicast next hop of the family carries a
// copy of it for the forwarding engine.

#include "net/if_pppoe.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;

// The family record with the session rewrite.
struct in_pppoe_iff {
  iff_t pi_iff;
  struct pppoe_rewrite pi_tmpl;
};

__BEGIN_DECLS
extern const struct iff_procs in_pppoe_procs;
extern const uint8_t pppoe_ip_header[2];

[[nodiscard]] int in_pppoe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     struct iff_filter *filter);
int in_pppoe_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
int in_pppoe_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in_pppoe_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                           const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req,
                           const uint8_t *tag, rnh_t **out);
rnh_t *in_pppoe_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa);
int in_pppoe_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3,
                        void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                        ifa_t **out);
void in_pppoe_nhfree(rnh_t *nh);
int in_pppoe_getrewrite(rnh_t *nh, int op, void **out);
int in_pppoe_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
__END_DECLS
