// Neighbours on IRB units: a neighbour behind an IRB unit is reached
// through one layer-2 unit of the bridge domain. The IRB layer keeps two
// indexes of neighbour next hops, by layer-2 unit and by MAC address; the
// entries here keep theirs current and answer the layer's calls when a MAC
// moves or a layer-2 unit goes down or up. Label clones never enter the
// indexes.

#include "net/if_irb.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "netinet6/nd6.h"
#include "nettag/tag_nh.h"
#include "netvpls/vpls_irb.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" bool rnh_cont_is_mac_move_detected(uint32_t l2ifl, nh_idx_t index);

namespace {

constexpr uint16_t kIrbKind = 80;
constexpr uint8_t kRttHost = 9, kRttHostDown = 12;
constexpr uint32_t kDownProbeSec = 2;

ifl_t *unit_of(const struct nd6nh *nd) {
  const iff_t *iff = nd->nd_rnh.rnh_iff;
  return iff != nullptr ? iff->iff_ifl : nullptr;
}

bool on_irb(const struct nd6nh *nd) {
  const ifl_t *ifl = unit_of(nd);
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == kIrbKind;
}

// An IRB neighbour that may enter the indexes: not a label clone.
bool indexed(const struct nd6nh *nd) { return on_irb(nd) && nd->nd_under == nullptr && !rnh_has_valid_tag(&nd->nd_rnh); }

bool is_static(const struct nd6nh *nd) { return (nd->nd_rnh.rnh_flags & ND6F_STATIC) != 0; }

const uint8_t *current_mac(const struct nd6nh *nd) { return nd->nd_l2len >= 6 ? nd->nd_l2hdr + nd->nd_l2dstoff : nullptr; }

void leave_l2ifl(struct nd6nh *nd, bool announce) {
  if (nd->nd_l2ifl == 0) return;
  if (announce) irb_l2_interface_change(&nd->nd_rnh);
  irb_remove_nhid_from_l2ifl(nd->nd_rnh.rnh_index, nd->nd_l2ifl, unit_of(nd));
}

uint32_t uptime() {
  struct timeval tv;
  getmicrouptime(&tv);
  return uint32_t(tv.tv_sec);
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The header after the two MACs from the bridge domain's tags: its length
// (14, 18 or 22), or 0 for a tag count no header is built for or a header
// the entry has no room for.
uint8_t rebuild_header(struct nd6nh *nd) {
  int count = 0;
  const struct vpls_bridge_vtag *vt = vpls_get_bridge_vtag_from_irb(unit_of(nd), &count);
  if (vt == nullptr) count = 0;
  uint8_t len;
  switch (count) {
    case 0: len = 14; break;
    case 1: len = 18; break;
    case 2: len = 22; break;
    default: return 0;
  }
  if (len > nd6_header_room(nd->nd_rnh.rnh_iff)) return 0;
  uint8_t *p = nd->nd_l2hdr + 12;
  if (count >= 1) {
    put16(p, vt->vbt_tpid1);
    put16(p + 2, vt->vbt_tag1);
    p += 4;
  }
  if (count == 2) {
    put16(p, vt->vbt_tpid2);
    put16(p + 2, vt->vbt_tag2);
    p += 4;
  }
  put16(p, 0x86dd);
  return len;
}

int driver_change(struct nd6nh *nd) {
  const iff_t *iff = nd->nd_rnh.rnh_iff;
  const struct iff_procs *p = iff != nullptr ? iff->iff_procs : nullptr;
  return p != nullptr && p->driver_nh != nullptr ? p->driver_nh(2, &nd->nd_rnh) : 0;
}

}  // namespace

extern "C" {

int nd6_set_underlying_iflindex(struct nd6nh *nd, uint32_t l2ifl) {
  if (!indexed(nd)) {
    nd->nd_l2ifl = l2ifl;
    return 0;
  }
  if (nd->nd_l2ifl != 0) {
    bool same = l2ifl == nd->nd_l2ifl && !rnh_cont_is_mac_move_detected(nd->nd_l2ifl, nd->nd_rnh.rnh_index);
    leave_l2ifl(nd, !same);
  }
  nd->nd_l2ifl = l2ifl;
  return l2ifl != 0 ? irb_add_nhid_to_l2ifl(nd->nd_rnh.rnh_index, l2ifl, unit_of(nd)) : 0;
}

void nd6_update_irb_mac(struct nd6nh *nd, const uint8_t *mac) {
  if (!indexed(nd)) return;
  irb_remove_nhid_from_mac(nd->nd_rnh.rnh_index, current_mac(nd), unit_of(nd));
  if (!is_static(nd) && mac != nullptr) (void)irb_add_nhid_to_mac(nd->nd_rnh.rnh_index, mac, unit_of(nd));
}

void nd6_add_to_irb(struct nd6nh *nd, uint32_t l2ifl) {
  if (l2ifl != 0) (void)nd6_set_underlying_iflindex(nd, l2ifl);
  if (indexed(nd) && !is_static(nd) && nd->nd_rnh.rnh_type == RNH_UNICAST && current_mac(nd) != nullptr)
    (void)irb_add_nhid_to_mac(nd->nd_rnh.rnh_index, current_mac(nd), unit_of(nd));
}

void nd6_remove_from_irb(struct nd6nh *nd) {
  if (!indexed(nd)) return;
  leave_l2ifl(nd, false);
  irb_remove_nhid_from_mac(nd->nd_rnh.rnh_index, nullptr, unit_of(nd));
  nd->nd_l2ifl = 0;
}

int nd6_process_macmove(rnh_t *nh, uint32_t l2ifl, iff_t *) {
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  if (is_static(nd)) return 1;
  if (nh->rnh_type != RNH_UNICAST || nd->nd_l2len == 0) return 0;
  nd->nd_l2len = rebuild_header(nd);
  nd->nd_l2dstoff = 0;
  irb_l2_interface_change(nh);
  nd->nd_l2ifl = l2ifl;
  if (driver_change(nd) == 0) {
    rnh_change(nh);
    tag_rnh_resolve(nh->rnh_index);
  }
  return 0;
}

int nd6_process_l2ifl_updown_static(rnh_t *nh, int up) {
  struct rtb *rtb = nd6_rtb(nh->rnh_iff);
  if (rtb != nullptr && nh->rnh_rt != nullptr) rt_retype(rtb, nh->rnh_rt, up ? kRttHost : kRttHostDown);
  return 0;
}

int nd6_process_l2ifl_down(rnh_t *nh) {
  auto *nd = reinterpret_cast<struct nd6nh *>(nh);
  if (is_static(nd)) {
    (void)nd6_process_l2ifl_updown_static(nh, 0);
    return 1;
  }
  if (indexed(nd)) {
    leave_l2ifl(nd, true);
    irb_remove_nhid_from_mac(nh->rnh_index, nullptr, unit_of(nd));
    nd->nd_l2ifl = 0;
  }
  tag_rnh_resolve(nh->rnh_index);
  if (nd->nd_state != ND6_LLINFO_NOSTATE && nd->nd_state != ND6_LLINFO_INCOMPLETE &&
      nd->nd_state != ND6_LLINFO_PROBE) {
    uint32_t soon = uptime() + kDownProbeSec;
    if (nd->nd_expire > soon) nd->nd_expire = soon;
    nd->nd_state = ND6_LLINFO_STALE;
  }
  return 0;
}

int nd6_process_l2ifl_up(rnh_t *nh) {
  if (!is_static(reinterpret_cast<struct nd6nh *>(nh))) return 0;
  (void)nd6_process_l2ifl_updown_static(nh, 1);
  return 1;
}

void nd6_l2ifl_down_post_process(void) {}

}  // extern "C"
