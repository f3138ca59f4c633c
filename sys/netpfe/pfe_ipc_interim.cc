// What the framing, the receive path and the demultiplexer call of the peer
// records, the listeners, the peer types and the message handlers.
// interim: peer allocation, attach, socket close, close and reconnect
// timers, the listener's peer creation, the peer-type registry, the
// peer-information record's codec and the receive handlers of every major
// type are not written yet. Peers come from the peer stand-in's table;
// closes and handler calls are recorded for the tests to read.

#include "netpfe/pfe_ipc_interim.h"
#include "netpfe/pfe_peer.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

const struct peertype_t *peertype_info[PFE_PEER_NUM_TYPES];
struct pfe_ipc_interim_log pfe_ipc_interim;

namespace {
void record_close(struct pfe_peer *peer, int what) {
  if (pfe_ipc_interim.nclose < PFE_IPC_INTERIM_MAX)
    pfe_ipc_interim.closes[pfe_ipc_interim.nclose++] = {peer->peer_type, peer->peer_index, what};
}
void drop_socket(struct pfe_peer *peer) {
  peer_flush(peer);
  if (peer->peer_so != nullptr) (void)soclose(peer->peer_so);
  peer->peer_so = nullptr;
}
}  // namespace

__attribute__((weak)) struct pfe_peer *pfe_index_to_peer(int index) {
  return index >= 0 && index < PFE_MAX_PEERS ? pfe_listeners[index] : nullptr;
}

__attribute__((weak)) int pfe_master_in_issu_window(void) { return 0; }

__attribute__((weak)) void pfe_listener_disconnect(struct pfe_peer *peer) {
  record_close(peer, PFE_IPC_INTERIM_DISCONNECT);
  peer_drop_buffer(peer);
  drop_socket(peer);
  peer->peer_state = PFE_MGMT_STATE_CLOSED;
}

__attribute__((weak)) void peer_socket_close(struct pfe_peer *peer) {
  record_close(peer, PFE_IPC_INTERIM_SOCKET_CLOSE);
  drop_socket(peer);
  peer->peer_state = PFE_MGMT_STATE_VALID;
}

__attribute__((weak)) void pfe_peer_close(struct pfe_peer *peer, int reason) {
  record_close(peer, reason);
  peer_drop_buffer(peer);
  drop_socket(peer);
  peer->peer_state = PFE_MGMT_STATE_CLOSED;
}

__attribute__((weak)) void pfe_peer_reconnect_timeout_arm(struct pfe_peer *peer) {
  if (pfe_ipc_interim.nreconnect < PFE_IPC_INTERIM_MAX)
    pfe_ipc_interim.reconnect_arms[pfe_ipc_interim.nreconnect++] = peer;
}

__attribute__((weak)) int pfe_msg_peer_info_idl_decode(const uint8_t *, uint32_t, int,
                                                       struct pfe_msg_peer_info_rec *) {
  return -4;  // no decoder for the record yet
}

__attribute__((weak)) int pfe_listener_expand(struct socket *so, const struct pfe_msg_peer_info_rec *info,
                                              uint32_t addr, int record_conn, struct sockaddr *remote,
                                              struct pfe_peer **peer_out) {
  struct pfe_peer *p = pfe_peer_lookup(info->pi_type, info->pi_index);
  if (p == nullptr) p = pfe_test_peer_add(info->pi_type, info->pi_index, info->pi_class, nullptr);
  if (p == nullptr) {
    kern_log(LOG_ERR, "%s: connect from addr 0x%x: too many open connections\n", "pfe_listener_expand", addr);
    return EAGAIN;
  }
  p->peer_so = so;
  p->peer_remote = remote;
  p->peer_tnp_addr = addr;
  p->peer_record_conn = static_cast<uint8_t>(record_conn);
  p->peer_slot = info->pi_slot;
  p->peer_state = PFE_MGMT_STATE_OPENING;
  p->peer_rx_msgs = 0;
  *peer_out = p;
  return 0;
}

#define PFE_IPC_INTERIM_HANDLER(name, major)                               \
  __attribute__((weak)) int name(struct ipc_msg_hdr *msg, int index) {     \
    return pfe_ipc_interim_handled(major, msg, index);                     \
  }
PFE_IPC_INTERIM_HANDLER(if_pfe_msg_if_reply, 3)
PFE_IPC_INTERIM_HANDLER(rt_pfe_nh_msg_handler, 6)
PFE_IPC_INTERIM_HANDLER(rt_pfe_prefix_msg_handler, 9)
PFE_IPC_INTERIM_HANDLER(dfw_pfe_msg_handler, 11)
PFE_IPC_INTERIM_HANDLER(rt_pfe_cos_msg_handler, 15)
PFE_IPC_INTERIM_HANDLER(mon_pfe_msg_handler, 19)
PFE_IPC_INTERIM_HANDLER(re_msg_handler, 20)
PFE_IPC_INTERIM_HANDLER(gencfg_pfe_msg_handler, 27)
PFE_IPC_INTERIM_HANDLER(stp_pfe_msg_handler, 31)
PFE_IPC_INTERIM_HANDLER(bd_pfe_msg_handler, 36)

int pfe_ipc_interim_handled(int major, struct ipc_msg_hdr *msg, int index) {
  if (pfe_ipc_interim.nhandled < PFE_IPC_INTERIM_MAX) {
    auto &h = pfe_ipc_interim.handled[pfe_ipc_interim.nhandled++];
    h = {major, msg->subtype, msg->length, msg->error, index, {}};
    memcpy(h.payload, msg + 1, msg->length < PFE_IPC_INTERIM_PAYLOAD ? msg->length : PFE_IPC_INTERIM_PAYLOAD);
  }
  return pfe_ipc_interim.result_major == major ? pfe_ipc_interim.result : 0;
}

int pfe_demux_cp_interim(struct ipc_msg_hdr *msg, int index) { return pfe_ipc_interim_handled(25, msg, index); }
int pfe_demux_aggr_interim(struct ipc_msg_hdr *msg, int index) { return pfe_ipc_interim_handled(28, msg, index); }

void pfe_ipc_interim_reset(void) { memset(&pfe_ipc_interim, 0, sizeof(pfe_ipc_interim)); }
