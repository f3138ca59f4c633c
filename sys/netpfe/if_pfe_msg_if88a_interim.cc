// interim: what the engine interface messages call of the route-update
// module: the discard-sample sender sends nothing.

#include "net/if_var.h"
#include "netpfe/if_pfe_msg_if88a_interim.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_local.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/libkern.h"


extern "C" {

__attribute__((weak)) int rt_msg_discard_sample(struct pfe_peer *) { return 0; }

}  // extern "C"
