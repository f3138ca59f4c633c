// The container next-hop routines the container and SA drivers call,
// watched: each call is recorded in the frame's hook list (with the unit
// and, for a membership change, the value) and then made as usual, so the
// drivers' tests can check which calls came in which order.

#include "hook_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_cont.h"

#include "net/if_var.h"

extern "C" {
int __real_rt_pfe_cont_info_alloc_and_set(struct ifl *bundle);
void __real_rt_pfe_nh_cont_report_membership_change(struct ifl *bundle);
void __real_rt_pfe_nh_cont_store_cnh_indices(struct iff *member_iff);
void __real_rt_pfe_nh_cont_membership_change(struct ifl *cont, uint32_t value);
int __real_rt_pfe_nh_container_ciff_add(struct ifl *bundle, struct iff *member_iff);

int __wrap_rt_pfe_cont_info_alloc_and_set(struct ifl *bundle) {
  if_pfe_hook_record("rt_pfe_cont_info_alloc_and_set", nullptr, bundle, 0, nullptr, 0, 0);
  return __real_rt_pfe_cont_info_alloc_and_set(bundle);
}
void __wrap_rt_pfe_nh_cont_report_membership_change(struct ifl *bundle) {
  if_pfe_hook_record("rt_pfe_nh_cont_report_membership_change", nullptr, bundle, 0, nullptr, 0, 0);
  __real_rt_pfe_nh_cont_report_membership_change(bundle);
}
void __wrap_rt_pfe_nh_cont_store_cnh_indices(struct iff *member_iff) {
  if_pfe_hook_record("rt_pfe_nh_cont_store_cnh_indices", nullptr, member_iff != nullptr ? member_iff->iff_ifl : nullptr,
                     0, nullptr, 0, 0);
  __real_rt_pfe_nh_cont_store_cnh_indices(member_iff);
}
void __wrap_rt_pfe_nh_cont_membership_change(struct ifl *cont, uint32_t value) {
  if_pfe_hook_record("rt_pfe_nh_cont_membership_change", nullptr, cont, value, nullptr, 0, 0);
  __real_rt_pfe_nh_cont_membership_change(cont, value);
}
int __wrap_rt_pfe_nh_container_ciff_add(struct ifl *bundle, struct iff *member_iff) {
  struct ifl *member = member_iff != nullptr ? member_iff->iff_ifl : nullptr;
  if_pfe_hook_record("rt_pfe_nh_container_ciff_add", member != nullptr ? member->ifl_dev : nullptr, member,
                     bundle != nullptr ? bundle->ifl_index : 0, nullptr, 0, 0);
  return __real_rt_pfe_nh_container_ciff_add(bundle, member_iff);
}
}
