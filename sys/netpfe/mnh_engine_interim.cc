// interim: the aggregate drivers and the route layer's engine module are not built yet. No unit is an aggregate unless a test says so; the engine module's size test is written here meanwhile.

#include "netpfe/mnh_engine_interim.h"

#include "net/if_var.h"
#include "net/nh_mcast.h"
#include "netpfe/pfe_peer.h"

uint32_t (*pfe_agg_child_links_hook)(uint32_t ifl_index);

// A unit list of that many indexes (four bytes each after an 8-byte head)
// fits one engine message.
__weak bool rt_pfe_can_send_num_ifls(uint32_t count) {
  return count <= PFE_MAX_IPC_SEND / 4 && pfe_ipc_sz_ok_to_send(static_cast<int>(4 * count + 8));
}

__weak uint32_t agg_num_child_links(struct ifl *ifl) {
  return pfe_agg_child_links_hook != nullptr ? pfe_agg_child_links_hook(ifl->ifl_index) : 0;
}
