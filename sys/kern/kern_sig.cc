// Signal delivery.
// interim: there are no processes to signal; the last signal sent to an
// owner is recorded so that its senders can be checked. Delivery comes with
// the process code.

#include "sys/sigio.h"

pid_t pgsigio_last_pgid;
int pgsigio_last_sig;

extern "C" void pgsigio(struct sigio **sigiop, int sig, int) {
  struct sigio *sigio = *sigiop;
  if (sigio == nullptr) return;
  pgsigio_last_pgid = sigio->sio_pgid;
  pgsigio_last_sig = sig;
}
