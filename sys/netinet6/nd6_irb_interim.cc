// interim: neighbour next hops on IRB units are not built yet; the
// neighbour layer keeps none, so nothing is done with them here.

#include "netinet6/nd6.h"
#include "sys/cdefs.h"

extern "C" {
__weak int nd6_process_l2ifl_down(rnh_t *) { return 1; }
__weak int nd6_process_l2ifl_up(rnh_t *) { return 0; }
__weak void nd6_l2ifl_down_post_process(void) {}
}
