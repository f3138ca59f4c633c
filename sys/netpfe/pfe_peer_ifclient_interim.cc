// Peer clients of the interface-state engine.
// interim: the forwarding-engine peers, their proxy threads and the backup
// engine's replication are not written yet. Whatever stands in for a peer
// opens its client of type 1-3 itself and reads with rts_ifstate_get_next
// and rts_ifstate_dispose; the client it names in pfe_peer_slave_client is
// the backup routing engine's.

#include "netpfe/pfe_peer_ifclient.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/kernel.h"

struct rts_ifcl *pfe_peer_slave_client;

namespace {
void peer_wakeup(struct rts_ifcl **) {}
void peer_open(struct rts_ifcl **, uint64_t *) {}
void peer_close(struct rts_ifcl **owner) {
  if (owner != nullptr && *owner == pfe_peer_slave_client) pfe_peer_slave_client = nullptr;
}

void peer_client_types_init(void *) {
  for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++)
    rts_ifstate_client_type_register(t, &peer_client_methods);
}
SYSINIT(peer_client_types, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, peer_client_types_init, nullptr);
}  // namespace

const struct rts_ifstate_client_methods peer_client_methods = {peer_wakeup, peer_open, peer_close};

int pfe_peer_ifclient_is_slave(struct rts_ifcl *client) {
  return client != nullptr && client == pfe_peer_slave_client;
}

void *get_slave_peer(void) { return pfe_peer_slave_client; }
