// The kernel-user shared page: laid out once at start-up, entered into a
// process's physical map on request and again in its children.
//
// interim: the acknowledgement pages (allocation, mapping, their sysctl
// and release at exit) and the re-entry after exec or an undone mapping
// come with the rest of the shared-pages code; a new process starts with
// none, so kuackmem_fork_init has nothing to clear.

#include "vm/vm_kushmem.h"

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"
#include "vm/vm_page.h"

extern vm_offset_t ku_shmemp;

namespace {
// Offsets of the page's fields.
constexpr size_t kMagic = 0, kVersion = 2, kTimecounter = 4, kBoottime = 56, kTimehands = 64, kGeneration = 124;
constexpr uint16_t kMagicValue = 0x1234;
constexpr uint8_t kVersionValue = 1;

template <class T>
T *field(size_t off) {
  return reinterpret_cast<T *>(ku_shmemp + off);
}
}  // namespace

extern "C" void kushmem_time_init(void) {
  MPASS4(ku_shmemp != 0, "ku_shmemp", __FILE__, __LINE__);
  *field<uint16_t>(kMagic) = kMagicValue;
  *field<uint8_t>(kVersion) = kVersionValue;
  ku_timecounterp = field<struct ku_timecounter>(kTimecounter);
  ku_boottimep = field<struct utimeval>(kBoottime);
  ku_timehandp = field<struct ku_timehands>(kTimehands);
  *field<uint32_t>(kGeneration) = 1;
  ku_generationp = field<volatile uint32_t>(kGeneration);
}

extern "C" int kushmem_attach(struct proc *p, vm_offset_t va) {
  vm_page_t m = PHYS_TO_VM_PAGE(pmap_kextract(ku_shmemp));
  if (m == nullptr || p->p_vmspace == nullptr) return ENOMEM;
  pmap_enter(vmspace_pmap(p->p_vmspace), va, m, VM_PROT_READ, FALSE);
  PROC_LOCK(p);
  p->p_rtflags |= PXF_SHARED_PAGE;
  PROC_UNLOCK(p);
  return 0;
}

extern "C" void kushmem_fork(struct proc *parent, struct proc *child, vm_offset_t va) {
  if (parent->p_rtflags & PXF_SHARED_PAGE) (void)kushmem_attach(child, va);
}

extern "C" void kuackmem_fork_init(struct proc *) {}
