// The IPv6 family's sysctl node.
// interim: the node alone, for the unnumbered donors' dump under it; the
// IPv6 family brings it with its own nodes.

#include "sys/sysctl.h"

SYSCTL_NODE(_net, OID_AUTO, inet6, CTLFLAG_RW, nullptr, "Internet6 Family");
