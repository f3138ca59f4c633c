#pragma once
// What the lt units tell the ISO family layer.

#include "net/if_var.h"
#include "netiso/iso_link.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
// A new MTU and flags for an ISO family on Ethernet.
int iso_iffchange(iff_t *iff, uint32_t mtu, uint32_t flags, uint32_t flags2);
__END_DECLS
