#pragma once
// Kernel objects: classes with run-time method lookup through a per-class
// 256-slot cache. An object's first word points at its class's compiled
// operation table.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/types.h"

#include <type_traits>

struct kobj_class;
struct kobj_method_desc;

typedef void (*kobjop_t)(void);  // any method; called through its own type

struct kobj_method_entry {
  struct kobj_method_desc *desc;  // NULL ends a method table
  kobjop_t func;
};

struct kobj_method_desc {
  uint32_t id;                              // 0 until first registered
  const struct kobj_method_entry *deflt;    // the method's default entry
};

#define KOBJ_CACHE_SIZE 256

struct kobj_ops {
  const struct kobj_method_entry *cache[KOBJ_CACHE_SIZE];
  struct kobj_class *cls;
};
// 257 pointers on i386.
static_assert(sizeof(struct kobj_ops) == (KOBJ_CACHE_SIZE + 1) * sizeof(void *));

struct kobj_class {
  const char *name;
  const struct kobj_method_entry *methods;
  uint32_t size;                    // instance size in bytes
  struct kobj_class **baseclasses;  // NULL-terminated, or NULL
  int32_t refs;                     // objects holding the compiled table
  struct kobj_ops *ops;             // NULL while not compiled
};

// Every object starts with this.
struct kobj {
  struct kobj_ops *ops;
};
typedef struct kobj *kobj_t;
typedef struct kobj_class *kobj_class_t;

MALLOC_DECLARE(M_KOBJ);

__BEGIN_DECLS
extern uint32_t kobj_next_id;
extern const struct kobj_method_entry null_method;

void kobj_register_method(struct kobj_method_desc *desc);
void kobj_unregister_method(struct kobj_method_desc *desc);
void kobj_class_compile(kobj_class_t cls);
void kobj_class_compile_static(kobj_class_t cls, struct kobj_ops *ops);
void kobj_class_free(kobj_class_t cls);
const struct kobj_method_entry *kobj_lookup_method_class(kobj_class_t cls, struct kobj_method_desc *desc);
const struct kobj_method_entry *kobj_lookup_method_mi(kobj_class_t cls, struct kobj_method_desc *desc);
const struct kobj_method_entry *kobj_lookup_method(kobj_class_t cls, const struct kobj_method_entry **slot,
                                                   struct kobj_method_desc *desc);
kobj_t kobj_create(kobj_class_t cls, struct malloc_type *mtype, int mflags);
void kobj_init(kobj_t obj, kobj_class_t cls);
void kobj_delete(kobj_t obj, struct malloc_type *mtype);
int kobj_error_method(void);
// Creates the kobj mutex; a start-up record runs it at the lock stage.
void kobj_init_mutex(void *unused);
__END_DECLS

// The entry of a method: the cached slot when it holds this method, else a
// lookup that refills the slot. Takes no lock.
template <class F>
inline F *kobj_method(struct kobj_ops *ops, struct kobj_method_desc *desc) {
  const struct kobj_method_entry **slot = &ops->cache[desc->id & (KOBJ_CACHE_SIZE - 1)];
  const struct kobj_method_entry *e = *slot;
  if (__predict_false(e->desc != desc)) e = kobj_lookup_method(ops->cls, slot, desc);
  return reinterpret_cast<F *>(e->func);
}

// A method-table row; the function must have the method's type.
#define KOBJMETHOD(NAME, FUNC) \
  { &NAME##_desc, reinterpret_cast<kobjop_t>(static_cast<NAME##_t *>(FUNC)) }
#define KOBJMETHOD_END \
  { nullptr, nullptr }

// Declares an interface method: its function type NAME_t, its descriptor and
// the call wrapper CALLER(object, ...) that dispatches on the object.
#define KOBJ_METHOD_DECLARE(NAME, CALLER, RET, PARAMS, ARGS, OPS)           \
  typedef RET NAME##_t PARAMS;                                                \
  extern "C" struct kobj_method_desc NAME##_desc;                             \
  static inline RET CALLER PARAMS { return kobj_method<NAME##_t>(OPS, &NAME##_desc) ARGS; }

// The error default of a method of type F, with the method's own type so
// that callers call it through that type: ENXIO for a method returning a
// number, nothing for one returning nothing, NULL for one returning a
// pointer.
template <class F>
struct kobj_error_default;
template <class R, class... A>
struct kobj_error_default<R(A...)> {
  static R method(A...) {
    if constexpr (std::is_void_v<R>)
      return;
    else if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return static_cast<R>(ENXIO);
  }
};

// A method's default: the function given, which must have the method's type
// F, or kobj_error_method, which stands for the error default of F.
// The pointer is converted to the entry's type where the entry is
// initialised: a conversion inside a constant-expression function would make
// the entry wait for a constructor, which the kernel image never runs.
template <class F, auto Fn>
constexpr F *kobj_default_method() {
  if constexpr (std::is_same_v<decltype(Fn), int (*)(void)>) {
    static_assert(Fn == &kobj_error_method, "a method's default has the method's type");
    return &kobj_error_default<F>::method;
  } else {
    return static_cast<F *>(Fn);
  }
}

// Defines a method's descriptor and its default entry.
#define KOBJ_METHOD_DEFINE(NAME, DEFAULT)                                     \
  extern "C" const struct kobj_method_entry NAME##_default_entry;             \
  const struct kobj_method_entry NAME##_default_entry = {                     \
      &NAME##_desc, reinterpret_cast<kobjop_t>(kobj_default_method<NAME##_t, DEFAULT>())}; \
  struct kobj_method_desc NAME##_desc = {0, &NAME##_default_entry}

// A class: DEFINE_CLASS(name, methods, size) or with base classes.
#define DEFINE_CLASS_0(NAME, CLASSVAR, METHODS, SIZE) \
  struct kobj_class CLASSVAR = {#NAME, METHODS, SIZE, nullptr, 0, nullptr}
