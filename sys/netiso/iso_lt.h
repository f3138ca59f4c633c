#pragma once
// The ISO and cross-connect link tables of logical tunnel units and what
// the lt units tell the ISO family layer.

#include "net/if_var.h"
#include "netiso/iso_link.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
extern const struct iff_procs ccc_lt_fr_procs, ccc_lt_ether_procs;
// A new MTU and flags for an ISO family on Ethernet.
int iso_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2);
__END_DECLS
