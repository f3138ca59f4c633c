#pragma once
// What the forwarding side's configuration TLVs and point changes call of
// the link layers: circuit status of cross-connect units (Ethernet, ATM,
// frame relay, user-space PPP, logical tunnels, TDM, CCC over PPP),
// switchover of multilink links, frame-relay circuit flags, the PPP and
// VPLS item handlers (the shared-uplink state is net/if_sul.h).

#include "idl/rts_idl.h"
#include "net/if_fr.h"
#include "net/if_sul.h"
#include "net/if_var.h"
#include "netccc/ccc_ppp.h"
#include "sys/cdefs.h"

// The operations a PPPoE unit carries (ifl_pppoe_ops); the fourth takes
// the PPPoE items of a unit configuration.
struct pppoe_ifl_ops {
  void *slot0_2[3];
  int (*ifl_item)(ifd_t *ifd, ifl_t *ifl, uint32_t index, const struct rts_msg_info *item);
};

__BEGIN_DECLS
// Cross-connect units: whether the unit is of the layer's cross-connect
// kind, and the circuit status applied to it (Ethernet's in
// net/if_ethersubr.cc).
bool ether_ifl_is_ccc_tcc_vpls(ifl_t *ifl);
int ether_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t status);
bool atm_ifl_is_ccc_tcc_vpls(ifl_t *ifl);
int atm_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t status);
bool uppp_ifl_is_tcc(ifl_t *ifl);
int uppp_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t status);
bool tdm_ifl_is_ccc(ifl_t *ifl);
int tdm_ifl_ccc_status_change(ifd_t *ifd, ifl_t *ifl, uint32_t status, uint32_t *change);

// Multilink links and their switchover status.
bool is_mlfr_lsrha_link(const ifl_t *ifl);  // net/if_mlsubr.cc
void mlppp_ifl_handle_switchover_status_update(ifl_t *ifl, uint32_t status);

// Frame relay: net/if_fr.h.

// Item handlers of the PPP and VPLS layers.
int uppp_handle_chap_options(ifl_t *ifl, const struct if_ppp_chap_options_msg *options);
int uppp_ifl_ppp_options_tlv(ifl_t *ifl, const struct if_ppp_options *options);
int uppp_ifl_pointchange_tlv(ifl_t *ifl, const struct rts_msg_info *item, uint32_t *change);
int uppp_iff_pointchange_tlv(ifl_t *ifl, iff_t *iff, const struct rts_msg_info *item, uint32_t *change);
bool vpls_iff_is_vpls_iff_tlv(uint32_t type);
int vpls_iff_pointchange_tlv_idl(iff_t *iff, struct rts_msg_info *const *items, uint32_t index, uint32_t *change);
__END_DECLS
