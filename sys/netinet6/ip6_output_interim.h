#pragma once
// interim: what the stand-in of neighbour-discovery output (ip6_output_interim.cc) offers
// tests until that output is built: the records of the neighbour
// solicitations and advertisements asked for.

#include "net/rt_nexthop.h"
#include "sys/types.h"

struct ip6_ns_record {
  uint32_t count;
  bool unicast;
  rnh_t *nh;
  uint8_t target[16];
};

extern struct ip6_ns_record ip6_ns_last;

struct ip6_na_record {
  uint32_t count;
  int flags;
  uint8_t dst[16];
  uint8_t target[16];
  bool has_lladdr;
  uint8_t lladdr[6];
};

extern struct ip6_na_record ip6_na_last;
