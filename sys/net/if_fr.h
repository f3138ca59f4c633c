#pragma once
// What the frame-relay layer keeps of a unit's DLCIs, as the forwarding
// side reads them.

#include "net/if_var.h"

// A DLCI of a unit, in the unit's DLCI tree.
struct dlci_node {
  uint32_t dn_q922;        // Q.922 address, first octet in the high byte
  uint32_t dn_chan_index;  // the channel the engines gave it
  ifl_t *dn_ifl;
  struct rts_ifs_subs *dn_mpt;  // multipoint record still owed to the engines
};

__BEGIN_DECLS
// The DLCI node of a unit for a Q.922 address, NULL when none.
struct dlci_node *dlci_node_from_dlci_tree(ifl_t *ifl, uint32_t dlci);
__END_DECLS
