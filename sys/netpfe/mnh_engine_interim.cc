// interim: the forwarding-engine peers, their message size limit and the
// aggregate drivers are not built yet. The interested engines are counted
// in a setting, a peer message is as large as a routing-socket block and
// no unit is an aggregate unless a test says so.

#include "netpfe/mnh_engine_interim.h"

#include "net/if_var.h"
#include "net/nh_mcast.h"

unsigned pfe_nexthop_interests;
uint32_t pfe_peer_msg_limit = 2048;
uint32_t (*pfe_agg_child_links_hook)(uint32_t ifl_index);

__weak unsigned pfe_peer_count_nexthop_interests(void) { return pfe_nexthop_interests; }

__weak bool rt_pfe_can_send_num_ifls(uint32_t count) {
  return 4ull * count + 8 <= pfe_peer_msg_limit;
}

__weak uint32_t agg_num_child_links(struct ifl *ifl) {
  return pfe_agg_child_links_hook != nullptr ? pfe_agg_child_links_hook(ifl->ifl_index) : 0;
}
