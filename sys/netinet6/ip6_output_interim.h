#pragma once
// interim: what the stand-in of IPv6 output (ip6_output_interim.cc) offers
// tests until the output path is built: the record of the neighbour
// solicitations asked for.

#include "net/rt_nexthop.h"
#include "sys/types.h"

struct ip6_ns_record {
  uint32_t count;
  bool unicast;
  rnh_t *nh;
  uint8_t target[16];
};

extern struct ip6_ns_record ip6_ns_last;
