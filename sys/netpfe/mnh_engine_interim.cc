// interim: the aggregate drivers are not built yet. No unit is an aggregate unless a test says so.

#include "netpfe/mnh_engine_interim.h"

#include "net/if_var.h"
#include "net/nh_mcast.h"
#include "netpfe/pfe_peer.h"

uint32_t (*pfe_agg_child_links_hook)(uint32_t ifl_index);

__weak uint32_t agg_num_child_links(struct ifl *ifl) {
  return pfe_agg_child_links_hook != nullptr ? pfe_agg_child_links_hook(ifl->ifl_index) : 0;
}
