#pragma once
// What the frame-relay layer calls of multilink frame relay and FRF.16
// bundles. The multilink frame-relay member calls are net/if_mllink.cc's,
// the FRF.16 bundle's net/if_mfr_mb.cc's.

#include "net/if_var.h"

__BEGIN_DECLS
// A multilink frame-relay link's state for its bundle: 0 up, 1 DLCI down,
// 2 unit down, 8 device keepalive-down.
void mlfr_linkstate_op(ifl_t *ifl, int state);
// Brings a link up (0) or down (8) in its bundle at a switchover.
void mlfr_sw_linkstate_op(ifl_t *ifl, int state, int switchover);
// An FRF.16 member device's state for its bundle.
void mfr_mb_bundle_state_op(ifd_t *ifd, int state);
// The multilink switchover from the active unit to its partner.
int ml_perform_switchover(ifl_t *from, ifl_t *to);

__END_DECLS
