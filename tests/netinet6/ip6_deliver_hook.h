#pragma once
// Local delivery and the receive path as the family tests see them: a
// local next hop's output and the loop-back hand their packet to a hook
// (none: freed), and
// what the links hand IPv6 input is recorded as a consumer call
// (tests/support/ttp_consumer_record.h) and freed.

#include "net/rt_nexthop.h"

struct mbuf;

extern int (*ip6_test_deliver)(struct mbuf *m, rnh_t *nh, int flags);
