// What the IPv4 control blocks and their route cache take from IPv6.
// interim: there are no IPv6 sockets; the two settings a new PCB reads
// stand at their defaults without their sysctls. The IPv6 family brings
// its own.

#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/cdefs.h"

extern "C" {
__weak int ip6_v6only = 1;
__weak int ip6_auto_flowlabel = 1;
}
