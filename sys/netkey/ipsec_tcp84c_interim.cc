// interim: IPsec output has no IPv6 header estimate yet, so the transforms
// add no header bytes to an IPv6 transport's segments.

#include "netkey/ipsec_output.h"

#include "sys/cdefs.h"

extern "C" __weak int ipsec6_hdrsiz(struct mbuf *, int, struct inpcb *) { return 0; }
