// interim: the bridging layer keeps no learned layer-2 units; a domain's
// newest member unit stands for "any layer-2 unit" of it.

#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

__weak int bd_get_any_underlying_l2_ifl(struct bridge_domain *bd, uint32_t *index) {
  if (bd == nullptr) return ENOENT;
  *index = bd->bd_members != nullptr ? bd->bd_members->key.ifl : null_ifl_idx;
  return 0;
}

}  // extern "C"
