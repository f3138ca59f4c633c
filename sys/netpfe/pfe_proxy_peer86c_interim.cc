// What the proxy calls of the backup engine's side of the peer layer.
// interim: the slave loop a proxy runs on a backup routing engine is not
// written yet; here it does nothing, so a backup engine's proxies deliver
// nothing.

#include "netpfe/pfe_peer.h"

__attribute__((weak)) void peer_slave_work(struct pfe_peer *) {}
