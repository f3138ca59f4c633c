// The kernel-user shared pages, entered straight into a process's physical
// map at the top of user space: the shared time page, laid out once at
// start-up and shown on request and again in children, and a daemon's 64
// KiB of acknowledgement pages, made on request, never inherited, and
// released at exit.

#include "vm/vm_kushmem.h"

#include "sys/param.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"
#include "vm/vm_kern.h"
#include "vm/vm_page.h"
#include "netrtsock/rts_ackmem.h"
#include "sys/sysctl.h"

extern vm_offset_t ku_shmemp;

namespace {
// Offsets of the page's fields.
constexpr size_t kMagic = 0, kVersion = 2;
constexpr vm_offset_t kSharedUser = KU_TIME_USER_ADDRESS, kAckUser = 0xbfbef000;
constexpr uint32_t kAckRequest = 2;

template <class T>
T *field(size_t off) {
  return reinterpret_cast<T *>(ku_shmemp + off);
}
}  // namespace

extern "C" void kushmem_time_init(void) {
  MPASS4(ku_shmemp != 0, "ku_shmemp", __FILE__, __LINE__);
  *field<uint16_t>(kMagic) = KU_TIME_MAGIC;
  *field<uint8_t>(kVersion) = KU_TIME_VERSION;
  ku_timecounterp = field<struct ku_timecounter>(KU_TIME_OFF_COUNTER);
  ku_boottimep = field<struct utimeval>(KU_TIME_OFF_BOOTTIME);
  ku_timehandp = field<struct ku_timehands>(KU_TIME_OFF_HANDS);
  *field<uint32_t>(KU_TIME_OFF_GENERATION) = 1;
  ku_generationp = field<volatile uint32_t>(KU_TIME_OFF_GENERATION);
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

extern "C" void kushmem_reattach(struct proc *p) {
  if (p->p_rtflags & PXF_SHARED_PAGE) (void)kushmem_attach(p, kSharedUser);
}

extern "C" void kuackmem_fork_init(struct proc *p) {
  p->p_ack_base = 0;
  p->p_ack_next_free = 0;
}

extern "C" void kuackmem_attach(struct proc *p, vm_offset_t kva, vm_offset_t va, size_t len) {
  if (va == 0) panic("kuackmem_attach: va NULL!!");
  pmap_t pmap = vmspace_pmap(p->p_vmspace);
  for (size_t i = 0; i < len; i += PAGE_SIZE)
    pmap_enter(pmap, va + i, PHYS_TO_VM_PAGE(pmap_kextract(kva + i)), VM_PROT_READ, FALSE);
}

extern "C" void kuackmem_reattach(struct proc *p) {
  if (proc_needs_ack(p)) kuackmem_attach(p, p->p_ack_base, kAckUser, KUACK_MEM_SIZE);
}

extern "C" void kuackmem_detach(struct proc *p) {
  clean_ack_mem(p);
  if (p->p_vmspace != nullptr) pmap_remove(vmspace_pmap(p->p_vmspace), kAckUser, kSharedUser);
  kmem_free(kernel_map, p->p_ack_base, KUACK_MEM_SIZE);
  p->p_ack_base = 0;
  p->p_ack_next_free = 0;
}

namespace {

// Installs fresh acknowledgement memory in p, or EINVAL when p has some;
// the allocation is made outside the process lock and the check and the
// installation inside it, so that two requests cannot both install.
int kuackmem_install(struct proc *p) {
  if (p->p_ack_base != 0) return EINVAL;
  vm_offset_t kva = kmem_alloc(kernel_map, KUACK_MEM_SIZE);
  if (kva == 0) return ENOMEM;
  PROC_LOCK(p);
  bool taken = p->p_ack_base != 0;
  if (!taken) p->p_ack_base = kva;
  PROC_UNLOCK(p);
  if (taken) {
    kmem_free(kernel_map, kva, KUACK_MEM_SIZE);
    return EINVAL;
  }
  kuackmem_init(p, kva, KUACK_MEM_SIZE);
  kuackmem_attach(p, kva, kAckUser, KUACK_MEM_SIZE);
  return 0;
}

int sysctl_ku_ackmem(SYSCTL_HANDLER_ARGS) {
  struct proc *p = req->td->td_proc;
  if (req->newptr != nullptr) {
    uint32_t want = 0;
    if (SYSCTL_IN(req, &want, sizeof want) != 0) want = 0;
    if (want != kAckRequest) return EINVAL;
    int error = kuackmem_install(p);
    if (error != 0) return error;
  }
  int val = 0;
  if (proc_needs_ack(p) && p->p_vmspace != nullptr && pmap_extract(vmspace_pmap(p->p_vmspace), kAckUser) != 0)
    val = static_cast<int>(kAckUser);
  return SYSCTL_OUT(req, &val, sizeof val);
}

}  // namespace

SYSCTL_PROC(_vm, OID_AUTO, kuackmem, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ku_ackmem, "I", "");
