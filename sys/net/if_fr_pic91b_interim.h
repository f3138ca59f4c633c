#pragma once
// What the forwarding side's DLCI and VLAN channel requests call of the
// frame-relay layer: a DLCI's channel, and the walk over a device's DLCIs
// that resends them to a resynchronising engine.
// interim: the frame-relay layer keeps no DLCI trees yet; the stand-ins of
// if_fr_pic91b_interim.cc walk and search the nodes that were entered with
// fr_dlci_interim_enter (what the layer's trees will hold).

#include "net/if_fr.h"

struct pfe_peer;

typedef int fr_dlci_resync_fn(ifd_t *ifd, struct pfe_peer *peer, struct dlci_node *node, int op);

__BEGIN_DECLS
// The channel of the device's DLCI, 0 when it has none.
uint32_t fr_dlci_get_chan(ifd_t *ifd, uint32_t dlci);
// Calls fn (ifd, peer, node, 1) for every DLCI of the device: 0 or the
// first error.
int fr_dlci_resync(ifd_t *ifd, struct pfe_peer *peer, fr_dlci_resync_fn *fn);

// interim: the nodes the stand-ins know, in the order entered.
void fr_dlci_interim_enter(struct dlci_node *node);
void fr_dlci_interim_remove(struct dlci_node *node);
__END_DECLS
