#pragma once
// What the interface-state engine asks of the peers that read the chain
// (routing-engine, forwarding-engine and service-card peers): which client
// is the backup routing engine's, whether one is connected, and the client
// operations of peer clients.

#include "sys/cdefs.h"

struct rts_ifcl;
struct rts_ifstate_client_methods;

__BEGIN_DECLS
extern const struct rts_ifstate_client_methods peer_client_methods;
int pfe_peer_ifclient_is_slave(struct rts_ifcl *client);
// The backup routing engine's peer, NULL when none is connected.
void *get_slave_peer(void);
__END_DECLS
