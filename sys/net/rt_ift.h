#pragma once
// interim: the interface layer's `ift` (16-bit index tables with a held-
// invalid state) is not built yet. The route layer keeps its table lists,
// name index, logical routers, class-of-service records and interface
// lists in this stand-in of the same behaviour over an itable16: index 0
// is never handed out, allocation takes the lowest free index, an
// invalidated index stays held until it is removed. It goes when `ift`
// lands.

#include "sys/cdefs.h"
#include "sys/types.h"

struct itable16;

struct rt_ift {
  struct itable16 *ri_table;
};

__BEGIN_DECLS
[[nodiscard]] int rt_ift_alloc(struct rt_ift *t, void *elem, uint16_t *index);
[[nodiscard]] int rt_ift_insert(struct rt_ift *t, void *elem, uint16_t index);
void rt_ift_remove(struct rt_ift *t, uint16_t index);
void rt_ift_invalidate(struct rt_ift *t, uint16_t index);
void *rt_ift_lookup(const struct rt_ift *t, uint16_t index);
// Held (valid or invalidated) or free.
bool rt_ift_held(const struct rt_ift *t, uint16_t index);
// The element after index (from the start when first), and its index.
void *rt_ift_getnext(const struct rt_ift *t, bool first, uint16_t index, uint16_t *out);
__END_DECLS
