// interim: spanning tree is not built yet; no device has STP traffic
// statistics to append.

#include "netvpls/ifd_stp.h"

extern "C" __weak void get_stp_traffic_stats(struct ifd *, uint8_t *, uint32_t *) {}
