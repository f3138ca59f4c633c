#pragma once
// What the serial PPP and Cisco HDLC layers ask of ISO: the ISO input
// queue (netiso/clnp_input.cc) and the ISO family of serial units
// (netiso/iso_sppp.cc).

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
// Queues an ISO packet (from its NLPID on) for ISO input; consumed.
void esis_queue_input(struct mbuf *m);
[[nodiscard]] int iso_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     uint32_t extra);
__END_DECLS
