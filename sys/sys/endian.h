#pragma once
// Network byte order: both targets are little-endian, so every conversion
// is a byte swap.

#include <cstdint>

constexpr uint16_t htons(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint16_t ntohs(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }

// Little-endian fields of disk and firmware layouts, at any alignment.
inline uint16_t le16dec(const void *pp) {
  auto *p = static_cast<const uint8_t *>(pp);
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t le32dec(const void *pp) {
  auto *p = static_cast<const uint8_t *>(pp);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t le64dec(const void *pp) {
  auto *p = static_cast<const uint8_t *>(pp);
  return uint64_t{le32dec(p)} | uint64_t{le32dec(p + 4)} << 32;
}
inline void le16enc(void *pp, uint16_t v) {
  auto *p = static_cast<uint8_t *>(pp);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void le32enc(void *pp, uint32_t v) {
  auto *p = static_cast<uint8_t *>(pp);
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void le64enc(void *pp, uint64_t v) {
  auto *p = static_cast<uint8_t *>(pp);
  le32enc(p, static_cast<uint32_t>(v));
  le32enc(p + 4, static_cast<uint32_t>(v >> 32));
}
