#pragma once
// The IPv4 header and its options as they travel on the wire. Multi-byte
// fields are in network order.

#include <cstddef>

#include "netinet/in.h"
#include "sys/types.h"

// Byte-aligned: link headers of any length (odd ones too, as compressed
// PPP makes them) may sit in front of it in the same buffer.
struct __attribute__((packed)) ip {
  uint8_t ip_vhl;  // version in the high nibble, header length in words
  uint8_t ip_tos;
  uint16_t ip_len;
  uint16_t ip_id;
  uint16_t ip_off;  // flags and fragment offset in 8-byte units
  uint8_t ip_ttl;
  uint8_t ip_p;
  uint16_t ip_sum;
  struct in_addr ip_src;
  struct in_addr ip_dst;
};
static_assert(sizeof(struct ip) == 20);
static_assert(offsetof(struct ip, ip_dst) == 16);
static_assert(alignof(struct ip) == 1);

#define IPVERSION 4
#define IP_HDR_MIN 20
#define IP_MAXPACKET 65535

// ip_off, host order.
#define IP_RF 0x8000       // reserved
#define IP_DF 0x4000       // don't fragment
#define IP_MF 0x2000       // more fragments
#define IP_OFFMASK 0x1fff  // fragment offset

// Option kinds; the high bit of a kind says that fragments copy it.
#define IPOPT_EOL 0
#define IPOPT_NOP 1
#define IPOPT_RR 7
#define IPOPT_TS 68
#define IPOPT_SECURITY 130
#define IPOPT_LSRR 131
#define IPOPT_SATID 136
#define IPOPT_SSRR 137
#define IPOPT_RA 148
#define IPOPT_COPIED(kind) (((kind) & 0x80) != 0)

// Bytes of an option: kind, length, pointer (1-based, counted from the
// kind byte); a route's first entry and a timestamp's first slot.
#define IPOPT_OPTVAL 0
#define IPOPT_OLEN 1
#define IPOPT_OFFSET 2
#define IPOPT_MINOFF 4
#define IPOPT_TS_FLAGS 3  // overflow count in the high nibble, flag below
#define IPOPT_TS_MINOFF 5
#define IPOPT_TS_PRESPEC 3  // flag: the sender named each timestamping address

static inline int ip_hdrlen(const struct ip *ip) { return (ip->ip_vhl & 0x0f) << 2; }
