#pragma once
// IPv4 over vt (virtual tunnel) units, whose one next hop the vt layer
// makes, and over loopback units, whose family only holds addresses.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
extern const struct iff_procs in_vt_iffprocs;
extern const struct iff_procs in_loop_procs;

int in_vt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    struct iff_filter *filter);
int in_vt_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                    uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                    rnh_t **out);
void in_vt_nhfree(rnh_t *nh);

int in_loop_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                       uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
// A discard next hop (type 0 only, else EINVAL) with its own socket
// address of addr; ENOMEM when memory runs out.
int in_local_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa, rnh_t **out);
__END_DECLS
