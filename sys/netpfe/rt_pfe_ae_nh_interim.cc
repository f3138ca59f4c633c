// interim: the container next hops of bundle units and the re-sending of
// a bundle unit's aggregate next hops are not built; the stand-ins record
// each call (if_pfe_hook_record: the member unit, the bundle unit's index
// as the argument) and succeed.

#include "net/if_var.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_cont.h"
#include "sys/cdefs.h"

extern "C" {

__weak int rt_pfe_nh_container_ciff_add(struct ifl *bundle, struct iff *member_iff) {
  struct ifl *member = member_iff != nullptr ? member_iff->iff_ifl : nullptr;
  if_pfe_hook_record("rt_pfe_nh_container_ciff_add", member != nullptr ? member->ifl_dev : nullptr, member,
                     bundle != nullptr ? bundle->ifl_index : 0, nullptr, 0, 0);
  return 0;
}

__weak void rt_pfe_nh_cont_report_membership_change(struct ifl *bundle) {
  if_pfe_hook_record("rt_pfe_nh_cont_report_membership_change", nullptr, nullptr,
                     bundle != nullptr ? bundle->ifl_index : 0, nullptr, 0, 0);
}

__weak void rt_pfe_agg_active_nh_update(struct ifl *bundle) {
  if_pfe_hook_record("rt_pfe_agg_active_nh_update", nullptr, bundle, bundle != nullptr ? bundle->ifl_index : 0,
                     nullptr, 0, 0);
}

}  // extern "C"
