#pragma once
// interim: what the stand-ins of the upper layers (ip6_input_interim.cc)
// offer tests until raw ICMPv6 delivery is built: the
// record of what reached an upper-layer row and the count of what reached
// raw ICMPv6 and neighbour-discovery input.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;

// What reached the raw ICMPv6 sockets; the neighbour-discovery counts
// (router solicitation, advertisement, neighbour solicitation,
// advertisement, those marked from the secure-ND daemon) are kept by the
// tests that wrap those inputs.
struct ip6_nd_input_record {
  uint32_t rip6;
  uint32_t input[4];
  uint32_t from_daemon;
  uint32_t last_rcvif;
};

// What the last upper-layer row was given.
struct ip6_upper_record {
  uint32_t count;
  int proto, off, len;
  uint32_t rcvif, mflags, nh_idx;
  uint8_t data[256];
};

__BEGIN_DECLS
extern struct ip6_upper_record ip6_upper_last;
int ip6_upper_input(struct mbuf **mp, int *offp, int proto);
extern struct ip6_nd_input_record ip6_nd_input_last;
void in6_proto_input(struct mbuf *m, int off);
__END_DECLS
