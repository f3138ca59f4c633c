// The IPv4 family's sysctl node.
// interim: the node alone, for the accept filters under it; the IPv4
// family brings it with its own nodes.

#include "sys/sysctl.h"

SYSCTL_NODE(_net, OID_AUTO, inet, CTLFLAG_RW, nullptr, "Internet Family");
