// The VPLS family of logical tunnel units. The lt family code makes the
// family; this is its link table. A unit's frames leave behind the lt
// tunnel header, so the family keeps two unicast next hops: the one asked
// for a unit, for its learned and static routes, and the one asked without,
// marked so that the peer floods what it carries.

#include "netvpls/vpls_lt.h"

#include "net/if_lt.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_media.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kFloodNhFlag = 0x10;

struct vpls_lt_iff *lt_family(iff_t *iff) { return reinterpret_cast<struct vpls_lt_iff *>(iff); }

int vpls_lt_nhrequest(struct rtb *, iff_t *iff, int kind, uint8_t, uint8_t, const void *, uint32_t index,
                      uint32_t ifl_index, uint8_t request_type, void *req, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (iff == nullptr || iff->iff_ifl == nullptr) return EINVAL;
  if (kind != RNH_UNICAST || (request_type != 0 && request_type != 7)) return EINVAL;
  const bool known = ifl_index != 0;
  rnh_t **slot = known ? &iff->iff_own_nh : &lt_family(iff)->vli_flood_nh;
  const int error = vpls_family_unicast_nh(iff, slot, &vpls_ether_outputs, vpls_family_nh_index(index), tag,
                                           known ? 0 : kFloodNhFlag, out);
  if (error == 0 && request_type == 7 && req != nullptr) *static_cast<uint32_t *>(req) = (*out)->rnh_flags & kFloodNhFlag;
  return error;
}

// The tunnel header frames of the next hop carry (ops 0 and 2), none for a
// replication record (op 3).
int vpls_lt_getrewrite(rnh_t *nh, int op, void **out) {
  static uint8_t hdr[LT_PREFIX_LEN];
  if (op == 3) {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  if ((op != 0 && op != 2) || ifl == nullptr) return 0;
  const struct lt_vpls_ctx ctx = {nh->rnh_flags};
  const int len = lt_ifl_l2hdr_compute(ifl, &ctx, nullptr, 0, hdr);
  if (out != nullptr) *out = hdr;
  return len;
}

}  // namespace

extern "C" {

int vpls_lt_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  return vpls_family_info("vpls_lt_iffinfo", op, iff, win, objs, true);
}

void vpls_lt_release_nhs(iff_t *iff) {
  if (iff == nullptr || iff->iff_procs != &vpls_lt_procs) return;
  vpls_family_release_slot(&lt_family(iff)->vli_flood_nh);
  vpls_family_release_nh(iff);
}

}  // extern "C"

const struct iff_procs vpls_lt_procs = {
    .nhresolve = nullptr, .nhrequest = vpls_lt_nhrequest, .rtrequest = nullptr, .moutput = nullptr,
    .ifarequest = nullptr, .nhfree = nullptr, .getrewrite = vpls_lt_getrewrite, .mfilter = nullptr,
    .ifchange = nullptr, .stats = vpls_iff_generic_stats, .spare = nullptr, .output = nullptr, .arpoutput = nullptr,
    .setrewrite = nullptr, .setlocal = nullptr, .arpoffset = nullptr, .driver_nh = nullptr,
    .getenaddr = nullptr, .getl2len = nullptr};
