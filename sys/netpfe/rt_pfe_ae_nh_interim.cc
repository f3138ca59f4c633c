// interim: the container next hops of bundle units and their container
// records are not built; the stand-ins record each call
// (if_pfe_hook_record: the member unit, the bundle unit's index as the
// argument) and succeed; a unit's record is an empty block.

#include "net/if_var.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_cont.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"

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

namespace {
constexpr size_t kInfoLen = 64;
int info_alloc(const char *what, struct ifl *bundle) {
  if_pfe_hook_record(what, nullptr, bundle, bundle->ifl_index, nullptr, 0, 0);
  bundle->ifl_agg.nh_info = malloc(kInfoLen, M_DEVBUF, M_NOWAIT | M_ZERO);
  return bundle->ifl_agg.nh_info != nullptr ? 0 : ENOMEM;
}
void info_free(const char *what, struct ifl *bundle) {
  if_pfe_hook_record(what, nullptr, bundle, bundle->ifl_index, nullptr, 0, 0);
  if (bundle->ifl_agg.nh_info != nullptr) free(bundle->ifl_agg.nh_info, M_DEVBUF);
  bundle->ifl_agg.nh_info = nullptr;
}
}  // namespace

__weak int rt_pfe_cont_info_alloc_and_set(struct ifl *bundle) {
  return info_alloc("rt_pfe_cont_info_alloc_and_set", bundle);
}
__weak void rt_pfe_cont_info_free(struct ifl *bundle) { info_free("rt_pfe_cont_info_free", bundle); }

}  // extern "C"
