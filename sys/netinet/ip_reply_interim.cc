// Interface facts the IPv4 filters read.
// interim: the dialer is not built yet; its trigger does nothing. The
// definition is weak so that the dialer replaces it.

#include "netinet/in_dfw.h"

extern "C" __weak void dflt_process_interesting_pkt_trigger(void *, int) {}
