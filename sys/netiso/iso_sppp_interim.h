#pragma once
// What the serial PPP and Cisco HDLC layers ask of ISO and the circuit
// cross-connect: the ISO input queue and the families of serial units.
// interim: the cross-connect family of serial units is not built
// (iso_sppp_interim.cc); the ISO family is netiso/iso_sppp.cc's and the
// queue netiso/clnp_input.cc's.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
// Queues an ISO packet (from its NLPID on) for ISO input; consumed.
void esis_queue_input(struct mbuf *m);
[[nodiscard]] int iso_sppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     uint32_t extra);
[[nodiscard]] int ccc_ppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
__END_DECLS
