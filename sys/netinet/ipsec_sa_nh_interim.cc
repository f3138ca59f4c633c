// interim: the SA store's replication asks an IPv4 family for its tunnel
// record by this name, which the IPsec tunnel units do not keep yet: no
// family has one.

#include "netkey/ipsec_sadb.h"

#include "sys/cdefs.h"

extern "C" {
__weak struct rts_ifstate *ipsec_get_tunnel_from_iff(void *) { return nullptr; }
}
