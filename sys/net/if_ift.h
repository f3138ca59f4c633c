#pragma once
// The small interface index table: 16-bit indexes to element pointers in
// buckets of 64 slots, handed out from a reserved, a private and a public
// range. It holds the devices by index and, for other layers, route tables,
// logical routers and interface lists. Callers serialise every call.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"

#define IFT_BUCKET_SLOTS 64
#define IFT_BUCKET_SHIFT 6
#define IFT_MAXBUCKETS 1024
#define IFT_MAXINDEX 65534u
#define IFT_BADINDEX 65535u
#define IFT_INVALID ((uintptr_t)0xdeadbeefu)  // index held, element hidden
#define IFT_BUCKET(i) ((i) >> IFT_BUCKET_SHIFT)
#define IFT_SLOT(i) ((i) & (IFT_BUCKET_SLOTS - 1))
#define IFT_INLINE_COUNTS 4  // use counts kept inline up to this many buckets

typedef uintptr_t ift_bucket_t[IFT_BUCKET_SLOTS];

struct ift {
  ift_bucket_t *ift_inline;    // the one bucket while the array has length 1
  ift_bucket_t **ift_buckets;  // bucket array; &ift_inline while its length is 1
  uint16_t ift_next;           // one past the highest index accounted; 0 when empty
  uint16_t ift_nbuckets;       // 0, 1, 4, 16, 64, 256 or 1024
  uint16_t ift_priv_last;      // last private index, 0 without a private range
  uint16_t ift_priv_next;
  uint16_t ift_resv_last;      // last reserved index, 0 without a reserved range
  uint16_t ift_resv_next;
  union {
    uint8_t ift_counts_inline[IFT_INLINE_COUNTS];
    uint8_t *ift_counts_array;  // ift_nbuckets use counts once above 4 buckets
  } ift_counts;
};

__BEGIN_DECLS
void ift_init(struct ift *t, unsigned private_buckets, unsigned reserved_buckets);
[[nodiscard]] int ift_alloc(struct ift *t, void *elem, struct ift *dep, uint16_t *index,
                            int priv);
[[nodiscard]] int ift_insert(struct ift *t, void *elem, uint16_t index);
void ift_remove(struct ift *t, uint16_t index);
void ift_invalidate(struct ift *t, uint16_t index);
void ift_reference(struct ift *t, uint16_t index);
void ift_dereference(struct ift *t, uint16_t index);
void *ift_getnext(const struct ift *t, uint16_t index, int private_only);
uint16_t ift_getnext_index(const struct ift *t, uint16_t index);
// Per-bucket use count (for tests and statistics).
unsigned ift_bucket_count(const struct ift *t, unsigned bucket);
__END_DECLS

// The element at an index, or NULL for a free, held or out-of-range index.
static inline void *ift_lookup(const struct ift *t, unsigned index) {
  if (index >= t->ift_next) return NULL;
  ift_bucket_t *b = t->ift_buckets[IFT_BUCKET(index)];
  if (b == NULL) return NULL;
  uintptr_t v = (*b)[IFT_SLOT(index)];
  return v == 0 || v == IFT_INVALID ? NULL : (void *)v;
}

static_assert(sizeof(void *) != 4 || sizeof(struct ift) == 24, "ift is 24 bytes on i386");
