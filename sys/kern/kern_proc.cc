// Processes and sessions.
// interim: the process code does not exist yet; sessions are only counted,
// process 0 and thread 0 are plain records, and linking them only points
// the thread at its process. Process creation and the process tables come
// with the process code.

#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/vmparam.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"

struct proc proc0;
struct thread thread0;
namespace {
struct vmspace vmspace0;
constexpr vm_offset_t kUserMin = 0;  // kernel processes map all of user space

// interim: of the completion of process 0 only its address space is done
// here (the kernel's page directory as its physical map, an empty map of
// user space); its lists, group, credentials, limits and descriptors come
// with the process code.
void proc0_vmspace_init(void *) {
  pmap_pinit0(vmspace_pmap(&vmspace0));
  proc0.p_vmspace = &vmspace0;
  vmspace0.vm_refcnt = 1;
  vm_map_init(&vmspace0.vm_map, kUserMin, VM_MAXUSER_ADDRESS);
  vmspace0.vm_map.pmap = vmspace_pmap(&vmspace0);
}
}  // namespace
SYSINIT(proc0_vmspace, SI_SUB_INTRINSIC, SI_ORDER_FIRST, proc0_vmspace_init, nullptr);

extern "C" void sessrele(struct session *s) {
  KASSERT(s->s_count > 0, ("sessrele: session %p not held", static_cast<void *>(s)));
  s->s_count--;
}

extern "C" void proc_linkup(struct proc *p, struct thread *td) {
  td->td_proc = p;
  if (p->p_vmspace == nullptr) p->p_vmspace = &vmspace0;
}
