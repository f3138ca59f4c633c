// interim: MAC learning keeps no entries yet; aging out lowers the
// instance's learned count alone, and an entry freed by its unit's limit,
// flush or delete is left to the unit to unlink.

#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_rtb.h"

extern "C" void free_learn_l2addr(struct learn_l2addr *) {}

extern "C" void vpls_ageout_random_learnt_routes(struct vpls_rtb_aux *a, uint32_t count) {
  a->vaux_num_learnt = count < a->vaux_num_learnt ? a->vaux_num_learnt - count : 0;
}
