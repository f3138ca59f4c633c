// interim: the aggregated-Ethernet unit information is not built yet;
// aggregated units add nothing to their unit information.

#include "netpfe/if_ae.h"
#include "netpfe/if_pfe_agg.h"

#include "sys/cdefs.h"

extern "C" __weak int if_pfe_ae_ifl_info_tail(struct ifl *, uint8_t *) { return 0; }
