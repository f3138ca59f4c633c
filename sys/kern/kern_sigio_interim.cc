// Asynchronous-I/O signals to the owner of a descriptor or device.
// interim: owner records carry only the owner's id, not its credential or
// its process or group, so no owner can be checked or signalled; the last
// signal sent to an owner is recorded instead. The descriptor layer's
// owner records replace this file.

#include "sys/sigio.h"
#include "sys/types.h"

pid_t pgsigio_last_pgid;
int pgsigio_last_sig;

extern "C" void pgsigio(struct sigio **sigiop, int sig, int) {
  struct sigio *sigio = *sigiop;
  if (sigio == nullptr) return;
  pgsigio_last_pgid = sigio->sio_pgid;
  pgsigio_last_sig = sig;
}
