#pragma once
// interim: label switching is not built; a locally originated datagram
// sent on a label stack of its own goes through tag_raw_output, whose
// stand-in (tag_raw_udp83_interim.cc) sends nothing.

#include "sys/cdefs.h"
#include "sys/types.h"

struct rnh;
struct mbuf;

__BEGIN_DECLS
// Sends the packet (its IPv4 header complete) under the label stack
// (reserved byte, count, two reserved bytes, the entries) towards the next
// hop; the packet is consumed.
int tag_raw_output(struct rnh *nh, const uint8_t *labels, struct mbuf *m, int flags);
__END_DECLS
