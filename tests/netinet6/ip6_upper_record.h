#pragma once
// Recorders for the IPv6 input tests: the upper-layer input a test wraps
// into ip6_upper_record_input (what reached it: protocol, offset, the first
// bytes after it), and the counts of the neighbour-discovery and raw ICMPv6
// inputs wrapped in nd6_input_wrap.cc.

#include <cstdint>

struct mbuf;

// What reached the raw ICMPv6 sockets; the neighbour-discovery counts
// (router solicitation, advertisement, neighbour solicitation,
// advertisement, those marked from the secure-ND daemon).
struct ip6_nd_input_record {
  uint32_t rip6;
  uint32_t input[4];
  uint32_t from_daemon;
  uint32_t last_rcvif;
};

// What the last recorded upper-layer input was given.
struct ip6_upper_record {
  uint32_t count;
  int proto, off, len;
  uint32_t rcvif, mflags, nh_idx;
  uint8_t data[256];
};

extern "C" {
extern struct ip6_upper_record ip6_upper_last;
extern struct ip6_nd_input_record ip6_nd_input_last;
// Records the packet in ip6_upper_last, frees it and answers done.
int ip6_upper_record_input(struct mbuf **mp, int *offp, int proto);
}
