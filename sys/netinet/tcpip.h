#pragma once
// The header template of a connection: room for an IPv6 header at the
// front (an IPv4 one uses its first 20 bytes), the TCP header behind it.

#include "netinet/ip.h"
#include "netinet/tcp.h"

#define TCPIP_TEMPLATE_LEN 60
#define TCPIP_TEMPLATE_TCP_OFF 40

// The fixed IPv6 header, as far as the template fills it.
struct __attribute__((packed)) tcpip_ip6hdr {
  uint32_t ip6_flow;  // version, class and flow label, network order
  uint16_t ip6_plen;
  uint8_t ip6_nxt;
  uint8_t ip6_hlim;
  uint8_t ip6_src[16];
  uint8_t ip6_dst[16];
};
static_assert(sizeof(struct tcpip_ip6hdr) == 40);
