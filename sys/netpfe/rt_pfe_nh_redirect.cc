// What a next hop's update towards the engines reads of the layers around
// it: the parent a deleted aggregate child turns into a discard, the
// bridge domain of the unit a next hop sits on, and its record's flush
// request.

#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/rt_nexthop.h"
#include "netpfe/rt_pfe_msg.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_nh_agg.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netvpls/vpls_iff.h"

namespace {

constexpr uint8_t kChildState = 0x10;  // state bit of an aggregate child next hop

}  // namespace

extern "C" {

// The last child of an aggregate parent leaves the parent's index in its
// record: the parent, still there, must now discard.
rnh_t *rt_pfe_nh_redirect_of(const struct rts_rnh_snap *del) {
  if (del == nullptr || !(del->flags & kChildState) || del->msg_data[0] == 0) return nullptr;
  rnh_t *parent = nhid_lookup_idx(del->msg_data[0]);
  return parent != nullptr && rt_pfe_agg_set_parent_nh2discard(parent) ? parent : nullptr;
}

int rt_pfe_nh_flush_requested(struct rts_ifstate *ifs) {
  const uint16_t *word = rts_rnh_flush_request(ifs);
  return word != nullptr && *word != 0;
}

uint32_t ifl_bridge_domain_index(const ifl_t *ifl) {
  uint16_t bd = 0;
  return ifl != nullptr && vpls_iff_ifbd_index(ifl->ifl_index, &bd) == 0 ? bd : 0;
}

}  // extern "C"
