// interim: there are no IPv6 sockets, so no TCP connection of the IPv6
// family is ever closed; its detach is the IPv4 one until IPv6 brings its
// own. The definition is weak so that IPv6 replaces it.

#include "netinet/in_pcb.h"
#include "sys/cdefs.h"

extern "C" __weak void in6_pcbdetach(struct inpcb *inp) { in_pcbdetach(inp); }
