#pragma once
// The ISO family's shared address types.

#include <stddef.h>
#include <stdint.h>

#include "sys/cdefs.h"

// A length-prefixed network address (an NSAP or a NET): up to 20 octets.
inline constexpr int ISO_MAXADDRLEN = 20;
struct iso_addr {
  uint8_t isoa_len;
  uint8_t isoa_genaddr[ISO_MAXADDRLEN];
};
static_assert(sizeof(struct iso_addr) == 21);

// The family's socket address. The selector whose length is the last of the
// three length octets follows the address octets inside the same 32 bytes.
inline constexpr int ISO_SOCKADDR_LEN = 32;
struct iso_sockaddr {
  uint8_t siso_len;
  uint8_t siso_family;
  uint8_t siso_sel_len[3];
  struct iso_addr siso_addr;
  uint8_t siso_pad[6];
};
static_assert(sizeof(struct iso_sockaddr) == ISO_SOCKADDR_LEN);
static_assert(offsetof(struct iso_sockaddr, siso_addr) == 5);

// The length octet of the selector that follows the address.
inline constexpr int ISO_SEL_AFTER_ADDR = 2;

inline bool iso_addr_equal(const struct iso_addr *a, const struct iso_addr *b) {
  if (a->isoa_len != b->isoa_len) return false;
  for (int i = 0; i < a->isoa_len && i < ISO_MAXADDRLEN; i++)
    if (a->isoa_genaddr[i] != b->isoa_genaddr[i]) return false;
  return true;
}
