// The route layer's index tables over the interface layer's `ift`.

#include "net/rt_ift.h"

#include "sys/errno.h"

// Thin calls onto the interface layer's index table, turning a failed allocation or insertion into
// ENOMEM, plus a walk the caller resumes by passing back the index last reported.
int rt_ift_alloc(struct rt_ift *t, void *elem, uint16_t *index) {
  return ift_alloc(&t->ri_ift, elem, nullptr, index, 0) == 0 ? 0 : ENOMEM;
}

int rt_ift_insert(struct rt_ift *t, void *elem, uint16_t index) {
  // An insertion overwrites an element: the route layer never replaces one.
  if (ift_lookup(&t->ri_ift, index) != nullptr) return ENOMEM;
  return ift_insert(&t->ri_ift, elem, index) == 0 ? 0 : ENOMEM;
}

void rt_ift_remove(struct rt_ift *t, uint16_t index) { ift_remove(&t->ri_ift, index); }

void rt_ift_invalidate(struct rt_ift *t, uint16_t index) { ift_invalidate(&t->ri_ift, index); }

void *rt_ift_lookup(const struct rt_ift *t, uint16_t index) { return ift_lookup(&t->ri_ift, index); }

void *rt_ift_getnext(const struct rt_ift *t, bool first, uint16_t index, uint16_t *out) {
  if (first) {
    // Index 0 is probed by hand, since a next index of 0 ends the loop below.
    if (void *e = ift_lookup(&t->ri_ift, 0)) {
      *out = 0;
      return e;
    }
    index = 0;
  }
  for (;;) {
    uint16_t next = ift_getnext_index(&t->ri_ift, index);
    if (next == 0 || next <= index) return nullptr;
    // An index without an element is stepped over: if 5 looks up null, the walk goes on from 5.
    if (void *e = ift_lookup(&t->ri_ift, next)) {
      *out = next;
      return e;
    }
    index = next;
  }
}
