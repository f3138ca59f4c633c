// interim: IPsec tunnel units and their SA next hops are not built: an SA
// add or delete changes no next hop, an outbound SA starts its sequence at
// 0 and no family has a tunnel.

#include "netkey/ipsec_sadb.h"

#include "sys/cdefs.h"

extern "C" {
__weak int ipsec_handle_sa_db_op(struct ipsec_sa *, int) { return 0; }
__weak uint32_t ipsec_get_seq_no_snapshot(void *, uint32_t) { return 0; }
__weak struct rts_ifstate *ipsec_get_tunnel_from_iff(void *) { return nullptr; }
}
