// interim: container next hops towards the forwarding engines are not
// built: no next hop is one, and none depends on one.

#include "netpfe/rt_pfe_cont.h"

extern "C" {
__weak int rnh_is_cont_nh(void *) { return 0; }
__weak int rnh_cont_append_cnh_tlv(void *, struct rts_hdr *, struct mbuf **) { return 0; }
__weak struct rts_ifstate *rt_pfe_nh_cont_get_dependents(struct rnh *, struct rts_ifcl *) { return nullptr; }
}
