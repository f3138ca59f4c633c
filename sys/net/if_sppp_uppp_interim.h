#pragma once
// What the serial PPP layer calls of the multilink and dialer layers (the
// user-space PPP units: net/if_uppp.h; their state records:
// net/if_uppp_state.h).
// interim: those are not built here; if_sppp_uppp_interim.cc gives each
// call its least working form (no bundles, no dialers).

#include "net/if_spppsubr.h"
#include "net/if_uppp.h"
#include "net/if_uppp_state.h"

__BEGIN_DECLS
void ml_update_bundle_ka(ifl_t *ifl);
// Of the multilink layer (net/if_ml.h, whose link flags are its own).
void ml_handle_delete_from_link(ifl_t *ifl);
int uppp_link_op(ifl_t *ifl, int op);
// A dialer unit that is dialing or hanging up.
bool dialer_ifl_in_call_change(ifl_t *ifl);
__END_DECLS
