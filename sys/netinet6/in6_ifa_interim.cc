// interim: IPv6 addresses are not built: no address has seen a collision.

#include "netinet6/in6_ifa.h"

extern "C" __weak uint32_t in6_ifa_collisions(ifa_t *) { return 0; }
