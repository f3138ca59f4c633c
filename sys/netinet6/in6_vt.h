#pragma once
// IPv6 on vt units (the family's one next hop is the vt layer's) and on
// label-switched units (a family with empty procedures).

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rtb;

__BEGIN_DECLS
extern const struct iff_procs in6_vt_iffprocs;
// Empty in the kernel: its slots are a loadable module's to fill.
extern struct iff_procs in6_lsi_procs;

[[nodiscard]] int in6_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                   struct iff_filter *filter);
// The family's next hop (type 2 only), made by the vt layer when missing;
// a label request gets its IPv6 customer-edge next hop over it.
int in6_vt_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                     uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                     rnh_t **out);
void in6_vt_nhfree(rnh_t *nh);
[[nodiscard]] int in6_lsi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    struct iff_filter *filter);
__END_DECLS
