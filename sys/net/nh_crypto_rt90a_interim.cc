// interim: crypto next hops keep no record of the next hop they point to
// yet, so none has a private next hop.

#include "netpfe/rt_pfe_msg.h"

extern "C" __weak struct rnh *rnh_crypto_private_nh(struct rnh *) { return nullptr; }
