// The IPv4 family's sysctl nodes.
// interim: the nodes alone, for the accept filters and the random
// identifiers under them; the IPv4 family brings them with its own nodes.

#include "sys/sysctl.h"

SYSCTL_NODE(_net, OID_AUTO, inet, CTLFLAG_RW, nullptr, "Internet Family");
SYSCTL_NODE(_net_inet, OID_AUTO, ip, CTLFLAG_RW, nullptr, "IP");
