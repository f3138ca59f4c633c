// interim: label switching is not built yet, so no labelled next hop names
// an IP next hop under it or leads to a customer edge, and none is built on
// a next hop to be detached. The label table of labelled next hops over IP
// next hops keeps no entry: a labelled next hop is refused, no walk finds
// one, and their output drops.

#include "nettag/tag_nh.h"

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

__weak struct rnh *tag_ipnhfind(struct rnh *) { return nullptr; }
__weak int tag_valid_pe_ce_op(const struct rnh *) { return 0; }
__weak void tag_rnh_detach(uint32_t) {}

__weak void *tag_nhfind(const uint8_t *, uint32_t, uint16_t) { return nullptr; }
__weak void *tag_nhinsert(const uint8_t *, uint32_t, uint16_t) { return nullptr; }
__weak void tag_nhdelete(void *) {}
__weak struct rnh *tag_entry_nh(void *) { return nullptr; }
__weak void tag_entry_set_nh(void *, struct rnh *) {}
__weak int tag_output(struct rnh *nh, struct mbuf *m, int flags) { return ifoutput_discard(nh, m, flags); }
__weak void tag_rnh_walker(uint32_t, void (*)(struct rnh *), int) {}
__weak void tag_rnh_resolve(uint32_t) {}
__weak void tag_rnh_resolve_timeout(uint32_t) {}
