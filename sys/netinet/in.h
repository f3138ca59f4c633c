#pragma once
// IPv4 addresses as the family passes them around: the 4-byte address in
// network order and the 16-byte socket address that next hops and address
// records point at.

#include <cstddef>

#include "sys/endian.h"
#include "sys/types.h"

#define AF_INET_CODE 2
#define INADDR_LEN 4
#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define IN_LOOPBACKNET 127
#define IN_HOST_BITS 32

struct in_addr {
  uint32_t s_addr;  // network order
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

// An address from its four bytes, most significant first.
static inline uint32_t in_addr_from_bytes(const uint8_t *p) {
  struct in_addr a;
  __builtin_memcpy(&a.s_addr, p, 4);
  return a.s_addr;
}

static inline void in_sockaddr_set(struct sockaddr_in *sin, const void *addr) {
  __builtin_memset(sin, 0, sizeof *sin);
  sin->sin_len = sizeof *sin;
  sin->sin_family = AF_INET_CODE;
  if (addr != nullptr) __builtin_memcpy(&sin->sin_addr, addr, INADDR_LEN);
}

// Class tests on an address in network order.
constexpr uint8_t in_first_byte(uint32_t net) { return static_cast<uint8_t>(ntohl(net) >> 24); }
constexpr bool in_is_multicast(uint32_t net) {
  return in_first_byte(net) >= 224 && in_first_byte(net) <= 239;
}
