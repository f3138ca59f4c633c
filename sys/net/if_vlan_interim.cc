// interim: the VLAN tree and the Ethernet unit configuration are not built
// here. The search walks whatever tree a device holds; units are created
// as plain units and tell the number of their tags from their VLAN record.

#include "net/if_unit.h"
#include "net/if_vlan.h"
#include "sys/cdefs.h"

extern "C" __weak struct vlan_node *ether_vlan_search(const struct vlan_node *root, uint32_t key) {
  if (root == nullptr) return nullptr;
  auto *n = const_cast<vlan_node *>(root);
  while (n->vn_bit != VLAN_BIT_NONE) {
    vlan_node *next = (key >> n->vn_bit & 1) != 0 ? n->vn_right : n->vn_left;
    if (next->vn_bit == VLAN_BIT_NONE || next->vn_bit >= n->vn_bit) return next;
    n = next;
  }
  return n;
}

extern "C" __weak int ether_ifl_vlan_tags(const ifl_t *ifl) {
  const struct ether_vlan_rec *r = ether_ifl_vlan(ifl);
  return r != nullptr ? r->evr_ntags : 0;
}

extern "C" __weak int ether_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return ifl_plain_config(ifd, ifl, op, req, out);
}
