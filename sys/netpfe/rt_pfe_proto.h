#pragma once
// The forwarding engines' protocol codes of address families, and the
// statistics family that a route records from its protocol and prefix.

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
// The protocol code the engines use for a family (1 for families they
// have no code of).
uint8_t rt_pfe_af_to_proto(int af);
// A route's statistics family: the protocol, except that a label route
// (protocol 5) whose 32-bit prefix is the index of a unit with a family
// 47, 40 or 50 record counts for that family (23, 14 or 27).
uint8_t rt_msg_set_proto(uint16_t plen, uint8_t proto, const uint8_t *prefix);
__END_DECLS
