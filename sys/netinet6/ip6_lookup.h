#pragma once
// The route of an IPv6 packet.

#include <cstdint>

#include "sys/cdefs.h"

struct rtentry;

__BEGIN_DECLS
// The route of a packet whose IPv6 header is `ip6`, in the table of the
// unit's IPv6 family; NULL without one.
struct rtentry *ip6_rtlookup(int type, const void *ip6, uint32_t ifl_index);
__END_DECLS
