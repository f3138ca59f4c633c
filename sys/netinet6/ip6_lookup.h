#pragma once
// IPv6 route lookups over a table's prefix tree: the route of a packet
// (keys of up to 256 bits: destination, then source for source-and-group
// entries), the route of one address under a match rule, the local route of
// a source address, the exact host route of an address, the prefix keys
// packets give the route layer, and the leading-zero count of 128 bits.

#include <cstdint>

#include "sys/cdefs.h"

struct iff;
struct mbuf;
struct rtb;
struct rtentry;

// Match types of ip6_rtlookup and ip6_rtmatch.
#define IP6_RTM_LONGEST 0     // the longest match
#define IP6_RTM_USABLE 1      // the first candidate of odd route type
#define IP6_RTM_CLONABLE 2    // the first of route type 9 or below, not 2
#define IP6_RTM_IFROUTE 3     // an interface route (types 7-12) of the unit
#define IP6_RTM_LONGEST4 4    // as 0
#define IP6_RTM_IFROUTE_NH 5  // as 3, or a broadcast or multicast next hop
#define IP6_RTM_CLONE 6       // ip6_rtmatch only: the first above type 12

#define IP6_KEY_MAXLEN 256
#define IP6_CANDIDATES 128  // candidates ip6_rtlookup keeps on its stack

__BEGIN_DECLS
extern const uint8_t ip6_masks[9];

// The route of a packet whose IPv6 header is `ip6`. Without a table, the
// table of the unit's IPv6 family, or the default table of logical router
// 0 when no unit is given.
struct rtentry *ip6_rtlookup(int type, const void *ip6, uint32_t ifl_index, struct rtb *rtb);
struct rtentry *ip6_rtmatch(int type, const void *addr, uint32_t ifl_index, struct rtb *rtb);
// The local route (next hop of type 9) behind a family's source address.
void *ip6_rtmatch_sraddr(struct iff *iff, const uint8_t addr[16]);
// The /128 route of an address with one route type (14 or below) or two
// packed in the two 4-bit halves (201: 9 and 12), on the unit, with the
// route-data kind and subkind (both 0: no route data).
struct rtentry *ip6_rtfind(const void *addr, int types, uint32_t ifl_index, int kind, int subkind,
                           struct rtb *rtb);
// The first plen bits of a packet's key: 0, E2BIG above 256 bits, EMSGSIZE
// when the first buffer is shorter than the key.
int ip6_prefix(struct rtb *rtb, struct mbuf *m, uint16_t plen, uint8_t *key);
// Leading zero bits of a 128-bit value in network order, 128 for zero.
unsigned in6_prf_highbit(const uint8_t v[16]);
__END_DECLS
