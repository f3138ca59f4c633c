#pragma once
// IPv4 route lookups over a table's prefix tree: the route of a whole
// packet, the route of one address under a match rule, the exact host
// route of an address, and the prefix keys that packets give the route
// layer.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;
struct rtentry;
struct in_addr;

// Match types of ip_rtlookup and ip_rtmatch.
#define IP_RTM_LONGEST 0    // the longest match, whatever its type
#define IP_RTM_USABLE 1     // the first candidate of odd route type
#define IP_RTM_CLONABLE 2   // the first candidate below type 10 and not 2
#define IP_RTM_IFROUTE 3    // an interface route (types 7-12) of the unit
#define IP_RTM_LONGEST4 4   // as 0
#define IP_RTM_IFROUTE_NH 5 // as 3, or a broadcast or multicast next hop
#define IP_RTM_CLONE 6      // the first candidate of type 13 or above
#define IP_RTM_DAEMON 7     // the first candidate of type 2 or below

// Longest IPv4 key: destination, source, protocol, four transport bytes.
#define IP_PREFIX_MAXLEN 104
#define IP_PREFIX_TRANSPORT 72  // key lengths above it need transport bytes
#define IP_SNOOP_TAG 46         // packet tag whose value follows the snoop key

__BEGIN_DECLS
extern const uint8_t ip_masks[9];

// The route of a packet: `ip` is its IPv4 header; `transport` says that
// the first four transport bytes follow the header in the same buffer.
// Without a table, the table of the unit's IPv4 family, or the default
// table of logical router 0 when no unit is given.
struct rtentry *ip_rtlookup(int type, const void *ip, uint32_t ifl_index, int transport,
                            struct rtb *rtb);
struct rtentry *ip_rtmatch(int type, struct in_addr addr, uint32_t ifl_index, struct rtb *rtb);
// The /32 route of an address with one route type (14 or below) or two
// packed in the two 4-bit halves (0x97: 9 and 7); type 0 takes the first
// route of the address.
struct rtentry *ip_rtfind(const void *addr, int type, uint32_t ifl_index, int q1, int q2,
                          struct rtb *rtb);
// The first plen bits of a packet's key: 0, E2BIG for a length above 104,
// or EMSGSIZE when transport bytes are needed and the buffer's `avail`
// bytes do not hold them.
[[nodiscard]] int ip_prefix_extract(unsigned avail, const void *ip, unsigned plen, uint8_t *key);
int ip_prefix(struct rtb *rtb, struct mbuf *m, uint16_t plen, uint8_t *key);
// Destination and source, then the value of a snoop tag when there is one.
void ip_snoop_prefix(struct mbuf *m, uint8_t *key);
__END_DECLS
