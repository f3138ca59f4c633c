// Linear congruential generator for cheap statistical randomness. Start-up
// seeds it once; concurrent callers may see the same value.

#include "sys/libkern.h"

namespace {
constexpr uint32_t kSeedMask = 0x2545f491u;  // mixed into every seed
constexpr uint32_t kMultiplier = 797259821u;
uint32_t randseed = 1;

uint32_t next() {
  randseed = randseed * kMultiplier + 1;
  return randseed;
}
}  // namespace

extern "C" void srandom(u_long seed) { randseed = static_cast<uint32_t>(seed) ^ kSeedMask; }

extern "C" u_long random(void) { return next() >> 1; }

extern "C" int randlog2(int n) {
  uint32_t x = next();
  if (n >= 32) return static_cast<int>(x);
  if (n <= 0) return 0;
  return static_cast<int>(x >> (32 - n));
}

// About x * n / 2^32, from 16-bit halves so that no product overflows.
extern "C" uint32_t randval(uint32_t n) {
  uint32_t x = next();
  uint32_t lo = x & 0xffff, hi = x >> 16, nlo = n & 0xffff, nhi = n >> 16;
  uint32_t t = ((lo * nlo) >> 16) + hi * nlo;
  if (nhi == 0) return t >> 16;
  return ((t + lo * nhi) >> 16) + hi * nhi;
}
