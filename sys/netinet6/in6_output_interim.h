#pragma once
// interim: what the stand-in of ip6_output (in6_output_interim.cc) keeps
// for the tests until the output path is built: the packets handed to it.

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
