// Kernel objects. A class is compiled into a table of 256 cache slots the
// first time an object of it is made; each slot remembers the last method
// looked up there, so a call costs one compare when the slot still holds it.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_KOBJ, "kobj", "Kernel object structures");

uint32_t kobj_next_id = 1;
const struct kobj_method_entry null_method = {nullptr, nullptr};

namespace {
struct mtx kobj_mtx;
bool kobj_mutex_inited;

// Tests and early callers may run before the start-up record; the mutex is
// then created on first use.
struct mtx *kobj_lock() {
  if (!kobj_mutex_inited) kobj_init_mutex(nullptr);
  return &kobj_mtx;
}

void kobj_class_compile_common(kobj_class_t cls, struct kobj_ops *ops) {
  if (cls->ops != nullptr) return;
  if (cls->methods != nullptr)
    for (const struct kobj_method_entry *m = cls->methods; m->desc != nullptr; m++) kobj_register_method(m->desc);
  for (auto &slot : ops->cache) slot = &null_method;
  ops->cls = cls;
  cls->ops = ops;
}
}  // namespace

extern "C" void kobj_init_mutex(void *) {
  if (kobj_mutex_inited) return;
  mtx_init(&kobj_mtx, "kobj", nullptr, MTX_DEF);
  kobj_mutex_inited = true;
}
SYSINIT(kobj, SI_SUB_LOCK, SI_ORDER_ANY, kobj_init_mutex, nullptr);

extern "C" void kobj_register_method(struct kobj_method_desc *desc) {
  if (desc->id == 0) desc->id = kobj_next_id++;
}

extern "C" void kobj_unregister_method(struct kobj_method_desc *) {}

extern "C" void kobj_class_compile(kobj_class_t cls) {
  // A compiled class needs no table (and no allocation that could fail).
  {
    mtx_guard g(kobj_lock());
    if (cls->ops != nullptr) return;
  }
  // Allocated before the mutex is taken, so that nothing sleeps under it.
  auto *ops = static_cast<struct kobj_ops *>(malloc(sizeof(struct kobj_ops), M_KOBJ, M_NOWAIT));
  if (ops == nullptr) panic("kobj_compile_methods: out of memory");
  struct mtx *m = kobj_lock();
  mtx_lock(m);
  if (cls->ops != nullptr) {
    // Another thread compiled it meanwhile.
    mtx_unlock(m);
    free(ops, M_KOBJ);
    return;
  }
  kobj_class_compile_common(cls, ops);
  mtx_unlock(m);
}

extern "C" void kobj_class_compile_static(kobj_class_t cls, struct kobj_ops *ops) {
  mtx_guard g(kobj_lock());
  cls->refs++;  // a caller-owned table is never freed
  kobj_class_compile_common(cls, ops);
}

extern "C" void kobj_class_free(kobj_class_t cls) {
  struct kobj_ops *ops = nullptr;
  {
    mtx_guard g(kobj_lock());
    if (cls->refs == 0) {
      ops = cls->ops;
      cls->ops = nullptr;
    }
  }
  if (ops != nullptr) free(ops, M_KOBJ);
}

extern "C" const struct kobj_method_entry *kobj_lookup_method_class(kobj_class_t cls,
                                                                    struct kobj_method_desc *desc) {
  if (cls->methods == nullptr) return nullptr;
  for (const struct kobj_method_entry *m = cls->methods; m->desc != nullptr; m++)
    if (m->desc == desc) return m;
  return nullptr;
}

extern "C" const struct kobj_method_entry *kobj_lookup_method_mi(kobj_class_t cls,
                                                                 struct kobj_method_desc *desc) {
  if (const struct kobj_method_entry *ce = kobj_lookup_method_class(cls, desc)) return ce;
  if (cls->baseclasses != nullptr)
    for (kobj_class_t *base = cls->baseclasses; *base != nullptr; base++)
      if (const struct kobj_method_entry *ce = kobj_lookup_method_mi(*base, desc)) return ce;
  return nullptr;
}

extern "C" const struct kobj_method_entry *kobj_lookup_method(kobj_class_t cls,
                                                              const struct kobj_method_entry **slot,
                                                              struct kobj_method_desc *desc) {
  const struct kobj_method_entry *ce = kobj_lookup_method_mi(cls, desc);
  if (ce == nullptr) ce = desc->deflt;
  *slot = ce;
  return ce;
}

extern "C" kobj_t kobj_create(kobj_class_t cls, struct malloc_type *mtype, int mflags) {
  auto obj = static_cast<kobj_t>(malloc(cls->size, mtype, mflags | M_ZERO));
  if (obj == nullptr) return nullptr;
  kobj_init(obj, cls);
  return obj;
}

extern "C" void kobj_init(kobj_t obj, kobj_class_t cls) {
  struct mtx *m = kobj_lock();
  mtx_lock(m);
  while (cls->ops == nullptr) {
    mtx_unlock(m);
    kobj_class_compile(cls);
    mtx_lock(m);
  }
  obj->ops = cls->ops;
  cls->refs++;
  mtx_unlock(m);
}

extern "C" void kobj_delete(kobj_t obj, struct malloc_type *mtype) {
  kobj_class_t cls = obj->ops->cls;
  bool last;
  {
    mtx_guard g(kobj_lock());
    cls->refs--;
    last = cls->refs == 0;
  }
  if (last) kobj_class_free(cls);
  obj->ops = nullptr;
  if (mtype != nullptr) free(obj, mtype);
}

extern "C" int kobj_error_method(void) { return ENXIO; }
