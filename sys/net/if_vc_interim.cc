// What circuits and paths need of the routing socket.
// interim: the circuit and path replication records are not built yet: no
// record is kept. The replication records replace these weak definitions.

#include "net/if_vc.h"

extern "C" {
__weak void rts_ifvc_ifstate_change(struct ifvc *) {}
__weak void rts_ifvc_ifstate_detach(struct ifvc *) {}
__weak void rts_ifvp_ifstate_change(struct ifvp *) {}
}
