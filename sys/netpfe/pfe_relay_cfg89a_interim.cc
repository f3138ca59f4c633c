// interim: the relays of decoded routing-socket requests to the line-card
// chassis routing engines are not built: a circuit statistics request is
// answered by this chassis's engines only.

#include "netpfe/if_pfe_stats.h"

extern "C" __weak int if_msg_ifvc_lcc_stats(struct ifvc *, struct pfestat_req *) { return 0; }
