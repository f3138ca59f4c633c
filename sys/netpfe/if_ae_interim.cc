// interim: the aggregate drivers are not built yet; aggregated units have
// no member links to count on.

#include "netpfe/if_ae.h"

#include "sys/cdefs.h"

extern "C" __weak void ae_incr_local_output_stats(struct ifl *, uint32_t) {}
