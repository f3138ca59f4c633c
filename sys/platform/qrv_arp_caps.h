#pragma once
// The platform's ARP permissions: whether an interface address may carry
// flag 0x100.

#include "sys/cdefs.h"

__BEGIN_DECLS
extern int qrv_arp_ifa_flag_allowed;
__END_DECLS
