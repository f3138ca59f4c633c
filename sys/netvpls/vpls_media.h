#pragma once
// The VPLS family on the link kinds that carry it: Ethernet units' family
// operations, and the next hop of a unit's learned route.

#include "net/if_var.h"
#include "net/route.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
extern const struct iff_procs vpls_ether_procs;
// The family's unicast next hop, made once per output (with or without a
// label tag): kind 2 and request types 0 and 7 only (else EINVAL).
int vpls_ether_nhrequest(struct rtb *rtb, iff_t *iff, int kind, uint8_t flags, uint8_t nh_byte, const void *gateway,
                         uint32_t index, uint32_t ifl_index, uint8_t request_type, void *req, const uint8_t *tag,
                         rnh_t **out);
// The next hop of the route of a unit in its instance, or NULL.
rnh_t *vpls_findnh(uint32_t ifl_index);
__END_DECLS
