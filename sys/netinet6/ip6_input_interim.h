#pragma once
// interim: what the stand-in of IPv6 input (ip6_input_interim.cc) offers
// tests until the receive path is built: the test protocol that local
// delivery hands packets to, the record of ICMPv6 errors asked for and
// the count of what reached ICMPv6 and neighbour-discovery input.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;

struct ip6_icmp6_record {
  int type, code;
  uint32_t param, count;
};

// What reached the raw ICMPv6 sockets and neighbour-discovery input
// (router solicitation, advertisement, neighbour solicitation,
// advertisement), and how many of those came marked from the secure-ND
// daemon.
struct ip6_nd_input_record {
  uint32_t rip6;
  uint32_t input[4];
  uint32_t from_daemon;
  uint32_t last_rcvif;
};

__BEGIN_DECLS
extern struct ip6_nd_input_record ip6_nd_input_last;
extern int (*ip6_test_deliver)(struct mbuf *m, rnh_t *nh, int flags);
extern struct ip6_icmp6_record ip6_icmp6_last;
void in6_proto_input(struct mbuf *m, int off);
__END_DECLS
