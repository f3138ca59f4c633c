// Processes and sessions.
// interim: the process code does not exist yet; sessions are only counted,
// process 0 and thread 0 are plain records, and linking them only points
// the thread at its process. Process creation and the process tables come
// with the process code.

#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"

struct proc proc0;
struct thread thread0;
namespace {
struct vmspace vmspace0;
}

extern "C" void sessrele(struct session *s) {
  KASSERT(s->s_count > 0, ("sessrele: session %p not held", static_cast<void *>(s)));
  s->s_count--;
}

extern "C" void proc_linkup(struct proc *p, struct thread *td) {
  td->td_proc = p;
  if (p->p_vmspace == nullptr) p->p_vmspace = &vmspace0;
}
