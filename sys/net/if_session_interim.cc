// What the session database needs of the session messages.
// interim: the routing-socket session messages and the interface-state
// queue are not built yet: reports go nowhere and sessions carry no
// replication record. The session messages replace these weak definitions.

#include "net/if_session.h"

extern "C" {
__weak void rts_ksdb_report(int, struct ksdb_client_session *) {}
__weak void rts_ksdb_ifstate_attach(struct ksdb_client_session *) {}
__weak void rts_ksdb_ifstate_change(struct ksdb_client_session *) {}
__weak void rts_ksdb_ifstate_detach(struct ksdb_client_session *) {}
}
