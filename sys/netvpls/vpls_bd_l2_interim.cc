// interim: the bridging layer keeps no learned layer-2 units yet; a
// domain's first member unit stands for "any layer-2 unit" of it.

#include "netvpls/vpls_bd_interim.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" __weak int bd_get_any_underlying_l2_ifl(struct bridge_domain *bd, uint32_t *index) {
  if (bd == nullptr) return ENOENT;
  *index = bd->bd_nmembers != 0 ? bd->bd_members[0] : null_ifl_idx;
  return 0;
}
