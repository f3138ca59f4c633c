/*
 * Exposes IPv6 as two parallel protocol families, one per bundle kind, which mirror each other
 * function by function. A family is created, changed and deleted through its iffconfig entry,
 * which gives it the matching iff_procs table; next-hop, address and interface-change requests
 * then reach it through that table. Unicast packets come in by the rnhoutput function stored in a
 * next hop, multicast ones by moutput with the family itself, and both paths meet in the bundle's
 * send.
 */
#pragma once
// IPv6 on multilink PPP and multilink frame-relay bundle units: no link
// header is built here; every packet goes to the bundle device's send
// operation, which fragments and frames it over the member links.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtb;
struct iffconfig_req;

__BEGIN_DECLS
extern const struct iff_procs in6_mlppp_procs;
extern const struct iff_procs in6_mfr_procs;

// On success *out is the family after the operation: the new one for an add, the same one for a
// change, null after a delete. A failed add leaves no family behind, so the result must be
// checked.
[[nodiscard]] int in6_mlppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                      uint32_t extra);
[[nodiscard]] int in6_mfr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
int in6_mlppp_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
int in6_mfr_rnhoutput(rnh_t *nh, struct mbuf *m, int flags);
int in6_mlppp_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in6_mfr_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in6_mlppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                            const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req,
                            const uint8_t *tag, rnh_t **out);
int in6_mfr_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                          uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                          rnh_t **out);
void in6_mlppp_nhfree(rnh_t *nh);
void in6_mfr_nhfree(rnh_t *nh);
int in6_mlppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int in6_mfr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int in6_mlppp_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                         void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                         ifa_t **out);
int in6_mfr_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                       void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags,
                       ifa_t **out);
__END_DECLS
