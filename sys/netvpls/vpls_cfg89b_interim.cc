// interim: the VPLS family's point changes are not built: no item type is
// a VPLS family item. The VPLS layer replaces these weak definitions.

#include "net/if_link_cfg89b_interim.h"

extern "C" {
__weak bool vpls_iff_is_vpls_iff_tlv(uint32_t) { return false; }
__weak int vpls_iff_pointchange_tlv_idl(iff_t *, struct rts_msg_info *const *, uint32_t, uint32_t *) { return 0; }
}
