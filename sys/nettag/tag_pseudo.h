#pragma once
// The MPLS families of label-switched, virtual-tunnel, IPsec and services
// units, and the labelled next hops over their base next hops.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct rtb;

__BEGIN_DECLS
int tag_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                      struct iff_filter *filter);
int tag_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter);
int tag_ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter);
int tag_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                           struct iff_filter *filter);
// vt and IPsec units carry only pops towards a customer edge (EOPNOTSUPP
// for other records) over a unicast base (EINVAL); the resolvers take no
// address (kind 0) or an IPv4 host address (kind 32).
int tag_vt_nhresolve(struct rtb *rtb, struct rnh *base, uint16_t kind, const void *addr, struct rnh **out,
                     const uint8_t *tag);
int tag_ipsec_nhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
int tag_ipsec_nhresolve(struct rtb *rtb, struct rnh *base, uint16_t kind, const void *addr, struct rnh **out,
                        const uint8_t *tag);
void tag_ipsec_nhfree(struct rnh *nh);
// The labelled next hops over an IPsec family's next hop follow its type
// (up while an encrypt SA is bound).
void tag_ipsec_update_rnh(uint32_t base_index, uint8_t type);
// The labelled next hop of a label-switched unit over a unicast base.
int tag_lsi_nhrequest(struct rnh *base, const uint8_t *tag, struct rnh **out);
// A label next hop that tag_lsi_nhrequest made, released.
void tag_lsi_nhfree(struct rnh *nh);
// A services family's own next hop (type 2 only; sub-kinds 0, the cached
// one, and 5) and the 8-byte services header of its rewrite.
int tag_services_unnum_nexthop(iff_t *iff, int type, int sub_kind, struct rnh **out);
void tag_services_setrewrite(struct rnh *nh, iff_t *iff, uint8_t *buf, int buflen, int *len, uint8_t *flags_out);
__END_DECLS
