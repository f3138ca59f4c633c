#pragma once
// Identifier allocators: a growable bit vector, the unit-number allocator
// (smallest free number of a range, stored as runs and small bitmaps) and
// the index bucket (a fixed bitmap of a range of indexes).

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct mtx;
struct malloc_type;

// Bit vector: one block holding the header and the map.
struct bit_vector {
  uint32_t size;      // bytes of the map, a multiple of 4
  uint32_t max_bits;  // bits allowed, 0 = unbounded
  uint8_t map[];      // bit n: byte n / 8, mask 1 << (n % 8)
};

// Unit numbers. A list element covers `len` numbers: all free (ptr NULL),
// all allocated (ptr the header) or mixed (ptr a bitmap).
struct unr {
  tailq_entry<unr> list;
  uint32_t len;
  void *ptr;
};

#define UNRB_BITS 120  // numbers one bitmap holds
struct unrb {
  uint8_t busy;           // set bits
  uint8_t map[UNRB_BITS / 8];
};
static_assert(sizeof(struct unrb) == 16);

// Numbers in order: `first` allocated ones from `low`, the list's runs,
// then `last` free ones up to `high`.
struct unrhdr {
  tailq_head<unr> head;
  uint32_t low;
  uint32_t high;
  uint32_t busy;   // numbers allocated
  uint32_t alloc;  // elements and bitmaps held
  uint32_t first;
  uint32_t last;
  struct mtx *mtx;
};

// Index bucket: index base + k is bit k of the map, most significant bit
// first in each word; a set bit is free.
#define INDEX_BUCKET_MAGIC 0x48934290u
struct index_bucket {
  uint32_t magic;
  uint32_t count;
  uint32_t base;
  uint32_t bitmap[];
};

extern struct malloc_type M_UNIT[1];
extern struct malloc_type M_INDEXBUCKET[1];

__BEGIN_DECLS
struct bit_vector *bit_vector_init(uint32_t max_bits);
void bit_vector_free(struct bit_vector *bv);
int bit_vector_isset(const struct bit_vector *bv, uint32_t bit);
int bit_vector_set(struct bit_vector **bvp, uint32_t bit);
int bit_vector_reset(struct bit_vector **bvp, uint32_t bit);
uint32_t bit_vector_ffr(const struct bit_vector *bv);
int bit_vector_isclear(const struct bit_vector *bv);

struct unrhdr *new_unrhdr(int low, int high, struct mtx *mutex);
void delete_unrhdr(struct unrhdr *uh);
int alloc_unr(struct unrhdr *uh);
int alloc_unrl(struct unrhdr *uh);  // with the header's mutex held
void free_unr(struct unrhdr *uh, u_int item);

struct index_bucket *index_bucket_init(uint32_t base, uint32_t count);
uint32_t index_bucket_get(struct index_bucket *b);
int index_bucket_get_specific(struct index_bucket *b, uint32_t index);
int index_bucket_return(struct index_bucket *b, uint32_t index);
void index_bucket_destroy(struct index_bucket *b);
__END_DECLS
