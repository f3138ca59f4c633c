// interim: the dialer layer is not built: no dialer is dialing.

#include "net/if_sppp_uppp_interim.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

extern "C" {

__weak bool dialer_ifl_in_call_change(ifl_t *) { return false; }

}  // extern "C"
