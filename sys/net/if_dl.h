#pragma once
// The kernel's link-level socket address (family 18), as devices keep it
// in ifd_addrs: byte 0 the whole length, byte 1 the family, byte 2 the
// option kind, bytes 4-7 the interface index, byte 8 the link type, byte 9
// the name length, byte 10 the address length, byte 11 the selector
// length, and from byte 12 the name, the address and the selector.

#include <cstdint>

struct sockaddr;

constexpr unsigned SDL_NLEN = 9, SDL_ALEN = 10, SDL_DATA = 12;

// The address bytes of a link-level socket address and their number, or
// NULL when there is none or it does not lie inside the address.
inline const uint8_t *sdl_addr_bytes(const struct sockaddr *sa, unsigned *alen) {
  if (sa == nullptr) return nullptr;
  const auto *b = reinterpret_cast<const uint8_t *>(sa);
  unsigned off = SDL_DATA + b[SDL_NLEN], n = b[SDL_ALEN];
  if (n == 0 || off + n > b[0]) return nullptr;
  *alen = n;
  return b + off;
}
