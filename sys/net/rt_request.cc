// The route layer's side of requests: the next hop that a gateway, a
// logical unit or an index names, and whether a unicast next hop asked for
// that way would be private.

#include "net/if_var.h"
#include "net/nh_request.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "sys/errno.h"

namespace {

constexpr uint8_t kAfIso = 13, kAfMpls = 7, kAfMplsTable = 37;
constexpr uint16_t kRtxIfNoUse = 0x0080;
constexpr uint8_t kNhFlagDead = 0x02;

struct gateway_view {
  const uint8_t *sa = nullptr;
  uint8_t len = 0;
  uint8_t af = 0;
  bool has_address() const { return sa != nullptr && len > 2; }
};

gateway_view view_of(const void *gateway) {
  gateway_view g;
  if (gateway == nullptr) return g;
  g.sa = static_cast<const uint8_t *>(gateway);
  g.len = g.sa[0];
  g.af = g.sa[1];
  return g;
}

bool valid_af(uint8_t af) { return af >= 1 && af <= RT_MAXAF; }

uint16_t addr_off(const struct rtb *rtb) {
  return rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_addr_off : 4;
}
uint16_t max_plen(const struct rtb *rtb) {
  return rtb->rtb_procs != nullptr ? rtb->rtb_procs->rp_maxplen : 32;
}

// The interface route that covers a gateway, with the number of bits asked.
rtentry_t *gateway_match(struct rtb *rtb, const gateway_view &g, uint16_t *bits) {
  uint16_t off = addr_off(rtb);
  unsigned avail = 8u * (g.len - off);
  *bits = static_cast<uint16_t>(avail < max_plen(rtb) ? avail : max_plen(rtb));
  return rn_match(rtb, RNM_IFROUTE, *bits, g.sa + off, 0);
}

int through_gateway(struct rtb *rtb, const gateway_view &g, const void *gateway,
                    uint8_t detail_kind, nh_idx_t index, const uint8_t *tag, int host,
                    rnh_t **out) {
  if (addr_off(rtb) >= g.len || detail_kind != 0) return EINVAL;
  uint16_t bits;
  rtentry_t *rt = gateway_match(rtb, g, &bits);
  if (rt == nullptr || rt->rt_nh == nullptr) return ENOENT;
  rnh_t *nh = rt->rt_nh;
  if (nh->rnh_type == RNH_RESOLVE || (tag != nullptr && rnh_compare_tag(nh, tag) != 0)) {
    if (nh->rnh_iff == nullptr) return ENOENT;
    return rt_iff_nhresolve(nh->rnh_iff, rtb, nh, gateway, tag, out);
  }
  switch (nh->rnh_type) {
    case RNH_DISCARD:
    case RNH_REJECT:
      if (rt->rt_plen != bits) return ENOENT;
      if (rt->rt_xflags & kRtxIfNoUse) return EINVAL;
      *out = nh;
      return 0;
    case RNH_UNICAST:
    case RNH_HOLD: *out = nh; return 0;
    case RNH_RECEIVE:
      if (!rt_is_replicated()) return ENOENT;
      *out = nhid_lookup_idx(index);
      return *out != nullptr ? 0 : ENOENT;
    case RNH_BCAST:
      if (rt->rt_plen != bits || !host) return ENOENT;
      *out = nh;
      return 0;
    default: return ENOENT;
  }
}

}  // namespace

int rt_nhfind(struct rtb *rtb, uint32_t ifl_index, const void *gateway, uint8_t nh_flags,
              uint8_t, nh_idx_t index, uint8_t detail_kind, const void *, rnh_t **out,
              const uint8_t *tag, uint8_t af, int host) {
  *out = nullptr;
  gateway_view g = view_of(gateway);
  uint8_t table_af = rtb != nullptr ? rtb->rtb_af : af;
  if (g.sa != nullptr && g.af == kAfIso && table_af != kAfMpls && table_af != kAfMplsTable)
    return ENOENT;
  if (rtb != nullptr && ifl_index == 0 && g.sa != nullptr && valid_af(g.af) && !g.has_address())
    g = gateway_view{};
  struct rtb *lookup = rtb;
  if (ifl_index != 0 && g.sa != nullptr && valid_af(g.af)) {
    struct iff *iff = rt_iff_lookup(g.af, ifl_index);
    if (iff == nullptr) return ENOENT;
    if (g.has_address()) {
      lookup = rt_table_get(g.af, iff->iff_rtb_id);
      if (lookup == nullptr) lookup = lr_get_default_rtb(rtb != nullptr ? rtb->rtb_lrid : 0, g.af);
      if (lookup == nullptr) return ENOENT;
    }
  }
  if (g.sa != nullptr && lookup != nullptr && g.has_address())
    return through_gateway(lookup, g, gateway, detail_kind, index, tag, host, out);

  bool backup = rt_is_replicated();
  if (!backup && index != 0) {
    *out = nhid_lookup_idx(index);
    return 0;
  }
  struct iff *iff = rt_iff_lookup(table_af, ifl_index);
  if (iff == nullptr) return ENOENT;
  if (backup) {
    if (index != 0 && (*out = nhid_lookup_idx(index)) != nullptr) return 0;
    if ((nh_flags & kNhFlagDead) && index != 0) return rnh_alloc_dead_nexthop(rtb, index, out);
  }
  return rt_iff_nhrequest(iff, rtb, RNH_UNICAST, gateway, nh_flags, index, tag, out);
}

bool rt_unicast_request_is_private(struct rtb *rtb, uint32_t ifl_index, const void *gateway,
                                   uint8_t detail_kind, const uint8_t *tag) {
  if (rtb == nullptr) return false;
  if (ifl_index != 0) {
    struct iff *iff = rt_iff_lookup(rtb->rtb_af, ifl_index);
    if (iff != nullptr) return iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  }
  gateway_view g = view_of(gateway);
  if (g.sa == nullptr || g.len <= addr_off(rtb) || detail_kind != 0) return false;
  uint16_t bits;
  rtentry_t *rt = gateway_match(rtb, g, &bits);
  if (rt == nullptr || rt->rt_nh == nullptr) return false;
  rnh_t *nh = rt->rt_nh;
  switch (nh->rnh_type) {
    case RNH_RESOLVE:
    case RNH_HOLD:
    case RNH_UNICAST: return rnh_is_private(nh);
    case RNH_DISCARD:
    case RNH_REJECT:
      if (tag != nullptr && rnh_compare_tag(nh, tag) != 0) return rnh_is_private(nh);
      return rt->rt_plen == bits && rnh_is_private(nh);
    default: return tag != nullptr && rnh_compare_tag(nh, tag) != 0 && rnh_is_private(nh);
  }
}


