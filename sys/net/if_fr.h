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

// ---- DLCIs of a unit ----
// A DLCI address word holds the Q.922 address octets in wire order, the
// first octet in the low byte; 0 when the unit has none.
__BEGIN_DECLS
// The unit's own DLCI address word.
uint32_t fr_ifl_dlci(const ifl_t *ifl);
// Adds a DLCI with its virtual circuit to the unit; *vc is the circuit
// when it was made now (NULL when the DLCI was already there).
[[nodiscard]] int fr_dlci_add(ifl_t *ifl, struct ifvc **vc, uint32_t dlci, const void *lladdr, const void *repl);
void fr_dlci_delete(ifl_t *ifl, uint32_t dlci);
// The channel the device gave a DLCI of the unit: 0, or ENOENT when none.
[[nodiscard]] int fr_dlci_channel(ifl_t *ifl, uint32_t dlci, uint16_t *chan);
// The device's DLCI queue tree after a multilink change.
void fr_dlci_update_qtree_result(ifl_t *ifl);
// Counts locally originated output on the DLCI and the unit.
void fr_incr_local_output_stats(iff_t *iff, ifd_t *ifd, uint32_t dlci, uint32_t bytes, uint32_t packets);
__END_DECLS

// interim: what the frame-relay layer's configuration will set and the
// DLCI list of if_fr_dlci_interim.cc holds in its place.
__BEGIN_DECLS
int fr_dlci_interim_set_unit(ifl_t *ifl, uint32_t dlci);
bool fr_dlci_interim_present(const ifl_t *ifl, uint32_t dlci);
int fr_dlci_interim_count(const ifl_t *ifl);
void fr_dlci_interim_set_channel(ifl_t *ifl, uint32_t dlci, uint16_t chan);
uint32_t fr_dlci_interim_packets(const ifl_t *ifl, uint32_t dlci);
__END_DECLS
