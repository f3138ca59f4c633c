#pragma once
// Index tables: small unsigned indexes to element pointers, with allocation
// of free indexes from a reserved, a private and a public range.
//
// A slot holds 0 (free), ITABLE_INVALID (held, element hidden) or an
// element; in a dependent table it holds a reference count. Callers
// serialise every call; nothing here sleeps or takes a lock.

#include "sys/malloc.h"
#include "sys/types.h"

MALLOC_DECLARE(M_ITABLE16);
MALLOC_DECLARE(M_ITABLE32);

#define ITABLE_INVALID ((uintptr_t)0xdeadbef0u)

// Range bits taken by allocation and walks.
#define ITABLE_RESERVED 1
#define ITABLE_PRIVATE 2
#define ITABLE_PUBLIC 4
#define ITABLE_WALK_ALL 7
#define ITABLE_WALK_LOW 3  // reserved and private ranges only

#define ITABLE16_DIRSIZE 16
#define ITABLE16_PAGESIZE 64
#define ITABLE16_SIZE 65536u

struct itable16 {
  uint32_t it_hwm;           // one past the highest index in use; 0 when empty
  uint32_t it_limit;         // indexes at or above it are refused
  uint32_t it_reserved;      // reserved size R
  uint32_t it_private;       // private size P
  uint32_t it_range_hwm[3];  // per range: one past its highest index in use
  uint32_t it_free_hint[3];  // per range: lowest index that may be free
  uint32_t it_packed;        // allocate the lowest free index first
  uintptr_t **it_dir[ITABLE16_DIRSIZE];  // middle pages of leaf pages
};

struct itable32 {
  uint32_t it32_hwm;       // one past the highest index stored; 0 when empty
  uint32_t it32_max;       // highest index accepted
  uint32_t it32_reserved;  // reserved size R
  uint32_t it32_private;   // private size P
  uint16_t it32_packed;
  uint16_t it32_last_block;
  struct itable16 *it32_upper;  // block number (index >> 16) to lower table
};

// A 64-bit index is passed as two words, low word first.
struct itable64 {
  uint64_t it64_hwm;
  uint64_t it64_max;
  uint64_t it64_reserved;
  uint64_t it64_private;
  uint16_t it64_packed;
  uint32_t it64_last_block;
  struct itable32 *it64_upper;  // high word to lower table of the low word
};

__BEGIN_DECLS
// itable16. itable16_destroy frees the pages and the record and returns the
// number of slots still in use (invalid ones included).
struct itable16 *itable16_create(uint32_t reserved, uint32_t priv);
uint32_t itable16_destroy(struct itable16 *t);
void itable16_set_maxindex(struct itable16 *t, uint32_t limit);
void itable16_set_packed(struct itable16 *t, uint32_t flag);
[[nodiscard]] int itable16_alloc(struct itable16 *t, void *elem, uint16_t *index, int range);
[[nodiscard]] int itable16_alloc_with_dep(struct itable16 *t, struct itable16 *dep, void *elem,
                                          uint16_t *index, int range);
int itable16_insert(struct itable16 *t, void *elem, const uint16_t *index);
void itable16_remove(struct itable16 *t, const uint16_t *index);
void *itable16_lookup(const struct itable16 *t, const uint16_t *index);
void *itable16_getnext(const struct itable16 *t, const uint16_t *prev, uint16_t *index, int mask);
void *itable16_replace(struct itable16 *t, const uint16_t *index, void *elem);
void itable16_invalidate(struct itable16 *t, const uint16_t *index);
// Whether the slot is held: invalidated, its element hidden, not yet removed.
bool itable16_is_held(const struct itable16 *t, const uint16_t *index);
int itable16_reference_dep(struct itable16 *dep, const uint16_t *index);
int itable16_dereference_dep(struct itable16 *dep, const uint16_t *index);

// itable32. itable32_destroy frees the lower and upper tables but not the
// record (malloc type M_ITABLE32), which the owner frees.
struct itable32 *itable32_create(uint32_t reserved, uint32_t priv);
uint32_t itable32_destroy(struct itable32 *t);
void itable32_set_maxindex(struct itable32 *t, uint32_t max);
void itable32_set_packed(struct itable32 *t, uint16_t flag);
[[nodiscard]] int itable32_alloc(struct itable32 *t, void *elem, uint32_t *index, int type);
[[nodiscard]] int itable32_alloc_with_dep(struct itable32 *t, struct itable32 *dep, void *elem,
                                          uint32_t *index, int type);
int itable32_insert(struct itable32 *t, void *elem, const uint32_t *index);
void itable32_remove(struct itable32 *t, const uint32_t *index);
void *itable32_lookup(const struct itable32 *t, const uint32_t *index);
void *itable32_getnext(const struct itable32 *t, const uint32_t *prev, uint32_t *index, int mask);
void *itable32_replace(struct itable32 *t, const uint32_t *index, void *elem);
void itable32_invalidate(struct itable32 *t, const uint32_t *index);
int itable32_reference_dep(struct itable32 *dep, const uint32_t *index);
int itable32_dereference_dep(struct itable32 *dep, const uint32_t *index);

// itable64: indexes, maximum and sizes are two words, low word first. The
// record (malloc type M_TEMP) outlives itable64_destroy like an itable32's.
struct itable64 *itable64_create(const uint32_t *reserved, const uint32_t *priv);
uint32_t itable64_destroy(struct itable64 *t);
void itable64_set_maxindex(struct itable64 *t, const uint32_t *max);
void itable64_set_packed(struct itable64 *t, uint16_t flag);
[[nodiscard]] int itable64_alloc(struct itable64 *t, void *elem, uint32_t *index, int type);
[[nodiscard]] int itable64_alloc_with_dep(struct itable64 *t, struct itable64 *dep, void *elem,
                                          uint32_t *index, int type);
int itable64_insert(struct itable64 *t, void *elem, const uint32_t *index);
void itable64_remove(struct itable64 *t, const uint32_t *index);
void *itable64_lookup(const struct itable64 *t, const uint32_t *index);
void *itable64_getnext(const struct itable64 *t, const uint32_t *prev, uint32_t *index, int mask);
void *itable64_replace(struct itable64 *t, const uint32_t *index, void *elem);
void itable64_invalidate(struct itable64 *t, const uint32_t *index);
int itable64_reference_dep(struct itable64 *dep, const uint32_t *index);
int itable64_dereference_dep(struct itable64 *dep, const uint32_t *index);
__END_DECLS
