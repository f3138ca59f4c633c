// interim: IPv6 forwarding is not built; its route tables hold no routes to look packets up in, so no packet has a route
// The route lookup of IPv6 packets.

#include "netinet6/ip6_lookup.h"

struct rtentry *ip6_rtlookup(int, const void *, uint32_t) { return nullptr; }
