#pragma once
// interim: ICMPv6 is not built; a redirect that forwarding asks for is
// recorded (count, route, family) for the tests and its quote freed.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;
struct rtentry;

struct icmp6_redirect_record {
  uint32_t count;
  struct rtentry *rt;
  iff_t *iff;
};

__BEGIN_DECLS
extern struct icmp6_redirect_record icmp6_redirect_last;
// Sends a redirect quoting `m` (which it takes) for the route's prefix.
void icmp6_redirect_output(struct mbuf *m, struct rtentry *rt, iff_t *iff);
__END_DECLS
