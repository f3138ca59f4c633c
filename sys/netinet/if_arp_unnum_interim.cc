// interim: the Ethernet family record does not yet say which donor
// address a borrower prefers as its source, nor whether it answers for any
// local address. Until it does, no borrower has a preferred source address
// and none answers for any local address.

#include "netinet/if_arp.h"

#include "sys/cdefs.h"

extern "C" {
__weak bool arp_iff_preferred_source(iff_t *, struct in_addr *) { return false; }
__weak void arp_iff_clear_preferred_source(iff_t *) {}
__weak bool arp_iff_respond_any(iff_t *) { return false; }
}
