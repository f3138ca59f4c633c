// Process 0 and its first thread.
// interim: the process code does not exist yet; process 0 and thread 0 are
// plain records, and linking them only points the thread at its process.

#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"

struct proc proc0;
struct thread thread0;
namespace {
struct vmspace vmspace0;
}

extern "C" void proc_linkup(struct proc *p, struct thread *td) {
  td->td_proc = p;
  if (p->p_vmspace == nullptr) p->p_vmspace = &vmspace0;
}
