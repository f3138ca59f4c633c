// What the framing, the receive path and the demultiplexer call of the peer
// records, the listeners, the peer types and the message handlers.
// interim: the receive handlers of some major types are not written yet;
// handler calls are recorded for the tests to read.

#include "netpfe/pfe_ipc_interim.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct pfe_ipc_interim_log pfe_ipc_interim;

#define PFE_IPC_INTERIM_HANDLER(name, major)                               \
  __attribute__((weak)) int name(struct ipc_msg_hdr *msg, int index) {     \
    return pfe_ipc_interim_handled(major, msg, index);                     \
  }

int pfe_ipc_interim_handled(int major, struct ipc_msg_hdr *msg, int index) {
  if (pfe_ipc_interim.nhandled < PFE_IPC_INTERIM_MAX) {
    auto &h = pfe_ipc_interim.handled[pfe_ipc_interim.nhandled++];
    h = {major, msg->subtype, msg->length, msg->error, index, {}};
    memcpy(h.payload, msg + 1, msg->length < PFE_IPC_INTERIM_PAYLOAD ? msg->length : PFE_IPC_INTERIM_PAYLOAD);
  }
  return pfe_ipc_interim.result_major == major ? pfe_ipc_interim.result : 0;
}


void pfe_ipc_interim_reset(void) { memset(&pfe_ipc_interim, 0, sizeof(pfe_ipc_interim)); }
