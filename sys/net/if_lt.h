#pragma once
// Logical tunnels as the IPv4 Ethernet family frames over them: the 4-byte
// prefix in front of the Ethernet header, the header a tunnel unit builds,
// and the family change routine of tunnel families.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define LT_PREFIX_LEN 4

__BEGIN_DECLS
// Writes the tunnel prefix (peer unit big-endian, 0x80, encapsulation
// code) and then the hdrlen bytes of hdr (none when NULL) into out; the
// total length.
int lt_ifl_l2hdr_compute(ifl_t *ifl, struct rnh *nh, const uint8_t *hdr, int hdrlen, uint8_t *out);
// Writes the Ethernet header of a tunnel unit towards mac into buf; its
// length (its last two bytes are the Ethertype, which the caller writes).
int lt_ether_hdr_build(uint8_t *buf, ifl_t *ifl, const uint8_t *mac);
// The forwarding engine's code of a logical-tunnel unit's encapsulation.
uint8_t lt_ifl_encaps_to_ucode_encaps(uint8_t encaps);
int lt_iff_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
__END_DECLS
