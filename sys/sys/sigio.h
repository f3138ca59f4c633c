#pragma once
// Owners of asynchronous-I/O signals (a process, or a process group given
// as a negated ID).

#include "sys/cdefs.h"
#include "sys/types.h"

struct sigio {
  pid_t sio_pgid;             // process ID, or negated process-group ID
  struct sigio **sio_myref;   // the owner slot that holds this record
};

#undef SIGIO
#define SIGIO 23

__BEGIN_DECLS
int fsetown(pid_t pgid, struct sigio **sigiop);
void funsetown(struct sigio **sigiop);
pid_t fgetown(struct sigio **sigiop);
void pgsigio(struct sigio **sigiop, int sig, int checkctty);

// interim: signals cannot be delivered yet; the last one sent is kept here.
extern pid_t pgsigio_last_pgid;
extern int pgsigio_last_sig;
__END_DECLS
