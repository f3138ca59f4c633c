// interim: stand-in for the interface layer's `ift`, see rt_ift.h.

#include "net/rt_ift.h"

#include "libkern/itable.h"
#include "sys/errno.h"

namespace {

// Index 0 is the table's one reserved index, so allocation never gives it.
struct itable16 *table(struct rt_ift *t) {
  if (t->ri_table == nullptr) t->ri_table = itable16_create(1, 0);
  if (t->ri_table != nullptr) itable16_set_packed(t->ri_table, 1);
  return t->ri_table;
}

}  // namespace

int rt_ift_alloc(struct rt_ift *t, void *elem, uint16_t *index) {
  struct itable16 *it = table(t);
  if (it == nullptr) return ENOMEM;
  return itable16_alloc(it, elem, index, ITABLE_PUBLIC) == 0 ? 0 : ENOMEM;
}

int rt_ift_insert(struct rt_ift *t, void *elem, uint16_t index) {
  struct itable16 *it = table(t);
  if (it == nullptr || rt_ift_held(t, index)) return ENOMEM;
  return itable16_insert(it, elem, &index) == 0 ? 0 : ENOMEM;
}

void rt_ift_remove(struct rt_ift *t, uint16_t index) {
  if (t->ri_table != nullptr) itable16_remove(t->ri_table, &index);
}

void rt_ift_invalidate(struct rt_ift *t, uint16_t index) {
  if (t->ri_table != nullptr) itable16_invalidate(t->ri_table, &index);
}

void *rt_ift_lookup(const struct rt_ift *t, uint16_t index) {
  return t->ri_table == nullptr ? nullptr : itable16_lookup(t->ri_table, &index);
}

bool rt_ift_held(const struct rt_ift *t, uint16_t index) {
  if (t->ri_table == nullptr) return false;
  // A held slot refuses a second insertion of the same element in the
  // itable; look at what the slot says instead.
  if (itable16_lookup(t->ri_table, &index) != nullptr) return true;
  void *probe = reinterpret_cast<void *>(uintptr_t{8});
  struct itable16 *it = t->ri_table;
  if (itable16_insert(it, probe, &index) != 0) return true;
  itable16_remove(it, &index);
  return false;
}

void *rt_ift_getnext(const struct rt_ift *t, bool first, uint16_t index, uint16_t *out) {
  if (t->ri_table == nullptr) return nullptr;
  return itable16_getnext(t->ri_table, first ? nullptr : &index, out, ITABLE_WALK_ALL);
}
