// interim: the IRB layer's next-hop tracking is not built yet. Until it
// is, its registrations are two fixed tables of next-hop indexes (under
// layer-2 units and under hardware addresses), and nothing tells the
// bridge of a layer-2 change.

#include "net/if_irb.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/libkern.h"

extern "C" {
int arp_process_l2ifl_down(struct arpnh *an);
int arp_process_l2ifl_up(struct arpnh *an);
void arp_l2ifl_down_post_process(void);
}

namespace {

constexpr int kSlots = 256;

struct l2_reg {
  nh_idx_t index;
  uint32_t l2ifl;
};
struct mac_reg {
  nh_idx_t index;
  uint8_t mac[6];
};
l2_reg l2_regs[kSlots];
mac_reg mac_regs[kSlots];

}  // namespace

extern "C" {

__weak int irb_add_nhid_to_l2ifl(nh_idx_t index, uint32_t l2ifl, struct ifl *) {
  for (l2_reg &r : l2_regs)
    if (r.index == 0) {
      r = {index, l2ifl};
      return 0;
    }
  return ENOSPC;
}

__weak void irb_remove_nhid_from_l2ifl(nh_idx_t index, uint32_t l2ifl, struct ifl *) {
  for (l2_reg &r : l2_regs)
    if (r.index == index && r.l2ifl == l2ifl) r = {};
}

__weak int irb_add_nhid_to_mac(struct ifl *, nh_idx_t index, const uint8_t *mac) {
  for (mac_reg &r : mac_regs)
    if (r.index == 0) {
      r.index = index;
      memcpy(r.mac, mac, 6);
      return 0;
    }
  return ENOSPC;
}

__weak void irb_remove_nhid_from_mac(struct ifl *, nh_idx_t index, const uint8_t *mac) {
  for (mac_reg &r : mac_regs)
    if (r.index == index && (mac == nullptr || memcmp(r.mac, mac, 6) == 0)) r = {};
}

__weak void irb_l2_interface_change(struct rnh *) {}

__weak void irb_l2ifl_state_change(uint32_t l2ifl, int up) {
  nh_idx_t found[kSlots];
  int n = 0;
  for (const l2_reg &r : l2_regs)
    if (r.index != 0 && r.l2ifl == l2ifl) found[n++] = r.index;
  for (int i = 0; i < n; i++) {
    auto *an = reinterpret_cast<struct arpnh *>(nhid_lookup_idx(found[i]));
    if (an == nullptr) continue;
    if (up)
      (void)arp_process_l2ifl_up(an);
    else
      (void)arp_process_l2ifl_down(an);
  }
  if (!up) arp_l2ifl_down_post_process();
}

__weak bool irb_nhid_on_l2ifl(nh_idx_t index, uint32_t l2ifl) {
  for (const l2_reg &r : l2_regs)
    if (r.index == index && r.l2ifl == l2ifl) return true;
  return false;
}

__weak bool irb_nhid_on_mac(nh_idx_t index, const uint8_t *mac) {
  for (const mac_reg &r : mac_regs)
    if (r.index == index && memcmp(r.mac, mac, 6) == 0) return true;
  return false;
}

}  // extern "C"
