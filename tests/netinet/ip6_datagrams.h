#pragma once
// IPv6 test datagrams between two booted kernels: what each kernel's IPv6
// input got (the link layers' and tunnels' delivery is caught where they
// hand the packet to IPv6 input; the program links with
// --wrap=ip6_recv_input), and datagrams of the tests' own sent out of an
// IPv6 family through its own next hop.

#include <cstddef>
#include <cstdint>

#include "net/if_var.h"

namespace ip6_datagrams {

struct received {
  uint32_t count;
  uint32_t last_rcvif;
  int last_len;
  uint8_t last_src[16], last_dst[16];
};
// What IPv6 input got on this kernel.
received got();

// 2001:db8:<net>::<host>
void address(unsigned net, unsigned host, uint8_t out[16]);

// A datagram of `len` bytes, no next header, its payload numbered from
// `seq`, out of the family: 0 or the errno of the request or the output.
int send(iff_t *iff, const uint8_t src[16], const uint8_t dst[16], size_t len, unsigned seq);

}  // namespace ip6_datagrams
