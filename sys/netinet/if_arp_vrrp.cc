// ARP with VRRP: an address's VRRP state (master, backup or none) as the
// daemon reports it, the source address of the entries learned on it (the
// group's virtual hardware address on a master while the switch
// vrrp_vmac_in_frame is on), the family's VRRP word, and whether a unit's
// proxy ARP answers on the address's subnet.

#include "netinet/if_arp.h"

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netrtsock/rts_ifamsg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

namespace {

// Repairs what ARP has already learned when an address changes VRRP state or the switch is
// flipped. A state change enters at ifa_pointchange_vrrp_state, which stores the state on the
// address, walks the learned entries of its subnet with arp_rtchangevrrp, then updates the
// family's change word. A flipped switch runs from the sysctl handler down through devices, units
// and families to update_nh, which reads the stored state back. Both paths rewrite the frame's
// source address through set_source and announce the entry with rnh_change.
constexpr uint8_t kMaster = 1, kBackup = 2, kNone = 4;
// The low byte of the change word holds the group under these marks: group 7 gives 0x80000007, and
// 0xc0000007 with the switch on.
constexpr uint32_t kGroupConfigured = 1u << 31, kAwareMark = 1u << 30;

const char *device_name(const iff_t *iff) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "(null)";
}

const struct iff_procs *procs_of(const iff_t *iff) { return iff != nullptr ? iff->iff_procs : nullptr; }

// The rewrite's source address: the unit's own, or the group's virtual one.
void set_source(struct arpnh *an, const uint8_t *mac) {
  iff_t *iff = an->an_rnh.rnh_iff;
  const struct iff_procs *p = procs_of(iff);
  // Without an address or a setlocal procedure the rewrite keeps the source it has.
  if (mac != nullptr && p != nullptr && p->setlocal != nullptr) p->setlocal(&an->an_rnh, mac);
}

void set_own_source(struct arpnh *an) {
  iff_t *iff = an->an_rnh.rnh_iff;
  const struct iff_procs *p = procs_of(iff);
  set_source(an, p != nullptr && p->getenaddr != nullptr ? p->getenaddr(iff) : nullptr);
}

struct arpnh *unicast_entry(rtentry_t *rt) {
  rnh_t *nh = rt->rt_nh;
  // The cast needs an_rnh to lie at the start of arpnh, and it is made for unicast next hops
  // alone.
  return nh != nullptr && nh->rnh_type == RNH_UNICAST ? reinterpret_cast<struct arpnh *>(nh) : nullptr;
}

// Goes to arp_rtchangevrrp for master and backup; a null pointer in its place stands for the state
// none.
struct vrrp_arg {
  uint8_t group;
  bool master;
};

bool is_private(const iff_t *iff) { return iff != nullptr && iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl); }

// A switch change re-sources one entry.
int update_nh(void *arg, rtentry_t *rt) {
  auto *ifa = static_cast<ifa_t *>(arg);
  struct arpnh *an = unicast_entry(rt);
  // An entry that VRRP did not resolve has a source that does not depend on the switch.
  if (an == nullptr || !an->an_vrrp_resolved || is_private(an->an_rnh.rnh_iff)) return 0;
  uint8_t group = 0;
  if (arp_ifa_vrrp(ifa, &group) == kMaster && arp_vrrp_aware)
    arp_set_vrrp_source(an, an->an_vrid);
  else
    set_own_source(an);
  rnh_change(&an->an_rnh);
  return 0;
}

void update_iff(iff_t *iff) {
  struct rtb *rtb = arp_rtb(iff);
  uint32_t ifindex = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  bool in_vrrp = false;
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    uint8_t group = 0;
    if (arp_ifa_vrrp(a, &group) != kNone) in_vrrp = true;
    rtentry_t *subnet = arp_ifa_subnet_route(a);
    if (subnet != nullptr && rtb != nullptr) (void)arp_walk_subnet_hosts(rtb, subnet, ifindex, update_nh, a);
  }
  // A family whose addresses are all in state none keeps its word and is not announced.
  if (!in_vrrp) return;
  if (arp_vrrp_aware)
    iff->iff_change_word |= kAwareMark;
  else
    iff->iff_change_word &= ~kAwareMark;
  iff_change(iff);
}

int update_ifl(void *, ifl_t *ifl) {
  if (iff_t *iff = iff_find(ifl, IF_AF_INET)) update_iff(iff);
  return 0;
}

bool resourced_device(const char *name) {
  for (const char *p : {"ge", "xe", "fe", "ae", "irb"})
    if (strncmp(name, p, strlen(p)) == 0) return true;
  return false;
}

int update_ifd(void *, ifd_t *ifd) {
  if ((ifd->ifd_kflags & IFDK_PRIVATE) || !resourced_device(ifd->ifd_name)) return 0;
  ifl_walk(ifd, update_ifl, nullptr);
  return 0;
}

int sysctl_arp_handle_vrrp_aware(SYSCTL_HANDLER_ARGS) {
  // The sysctl works on a copy, so a failed write leaves the switch as it was.
  int v = arp_vrrp_aware;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr || v == arp_vrrp_aware) return error;
  // Stored before the walk, because update_nh and update_iff read the switch to choose the new
  // source and mark.
  arp_vrrp_aware = v;
  arp_vrrp_change_nexthops();
  return 0;
}

}  // namespace

SYSCTL_DECL(_net_link_ether_inet);
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, vrrp_vmac_in_frame, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_arp_handle_vrrp_aware, "I", "Toggle that controls if vrrp vmac. is used as smac. in traffic");

extern "C" {

void arp_vrrp_mac(uint8_t group, uint8_t out[6]) {
  const uint8_t base[6] = {0x00, 0x00, 0x5e, 0x00, 0x01, 0x00};
  memcpy(out, base, 6);
  out[5] = group;
}

int arp_get_vrrp_aware(void) { return arp_vrrp_aware; }

void arp_set_vrrp_source(struct arpnh *an, uint8_t group) {
  uint8_t vmac[6];
  arp_vrrp_mac(group, vmac);
  set_source(an, vmac);
}

int ifa_pointchange_vrrp_state(ifa_t *ifa) {
  uint8_t state = 0, group = 0;
  // On an error neither the address nor its entries have been touched.
  if (int e = rt_get_vrrp_state_tlv_from_rtcb(&state, &group)) return e;
  arp_ifa_set_vrrp(ifa, state, group);
  arp_flush_vrrp_nexthops(ifa, group, state);
  arp_update_iff_vrrp(ifa->ifa_iff, group, state == kMaster);
  return 0;
}

void arp_flush_vrrp_nexthops(ifa_t *ifa, uint8_t group, uint8_t state) {
  rtentry_t *subnet = arp_ifa_subnet_route(ifa);
  struct rtb *rtb = arp_rtb(ifa->ifa_iff);
  if (subnet == nullptr || rtb == nullptr) return;
  uint32_t ifindex = ifa->ifa_iff->iff_ifl != nullptr ? ifa->ifa_iff->iff_ifl->ifl_index : 0;
  // State none undoes entries whatever the switch says, as they may have been marked earlier;
  // master and backup matter to the source address only while the switch is on.
  if (state == kNone) {
    (void)arp_walk_subnet_hosts(rtb, subnet, ifindex, arp_rtchangevrrp, nullptr);
  } else if (arp_vrrp_aware) {
    vrrp_arg a = {group, state == kMaster};
    (void)arp_walk_subnet_hosts(rtb, subnet, ifindex, arp_rtchangevrrp, &a);
  }
}

int arp_rtchangevrrp(void *arg, rtentry_t *rt) {
  struct arpnh *an = unicast_entry(rt);
  if (an == nullptr) return 0;
  if (arg == nullptr) {
    if (!an->an_vrrp_resolved) return 0;
    // The mark and group go first, so a later switch change passes this entry by.
    an->an_vrrp_resolved = 0;
    an->an_vrid = 0;
    set_own_source(an);
    rnh_change(&an->an_rnh);
    arp_report_route(an);
    return 0;
  }
  const auto *a = static_cast<const vrrp_arg *>(arg);
  if (!an->an_vrrp_resolved || an->an_vrid != a->group) return 0;
  if (a->master) {
    void *rw = nullptr;
    // Kind 2 asks for the destination address; a VRRP-resolved entry without one breaks an
    // invariant.
    if (arp_getrewrite(an, 2, &rw) == 0 || rw == nullptr) panic("dst_addr");
    uint8_t vmac[6];
    arp_vrrp_mac(a->group, vmac);
    // An entry that resolves to the group's virtual address would now send to this host itself, so
    // it is dropped instead of re-sourced.
    if (memcmp(rw, vmac, 6) == 0) {
      // Learned from the former master: it is us now.
      arp_unqueue(an);
      (void)arp_free(an, 1, 1);
      // The entry has been freed, so it must not reach rnh_change below.
      return 0;
    }
    arp_set_vrrp_source(an, a->group);
  } else {
    set_own_source(an);
  }
  rnh_change(&an->an_rnh);
  return 0;
}

void arp_update_iff_vrrp(iff_t *iff, uint8_t group, int is_master) {
  uint32_t &word = iff->iff_change_word;
  if (is_master) {
    // A differing group is logged and then replaced: 0x80000005 with group 7 becomes 0x80000007.
    if ((word & kGroupConfigured) && (word & 0xff) != group)
      kern_log(LOG_DEBUG, "%s: IFF already has a vrrp group %d configured\n", "arp_update_iff_vrrp",
               static_cast<int>(word & 0xff));
    word = group | kGroupConfigured;
  } else {
    // A backup or none report for a word without a group ends here, with no change announced.
    if (!(word & kGroupConfigured)) {
      kern_log(LOG_DEBUG, "%s: IFF %s doesn't have a vrrp group configured\n", "arp_update_iff_vrrp",
               device_name(iff));
      return;
    }
    // Clears the group and both marks; with the switch on the aware mark returns below, leaving
    // 0x40000000.
    word = 0;
  }
  if (arp_vrrp_aware) {
    kern_log(LOG_DEBUG, "%s: Flagging iff_change for %s:0x%x\n", "arp_update_iff_vrrp", device_name(iff), word);
    word |= kAwareMark;
    iff_change(iff);
  }
}

// Returns 1 to answer and 0 to stay silent. The hardware address and *is_virtual are written for a
// master alone, so the caller must set both up beforehand.
int serve_vrrp_arp_request(ifa_t *ifa, int *is_virtual, uint8_t *hwaddr) {
  uint8_t group = 0;
  switch (arp_ifa_vrrp(ifa, &group)) {
    case kMaster:
      arp_vrrp_mac(group, hwaddr);
      *is_virtual = 1;
      return 1;
    case kNone: return 1;
    case kBackup: return 0;
    default:
      kern_log(LOG_ERR, "%s: %s  invalid vrrp mastership state\n", "serve_vrrp_arp_request",
               device_name(ifa != nullptr ? ifa->ifa_iff : nullptr));
      return 0;
  }
}

void arp_vrrp_change_nexthops(void) { ifd_walk(update_ifd, nullptr); }

}  // extern "C"
