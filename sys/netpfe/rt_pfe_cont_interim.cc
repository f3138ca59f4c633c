// interim: container next hops towards the forwarding engines are not
// built: no next hop is one, none depends on one, an acknowledgement has
// no container state to complete and no IRB neighbour hands over
// container information to clean up.

#include "netpfe/rt_pfe_cont.h"

extern "C" {
__weak int rnh_is_cont_nh(void *) { return 0; }
__weak int rnh_cont_append_cnh_tlv(void *, struct rts_hdr *, struct mbuf **) { return 0; }
__weak struct rts_ifstate *rt_pfe_nh_cont_get_dependents(struct rnh *, struct rts_ifcl *) { return nullptr; }
__weak void rt_pfe_nh_cont_nh_ack(struct rnh *) {}
__weak void rt_pfe_nh_subs_cleanup_cont_info(void *) {}
}
