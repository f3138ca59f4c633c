// interim: crypto next hops keep no record of the next hop they point to
// or of their name yet, so none has a private next hop and every name is
// empty.

#include "netpfe/rt_pfe_msg.h"

extern "C" __weak struct rnh *rnh_crypto_private_nh(struct rnh *) { return nullptr; }
extern "C" __weak const char *rnh_crypto_name(struct rnh *) { return ""; }
