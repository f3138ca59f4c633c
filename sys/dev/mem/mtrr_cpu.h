#pragma once
// Steps shared by the memory-type register drivers: interrupts off around
// a register update, and the cache write-back that brackets it.

#include "machine/cpufunc.h"

namespace mtrr_cpu {

// Writes back and invalidates the caches. The hosted board has no caches
// of its own to flush.
inline void wbinvd() {
#if !defined(HALVERN_HOSTED)
  __asm__ __volatile__("wbinvd" ::: "memory");
#endif
}

// Interrupts stay off while the guard lives.
struct intr_off {
  uint32_t saved;
  intr_off() : saved(read_eflags()) { disable_intr(); }
  ~intr_off() { write_eflags(saved); }
  intr_off(const intr_off &) = delete;
  intr_off &operator=(const intr_off &) = delete;
};

}  // namespace mtrr_cpu
