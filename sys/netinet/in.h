#pragma once
// IPv4 addresses and socket addresses as the kernel and programs share them.

#include <cstddef>

#include "sys/endian.h"
#include "sys/types.h"

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define IN_LOOPBACKNET 127
#define IN_HOST_BITS 32

// An IPv4 address, in network byte order.
struct in_addr {
  uint32_t s_addr;
};

struct sockaddr_in {
  uint8_t sin_len;
  uint8_t sin_family;
  uint16_t sin_port;
  struct in_addr sin_addr;
  uint8_t sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16);
static_assert(offsetof(struct sockaddr_in, sin_addr) == 4);

// Class tests on the first byte of an address in network order.
constexpr uint8_t in_first_byte(uint32_t net) { return static_cast<uint8_t>(ntohl(net) >> 24); }
constexpr bool in_is_multicast(uint32_t net) {
  return in_first_byte(net) >= 224 && in_first_byte(net) <= 239;
}
constexpr bool in_is_loopback_net(uint32_t net) { return in_first_byte(net) == IN_LOOPBACKNET; }
