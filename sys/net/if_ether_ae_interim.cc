// interim: the forwarding-engine Ethernet ports, whose driver keeps a
// member's Ethernet driver state, come from the Ethernet media module, which
// is loaded apart from the kernel; the states here are what tests give the
// devices that stand for such ports. The board's own PRO/1000 ports keep
// none: a member without one takes its LACP priority from its member family.
// A member that is no attached Ethernet device (one without a filter list of
// its own) keeps its MAC-filter entries in a small table (one member may be
// made to refuse its adds).

#include "net/if_ether_ae.h"

#include "net/if_802filter.h"
#include "net/if_ether.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

namespace {

constexpr int kStates = 32;
struct drv_state {
  ifd_t *ifd;
  uint8_t *state;
} states[kStates];

constexpr int kMacs = 4096;
struct member_mac {
  const ifd_t *ifd;
  int slot;
  uint8_t mac[6];
} macs[kMacs];

}  // namespace

extern "C" {

ifd_t *ether_interim_mac_fail_member;
int ether_interim_mac_fail_after;
int ether_interim_mac_fail_error = ENOMEM;

int ether_interim_member_add_mac(ifd_t *member, int slot, const uint8_t *mac) {
  if (member != nullptr && member == ether_interim_mac_fail_member) {
    if (ether_interim_mac_fail_after == 0) return ether_interim_mac_fail_error;
    ether_interim_mac_fail_after--;
  }
  for (member_mac &e : macs)
    if (e.ifd == nullptr) {
      e.ifd = member;
      e.slot = slot;
      memcpy(e.mac, mac, 6);
      return 0;
    }
  return ENOSPC;
}

void ether_interim_member_delete_mac(ifd_t *member, int slot, const uint8_t *mac) {
  for (member_mac &e : macs)
    if (e.ifd == member && e.slot == slot) e = {};
}

bool ether_interim_member_has_mac(const ifd_t *member, int slot, uint8_t *mac) {
  for (const member_mac &e : macs)
    if (e.ifd == member && member != nullptr && e.slot == slot) {
      if (mac != nullptr) memcpy(mac, e.mac, 6);
      return true;
    }
  return false;
}

void ether_interim_mac_reset(void) {
  for (member_mac &e : macs) e = {};
  ether_interim_mac_fail_member = nullptr;
  ether_interim_mac_fail_error = ENOMEM;
  ether_interim_mac_fail_after = 0;
}

uint8_t *ether_ifd_drv_state(ifd_t *ifd) {
  for (const drv_state &s : states)
    if (s.ifd == ifd && ifd != nullptr) return s.state;
  return nullptr;
}

void ether_interim_set_drv_state(ifd_t *ifd, uint8_t *state) {
  for (drv_state &s : states)
    if (s.ifd == ifd) {
      s.state = state;
      if (state == nullptr) s.ifd = nullptr;
      return;
    }
  if (state == nullptr) return;
  for (drv_state &s : states)
    if (s.ifd == nullptr) {
      s = {ifd, state};
      return;
    }
}


}  // extern "C"
