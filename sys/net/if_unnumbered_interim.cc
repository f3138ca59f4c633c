// interim: IPv6 has no sysctl node of its own yet, so the IPv6 donors' dump
// node is made here. IPv6 replaces it.

#include "net/if_unnumbered.h"
#include "sys/sysctl.h"

SYSCTL_NODE(_net, OID_AUTO, inet6, CTLFLAG_RW, nullptr, "Internet6 Family");
