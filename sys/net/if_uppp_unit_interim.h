#pragma once
// interim: the TCC and APS layers are not built: the TCC family's NCP bits
// and the APS-container unit's NCP states keep their least forms in
// if_uppp_unit_interim.cc.

#include "net/if_uppp_options.h"
#include "net/if_var.h"
#include "net/if_var_req.h"

__BEGIN_DECLS
// The NCP states an APS-container PPP unit keeps itself.
uint8_t *uppp_ci_aps_ncp_states(ifl_t *ifl);

// The NCP bits of a TCC family, and those a family request keeps.
uint32_t uppp_tcc_bits(const iff_t *iff);
uint32_t uppp_tcc_req_bits(const struct iffconfig_req *req);
// A unit with a redundancy record that is not the active one of its pair.
bool uppp_ifl_redundant_standby(ifl_t *ifl);

// Test controls of the stand-ins; uppp_interim_forget drops what a unit
// kept here.
void uppp_interim_set_tcc_bits(const iff_t *iff, uint32_t bits);
void uppp_interim_forget(ifl_t *ifl);
__END_DECLS
