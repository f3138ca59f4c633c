#pragma once
// What the IPv6 layer keeps of its addresses beyond the generic record, and
// the checks every link handler runs on an address request.

#include "net/if_var.h"

// Classes of in6_chkaddrs.
#define IN6_IFCLASS_MULTIPOINT 1
#define IN6_IFCLASS_P2P 2
#define IN6_IFCLASS_LOOPBACK 3

// The generic record's next-hop slots as IPv6 uses them.
#define IN6_IFA_SUBNET_NH 0
#define IN6_IFA_LOCAL_NH 1
#define IN6_IFA_SOLICITED_NH 3

__BEGIN_DECLS
// The address's duplicate-detection collision word.
uint32_t in6_ifa_collisions(ifa_t *ifa);
// An address request's destination (subnet prefix or peer) and local
// address for a unit of a class: 0, EDESTADDRREQ or EADDRNOTAVAIL. `ia` is
// the record the request changes, or NULL.
[[nodiscard]] int in6_chkaddrs(int ifclass, const ifa_t *ia, uint16_t ifa_plen, uint16_t dlen, const uint8_t *dst,
                               uint16_t llen, const uint8_t *local, bool loopback);
__END_DECLS
