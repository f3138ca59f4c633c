// The current routing-socket request as the interface layer sees it.
// interim: the routing socket and its control blocks are not built yet, so
// no request is ever being handled: nothing to set, no statistics query, every
// operation admitted, no replication record and sender id 0. The routing
// socket replaces these weak definitions with its current control block.

#include "net/if_rtcb.h"

extern "C" {
__weak bool if_rtcb_slave_failed_set(uint8_t, uint8_t *) { return false; }
__weak uint8_t if_rtcb_pfestati_flags(void) { return 0; }
__weak bool if_rtcb_op_ok(int, int) { return true; }
__weak void if_rtcb_set_addi(struct if_idx_obj *) {}
__weak int if_rtcb_sender_rtsid(void) { return 0; }
}
