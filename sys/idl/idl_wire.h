#pragma once
// Loads and stores of wire integers at any address, in host order or
// big-endian, for the straight-line paths of generated units.

#include "sys/types.h"

#define IDL_WIRE(bits, type, swap)                                          \
  static inline type idl_wld##bits(const uint8_t *p, bool net) {            \
    type v;                                                                 \
    __builtin_memcpy(&v, p, sizeof v);                                      \
    return net ? swap(v) : v;                                               \
  }                                                                         \
  static inline void idl_wst##bits(uint8_t *p, type v, bool net) {          \
    if (net) v = swap(v);                                                   \
    __builtin_memcpy(p, &v, sizeof v);                                      \
  }

static inline uint8_t idl_noswap8(uint8_t v) { return v; }
IDL_WIRE(8, uint8_t, idl_noswap8)
IDL_WIRE(16, uint16_t, __builtin_bswap16)
IDL_WIRE(32, uint32_t, __builtin_bswap32)
IDL_WIRE(64, uint64_t, __builtin_bswap64)
#undef IDL_WIRE
