#pragma once
// What the tests' wrap of ip6_output (-Wl,--wrap=ip6_output,
// ip6_output_record.cc) keeps of the packets ICMPv6 hands to IPv6 output:
// the table, the unit and the first bytes of the last one. The packet is
// freed and 0 answered.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;

struct ip6_output_record {
  uint32_t count;
  struct rtb *rtb;
  uint32_t rcvif;
  int len;
  uint8_t data[1600];  // the first bytes of the last packet
};

__BEGIN_DECLS
extern struct ip6_output_record ip6_output_last;
// Called with each packet before it is freed, when set.
extern void (*ip6_output_hook)(struct mbuf *m);
__END_DECLS
