// interim: container next hops towards the forwarding engines are not
// built: no next hop is one, none depends on one, an acknowledgement has
// no container state to complete and no IRB neighbour hands over
// container information to clean up. A container unit's multicast next
// hops, its membership on a backup and the child indices a member family
// leaves are recorded (if_pfe_hook_record) and go no further.

#include "netpfe/rt_pfe_cont.h"

#include "net/if_var.h"
#include "netpfe/pfe_stat87b_interim.h"

extern "C" {
__weak int rnh_is_cont_nh(void *) { return 0; }
__weak int rnh_cont_append_cnh_tlv(void *, struct rts_hdr *, struct mbuf **) { return 0; }
__weak struct rts_ifstate *rt_pfe_nh_cont_get_dependents(struct rnh *, struct rts_ifcl *) { return nullptr; }
__weak void rt_pfe_nh_cont_nh_ack(struct rnh *) {}
__weak void rt_pfe_nh_subs_cleanup_cont_info(void *) {}
__weak void rt_pfe_nh_cont_mnh_attach(struct ifl *ifl, void *, void *) {
  if_pfe_hook_record("rt_pfe_nh_cont_mnh_attach", nullptr, ifl, 0, nullptr, 0, 0);
}
__weak void rt_pfe_nh_cont_membership_change(struct ifl *bundle, uint32_t value) {
  if_pfe_hook_record("rt_pfe_nh_cont_membership_change", nullptr, bundle, value, nullptr, 0, 0);
}
__weak void rt_pfe_nh_cont_store_cnh_indices(struct iff *member_iff) {
  if_pfe_hook_record("rt_pfe_nh_cont_store_cnh_indices", nullptr, member_iff != nullptr ? member_iff->iff_ifl : nullptr,
                     0, nullptr, 0, 0);
}
}
