#pragma once
// Sends of raw IP and UDP sockets on a label list of their own.

#include "sys/cdefs.h"
#include "sys/types.h"

// The list: byte 0 the operation, byte 1 the number of entries (at most 3
// are used), two reserved bytes, then the entries as they go on the wire,
// the first innermost.
#define TAG_RAW_HDRLEN 4

struct rnh;
struct mbuf;

__BEGIN_DECLS
// Sends the packet (its IPv4 header complete) under the label list towards
// the next hop; the packet is consumed.
int tag_raw_output(struct rnh *nh, const uint8_t *labels, struct mbuf *m, int flags);
__END_DECLS
