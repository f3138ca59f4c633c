// interim: the aggregate next hops of bundle units and the membership
// messages to the engines are not built; the stand-ins record each call
// (if_pfe_hook_record: the member unit, the bundle unit's index as the
// argument) and answer what a test sets, success by default.

#include "netpfe/rt_pfe_agg.h"

#include "net/if_var.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "sys/cdefs.h"

extern "C" {

int rt_pfe_agg_nh_interim_result;   // of rt_pfe_nh_agg_add_ifl
int rt_pfe_agg_msg_interim_result;  // of if_msg_agg_add and if_msg_agg_remove

namespace {
uint32_t index_of(const struct ifl *ifl) { return ifl != nullptr ? ifl->ifl_index : 0; }
void note(const char *what, struct ifl *bundle, struct ifl *member) {
  if_pfe_hook_record(what, member != nullptr ? member->ifl_dev : nullptr, member, index_of(bundle), nullptr, 0, 0);
}
}  // namespace

__weak int rt_pfe_safe_to_add_nh(struct iff *, struct ifl *) { return 1; }
__weak int rt_pfe_nh_agg_add_ifl(struct ifl *bundle, struct ifl *member) {
  note("rt_pfe_nh_agg_add_ifl", bundle, member);
  return rt_pfe_agg_nh_interim_result;
}
__weak int rt_pfe_nh_agg_remove_ifl(struct ifl *bundle, struct ifl *member) {
  note("rt_pfe_nh_agg_remove_ifl", bundle, member);
  return 0;
}
__weak int rt_pfe_nh_agg_add_ifl_backup(struct ifl *bundle, struct ifl *member) {
  note("rt_pfe_nh_agg_add_ifl_backup", bundle, member);
  return 0;
}
__weak void rt_pfe_nh_agg_report_membership_change(struct ifl *bundle) {
  note("rt_pfe_nh_agg_report_membership_change", bundle, nullptr);
}
__weak int if_msg_agg_add(struct ifl *bundle, struct ifl *member, struct pfe_peer *) {
  note("if_msg_agg_add", bundle, member);
  return rt_pfe_agg_msg_interim_result;
}
__weak int if_msg_agg_remove(struct ifl *bundle, struct ifl *member, struct pfe_peer *, int, int) {
  note("if_msg_agg_remove", bundle, member);
  return rt_pfe_agg_msg_interim_result;
}

}  // extern "C"
