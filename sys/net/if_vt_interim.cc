// interim: the vt layer is not built yet; a vt family's next hop is the
// plain discarding next hop it would make, kept as the family's own next
// hop, and it has no rewrite to give.

#include "net/if_vt.h"

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/errno.h"

extern "C" {

__weak int vpn_tun_nh_alloc(iff_t *iff, nh_idx_t index, int type, uint8_t state, uint16_t kflags, rnh_t **out) {
  *out = nullptr;
  if (iff->iff_own_nh != nullptr) {
    *out = iff->iff_own_nh;
    return 0;
  }
  if (type != RNH_UNICAST) return EINVAL;
  bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, priv);
  if (nh == nullptr) return ENOMEM;
  nh->rnh_type = static_cast<uint8_t>(type);
  nh->rnh_output = ifoutput_discard;
  nh->rnh_iff = iff;
  nh->rnh_flags |= state;
  nh->rnh_kflags |= kflags;
  rnh_attach(nh);
  iff->iff_own_nh = nh;
  *out = nh;
  return 0;
}

__weak int vpn_tun_getrewrite(rnh_t *, int, void **out) {
  *out = nullptr;
  return 0;
}
}
