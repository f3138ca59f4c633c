// interim: tables keep no default multicast family yet; until the table
// layer chooses one, a socket that joins or leaves a group without naming
// a unit finds none. The definition is weak so that the table layer
// replaces it.

#include "net/route_table.h"
#include "sys/cdefs.h"

extern "C" __weak struct iff *rtb_mcast_iff(struct rtb *) { return nullptr; }
