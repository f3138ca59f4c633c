#pragma once
// interim: the multilink, dialer, TCC and APS layers are not built: the
// bundle unit's user-space PPP part and its change hook, a member's remote
// MRRU, the TCC family's NCP bits, the APS-container unit's NCP states, the
// dialer's call state and the next-hop refresh of dialer families keep their
// least forms in if_uppp_unit_interim.cc.

#include "net/if_uppp_options.h"
#include "net/if_var.h"
#include "net/if_var_req.h"

// What a multilink PPP bundle unit keeps of user-space PPP itself.
struct uppp_bundle_part {
  struct uppp_restart_block restart;
  uint8_t has_restart;
  uint8_t fast_route_add;
  struct uppp_dest_profile *destprof;
  uint8_t ncp_state[4];  // IPCP, IPV6CP, OSINLCP, MPLSCP
  uint16_t comp[6];      // header-compression parameters
  uint8_t up;            // brought out of hard down
  uint32_t changes;      // change-hook calls with reason 5
};

__BEGIN_DECLS
// The bundle part of a bundle unit, made on first use (NULL without memory
// or for another unit); its removal.
struct uppp_bundle_part *uppp_bundle_part_of(ifl_t *ifl);
void uppp_bundle_part_forget(ifl_t *ifl);
// The NCP states an APS-container PPP unit keeps itself.
uint8_t *uppp_ci_aps_ncp_states(ifl_t *ifl);

// Whether the unit is a member of a multilink PPP bundle; the bundle unit.
bool uppp_ifl_is_bundle_member(ifl_t *ifl);
void ml_bundle_change_hook(ifl_t *bundle, int reason);
// A dialer unit; one whose call is connecting, disconnecting or not connected.
bool uppp_ifl_is_dialer(ifl_t *ifl);
bool uppp_dialer_call_unsettled(ifl_t *ifl);
// The NCP bits of a TCC family, and those a family request keeps.
uint32_t uppp_tcc_bits(const iff_t *iff);
uint32_t uppp_tcc_req_bits(const struct iffconfig_req *req);
// A unit with a redundancy record that is not the active one of its pair.
bool uppp_ifl_redundant_standby(ifl_t *ifl);

// Test controls of the stand-ins.
void uppp_interim_set_bundle_member(ifl_t *ifl, bool member);
void uppp_interim_set_dialer(ifl_t *ifl, bool dialer, bool unsettled);
void uppp_interim_set_tcc_bits(const iff_t *iff, uint32_t bits);
__END_DECLS
