#pragma once
// Network byte order: both targets are little-endian, so every conversion
// is a byte swap.

#include <cstdint>

constexpr uint16_t htons(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint16_t ntohs(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }
