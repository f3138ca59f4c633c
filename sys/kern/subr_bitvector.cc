// Growable bit vectors: a plain set of bit numbers whose map grows on the
// first set beyond it.

#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/unr.h"

namespace {

// A max_bits of 0 means no limit; with 64, bit 63 is the last one accepted.
bool beyond_max(const struct bit_vector *bv, uint32_t bit) { return bv->max_bits != 0 && bit >= bv->max_bits; }

// Built byte by byte, so bit n of the map is bit n % 32 of its word on any byte order.
uint32_t word_at(const struct bit_vector *bv, uint32_t i) {
  const uint8_t *p = bv->map + 4 * i;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" struct bit_vector *bit_vector_init(uint32_t max_bits) {
  auto *bv = static_cast<struct bit_vector *>(malloc(sizeof(struct bit_vector), M_TEMP, M_WAITOK | M_ZERO));
  if (bv == nullptr) return nullptr;
  bv->size = 0;
  bv->max_bits = max_bits;
  return bv;
}

extern "C" void bit_vector_free(struct bit_vector *bv) { free(bv, M_TEMP); }

extern "C" int bit_vector_isset(const struct bit_vector *bv, uint32_t bit) {
  // Bits past the map read as clear.
  if (bit / 8 >= bv->size) return 0;
  return (bv->map[bit / 8] >> (bit % 8)) & 1;
}

// Returns 1 if the bit is over the limit or memory runs out. Growing may move the vector, so *bvp
// is updated and older copies of the pointer become stale.
extern "C" int bit_vector_set(struct bit_vector **bvp, uint32_t bit) {
  struct bit_vector *bv = *bvp;
  if (beyond_max(bv, bit)) return 1;
  if (bit / 8 >= bv->size) {
    // Grows to whole 32-bit words: bit 40 needs 8 bytes, covering bits 0 to 63.
    uint32_t nsize = (bit / 32) * 4 + 4;
    auto *n = static_cast<struct bit_vector *>(realloc(bv, sizeof(struct bit_vector) + nsize, M_TEMP, M_WAITOK));
    if (n == nullptr) return 1;
    // realloc leaves the added bytes undefined, so only those are cleared.
    bzero(n->map + n->size, nsize - n->size);
    n->size = nsize;
    *bvp = bv = n;
  }
  bv->map[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  return 0;
}

extern "C" int bit_vector_reset(struct bit_vector **bvp, uint32_t bit) {
  struct bit_vector *bv = *bvp;
  if (beyond_max(bv, bit)) return 1;
  if (bit / 8 < bv->size) bv->map[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
  return 0;
}

// Finds the lowest clear bit: a full first word followed by 0x7 gives 32 + 3 = 35. A full map
// gives the first bit past it, and an empty one gives 0.
extern "C" uint32_t bit_vector_ffr(const struct bit_vector *bv) {
  for (uint32_t i = 0; i < bv->size / 4; i++) {
    uint32_t w = word_at(bv, i);
    if (w != 0xffffffffu) return 32 * i + static_cast<uint32_t>(__builtin_ctz(~w));
  }
  return 8 * bv->size;
}

extern "C" int bit_vector_isclear(const struct bit_vector *bv) {
  for (uint32_t i = 0; i < bv->size / 4; i++)
    if (word_at(bv, i) != 0) return 0;
  return 1;
}
