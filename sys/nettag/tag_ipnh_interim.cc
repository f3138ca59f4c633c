// interim: label switching is not built yet, so no next hop names an IP
// next hop through a label area.

#include "nettag/tag_ipnh.h"

extern "C" __weak rnh_t *tag_ipnhfind(rnh_t *) { return nullptr; }
