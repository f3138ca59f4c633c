// The route layer's reads of interface records.

#include "net/if_local.h"
#include "net/if_var.h"
#include "net/nh_service.h"
#include "sys/errno.h"
#include "net/rt_neighbours.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"

namespace {
constexpr uint64_t kIffRpfCheck = 0x4000;
constexpr uint8_t kLinkBridgeComp = 33;  // the bridging composite link type
}

uint8_t rt_iff_af(const struct iff *iff) { return iff->iff_af; }

bool rt_ifl_exists(uint32_t ifl_index) {
  return iftable[0] != nullptr && ifl_lookup_index(ifl_index) != nullptr;
}

// The family of a unit in a family code (weak: tests place families of
// their own).
__weak struct iff *rt_iff_lookup(int af, uint32_t ifl_index) {
  ifl_t *ifl = iftable[0] != nullptr ? ifl_lookup_index(ifl_index) : nullptr;
  for (iff_t *iff = ifl != nullptr ? ifl->ifl_iffs : nullptr; iff != nullptr; iff = iff->iff_next)
    if (iff->iff_af == af) return iff;
  return nullptr;
}

struct rtb *rt_iff_lookup_table(const struct iff *iff) {
  if (iff == nullptr) return nullptr;
  if (struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id)) return rtb;
  return lr_get_default_rtb(iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_lrid : 0, iff->iff_af);
}

bool rt_iff_on_bridge_comp(const struct iff *iff) {
  const ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  return ifd != nullptr && ifd->ifd_media.ifd_link == kLinkBridgeComp;
}

bool rt_iff_rpf_check(const struct iff *iff) { return iff != nullptr && (iff->iff_flags & kIffRpfCheck); }

struct rts_ifstate *rt_iff_ifstate(const struct iff *iff) {
  return iff != nullptr ? iff->iff_ifstate : nullptr;
}

bool rt_iff_private(const struct iff *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
}

uint32_t rt_iff_mtu(const struct iff *iff) {
  if (iff == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr) return 0;
  return iff->iff_ifl->ifl_dev->ifd_mtu;
}

// ---- the families' next-hop procedures ----
//
// Each is a call through the family's procedure table; an empty slot means
// the family does not do it. They are weak so that tests can place
// families of their own.

namespace {
// The unit word of a next-hop request: the unit's index, except on the
// tables' local units, whose families read the word as their table's id.
uint32_t request_unit(const struct iff *iff) {
  const ifl_t *ifl = iff->iff_ifl;
  if (ifl == nullptr) return 0;
  return ifl->ifl_dev == &ifd_local ? iff->iff_rtb_id : ifl->ifl_index;
}
}  // namespace

__weak bool rt_iff_has_nhrequest(const struct iff *iff) {
  return iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->nhrequest != nullptr;
}

__weak int rt_iff_nhrequest(struct iff *iff, struct rtb *rtb, int type, const void *gateway, uint8_t nh_flags,
                            nh_idx_t index, const uint8_t *tag, rnh_t **out) {
  if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
  return iff->iff_procs->nhrequest(rtb, iff, type, nh_flags, 0, gateway, index, request_unit(iff), 0, nullptr,
                                   tag, out);
}

__weak int rt_iff_nhrequest_detail(struct iff *iff, struct rtb *rtb, int type, nh_idx_t index, uint32_t ifl,
                                   uint8_t detail_kind, const void *detail, rnh_t **out) {
  if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
  return iff->iff_procs->nhrequest(rtb, iff, type, 0, 0, nullptr, index, ifl != 0 ? ifl : request_unit(iff),
                                   detail_kind, const_cast<void *>(detail), nullptr, out);
}

__weak int rt_iff_mnhrequest(struct iff *iff, struct rtb *rtb, uint8_t nh_flags, nh_idx_t index, uint8_t kind,
                             const void *data, rnh_t **out) {
  if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
  return iff->iff_procs->nhrequest(rtb, iff, RNH_MULTIRT, nh_flags, 0, nullptr, index, request_unit(iff), kind,
                                   const_cast<void *>(data), nullptr, out);
}

__weak int rt_iff_nhresolve(struct iff *iff, struct rtb *rtb, rnh_t *resolve, const void *gateway,
                            const uint8_t *tag, rnh_t **out) {
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->nhresolve == nullptr) return ENOENT;
  uint16_t plen = rtb != nullptr && rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_maxplen : 0;
  return iff->iff_procs->nhresolve(rtb, resolve, plen, gateway, out, tag);
}

__weak bool rt_iff_nhfree(struct iff *iff, rnh_t *rnh) {
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->nhfree == nullptr) return false;
  iff->iff_procs->nhfree(rnh);
  return true;
}

// No family's procedure table has a next-hop change: next hops are changed
// by the route layer alone.
__weak bool rt_iff_nhchange(struct iff *, rnh_t *, struct rnh_req_ext *, int *) { return false; }
