#pragma once
// What the tests of the frame-relay users set and read of a unit's DLCIs:
// the unit's own address word as unit configuration leaves it, and the
// DLCIs the unit holds in its device's tree.

#include "net/if_fr.h"
#include "net/if_tree.h"
#include "net/if_vc.h"

namespace frunits {

// Sets the unit's own DLCI address word (0: none).
inline int set_unit_dlci(ifl_t *ifl, uint32_t hdlci) {
  ifl->ifl_fr_hdlci = hdlci;
  ifl->ifl_fr_dlci_len = hdlci == 0 ? 0 : static_cast<uint8_t>(fr_dlci_addr_len(hdlci));
  return 0;
}
// A point-to-point unit's own DLCI as unit configuration makes it: the
// word and the DLCI in the device's tree.
inline int add_unit_dlci(ifl_t *ifl, uint32_t hdlci) {
  (void)set_unit_dlci(ifl, hdlci);
  struct ifvc *vc = nullptr;
  return fr_dlci_add(ifl, &vc, hdlci, nullptr, nullptr);
}
// Every DLCI of the unit gone.
inline void clear_unit(ifl_t *ifl) {
  while (struct ifvc *vc = ifvc_findnext(ifl, nullptr)) {
    auto *n = reinterpret_cast<struct dlci_node *>(vc);
    n->dn_refcnt = 1;
    fr_dlci_delete(ifl, __builtin_bswap32(n->dn_dlci));
  }
  (void)set_unit_dlci(ifl, 0);
}
// Output packets counted on the unit.
inline uint64_t unit_out_packets(const ifl_t *ifl) {
  uint64_t v = 0;
  if (ifl->ifl_stats != nullptr) __builtin_memcpy(&v, ifl->ifl_stats + 24, sizeof v);
  return v;
}
inline struct dlci_node *node(ifl_t *ifl, uint32_t hdlci) {
  struct dlci_node *n = nullptr;
  return ifl->ifl_dev != nullptr && fr_dlci_find(ifl->ifl_dev, hdlci, &n) == ifl ? n : nullptr;
}
inline bool present(ifl_t *ifl, uint32_t hdlci) { return node(ifl, hdlci) != nullptr; }
inline int count(ifl_t *ifl) {
  int n = 0;
  for (struct ifvc *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc)) n++;
  return n;
}
inline void set_channel(ifl_t *ifl, uint32_t hdlci, uint16_t chan) {
  if (struct dlci_node *n = node(ifl, hdlci)) n->dn_chan_index = chan;
}
// Whether the DLCI keeps counts of its own (units that are not
// point-to-point, on devices that keep per-circuit counts).
inline bool has_stats(ifl_t *ifl, uint32_t hdlci) {
  struct dlci_node *n = node(ifl, hdlci);
  return n != nullptr && n->dn_ifvc.ifvc_stats[IFVC_STATS_CUR] != nullptr;
}
// Packets counted as locally sent on the DLCI.
inline uint32_t packets(ifl_t *ifl, uint32_t hdlci) {
  struct dlci_node *n = node(ifl, hdlci);
  const uint8_t *r = n != nullptr ? n->dn_ifvc.ifvc_stats[IFVC_STATS_CUR] : nullptr;
  if (r == nullptr) return 0;
  uint64_t v;
  __builtin_memcpy(&v, r + 24, sizeof v);
  return static_cast<uint32_t>(v);
}

}  // namespace frunits
