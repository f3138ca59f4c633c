#pragma once
// The Internet checksum over an mbuf chain.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

__BEGIN_DECLS
// The checksum of len bytes beginning skip bytes into the chain, with the
// starting sum (a pseudo-header's) included. The result is in memory order:
// stored as a 16-bit value it gives the network-order checksum.
u_short in_checksum(struct mbuf *m, int len, int skip, uint32_t sum);
// in_checksum that leaves the report of a short chain to the caller: *short_by
// is the number of asked bytes the chain did not hold (0 when it held all).
u_short in_checksum_counted(struct mbuf *m, int len, int skip, uint32_t sum, int *short_by);
// The checksum of the bytes from offset skip up to offset end.
u_short in_cksum_skip(struct mbuf *m, int end, int skip);
__END_DECLS
