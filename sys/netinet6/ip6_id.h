#pragma once
// Random IPv6 fragment identifications (32 bits) and flow labels (20 bits):
// a non-repeating generator per kind, reseeded from the kernel's random
// source every 180 seconds or after its quota of values. Consecutive seeds
// hand out values from opposite halves of the space (the top bit flips).

#include "sys/cdefs.h"
#include "sys/types.h"

#define IP6_ID_PFACTS 4

struct randomtab {
  const uint32_t ru_bits;     // bits of result
  const uint32_t ru_out;      // reseed period in seconds
  const uint32_t ru_max;      // most values per seed
  const uint32_t ru_gen;      // generator of the exponent group
  const uint32_t ru_n;        // prime modulus
  const uint32_t ru_agen;     // base of the step multiplier
  const uint32_t ru_m;        // modulus of the linear step
  const uint32_t pfacts[IP6_ID_PFACTS];  // prime factors of ru_n - 1, zero-ended
  uint32_t ru_counter;
  uint32_t ru_msb;
  uint32_t ru_x;
  uint32_t ru_seed, ru_seed2;
  uint32_t ru_a, ru_b;
  uint32_t ru_g;
  uint32_t ru_reseed;         // uptime of the next reseed; 0 before the first use
};

__BEGIN_DECLS
extern struct randomtab randomtab_32, randomtab_20;

uint32_t ip6_randomid(void);
uint32_t ip6_randomflowlabel(void);
uint32_t randomid(struct randomtab *p);
void initid(struct randomtab *p);
uint32_t pmod(uint32_t gen, uint32_t exp, uint32_t mod);
__END_DECLS
