// interim: IPsec transforms of a socket's packets are not built, so they
// add no header bytes to a transport's segments.

#include "netkey/ipsec_output.h"

#include "sys/cdefs.h"

extern "C" __weak int ipsec4_hdrsiz(struct mbuf *, int, struct inpcb *) { return 0; }
extern "C" __weak int ipsec6_hdrsiz(struct mbuf *, int, struct inpcb *) { return 0; }
