// What circuits and paths need of the routing socket.
// interim: the circuit and path messages and their replication records are
// not built yet: reports go nowhere and no record is kept. The circuit and
// path messages replace these weak definitions.

#include "net/if_vc.h"

extern "C" {
__weak void rts_ifvcreport(int, struct ifvc *, int) {}
__weak void rts_ifvpreport(int, struct ifvp *, int) {}
__weak void rts_ifvc_ifstate_change(struct ifvc *) {}
__weak void rts_ifvc_ifstate_detach(struct ifvc *) {}
__weak void rts_ifvp_ifstate_change(struct ifvp *) {}
}
