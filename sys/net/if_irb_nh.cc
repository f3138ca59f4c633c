// The layer-2 unit of an IRB neighbour: the unit of the bridge domain the
// neighbour was last heard on, as its family's neighbour cache keeps it.

#include "net/if_pred.h"
#include "netinet/if_arp.h"
#include "netinet6/nd6.h"

namespace {

constexpr uint16_t kIrb = 80;

bool on_irb(const rnh_t *r) {
  const ifl_t *ifl = r->rnh_iff != nullptr ? r->rnh_iff->iff_ifl : nullptr;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  return ifd != nullptr && (ifd->ifd_kind == kIrb || ifd->ifd_porttype == kIrb);
}

}  // namespace

// Only the neighbour entries of IRB units carry the word: every other next
// hop answers 0.
extern "C" uint32_t rnh_l2_ifl_index(const void *nh) {
  const auto *r = static_cast<const rnh_t *>(nh);
  if (r == nullptr || !on_irb(r) || !(r->rnh_flags & ND6F_CLONED)) return 0;
  const bool entry = r->rnh_type == RNH_UNICAST || r->rnh_type == RNH_HOLD || r->rnh_type == RNH_DISCARD;
  switch (r->rnh_iff->iff_af) {
    case IF_AF_INET: return entry ? reinterpret_cast<const struct arpnh *>(r)->an_l2ifl : 0;
    case IF_AF_INET6:
      return entry || r->rnh_type == RNH_REJECT ? reinterpret_cast<const struct nd6nh *>(r)->nd_l2ifl : 0;
    default: return 0;
  }
}
