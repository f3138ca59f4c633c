#pragma once
// Byte helpers of the IPv4 tests: 16-bit fields in network order and the
// Internet checksum worked out the plain way, as a reference.

#include <cstddef>
#include <cstdint>

namespace ipt {

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// The one's-complement sum of n bytes, folded and complemented: the
// checksum to store, and 0 over bytes whose checksum is right.
inline uint16_t cksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

}  // namespace ipt
