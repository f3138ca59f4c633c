// The route layer's reads of interface records.

#include "net/if_var.h"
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
