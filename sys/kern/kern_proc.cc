// Processes and sessions.
// interim: no process or thread exists yet; sessions are only counted.
// Process creation and the process tables come with the process code.

#include "sys/proc.h"
#include "sys/systm.h"

extern "C" void sessrele(struct session *s) {
  KASSERT(s->s_count > 0, ("sessrele: session %p not held", static_cast<void *>(s)));
  s->s_count--;
}
