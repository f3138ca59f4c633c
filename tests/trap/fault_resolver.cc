// The fault handler the trap tests run against: their address spaces are
// bare page tables without address maps, so a fault is resolved only when
// those tables already allow the access (another access got there first);
// one they map without the access is a protection failure, anything else
// fails. Calls to vm_fault are wrapped to it.

#include <cstdint>

#include "machine/cpufunc.h"

struct vm_map;

extern "C" int __wrap_vm_fault(struct vm_map *, uintptr_t va, int type, int) {
  constexpr int kSuccess = 0, kFailure = 1, kProtectionFailure = 2;
  if (va > UINT32_MAX) return kFailure;
  uint32_t err;
  if (mmu_translate(static_cast<uint32_t>(va), (type & 2) != 0, true, &err) != nullptr) return kSuccess;
  return (err & 1) ? kProtectionFailure : kFailure;
}
