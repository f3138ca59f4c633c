#pragma once
// What the serial PPP layer calls of the dialer layer (the user-space PPP
// units: net/if_uppp.h; their state records: net/if_uppp_state.h; the
// multilink layer: net/if_ml.h and net/if_mlsubr.h).
// interim: the dialer's call state is not built here; if_sppp_uppp_interim.cc
// gives its least working form (no dialer is dialing).

#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp.h"
#include "net/if_uppp_state.h"

__BEGIN_DECLS
// A dialer unit that is dialing or hanging up.
bool dialer_ifl_in_call_change(ifl_t *ifl);
__END_DECLS
