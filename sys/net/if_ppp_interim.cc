// interim: the call-control layer is not built: no unit's PPP state holds
// a call-control block.

#include "net/if_ppp.h"

extern "C" {
__weak const uint8_t *ppp_ifl_call_control(ifl_t *) { return nullptr; }
__weak const uint8_t *ifl_call_control(ifl_t *) { return nullptr; }
}

// ---- multilink sends ----
// interim: the bundles' send operations hand the packet unframed to the
// bundle device's output.

#include "net/if_ml.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

int bundle_send(iff_t *iff, struct mbuf *m, int kind) {
  ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  ml_interim_sends[kind]++;
  return ifd_output(ifd, m);
}

}  // namespace

extern "C" {

uint32_t ml_interim_sends[2];

__weak int ml_ppp_send(iff_t *iff, struct mbuf *m, int, int) { return bundle_send(iff, m, 0); }
__weak int mlfr_send(iff_t *iff, struct mbuf *m, int, int) { return bundle_send(iff, m, 1); }

}  // extern "C"
