// interim: IPv6 sockets are not built, so no PCB carries IPv6: its
// receive records are none and its socket options unknown.

#include "netinet6/in6_udp83_interim.h"

#include "sys/errno.h"

extern "C" {
__weak void ip6_savecontrol(struct inpcb *, struct mbuf *, struct mbuf **mp) { *mp = nullptr; }
__weak int ip6_ctloutput(struct socket *, struct sockopt *) { return ENOPROTOOPT; }
}
