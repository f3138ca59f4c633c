// interim: IPv6 sockets are not built, so no PCB carries IPv6: its
// socket options are unknown.

#include "netinet6/in6_udp83_interim.h"

#include "sys/errno.h"

extern "C" {
__weak int ip6_ctloutput(struct socket *, struct sockopt *) { return ENOPROTOOPT; }
}
