// interim: the unicast, layer-2, multicast, resolve, indexed, crypto,
// sample, flood and service next-hop messages, the bundle and container
// next-hop routines, the pseudo units' underlying units and the
// bridge-domain index of units are not built yet. Each sender here sends a message of its own subtype with an empty
// body, so that what reaches an engine (which messages, to which engines, in
// which order) is already that of the real senders; the rest decide nothing.

#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_nh.h"
#include "netpfe/rt_pfe_prefix.h"
#include "sys/errno.h"

namespace {
constexpr int kNhdb = 6;

int send_empty(struct pfe_peer *peer, int subtype) {
  if (peer == nullptr) return EINVAL;
  void *m = peer_build_ipc(peer, kNhdb, subtype, 4);
  if (m == nullptr) return ENOMEM;
  return peer_send(peer, m);
}
}  // namespace

extern "C" {

__weak int rt_msg_add_nh(struct pfe_peer *peer, uint8_t, rnh_t *, uint8_t, ifl_t *, int, const uint32_t *) {
  return send_empty(peer, 1);
}
__weak int rt_msg_change_nh(struct pfe_peer *peer, uint8_t, rnh_t *, uint8_t, ifl_t *, int, const uint32_t *) {
  return send_empty(peer, 2);
}
__weak int rt_msg_add_l2_nh(struct pfe_peer *peer, uint8_t, int, const void *, rnh_t *, ifl_t *, const uint32_t *, int,
                            uint32_t, int, const uint32_t *) {
  return send_empty(peer, 1);
}
__weak int rt_msg_change_l2_nh(struct pfe_peer *peer, uint8_t, int, const void *, rnh_t *, ifl_t *, const uint32_t *,
                               int, uint32_t, int, const uint32_t *, uint8_t) {
  return send_empty(peer, 2);
}
__weak int rt_msg_add_idxd_nh(struct pfe_peer *peer, uint32_t, unsigned, rnh_t *) { return send_empty(peer, 21); }
__weak int rt_msg_add_resolve_nh(struct pfe_peer *peer, uint8_t, struct rtentry *, rnh_t *) { return send_empty(peer, 3); }
__weak int rt_msg_add_mgroup_nh(struct pfe_peer *peer, rnh_t *, ifl_t *, uint32_t) { return send_empty(peer, 1); }
__weak int rt_msg_change_mgroup_nh(struct pfe_peer *peer, rnh_t *, ifl_t *, uint32_t) { return send_empty(peer, 2); }
__weak int rt_msg_add_crypto_nh(struct pfe_peer *peer, uint32_t, rnh_t *) { return send_empty(peer, 31); }
__weak int rt_msg_add_sample_nh(struct pfe_peer *peer, uint32_t, unsigned, rnh_t *) { return send_empty(peer, 33); }
__weak int rt_msg_send_flood_nh(struct pfe_peer *peer, int op, rnh_t *) {
  return op == 1 ? send_empty(peer, 34) : op == 2 ? send_empty(peer, 35) : 0;
}
__weak int rt_msg_send_service_nh(struct pfe_peer *peer, uint8_t, int, rnh_t *) { return send_empty(peer, 37); }
__weak int rt_msg_add_mcast_nh(struct pfe_peer *peer, int op, rnh_t *, uint8_t) {
  return send_empty(peer, op == 1 ? 5 : 6);
}

// Bundles: no unit is an aggregate's until the bundle next hops exist.
__weak int rt_pfe_nh_agg_ifstate_ucast_add(struct pfe_peer *, rnh_t *, ifl_t *) { return EOPNOTSUPP; }
__weak int rt_pfe_nh_agg_ifstate_ucast_change(struct pfe_peer *, rnh_t *, ifl_t *) { return EOPNOTSUPP; }
__weak int rt_pfe_nh_cont_ifstate_ucast_op(struct pfe_peer *, int, rnh_t *, ifl_t *) { return EOPNOTSUPP; }
__weak int rt_pfe_nh_agg_ifstate_pre_op(int, rnh_t *) { return 0; }
__weak int rt_pfe_nh_cont_ifstate_pre_op(int, rnh_t *) { return 0; }
__weak ifl_t *rt_pfe_get_cifl(rnh_t *, void **, int *) { return nullptr; }
__weak rnh_t *rt_pfe_nh_redirect_of(const struct rts_rnh_snap *) { return nullptr; }
__weak uint32_t rt_pfe_mgroup_nh_index(rnh_t *) { return 0; }
// Pseudo units: none has an underlying unit yet.
__weak int rt_pfe_nh_pseudo_ifstate_pre_op(int, rnh_t *, ifl_t *) { return 0; }
__weak uint32_t rt_pfe_nh_sub_iflindex(const rnh_t *) { return 0; }
__weak uint32_t ifl_bridge_domain_index(const ifl_t *) { return 0; }

// VPLS: layer-2 address replies are counted.
unsigned vpls_l2addr_replies;
__weak void vpls_process_l2addr_msg(struct pfe_peer *, const uint8_t *, uint32_t) { vpls_l2addr_replies++; }

}  // extern "C"
