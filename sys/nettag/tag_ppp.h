#pragma once
// Labelled next hops on PPP, Cisco HDLC and PPPoE families.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rnh;

__BEGIN_DECLS
int tag_pppnhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                     const uint8_t *tag);
int tag_pppnhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_ppp_nhfree(struct rnh *nh);
int tag_pppoe_nhresolve(struct rtb *rtb, struct rnh *resolve, uint16_t plen, const void *gateway, struct rnh **out,
                        const uint8_t *tag);
int tag_pppoenhrequest(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
void tag_pppoe_nhfree(struct rnh *nh);
// Customer-edge (pop) next hops of IPv6 and ISO over point-to-point units
// and tunnels; other operations EOPNOTSUPP, a base not unicast EINVAL.
int tag_if_nhresolve_v6(struct rtb *rtb, struct rnh *base, uint16_t kind, const void *addr, struct rnh **out,
                        const uint8_t *tag);
int tag_if_nhrequest_v6(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
int tag_if_nhrequest_iso(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
// The same over ATM and frame relay, keeping a copy of the base's link header.
int tag_atmnhresolve_v6(struct rtb *rtb, struct rnh *base, uint16_t kind, const void *addr, struct rnh **out,
                        const uint8_t *tag);
int tag_atmnhrequest_v6(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
int tag_frame_nhresolve_v6(struct rtb *rtb, struct rnh *base, uint16_t kind, const void *addr, struct rnh **out,
                           const uint8_t *tag);
int tag_frame_nhrequest_v6(struct rtb *rtb, struct rnh *base, struct rnh **out, const uint8_t *tag);
// The MPLS family of PPP and Cisco HDLC units.
[[nodiscard]] int tag_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     uint32_t extra);
extern const struct iff_procs tag_pppprocs;
// The MPLS family of PPPoE, multilink PPP and multilink frame-relay units.
[[nodiscard]] int tag_pppoe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                      uint32_t extra);
[[nodiscard]] int tag_mlppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                      uint32_t extra);
[[nodiscard]] int tag_mfr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
extern const struct iff_procs tag_pppoe_procs, tag_mlpppprocs, tag_mfrprocs;
__END_DECLS
