// The exported forms of the atomic operations: code loaded later calls
// these, kernel code inlines the same instructions.

#include "machine/atomic.h"

namespace {
// Taking each address makes the compiler emit the function here.
[[maybe_unused]] __used void *const exported_atomics[] = {
    reinterpret_cast<void *>(&atomic_cmpset_int),      reinterpret_cast<void *>(&atomic_fetchadd_int),
    reinterpret_cast<void *>(&atomic_set_char),        reinterpret_cast<void *>(&atomic_clear_char),
    reinterpret_cast<void *>(&atomic_add_char),        reinterpret_cast<void *>(&atomic_subtract_char),
    reinterpret_cast<void *>(&atomic_set_short),       reinterpret_cast<void *>(&atomic_clear_short),
    reinterpret_cast<void *>(&atomic_add_short),       reinterpret_cast<void *>(&atomic_subtract_short),
    reinterpret_cast<void *>(&atomic_set_int),         reinterpret_cast<void *>(&atomic_clear_int),
    reinterpret_cast<void *>(&atomic_add_int),         reinterpret_cast<void *>(&atomic_subtract_int),
    reinterpret_cast<void *>(&atomic_set_long),        reinterpret_cast<void *>(&atomic_clear_long),
    reinterpret_cast<void *>(&atomic_add_long),        reinterpret_cast<void *>(&atomic_subtract_long),
    reinterpret_cast<void *>(&atomic_load_acq_char),   reinterpret_cast<void *>(&atomic_store_rel_char),
    reinterpret_cast<void *>(&atomic_load_acq_short),  reinterpret_cast<void *>(&atomic_store_rel_short),
    reinterpret_cast<void *>(&atomic_load_acq_int),    reinterpret_cast<void *>(&atomic_store_rel_int),
    reinterpret_cast<void *>(&atomic_load_acq_long),   reinterpret_cast<void *>(&atomic_store_rel_long),
};
}  // namespace
