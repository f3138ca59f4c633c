// The record of calls the control-message handler tests read; a stand-in
// of the peer layer that a later change brings in records here.

#include "netpfe/pfe_peer86b_interim.h"

#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"

struct pfe_peer86b_call pfe_peer86b_calls[PFE_PEER86B_CALLS];
int pfe_peer86b_ncalls;
int pfe_peer86b_result;

namespace {
[[maybe_unused]] void record(const char *what, int subtype, int index, int arg) {
  if (pfe_peer86b_ncalls < PFE_PEER86B_CALLS) pfe_peer86b_calls[pfe_peer86b_ncalls++] = {what, subtype, index, arg};
}
}  // namespace

int pfe_peer86b_called(const char *what, int arg) {
  int n = 0;
  for (int i = 0; i < pfe_peer86b_ncalls; i++)
    n += strcmp(pfe_peer86b_calls[i].what, what) == 0 && (arg < 0 || pfe_peer86b_calls[i].arg == arg);
  return n;
}

void pfe_peer86b_reset(void) {
  memset(pfe_peer86b_calls, 0, sizeof pfe_peer86b_calls);
  pfe_peer86b_ncalls = 0;
  pfe_peer86b_result = 0;
}
