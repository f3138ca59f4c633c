// The parts of a unit that the engines were told of and must drop when the
// unit goes: noted in the unit's snapshot when it is detached, read by the
// forwarding-side unit slot on its delete.

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netrtsock/rts_if_ifstate.h"

namespace {

// Sub-structure kinds queued on a unit's record.
constexpr uint8_t kSubsMultilink = 6, kSubsLinkServices = 7, kSubsEmacFilter = 17;
constexpr uint8_t kSubsMultipoint = IF_SUBS_MULTIPOINT, kSubsChannel = IF_SUBS_CHANNEL,
                  kSubsTunnelToken = IF_SUBS_TUNNEL_TOKEN;

// The kinds of the sub-structures on the record, as a bit per kind.
uint64_t queued_kinds(struct rts_ifstate *ifs) {
  const rts_ifstate_methods *m = ifs != nullptr ? rts_ifstate_methods_of(ifs->rts_ifs_ident.type) : nullptr;
  auto *list = m != nullptr && m->get_handle != nullptr
                   ? static_cast<rts_ifs_subs_list *>(m->get_handle(ifs, IFS_HANDLE_SUBS))
                   : nullptr;
  uint64_t kinds = 0;
  for (struct rts_ifs_subs *n = list != nullptr ? list->first() : nullptr; n != nullptr; n = rts_ifs_subs_list::next(n))
    if (n->kind < 64) kinds |= uint64_t{1} << n->kind;
  return kinds;
}

}  // namespace

extern "C" {

uint32_t rts_ifl_parts_of(const struct ifl *ifl, struct rts_ifstate *ifs) {
  const uint64_t kinds = queued_kinds(ifs);
  auto has = [&](uint8_t kind) { return (kinds >> kind) & 1; };
  uint32_t parts = 0;
  if (has(kSubsMultipoint)) parts |= IFL_PART_MULTIPOINT;
  if (has(kSubsChannel)) parts |= IFL_PART_CHANNEL;
  if (has(kSubsEmacFilter)) parts |= IFL_PART_EMAC_FILTER;
  if (has(kSubsMultilink)) parts |= IFL_PART_MULTILINK;
  if (has(kSubsLinkServices)) parts |= IFL_PART_LINK_SERVICES;
  if (has(kSubsTunnelToken) || (ifl != nullptr && ifl->ifl_tunnel_token != nullptr)) parts |= IFL_PART_TUNNEL_TOKEN;
  // Filters applied to the unit were bound on the engines.
  if (ifl != nullptr && ifl->ifl_apply_info != nullptr) parts |= IFL_PART_FILTER;
  return parts;
}

uint32_t rts_ifl_snap_parts(const void *snap) {
  const auto *s = static_cast<const struct rts_ifl_snap *>(snap);
  if (s == nullptr) return 0;
  return s->parts | (s->tunnel ? IFL_PART_TUNNEL : 0) | (s->agg_links != nullptr ? IFL_PART_AGGREGATE : 0);
}

}  // extern "C"
