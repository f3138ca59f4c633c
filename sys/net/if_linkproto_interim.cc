// interim: multilink frame relay, which serves its own queue, is not
// built yet; it has nothing queued and returns.

#include "net/if_queue.h"
#include "net/netisr.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

extern "C" {
__weak void mfr_softintr(struct mbuf *) {}
}

// interim: the PPPoE link protocol's own output routine is not
// built yet; a frame goes
// out unchanged through the device of the output unit its sender named.
#include "net/if_var.h"
#include "net/raw_if.h"
#include "sys/errno.h"

namespace {
int out_through_unit(struct mbuf *m) {
  ifl_t *ifl = ifl_lookup_index(RAW_IF_OUT_IFL(m));
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  return ifd_output(ifd, m);
}
}  // namespace

extern "C" {
__weak int pppoe_proto_output(struct mbuf *m, struct socket *) { return out_through_unit(m); }
}
