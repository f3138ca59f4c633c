// What the IPv4 control blocks and their route cache take from IPv6.
// interim: there are no IPv6 sockets; the two settings a new PCB reads
// stand at their defaults without their sysctls, and the ip6 node carries
// only the path-MTU timeout of the route cache. The IPv6 family brings
// its own.

#include "sys/cdefs.h"
#include "sys/sysctl.h"

extern "C" {
__weak int ip6_v6only = 1;
__weak int ip6_auto_flowlabel = 1;
}

SYSCTL_DECL(_net_inet6);
SYSCTL_NODE(_net_inet6, OID_AUTO, ip6, CTLFLAG_RW, nullptr, "IP6");
