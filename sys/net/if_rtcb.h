#pragma once
// What the interface layer reads and sets in the routing-socket request
// that is being handled (the current control block), and who sent it.

#include "sys/cdefs.h"
#include "sys/types.h"

struct if_idx_obj;

// First byte of a statistics query: fresh counters wanted.
#define RTCB_PFESTATI_FRESH 0x2

__BEGIN_DECLS
// Sets the block's slave-failed byte to v and leaves the old value in *old;
// false (nothing set) when no request is being handled.
bool if_rtcb_slave_failed_set(uint8_t v, uint8_t *old);
// The first byte of the request's statistics query, 0 without one.
uint8_t if_rtcb_pfestati_flags(void);
// Whether the requesting socket may see or change an object of the given
// privacy with the operation (rts_rtcb_op_ok on the current block).
bool if_rtcb_op_ok(int priv, int op);
// Installs the replication record of the request (rtcb_addi).
void if_rtcb_set_addi(struct if_idx_obj *objs);
// The routing-socket id of the client whose request is being handled.
int if_rtcb_sender_rtsid(void);
__END_DECLS
