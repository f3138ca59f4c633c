#pragma once
// The route layer's index tables (table lists, the name index, logical
// routers, class-of-service records): the interface layer's `ift`, with the
// insert that refuses an occupied index and the walk that reports indexes.

#include "net/if_ift.h"
#include "sys/cdefs.h"
#include "sys/types.h"

// Laid out as an `ift`, so that an array of them is an array of `ift`s.
struct rt_ift {
  struct ift ri_ift;
};
static_assert(sizeof(struct rt_ift) == sizeof(struct ift));

__BEGIN_DECLS
[[nodiscard]] int rt_ift_alloc(struct rt_ift *t, void *elem, uint16_t *index);
// ENOMEM when the index holds an element or is held invalid.
[[nodiscard]] int rt_ift_insert(struct rt_ift *t, void *elem, uint16_t index);
void rt_ift_remove(struct rt_ift *t, uint16_t index);
void rt_ift_invalidate(struct rt_ift *t, uint16_t index);
void *rt_ift_lookup(const struct rt_ift *t, uint16_t index);
// The element after index (from index 0 itself when first), and its index.
void *rt_ift_getnext(const struct rt_ift *t, bool first, uint16_t index, uint16_t *out);
__END_DECLS
