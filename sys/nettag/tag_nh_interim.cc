// interim: label switching is not built yet, so no labelled next hop names
// an IP next hop under it or leads to a customer edge, and none is built on
// a next hop to be detached.

#include "nettag/tag_nh.h"

#include "sys/cdefs.h"

__weak struct rnh *tag_ipnhfind(struct rnh *) { return nullptr; }
__weak int tag_valid_pe_ce_op(const struct rnh *) { return 0; }
__weak void tag_rnh_detach(uint32_t) {}
