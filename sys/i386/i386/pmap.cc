// The physical map.
// interim: the physical-map code does not exist yet; only the kernel's own
// pmap record is here, for the switch code to make current.

#include "sys/param.h"
#include "machine/cpufunc.h"
#include "machine/pmap.h"
#include "vm/vm_map.h"

struct pmap kernel_pmap_store;

// interim: the virtual-memory code's fault handler and access check, which
// belong with the address maps. No page is ever brought in: a fault on a
// page the current page tables already map with the access allowed is
// resolved (another access got there first), one they map without the
// access is a protection failure, anything else fails.
namespace {
constexpr int kKernSuccess = 0, kKernFailure = 1, kKernProtectionFailure = 2;
}

extern "C" __weak int vm_fault(vm_map_t map, vm_offset_t va, int type, int) {
  if (map == kernel_map || va > UINT32_MAX) return kKernFailure;
  uint32_t err;
  if (mmu_translate(static_cast<uint32_t>(va), (type & 2) != 0, true, &err) != nullptr) return kKernSuccess;
  return (err & 1) ? kKernProtectionFailure : kKernFailure;
}

extern "C" int useracc(void *uaddr, int len, int rw) {
  uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uaddr));
  for (uint32_t va = addr & ~PAGE_MASK; va < addr + static_cast<uint32_t>(len); va += PAGE_SIZE) {
    uint32_t err;
    if (mmu_translate(va, (rw & 2) != 0, true, &err) == nullptr) return 0;
  }
  return 1;
}
