// The user access check the trap tests run against: their address spaces
// are bare page tables without address maps, so a range is accessible when
// those tables allow the access on every page. Calls to useracc are wrapped
// to it.

#include <cstdint>

#include "machine/cpufunc.h"

extern "C" int __wrap_useracc(void *uaddr, int len, int rw) {
  constexpr uint32_t kPageMask = 4095;
  uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr));
  for (uint32_t va = addr & ~kPageMask; va < addr + static_cast<uint32_t>(len); va += kPageMask + 1) {
    uint32_t err;
    if (mmu_translate(va, (rw & 2) != 0, true, &err) == nullptr) return 0;
  }
  return 1;
}
