// The next-hop type that messages for the backup engine report. The backup
// rebuilds next hops from their messages; next hops that only a local
// family can make there (hold, discard and reject next hops on a real
// interface) are reported as unicast next hops of that interface, so the
// backup asks the family for them.

#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"

namespace {

bool resolving_route(const struct rtentry *rt) { return rt != nullptr && rt->rt_type >= 7 && rt->rt_type <= 12; }

bool on_local_device(const rnh_t *rnh) {
  const ifl_t *ifl = rnh->rnh_iff->iff_ifl;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  return ifd == nullptr || ifd == &ifd_local || ifd->ifd_index == 0;
}

bool family_makes_next_hops(const rnh_t *rnh) {
  return rnh->rnh_iff->iff_procs != nullptr && rnh->rnh_iff->iff_procs->nhrequest != nullptr;
}

}  // namespace

uint8_t rnh_get_backup_rnh_type(const struct rtentry *rt, const rnh_t *rnh, int backup) {
  if (rnh == nullptr) return 0;
  if (!backup || rnh->rnh_iff == nullptr) return rnh->rnh_type;
  switch (rnh->rnh_type) {
    case RNH_HOLD: return RNH_UNICAST;
    case RNH_DISCARD: return !resolving_route(rt) && !on_local_device(rnh) ? RNH_UNICAST : RNH_DISCARD;
    case RNH_REJECT:
      if (rt == nullptr) return on_local_device(rnh) ? RNH_REJECT : RNH_UNICAST;
      return !resolving_route(rt) && !family_makes_next_hops(rnh) ? RNH_UNICAST : RNH_REJECT;
    default: return rnh->rnh_type;
  }
}
