/*
 * Holds the log and the linker-wrapped entry point; a reset zeroes the switch and the scripted
 * result too, so a test sets both after it.
 */
#include "netpfe/handler_log.h"

#include <cstring>

#include "netpfe/pfe_peer.h"

struct handler_log pfe_handler_log;

void handler_log_reset() { memset(&pfe_handler_log, 0, sizeof(pfe_handler_log)); }

extern "C" {
int __real_gencfg_pfe_msg_handler(struct ipc_msg_hdr *msg, int index);

int __wrap_gencfg_pfe_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (!pfe_handler_log.on) return __real_gencfg_pfe_msg_handler(msg, index);
  // Once 64 calls are stored, later ones go unrecorded but still get the scripted result.
  if (pfe_handler_log.nhandled < kHandlerLogMax) {
    auto &h = pfe_handler_log.handled[pfe_handler_log.nhandled++];
    h = {27, msg->subtype, msg->length, msg->error, index, {}};
    memcpy(h.payload, msg + 1, msg->length < kHandlerLogPayload ? msg->length : kHandlerLogPayload);
  }
  return pfe_handler_log.result;
}
}
