// ARP on IRB units: a neighbour behind an IRB unit is reached through one
// layer-2 unit of the bridge. Each plain entry of an IRB unit is
// registered with the IRB layer under the layer-2 unit it was last heard
// on and under its hardware address; the layer calls back when a layer-2
// unit goes down or up.

#include "netinet/if_arp.h"

#include "net/if_irb.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "nettag/tag_nh.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" bool rnh_cont_is_mac_move_detected(uint32_t l2ifl, nh_idx_t index);

namespace {

constexpr uint16_t kIrbKind = 80;
constexpr uint8_t kMediaLt = 24;
constexpr uint8_t kRttHost = 9, kRttHostDown = 12;

ifl_t *unit_of(const struct arpnh *an) {
  const iff_t *iff = an->an_rnh.rnh_iff;
  return iff != nullptr ? iff->iff_ifl : nullptr;
}

bool plain(const struct arpnh *an) {
  return !(an->an_rnh.rnh_flags & ARPF_LABELLED) &&
         (an->an_rnh.rnh_type == RNH_UNICAST || an->an_rnh.rnh_type == RNH_HOLD ||
          an->an_rnh.rnh_type == RNH_DISCARD);
}

bool on_irb(const struct arpnh *an) {
  const ifl_t *ifl = unit_of(an);
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == kIrbKind;
}

bool permanent(const struct arpnh *an) { return (an->an_rnh.rnh_flags & ARPF_PERMANENT) != 0; }

const uint8_t *registered_mac(const struct arpnh *an) {
  return an->an_l2len >= 6 ? an->an_rewrite + an->an_macoff : nullptr;
}

void add_mac(struct arpnh *an, const uint8_t *mac) {
  if (mac != nullptr && on_irb(an) && plain(an) && !permanent(an))
    (void)irb_add_nhid_to_mac(an->an_rnh.rnh_index, mac, unit_of(an));
}

void retype_host(struct arpnh *an, bool up) {
  rtentry_t *rt = an->an_rnh.rnh_rt;
  struct rtb *rtb = arp_rtb(an->an_rnh.rnh_iff);
  if (rt != nullptr && rtb != nullptr) rt_retype(rtb, rt, up ? kRttHost : kRttHostDown);
}

}  // namespace

extern "C" {

void arp_add_to_l2ifl(struct arpnh *an) {
  if (an->an_l2ifl != 0 && on_irb(an)) (void)irb_add_nhid_to_l2ifl(an->an_rnh.rnh_index, an->an_l2ifl, unit_of(an));
}

void arp_remove_from_l2ifl(struct arpnh *an, int notify) {
  if (an->an_l2ifl == 0 || !on_irb(an)) return;
  if (notify) irb_l2_interface_change(&an->an_rnh);
  irb_remove_nhid_from_l2ifl(an->an_rnh.rnh_index, an->an_l2ifl, unit_of(an));
}

void arp_add_to_irb_mac(struct arpnh *an) { add_mac(an, registered_mac(an)); }

void arp_remove_from_irb_mac(struct arpnh *an) {
  if (on_irb(an)) irb_remove_nhid_from_mac(an->an_rnh.rnh_index, nullptr, unit_of(an));
}

void arp_update_irb_mac(struct arpnh *an, const uint8_t *hwaddr) {
  arp_remove_from_irb_mac(an);
  add_mac(an, hwaddr);
}

void arp_remove_from_irb(struct arpnh *an) {
  if (!plain(an)) return;
  arp_remove_from_l2ifl(an, 0);
  arp_remove_from_irb_mac(an);
  an->an_l2ifl = 0;
}

void arp_set_underlying_iflindex(struct arpnh *an, uint32_t l2unit) {
  if (!plain(an)) {
    an->an_l2ifl = l2unit;
    return;
  }
  bool notify = !(l2unit == an->an_l2ifl && !rnh_cont_is_mac_move_detected(an->an_l2ifl, an->an_rnh.rnh_index));
  arp_remove_from_l2ifl(an, notify);
  an->an_l2ifl = l2unit;
  arp_add_to_l2ifl(an);
}

bool arp_is_irb_over_lt(const struct arpnh *an) {
  if (!on_irb(an) || an->an_l2ifl == 0) return false;
  const ifl_t *l2 = ifl_lookup_index(an->an_l2ifl);
  return l2 != nullptr && l2->ifl_dev != nullptr && l2->ifl_dev->ifd_media_type == kMediaLt;
}

uint32_t arp_irb_l2unit_of(struct mbuf *m) { return irb_get_l2idx_from_mbuf(m); }

int arp_process_l2ifl_updown_static(struct arpnh *an, int up) {
  retype_host(an, up != 0);
  return 0;
}

int arp_process_l2ifl_down(struct arpnh *an) {
  if (permanent(an)) {
    (void)arp_process_l2ifl_updown_static(an, 0);
    return 1;
  }
  arp_remove_from_irb(an);
  tag_rnh_resolve(an->an_rnh.rnh_index);
  uint32_t soon = arp_uptime_tenths() + 3 + static_cast<uint32_t>(random() % 2);
  if (an->an_queue == ARPQ_TIMEOUT && static_cast<int32_t>(an->an_expire - soon) > 0) {
    arp_unqueue(an);
    arp_expire_noarm(an, ARPQ_TIMEOUT, soon, 0);
  }
  return 0;
}

int arp_process_l2ifl_up(struct arpnh *an) {
  if (!permanent(an)) return 0;
  (void)arp_process_l2ifl_updown_static(an, 1);
  return 1;
}

void arp_l2ifl_down_post_process(void) {
  struct arpnh *first = arp_patnode_to_arpnh(patricia_find_next(&arpnh_roots[ARPQ_TIMEOUT], nullptr));
  if (first == nullptr) return;
  if (arpt_expire_time != 0 && static_cast<int32_t>(first->an_expire - arpt_expire_time) >= 0) return;
  if (arpt_expire_time != 0) untimeout(arp_expire_timer, nullptr, arp_expire_thandle);
  uint32_t now = arp_uptime_tenths();
  uint32_t delay = static_cast<int32_t>(first->an_expire - now) > 0 ? first->an_expire - now : 0;
  arpt_expire_time = first->an_expire;
  arp_expire_thandle = timeout(arp_expire_timer, nullptr, static_cast<int>(delay * static_cast<uint32_t>(hz) / 10));
}

}  // extern "C"
