// What the peer records, listeners and peer types call of the parts of the
// peer layer and its neighbours that are not written yet.
// interim: the proxy thread and update delivery (its loop, the ifstate
// client a peer opens, the update vectors), the down-map probes, the PIC
// records, the aggregate re-evaluation, the routing-engine version
// messages, the forwarding-engine interface core's start and the
// services-card configuration messages are missing. The proxy here only
// reads the peer's packets, honours close requests and ends a
// resynchronisation at once (there is nothing to replay without the
// vectors); the rest logs or does nothing.

#include "netpfe/pfe_ipc_interim.h"
#include "netpfe/pfe_peer.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_commit.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

__attribute__((weak)) void (*plev_slave_alive_callback)(int alive);

// ---- the proxy ----

__attribute__((weak)) void peer_proxy_service(struct pfe_peer *peer) {
  peer->peer_work[PFE_WORK_PROXY_LOOPS]++;
  if (pfe_peer_take_close_mark(peer)) {
    pfe_peer_close(peer, peer->peer_close_reason);
    return;
  }
  if (peer->peer_socket_close_req) {
    peer->peer_socket_close_req = 0;
    peer_socket_close(peer);
    return;
  }
  if (peer->peer_so != nullptr) peer_inputs(peer);
  if (pfe_peer_take_close_mark(peer)) {
    pfe_peer_close(peer, peer->peer_close_reason);
    return;
  }
  if (peer->peer_state == PFE_MGMT_STATE_RESYNC && peer->peer_so != nullptr) {
    if (pfe_msg_resync_ack(peer, 0) == 0 && peer_flush(peer) == 0) {
      peer->peer_conn_counters[PFE_CONN_RESYNC_DONE]++;
      pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_ONLINE);
    }
  }
}

__attribute__((weak)) void peer_proxy(void *arg) {
  auto *peer = static_cast<struct pfe_peer *>(arg);
  for (;;) {
    peer_proxy_service(peer);
    (void)tsleep(peer->peer_proxy_td, PSOCK, "pfeprx", hz / 50 > 0 ? hz / 50 : 1);
  }
}

// The peer's client of the change queue, with the interests its announced
// table names and the session types.
__attribute__((weak)) void peer_ifstate_register(struct pfe_peer *peer) {
  uint64_t interests;
  memcpy(&interests, peer->peer_rcv_table_announced + PFE_RCV_IFSTATE_MASK, sizeof(interests));
  interests &= (1ull << 50) - 1;
  if (peer->peer_session_capable || peer->peer_class == PFE_PEER_CLASS_RE || qrv_cap_p->gres_backup ||
      nmchassis_is_re_protocol_backup())
    interests |= 1ull << 26 | 1ull << 27 | 1ull << 35;
  if (peer->peer_class == PFE_PEER_CLASS_RE) interests |= 1ull << 34 | 1ull << 39;
  if (peer->peer_class == PFE_PEER_CLASS_PIC) interests |= 1ull << 35;
  peer->peer_interests = interests;
  pfe_peer_msg_type_rcv_copy(peer->peer_rcv_table_announced, peer->peer_rcv_table);
  if (peer->peer_ifs_client != nullptr) return;
  static const uint32_t kClientType[] = {IFSTATE_CLIENT_PFE_PEER, IFSTATE_CLIENT_RE_PEER, IFSTATE_CLIENT_PIC_PEER};
  char name[32];
  snprintf(name, sizeof(name), "tnp-0x%0x", peer->peer_tnp_addr);
  const uint32_t type = kClientType[peer->peer_class < 3 ? peer->peer_class : 0];
  if (rts_ifstate_client_open(&peer->peer_ifs_client, type, interests, 0, 0, rts_ifs_client_ack_enabled, name) != 0)
    peer->peer_ifs_client = nullptr;
}

__attribute__((weak)) void peer_update_vector_register(int, void *const *) {}
__attribute__((weak)) void resync_class_pfe_init(void *) {}
__attribute__((weak)) void resync_class_re_init(void *) {}
__attribute__((weak)) void peer_update_pic_register(void *) {}

// ---- neighbours ----

__attribute__((weak)) int pic_pfe_peer_op(struct pfe_peer *, int) { return 0; }
__attribute__((weak)) void re_msg_rts_version_info(struct pfe_peer *) {}
__attribute__((weak)) void re_msg_ipc_version_info(struct pfe_peer *) {}
__attribute__((weak)) void if_pfe_init(void) {}
__attribute__((weak)) int dulvo_cfg_get_msglen_and_subtype(int, int, int *, int *, int) { return EOPNOTSUPP; }
__attribute__((weak)) void dulvo_cfg_fill_msg(int, int, uint32_t, void *, const void *, int, int, int, int) {}
