// Firewall counters, logs and route-class statistics from the forwarding
// engines.

#include "netpfe/dfw_pfe.h"

#include "sys/errno.h"

extern "C" int dfw_pfe_stats_error(struct ipc_msg_hdr *) { return 0; }
extern "C" int dfw_pfe_stats_reply(struct ipc_msg_hdr *, int) { return EOPNOTSUPP; }
