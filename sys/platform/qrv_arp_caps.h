#pragma once
// The platform's ARP permissions: whether an interface address may carry
// flag 0x100, and whether a backup engine forwards the resolve requests it
// cannot answer to the master.

#include "sys/cdefs.h"

__BEGIN_DECLS
extern int qrv_arp_ifa_flag_allowed;
extern int qrv_arp_resolve_forward_allowed;
__END_DECLS
