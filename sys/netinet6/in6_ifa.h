#pragma once
// What the IPv6 layer keeps of its addresses beyond the generic record.

#include "net/if_var.h"

__BEGIN_DECLS
// The address's duplicate-detection collision word.
uint32_t in6_ifa_collisions(ifa_t *ifa);
__END_DECLS
