#pragma once
// ICMP for IPv4: the clock of timestamp options and messages.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

__BEGIN_DECLS
// An error about packet m: the argument is a redirect's gateway, a
// need-fragmentation error's next-hop MTU or a parameter problem's
// pointer; flags bit 0 sends only for a packet of the host's own, bit 1
// leaves m to the caller; ext (extlen bytes) follows the quoted packet.
int icmp_error(struct mbuf *m, int type, int code, uint32_t arg, int flags, const uint8_t *ext, int extlen);
// A request turned into its reply and sent back; the shared token bucket
// (1: over the rate).
struct rtentry;
void icmp_reflect(struct mbuf *m, struct rtentry *rt);
int icmp_overrate(void);
// The next MTU plateau above (dir < 0) or below an MTU.
int ip_next_mtu(int mtu, int dir);
// Milliseconds since midnight UT, in network order.
uint32_t iptime(void);
__END_DECLS
