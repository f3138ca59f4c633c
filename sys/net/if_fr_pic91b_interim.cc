// interim: the frame-relay layer is not built and keeps no DLCI trees; the
// DLCI nodes entered here stand for them. Each node's DLCI is the 10-bit
// number of its two-octet Q.922 address.

#include "net/if_fr_pic91b_interim.h"

namespace {

constexpr int kNodes = 64;
struct dlci_node *nodes[kNodes];

uint32_t dlci_of(const struct dlci_node *n) { return (n->dn_q922 >> 26) << 4 | ((n->dn_q922 >> 20) & 0xf); }

}  // namespace

extern "C" {

__weak uint32_t fr_dlci_get_chan(ifd_t *ifd, uint32_t dlci) {
  for (struct dlci_node *n : nodes)
    if (n != nullptr && n->dn_ifl != nullptr && n->dn_ifl->ifl_dev == ifd && dlci_of(n) == dlci)
      return n->dn_chan_index;
  return 0;
}

__weak int fr_dlci_resync(ifd_t *ifd, struct pfe_peer *peer, fr_dlci_resync_fn *fn) {
  for (struct dlci_node *n : nodes)
    if (n != nullptr && n->dn_ifl != nullptr && n->dn_ifl->ifl_dev == ifd)
      if (int e = fn(ifd, peer, n, 1); e != 0) return e;
  return 0;
}

void fr_dlci_interim_enter(struct dlci_node *node) {
  for (struct dlci_node *&n : nodes)
    if (n == nullptr) {
      n = node;
      return;
    }
}

void fr_dlci_interim_remove(struct dlci_node *node) {
  for (struct dlci_node *&n : nodes)
    if (n == node) n = nullptr;
}

}  // extern "C"
