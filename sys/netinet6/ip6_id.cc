// Random IPv6 identifications and flow labels.
//
// Each value is g^(seed2 ^ x) mod N, XORed with seed and ORed with the
// seed's top bit, where x walks a full-period linear congruential sequence
// modulo M and g generates the multiplicative group modulo the prime N.
// Every step draws one to four values of x, so the sequence is hard to
// follow from outside; x does not repeat within a seed's quota.

#include "netinet6/ip6_id.h"

#include "sys/kernel.h"
#include "sys/libkern.h"

struct randomtab randomtab_32 = {
    32, 180, 1000000000, 2, 2147483629, 7, 1836660096, {2, 3, 59652323, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

struct randomtab randomtab_20 = {
    20, 180, 200000, 2, 524269, 7, 279936, {2, 3, 14563, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

namespace {

uint32_t low_bits(uint32_t v, uint32_t bits) { return bits >= 32 ? v : v & ((1u << bits) - 1); }

}  // namespace

uint32_t pmod(uint32_t gen, uint32_t exp, uint32_t mod) {
  uint64_t s = 1, t = gen, u = exp;
  while (u != 0) {
    if (u & 1) s = (s * t) % mod;
    u >>= 1;
    t = (t * t) % mod;
  }
  return static_cast<uint32_t>(s);
}

void initid(struct randomtab *p) {
  p->ru_x = arc4random() % p->ru_m;
  p->ru_seed = low_bits(arc4random(), p->ru_bits - 1);
  p->ru_seed2 = low_bits(arc4random(), p->ru_bits - 1);

  p->ru_b = low_bits(arc4random(), p->ru_bits) | 1;
  while (p->ru_b % 3 == 0) p->ru_b += 2;

  uint32_t j = low_bits(arc4random(), p->ru_bits) & ~1u;
  p->ru_a = pmod(p->ru_agen, j, p->ru_m);

  // A generator of the group: an exponent sharing no factor with N - 1.
  j = arc4random() % p->ru_n;
  for (int i = 0; i < IP6_ID_PFACTS && p->pfacts[i] != 0;) {
    if (j % p->pfacts[i] == 0) {
      j = (j + 1) % p->ru_n;
      i = 0;
    } else {
      i++;
    }
  }
  p->ru_g = pmod(p->ru_gen, j, p->ru_n);

  p->ru_counter = 0;
  p->ru_reseed = static_cast<uint32_t>(time_uptime) + p->ru_out;
  p->ru_msb = p->ru_msb != 0 ? 0 : 1u << (p->ru_bits - 1);
}

uint32_t randomid(struct randomtab *p) {
  if (p->ru_counter >= p->ru_max || p->ru_reseed == 0 || static_cast<uint32_t>(time_uptime) >= p->ru_reseed)
    initid(p);

  uint32_t n = arc4random() & 0x3;
  if (p->ru_counter + n >= p->ru_max) initid(p);

  for (uint32_t i = 0; i <= n; i++) p->ru_x = (p->ru_a * p->ru_x + p->ru_b) % p->ru_m;
  p->ru_counter += n + 1;

  return (pmod(p->ru_g, p->ru_seed2 ^ p->ru_x, p->ru_n) ^ p->ru_seed) | p->ru_msb;
}

uint32_t ip6_randomid(void) { return randomid(&randomtab_32); }

uint32_t ip6_randomflowlabel(void) { return randomid(&randomtab_20) & 0xfffff; }
