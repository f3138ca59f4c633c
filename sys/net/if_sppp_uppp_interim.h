#pragma once
// What the serial PPP layer calls of the user-space PPP layer's state
// records and of the multilink and dialer layers (the user-space PPP
// units themselves: net/if_uppp.h).
// interim: those are not built here; if_sppp_uppp_interim.cc gives each
// call its least working form (no state records, no bundles, no dialers).

#include "net/if_spppsubr.h"
#include "net/if_uppp.h"

__BEGIN_DECLS
[[nodiscard]] int uppp_ifl_add_handle_tlvs(ifl_t *ifl, struct iflconfig_req *req);
[[nodiscard]] int uppp_ifl_change(ifl_t *ifl, struct iflconfig_req *req, uint32_t *change);
void uppp_ifl_cleanup(ifl_t *ifl);
void ml_update_bundle_ka(ifl_t *ifl);
// Of the multilink layer (net/if_ml.h, whose link flags are its own).
void ml_handle_delete_from_link(ifl_t *ifl);
void uppp_link_op(ifl_t *ifl, int op);
// A dialer unit that is dialing or hanging up.
bool dialer_ifl_in_call_change(ifl_t *ifl);
__END_DECLS
