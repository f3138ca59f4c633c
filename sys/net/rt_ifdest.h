#pragma once
// Interface-destination requests: reading and changing the destination
// (peer) state of a family's addresses.

#include "net/if_var.h"

__BEGIN_DECLS
[[nodiscard]] int rt_ifdest_request(int op, uint32_t ifl_index, uint16_t ifd_index, unsigned namelen,
                                    const char *name, uint32_t unit, unsigned af, uint8_t state,
                                    uint16_t plen, const uint8_t *dest, ifa_t **out);
// The secondary prefix record a route refers to, or NULL.
const uint8_t *rt_route_secondary_prefix(void *route, unsigned *plen);
__END_DECLS
