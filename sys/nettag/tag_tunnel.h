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
// The MPLS family of GRE units, its labelled next hops and their sender.
struct ifl;
struct iff;
struct iffconfig_req;
struct iff_procs;
struct mbuf;
int tag_gre_iffconfig(struct ifl *ifl, struct iff *iff, int op, struct iffconfig_req *req, struct iff **out,
                      uint32_t extra);
// The MPLS family of IP-IP units, its labelled next hops and their sender.
int tag_ipip_iffconfig(struct ifl *ifl, struct iff *iff, int op, struct iffconfig_req *req, struct iff **out,
                       uint32_t extra);
struct rnh *tag_ipip_nhalloc(struct rnh *base, const uint8_t *tag, const void *addr, int *error);
int tag_ipip_output(struct rnh *rnh, struct mbuf *m, int flags);
extern const struct iff_procs tag_ipip_procs;
struct rnh *tag_gre_nhalloc(struct rnh *base, const uint8_t *tag, const void *addr, int *error);
int tag_gre_output(struct rnh *rnh, struct mbuf *m, int flags);
__END_DECLS
