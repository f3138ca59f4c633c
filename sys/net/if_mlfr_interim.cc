// interim: FRF.16 bundle devices are not built: the frame-relay layer's
// calls into them are recorded and change nothing.

#include "net/if_mlfr_interim.h"

#include "net/if_fr.h"

#include "sys/systm.h"

namespace {

constexpr int kCalls = 64;
char calls[kCalls][96];
int ncalls;

void record(const char *what, const char *dev, uint32_t unit, int a, int b) {
  if (ncalls >= kCalls) return;
  snprintf(calls[ncalls++], sizeof calls[0], "%s %s.%u %d %d", what, dev, unit, a, b);
}

}  // namespace

extern "C" {

__weak void mfr_mb_bundle_state_op(ifd_t *ifd, int state) { record("mfr_mb_bundle_state_op", ifd->ifd_name, 0, state, 0); }
const char *mlfr_interim_call(int i) { return i >= 0 && i < ncalls ? calls[i] : ""; }
int mlfr_interim_calls(void) { return ncalls; }
void mlfr_interim_clear(void) { ncalls = 0; }

}  // extern "C"
