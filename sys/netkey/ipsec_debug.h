#pragma once
// The IPsec layer's debug switch and level: a message of priority p is
// written while the switch is on and the level is at least p.

#include "sys/cdefs.h"

__BEGIN_DECLS
extern int ipsec_debug;
extern int ipsec_debug_level;
__END_DECLS
