// What the framing, the receive path and the demultiplexer call of the peer
// records, the listeners, the peer types and the message handlers.
// interim: the receive handlers of every major type are not written yet;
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
PFE_IPC_INTERIM_HANDLER(dfw_pfe_msg_handler, 11)
PFE_IPC_INTERIM_HANDLER(rt_pfe_cos_msg_handler, 15)
PFE_IPC_INTERIM_HANDLER(mon_pfe_msg_handler, 19)
PFE_IPC_INTERIM_HANDLER(stp_pfe_msg_handler, 31)
PFE_IPC_INTERIM_HANDLER(bd_pfe_msg_handler, 36)

int pfe_ipc_interim_handled(int major, struct ipc_msg_hdr *msg, int index) {
  if (pfe_ipc_interim.nhandled < PFE_IPC_INTERIM_MAX) {
    auto &h = pfe_ipc_interim.handled[pfe_ipc_interim.nhandled++];
    h = {major, msg->subtype, msg->length, msg->error, index, {}};
    memcpy(h.payload, msg + 1, msg->length < PFE_IPC_INTERIM_PAYLOAD ? msg->length : PFE_IPC_INTERIM_PAYLOAD);
  }
  return pfe_ipc_interim.result_major == major ? pfe_ipc_interim.result : 0;
}

int pfe_demux_cp_interim(struct ipc_msg_hdr *msg, int index) { return pfe_ipc_interim_handled(25, msg, index); }
int pfe_demux_aggr_interim(struct ipc_msg_hdr *msg, int index) { return pfe_ipc_interim_handled(28, msg, index); }

void pfe_ipc_interim_reset(void) { memset(&pfe_ipc_interim, 0, sizeof(pfe_ipc_interim)); }
