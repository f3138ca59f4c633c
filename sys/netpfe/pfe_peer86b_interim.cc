// interim: the asynchronous query service is not written yet; these record their calls
// Stand-ins for the parts of the peer layer the control-message handlers
// and the commit points call: the handlers record what they were given and
// answer what a test set.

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
void record(const char *what, int subtype, int index, int arg) {
  if (pfe_peer86b_ncalls < PFE_PEER86B_CALLS) pfe_peer86b_calls[pfe_peer86b_ncalls++] = {what, subtype, index, arg};
}
int handled(const char *what, struct ipc_msg_hdr *msg, int index) {
  record(what, msg->subtype, index, msg->length);
  return pfe_peer86b_result;
}
}  // namespace

__attribute__((weak)) int async_opaque_pfe_msg_reply_handler(struct ipc_msg_hdr *msg, int index) {
  return handled("async_opaque_pfe_msg_reply_handler", msg, index);
}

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
