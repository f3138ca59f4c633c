// interim: label switching is not built yet, so no labelled next hop names
// an IP next hop under it.

#include "nettag/tag_nh.h"

#include "sys/cdefs.h"

__weak struct rnh *tag_ipnhfind(struct rnh *) { return nullptr; }
