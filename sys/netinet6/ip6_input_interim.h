#pragma once
// interim: what the stand-in of IPv6 input (ip6_input_interim.cc) offers
// tests until the receive path is built: the test protocol that local
// delivery hands packets to, and the record of ICMPv6 errors asked for.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct mbuf;

struct ip6_icmp6_record {
  int type, code;
  uint32_t param, count;
};

__BEGIN_DECLS
extern int (*ip6_test_deliver)(struct mbuf *m, rnh_t *nh, int flags);
extern struct ip6_icmp6_record ip6_icmp6_last;
void in6_proto_input(struct mbuf *m, int off);
__END_DECLS
