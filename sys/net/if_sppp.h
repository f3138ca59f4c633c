#pragma once
// What the PPP layer and the user-space PPP layer offer the IPv4 families
// of PPP, Cisco HDLC and PPPoE units: the unit's PPP state (link flags,
// the MRU the daemon last reported, the option record), whether PPP may
// run, the destination profiles of addresses and the NCP state that the
// daemon's TLVs carry to a family.

#include "net/if_var.h"
#include "net/if_var_req.h"

#define PP_CISCO_HDLC_MODE 0x80  // pp_lflags: the link runs Cisco HDLC
#define PPP_ENCAP_PPP 4          // device encapsulation of PPP serial links
#define PPP_UPDATE_TLVS 0x1      // bit 0 of a family request's PPP update word
#define PPP_OPT_FIRST_ADDR 0x1   // option record: requests address the family's first address

// Per-unit PPP state.
struct ppp_ifl {
  uint32_t pp_lflags;
  uint32_t pp_mru;              // last MRU of the daemon's LCP state, 0 when none
  const uint8_t *pp_options;    // attached option record, NULL when none
  // What the user-space daemon negotiated (if_uppp_state.cc): LCP and
  // authentication state, the peer's MRRU, the local magic number, the NCP
  // states of units that do not keep their own (IPCP, IPV6CP, OSINLCP,
  // MPLSCP), the keepalive configuration and layer-1-ready flags, and the
  // stored copies of the daemon's unit records.
  uint8_t pp_lcp_state;
  uint8_t pp_auth_state[2];
  uint8_t pp_ncp_state[4];
  uint8_t pp_l1_ready;
  uint16_t pp_mflags;
  uint16_t pp_mrru;
  uint32_t pp_magic;
  struct uppp_opaque **pp_opaque;
  // Configured options kept for the daemon (if_uppp_options.cc).
  uint8_t pp_no_term_req;
  uint8_t *pp_common;
  struct uppp_restart_block *pp_restart;
  struct uppp_chap_block *pp_chap;
  struct uppp_pap_block *pp_pap;
  struct uppp_dest_profile *pp_destprof;
};

__BEGIN_DECLS
extern int ppp_debug;

// The unit's PPP state, NULL for a unit without one.
struct ppp_ifl *ppp_ifl_of(const ifl_t *ifl);
bool is_ppp_runnable(ifl_t *ifl);
bool uppp_ifl_is_ci_aps_ppp_ifl(ifl_t *ifl);
// The PPP update word of a family request.
uint32_t uppp_update_word(const struct iffconfig_req *req);

[[nodiscard]] int uppp_add_dest_profile(ifl_t *ifl, iff_t *iff, const void *profile, uint16_t len);
void uppp_del_dest_profile(ifl_t *ifl);
// The NCP TLVs of a family add; of a change (*changed: the TLVs changed
// the family); and the NCP state dropped when the family goes.
[[nodiscard]] int uppp_iff_add_handle_tlvs(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);
[[nodiscard]] int uppp_iff_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, bool *changed);
void uppp_iff_cleanup(iff_t *iff);
__END_DECLS

// interim: the PPP unit layer is not built; the stand-in of
// if_sppp_interim.cc keeps the record of the units given PPP state here.
__BEGIN_DECLS
// Gives a unit PPP state (NULL without memory); its removal.
struct ppp_ifl *ppp_interim_attach(ifl_t *ifl);
void ppp_interim_detach(ifl_t *ifl);
// Whether PPP may run on the unit.
void ppp_interim_set_runnable(ifl_t *ifl, bool runnable);
__END_DECLS
