// interim: the routing-engine peers' proxy threads are not built, so no
// thread is ever one.

#include "netpfe/pfe_peer.h"

extern "C" __weak int peer_re_process(void) { return 0; }
