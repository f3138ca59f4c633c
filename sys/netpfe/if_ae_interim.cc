// interim: the aggregate drivers are not built yet; aggregated units have
// no member links to count on and add nothing to their unit information.

#include "netpfe/if_ae.h"
#include "netpfe/if_pfe_agg.h"

#include "sys/cdefs.h"

extern "C" __weak void ae_incr_local_output_stats(struct ifl *, uint32_t) {}
extern "C" __weak int if_pfe_ae_ifl_info_tail(struct ifl *, uint8_t *) { return 0; }
