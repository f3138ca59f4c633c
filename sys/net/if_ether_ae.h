#pragma once
// What the Ethernet link layer does for aggregated-Ethernet bundles and
// their member links: the VLANs of bundle units, the Ethernet driver
// state of a member device, MAC address and filter copies to a member,
// the MTU of a unit, and the release of an IEEE 802 filter tree.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct ether_vlan_rec;
struct iflconfig_req;

#define ETHER_DRV_STATE_LEN 32

__BEGIN_DECLS
// The VLAN tagging of a unit add or change request (the VLAN fields of
// its link address): false when it names no VLAN.
bool ether_iflconfig_req_vlan(const struct iflconfig_req *req, struct ether_vlan_rec *out);
// A bundle unit's VLAN in the bundle device's VLAN tree, as an Ethernet
// unit's (net/if_vlan.h): the add enters the request's link address, the
// change moves the unit to it, and *copy gets the unit's copy of the
// tagging (M_IFLOGICAL); 0 or an errno (48: another unit holds the key).
// The delete takes the node of that tagging out of the tree.
int ether_ae_vid_add(ifl_t *ifl, struct iflconfig_req *req, struct ether_vlan_rec **copy);
int ether_ae_vid_change(ifl_t *ifl, struct iflconfig_req *req, struct ether_vlan_rec **copy);
void ether_ae_vid_delete(ifl_t *ifl, const struct ether_vlan_rec *vlan);
// Applies the device's MTU to one unit and tells its families
// (net/if_vlan.cc).
void ether_do_ifchange(ifd_t *ifd, ifl_t *ifl, int what, int flags);
// The Ethernet driver state of a member device (ETHER_DRV_STATE_LEN
// bytes): the first driver-private record of a forwarding-engine port's
// forwarding-side context, as the port's driver keeps it; NULL for a
// device without one (the board's PRO/1000 ports have none).
uint8_t *ether_ifd_drv_state(ifd_t *ifd);
// Copies (op 1) or removes (op 3) the bundle's MAC filters on a member: an
// add that fails at one entry takes the entries it added off again and
// returns the error; a member that is no Ethernet device (without a filter
// list) refuses every entry with EINVAL. Gives a member the bundle's MAC address through the
// member's own configuration (op 2): its result.
int ae_cifd_filters(ifd_t *bundle, ifd_t *member, int op);
int ae_update_cifd_macaddr(ifd_t *bundle, ifd_t *member);
// Enters one MAC-filter entry of the bundle (an address prefix of `bits`
// bits) in a member's own filter list and, when its hardware must change,
// tells the member's multicast-filter operation (a refused add leaves the
// list as it was): 0 or an errno. The delete takes it off again.
int ae_cifd_add_mac(ifd_t *member, int bits, const uint8_t *mac);
void ae_cifd_delete_mac(ifd_t *member, int bits, const uint8_t *mac);

// The LACP port settings of a member family (its stored link-level
// record): 0, or ENOENT when it has none.
struct ae_member_lacp {
  uint16_t port;
  uint16_t prio;
  uint16_t key;
};
int ae_ether_member_lacp(const iff_t *iff, struct ae_member_lacp *out);

// The aggregated-Ethernet family (45) of a member unit: ops 1 add, 2
// change (a backup routing engine's only), 3 delete. The request's
// link-level address (type 0xA1, at least 88 bytes) names the bundle.
struct iff_filter;
struct iffconfig_req;
extern const struct iff_procs ae_ether_procs;
[[nodiscard]] int ae_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     struct iff_filter *filter);
__END_DECLS
