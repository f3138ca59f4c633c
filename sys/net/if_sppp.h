#pragma once
// What the PPP layer and the user-space PPP layer offer the IPv4 families
// of PPP, Cisco HDLC and PPPoE units: the unit's PPP state (link flags,
// the MRU the daemon last reported, the option record), whether PPP may
// run, the destination profiles of addresses and the NCP state that the
// daemon's TLVs carry to a family.

#include "net/if_spppsubr.h"
#include "net/if_var.h"
#include "net/if_var_req.h"

#define PPP_ENCAP_PPP 4          // device encapsulation of PPP serial links
#define PPP_UPDATE_TLVS 0x1      // bit 0 of a family request's PPP update word
#define PPP_OPT_FIRST_ADDR 0x1   // option record: requests address the family's first address

__BEGIN_DECLS
// A PPP unit inside an APS container: a container unit whose device is of
// container kind 1 and whose encapsulation is 17.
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
