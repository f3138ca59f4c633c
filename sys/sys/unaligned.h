#pragma once
// Host-order integers at any byte address: the fields of message records,
// which pack them without alignment.

#include "sys/types.h"

namespace unaligned {

inline uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void wr16(uint8_t *p, uint16_t v) { __builtin_memcpy(p, &v, sizeof v); }
inline void wr32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, sizeof v); }

}  // namespace unaligned

// ---- 64-bit fields ----
namespace unaligned {

inline uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void wr64(uint8_t *p, uint64_t v) { __builtin_memcpy(p, &v, sizeof v); }

}  // namespace unaligned
