// Index buckets: a fixed bitmap over a range of indexes, for callers that
// need both the smallest free index and a chosen one in fixed memory.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/unr.h"

#include <array>

MALLOC_DEFINE(M_INDEXBUCKET, "idxbucket", "index buckets");

namespace {

// Entry v: leading zero bits of the byte v (8 minus its bit length).
constexpr std::array<uint8_t, 256> make_highbit() {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; v++) {
    int len = 0;
    while ((v >> len) != 0) len++;
    t[v] = static_cast<uint8_t>(8 - len);
  }
  return t;
}

constexpr std::array<uint8_t, 256> index_bucket_prf_highbit = make_highbit();

bool valid(const struct index_bucket *b) { return b != nullptr && b->magic == INDEX_BUCKET_MAGIC; }
uint32_t words(uint32_t count) { return (count + 31) / 32; }
uint32_t mask_of(uint32_t k) { return 0x80000000u >> (k % 32); }

uint32_t leading_zeros(uint32_t w) {
  uint32_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint32_t byte = (w >> shift) & 0xff;
    if (byte != 0) return n + index_bucket_prf_highbit[byte];
    n += 8;
  }
  return n;
}

// The bit of `index`, or nothing when the bucket or the index is invalid.
uint32_t *word_of(struct index_bucket *b, uint32_t index, uint32_t *mask) {
  if (!valid(b) || index < b->base || index - b->base >= b->count) return nullptr;
  uint32_t k = index - b->base;
  *mask = mask_of(k);
  return &b->bitmap[k / 32];
}

}  // namespace

extern "C" struct index_bucket *index_bucket_init(uint32_t base, uint32_t count) {
  if (static_cast<uint64_t>(base) + count > 0xffffffffu) return nullptr;
  size_t size = sizeof(struct index_bucket) + 4 * static_cast<size_t>(words(count));
  auto *b = static_cast<struct index_bucket *>(malloc(size, M_INDEXBUCKET, M_NOWAIT | M_ZERO));
  if (b == nullptr) return nullptr;
  b->magic = INDEX_BUCKET_MAGIC;
  b->base = base;
  b->count = count;
  for (uint32_t i = 0; i < words(count); i++) b->bitmap[i] = 0xffffffffu;
  if (count % 32 != 0) b->bitmap[count / 32] &= ~(0xffffffffu >> (count % 32));
  return b;
}

extern "C" uint32_t index_bucket_get(struct index_bucket *b) {
  if (!valid(b)) return 0;
  for (uint32_t i = 0; i < words(b->count); i++) {
    if (b->bitmap[i] == 0) continue;
    uint32_t k = 32 * i + leading_zeros(b->bitmap[i]);
    b->bitmap[i] &= ~mask_of(k);
    return b->base + k;
  }
  return 0;
}

extern "C" int index_bucket_get_specific(struct index_bucket *b, uint32_t index) {
  uint32_t mask;
  uint32_t *w = word_of(b, index, &mask);
  if (w == nullptr) return EINVAL;
  if ((*w & mask) == 0) return EEXIST;
  *w &= ~mask;
  return 0;
}

extern "C" int index_bucket_return(struct index_bucket *b, uint32_t index) {
  uint32_t mask;
  uint32_t *w = word_of(b, index, &mask);
  if (w == nullptr) return EINVAL;
  if (*w & mask) return ENOENT;
  *w |= mask;
  return 0;
}

extern "C" void index_bucket_destroy(struct index_bucket *b) {
  if (!valid(b)) return;
  b->magic = 0;
  free(b, M_INDEXBUCKET);
}
