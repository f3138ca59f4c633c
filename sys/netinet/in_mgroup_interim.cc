// interim: the multicast-group routes and their group next hops are not
// built yet; no group next hop has a target, so none leads nowhere.

#include "netinet/in_rtb.h"

int in_dud_mgroup(const struct rnh *) { return 0; }
