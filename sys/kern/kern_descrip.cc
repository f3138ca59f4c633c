// Signal owners of descriptors and devices.
// interim: an owner is recorded without checking that the process or group
// exists; the descriptor tables, the owner lists of processes and process
// groups and their clean-up on exit come with the descriptor code.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/sigio.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_SIGIO, "sigio", "sigio structures");

extern "C" int fsetown(pid_t pgid, struct sigio **sigiop) {
  funsetown(sigiop);
  if (pgid == 0) return 0;
  auto *sigio = static_cast<struct sigio *>(malloc(sizeof(struct sigio), M_SIGIO, M_WAITOK));
  if (sigio == nullptr) return ENOMEM;
  sigio->sio_pgid = pgid;
  sigio->sio_myref = sigiop;
  *sigiop = sigio;
  return 0;
}

extern "C" void funsetown(struct sigio **sigiop) {
  struct sigio *sigio = *sigiop;
  if (sigio == nullptr) return;
  *sigiop = nullptr;
  free(sigio, M_SIGIO);
}

extern "C" pid_t fgetown(struct sigio **sigiop) { return *sigiop != nullptr ? (*sigiop)->sio_pgid : 0; }
