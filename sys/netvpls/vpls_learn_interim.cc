// interim: MAC learning keeps no entries yet; aging out lowers the
// instance's learned count alone.

#include "netvpls/vpls_rtb.h"

extern "C" void vpls_ageout_random_learnt_routes(struct vpls_rtb_aux *a, uint32_t count) {
  a->vaux_num_learnt = count < a->vaux_num_learnt ? a->vaux_num_learnt - count : 0;
}
