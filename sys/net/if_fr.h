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
  struct rts_ifs_subs *dn_pending;  // channel request still owed to the engines
};

__BEGIN_DECLS
// The DLCI node of a unit for a Q.922 address, NULL when none.
struct dlci_node *dlci_node_from_dlci_tree(ifl_t *ifl, uint32_t dlci);
__END_DECLS

// ---- device statistics of the frame-relay state ----
// A device's frame-relay state, made once by fr_alloc_ifd_state, keeps the
// counters of its encapsulation (two spare counters, messages sent and
// received, the times of the last send and receive) and of its LMI.
#define FR_ENCAP_STATS_WORDS 6
#define FR_LMI_STATS_WORDS 12
__BEGIN_DECLS
[[nodiscard]] int fr_alloc_ifd_state(ifd_t *ifd);
void fr_free_ifd_state(ifd_t *ifd);
// The counters of the device's frame-relay state, NULL without one.
uint32_t *fr_ifd_encap_stats(ifd_t *ifd);
uint32_t *fr_ifd_lmi_stats(ifd_t *ifd);
// The flags word of the device's frame-relay state, NULL without one.
uint32_t *fr_ifd_flags(ifd_t *ifd);
__END_DECLS
