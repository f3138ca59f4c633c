// What the bundle drivers ask of the aggregate next hops and of the
// membership messages, seen on the way: each call is recorded
// (if_pfe_hook_record: the member unit, the bundle unit's index as the
// argument) and goes on to the real routine unless a case sets an error
// for it to answer instead.

#include "net/if_var.h"
#include "hook_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_agg.h"

extern "C" {

int agg_nh_result;   // answered by rt_pfe_nh_agg_add_ifl when non-zero
int agg_msg_result;  // answered by if_msg_agg_add and if_msg_agg_remove when non-zero

int __real_rt_pfe_nh_agg_add_ifl(struct ifl *bundle, struct ifl *member);
int __real_rt_pfe_nh_agg_remove_ifl(struct ifl *bundle, struct ifl *member);
int __real_rt_pfe_nh_agg_add_ifl_backup(struct ifl *bundle, struct ifl *member);
void __real_rt_pfe_nh_agg_report_membership_change(struct ifl *bundle);
int __real_rt_pfe_nh_agg_info_alloc_and_set(struct ifl *bundle);
void __real_rt_pfe_agg_active_nh_update(struct ifl *bundle);
void __real_rt_pfe_nh_agg_membership_change(struct ifl *bundle, int in_flight);
int __real_if_msg_agg_add(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer);
int __real_if_msg_agg_remove(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer, int a, int b);

namespace {
uint32_t index_of(const struct ifl *ifl) { return ifl != nullptr ? ifl->ifl_index : 0; }
void note(const char *what, struct ifl *bundle, struct ifl *member, struct ifl *unit = nullptr) {
  if_pfe_hook_record(what, member != nullptr ? member->ifl_dev : nullptr, member != nullptr ? member : unit,
                     index_of(bundle), nullptr, 0, 0);
}
}  // namespace

int __wrap_rt_pfe_nh_agg_add_ifl(struct ifl *bundle, struct ifl *member) {
  note("rt_pfe_nh_agg_add_ifl", bundle, member);
  return agg_nh_result != 0 ? agg_nh_result : __real_rt_pfe_nh_agg_add_ifl(bundle, member);
}
int __wrap_rt_pfe_nh_agg_remove_ifl(struct ifl *bundle, struct ifl *member) {
  note("rt_pfe_nh_agg_remove_ifl", bundle, member);
  return __real_rt_pfe_nh_agg_remove_ifl(bundle, member);
}
int __wrap_rt_pfe_nh_agg_add_ifl_backup(struct ifl *bundle, struct ifl *member) {
  note("rt_pfe_nh_agg_add_ifl_backup", bundle, member);
  return __real_rt_pfe_nh_agg_add_ifl_backup(bundle, member);
}
void __wrap_rt_pfe_nh_agg_report_membership_change(struct ifl *bundle) {
  note("rt_pfe_nh_agg_report_membership_change", bundle, nullptr);
  __real_rt_pfe_nh_agg_report_membership_change(bundle);
}
int __wrap_rt_pfe_nh_agg_info_alloc_and_set(struct ifl *bundle) {
  note("rt_pfe_nh_agg_info_alloc_and_set", bundle, nullptr);
  return __real_rt_pfe_nh_agg_info_alloc_and_set(bundle);
}
void __wrap_rt_pfe_agg_active_nh_update(struct ifl *bundle) {
  note("rt_pfe_agg_active_nh_update", bundle, nullptr, bundle);
  __real_rt_pfe_agg_active_nh_update(bundle);
}
int __wrap_if_msg_agg_add(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer) {
  note("if_msg_agg_add", bundle, member);
  return agg_msg_result != 0 ? agg_msg_result : __real_if_msg_agg_add(bundle, member, peer);
}
int __wrap_if_msg_agg_remove(struct ifl *bundle, struct ifl *member, struct pfe_peer *peer, int a, int b) {
  note("if_msg_agg_remove", bundle, member);
  return agg_msg_result != 0 ? agg_msg_result : __real_if_msg_agg_remove(bundle, member, peer, a, b);
}

void __wrap_rt_pfe_nh_agg_membership_change(struct ifl *bundle, int in_flight) {
  if_pfe_hook_record("rt_pfe_nh_agg_membership_change", nullptr, bundle, static_cast<uint32_t>(in_flight), nullptr, 0,
                     0);
  __real_rt_pfe_nh_agg_membership_change(bundle, in_flight);
}

}  // extern "C"
