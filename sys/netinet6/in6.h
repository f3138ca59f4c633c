#pragma once
// IPv6 addresses as the family passes them around: the 16-byte address in
// network order and the 28-byte socket address that next hops, address
// records and tables point at.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

#define AF_INET6_CODE 28
#define IN6ADDR_LEN 16

struct in6_addr {
  uint8_t s6_addr[IN6ADDR_LEN];
};

struct sockaddr_in6 {
  uint8_t sin6_len;
  uint8_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  struct in6_addr sin6_addr;
  uint32_t sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28);
static_assert(offsetof(struct sockaddr_in6, sin6_addr) == 8);

// Scopes of in6_addrscope.
#define IPV6_ADDR_SCOPE_NODELOCAL 1
#define IPV6_ADDR_SCOPE_LINKLOCAL 2
#define IPV6_ADDR_SCOPE_SITELOCAL 5
#define IPV6_ADDR_SCOPE_GLOBAL 14

constexpr bool in6_is_multicast(const uint8_t *a) { return a[0] == 0xff; }
constexpr bool in6_is_linklocal(const uint8_t *a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }
inline bool in6_is_unspecified(const uint8_t *a) {
  for (int i = 0; i < IN6ADDR_LEN; i++)
    if (a[i] != 0) return false;
  return true;
}
inline bool in6_is_loopback(const uint8_t *a) {
  for (int i = 0; i < IN6ADDR_LEN - 1; i++)
    if (a[i] != 0) return false;
  return a[IN6ADDR_LEN - 1] == 1;
}

__BEGIN_DECLS
extern const struct in6_addr in6addr_any __kname(in6addr_any);
extern const struct in6_addr in6addr_loopback __kname(in6addr_loopback);
extern const struct in6_addr in6addr_linklocal_allnodes;
extern const struct in6_addr in6addr_multicast_discard;
__END_DECLS
